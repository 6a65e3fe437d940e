// stun: the STUN client's messages and its requests in flight (see stun.h).
//
// The decoder checks every length against the bytes received before it
// reads: a header needs 20 bytes and its length must match the datagram, an
// attribute header needs 4 bytes, and an attribute's value must fit in what
// remains. Failures are printed on standard output, the trace only with the
// verbose flag.
#include "net/stun.h"

#include "net/resolver.h"
#include "net/stun_answer.h"
#include "runtime/klog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

// Builds STUN binding requests, encodes and decodes messages, and decides whether a received
// datagram answers a request that was made here. stun_client_request draws a random ID, encodes
// the request into the caller's buffer and remembers the ID; sending is left to the caller.
// stun_check_answer decodes a datagram and accepts it only from the remembered server, with an ID
// still live and a mapped address. The server and the IDs sit in one static record without a lock,
// so calls that use it must not overlap. Encoders share a bounded writer, and decoders are picked
// from a table by attribute type.
#define STUN_ATR_HEADER_SIZE 4 // [bytes] attribute type and value length
#define STUN_ADDRESS_SIZE 8    // [bytes] value of an address attribute
#define STUN_ERROR_MIN 4       // [bytes] ERROR-CODE value without reason
#define STUN_ERROR_MAX 259     // [bytes] ERROR-CODE value with a 255-byte reason
// With four bytes counted per type, the longest accepted value is 16 bytes, or 4 types.
#define STUN_UNKNOWN_MAX 20    // [bytes] UNKNOWN-ATTRIBUTES value stays below this
#define STUN_HOST_SIZE 256     // [bytes] server host text, NUL included

// The server asked and the IDs of the last requests sent to it.
struct stun_client {
    // Empty while no server has been asked; stun_from_server then refuses every sender.
    char host[STUN_HOST_SIZE];
    int port;
    // Borrowed from the last request and used again when an answer arrives, so it must live that
    // long. May be null, and then only a dotted host can match.
    struct resolver *resolver; // looks up `host` when it is a name
    // Used as a ring: once all slots are filled, a new request replaces the oldest ID.
    unsigned char ids[STUN_CLIENT_IDS][STUN_ID_SIZE];
    int live[STUN_CLIENT_IDS]; // 1 while the ID's answer is still taken
    int next;                  // slot of the next request
};

// Starts out zeroed, the same state stun_client_reset restores: no server and no live ID.
static struct stun_client stun_client_state;

// An attribute decoder: 0 when the value was taken into the record.
typedef int (*stun_atr_decode_fn)(const unsigned char *value, unsigned int len,
                                  struct StunMsg *msg);

struct stun_atr_rule {
    uint16_t type;
    // Called with a value already known to lie inside the message; the size rules of the attribute
    // itself are the decoder's to check.
    stun_atr_decode_fn decode;
    const char *problem; // printed after the decoder's own message
};

// A bounded writer over the encoder's output buffer.
struct stun_writer {
    unsigned char *buf;
    unsigned int size;
    // Never exceeds size, so size - pos in put_bytes cannot wrap around.
    unsigned int pos;
    // Once set it stays set, and the encoder looks at it once, at the end.
    int overflow;
};

// Declared ahead because the rule table below names the decoders before they are defined.
static int decodeMappedAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeResponseAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeChangeRequest(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeSourceAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeChangedAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeUsername(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodePassword(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeMessageIntegrity(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeErrorCode(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeUnknownAttributes(const unsigned char *value, unsigned int len, struct StunMsg *msg);
static int decodeReflectedFrom(const unsigned char *value, unsigned int len, struct StunMsg *msg);

// Columns: attribute type, decoder, text printed when it fails.
static const struct stun_atr_rule stun_atr_rules[] = {
    {STUN_MAPPED_ADDRESS, decodeMappedAddress, "problem parsing MappedAaddress\n"},
    {STUN_RESPONSE_ADDRESS, decodeResponseAddress, "problem parsing ResponseAddress\n"},
    {STUN_CHANGE_REQUEST, decodeChangeRequest, "problem parsing ChangeRequest\n"},
    {STUN_SOURCE_ADDRESS, decodeSourceAddress, "problem parsing SourceAddress\n"},
    {STUN_CHANGED_ADDRESS, decodeChangedAddress, "problem parsing ChangeAddress\n"},
    {STUN_USERNAME, decodeUsername, "problem parsing Username\n"},
    {STUN_PASSWORD, decodePassword, "problem parsing Password\n"},
    {STUN_MESSAGE_INTEGRITY, decodeMessageIntegrity, "problem parsing MessageIntegrity\n"},
    {STUN_ERROR_CODE, decodeErrorCode, "problem parsing ErrorCode\n"},
    {STUN_UNKNOWN_ATTRIBUTES, decodeUnknownAttributes, "problem parsing UnknownAttribute\n"},
    {STUN_REFLECTED_FROM, decodeReflectedFrom, "problem parsing ReflectedFrom\n"},
};

// --- reading and writing numbers ------------------------------------------------

static uint16_t read16(const unsigned char *p)
{
    // STUN numbers are big-endian: the bytes 0x01 0x01 give 0x0101.
    return (uint16_t)((p[0] << 8) | p[1]);
}

static uint32_t read32(const unsigned char *p)
{
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more shifted
    // by 24 would not fit.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void put_bytes(struct stun_writer *w, const void *data, unsigned int len)
{
    // Compares with the room left instead of adding to pos, which could wrap. With size 28 and pos
    // 24, 4 bytes fit and 5 set overflow. After that even a shorter write is dropped, so no
    // message is built with a gap in it.
    if (w->overflow || len > w->size - w->pos) {
        w->overflow = 1;
        return;
    }
    if (len > 0)
        memcpy(w->buf + w->pos, data, len);
    w->pos += len;
}

static void put8(struct stun_writer *w, uint8_t v)
{
    put_bytes(w, &v, 1);
}

static void put16(struct stun_writer *w, uint16_t v)
{
    // Split by shifts, so the bytes go out in network order whatever the byte order of the host.
    unsigned char b[2] = {(unsigned char)(v >> 8), (unsigned char)v};
    put_bytes(w, b, 2);
}

static void put32(struct stun_writer *w, uint32_t v)
{
    unsigned char b[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16),
                          (unsigned char)(v >> 8), (unsigned char)v};
    put_bytes(w, b, 4);
}

// --- attribute decoders, in table order ------------------------------------------

static int decodeAddress(const unsigned char *value, unsigned int len, struct StunAddress4 *addr)
{
    // The value has one fixed layout: pad, family, two bytes of port, four bytes of address. This
    // single check covers all the reads below.
    if (len != STUN_ADDRESS_SIZE) {
        printf("hdrlen wrong for Address\n");
        return -1;
    }
    // Pad and family are stored before the family is judged, so after a failure the record holds
    // part of an address. The has flag, which the callers set only on success, tells whether it
    // counts.
    addr->pad = value[0];
    addr->family = value[1];
    if (addr->family == STUN_FAMILY_IPV6) {
        printf("ipv6 not supported\n");
        return -1;
    }
    if (addr->family != STUN_FAMILY_IPV4) {
        printf("bad address family: %x\n", addr->family);
        return -1;
    }
    // Port and address are kept in host order: the bytes 0x13 0xC4 become port 5060. Code that
    // hands them to socket calls has to convert them back.
    addr->port = read16(value + 2);
    addr->addr = read32(value + 4);
    return 0;
}

static int decodeString(const unsigned char *value, unsigned int len, struct StunAtrString *str)
{
    // Strictly below the limit, so that the NUL written at value[len] also stays under
    // STUN_MAX_STRING.
    if (len >= STUN_MAX_STRING) {
        printf("String is too large\n");
        return -1;
    }
    // Only multiples of four are taken: 8 passes and 10 is refused. Length 0 passes too and gives
    // an empty string.
    if (len % 4 != 0) {
        printf("Bad length string %d\n", (int)len);
        return -1;
    }
    memcpy(str->value, value, len);
    str->value[len] = '\0';
    str->sizeValue = (uint16_t)len;
    return 0;
}

static int decodeMappedAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    // The flag is raised only after the address decoded. If the attribute comes twice, the later
    // one replaces the earlier.
    if (decodeAddress(value, len, &msg->mappedAddress) != 0)
        return -1;
    msg->hasMappedAddress = 1;
    return 0;
}

static int decodeResponseAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    if (decodeAddress(value, len, &msg->responseAddress) != 0)
        return -1;
    msg->hasResponseAddress = 1;
    return 0;
}

static int decodeChangeRequest(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    // The value is one 32-bit set of flags, so no other length can be read.
    if (len != 4) {
        printf("hdr length = %d expecting %d\n", (int)len, 4);
        printf("Incorrect size for ChangRequest\n");
        return -1;
    }
    msg->hasChangeRequest = 1;
    msg->changeRequest = read32(value);
    return 0;
}

static int decodeSourceAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    if (decodeAddress(value, len, &msg->sourceAddress) != 0)
        return -1;
    msg->hasSourceAddress = 1;
    return 0;
}

static int decodeChangedAddress(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    if (decodeAddress(value, len, &msg->changedAddress) != 0)
        return -1;
    msg->hasChangedAddress = 1;
    return 0;
}

static int decodeUsername(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    if (decodeString(value, len, &msg->username) != 0)
        return -1;
    msg->hasUsername = 1;
    return 0;
}

static int decodePassword(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    if (decodeString(value, len, &msg->password) != 0)
        return -1;
    msg->hasPassword = 1;
    return 0;
}

static int decodeMessageIntegrity(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    // The hash is copied at its fixed size, so a shorter value would make the copy run past it.
    if (len != STUN_INTEGRITY_SIZE) {
        printf("MessageIntegrity must be 20 bytes\n");
        return -1;
    }
    msg->hasMessageIntegrity = 1;
    memcpy(msg->messageIntegrity.hash, value, STUN_INTEGRITY_SIZE);
    return 0;
}

// Pad, class, number, then a reason of up to 255 bytes. A value shorter
// than the four fixed bytes is refused too: nothing of it could be read.
static int decodeErrorCode(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    if (len > STUN_ERROR_MAX) {
        printf("head on Error too large\n");
        return -1;
    }
    if (len < STUN_ERROR_MIN) {
        printf("head on Error too small\n");
        return -1;
    }
    msg->hasErrorCode = 1;
    msg->errorCode.pad = read16(value);
    // Class and number are separate bytes: code 420 arrives as class 4 and number 20.
    msg->errorCode.errorClass = value[2];
    msg->errorCode.number = value[3];
    // With len 4 the reason is empty and just the NUL is stored; with the maximum of 259 it has
    // 255 bytes and the NUL goes to index 255.
    unsigned int reason = len - STUN_ERROR_MIN;
    memcpy(msg->errorCode.reason, value + STUN_ERROR_MIN, reason);
    msg->errorCode.reason[reason] = '\0';
    msg->errorCode.sizeReason = (uint16_t)reason;
    return 0;
}

static int decodeUnknownAttributes(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    // Refused without a message of its own; the parser prints the text from the rule table.
    if (len >= STUN_UNKNOWN_MAX || len % 4 != 0)
        return -1;
    msg->hasUnknownAttributes = 1;
    msg->unknownAttributes.numAttributes = (uint16_t)(len / 4);
    // The types stand side by side at the front of the value: a len of 8 gives 2 types, read from
    // bytes 0-1 and 2-3, and the remaining four bytes are ignored.
    for (unsigned int i = 0; i < len / 4; i++)
        msg->unknownAttributes.attrType[i] = read16(value + 2 * i);
    return 0;
}

static int decodeReflectedFrom(const unsigned char *value, unsigned int len, struct StunMsg *msg)
{
    if (decodeAddress(value, len, &msg->reflectedFrom) != 0)
        return -1;
    msg->hasReflectedFrom = 1;
    return 0;
}

// Null is no error in itself; stunParseMessage then decides by the type's range whether to skip
// the attribute or refuse the message.
static const struct stun_atr_rule *find_rule(uint16_t type)
{
    for (const struct stun_atr_rule &rule : stun_atr_rules)
        if (rule.type == type)
            return &rule;
    return nullptr;
}

// --- attribute encoders ------------------------------------------------------------

static void encodeAddress(struct stun_writer *w, uint16_t type, const struct StunAddress4 *addr,
                          const char *name, int verbose)
{
    // Nothing is reported from here: if the buffer is too small the writer records it, and
    // stunEncodeMessage returns 0.
    put16(w, type);
    put16(w, STUN_ADDRESS_SIZE);
    put8(w, addr->pad);
    // The family is always written as IPv4, whatever the record holds, because only a 32-bit
    // address follows.
    put8(w, STUN_FAMILY_IPV4);
    put16(w, addr->port);
    put32(w, addr->addr);
    if (verbose) {
        printf("Encoding %s: ", name);
        printStunAddress4(addr);
    }
}

// 0, or -1 when the size breaks the attribute's rules.
static int encodeString(struct stun_writer *w, uint16_t type, const struct StunAtrString *str,
                        const char *name, int verbose)
{
    // The same limits as in decodeString, checked before the first byte is written, so that what
    // is sent can be read back.
    if (str->sizeValue >= STUN_MAX_STRING || str->sizeValue % 4 != 0)
        return -1;
    put16(w, type);
    put16(w, str->sizeValue);
    put_bytes(w, str->value, str->sizeValue);
    // Printed with an explicit length, so the text need not end in a NUL.
    if (verbose)
        printf("Encoding %s: %.*s\n", name, (int)str->sizeValue, str->value);
    return 0;
}

static int encodeErrorCode(struct stun_writer *w, const struct StunAtrError *err, int verbose)
{
    if (err->sizeReason > STUN_ERROR_MAX - STUN_ERROR_MIN)
        return -1;
    put16(w, STUN_ERROR_CODE);
    // The attribute's length covers the four fixed bytes and the reason: a reason of 12 bytes
    // gives 16.
    put16(w, (uint16_t)(STUN_ERROR_MIN + err->sizeReason));
    put16(w, err->pad);
    put8(w, err->errorClass);
    put8(w, err->number);
    put_bytes(w, err->reason, err->sizeReason);
    // Class 4 and number 1 print as 401; the two-digit format keeps the zero.
    if (verbose)
        printf("Encoding ErrorCode: %d%02d\n", err->errorClass, err->number);
    return 0;
}

// Four bytes per type, as the decoder reads them: the types, then zeros.
static int encodeUnknownAttributes(struct stun_writer *w, const struct StunAtrUnknown *unk,
                                   int verbose)
{
    // 4 types give 16 bytes and pass; 5 give 20 and are refused.
    unsigned int len = 4u * unk->numAttributes;
    if (len >= STUN_UNKNOWN_MAX)
        return -1;
    put16(w, STUN_UNKNOWN_ATTRIBUTES);
    put16(w, (uint16_t)len);
    // For 3 types the value is 12 bytes: 6 with the types, then 6 zeros from the second loop.
    for (unsigned int i = 0; i < unk->numAttributes; i++)
        put16(w, unk->attrType[i]);
    for (unsigned int i = 0; i < unk->numAttributes; i++)
        put16(w, 0);
    if (verbose)
        printf("Encoding UnknownAttribute: %d types\n", unk->numAttributes);
    return 0;
}

// --- messages ------------------------------------------------------------------------

int stunRandBytes(void *buf, size_t len)
{
    unsigned char *p = (unsigned char *)buf;
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the buffer is full. On failure the buffer may be partly filled and must
        // not be used.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

uint32_t stunRand(void)
{
    uint32_t v = 0;
    // A failed draw is reported as 0.
    if (stunRandBytes(&v, sizeof(v)) != 0)
        return 0;
    return v;
}

void printStunAddress4(const struct StunAddress4 *addr)
{
    // Expects the address in host order, as decodeAddress stores it, so the top byte is the first
    // number printed.
    printf("%d.%d.%d.%d:%d\n", (int)(addr->addr >> 24) & 0xFF, (int)(addr->addr >> 16) & 0xFF,
           (int)(addr->addr >> 8) & 0xFF, (int)addr->addr & 0xFF, addr->port);
}

int stunBuildReqSimple(struct StunMsg *msg, const struct StunAtrString *username,
                       int changePort, int changeIp, unsigned int id)
{
    if (msg == nullptr)
        return -1;
    // Clears every has flag; the encoder writes only the attributes whose flag is set again below.
    memset(msg, 0, sizeof(*msg));
    msg->msgHdr.msgType = STUN_BINDING_REQUEST;
    // The whole ID from the kernel's generator: an answer is matched by it.
    if (stunRandBytes(msg->msgHdr.id, STUN_ID_SIZE) != 0)
        return -1;
    // A caller's id marks just the first byte, with its low 8 bits: 0x105 stores 0x05. The other
    // bytes stay random, and 0 leaves the whole ID random.
    if (id != 0)
        msg->msgHdr.id[0] = (unsigned char)id;
    // The attribute is sent even when neither change is asked for; its value is then 0.
    msg->hasChangeRequest = 1;
    msg->changeRequest = (changeIp ? STUN_CHANGE_IP : 0) | (changePort ? STUN_CHANGE_PORT : 0);
    // Null and an empty name both mean that no username is sent.
    if (username != nullptr && username->sizeValue > 0) {
        msg->hasUsername = 1;
        msg->username = *username;
    }
    return 0;
}

unsigned int stunEncodeMessage(const struct StunMsg *msg, char *buf, unsigned int bufLen,
                               const struct StunAtrString *password, int verbose)
{
    // With at least a full header of room, the header writes below cannot overflow, and pos ends
    // at STUN_HEADER_SIZE or more.
    if (msg == nullptr || buf == nullptr || bufLen < STUN_HEADER_SIZE)
        return 0;
    struct stun_writer w = {(unsigned char *)buf, bufLen, 0, 0};
    put16(&w, msg->msgHdr.msgType);
    put16(&w, 0); // the length, written last
    put_bytes(&w, msg->msgHdr.id, STUN_ID_SIZE);
    if (verbose)
        printf("Encoding stun message: \n");
    // Collects refusals from the attribute encoders. Encoding goes on after one, but the result is
    // then 0 and the buffer's content must not be sent.
    int bad = 0;
    if (msg->hasMappedAddress)
        encodeAddress(&w, STUN_MAPPED_ADDRESS, &msg->mappedAddress, "MappedAddress", verbose);
    if (msg->hasResponseAddress)
        encodeAddress(&w, STUN_RESPONSE_ADDRESS, &msg->responseAddress, "ResponseAddress", verbose);
    if (msg->hasChangeRequest) {
        put16(&w, STUN_CHANGE_REQUEST);
        put16(&w, 4);
        put32(&w, msg->changeRequest);
        if (verbose)
            printf("Encoding ChangeRequest: %x\n", msg->changeRequest);
    }
    if (msg->hasSourceAddress)
        encodeAddress(&w, STUN_SOURCE_ADDRESS, &msg->sourceAddress, "SourceAddress", verbose);
    if (msg->hasChangedAddress)
        encodeAddress(&w, STUN_CHANGED_ADDRESS, &msg->changedAddress, "ChangedAddress", verbose);
    if (msg->hasUsername)
        bad |= encodeString(&w, STUN_USERNAME, &msg->username, "Username", verbose);
    if (msg->hasPassword)
        bad |= encodeString(&w, STUN_PASSWORD, &msg->password, "Password", verbose);
    if (msg->hasErrorCode)
        bad |= encodeErrorCode(&w, &msg->errorCode, verbose);
    if (msg->hasUnknownAttributes)
        bad |= encodeUnknownAttributes(&w, &msg->unknownAttributes, verbose);
    if (msg->hasReflectedFrom)
        encodeAddress(&w, STUN_REFLECTED_FROM, &msg->reflectedFrom, "ReflectedFrom", verbose);
    if (password != nullptr && password->sizeValue > 0) {
        // No digest is computed; the value only marks the attribute's place.
        static const char integrity[STUN_INTEGRITY_SIZE + 1] = "hmac-not-implemented";
        put16(&w, STUN_MESSAGE_INTEGRITY);
        put16(&w, STUN_INTEGRITY_SIZE);
        put_bytes(&w, integrity, STUN_INTEGRITY_SIZE);
        if (verbose)
            printf("Encoding MessageIntegrity\n");
    }
    if (verbose)
        printf("\n");
    // The subtraction cannot wrap, as the header was always written. The limit is what the 16-bit
    // length field can hold.
    if (bad || w.overflow || w.pos - STUN_HEADER_SIZE > 0xFFFF)
        return 0;
    // The length counts the attributes without the header, and is known only now. With a change
    // request alone, 4 + 4 bytes follow the 20-byte header: the field says 8 and the function
    // returns 28.
    uint16_t length = (uint16_t)(w.pos - STUN_HEADER_SIZE);
    w.buf[2] = (unsigned char)(length >> 8);
    w.buf[3] = (unsigned char)length;
    return w.pos;
}

// Returns 1 for a message read to its end and 0 otherwise, unlike the decoders, where 0 is
// success. After a 0 the record keeps the header and attributes read up to that point.
int stunParseMessage(const char *buf, unsigned int bufLen, struct StunMsg *msg, int verbose)
{
    if (msg == nullptr)
        return 0;
    if (verbose)
        printf("Received stun message: %d bytes\n", (int)bufLen);
    // Cleared before the first check on the buffer, so that even a refused message leaves no
    // values from an earlier use of the record.
    memset(msg, 0, sizeof(*msg));
    if (buf == nullptr || bufLen < STUN_HEADER_SIZE) {
        printf("Bad message\n");
        return 0;
    }
    const unsigned char *p = (const unsigned char *)buf;
    msg->msgHdr.msgType = read16(p);
    msg->msgHdr.msgLength = read16(p + 2);
    memcpy(msg->msgHdr.id, p + 4, STUN_ID_SIZE);
    // The length must match exactly: a datagram of 32 bytes has to say 12. From here on the field
    // can be used as the number of bytes left.
    if ((unsigned int)msg->msgHdr.msgLength + STUN_HEADER_SIZE != bufLen) {
        printf("Message header length doesn't match message size: %d - %d\n",
               (int)msg->msgHdr.msgLength, (int)bufLen);
        return 0;
    }
    const unsigned char *body = p + STUN_HEADER_SIZE;
    unsigned int size = msg->msgHdr.msgLength;
    // Each pass uses up at least the 4-byte attribute header, so the loop ends even when the
    // values are empty. A message without attributes skips it and is accepted.
    while (size > 0) {
        if (size < STUN_ATR_HEADER_SIZE) {
            printf("attribute header cut short: %d bytes left\n", (int)size);
            return 0;
        }
        uint16_t type = read16(body);
        unsigned int len = read16(body + 2);
        // With 12 bytes left a value may have up to 8. Because of this check the subtraction at
        // the end of the loop cannot go below 0.
        if (len + STUN_ATR_HEADER_SIZE > size) {
            printf("claims attribute is larger than size of message (attribute type=%x)\n", type);
            return 0;
        }
        const struct stun_atr_rule *rule = find_rule(type);
        if (rule != nullptr) {
            if (rule->decode(body + STUN_ATR_HEADER_SIZE, len, msg) != 0) {
                printf("%s", rule->problem);
                return 0;
            }
        } else {
            if (verbose)
                printf("Unknown attribute: %x\n", type);
            // Types from 0x8000 are optional and skipped; the others refuse
            // the message.
            if (type < 0x8000)
                return 0;
        }
        body += len + STUN_ATR_HEADER_SIZE;
        size -= len + STUN_ATR_HEADER_SIZE;
    }
    return 1;
}

// --- the client's requests in flight ----------------------------------------------

void stun_client_reset(void)
{
    // Also drops the live marks, so answers still under way for older requests will be refused.
    memset(&stun_client_state, 0, sizeof(stun_client_state));
}

int stun_client_request(const char *host, int port, struct resolver *resolver,
                        unsigned char *buf, size_t size)
{
    struct stun_client *c = &stun_client_state;
    // An empty host is kept to mean that no server was asked, and a host that fills the array
    // would leave no room for its NUL.
    if (host == nullptr || *host == '\0' || strlen(host) >= sizeof(c->host) || buf == nullptr)
        return -1;
    struct StunMsg msg;
    // Passed both as username and as password: with size 0 neither a username nor an integrity
    // attribute is written.
    struct StunAtrString none;
    memset(&none, 0, sizeof(none));
    if (stunBuildReqSimple(&msg, &none, 0, 0, 0) != 0) {
        kwarn("no random transaction ID for the STUN request");
        return -1;
    }
    // Brings size_t down to the encoder's type without cutting off high bits: a size of
    // 0x100000010 would otherwise turn into 16.
    unsigned int room = size > 0xFFFF ? 0xFFFF : (unsigned int)size;
    unsigned int len = stunEncodeMessage(&msg, (char *)buf, room, &none, 1);
    // The client's state has not been touched so far, so a failed request leaves the earlier
    // server and IDs in force.
    if (len == 0)
        return -1;
    // A new server makes the answers owed by the old one worthless.
    if (strcmp(c->host, host) != 0 || c->port != port) {
        // Has to come before the ID is stored, because it clears the slots and sets next back to
        // 0.
        stun_client_reset();
        snprintf(c->host, sizeof(c->host), "%s", host);
        c->port = port;
    }
    c->resolver = resolver;
    memcpy(c->ids[c->next], msg.msgHdr.id, STUN_ID_SIZE);
    // The ID is live before the caller has sent anything, so an answer cannot arrive ahead of it.
    c->live[c->next] = 1;
    // Wraps to slot 0 after the last one. An ID that is overwritten loses its claim, and a late
    // answer to it is refused.
    c->next = (c->next + 1) % STUN_CLIENT_IDS;
    return (int)len;
}

// 1 when `from` is the server the client asks.
static int stun_from_server(const struct stun_client *c, const struct sockaddr_in *from)
{
    // The port is compared in host order, as c->port holds it, and must match too: an answer from
    // another port of the same host is refused.
    if (from == nullptr || from->sin_family != AF_INET || c->host[0] == '\0' ||
        ntohs(from->sin_port) != c->port)
        return 0;
    struct in_addr addr;
    // Both addresses are in network order here, so they are compared without conversion.
    if (inet_pton(AF_INET, c->host, &addr) == 1)
        return addr.s_addr == from->sin_addr.s_addr;
    // A host name is looked up when the answer arrives, not when the request is made. 0 counts as
    // no address and matches no sender.
    uint32_t found = c->resolver != nullptr ? resolver_lookup(c->resolver, c->host) : 0;
    return found != 0 && found == from->sin_addr.s_addr;
}

// 1 when `id` is one the client sent and has not had answered yet; the ID
// is then used up.
static int stun_take_id(struct stun_client *c, const unsigned char *id)
{
    for (int i = 0; i < STUN_CLIENT_IDS; i++) {
        // The live mark is tested as well, because an unused or answered slot still holds bytes
        // that could match.
        if (c->live[i] && memcmp(c->ids[i], id, STUN_ID_SIZE) == 0) {
            // Each ID is good for one answer, so a repeated datagram is refused.
            c->live[i] = 0;
            return 1;
        }
    }
    return 0;
}

int stun_check_answer(struct phone *, const char *bytes, int length,
                      const struct sockaddr_in *from, struct stun_answer *answer)
{
    // Only a datagram whose first two bytes read Binding Response is
    // decoded: the SIP datagrams go on without a look at their bytes.
    if (bytes == nullptr || length < STUN_HEADER_SIZE ||
        read16((const unsigned char *)bytes) != STUN_BINDING_RESPONSE)
        return STUN_NOT_STUN;
    // Filled by the parser and used only locally; the caller's answer is written at the very end.
    struct StunMsg msg;
    stunParseMessage(bytes, (unsigned int)length, &msg, 0);
    struct stun_client *c = &stun_client_state;
    // Checked before the ID, so that a datagram from elsewhere cannot use up the ID the real
    // answer still needs.
    if (!stun_from_server(c, from)) {
        // Stays "?" when there is no sender address to print.
        char text[INET_ADDRSTRLEN] = "?";
        if (from != nullptr)
            inet_ntop(AF_INET, &from->sin_addr, text, sizeof(text));
        klog("stun answer from %s:%d is not from the STUN server", text,
             from != nullptr ? ntohs(from->sin_port) : 0);
        return STUN_REFUSED;
    }
    // The ID is spent from here on, even if the answer turns out below to have no mapped address.
    if (!stun_take_id(c, msg.msgHdr.id)) {
        klog("stun answer with a transaction ID we did not send");
        return STUN_REFUSED;
    }
    // The mapped address is the one thing the caller wants from an answer, so without it the
    // answer is refused.
    if (!msg.hasMappedAddress || msg.mappedAddress.family != STUN_FAMILY_IPV4) {
        klog("stun answer without a mapped address");
        return STUN_REFUSED;
    }
    // A caller that only wants the verdict may pass null. Address and port are handed over in host
    // order, and a refused answer leaves the record untouched.
    if (answer != nullptr) {
        answer->mapped_addr = msg.mappedAddress.addr;
        answer->mapped_port = msg.mappedAddress.port;
    }
    return STUN_ACCEPTED;
}
