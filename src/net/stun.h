// stun: the STUN client (RFC 3489 Binding Requests) through which sip-agent
// learns the public address of its SIP socket. Owns the message record, its
// encoder and decoder, and the transaction IDs of the requests in flight;
// the phone owns the probe timer and the transport decides what an accepted
// answer changes (stun_answer.h).
//
// The message functions keep the module's own mixed-case names.
#ifndef GW_NET_STUN_H
#define GW_NET_STUN_H

#include <cstddef>
#include <cstdint>

struct resolver;

#define STUN_MAX_STRING 256           // [bytes] string attribute room, NUL included
#define STUN_MAX_UNKNOWN_ATTRIBUTES 8 // types an UNKNOWN-ATTRIBUTES record holds
#define STUN_HEADER_SIZE 20           // [bytes] type, length, transaction ID
#define STUN_ID_SIZE 16               // [bytes] transaction ID
#define STUN_INTEGRITY_SIZE 20        // [bytes] MESSAGE-INTEGRITY value
#define STUN_DEFAULT_PORT 3478

// Message types.
#define STUN_BINDING_REQUEST 0x0001
#define STUN_BINDING_RESPONSE 0x0101

// Attribute types.
#define STUN_MAPPED_ADDRESS 0x0001
#define STUN_RESPONSE_ADDRESS 0x0002
#define STUN_CHANGE_REQUEST 0x0003
#define STUN_SOURCE_ADDRESS 0x0004
#define STUN_CHANGED_ADDRESS 0x0005
#define STUN_USERNAME 0x0006
#define STUN_PASSWORD 0x0007
#define STUN_MESSAGE_INTEGRITY 0x0008
#define STUN_ERROR_CODE 0x0009
#define STUN_UNKNOWN_ATTRIBUTES 0x000A
#define STUN_REFLECTED_FROM 0x000B

// CHANGE-REQUEST flags.
#define STUN_CHANGE_IP 0x04
#define STUN_CHANGE_PORT 0x02

#define STUN_FAMILY_IPV4 0x01
#define STUN_FAMILY_IPV6 0x02

struct StunMsgHdr {
    uint16_t msgType;   // host order once decoded
    uint16_t msgLength; // attribute bytes after the header, host order once decoded
    unsigned char id[STUN_ID_SIZE];
};

struct StunAddress4 {
    uint8_t pad;
    uint8_t family; // 1: IPv4
    uint16_t port;  // host order
    uint32_t addr;  // host order
};

struct StunAtrString {
    char value[STUN_MAX_STRING]; // NUL-terminated when decoded
    uint16_t sizeValue;
};

struct StunAtrError {
    uint16_t pad;
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_STRING]; // NUL-terminated
    uint16_t sizeReason;
};

struct StunAtrUnknown {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t numAttributes;
};

struct StunAtrIntegrity {
    char hash[STUN_INTEGRITY_SIZE];
};

struct StunMsg {
    struct StunMsgHdr msgHdr;
    int hasMappedAddress;
    struct StunAddress4 mappedAddress;
    int hasResponseAddress;
    struct StunAddress4 responseAddress;
    int hasChangeRequest;
    uint32_t changeRequest; // STUN_CHANGE_IP | STUN_CHANGE_PORT
    int hasSourceAddress;
    struct StunAddress4 sourceAddress;
    int hasChangedAddress;
    struct StunAddress4 changedAddress;
    int hasUsername;
    struct StunAtrString username;
    int hasPassword;
    struct StunAtrString password;
    int hasMessageIntegrity;
    struct StunAtrIntegrity messageIntegrity;
    int hasErrorCode;
    struct StunAtrError errorCode;
    int hasUnknownAttributes;
    struct StunAtrUnknown unknownAttributes;
    int hasReflectedFrom;
    struct StunAddress4 reflectedFrom;
};

// Fills `msg` as a Binding Request: a random transaction ID (byte 0 replaced
// by `id` when it is not 0), CHANGE-REQUEST with the two flags, and USERNAME
// when `username` has a size. 0, or -1 when no random ID could be drawn.
int stunBuildReqSimple(struct StunMsg *msg, const struct StunAtrString *username,
                       int changePort, int changeIp, unsigned int id);

// Writes `msg` in network order into `buf` (`bufLen` bytes, at least 20) and
// returns the number of bytes written; MESSAGE-INTEGRITY follows when
// `password` has a size. 0 when the message does not fit or a string's size
// is not a multiple of 4. With `verbose`, traces each attribute on standard
// output.
unsigned int stunEncodeMessage(const struct StunMsg *msg, char *buf, unsigned int bufLen,
                               const struct StunAtrString *password, int verbose);

// Decodes `bufLen` bytes into `msg`. 1 when the whole message decoded, 0
// otherwise; the record then keeps what was decoded before the failure (the
// type of any datagram of 20 bytes or more among it). Failures are reported
// on standard output; `verbose` adds the trace.
int stunParseMessage(const char *buf, unsigned int bufLen, struct StunMsg *msg, int verbose);

// A random 32-bit value from the kernel's generator (0 when it gave none;
// callers that must know use stunRandBytes).
uint32_t stunRand(void);
// Fills `buf` with `len` random bytes. 0, or -1 when the kernel gave none.
int stunRandBytes(void *buf, size_t len);

// Prints an address attribute as "%d.%d.%d.%d:%d\n" (trace output).
void printStunAddress4(const struct StunAddress4 *addr);

// --- the client's requests in flight -------------------------------------------
//
// The STUN client remembers the server it asks and the transaction IDs of
// its last requests, so that an answer is taken only from that server and
// only for a request it sent (stun_check_answer in stun_answer.h).

#define STUN_CLIENT_IDS 8 // requests whose answers are still taken

// Builds and encodes the Binding Request the phone sends to `host` (dotted
// address or a name the resolver looks up) on `port`, and remembers its ID.
// The number of bytes written into `buf`, or -1.
int stun_client_request(const char *host, int port, struct resolver *resolver,
                        unsigned char *buf, size_t size);
// Forgets the server and every ID (tests, and a program without STUN).
void stun_client_reset(void);

#endif
