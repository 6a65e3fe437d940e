// line_ui: the link of a line to its line controller (console, UDP, local
// datagram socket), the writer of its words and the reader that turns the
// controller's words into line events.
#include "line/line_ui.h"

#include "app/app.h"
#include "gw_path.h"
#include "line/line.h"
#include "line/line_int.h"
#include "mg/mgcli.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/options.h"
#include "runtime/sockaddr.h"
#include "sip/call.h"
#include "sip/sip_build_call.h"
#include "sip/subscribe.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define UI_RECV_MAX (GS_BUFFER_SIZE - 1) // text bytes of one received word
#define UI_LOG_MAX 300                   // characters of a word shown in a log line
#define UI_QUEUE_MAX 256                 // words of a line waiting for the controller
#define UI_RETRY_MS 20                   // [ms] next try after the controller was busy

#define CONSOLE_START "\033[1;36m"
#define CONSOLE_END "\033[m"

struct ui_word {
    const char *prefix;
    int (*action)(struct line *line, char *text); // null: raise `event`
    int event;
};

static int on_word_hd(struct line *line, char *text);
static int on_word_hu(struct line *line, char *text);
static int on_word_hf(struct line *line, char *text);
static int on_word_nothing(struct line *line, char *text);
static int on_word_retrieve(struct line *line, char *text);
static int on_word_ced(struct line *line, char *text);
static int on_word_dispatch(struct line *line, char *text);
static int on_word_msg(struct line *line, char *text);
static int on_word_ntf(struct line *line, char *text);
static int on_word_rpid(struct line *line, char *text);
static int on_word_hw(struct line *line, char *text);
static int on_word_dtmf(struct line *line, char *text);
static int on_word_pnum(struct line *line, char *text);

// The words of the controller, tried in this order: the first whose text
// begins the received text decides. A word without a handler only raises its
// event. Empty texts and everything else are handled after the table
// (nothing, and input).
// prefix, handler, event
static const struct ui_word ui_words[] = {
    {"hd", on_word_hd, 0},
    {"hu", on_word_hu, 0},
    {"hf", on_word_hf, 0},
    {"ssack", on_word_nothing, 0},
    {":hold", nullptr, lue_hold},
    {":transfer", nullptr, lue_transfer},
    {":conf", nullptr, lue_conf},
    {":logout", nullptr, lue_logout},
    {":login", nullptr, lue_login},
    {":btransfer", nullptr, lue_blind_transfer},
    {":retrieve", on_word_retrieve, 0},
    {"ced", on_word_ced, 0},
    {"DISPATCH", on_word_dispatch, 0},
    {"MSG", on_word_msg, 0},
    {"NTF", on_word_ntf, 0},
    {"DND", nullptr, lue_dnd},
    {"RPID", on_word_rpid, 0},
    {"HW", on_word_hw, 0},
    {"mdebug", on_word_nothing, 0},
    {"dtmf", on_word_dtmf, 0},
    {"PNUM", on_word_pnum, 0},
};

// ---------------------------------------------------------------------------
// Helpers

// The text after the first `n` characters, or "" when the text is shorter.
static const char *text_after(const char *text, size_t n)
{
    return strlen(text) >= n ? text + n : "";
}

static char *copy_text(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        kwarn("out of memory copying a word");
    return copy;
}

// "MSG" and "NTF": the account side gets a copy of the text after the word,
// which it may change.
static int account_word(struct line *line, char *text, int (*send)(struct line *, char *))
{
    char *copy = copy_text(text_after(text, 4));
    if (copy)
        send(line, copy);
    free(copy);
    return 0;
}

// Replaces *slot by a copy of `value` without its last character (the blank
// that ended the word), or by null when `value` is empty.
static void set_number_word(char **slot, const char *value)
{
    free(*slot);
    *slot = nullptr;
    size_t len = strlen(value);
    if (len == 0)
        return;
    char *copy = static_cast<char *>(malloc(len));
    if (!copy) {
        kwarn("out of memory copying a number");
        return;
    }
    memcpy(copy, value, len - 1);
    copy[len - 1] = '\0';
    *slot = copy;
}

// select_id and select_callid from "hf1".."hf4" and ":retrieve1".."4":
// the digit at `digit_at` and, in console-phone mode, the Call-ID text after
// the first `callid_at` characters when it is longer than 3 characters.
static void set_selection(struct line *line, const char *text, size_t digit_at, size_t callid_at)
{
    line->select_id = 0;
    free(line->select_callid);
    line->select_callid = nullptr;
    if (strlen(text) <= digit_at || text[digit_at] < '1' || text[digit_at] > '4')
        return;
    line->select_id = text[digit_at] - '0';
    const char *callid = text_after(text, callid_at);
    if (gi_cs_phone && strlen(callid) > 3)
        line->select_callid = copy_text(callid);
}

static int is_key_word(const char *text)
{
    return text[0] != '\0' && (text[1] == '\0' || (text[1] == ' ' && text[2] == '\0'));
}

const char *line_ui_log_text(const char *text, char *out, int size)
{
    // A DTMF word or a single key may be part of a password being keyed in:
    // only the word itself is shown.
    int mask = 0;
    int keep = 0;
    if (strncmp(text, "DTMF", 4) == 0) {
        mask = 1;
        keep = 4;
    } else if (is_key_word(text)) {
        mask = 1;
    }
    int i = 0;
    for (; text[i] && i < size - 1; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (mask && i >= keep && c != ' ')
            out[i] = 'x';
        else if ((c < 0x20 && c != '\n') || c == 0x7f)
            out[i] = ' ';
        else
            out[i] = static_cast<char>(c);
    }
    out[i] = '\0';
    return out;
}

char *line_ui_safe_text(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return dst;
    size_t i = 0;
    if (src) {
        for (; src[i] && i < size - 1; i++) {
            unsigned char c = static_cast<unsigned char>(src[i]);
            dst[i] = (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
        }
    }
    dst[i] = '\0';
    return dst;
}

// Makes a private copy of a word for the queue. The default and oldui words
// are single lines the controller reads up to 254 characters: every control
// character becomes a blank and the rest is cut. newui messages keep their
// line breaks.
static char *ui_word_copy(const char *text, int *len)
{
    size_t n = strlen(text);
    if (gi_old_ui != LINE_UI_NEWUI && n > LINE_UI_WORD_MAX)
        n = LINE_UI_WORD_MAX;
    char *copy = static_cast<char *>(malloc(n + 1));
    if (!copy)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int keep = c >= 0x20 || (c == '\n' && gi_old_ui == LINE_UI_NEWUI);
        copy[i] = keep && c != 0x7f ? static_cast<char>(c) : ' ';
    }
    copy[n] = '\0';
    *len = static_cast<int>(n + 1);
    return copy;
}

// Console words go to standard output at once: standard input, the
// console's descriptor in the registry, may be a pipe that is never
// writable.
static void console_print(const char *text, int len)
{
    // The word is the text and its NUL: print the text, a newline in place
    // of the NUL.
    fputs(CONSOLE_START, stdout);
    fwrite(text, 1, len > 0 ? static_cast<size_t>(len - 1) : 0, stdout);
    fputs("\n" CONSOLE_END, stdout);
    fflush(stdout);
}

static const char *peer_text(const struct line *line)
{
    return line->ui_addr ? line->ui_addr : "console";
}

// ---------------------------------------------------------------------------
// Words of the controller, in table order.

static int on_word_hd(struct line *line, char *text)
{
    if (gi_cs_phone) {
        free(line->select_callid);
        line->select_callid = nullptr;
        const char *callid = text_after(text, 3);
        if (strlen(callid) > 3)
            line->select_callid = copy_text(callid);
    }
    line_raise_event(line, lue_hook_on);
    return 0;
}

static int on_word_hu(struct line *line, char *text)
{
    line->reject_code = strncmp(text, "hu 404", 6) == 0 ? 404 : 0;
    line_raise_event(line, lue_hook_off);
    return 0;
}

static int on_word_hf(struct line *line, char *text)
{
    set_selection(line, text, 2, 4);
    line_raise_event(line, lue_hook_flash);
    return 0;
}

static int on_word_nothing(struct line *, char *)
{
    return 0;
}

static int on_word_retrieve(struct line *line, char *text)
{
    set_selection(line, text, 9, 11);
    line_raise_event(line, lue_retrieve);
    return 0;
}

static int on_word_ced(struct line *line, char *)
{
    if (line->t38_enable)
        line_raise_event(line, lue_t38);
    return 0;
}

static int on_word_dispatch(struct line *line, char *text)
{
    process_dispatch(line, text_after(text, 9));
    return 0;
}

static int on_word_msg(struct line *line, char *text)
{
    return account_word(line, text, alias_message);
}

static int on_word_ntf(struct line *line, char *text)
{
    return account_word(line, text, alias_notify);
}

static int on_word_rpid(struct line *line, char *text)
{
    set_number_word(&line->rpid, text_after(text, 5));
    return 0;
}

static int on_word_hw(struct line *line, char *text)
{
    line_raise_event(line, text[2] == 'F' ? lue_hw_fail : lue_hw_ok);
    return 0;
}

static int on_word_dtmf(struct line *line, char *text)
{
    if (!line->cur_call)
        return -1;
    const char *value = strncmp(text_after(text, 4), "mute", 4) == 0 ? "1" : "0";
    mgcli_set_session_attr(line->mg_client, line->cur_call->ses_id, "dtmfstart", value);
    return 0;
}

static int on_word_pnum(struct line *, char *text)
{
    set_number_word(&gs_dial_digits, text_after(text, 5));
    return 0;
}

// ---------------------------------------------------------------------------
// Socket-registry callbacks

// The words that wait on a busy controller, out of the registry's queue.
static void ui_backlog_drop(struct line *line)
{
    struct send_buf *buf;
    while ((buf = static_cast<struct send_buf *>(klist_pop(&line->ui_backlog))) != nullptr)
        send_buf_destroy(buf);
}

// The controller's receive queue was full: `buf` and every word queued
// behind it wait on the line, in order, and are tried again after
// UI_RETRY_MS. They leave the registry's queue meanwhile, because a local
// datagram socket reports itself writable however full its peer is.
static void ui_hold_words(struct line *line, struct ksock *sock, struct send_buf *buf)
{
    struct ktimer *timers = line_timers(line);
    if (!timers || ktimer_set(timers, UI_RETRY_MS, ui_retry_timer, line) != 0) {
        // No retry can be armed: the word stays first and is tried again
        // at the next pass.
        klist_push(&sock->send_list, buf);
        return;
    }
    klist_push_back(&line->ui_backlog, buf);
    while ((buf = static_cast<struct send_buf *>(klist_pop(&sock->send_list))) != nullptr)
        klist_push_back(&line->ui_backlog, buf);
    klog("line %d: the controller is busy; %d words wait", line->line_id,
         line->ui_backlog.count);
}

int ui_retry_timer(void *record)
{
    struct line *line = static_cast<struct line *>(record);
    struct klist *registry = line_registry(line);
    struct ksock *sock = registry ? ksock_find(registry, line->ui_fd) : nullptr;
    if (!sock || sock->user != line) {
        ui_backlog_drop(line);
        return 0;
    }
    // Back in the registry's queue, ahead of nothing: while they waited,
    // later words joined them on the line.
    struct send_buf *buf;
    while ((buf = static_cast<struct send_buf *>(klist_pop(&line->ui_backlog))) != nullptr)
        klist_push_back(&sock->send_list, buf);
    return 0;
}

void line_ui_release(struct line *line)
{
    struct ktimer *timers = line_timers(line);
    if (timers)
        ktimer_reset(timers, ui_retry_timer, line);
    ui_backlog_drop(line);
}

void ui_trans_send(struct ksock *sock)
{
    struct line *line = static_cast<struct line *>(sock->user);
    struct send_buf *buf = static_cast<struct send_buf *>(klist_pop(&sock->send_list));
    if (!buf)
        return;
    char shown[UI_LOG_MAX];
    line_ui_log_text(buf->data, shown, sizeof shown);
    if (gi_old_ui == LINE_UI_NEWUI)
        klog("send msg to ui socket=%d addr:%s\n%s", sock->fd, line ? peer_text(line) : "", shown);
    else
        klog("send msg:%s to ui socket=%d addr:%s", shown, sock->fd, line ? peer_text(line) : "");
    for (;;) {
        ssize_t n = sendto(sock->fd, buf->data, static_cast<size_t>(buf->len), MSG_NOSIGNAL,
                           buf->addr, static_cast<socklen_t>(buf->addr ? buf->addr_len : 0));
        if (n >= 0)
            break;
        if (errno == EINTR) {
            klog("send interrupted, sending again");
            continue;
        }
        if (line && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            ui_hold_words(line, sock, buf);
            return;
        }
        kwarn("send error:%s", strerror(errno));
        break;
    }
    send_buf_destroy(buf);
}

// The console reached the end of its input: take the descriptor out of the
// poll (it would report end of file on every pass); words are still printed.
static void console_eof(struct line *line, struct ksock *sock)
{
    klog("end of console input; the console stops reading");
    line->ui_eof = 1;
    sock->user = nullptr;
    sock->fd = -1; // retired; standard input itself stays open
}

// A sender is accepted only when it is the line's peer path.
static int ui_sender_ok(const struct line *line, const struct sockaddr_un *from, socklen_t len)
{
    const struct sockaddr_un *peer = reinterpret_cast<const struct sockaddr_un *>(&line->ui_peer);
    size_t base = offsetof(struct sockaddr_un, sun_path);
    if (len <= base || from->sun_family != AF_UNIX)
        return 0;
    size_t n = strnlen(from->sun_path, len - base);
    return n == strlen(peer->sun_path) && memcmp(from->sun_path, peer->sun_path, n) == 0;
}

void ui_trans_recv(struct ksock *sock)
{
    struct line *line = static_cast<struct line *>(sock->user);
    if (!line)
        return;
    // No clearing of the whole buffer: a word is the text of the received
    // length, closed by the NUL written after it below.
    char shown[UI_LOG_MAX];
    if (line->ui_kind == LINE_UI_CONSOLE) {
        ssize_t n = read(sock->fd, gs_buffer, UI_RECV_MAX);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            // End of input, or a terminal that went away (EIO).
            console_eof(line, sock);
            return;
        }
        // One line of input is one word; a read may hold several lines. They
        // are taken from a copy: the handlers format into gs_buffer.
        char *chunk = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (!chunk) {
            kwarn("out of memory reading the console");
            return;
        }
        memcpy(chunk, gs_buffer, static_cast<size_t>(n));
        chunk[n] = '\0';
        char *start = chunk;
        char *end = chunk + n;
        while (start < end) {
            char *nl = static_cast<char *>(memchr(start, '\n', static_cast<size_t>(end - start)));
            char *stop = nl ? nl + 1 : end;
            char saved = *stop;
            *stop = '\0';
            line_ui_process(line, start);
            *stop = saved;
            start = stop;
        }
        free(chunk);
        return;
    }
    struct sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock->fd, gs_buffer, UI_RECV_MAX, 0,
                         reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            kwarn("receive error on UI socket=%d: %s", sock->fd, strerror(errno));
        return;
    }
    gs_buffer[n] = '\0';
    if (line->ui_kind == LINE_UI_UNIX &&
        !ui_sender_ok(line, reinterpret_cast<struct sockaddr_un *>(&from), from_len)) {
        kwarn("dropped %d bytes on UI socket=%d: sender is not %s", static_cast<int>(n),
              sock->fd, peer_text(line));
        return;
    }
    klog("receive %d bytes from UI socket=%d addr=%s: %s", static_cast<int>(n), sock->fd,
         peer_text(line), line_ui_log_text(gs_buffer, shown, sizeof shown));
    line_ui_process(line, gs_buffer);
}

void ui_trans_error(struct ksock *sock)
{
    // A connected UDP link keeps a pending error (an ICMP refusal) until it is
    // read; reading it here keeps the poll from reporting it on every pass.
    if (sock->fd < 0)
        return;
    struct line *line = static_cast<struct line *>(sock->user);
    if (line && line->ui_kind == LINE_UI_CONSOLE) {
        // Hang-up of the terminal: the same as the end of input.
        console_eof(line, sock);
        return;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        klog("UI socket=%d: %s", sock->fd, strerror(err));
}

// ---------------------------------------------------------------------------

int line_ui_process(struct line *line, char *text)
{
    if (strncmp(text, "MSG", 3) != 0)
        for (char *p = text; *p; p++)
            if (*p == '\n')
                *p = ' ';
    char shown[UI_LOG_MAX];
    klog("receive ui: %s", line_ui_log_text(text, shown, sizeof shown));
    for (const struct ui_word &word : ui_words) {
        if (strncmp(text, word.prefix, strlen(word.prefix)) != 0)
            continue;
        if (!word.action) {
            line_raise_event(line, word.event);
            return 0;
        }
        return word.action(line, text);
    }
    if (text[0] == '\0')
        return 0;
    free(line->input);
    line->input = copy_text(text);
    if (line->input)
        line_raise_event(line, lue_input);
    return 0;
}

void process_dispatch(struct line *line, const char *text)
{
    static const int dispatch_events[] = {lue_keep_hold, lue_keep_reject, lue_keep_wait,
                                          lue_drop_answer, lue_hold_answer};
    if (!gi_dispatch)
        return;
    long n = strtol(text, nullptr, 10);
    if (n >= 1 && n <= 5)
        line_raise_event(line, dispatch_events[n - 1]);
}

int create_ui_socket(const char *address, int type, const char *own_path)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    if (parse_sockaddr_in(address, &sin) == 0) {
        int fd = socket(AF_INET, type, 0);
        if (fd < 0) {
            kwarn("socket create error:%s", strerror(errno));
            return -1;
        }
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
            kwarn("connect error:%s", strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }

    struct sockaddr_un own;
    memset(&own, 0, sizeof own);
    own.sun_family = AF_UNIX;
    if (!own_path || strlen(own_path) > LINE_UI_PATH_MAX ||
        gw_path(own_path, own.sun_path, sizeof own.sun_path) != 0) {
        kwarn("socket bind error:path %s does not fit a socket address",
              own_path ? own_path : "(none)");
        return -1;
    }
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) {
        kwarn("socket create error:%s", strerror(errno));
        return -1;
    }
    if (sockaddr_unix_clear_stale(own.sun_path) != 0) {
        kwarn("socket bind error:%s exists and is not a socket", own_path);
        close(fd);
        return -1;
    }
    klog("create socket %d with %s", fd, own_path);
    if (sockaddr_unix_bind_private(fd, &own) != 0) {
        kwarn("socket bind error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int line_connect_ui(void *record, void *registry_arg)
{
    struct line *line = static_cast<struct line *>(record);
    struct klist *registry = static_cast<struct klist *>(registry_arg);
    line->ui_peer_len = 0;
    memset(&line->ui_peer, 0, sizeof line->ui_peer);

    if (!line->ui_addr) {
        line->ui_fd = STDIN_FILENO;
        line->ui_kind = LINE_UI_CONSOLE;
    } else {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        int kind = parse_sockaddr_in(line->ui_addr, &sin) == 0 ? LINE_UI_UDP : LINE_UI_UNIX;
        if (kind == LINE_UI_UNIX) {
            struct sockaddr_un *peer = reinterpret_cast<struct sockaddr_un *>(&line->ui_peer);
            peer->sun_family = AF_UNIX;
            if (strlen(line->ui_addr) > LINE_UI_PATH_MAX ||
                gw_path(line->ui_addr, peer->sun_path, sizeof peer->sun_path) != 0) {
                kwarn("socket create error! peer path %s does not fit a socket address",
                      line->ui_addr);
                return 0;
            }
            line->ui_peer_len = sizeof(struct sockaddr_un);
        }
        int fd = create_ui_socket(line->ui_addr, SOCK_DGRAM, line->ui_path);
        if (fd < 0) {
            // The line stays unlinked; the other lines are linked all the same.
            kwarn("socket create error!");
            line->ui_peer_len = 0;
            return 0;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        line->ui_fd = fd;
        line->ui_kind = kind;

        // The first message goes out at once, without its NUL.
        char first[LINE_UI_FIRST_MSG_SIZE];
        int len = 0;
        if (gi_old_ui == LINE_UI_DEFAULT) {
            len = snprintf(first, sizeof first, "RSIP");
        } else if (gi_old_ui == LINE_UI_NEWUI) {
            len = snprintf(first, sizeof first, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n");
        }
        if (len >= static_cast<int>(sizeof first))
            len = static_cast<int>(sizeof first) - 1;
        if (len > 0 &&
            sendto(fd, first, static_cast<size_t>(len), MSG_NOSIGNAL,
                   line->ui_peer_len ? reinterpret_cast<struct sockaddr *>(&line->ui_peer) : nullptr,
                   line->ui_peer_len) < 0)
            klog("first message to %s not sent: %s", line->ui_addr, strerror(errno));
    }
    if (!registry ||
        ksock_register(registry, line->ui_fd, ui_trans_send, ui_trans_recv, ui_trans_error, line) != 0) {
        kwarn("socket create error! line %d cannot be registered", line->line_id);
        if (line->ui_kind != LINE_UI_CONSOLE)
            close(line->ui_fd);
        line->ui_fd = -1;
        line->ui_kind = LINE_UI_NONE;
        return 0;
    }
    klog("line %d linked to %s", line->line_id, peer_text(line));
    return 0;
}

int line_ui_cmd(struct line *line, const char *text)
{
    if (!line || !text)
        return -1;
    if (line->ui_kind == LINE_UI_NONE || (line->ui_fd < 0 && !line->ui_eof)) {
        klog("line %d has no link; word dropped", line->line_id);
        return -1;
    }
    int len = 0;
    char *copy = ui_word_copy(text, &len);
    if (!copy) {
        kwarn("out of memory queuing a word");
        return -1;
    }
    if (line->ui_kind == LINE_UI_CONSOLE) {
        console_print(copy, len);
        free(copy);
        return 0;
    }
    struct klist *registry = line_registry(line);
    struct ksock *sock = registry ? ksock_find(registry, line->ui_fd) : nullptr;
    int rc = -1;
    if (sock && line->ui_backlog.count + sock->send_list.count >= UI_QUEUE_MAX) {
        char shown[UI_LOG_MAX];
        kwarn("line %d: %d words wait for the controller; dropped: %s", line->line_id,
              UI_QUEUE_MAX, line_ui_log_text(copy, shown, sizeof shown));
    } else if (sock) {
        const struct sockaddr *to =
            line->ui_peer_len ? reinterpret_cast<const struct sockaddr *>(&line->ui_peer) : nullptr;
        rc = ksock_sendto(registry, line->ui_fd, copy, len, to, static_cast<int>(line->ui_peer_len));
        // While the controller is busy a new word waits behind the others.
        if (rc == 0 && line->ui_backlog.count > 0)
            klist_push_back(&line->ui_backlog, klist_pop_back(&sock->send_list));
    } else {
        klog("line %d: socket %d is not registered; word dropped", line->line_id, line->ui_fd);
    }
    free(copy);
    return rc;
}
