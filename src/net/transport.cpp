// transport: the SIP datagram transport (see transport.h).
//
// Receive order, one datagram per readable event:
//   1. receive (own socket or relay) and note the sender in last_source
//   2. decipher (first of et263, VOS, avs, N2C, ECM, RC4, fast)
//   3. spam filter
//   4. last-traffic stamp
//   5. STUN-answer filter (only with a STUN server configured)
//   6. SIP parse
//   7. re-send filter, 8. re-receive filter
//   9. transaction matching, else a new server transaction for a request
// Send order of ciphers (own socket only): fast, RC4, et263, VOS, avs, N2C, ECM.
#include "net/transport.h"

#include "app/app.h"
#include "crypt/crypt.h"
#include "net/net_int.h"
#include "net/relay.h"
#include "net/resend.h"
#include "net/stun_answer.h"
#include "runtime/buffer.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/phone.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#define TRANSPORT_RECV_MAX (GS_BUFFER_SIZE - 1) // [bytes] room for the closing NUL

stun_check_fn transport_stun_check = stun_check_answer;
int gi_is_stun = 0;
int g_stun_ok = 0;
regex_t gt_regex;
static int spam_compiled; // 1 while gt_regex holds a compiled pattern

// Three alternatives: a 486 Do Not Disturb, a CANCEL, and a BYE of the
// RTC/1.2 user agent (with an SJLabs-SJPhone/1.0 server for the first two).
const char *gs_spam_pattern =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn]"
    "[Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu]"
    "[Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|"
    "[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";

static osip_event_t *no_sip_parse(const char *, size_t)
{
    return nullptr;
}

static void no_sip_set_timers(osip_transaction_t *) {}

static void no_sip_request_in(osip_transaction_t *) {}

static void no_sip_keepalive(struct phone *) {}

static int no_sip_stun_ready(struct phone *, struct ktimer *)
{
    return 0;
}

// In the order of the fields of struct transport_ops.
static const struct transport_ops no_sip_ops = {
    no_sip_parse,      // parse
    no_sip_set_timers, // set_timers
    no_sip_request_in, // request_in
    no_sip_keepalive,  // keepalive
    no_sip_stun_ready, // stun_ready
};

const struct transport_ops *transport_sip_ops = &no_sip_ops;

void transport_set_ops(const struct transport_ops *ops)
{
    transport_sip_ops = ops ? ops : &no_sip_ops;
}

static int uses_relay(struct phone *phone, struct ksock *sock);
static int join_held_transaction(osip_t *osip, osip_event_t *evt);
static int encipher_and_send(struct ksock *sock, struct send_buf *sb);
static int decipher(char *buf, int *length);
static void log_received(const char *text);

// --- send -------------------------------------------------------------------

static int uses_relay(struct phone *phone, struct ksock *sock)
{
    return phone->relay != nullptr && sock->fd == phone->sock;
}

// Applies the send cipher and sends; the result and errno of the send.
static int encipher_and_send(struct ksock *sock, struct send_buf *sb)
{
    const char *data = sb->data;
    int length = sb->len;
    if (gi_fast_crypt && length > 2) {
        // P spaces, the datagram and a NUL, a multiple of 8 in all.
        int pad = 8 - ((length + 1) % 8);
        int total = pad + length + 1;
        if (total > GS_BUFFER_SIZE) {
            kwarn("datagram too long for the fast cipher: len=%d", length);
            errno = EMSGSIZE;
            return -1;
        }
        memset(gs_buffer, ' ', (size_t)pad);
        memcpy(gs_buffer + pad, sb->data, (size_t)length);
        gs_buffer[pad + length] = '\0';
        fast_encrypt((unsigned char *)gs_buffer, total, (unsigned char *)gs_buffer);
        data = gs_buffer;
        length = total;
    } else if (gi_rc4_crypt) {
        struct rc4_ctx ctx;
        rc4_setup(&ctx, (const unsigned char *)gs_rc4_key, (int)strlen(gs_rc4_key));
        rc4_crypt(&ctx, (unsigned char *)sb->data, sb->len);
    } else if (gi_et263_crypt) {
        et263_crypt(sb->data, sb->len);
    } else if (gi_vos_crypt) {
        int n = vos_encrypt(&sb->data, sb->len);
        if (n > 0)
            sb->len = n;
    } else if (gi_avs_crypt) {
        int n = avs_encrypt(&sb->data, sb->len);
        if (n > 0)
            sb->len = n;
    } else if (gi_n2c_crypt) {
        int n = n2c_encrypt(&sb->data, sb->len);
        if (n > 0)
            sb->len = n;
    } else if (gi_ecm_crypt) {
        int n = ecm_encrypt(sb->data, sb->len);
        if (n > 0)
            sb->len = n;
    }
    if (data != gs_buffer) {
        data = sb->data;
        length = sb->len;
    }
    for (;;) {
        // An interrupted send repeats exactly these (already enciphered) bytes.
        ssize_t n = sendto(sock->fd, data, (size_t)length, 0, sb->addr, (socklen_t)sb->addr_len);
        if (n < 0 && errno == EINTR)
            continue;
        return (int)n;
    }
}

int transport_send(struct ksock *sock)
{
    if (sock == nullptr)
        return 0;
    struct send_buf *sb = (struct send_buf *)klist_pop(&sock->send_list);
    if (sb == nullptr)
        return 0;
    struct app *app = (struct app *)sock->user;
    struct phone *phone = &app->phone;
    int rc;
    if (uses_relay(phone, sock)) {
        for (;;) {
            rc = relay_sendto(phone->relay, sb->data, (size_t)sb->len, 0, sb->addr,
                              (socklen_t)sb->addr_len);
            if (rc < 0)
                errno = relay_get_last_error(phone->relay);
            if (rc < 0 && errno == EINTR)
                continue;
            break;
        }
    } else {
        rc = encipher_and_send(sock, sb);
    }
    int err = errno;
    send_buf_destroy(sb);
    if (rc >= 0) {
        if (!gi_is_stun)
            transport_sip_ops->keepalive(phone);
        return 0;
    }
    if (err == EAGAIN)
        return 0;
    kwarn("send error:%s", strerror(err));
    return -1;
}

int transport_error(struct ksock *)
{
    return 0;
}

void transport_on_writable(struct ksock *sock)
{
    transport_send(sock);
}

void transport_on_readable(struct ksock *sock)
{
    transport_recv(sock);
}

void transport_on_error(struct ksock *sock)
{
    transport_error(sock);
}

// --- receive ------------------------------------------------------------------

// Deciphers the datagram in `buf` (NUL-terminated after *length bytes).
// -1 when the fast cipher refuses it.
static int decipher(char *buf, int *length)
{
    int len = *length;
    if (gi_et263_crypt) {
        et263_crypt(buf, len);
    } else if (gi_vos_crypt) {
        vos_decrypt(buf, len);
    } else if (gi_avs_crypt) {
        if (avs_decrypt(buf, len) == 1 && len >= 4)
            len -= 4;
    } else if (gi_n2c_crypt) {
        int n = n2c_decrypt(buf, len);
        if (n >= 0 && n <= len) {
            len = n;
            buf[len] = '\0';
        }
    } else if (gi_ecm_crypt) {
        ecm_decrypt(buf, len);
    } else if (gi_rc4_crypt) {
        struct rc4_ctx ctx;
        rc4_setup(&ctx, (const unsigned char *)gs_rc4_key, (int)strlen(gs_rc4_key));
        rc4_crypt(&ctx, (unsigned char *)buf, len);
    } else if (gi_fast_crypt && len > 7) {
        if (fast_decrypt((unsigned char *)buf, len, (unsigned char *)buf) < 0) {
            kwarn("fast_decrypt() error: len=%d", len);
            return -1;
        }
        int spaces = 0;
        while (spaces < len && buf[spaces] == ' ')
            spaces++;
        memmove(buf, buf + spaces, (size_t)(len - spaces));
        len -= spaces;
        if (len > 0 && buf[len - 1] == '\0')
            len--;
        buf[len] = '\0';
    }
    *length = len;
    return 0;
}

// The held server transactions a received request is looked for in: by its
// kind (INVITE and ACK, or any other), or null for a response.
static osip_list_t *server_list_of(osip_t *osip, const osip_event_t *evt)
{
    if (evt->type == RCV_REQINVITE || evt->type == RCV_REQACK)
        return &osip->osip_ist_transactions;
    if (evt->type == RCV_REQUEST)
        return &osip->osip_nist_transactions;
    return nullptr;
}

// The list osip_find_transaction_and_add_event searches for a received
// request: by its CSeq method, exactly "INVITE" or "ACK" for the INVITE
// server transactions; null for a response or a request without a CSeq
// (the stack searches none).
static osip_list_t *stack_list_of(osip_t *osip, const osip_event_t *evt)
{
    if (!EVT_IS_INCOMINGREQ(evt) || evt->sip->cseq == nullptr ||
        evt->sip->cseq->method == nullptr)
        return nullptr;
    const char *method = evt->sip->cseq->method;
    return strcmp(method, "INVITE") == 0 || strcmp(method, "ACK") == 0
               ? &osip->osip_ist_transactions
               : &osip->osip_nist_transactions;
}

// Hands a received message to the held transaction it belongs to: 1 when
// one took it, 0 when there is none. A request whose kind and CSeq method
// lead to the same list is looked for once and its event queued on the
// transaction found; otherwise the stack's own search decides, and the
// transaction of the request's kind, if any, starts its life again.
static int join_held_transaction(osip_t *osip, osip_event_t *evt)
{
    if (osip == nullptr)
        return 0;
    osip_list_t *held = server_list_of(osip, evt);
    if (held != nullptr && held == stack_list_of(osip, evt)) {
        osip_transaction_t *joined = osip_transaction_find(held, evt);
        if (joined == nullptr)
            return 0;
        osip_transaction_add_event(joined, evt);
        transport_sip_ops->request_in(joined);
        return 1;
    }
    osip_transaction_t *joined = held != nullptr ? osip_transaction_find(held, evt) : nullptr;
    if (osip_find_transaction_and_add_event(osip, evt) != 0)
        return 0;
    if (joined != nullptr)
        transport_sip_ops->request_in(joined);
    return 1;
}

// Values a received message's log hides: digest responses, and the keys of
// DTMF-relay bodies (a caller may be keying in a password).
static const char *const log_hidden[] = {"response=", "Signal="};

static int log_hides_something(const char *text)
{
    for (const char *marker : log_hidden)
        if (strcasestr(text, marker) != nullptr)
            return 1;
    return 0;
}

// Logs a received message with the values of log_hidden blanked out.
static void log_received(const char *text)
{
    if (!log_hides_something(text)) {
        klog("Receive a Message:\n%s", text);
        return;
    }
    size_t n = strlen(text);
    char *copy = (char *)malloc(n + 1);
    if (copy == nullptr)
        return;
    memcpy(copy, text, n + 1);
    for (const char *marker : log_hidden) {
        size_t skip = strlen(marker);
        for (char *p = strcasestr(copy, marker); p != nullptr; p = strcasestr(p, marker)) {
            p += skip;
            char *q = p;
            if (*q == '"')
                q++;
            while (*q != '\0' && *q != '"' && *q != ',' && *q != '\r' && *q != '\n')
                *q++ = '*';
        }
    }
    klog("Receive a Message:\n%s", copy);
    free(copy);
}

int transport_recv(struct ksock *sock)
{
    if (sock == nullptr || gs_buffer == nullptr)
        return -1;
    struct app *app = (struct app *)sock->user;
    struct phone *phone = &app->phone;
    struct sockaddr_in from;
    int len;
    for (;;) {
        memset(&from, 0, sizeof(from));
        socklen_t from_len = sizeof(from);
        if (uses_relay(phone, sock)) {
            len = relay_recvfrom(phone->relay, gs_buffer, TRANSPORT_RECV_MAX, 0,
                                 (struct sockaddr *)&from, &from_len);
            if (len < 0)
                errno = relay_get_last_error(phone->relay);
        } else {
            len = (int)recvfrom(sock->fd, gs_buffer, TRANSPORT_RECV_MAX, 0,
                                (struct sockaddr *)&from, &from_len);
        }
        if (len >= 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        kwarn("recv error:%s", strerror(errno));
        return -1;
    }
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
    snprintf(app->last_source, sizeof(app->last_source), "%s:%d", addr, ntohs(from.sin_port));
    gs_buffer[len] = '\0';

    if (decipher(gs_buffer, &len) != 0)
        return -1;
    if (transport_spam_filter(gs_buffer)) {
        klog("message filtered by spam filter!");
        return 0;
    }
    transport_sip_ops->keepalive(phone);
    if (transport_stun_filter(app, gs_buffer, len, &from) == 0) {
        klog("recv stun msg filtered!");
        return 0;
    }
    // The whole datagram: a body may hold NUL bytes (the message's
    // Content-Length says where it ends).
    osip_event_t *evt = transport_sip_ops->parse(gs_buffer, (size_t)len);
    if (evt == nullptr || evt->sip == nullptr) {
        if (evt != nullptr)
            osip_event_free(evt);
        return 0;
    }
    log_received(gs_buffer);
    if (transport_resend_filter(app, evt)) {
        klog("resend message filtered!");
        osip_event_free(evt);
        return 0;
    }
    if (transport_rerecv_filter(app, evt)) {
        klog("rerecv message filtered!");
        osip_event_free(evt);
        return 0;
    }
    osip_t *osip = phone->sip_stack;
    if (join_held_transaction(osip, evt))
        return 0;
    klog("no transaction found! type = %d", (int)evt->type);
    if (osip != nullptr && (evt->type == RCV_REQINVITE || evt->type == RCV_REQACK ||
                            evt->type == RCV_REQUEST)) {
        klog("new transaction!");
        osip_transaction_t *tr = osip_create_transaction(osip, evt);
        if (tr != nullptr) {
            transport_sip_ops->set_timers(tr);
            osip_transaction_set_reserved1(tr, app);
            transport_sip_ops->request_in(tr);
            osip_transaction_add_event(tr, evt);
            return 0;
        }
    }
    osip_event_free(evt);
    return 0;
}

// --- filters ------------------------------------------------------------------

int transport_compile_spam(void)
{
    transport_free_spam();
    if (regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NEWLINE) != 0) {
        kwarn("compile spam pattern error");
        gi_spam_filter = 0;
        return -1;
    }
    spam_compiled = 1;
    return 0;
}

void transport_free_spam(void)
{
    if (spam_compiled)
        regfree(&gt_regex);
    spam_compiled = 0;
}

int transport_spam_filter(const char *text)
{
    if (!gi_spam_filter) {
        klog("no need to check spam!");
        return 0;
    }
    if (text != nullptr && regexec(&gt_regex, text, 0, nullptr, 0) == 0) {
        klog("msg match spam pattern!");
        return 1;
    }
    return 0;
}

int transport_stun_filter(struct app *app, const char *bytes, int length,
                          const struct sockaddr_in *from)
{
    if (!gi_is_stun || app == nullptr || bytes == nullptr)
        return -1;
    struct phone *phone = &app->phone;
    struct stun_answer answer = {};
    int verdict = transport_stun_check(phone, bytes, length, from, &answer);
    if (verdict == STUN_NOT_STUN)
        return -1;
    if (verdict != STUN_ACCEPTED) {
        kwarn("stun answer refused: not from the server or not ours");
        return 0;
    }
    struct in_addr in;
    in.s_addr = htonl(answer.mapped_addr);
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in, addr, sizeof(addr));
    char text[INET_ADDRSTRLEN + 8];
    if (answer.mapped_port == 5060)
        snprintf(text, sizeof(text), "%s", addr);
    else
        snprintf(text, sizeof(text), "%s:%d", addr, answer.mapped_port);
    char *copy = strdup(text);
    if (copy != nullptr) {
        free(phone->public_addr);
        phone->public_addr = copy;
    }
    phone->sip_port = answer.mapped_port;
    klog("NAT IP:%s:%d", phone->public_addr != nullptr ? phone->public_addr : "",
         phone->sip_port);
    if (g_stun_ok)
        return 0;
    // The first answer: the phone probes every 30 s from now on and starts
    // the network work that waited for the public address.
    if (transport_sip_ops->stun_ready(phone, &app->timers) != 0)
        return -1;
    g_stun_ok = 1;
    return 0;
}
