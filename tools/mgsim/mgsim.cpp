// mgsim: a stand-in for the media daemon, for the demo and the tests. It
// speaks the media-gateway protocol where a line expects the daemon, answers
// every request with a valid reply and records each decoded request.
//
// Usage:
//   mgsim --listen ADDR [--listen ADDR ...] --record FILE [--control PATH]
//         [--formats ulaw,g729a,alaw] [--name mgsim] [--rtp-host 127.0.0.1]
//         [--rtp-base 20000]
//
//   ADDR      "unix:/tmp/mg0" or "/tmp/mg0": a Unix stream socket at that path
//             under GW_ROOT (as the system names it); "tcp:127.0.0.1:6221": a
//             TCP socket on a loopback address (other addresses are refused).
//   FILE      every decoded request is appended as one JSON line:
//               {"t": ms, "conn": n, "listen": ADDR, "code": 3, "req":
//                "open_channel", "len": 34, "ci": {...}, "raw": "03...",
//                "reply": 4}
//             ("raw" is the request's payload in hex, as it came;
//             "reply" is the reply code, null when the request was
//             stalled, "empty" for an empty raw reply); connections
//             are recorded too: {"t", "conn", "listen", "event": "accept"}
//             and "event": "close". A malformed request carries "error".
//   PATH      a Unix stream socket (a host path, not moved under GW_ROOT)
//             that takes one command a line and answers "ok" or "error ...":
//               refuse CODE [TEXT]   answer requests CODE with code 0 and TEXT
//               stall CODE           never answer requests CODE
//               reply CODE HEX       answer requests CODE with this raw
//                                    payload ("-" for an empty one)
//               clear [CODE]         undo refuse, stall and reply
//               formats LIST         formats of the next hellos
//               drop                 close every connection, keep listening
//               down                 close everything and stop listening
//               up                   listen again
//               ping                 answers "ok"
//
// Replies: hello -> gateway information naming one "audio" device with the
// formats asked for; open -> the channel with the request's id, address 0 a
// loopback RTP address with an even port it allocates and address 1 its RTCP
// port; set -> the merged channel information now in force (present fields
// of the request replace the stored ones); enable, close, event, attribute
// -> acknowledged; anything else -> refused with a text. Each connection is
// one session; its channels end with it.
#include "mgsim_wire.h"

#include "gw_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct listener {
    std::string addr;      // as given
    bool is_unix = false;
    std::string host_path; // Unix: where the socket file lives
    sockaddr_in sin{};     // TCP
    int fd = -1;
};

struct conn {
    int fd = -1;
    int id = 0;
    std::string listen;
    std::string in;                           // bytes read, not yet a whole packet
    std::map<uint32_t, sim_channel> channels; // this session's channels
};

enum rule_kind { RULE_REFUSE, RULE_STALL, RULE_REPLY };

struct rule {
    rule_kind kind;
    std::string text;  // refuse
    wire_bytes raw;    // reply
};

struct ctl_client {
    int fd;
    std::string in;
};

std::vector<listener> listeners;
std::vector<conn> conns;
std::vector<ctl_client> ctl_clients;
std::map<int, rule> rules;
std::vector<std::string> formats = {"ulaw", "g729a", "alaw"};
std::string gw_name = "mgsim";
uint32_t rtp_host = htonl(INADDR_LOOPBACK);
int rtp_next = 20000;
int next_conn_id = 1;
int ctl_fd = -1;
std::string ctl_path;
FILE *record = nullptr;
volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void record_line(const conn &c, const std::string &body)
{
    fprintf(record, "{\"t\": %lld, \"conn\": %d, \"listen\": %s, %s}\n", now_ms(), c.id,
            json_text(c.listen).c_str(), body.c_str());
    fflush(record);
}

// Parameters of the formats mgsim lists; unknown names get dynamic type 96.
sim_fmt fmt_for(const std::string &name)
{
    sim_fmt f;
    f.name = name;
    f.clock = 8000;
    struct known {
        const char *prefix;
        uint8_t pt;
        uint16_t fb, fs, fpp, dur;
    };
    static const known table[] = {
        {"ulaw", 0, 8, 8, 20, 1},   {"alaw", 8, 8, 8, 20, 1},     {"g729", 18, 10, 80, 2, 10},
        {"g723", 4, 24, 240, 1, 30}, {"gsm", 3, 33, 160, 1, 20},  {"t38", 255, 0, 0, 0, 0},
    };
    f.pt = 96;
    for (const known &k : table) {
        if (name.compare(0, strlen(k.prefix), k.prefix) == 0) {
            f.pt = k.pt;
            f.frame_bytes = k.fb;
            f.frame_samples = k.fs;
            f.fpp = k.fpp;
            f.duration = k.dur;
            break;
        }
    }
    return f;
}

wire_bytes hello_reply()
{
    wire_bytes out = {2};
    wire_put_name(out, gw_name);
    out.push_back(0);   // reserved
    out.push_back(1);   // low byte of the gateway word
    out.push_back(1);   // one device
    out.push_back(1);   // kind audio
    wire_put_name(out, "dsp0");
    size_t n = formats.size() > 16 ? 16 : formats.size();
    out.push_back((uint8_t)n);
    for (size_t i = 0; i < n; i++)
        wire_put_fmt(out, fmt_for(formats[i]));
    return out;
}

wire_bytes refusal(const std::string &text)
{
    wire_bytes out(text.size() + 2, 0);
    memcpy(out.data() + 1, text.data(), text.size());
    return out;
}

// The answer to one well-formed request on a session connection.
wire_bytes answer(conn &c, const sim_request &r)
{
    switch (r.code) {
    case 1:
        return hello_reply();
    case 3: {
        sim_channel ch = r.ch;
        ch.addr[0] = {true, rtp_host, (uint16_t)rtp_next};
        ch.addr[1] = {true, rtp_host, (uint16_t)(rtp_next + 1)};
        rtp_next += 2;
        if (rtp_next > 65000)
            rtp_next = 20000;
        c.channels[ch.id] = ch;
        wire_bytes out = {4};
        wire_put_channel(out, ch);
        return out;
    }
    case 5: {
        auto it = c.channels.find(r.id);
        if (it == c.channels.end())
            return refusal("no channel " + std::to_string(r.id) + " in this session");
        sim_channel &ch = it->second;
        ch.word1 = r.ch.word1;
        ch.mode = r.ch.mode;
        for (int i = 0; i < 4; i++)
            if (r.ch.addr[i].present)
                ch.addr[i] = r.ch.addr[i];
        if (r.ch.has_fmt) {
            ch.has_fmt = true;
            ch.fmt = r.ch.fmt;
        }
        wire_bytes out = {6};
        wire_put_le32(out, r.id);
        wire_put_channel(out, ch);
        return out;
    }
    case 7:
        return {8};
    case 9:
        c.channels.erase(r.id);
        return {10};
    case 13:
        return {14};
    case 15:
        return {16};
    default:
        return refusal("unknown request " + std::to_string(r.code));
    }
}

bool send_packet(int fd, const wire_bytes &payload)
{
    wire_bytes pkt;
    wire_put_le16(pkt, (uint32_t)payload.size());
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    size_t off = 0;
    while (off < pkt.size()) {
        ssize_t n = send(fd, pkt.data() + off, pkt.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

void handle_packet(conn &c, const uint8_t *p, size_t n)
{
    sim_request r = wire_read_request(p, n);
    std::string body = wire_request_json(r, p, n) + ", \"raw\": \"" + hex_of(p, n) + "\"";
    auto rit = rules.find(r.code);
    if (rit != rules.end() && rit->second.kind == RULE_STALL) {
        record_line(c, body + ", \"reply\": null");
        return;
    }
    wire_bytes reply;
    if (rit != rules.end() && rit->second.kind == RULE_REFUSE)
        reply = refusal(rit->second.text);
    else if (rit != rules.end() && rit->second.kind == RULE_REPLY)
        reply = rit->second.raw;
    else if (!r.ok)
        reply = refusal(r.error);
    else
        reply = answer(c, r);
    record_line(c, body + ", \"reply\": " + (reply.empty() ? "\"empty\"" : std::to_string(reply[0])));
    send_packet(c.fd, reply);
}

void close_conn(conn &c)
{
    if (c.fd < 0)
        return;
    close(c.fd);
    c.fd = -1;
    record_line(c, "\"event\": \"close\"");
}

void read_conn(conn &c)
{
    uint8_t buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        close_conn(c);
        return;
    }
    c.in.append((const char *)buf, (size_t)n);
    while (c.in.size() >= 2 && c.fd >= 0) {
        size_t len = (uint8_t)c.in[0] | ((uint8_t)c.in[1] << 8);
        if (c.in.size() < 2 + len)
            break;
        std::string pkt = c.in.substr(2, len);
        c.in.erase(0, 2 + len);
        handle_packet(c, (const uint8_t *)pkt.data(), pkt.size());
    }
}

bool open_listener(listener &l)
{
    sockaddr_un sun{};
    const sockaddr *sa;
    socklen_t sa_len;
    if (l.is_unix) {
        if (l.host_path.size() >= sizeof sun.sun_path) {
            fprintf(stderr, "mgsim: %s: path too long\n", l.addr.c_str());
            return false;
        }
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, l.host_path.c_str());
        struct stat st;
        if (lstat(sun.sun_path, &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(sun.sun_path);
        l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sa = (const sockaddr *)&sun;
        sa_len = sizeof sun;
    } else {
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sa = (const sockaddr *)&l.sin;
        sa_len = sizeof l.sin;
    }
    if (bind(l.fd, sa, sa_len) < 0 || listen(l.fd, 64) < 0) {
        fprintf(stderr, "mgsim: %s: %s\n", l.addr.c_str(), strerror(errno));
        close(l.fd);
        l.fd = -1;
        return false;
    }
    printf("mgsim: listening on %s\n", l.addr.c_str());
    fflush(stdout);
    return true;
}

void close_listener(listener &l)
{
    if (l.fd < 0)
        return;
    close(l.fd);
    l.fd = -1;
    if (l.is_unix)
        unlink(l.host_path.c_str());
}

bool parse_listen(const std::string &text, listener &l)
{
    l.addr = text;
    std::string rest = text;
    if (rest.compare(0, 5, "unix:") == 0)
        rest = rest.substr(5);
    else if (rest.compare(0, 4, "tcp:") == 0) {
        rest = rest.substr(4);
        size_t colon = rest.find(':');
        std::string host = rest.substr(0, colon);
        int port = colon == std::string::npos ? 6221 : atoi(rest.c_str() + colon + 1);
        if (inet_pton(AF_INET, host.c_str(), &l.sin.sin_addr) != 1 || port <= 0 || port > 65535 ||
            (ntohl(l.sin.sin_addr.s_addr) >> 24) != 127) {
            fprintf(stderr, "mgsim: %s: only loopback TCP addresses are served\n", text.c_str());
            return false;
        }
        l.sin.sin_family = AF_INET;
        l.sin.sin_port = htons((uint16_t)port);
        return true;
    }
    if (rest.empty() || rest[0] != '/') {
        fprintf(stderr, "mgsim: %s: not an address\n", text.c_str());
        return false;
    }
    char host[512];
    if (gw_path(rest.c_str(), host, sizeof host) < 0)
        return false;
    l.is_unix = true;
    l.host_path = host;
    return true;
}

std::string control(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "ping" || cmd.empty())
        return "ok";
    if (cmd == "refuse" || cmd == "stall" || cmd == "reply") {
        int code = -1;
        in >> code;
        if (code < 0 || code > 255)
            return "error no code";
        rule r;
        std::string rest;
        std::getline(in, rest);
        size_t b = rest.find_first_not_of(' ');
        rest = b == std::string::npos ? "" : rest.substr(b);
        if (cmd == "refuse") {
            r.kind = RULE_REFUSE;
            r.text = rest.empty() ? "refused" : rest;
        } else if (cmd == "stall") {
            r.kind = RULE_STALL;
        } else {
            r.kind = RULE_REPLY;
            if (!bytes_of_hex(rest, r.raw))
                return "error bad hex";
        }
        rules[code] = r;
        return "ok";
    }
    if (cmd == "clear") {
        int code = -1;
        if (in >> code)
            rules.erase(code);
        else
            rules.clear();
        return "ok";
    }
    if (cmd == "formats") {
        std::string list;
        in >> list;
        formats.clear();
        std::istringstream parts(list);
        std::string f;
        while (std::getline(parts, f, ','))
            if (!f.empty())
                formats.push_back(f);
        return "ok";
    }
    if (cmd == "drop" || cmd == "down") {
        for (conn &c : conns)
            close_conn(c);
        if (cmd == "down")
            for (listener &l : listeners)
                close_listener(l);
        return "ok";
    }
    if (cmd == "up") {
        for (listener &l : listeners)
            if (l.fd < 0 && !open_listener(l))
                return "error cannot listen";
        return "ok";
    }
    return "error unknown command";
}

void read_ctl(ctl_client &cc)
{
    char buf[1024];
    ssize_t n = recv(cc.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        close(cc.fd);
        cc.fd = -1;
        return;
    }
    cc.in.append(buf, (size_t)n);
    size_t nl;
    while ((nl = cc.in.find('\n')) != std::string::npos) {
        std::string line = cc.in.substr(0, nl);
        cc.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string out = control(line) + "\n";
        send(cc.fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
}

int usage()
{
    fprintf(stderr, "usage: mgsim --listen ADDR [--listen ADDR...] --record FILE [--control PATH]\n"
                    "             [--formats a,b,c] [--name NAME] [--rtp-host IP] [--rtp-base PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string record_path;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string v = argv[++i];
        if (a == "--listen") {
            listener l;
            if (!parse_listen(v, l))
                return 2;
            listeners.push_back(l);
        } else if (a == "--record") {
            record_path = v;
        } else if (a == "--control") {
            ctl_path = v;
        } else if (a == "--formats") {
            control("formats " + v);
        } else if (a == "--name") {
            gw_name = v;
        } else if (a == "--rtp-host") {
            in_addr ia;
            if (inet_pton(AF_INET, v.c_str(), &ia) != 1)
                return usage();
            rtp_host = ia.s_addr;
        } else if (a == "--rtp-base") {
            rtp_next = atoi(v.c_str()) & ~1;
        } else {
            return usage();
        }
    }
    if (listeners.empty() || record_path.empty())
        return usage();
    record = fopen(record_path.c_str(), "a");
    if (!record) {
        fprintf(stderr, "mgsim: %s: %s\n", record_path.c_str(), strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (!ctl_path.empty()) {
        ctl_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        if (ctl_path.size() >= sizeof sun.sun_path)
            return usage();
        strcpy(sun.sun_path, ctl_path.c_str());
        struct stat st;
        if (lstat(sun.sun_path, &st) == 0 && S_ISSOCK(st.st_mode))
            unlink(sun.sun_path);
        if (bind(ctl_fd, (sockaddr *)&sun, sizeof sun) < 0 || listen(ctl_fd, 8) < 0) {
            fprintf(stderr, "mgsim: %s: %s\n", ctl_path.c_str(), strerror(errno));
            return 1;
        }
    }
    for (listener &l : listeners)
        if (!open_listener(l))
            return 1;

    // One pass: poll the listeners, the control socket and its clients and
    // every session connection; accept, then serve what is readable.
    while (!stopping) {
        std::vector<pollfd> pfds;
        for (listener &l : listeners)
            pfds.push_back({l.fd, POLLIN, 0});
        pfds.push_back({ctl_fd, POLLIN, 0});
        for (ctl_client &cc : ctl_clients)
            pfds.push_back({cc.fd, POLLIN, 0});
        for (conn &c : conns)
            pfds.push_back({c.fd, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), 500) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Counts as polled; accepts below only append to the vectors.
        const size_t nctl = ctl_clients.size(), nconn = conns.size();
        size_t k = 0;
        for (listener &l : listeners) {
            if (l.fd >= 0 && (pfds[k].revents & POLLIN)) {
                int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    conn c;
                    c.fd = fd;
                    c.id = next_conn_id++;
                    c.listen = l.addr;
                    record_line(c, "\"event\": \"accept\"");
                    conns.push_back(c);
                }
            }
            k++;
        }
        if (ctl_fd >= 0 && (pfds[k].revents & POLLIN)) {
            int fd = accept4(ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                ctl_clients.push_back({fd, ""});
        }
        k++;
        for (size_t i = 0; i < nctl; i++, k++)
            if (ctl_clients[i].fd >= 0 && (pfds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                read_ctl(ctl_clients[i]);
        for (size_t i = 0; i < nconn; i++, k++)
            if (conns[i].fd >= 0 && pfds[k].fd == conns[i].fd &&
                (pfds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                read_conn(conns[i]);
        std::vector<conn> live;
        for (conn &c : conns)
            if (c.fd >= 0)
                live.push_back(c);
        conns.swap(live);
        std::vector<ctl_client> live_ctl;
        for (ctl_client &cc : ctl_clients)
            if (cc.fd >= 0)
                live_ctl.push_back(cc);
        ctl_clients.swap(live_ctl);
    }
    for (conn &c : conns)
        close_conn(c);
    for (listener &l : listeners)
        close_listener(l);
    if (ctl_fd >= 0) {
        close(ctl_fd);
        unlink(ctl_path.c_str());
    }
    fclose(record);
    return 0;
}
