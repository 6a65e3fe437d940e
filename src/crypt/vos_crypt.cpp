// vos_crypt: the VOS packet cipher. Each datagram becomes a packet that names
// its account number in the clear and carries the SIP text enciphered with
// RC4 under that account's password, so a softswitch can find the key by the
// number. The password search belongs to the account side (registered with
// vos_set_passwd_lookup); the password is never logged.
#include "crypt/crypt.h"

#include "runtime/klog.h"
#include "sip/sipstack.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#define VOS_ID_FIELD 256     // [chars] identifier text of the working record
#define VOS_LENGTH_MAX 65535 // [bytes] largest length field
#define VOS_MIN_RECEIVED 7   // [bytes] a datagram of this size or less is no packet

// Working record of one operation, made and freed within the call.
struct voscrypt {
    char id[VOS_ID_FIELD]; // account number
    char *passwd;          // heap copy of its password
    unsigned char *packet; // built packet or working copy (heap)
    int length;            // [bytes] of packet
};

static vos_passwd_fn vos_lookup;
static void *vos_lookup_user;

static void voscrypt_free(struct voscrypt *vc)
{
    if (vc->passwd != nullptr) {
        memset(vc->passwd, 0, strlen(vc->passwd));
        free(vc->passwd);
    }
    free(vc->packet);
    memset(vc, 0, sizeof(*vc));
}

// Copies the password of the account `vc->id`; -1 when there is none.
static int voscrypt_take_passwd(struct voscrypt *vc)
{
    const char *passwd = get_vos_passwd_by_id(vc->id);
    if (passwd == nullptr)
        return -1;
    vc->passwd = strdup(passwd);
    return vc->passwd != nullptr ? 0 : -1;
}

static void rc4_with_passwd(const char *passwd, unsigned char *data, int length)
{
    struct rc4_ctx ctx;
    rc4_setup(&ctx, (const unsigned char *)passwd, (int)strlen(passwd));
    rc4_crypt(&ctx, data, length);
    memset(&ctx, 0, sizeof(ctx));
}

static void put_be16(unsigned char *p, int v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static int get_be16(const unsigned char *p)
{
    return p[0] << 8 | p[1];
}

// 1 when the header line names the body: Content-Length or Content-Type, in
// full or compact form.
static int is_body_header(const char *line, size_t n)
{
    static const char *const names[] = {"content-length", "content-type", "l", "c"};
    for (const char *name : names) {
        size_t k = strlen(name);
        if (n > k && strncasecmp(line, name, k) == 0) {
            size_t i = k;
            while (i < n && (line[i] == ' ' || line[i] == '\t'))
                i++;
            if (i < n && line[i] == ':')
                return 1;
        }
    }
    return 0;
}

// The start line and headers without those that describe the body, closed
// by an empty line; null without memory.
static char *headers_alone(const char *msg, int length, size_t *out_len)
{
    const char *end = (const char *)memmem(msg, (size_t)length, "\r\n\r\n", 4);
    size_t head = end != nullptr ? (size_t)(end - msg) + 2 : (size_t)length;
    char *copy = (char *)malloc(head + 3);
    if (copy == nullptr)
        return nullptr;
    size_t out = 0;
    for (size_t i = 0; i < head;) {
        const char *eol = (const char *)memchr(msg + i, '\n', head - i);
        size_t next = eol != nullptr ? (size_t)(eol - msg) + 1 : head;
        if (!is_body_header(msg + i, next - i)) {
            memcpy(copy + out, msg + i, next - i);
            out += next - i;
        }
        i = next;
    }
    memcpy(copy + out, "\r\n", 2);
    out += 2;
    copy[out] = '\0';
    *out_len = out;
    return copy;
}

// Parses the message; one whose body the parser refuses is parsed again on
// its start line and headers alone, which are all that matter here.
static osip_message_t *parse_headers(const char *msg, int length)
{
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0)
        return nullptr;
    if (osip_message_parse(sip, msg, (size_t)length) == 0)
        return sip;
    osip_message_free(sip);
    size_t head_len = 0;
    char *head = headers_alone(msg, length, &head_len);
    if (head == nullptr || osip_message_init(&sip) != 0) {
        free(head);
        return nullptr;
    }
    int rc = osip_message_parse(sip, head, head_len);
    free(head);
    if (rc == 0)
        return sip;
    osip_message_free(sip);
    return nullptr;
}

void vos_set_passwd_lookup(vos_passwd_fn lookup, void *user)
{
    vos_lookup = lookup;
    vos_lookup_user = user;
}

void get_vos_id_by_msg(const char *msg, int length, char id[VOS_ID_MAX + 1])
{
    id[0] = '\0';
    if (msg == nullptr || length <= 0)
        return;
    osip_message_t *sip = parse_headers(msg, length);
    if (sip == nullptr) {
        kwarn("FUNCTION FAILED");
        return;
    }
    osip_from_t *party = sip->status_code != 0 ? sip->to : sip->from;
    if (party != nullptr && party->url != nullptr && party->url->username != nullptr) {
        strncpy(id, party->url->username, VOS_ID_MAX);
        id[VOS_ID_MAX] = '\0';
    }
    osip_message_free(sip);
}

const char *get_vos_passwd_by_id(const char *id)
{
    if (id == nullptr || vos_lookup == nullptr)
        return nullptr;
    return vos_lookup(vos_lookup_user, id);
}

int vos_encrypt(char **buf, int length)
{
    if (buf == nullptr || *buf == nullptr || length <= 0) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    struct voscrypt vc;
    memset(&vc, 0, sizeof(vc));
    get_vos_id_by_msg(*buf, length, vc.id);
    int n = (int)strlen(vc.id);
    if (n == 0 || 2 + n + length > VOS_LENGTH_MAX || voscrypt_take_passwd(&vc) != 0) {
        kwarn("FUNCTION FAILED");
        voscrypt_free(&vc);
        return -1;
    }
    vc.length = VOS_HEADER_LEN + n + length;
    vc.packet = (unsigned char *)malloc((size_t)vc.length);
    if (vc.packet == nullptr) {
        kwarn("FUNCTION FAILED");
        voscrypt_free(&vc);
        return -1;
    }
    unsigned char *p = vc.packet;
    put_be16(p, VOS_PROTOCOL_ID);
    put_be16(p + 2, 0);
    put_be16(p + 4, VOS_ALGORITHM_RC4);
    put_be16(p + 6, 2 + n + length);
    p[8] = 0;
    p[9] = (unsigned char)n;
    memcpy(p + VOS_HEADER_LEN, vc.id, (size_t)n);
    memcpy(p + VOS_HEADER_LEN + n, *buf, (size_t)length);
    rc4_with_passwd(vc.passwd, p + VOS_HEADER_LEN + n, length);

    char *grown = (char *)realloc(*buf, (size_t)vc.length);
    if (grown == nullptr) {
        kwarn("FUNCTION FAILED");
        voscrypt_free(&vc);
        return -1;
    }
    memcpy(grown, vc.packet, (size_t)vc.length);
    *buf = grown;
    int total = vc.length;
    voscrypt_free(&vc);
    return total;
}

// The plain text of a valid packet into vc->packet (vc->length bytes);
// -1 for anything else.
static int vos_open(struct voscrypt *vc, const unsigned char *data, int length)
{
    if (length <= VOS_MIN_RECEIVED || length < VOS_HEADER_LEN)
        return -1;
    if (get_be16(data) != VOS_PROTOCOL_ID || get_be16(data + 6) + 8 != length)
        return -1;
    int n = data[9];
    if (VOS_HEADER_LEN + n > length)
        return -1;
    memcpy(vc->id, data + VOS_HEADER_LEN, (size_t)n);
    vc->id[n] = '\0';
    if (voscrypt_take_passwd(vc) != 0) {
        kwarn("can not get password!");
        return -1;
    }
    int payload = get_be16(data + 6) - n - 2;
    if (payload <= 0)
        return -1;
    vc->packet = (unsigned char *)malloc((size_t)payload);
    if (vc->packet == nullptr)
        return -1;
    memcpy(vc->packet, data + VOS_HEADER_LEN + n, (size_t)payload);
    vc->length = payload;
    rc4_with_passwd(vc->passwd, vc->packet, payload);
    return 0;
}

void vos_decrypt(char *buf, int length)
{
    if (buf == nullptr)
        return;
    struct voscrypt vc;
    memset(&vc, 0, sizeof(vc));
    if (vos_open(&vc, (const unsigned char *)buf, length) != 0) {
        kwarn("FUNCTION FAILED");
        voscrypt_free(&vc);
        return;
    }
    memset(buf, 0, (size_t)length);
    memcpy(buf, vc.packet, (size_t)vc.length);
    voscrypt_free(&vc);
}
