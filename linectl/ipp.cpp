#include "ipp.h"

#include "audio.h"
#include "chop.h"
#include "coordinator.h"
#include "fxo_channel.h"
#include "fxo_idle.h"
#include "gw_path.h"
#include "lc_app.h"
#include "lc_log.h"
#include "led.h"
#include "syscfg.h"
#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static const char *WD_LOGIN = "1000";   // "WD_TIMER" while registered
static const char *WD_LOGOUT = "100";   // "WD_TIMER" after a loss
static const char *MG_PROCESS = "mg";   // signalled when a logged-in line loses its link
static const mode_t PRIVATE_UMASK = 077;

// prefix, length, event: tried in this order, the first prefix that begins
// the line wins. Keep in step with the FXO state tables that act on them.
const struct ipp_command COMMAND[IPP_COMMANDS] = {
    {"dl", 2, "IPPINFO_DL_TONE"},
    {"wt", 2, "IPPINFO_WT_TONE"},
    {"bz", 2, "IPPINFO_BZ_TONE"},
    {"rg", 2, "IPPINFO_RG"},
    {"ss", 2, "IPPINFO_SS"},
    {"hd", 2, "IPPINFO_HD"},
    {"hu", 2, "IPPINFO_HU"},
    {"ci", 2, "IPPINFO_CI"},
    {"fw", 2, "GateWayFW"},
    {"SCRI", 4, "IPPINFO_SCRI"},
    {"callstate", 9, "IPPINFO_CSTATE"},
    {"idle", 4, "IPPINFO_IDLE"},
    {"FAIL", 4, "IPPINFO_RSIP"},
    {"music", 5, "IPPINFO_MUSIC"},
    {"CONNECTED", 9, "IPPINFO_CNT"},
    {"dial", 4, "IPPINFO_DIAL"},
    {"PDIAL", 5, "PDIAL"},
};

static int starts(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

static void status_line(const struct fxo_channel *ch, const char *value)
{
    char key[32];
    snprintf(key, sizeof(key), "STATUS_LINE%d", ch->index);
    if (setsyscfg(key, value) < 0)
        LC_LOG(2, "FAILED");
}

// ---- receiving ----------------------------------------------------------------------

int ipp_split_feed(struct line_splitter *sp, const char *data, int len, ipp_line_fn fn, void *arg)
{
    int count = 0;
    for (int i = 0; i < len; i++) {
        char c = data[i];
        if (c == '\n') {
            if (!sp->drop) {
                sp->line[sp->n] = '\0';
                fn(arg, sp->line);
                count++;
            }
            sp->n = sp->cut = sp->drop = 0;
            continue;
        }
        if (sp->cut || sp->drop)
            continue;
        if (c == '\0') {
            sp->cut = 1;
            continue;
        }
        sp->line[sp->n++] = c;
        if (sp->n >= IPP_LINE_MAX) {
            LC_LOG(2, "FAILED");
            sp->drop = 1;
            sp->n = 0;
        }
    }
    return count;
}

// A datagram is whole: text after its last newline is a line of its own.
int ipp_split_lines(const char *data, int len, ipp_line_fn fn, void *arg)
{
    struct line_splitter sp;
    memset(&sp, 0, sizeof(sp));
    int count = ipp_split_feed(&sp, data, len, fn, arg);
    if (!sp.drop && (sp.n > 0 || sp.cut)) {
        sp.line[sp.n] = '\0';
        fn(arg, sp.line);
        count++;
    }
    return count;
}

static void ipp_line(void *arg, char *line)
{
    process_ipp_info((struct fxo_channel *)arg, line);
}

// The sender must be the line's own peer path: any other local socket could
// otherwise hang up calls or inject keys.
static int from_peer(const struct ipp_callback *cb, const struct sockaddr_un *from, socklen_t len)
{
    if (len <= (socklen_t)offsetof(struct sockaddr_un, sun_path) || len > (socklen_t)sizeof(*from))
        return 0;
    size_t n = len - offsetof(struct sockaddr_un, sun_path);
    size_t plen = strnlen(cb->peer.sun_path, sizeof(cb->peer.sun_path));
    if (n < plen || from->sun_path[0] == '\0')
        return 0;
    if (memcmp(from->sun_path, cb->peer.sun_path, plen) != 0)
        return 0;
    return n == plen || from->sun_path[plen] == '\0';
}

void ipp_info_callback(void *arg, int mask, int fd)
{
    struct ipp_callback *cb = (struct ipp_callback *)arg;
    if (!(mask & LC_READABLE))
        return;
    char buf[IPP_RECV_MAX];
    struct sockaddr_un from;
    socklen_t from_len = 0;
    ssize_t n = -1;
    for (int tries = 0; tries < IPP_RECV_TRIES; tries++) {
        memset(&from, 0, sizeof(from));
        from_len = sizeof(from);
        n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &from_len);
        if (n >= 0 || errno != EAGAIN)
            break;
    }
    if (n < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return;
    }
    if (!from_peer(cb, &from, from_len)) {
        LC_LOG(2, "FAILED");
        return;
    }
    ipp_split_lines(buf, (int)n, ipp_line, cb->ch);
}

// "DTMF x": the key is the sixth character.
static void dtmf_word(struct fxo_channel *ch, const char *line)
{
    if (strlen(line) < 6)
        return;
    char key = line[5];
    if (!ch->voip_auth) {
        dsp_play_dtmf(&ch->audio, key);
        return;
    }
    ch->net_key = 1;
    dtmf_decode_detect(&ch->audio, ch->audio.ctl_fd, 0);
    char text[2] = {key, '\0'};
    const char *event;
    if (key == '*')
        event = "StarKeyPress";
    else if (key == '#')
        event = "PoundKeyPress";
    else if ((unsigned char)key >= 0x3A && (unsigned char)key <= 0x7F)
        return;
    else
        event = "DTMFKeyPress";
    linectl_emit_event(ch, event, text);
}

void process_ipp_info(struct fxo_channel *ch, char *text)
{
    char *line = chop(text);
    if (!line)
        return;
    // a key of a password being keyed in is not written to the log
    if (ch->voip_auth && starts(line, "DTMF"))
        LC_LOG(4, "channel %d: DTMF *", ch->index);
    else
        LC_LOG(4, "channel %d: %s", ch->index, line);
    if (starts(line, "idle") || starts(line, "CONNECTED") || starts(line, "ss"))
        clear_dtmf_buf(&ch->audio);
    if (starts(line, "CONNECTED"))
        ch->reload_countdown--;
    for (const struct ipp_command &c : COMMAND) {
        if (strncmp(line, c.prefix, (size_t)c.len) == 0) {
            linectl_emit_event(ch, c.event, line + c.len);
            return;
        }
    }
    if (starts(line, "SVRD"))
        handle_SVRD_info(ch);
    else if (starts(line, "RSIP"))
        handle_RSIP_info(ch);
    else if (starts(line, "DTMF"))
        dtmf_word(ch, line);
    else if (starts(line, "display") && strlen(line) >= 8 && starts(line + 8, "VACANT NUMBER"))
        ch->vacant = 1;
}

// ---- registration words ----------------------------------------------------------------

void handle_SVRD_info(struct fxo_channel *ch)
{
    if (!ch->self_test && hw_fail_report()) {
        ch->self_test = 1;
        fxo_load(ch, FXO_HW_FAIL_STATE_NAME, fxo_hw_fail_state, FXO_SELF_TEST_FIRST, 0, "SelfDet");
    }
    ch->login = 1;
    set_watchdog_state(WD_LOGIN);
    status_line(ch, "LOGIN");
    struct led *l = ch->led1;
    if (!l)
        return;
    if (l->mode == LED_BLINK_UNTIL_REGISTERED) {
        emit_event_to_all_leds("SYNC", nullptr);
        led_no_blinking(l);
    } else {
        l->interval = LED_SLOW_MS;
        emit_event_to_all_leds("SYNC", nullptr);
    }
}

void handle_RSIP_info(struct fxo_channel *ch)
{
    ch->self_test = 0;
    ch->login = 0;
    set_watchdog_state(WD_LOGOUT);
    status_line(ch, "LOGOUT");
    struct led *l = ch->led1;
    if (l) {
        if (l->mode > 0)
            _linectl_load_state(l, LED_BLINKING_STATE, led_blinking_state, led_time(LED_FAST_MS), 0, nullptr);
        l->interval = LED_FAST_MS;
        emit_event_to_all_leds("SYNC", nullptr);
    }
    linectl_emit_event(ch, "IPPINFO_IDLE", (void *)"");
}

// ---- socket ---------------------------------------------------------------------------------

int unix_datagram_sock_create(int sock, const char *path)
{
    struct sockaddr_un own;
    memset(&own, 0, sizeof(own));
    own.sun_family = AF_UNIX;
    if (!path || strlen(path) > sizeof(own.sun_path) - 1 || gw_path(path, own.sun_path, sizeof(own.sun_path)) < 0) {
        LC_LOG(2, "FAILED");
        return -1;
    }
    int made = 0;
    if (sock < 0) {
        sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            LC_LOG(1, "SYS ERROR: %m");
            return -1;
        }
        made = 1;
    }
    // only a stale socket is removed: any other file at the path stays and
    // the bind below fails
    struct stat st;
    if (lstat(own.sun_path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(own.sun_path);
    mode_t old = umask(PRIVATE_UMASK);
    int r = bind(sock, (struct sockaddr *)&own, sizeof(own));
    umask(old);
    if (r < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        if (made)
            close(sock);
        return -1;
    }
    return sock;
}

int ipp_callback_init(struct ipp_callback *cb, const char *path)
{
    cb->sock = unix_datagram_sock_create(-1, path);
    if (cb->sock < 0) {
        LC_LOG(2, "FAILED");
        return -1;
    }
    register_sock(cb->sock, LC_READABLE, cb, ipp_info_callback);
    return cb->sock;
}

struct ipp_callback *callback_create(struct fxo_channel *ch, const char *path)
{
    struct ipp_callback *cb = (struct ipp_callback *)calloc(1, sizeof(*cb));
    if (!cb) {
        LC_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    cb->sock = -1;
    if (ipp_callback_init(cb, path) < 0) {
        free(cb);
        return nullptr;
    }
    cb->ch = ch;
    ch->cb = cb;
    set_default_path(&cb->peer, &cb->peer_len, ch->index);
    return cb;
}

void callback_destroy(struct ipp_callback *cb)
{
    if (!cb)
        return;
    if (cb->sock >= 0) {
        unregister_sock(cb->sock);
        close(cb->sock);
    }
    if (cb->ch && cb->ch->cb == cb)
        cb->ch->cb = nullptr;
    free(cb);
}

// ---- sending --------------------------------------------------------------------------------

int unix_write(struct fxo_channel *ch, const char *text, int length)
{
    if (!ch || !ch->cb || !text || length < 0)
        return -1;
    struct ipp_callback *cb = ch->cb;
    LC_LOG(4, "channel id=%d login=%d text=%.*s", ch->index, ch->login, length, text);
    if (length > IPP_SEND_MAX) {
        LC_LOG(2, "FAILED");
        return -1;
    }
    char msg[IPP_SEND_MAX + 1];
    memcpy(msg, text, (size_t)length);
    msg[length] = '\n';
    gw_log_flush(); // what led to the word is in the log before the word leaves
    for (int tries = 0; tries < IPP_SEND_TRIES; tries++) {
        ssize_t n = sendto(cb->sock, msg, (size_t)length + 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                           (const struct sockaddr *)&cb->peer, cb->peer_len);
        if (n >= 0)
            return (int)n;
        if (errno != EAGAIN)
            break;
    }
    LC_LOG(4, "sock %d: %m", cb->sock);
    // The failure path hangs the line up, which sends "hu" again: while it
    // runs, a further failure only gives -1, so the call ends once.
    if (cb->failing)
        return -1;
    cb->failing = 1;
    if (ch->login)
        killall(MG_PROCESS, SIGTERM);
    handle_RSIP_info(ch);
    if (ch->cb == cb)
        cb->failing = 0;
    return -1;
}
