// crypt: the optional whole-datagram scramblers of SIP signalling, one module
// per cipher (fast cipher, RC4, VOS, et263, avs, N2C, ECM). The transport
// decides which one applies to a datagram, in its own order, and builds the
// fast cipher's padding; the modules here only transform bytes. Keys and
// tables are settings read once at start-up (crypt_init) with the built-in
// value as their default; keys, tables and passwords are never logged.
//
// The modules need only the runtime (options, MD5, log), the configuration
// store and the SIP stack's parser; the VOS account search is reached through
// the lookup that the start-up registers (vos_set_passwd_lookup).
#ifndef GW_CRYPT_CRYPT_H
#define GW_CRYPT_CRYPT_H

#include <cstdint>

// --- settings -----------------------------------------------------------------

// Configuration-store keys of the cipher settings, read in every mode.
#define FAST_CRYPT_KEY_SETTING "FAST_CRYPT_KEY"   // "k0,k1,k2,k3": four 32-bit words
#define ECM_CRYPT_KEY_SETTING "ECM_CRYPT_KEY"     // the key text
#define AVS_CRYPT_TABLE_SETTING "AVS_CRYPT_TABLE" // 4096 bytes as 8192 hex digits
#define N2C_CRYPT_MAP_SETTING "N2C_CRYPT_MAP"     // the encode permutation, 512 hex digits

// Start-up: loads the key or table of every cipher whose option is on and
// warns when a built-in default is in use (the empty RC4 key included).
// Always 0.
int crypt_init(void);
// Frees what the ciphers made on first use and puts every key and table back
// to its built-in value, as at program start (the exit path and tests).
void crypt_release(void);

// --- fast cipher: XTEA cut to 8 cycles, ECB over 8-byte blocks ---------------

#define FAST_CRYPT_BLOCK 8  // [bytes]
#define FAST_CRYPT_CYCLES 8 // cycles the system uses (XTEA proper has 32)

// The key, k[0] to k[3]; built-in default 27391,20857,36629,51743.
extern uint32_t fast_crypt_key[4];

// One block; bytes 0-3 and 4-7 are big-endian words. `out` may be `in`.
void encipher_new(const unsigned char *in, unsigned char *out, const uint32_t *key, int cycles);
void decipher_new(const unsigned char *in, unsigned char *out, const uint32_t *key, int cycles);
// Each 8-byte block of `in` into the same place of `out` (may be `in`);
// -1 with nothing written when the length is not a multiple of 8.
int fast_encrypt(const unsigned char *in, int length, unsigned char *out);
int fast_decrypt(const unsigned char *in, int length, unsigned char *out);
// Replaces the key with four native-order words when `count` is 4.
void set_crypto_key(const unsigned char *key, int count);
// Takes the key from FAST_CRYPT_KEY_SETTING. 0 when the setting was used, 1
// when the built-in key is in use (warned; also for a malformed setting).
int fast_crypt_load_key(void);

// --- RC4 -----------------------------------------------------------------------

struct rc4_ctx {
    int i;
    int j;
    int S[256]; // permutation of the byte values
};

// Key schedule; a key of length 0 acts as the one-byte key 0x00.
void rc4_setup(struct rc4_ctx *ctx, const unsigned char *key, int key_length);
// XORs the buffer in place with the next keystream bytes.
void rc4_crypt(struct rc4_ctx *ctx, unsigned char *buf, int length);

// --- VOS packet cipher: account number in the clear, RC4 under its password --

#define VOS_HEADER_LEN 10  // [bytes] up to the identifier
#define VOS_PROTOCOL_ID 0x4B53
#define VOS_ALGORITHM_RC4 1
#define VOS_ID_MAX 127     // [chars] identifier taken from a message

// The password of the contact whose number is `id`, or null (after the
// search has logged why); set once at start-up by the account side.
typedef const char *(*vos_passwd_fn)(void *user, const char *id);
void vos_set_passwd_lookup(vos_passwd_fn lookup, void *user);

// The identifier of a SIP message: the To user of a response, the From user
// of a request, at most VOS_ID_MAX characters; "" when the text does not
// parse ("FUNCTION FAILED") or names none.
void get_vos_id_by_msg(const char *msg, int length, char id[VOS_ID_MAX + 1]);
// The password of the contact numbered `id`, or null.
const char *get_vos_passwd_by_id(const char *id);
// Replaces *buf (heap) by the VOS packet of the message; the packet length,
// or -1 ("FUNCTION FAILED") with the buffer untouched.
int vos_encrypt(char **buf, int length);
// A valid packet for a known account becomes its plain text at the start of
// the buffer, zero bytes up to `length`; anything else stays as received.
void vos_decrypt(char *buf, int length);

// --- et263 reorderings (keyless, each its own inverse) -----------------------

struct et263_transform;

// Operation table of a transform, in this order: release (frees the
// object), transform (data, length, depth) and the inverse, which is the
// same reordering.
struct et263_ops {
    void (*release)(struct et263_transform *t);
    int (*transform)(struct et263_transform *t, char *data, int length, int depth);
    int (*inverse)(struct et263_transform *t, char *data, int length, int depth);
};

struct et263_transform {
    const struct et263_ops *ops;
};

extern const struct et263_ops convert_16_ops;         // type 1 and unknown types
extern const struct et263_ops convert_8_ops;          // type 2
extern const struct et263_ops parity_exchange_16_ops; // type 3
extern const struct et263_ops parity_exchange_8_ops;  // type 4

// Each null when memory runs out.
struct et263_transform *create_convert_16(void);
struct et263_transform *create_convert_8(void);
struct et263_transform *create_parity_exchange_16(void);
struct et263_transform *create_parity_exchange_8(void);
// In place; nothing while "et263-crypt" is off. The transform is chosen by
// "et263-crypt-type" at the first call and kept for the process's life.
void et263_crypt(char *buf, int length);

// --- avs: a row of the scramble table XORed over the datagram ----------------

#define AVS_HEADER_LEN 4       // [bytes] row, factor, length
#define AVS_TABLE_SIZE 4096    // [bytes] 256 rows of 16
#define AVS_TABLE_ROW 16       // [bytes]

// The scramble table both peers hold (built-in default until loaded).
extern unsigned char Secret_Data[AVS_TABLE_SIZE];

// Writes row and factor, then the packet scrambled from offset 2 on.
void TKPT_Secret(const unsigned char *plain, int length, int row, int factor,
                 unsigned char *out);
// Unscrambles from offset 2 on; 1 when the decoded length field equals
// `length`, else 0 (also for 4 bytes or fewer).
int TKPT_DeSecret(const unsigned char *packet, int length, unsigned char *out);
// The length test of TKPT_DeSecret on the first four bytes alone.
int check_packet(const unsigned char *packet, int length);
// Replaces *buf (heap) by the avs packet; length + 4, or 0 for an empty (or
// too long) datagram, which stays untouched.
int avs_encrypt(char **buf, int length);
// 1 when accepted: the message starts the buffer, zero bytes after it, and
// is length - 4 long; else 0 with the buffer unchanged.
int avs_decrypt(char *buf, int length);
// Takes the table from AVS_CRYPT_TABLE_SETTING. 0 when the setting was used,
// 1 when the built-in table is in use (warned).
int avs_load_table(void);

// --- N2C: a 4-byte header and a byte permutation -----------------------------

#define N2C_HEADER_LEN 4 // [bytes] version, length
#define N2C_VERSION 1

// Modes of init_security_map; the system uses the built-in one.
enum n2c_map_mode {
    N2C_MAP_BUILTIN = 0,    // the fixed permutation (or the loaded setting)
    N2C_MAP_IDENTITY = 1,   // no substitution
    N2C_MAP_COMPLEMENT = 2, // every bit inverted
};

struct n2c {
    uint16_t version;   // N2C_VERSION
    unsigned char *out; // output buffer (heap)
    int out_size;       // [bytes]
};

extern unsigned char EncodeMapTable[256];
extern unsigned char DecodeMapTable[256]; // the inverse of EncodeMapTable
extern int MapSize;                       // 0 before the tables are built, 256 after

void init_security_map(int mode);
// The process's context, made with the tables on first use; null when memory
// runs out.
struct n2c *create_n2c_crypt(void);
int n2c_map_encrypt(struct n2c *ctx, char **buf, int length);
int n2c_map_decrypt(struct n2c *ctx, char *buf, int length);
// Replaces *buf (heap) by the packet and one zero byte; length + 4, or -1
// ("Encode error: code: : %d" for an empty datagram) with the buffer untouched.
int n2c_encrypt(char **buf, int length);
// The payload length with the decoded payload at the start of the buffer,
// or -1 ("FUNCTION FAILED") with the buffer unchanged.
int n2c_decrypt(char *buf, int length);
// Takes the encode table from N2C_CRYPT_MAP_SETTING. 0 when the setting was
// used, 1 when the built-in permutation is in use (warned).
int n2c_load_map(void);
// Each byte in hexadecimal ("%x ") and a line end, on standard output.
void dump(const unsigned char *data, int length);

// --- ECM: nibble swap and XOR with the MD5 text of a key ---------------------

#define ECM_KEY_LEN 32 // [chars] lowercase hexadecimal MD5

// Makes the key from the store text ECM_CRYPT_KEY_SETTING (default
// "kestralondew", warned) once for the process's life. Always 0.
int ecm_crypt_init(void);
// In place; the length.
int ecm_encrypt(char *buf, int length);
int ecm_decrypt(char *buf, int length);

#endif
