// linesim: the PSTN side of every line for the host. It serves the DSP
// control devices "/dev/vpdspctl%d", the playback devices "/dev/vpdsp%d" and
// "/dev/gpio" under GW_ROOT (wire format: platform/lc_dev_wire.h), answers
// every request as a line would (the input word from a model of hook relay,
// loop current and polarity), sends event records when a test asks (ring,
// caller-ID chunks, keys, busy-tone samples, digit finished), can fail a
// request or a read on cue, and records everything with its time as JSON
// lines. A test drives it over the control socket (one command a line, one
// answer a line: "ok ..." or "err ...").
//
// Control commands: ring, ringcadence, key, keys, busy, busytone, cid, fsk,
// dtmf_done, event, readfail, fail, silent, plug, polarity, reverse, inputs,
// gone, cancel, dtmf_auto, state, leds, ping (see command() and
// tests/system/linesim.py).
//
// usage: linesim [--lines N] [--absent 2,5] [--no-gpio] [--4o2dsp]
//                [--record PATH] [--control PATH]
#include "gw_clock.h"
#include "gw_path.h"
#include "lc_dev_wire.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// ---- constants ---------------------------------------------------------------

static const int MAX_LINES = 8;
static const int DTMF_DONE_DELAY = 80; // digit generated -> finished event [ms]
static const int EVENT_SIZE = 128;

enum dev_kind { DEV_CTL, DEV_PLAY, DEV_GPIO };

// ---- records -----------------------------------------------------------------

struct line_model {
    int present;      // the line's devices exist
    int plugged;      // a PSTN line is connected (loop current when seized)
    int hook;         // hook relay: 1 seized (off-hook), 0 released
    int reversed;     // polarity: 0 normal, 1 reversed
    int nbit, pbit;   // bit numbers of the N and P inputs in the DSP's word
    int relay_bit;    // from the relay configuration, -1 until configured
    int muted;
};

struct device {
    dev_kind kind;
    int line;         // -1 for the GPIO device
    std::string name; // "vpdspctl0"
    std::string path; // host path of the socket
    int listen_fd;
    int opens;        // opens answered so far
};

struct conn {
    int fd;
    device *dev;
    int role;         // -1 unknown, 0 requests, 1 events
    uint32_t session;
};

// A cue: the next `count` matching operations fail with `err`, or get no
// answer at all when `silent`.
struct cue {
    std::string dev;  // device name
    std::string op;   // "ioctl", "write", "read", "open"
    long req;         // request number, -1 any
    int err;
    int count;
    int silent;
};

// What a pending entry does when it is due: send its event record, or set
// the line's loop current or polarity (the end of a held change).
enum pending_kind { PENDING_EVENT, PENDING_PLUG, PENDING_POLARITY };

struct pending_event {
    int64_t due;
    int line;
    unsigned char rec[EVENT_SIZE];
    pending_kind kind;
    int value;        // PENDING_PLUG, PENDING_POLARITY: the value set
    uint64_t order;   // entries due together run in the order they were made
};

struct sim {
    int nlines;
    int four_o_two;
    int gpio;
    int64_t start_us;
    FILE *rec;
    std::string ctl_path;
    int ctl_fd;
    std::vector<int> ctl_clients;
    std::map<int, std::string> ctl_inbuf;
    line_model lines[MAX_LINES];
    std::vector<device *> devs;
    std::vector<conn *> conns;
    std::vector<cue> cues;
    std::vector<pending_event> timed;
    std::map<uint32_t, int> led;  // pin -> value
    uint32_t next_session;
    uint64_t next_order;
    int dtmf_auto;
};

static sim S;

// ---- recording ------------------------------------------------------------------

static double now_ms(void)
{
    return (double)(gw_monotonic_us() - S.start_us) / 1000.0;
}

static std::string hex(const unsigned char *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Writes one record: `fields` is the inside of a JSON object after the time.
static void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void record(const char *fmt, ...)
{
    char body[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(body, sizeof(body), fmt, ap);
    va_end(ap);
    fprintf(S.rec, "{\"t\": %.3f, %s}\n", now_ms(), body);
    fflush(S.rec);
}

// ---- the line model ---------------------------------------------------------------

// The DSP a line hangs on: 0 or 1.
static int dsp_of_line(int line)
{
    if (S.four_o_two)
        return line < 2 ? 0 : 1;
    return line < 4 ? 0 : 1;
}

// The input word of the DSP that `line` hangs on: per line, N and P at 1
// without loop current; with current the polarity picks which one is 0.
static uint16_t input_word(int line)
{
    uint16_t w = 0;
    for (int i = 0; i < S.nlines && i < MAX_LINES; i++) {
        line_model *m = &S.lines[i];
        if (!m->present || dsp_of_line(i) != dsp_of_line(line))
            continue;
        int current = m->plugged && m->hook;
        int n = current ? (m->reversed ? 0 : 1) : 1;
        int p = current ? (m->reversed ? 1 : 0) : 1;
        if (n)
            w |= (uint16_t)(1u << (m->nbit & 15));
        if (p)
            w |= (uint16_t)(1u << (m->pbit & 15));
    }
    return w;
}

static const char *digit_char(uint32_t code)
{
    static const char *map[] = {"?", "1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"};
    return code <= 12 ? map[code] : "?";
}

// ---- sending ----------------------------------------------------------------------

static device *find_dev(const std::string &name)
{
    for (device *d : S.devs)
        if (d->name == name)
            return d;
    return nullptr;
}

static device *ctl_dev(int line)
{
    char name[32];
    snprintf(name, sizeof(name), "vpdspctl%d", line);
    return find_dev(name);
}

// Sends a packet on every event connection of a device; gives how many took it.
static int send_events(device *d, const unsigned char *pkt, size_t len)
{
    int n = 0;
    for (conn *c : S.conns)
        if (c->dev == d && c->role == 1 && send(c->fd, pkt, len, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)len)
            n++;
    return n;
}

static int send_event(int line, const unsigned char *rec)
{
    device *d = ctl_dev(line);
    if (!d)
        return -1;
    unsigned char pkt[1 + EVENT_SIZE];
    pkt[0] = 'E';
    memcpy(pkt + 1, rec, EVENT_SIZE);
    int n = send_events(d, pkt, sizeof(pkt));
    record("\"dev\": \"%s\", \"line\": %d, \"op\": \"event\", \"code\": \"0x%02x\", \"delivered\": %d, \"data\": \"%s\"",
           d->name.c_str(), line, rec[0], n, hex(rec, EVENT_SIZE).c_str());
    return n;
}

// Queues an event record for line `line` to be sent `delay_ms` from now.
static void queue_event(int line, const unsigned char *rec, int64_t delay_ms)
{
    pending_event e;
    memset(&e, 0, sizeof(e));
    e.due = gw_monotonic_ms() + delay_ms;
    e.line = line;
    memcpy(e.rec, rec, EVENT_SIZE);
    e.kind = PENDING_EVENT;
    e.order = ++S.next_order;
    S.timed.push_back(e);
}

// Queues the end of a held model change: `kind` gets `value` again.
static void queue_change(int line, pending_kind kind, int value, int64_t delay_ms)
{
    pending_event e;
    memset(&e, 0, sizeof(e));
    e.due = gw_monotonic_ms() + delay_ms;
    e.line = line;
    e.kind = kind;
    e.value = value;
    e.order = ++S.next_order;
    S.timed.push_back(e);
}

static void record_model(int line)
{
    line_model *m = &S.lines[line];
    record("\"line\": %d, \"op\": \"model\", \"plugged\": %d, \"reversed\": %d, \"hook\": %d, \"word\": %u", line,
           m->plugged, m->reversed, m->hook, input_word(line));
}

// ---- cues ---------------------------------------------------------------------------

// Takes the first cue for this operation; gives it (copied) or null.
static int take_cue(const device *d, const char *op, long req, cue *out)
{
    for (size_t i = 0; i < S.cues.size(); i++) {
        cue &c = S.cues[i];
        if (c.dev != d->name || (c.op != op && c.op != "any") || (c.req >= 0 && c.req != req))
            continue;
        *out = c;
        if (--c.count <= 0)
            S.cues.erase(S.cues.begin() + i);
        return 1;
    }
    return 0;
}

// ---- requests ---------------------------------------------------------------------------

static uint32_t arg32(const unsigned char *a, size_t n)
{
    return n >= 4 ? lc_wire_get32(a) : 0;
}

// Answers one request of a DSP control device; may rewrite the argument.
static void ctl_request(device *d, uint32_t req, unsigned char *a, size_t n, int has_arg, int *result)
{
    line_model *m = &S.lines[d->line];
    const char *dn = d->name.c_str();
    int L = d->line;
    uint32_t v = arg32(a, n);
    *result = 0;
    switch (req) {
    case 0x40045601:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"tone\", \"value\": %u", dn, L, v);
        break;
    case 0x40045603:
        if (!has_arg) {
            record("\"dev\": \"%s\", \"line\": %d, \"op\": \"dtmf_prepare\"", dn, L);
        } else {
            record("\"dev\": \"%s\", \"line\": %d, \"op\": \"digit\", \"value\": \"%s\", \"word\": %u", dn, L,
                   digit_char(v & 0xFF), v);
            if (S.dtmf_auto) {
                unsigned char done[EVENT_SIZE];
                memset(done, 0, sizeof(done));
                done[0] = 0xE6;
                queue_event(L, done, DTMF_DONE_DELAY);
            }
        }
        break;
    case 0x4004560F:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"dtmf_mode\", \"value\": %u", dn, L, v);
        break;
    case 0x4004560C:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"echo\", \"value\": %u", dn, L, v);
        break;
    case 0x4004560A:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"gain\", \"value\": %d, \"word\": %u", dn, L,
               (int)(signed char)(v & 0xFF), v);
        break;
    case 0x4004563D:
        m->muted = v == 0x100;
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"mute\", \"value\": %d, \"word\": %u", dn, L, m->muted, v);
        break;
    case 0x40045607:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"mute2\", \"value\": %u", dn, L, v);
        break;
    case 0x40045653:
        m->relay_bit = (int)((v >> 4) & 15);
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"relay_config\", \"value\": %u", dn, L, v);
        break;
    case 0x40045648:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"relay_config2\", \"arg\": \"%s\"", dn, L, hex(a, n).c_str());
        break;
    case 0x40045647: {
        uint16_t port = n >= 2 ? lc_wire_get16(a) : 0;
        uint16_t mask = n >= 4 ? lc_wire_get16(a + 2) : 0;
        uint16_t vals = n >= 6 ? lc_wire_get16(a + 4) : 0;
        int old = m->hook;
        if (mask)
            m->hook = (vals & mask) != 0;
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"hook\", \"value\": %d, \"port\": %u, \"mask\": %u, "
               "\"bits\": %u, \"changed\": %s",
               dn, L, m->hook, port, mask, vals, old != m->hook ? "true" : "false");
        break;
    }
    case 0x40045652: {
        uint16_t sel = n >= 2 ? lc_wire_get16(a) : 0;
        uint16_t w = input_word(L);
        if (n >= 4)
            lc_wire_put16(a + 2, w);
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"inputs\", \"selector\": %u, \"value\": %u", dn, L, sel, w);
        break;
    }
    case 0x40045610:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"ring_param\", \"value\": %u", dn, L, v);
        break;
    case 0x40045615:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"tone_detect\", \"value\": %u", dn, L, v);
        break;
    case 0x40285616:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"tone_desc\", \"number\": %u, \"threshold\": %u, \"arg\": \"%s\"",
               dn, L, n >= 2 ? lc_wire_get16(a) : 0, n >= 6 ? lc_wire_get16(a + 4) : 0, hex(a, n).c_str());
        break;
    case 0x4004563E:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"cid_rx\", \"arg\": \"%s\"", dn, L, hex(a, n).c_str());
        break;
    default:
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"ioctl\", \"req\": \"0x%08x\", \"arg\": \"%s\"", dn, L, req,
               hex(a, n).c_str());
        break;
    }
}

static void play_request(device *d, uint32_t req, unsigned char *a, size_t n, int *result)
{
    uint32_t v = arg32(a, n);
    *result = 0;
    if (req == 0x40045609)
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"playback\", \"value\": \"%s\", \"word\": %u", d->name.c_str(),
               d->line, v == 0x00010050 ? "start" : v == 0x00FF0000 ? "stop" : "other", v);
    else
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"ioctl\", \"req\": \"0x%08x\", \"arg\": \"%s\"", d->name.c_str(),
               d->line, req, hex(a, n).c_str());
}

static void gpio_request(device *d, uint32_t req, unsigned char *a, size_t n, int *result)
{
    *result = 0;
    uint32_t pin = arg32(a, n);
    if (req == 0x80) {
        record("\"dev\": \"gpio\", \"op\": \"irq_off\"");
    } else if (req == 1) {
        int value = n >= 5 ? a[4] : -1;
        S.led[pin] = value;
        record("\"dev\": \"gpio\", \"op\": \"led\", \"pin\": %u, \"value\": %d", pin, value);
    } else if (req == 0) {
        int value = S.led.count(pin) ? S.led[pin] : 1;
        if (n >= 8)
            lc_wire_put32(a + 4, (uint32_t)(value & 0xFF));
        record("\"dev\": \"gpio\", \"op\": \"pin_read\", \"pin\": %u, \"value\": %d", pin, value);
    } else {
        record("\"dev\": \"gpio\", \"op\": \"ioctl\", \"req\": \"0x%08x\", \"arg\": \"%s\"", req, hex(a, n).c_str());
    }
    (void)d;
}

static void answer(conn *c, unsigned char kind, uint32_t seq, int result, int err, const unsigned char *a, size_t n)
{
    unsigned char pkt[LC_WIRE_MAX];
    memset(pkt, 0, LC_WIRE_HDR);
    pkt[0] = kind;
    lc_wire_put32(pkt + 4, seq);
    lc_wire_put32(pkt + 8, (uint32_t)result);
    lc_wire_put32(pkt + 12, (uint32_t)err);
    lc_wire_put16(pkt + 16, (uint16_t)n);
    if (n)
        memcpy(pkt + LC_WIRE_HDR, a, n);
    send(c->fd, pkt, LC_WIRE_HDR + n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void on_packet(conn *c, unsigned char *pkt, size_t len)
{
    device *d = c->dev;
    if (len < LC_WIRE_HDR) {
        record("\"dev\": \"%s\", \"op\": \"bad_packet\", \"len\": %zu", d->name.c_str(), len);
        return;
    }
    if (c->role < 0 && pkt[0] == 'O') {
        c->role = 0;
        c->session = ++S.next_session;
        d->opens++;
        cue q;
        int refuse = take_cue(d, "open", -1, &q);
        unsigned char out[LC_WIRE_HDR];
        memset(out, 0, sizeof(out));
        out[0] = 'o';
        lc_wire_put32(out + 4, refuse ? (uint32_t)-1 : 0);
        lc_wire_put32(out + 8, refuse ? (uint32_t)q.err : 0);
        lc_wire_put32(out + 12, c->session);
        send(c->fd, out, sizeof(out), MSG_NOSIGNAL | MSG_DONTWAIT);
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"open\", \"flags\": %u, \"result\": %d", d->name.c_str(), d->line,
               lc_wire_get32(pkt + 4), refuse ? -1 : 0);
        return;
    }
    if (c->role < 0 && pkt[0] == 'A') {
        c->role = 1;
        c->session = lc_wire_get32(pkt + 4);
        // the device is ready once the attach is answered: no event sent
        // after the open returns can be lost
        unsigned char out[LC_WIRE_HDR];
        memset(out, 0, sizeof(out));
        out[0] = 'a';
        lc_wire_put32(out + 12, c->session);
        send(c->fd, out, sizeof(out), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    if (c->role != 0)
        return;
    if (pkt[0] == 'I') {
        uint32_t req = lc_wire_get32(pkt + 4);
        uint32_t seq = lc_wire_get32(pkt + 8);
        size_t n = lc_wire_get16(pkt + 12);
        int has_arg = pkt[14];
        if (n > LC_WIRE_MAX_ARG || LC_WIRE_HDR + n > len) {
            record("\"dev\": \"%s\", \"op\": \"bad_packet\", \"len\": %zu", d->name.c_str(), len);
            return;
        }
        unsigned char *a = pkt + LC_WIRE_HDR;
        cue q;
        if (take_cue(d, "ioctl", (long)req, &q)) {
            record("\"dev\": \"%s\", \"line\": %d, \"op\": \"failed\", \"req\": \"0x%08x\", \"errno\": %d, \"silent\": %s",
                   d->name.c_str(), d->line, req, q.err, q.silent ? "true" : "false");
            if (!q.silent)
                answer(c, 'i', seq, -1, q.err, nullptr, 0);
            return;
        }
        int result = 0;
        if (d->kind == DEV_CTL)
            ctl_request(d, req, a, n, has_arg, &result);
        else if (d->kind == DEV_PLAY)
            play_request(d, req, a, n, &result);
        else
            gpio_request(d, req, a, n, &result);
        answer(c, 'i', seq, result, 0, a, n);
    } else if (pkt[0] == 'W') {
        uint32_t seq = lc_wire_get32(pkt + 4);
        size_t n = len - LC_WIRE_HDR;
        const unsigned char *f = pkt + LC_WIRE_HDR;
        cue q;
        if (take_cue(d, "write", -1, &q)) {
            record("\"dev\": \"%s\", \"line\": %d, \"op\": \"failed\", \"what\": \"write\", \"errno\": %d",
                   d->name.c_str(), d->line, q.err);
            if (!q.silent)
                answer(c, 'w', seq, -1, q.err, nullptr, 0);
            return;
        }
        // playback frame: 1, word count, sequence, time stamp, words
        size_t words = n >= 3 ? f[2] : 0;
        size_t dlen = words * 2 <= (n > 6 ? n - 6 : 0) ? words * 2 : (n > 6 ? n - 6 : 0);
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"frame\", \"len\": %zu, \"seq\": %d, \"stamp\": %u, "
               "\"words\": %zu, \"data\": \"%s\"",
               d->name.c_str(), d->line, n, n >= 4 ? f[3] : -1, n >= 6 ? lc_wire_get16(f + 4) : 0, words,
               hex(f + (n > 6 ? 6 : n), dlen).c_str());
        answer(c, 'w', seq, (int)n, 0, nullptr, 0);
    }
}

// ---- sockets ---------------------------------------------------------------------------

// Binds a listening socket at a host path, removing a stale socket file
// (and only a socket file) first.
static int listen_at(const std::string &path, int type)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "linesim: %s exists and is not a socket\n", path.c_str());
            return -1;
        }
        unlink(path.c_str());
    }
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        fprintf(stderr, "linesim: path too long: %s\n", path.c_str());
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size());
    int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    mode_t old = umask(077);
    int r = bind(s, (struct sockaddr *)&sa, sizeof(sa));
    umask(old);
    if (r < 0 || listen(s, 16) < 0) {
        fprintf(stderr, "linesim: cannot listen at %s: %s\n", path.c_str(), strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

static device *add_device(dev_kind kind, int line, const char *name)
{
    char sys[64], host[512];
    snprintf(sys, sizeof(sys), "/dev/%s", name);
    if (gw_path(sys, host, sizeof(host)) < 0)
        return nullptr;
    device *d = new device();
    d->kind = kind;
    d->line = line;
    d->name = name;
    d->path = host;
    d->listen_fd = listen_at(host, SOCK_SEQPACKET);
    if (d->listen_fd < 0) {
        delete d;
        return nullptr;
    }
    S.devs.push_back(d);
    return d;
}

static void close_conn(conn *c, const char *why)
{
    if (c->role == 0)
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"close\", \"why\": \"%s\"", c->dev->name.c_str(), c->dev->line,
               why);
    close(c->fd);
    c->fd = -1;
}

// Takes a device away: its connections close and its socket file goes.
static void remove_device(device *d)
{
    for (conn *c : S.conns)
        if (c->dev == d && c->fd >= 0)
            close_conn(c, "gone");
    close(d->listen_fd);
    d->listen_fd = -1;
    unlink(d->path.c_str());
    record("\"dev\": \"%s\", \"op\": \"gone\"", d->name.c_str());
}

// ---- control commands --------------------------------------------------------------------

static std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r'))
            i++;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r')
            j++;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

static long num(const std::string &s)
{
    return strtol(s.c_str(), nullptr, 0);
}

static int errno_of(const std::string &s)
{
    static const struct {
        const char *name;
        int value;
    } names[] = {{"ETIMEDOUT", ETIMEDOUT}, {"EBUSY", EBUSY}, {"EIO", EIO}, {"EINVAL", EINVAL},
                 {"EAGAIN", EAGAIN},       {"ENODEV", ENODEV}, {"ENOENT", ENOENT}};
    for (auto &n : names)
        if (s == n.name)
            return n.value;
    return (int)num(s);
}

static int unhex(const std::string &h, unsigned char *out, size_t max)
{
    size_t n = h.size() / 2;
    if (h.size() % 2 || n > max)
        return -1;
    for (size_t i = 0; i < n; i++) {
        char b[3] = {h[2 * i], h[2 * i + 1], 0};
        char *end;
        out[i] = (unsigned char)strtoul(b, &end, 16);
        if (*end)
            return -1;
    }
    return (int)n;
}

static int line_arg(const std::vector<std::string> &a, size_t i)
{
    if (i >= a.size())
        return -1;
    long l = num(a[i]);
    return (l >= 0 && l < S.nlines && l < MAX_LINES) ? (int)l : -1;
}

// A caller-ID message as the exchange sends it: type, body length, body,
// checksum. SDMF: the date digits and the number; MDMF: the parameters in
// the order given.
struct fsk_message {
    int type;
    std::vector<unsigned char> body;
    int body_len;  // the length byte; -1: the body's length
    int bad_sum;   // 1: the checksum is off by one
};

static std::vector<unsigned char> fsk_bytes(const fsk_message &f)
{
    std::vector<unsigned char> m;
    m.push_back((unsigned char)f.type);
    m.push_back((unsigned char)(f.body_len >= 0 ? f.body_len : (int)f.body.size()));
    m.insert(m.end(), f.body.begin(), f.body.end());
    unsigned sum = 0;
    for (unsigned char b : m)
        sum += b;
    m.push_back((unsigned char)((0x100 - (sum & 0xFF) + (f.bad_sum ? 1 : 0)) & 0xFF));
    return m;
}

static void fsk_param(fsk_message *f, int type, const std::string &value)
{
    f->body.push_back((unsigned char)type);
    f->body.push_back((unsigned char)value.size());
    f->body.insert(f->body.end(), value.begin(), value.end());
}

/*
 * fsk LINE sdmf|mdmf [date=D] [number=N] [name=X] [param=T:HEX] [len=L]
 *     [sum=bad] [chunk=N] [every=MS] [flag=F]
 * Builds the message and sends it as caller-ID chunk records of at most N
 * bytes (120 by default), EVERY_MS apart (20 by default), flag 0 while more
 * follow and F (1 by default) on the last. In an SDMF message "date" is the
 * eight digits before the number; in MDMF each of date, number, name and
 * param is one parameter, in the order given. "len" sets the length byte,
 * "sum=bad" spoils the checksum.
 */
static std::string fsk_command(const std::vector<std::string> &a)
{
    int L = line_arg(a, 1);
    if (L < 0 || a.size() < 3 || (a[2] != "sdmf" && a[2] != "mdmf"))
        return "err fsk line sdmf|mdmf [field=value ...]";
    fsk_message f;
    f.type = a[2] == "sdmf" ? 0x04 : 0x80;
    f.body_len = -1;
    f.bad_sum = 0;
    long chunk = 120, every = 20, last_flag = 1;
    std::string sdmf_date, sdmf_number;
    for (size_t i = 3; i < a.size(); i++) {
        size_t eq = a[i].find('=');
        if (eq == std::string::npos)
            return "err fsk field " + a[i];
        std::string k = a[i].substr(0, eq), v = a[i].substr(eq + 1);
        if (v.size() > 250)
            return "err fsk value too long";
        if (k == "date" || k == "number" || k == "name") {
            if (f.type == 0x04)
                (k == "date" ? sdmf_date : sdmf_number) = v;
            else
                fsk_param(&f, k == "date" ? 1 : k == "number" ? 2 : 7, v);
        } else if (k == "param") {
            size_t colon = v.find(':');
            unsigned char bytes[128];
            int n = colon == std::string::npos ? -1 : unhex(v.substr(colon + 1), bytes, sizeof(bytes));
            if (n < 0)
                return "err fsk param=TYPE:HEX";
            f.body.push_back((unsigned char)num(v.substr(0, colon)));
            f.body.push_back((unsigned char)n);
            f.body.insert(f.body.end(), bytes, bytes + n);
        } else if (k == "len") {
            f.body_len = (int)num(v) & 0xFF;
        } else if (k == "sum") {
            f.bad_sum = v == "bad";
        } else if (k == "chunk") {
            chunk = num(v);
        } else if (k == "every") {
            every = num(v);
        } else if (k == "flag") {
            last_flag = num(v);
        } else {
            return "err fsk field " + k;
        }
    }
    if (f.type == 0x04) {
        f.body.insert(f.body.end(), sdmf_date.begin(), sdmf_date.end());
        f.body.insert(f.body.end(), sdmf_number.begin(), sdmf_number.end());
    }
    if (chunk < 1 || chunk > EVENT_SIZE - 8 || every < 0 || every > 60000 || last_flag < 1 || last_flag > 255)
        return "err fsk chunk=1..120 every=0..60000 flag=1..255";
    std::vector<unsigned char> m = fsk_bytes(f);
    size_t chunks = (m.size() + (size_t)chunk - 1) / (size_t)chunk;
    for (size_t c = 0; c < chunks; c++) {
        size_t off = c * (size_t)chunk;
        size_t n = m.size() - off < (size_t)chunk ? m.size() - off : (size_t)chunk;
        unsigned char rec[EVENT_SIZE];
        memset(rec, 0, sizeof(rec));
        rec[0] = 0xE8;
        rec[6] = (unsigned char)n;
        rec[7] = (unsigned char)(c + 1 == chunks ? last_flag : 0);
        memcpy(rec + 8, m.data() + off, n);
        queue_event(L, rec, (int64_t)c * every);
    }
    record("\"dev\": \"vpdspctl%d\", \"line\": %d, \"op\": \"fsk\", \"message\": \"%s\", \"chunks\": %zu", L, L,
           hex(m.data(), m.size()).c_str(), chunks);
    return "ok " + std::to_string(chunks);
}

// Runs one control command; gives the answer line without its newline.
static std::string command(const std::string &text)
{
    std::vector<std::string> a = split(text);
    if (a.empty())
        return "err empty";
    const std::string &op = a[0];
    unsigned char rec[EVENT_SIZE];
    memset(rec, 0, sizeof(rec));
    record("\"op\": \"command\", \"text\": \"%s\"", hex((const unsigned char *)text.data(), text.size()).c_str());

    if (op == "ping")
        return "ok";
    if (op == "ring" || op == "key" || op == "busy" || op == "cid" || op == "dtmf_done" || op == "event") {
        int L = line_arg(a, 1);
        if (L < 0)
            return "err line";
        if (op == "ring") {
            // ring LINE [INDICATION [COUNT [EVERY_MS]]]: COUNT records, the
            // first now and the others EVERY_MS apart
            rec[0] = 0xEF;
            rec[8] = (unsigned char)(a.size() > 2 ? num(a[2]) : 1);
            long count = a.size() > 3 ? num(a[3]) : 1;
            long every = a.size() > 4 ? num(a[4]) : 100;
            if (count < 1 || count > 10000 || every < 0 || every > 600000)
                return "err ring line [indication [count [every_ms]]]";
            for (long i = 1; i < count; i++)
                queue_event(L, rec, i * every);
        } else if (op == "key") {
            if (a.size() < 3)
                return "err key code [stamp]";
            rec[0] = 0xEA;
            lc_wire_put16(rec + 4, (uint16_t)(a.size() > 3 ? num(a[3]) : 0));
            rec[6] = (unsigned char)num(a[2]);
        } else if (op == "busy") {
            rec[0] = 0xE2;
            for (int i = 0; i < 4; i++)
                lc_wire_put16(rec + 6 + 2 * i, (uint16_t)(a.size() > (size_t)(2 + i) ? num(a[2 + i]) : 0));
        } else if (op == "cid") {
            // cid LINE FLAG HEXDATA [LENGTH]
            if (a.size() < 3)
                return "err cid flag [hex] [length]";
            rec[0] = 0xE8;
            rec[7] = (unsigned char)num(a[2]);
            int n = a.size() > 3 ? unhex(a[3], rec + 8, EVENT_SIZE - 8) : 0;
            if (n < 0)
                return "err hex";
            rec[6] = (unsigned char)(a.size() > 4 ? num(a[4]) : n);
        } else if (op == "dtmf_done") {
            rec[0] = 0xE6;
        } else {
            if (a.size() < 3 || unhex(a[2], rec, EVENT_SIZE) < 1)
                return "err event hex";
        }
        int n = send_event(L, rec);
        return n < 0 ? "err no device" : "ok " + std::to_string(n);
    }
    if (op == "keys") {
        // keys LINE DIGITS [EVERY_MS [STAMP]]: one key record per character
        // ("0"-"9", "*", "#"), EVERY_MS apart, DSP stamps from STAMP up by 40
        int L = line_arg(a, 1);
        if (L < 0 || a.size() < 3)
            return "err keys line digits [every_ms [stamp]]";
        long every = a.size() > 3 ? num(a[3]) : 100;
        long stamp = a.size() > 4 ? num(a[4]) : 0;
        if (every < 0 || every > 600000 || a[2].size() > 256)
            return "err keys line digits [every_ms [stamp]]";
        for (size_t j = 0; j < a[2].size(); j++) {
            char c = a[2][j];
            int code = c >= '0' && c <= '9' ? c - '0' : c == '*' ? 10 : c == '#' ? 11 : -1;
            if (code < 0)
                return "err key character";
        }
        for (size_t j = 0; j < a[2].size(); j++) {
            char c = a[2][j];
            unsigned char k[EVENT_SIZE];
            memset(k, 0, sizeof(k));
            k[0] = 0xEA;
            lc_wire_put16(k + 4, (uint16_t)(stamp + 40 * (long)j));
            k[6] = (unsigned char)(c >= '0' && c <= '9' ? c - '0' : c == '*' ? 10 : 11);
            queue_event(L, k, (int64_t)j * every);
        }
        return "ok " + std::to_string(a[2].size());
    }
    if (op == "busytone") {
        // busytone LINE ON OFF WORDS [EVERY_MS]: WORDS busy-sample records
        // of a cadence of ON samples at 1 and OFF at 0; each record carries
        // 16 samples in its first word, bit 0 the newest
        int L = line_arg(a, 1);
        if (L < 0 || a.size() < 5)
            return "err busytone line on off words [every_ms]";
        long on = num(a[2]), off = num(a[3]), words = num(a[4]);
        long every = a.size() > 5 ? num(a[5]) : 0;
        if (on < 0 || off < 0 || on + off < 1 || words < 1 || words > 10000 || every < 0 || every > 600000)
            return "err busytone line on off words [every_ms]";
        long k = 0;
        for (long j = 0; j < words; j++) {
            uint16_t w = 0;
            for (int i = 15; i >= 0; i--, k++)
                if (k % (on + off) < on)
                    w |= (uint16_t)(1u << i);
            unsigned char b[EVENT_SIZE];
            memset(b, 0, sizeof(b));
            b[0] = 0xE2;
            lc_wire_put16(b + 6, w);
            queue_event(L, b, j * every);
        }
        return "ok " + std::to_string(words);
    }
    if (op == "readfail") {
        // readfail LINE ERRNO [COUNT]: the next reads on the line's device fail
        int L = line_arg(a, 1);
        device *d = L >= 0 ? ctl_dev(L) : nullptr;
        if (!d || a.size() < 3)
            return "err readfail line errno [count]";
        int count = a.size() > 3 ? (int)num(a[3]) : 1;
        unsigned char pkt[8] = {'X', 0, 0, 0};
        lc_wire_put32(pkt + 4, (uint32_t)errno_of(a[2]));
        int sent = 0;
        for (int i = 0; i < count; i++)
            sent += send_events(d, pkt, sizeof(pkt));
        record("\"dev\": \"%s\", \"line\": %d, \"op\": \"readfail\", \"count\": %d", d->name.c_str(), L, sent);
        return "ok " + std::to_string(sent);
    }
    if (op == "fail" || op == "silent") {
        // fail DEV OP REQ ERRNO [COUNT]; silent DEV REQ [COUNT]
        cue q;
        if (op == "fail") {
            if (a.size() < 5)
                return "err fail dev op req errno [count]";
            q.dev = a[1];
            q.op = a[2];
            q.req = a[3] == "any" ? -1 : num(a[3]);
            q.err = errno_of(a[4]);
            q.count = a.size() > 5 ? (int)num(a[5]) : 1;
            q.silent = 0;
        } else {
            if (a.size() < 3)
                return "err silent dev req [count]";
            q.dev = a[1];
            q.op = "ioctl";
            q.req = a[2] == "any" ? -1 : num(a[2]);
            q.err = ETIMEDOUT;
            q.count = a.size() > 3 ? (int)num(a[3]) : 1;
            q.silent = 1;
        }
        if (!find_dev(q.dev))
            return "err no device";
        S.cues.push_back(q);
        return "ok";
    }
    if (op == "plug" || op == "polarity" || op == "reverse" || op == "inputs") {
        // plug LINE [0|1 [HOLD_MS]]; polarity LINE [0|1 [HOLD_MS]];
        // reverse LINE [HOLD_MS]: with HOLD_MS the earlier value comes back
        // that long after; inputs LINE NBIT PBIT
        int L = line_arg(a, 1);
        if (L < 0)
            return "err line";
        line_model *m = &S.lines[L];
        size_t hold_at = op == "reverse" ? 2 : 3;
        long hold = a.size() > hold_at ? num(a[hold_at]) : 0;
        if (hold < 0 || hold > 600000)
            return "err hold_ms";
        if (op == "plug") {
            int old = m->plugged;
            m->plugged = a.size() > 2 ? (int)num(a[2]) != 0 : 1;
            if (hold > 0)
                queue_change(L, PENDING_PLUG, old, hold);
        } else if (op == "polarity" || op == "reverse") {
            int old = m->reversed;
            if (op == "reverse")
                m->reversed = !m->reversed;
            else
                m->reversed = a.size() > 2 ? (int)num(a[2]) != 0 : 0;
            if (hold > 0)
                queue_change(L, PENDING_POLARITY, old, hold);
        } else if (a.size() > 3) {
            m->nbit = (int)num(a[2]) & 15;
            m->pbit = (int)num(a[3]) & 15;
        } else {
            return "err inputs line nbit pbit";
        }
        record_model(L);
        return "ok";
    }
    if (op == "ringcadence") {
        // ringcadence LINE ON_MS OFF_MS CYCLES [EVERY_MS]: CYCLES rings of
        // ON_MS with ring records EVERY_MS apart (50 by default), OFF_MS of
        // silence after each
        int L = line_arg(a, 1);
        if (L < 0 || a.size() < 5)
            return "err ringcadence line on_ms off_ms cycles [every_ms]";
        long on = num(a[2]), off = num(a[3]), cycles = num(a[4]);
        long every = a.size() > 5 ? num(a[5]) : 50;
        if (on < 0 || off < 0 || on > 60000 || off > 60000 || cycles < 1 || cycles > 1000 || every < 1 ||
            on / every * cycles > 100000)
            return "err ringcadence line on_ms off_ms cycles [every_ms]";
        unsigned char r[EVENT_SIZE];
        memset(r, 0, sizeof(r));
        r[0] = 0xEF;
        r[8] = 1;
        long queued = 0;
        for (long c = 0; c < cycles; c++)
            for (long t = 0; t < on || (t == 0 && on == 0); t += every, queued++)
                queue_event(L, r, c * (on + off) + t);
        return "ok " + std::to_string(queued);
    }
    if (op == "fsk")
        return fsk_command(a);
    if (op == "gone") {
        device *d = a.size() > 1 ? find_dev(a[1]) : nullptr;
        if (!d || d->listen_fd < 0)
            return "err no device";
        remove_device(d);
        return "ok";
    }
    if (op == "cancel") {
        // cancel LINE: drops the line's events not sent yet
        int L = line_arg(a, 1);
        if (L < 0)
            return "err line";
        size_t before = S.timed.size();
        for (size_t i = 0; i < S.timed.size();)
            if (S.timed[i].line == L)
                S.timed.erase(S.timed.begin() + i);
            else
                i++;
        return "ok " + std::to_string(before - S.timed.size());
    }
    if (op == "dtmf_auto") {
        S.dtmf_auto = a.size() > 1 ? (int)num(a[1]) != 0 : 1;
        return "ok";
    }
    if (op == "state") {
        int L = line_arg(a, 1);
        if (L < 0)
            return "err line";
        line_model *m = &S.lines[L];
        device *d = ctl_dev(L);
        int open_conns = 0;
        for (conn *c : S.conns)
            open_conns += c->dev == d && c->role == 0 && c->fd >= 0;
        char out[256];
        snprintf(out, sizeof(out),
                 "ok {\"hook\": %d, \"plugged\": %d, \"reversed\": %d, \"muted\": %d, \"word\": %u, "
                 "\"opens\": %d, \"open\": %d}",
                 m->hook, m->plugged, m->reversed, m->muted, input_word(L), d ? d->opens : 0, open_conns);
        return out;
    }
    if (op == "leds") {
        std::string out = "ok {";
        for (auto &kv : S.led) {
            if (out.size() > 4)
                out += ", ";
            out += "\"" + std::to_string(kv.first) + "\": " + std::to_string(kv.second);
        }
        return out + "}";
    }
    return "err unknown command";
}

// ---- main loop ------------------------------------------------------------------------------

static void on_ctl_readable(int fd)
{
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
        close(fd);
        S.ctl_inbuf.erase(fd);
        for (size_t i = 0; i < S.ctl_clients.size(); i++)
            if (S.ctl_clients[i] == fd)
                S.ctl_clients.erase(S.ctl_clients.begin() + i);
        return;
    }
    std::string &in = S.ctl_inbuf[fd];
    in.append(buf, (size_t)n);
    if (in.size() > 65536)
        in.clear(); // a line that long is not a command
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        std::string out = command(line) + "\n";
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
}

// Runs every pending entry that is due, earliest first (equal times in the
// order they were made).
static void run_timed(void)
{
    int64_t now = gw_monotonic_ms();
    for (;;) {
        size_t best = S.timed.size();
        for (size_t i = 0; i < S.timed.size(); i++) {
            const pending_event &e = S.timed[i];
            if (e.due <= now && (best == S.timed.size() || e.due < S.timed[best].due ||
                                 (e.due == S.timed[best].due && e.order < S.timed[best].order)))
                best = i;
        }
        if (best == S.timed.size())
            return;
        pending_event e = S.timed[best];
        S.timed.erase(S.timed.begin() + best);
        if (e.kind == PENDING_EVENT) {
            send_event(e.line, e.rec);
        } else {
            line_model *m = &S.lines[e.line];
            if (e.kind == PENDING_PLUG)
                m->plugged = e.value;
            else
                m->reversed = e.value;
            record_model(e.line);
        }
    }
}

static int next_wait(void)
{
    int64_t now = gw_monotonic_ms(), best = -1;
    for (auto &e : S.timed) {
        int64_t d = e.due > now ? e.due - now : 0;
        if (best < 0 || d < best)
            best = d;
    }
    return best < 0 ? 1000 : (int)best;
}

static volatile sig_atomic_t g_stop;
static void on_signal(int) { g_stop = 1; }

/*
 * The loop, in this order: run the timed events that are due; poll the
 * control socket, its clients, the device listeners and their connections;
 * accept new control clients and device connections; handle one packet per
 * ready connection; drop the connections that closed.
 */
static void run(void)
{
    while (!g_stop) {
        run_timed();
        std::vector<struct pollfd> p;
        std::vector<int> kind; // 0 control listener, 1 control client, 2 device listener, 3 connection
        std::vector<void *> who;
        p.push_back({S.ctl_fd, POLLIN, 0});
        kind.push_back(0);
        who.push_back(nullptr);
        for (int fd : S.ctl_clients) {
            p.push_back({fd, POLLIN, 0});
            kind.push_back(1);
            who.push_back(nullptr);
        }
        for (device *d : S.devs)
            if (d->listen_fd >= 0) {
                p.push_back({d->listen_fd, POLLIN, 0});
                kind.push_back(2);
                who.push_back(d);
            }
        for (conn *c : S.conns)
            if (c->fd >= 0) {
                p.push_back({c->fd, POLLIN, 0});
                kind.push_back(3);
                who.push_back(c);
            }
        int r = poll(p.data(), p.size(), next_wait());
        if (r <= 0)
            continue;
        for (size_t i = 0; i < p.size(); i++) {
            if (!p[i].revents)
                continue;
            if (kind[i] == 0) {
                int fd = accept4(S.ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    S.ctl_clients.push_back(fd);
            } else if (kind[i] == 1) {
                on_ctl_readable(p[i].fd);
            } else if (kind[i] == 2) {
                device *d = (device *)who[i];
                int fd = accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    conn *c = new conn();
                    c->fd = fd;
                    c->dev = d;
                    c->role = -1;
                    c->session = 0;
                    S.conns.push_back(c);
                }
            } else {
                conn *c = (conn *)who[i];
                if (c->fd < 0)
                    continue;
                unsigned char pkt[LC_WIRE_MAX];
                ssize_t n = recv(c->fd, pkt, sizeof(pkt), MSG_DONTWAIT);
                if (n > 0)
                    on_packet(c, pkt, (size_t)n);
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    close_conn(c, "closed");
            }
        }
        for (size_t i = 0; i < S.conns.size();) {
            if (S.conns[i]->fd < 0) {
                delete S.conns[i];
                S.conns.erase(S.conns.begin() + i);
            } else {
                i++;
            }
        }
    }
}

static int usage(void)
{
    fprintf(stderr, "usage: linesim [--lines N] [--absent 2,5] [--no-gpio] [--4o2dsp] [--record PATH] "
                    "[--control PATH]\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (!gw_root()[0]) {
        fprintf(stderr, "linesim: GW_ROOT is not set; refusing to serve devices in /dev\n");
        return 2;
    }
    S.nlines = MAX_LINES;
    S.gpio = 1;
    S.dtmf_auto = 1;
    S.start_us = gw_monotonic_us();
    char host[512];
    gw_path("/tmp/linesim.jsonl", host, sizeof(host));
    std::string rec_path = host;
    gw_path("/tmp/linesim.ctl", host, sizeof(host));
    S.ctl_path = host;
    std::vector<int> absent;
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        if (o == "--lines" && i + 1 < argc)
            S.nlines = atoi(argv[++i]);
        else if (o == "--absent" && i + 1 < argc) {
            for (char *p = argv[++i]; *p;) {
                absent.push_back((int)strtol(p, &p, 10));
                if (*p == ',')
                    p++;
                else if (*p)
                    return usage();
            }
        } else if (o == "--no-gpio")
            S.gpio = 0;
        else if (o == "--4o2dsp")
            S.four_o_two = 1;
        else if (o == "--record" && i + 1 < argc)
            rec_path = argv[++i];
        else if (o == "--control" && i + 1 < argc)
            S.ctl_path = argv[++i];
        else
            return usage();
    }
    if (S.nlines < 0 || S.nlines > MAX_LINES)
        return usage();
    S.rec = fopen(rec_path.c_str(), "a");
    if (!S.rec) {
        fprintf(stderr, "linesim: cannot write %s\n", rec_path.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    for (int i = 0; i < MAX_LINES; i++) {
        line_model *m = &S.lines[i];
        memset(m, 0, sizeof(*m));
        m->plugged = 1;
        m->relay_bit = -1;
        int j = S.four_o_two ? (i < 2 ? i : i - 2) : i % 4;
        m->nbit = 2 * j;
        m->pbit = 2 * j + 1;
    }
    for (int i = 0; i < S.nlines; i++) {
        int gone = 0;
        for (int x : absent)
            gone |= x == i;
        if (gone)
            continue;
        char name[32];
        snprintf(name, sizeof(name), "vpdspctl%d", i);
        if (!add_device(DEV_CTL, i, name))
            return 1;
        snprintf(name, sizeof(name), "vpdsp%d", i);
        if (!add_device(DEV_PLAY, i, name))
            return 1;
        S.lines[i].present = 1;
    }
    if (S.gpio && !add_device(DEV_GPIO, -1, "gpio"))
        return 1;
    S.ctl_fd = listen_at(S.ctl_path, SOCK_STREAM);
    if (S.ctl_fd < 0)
        return 1;
    record("\"op\": \"ready\", \"lines\": %d", S.nlines);
    printf("linesim ready\n");
    fflush(stdout);
    run();
    for (device *d : S.devs) {
        if (d->listen_fd >= 0)
            unlink(d->path.c_str());
        delete d;
    }
    S.devs.clear();
    for (conn *c : S.conns) {
        if (c->fd >= 0)
            close(c->fd);
        delete c;
    }
    S.conns.clear();
    unlink(S.ctl_path.c_str());
    return 0;
}
