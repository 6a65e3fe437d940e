// A whole outgoing-call world on loopback for the call-request, INVITE-answer
// and DTMF tests: the phone with its real SIP socket in the socket registry
// and its stack, one group with one registered account (numbers 1001 and
// 1002), one line linked to tools/mgsim for its media and to a UDP socket of
// the test for its words, and a far end: a UDP socket of the test that reads
// what the agent sends and answers as a SIP peer would. The line machine is
// replaced by a recorder of the events the SIP side raises; a test may hook
// an event to act as the line's handler would.
#ifndef GW_TESTS_SIP_CALL_FIXTURE_H
#define GW_TESTS_SIP_CALL_FIXTURE_H

#include "../mg/mgsim_fixture.h"
#include "build_fixture.h"

#include "app/app.h"
#include "line/line.h"
#include "line/line_sdp.h"
#include "mg/mgcli.h"
#include "net/transport.h"
#include "runtime/buffer.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/phone_call.h"
#include "sip/phone_net.h"
#include "sip/sdp_ops.h"
#include "sip/sip_adapt.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace callworld {

#define CALL_WAIT_MS 3000 // [ms] for a datagram the test waits for

struct raised_event {
    struct line *line;
    int event;
};

// What the recording seam saw, and the test's stand-in for a line handler.
inline std::vector<raised_event> &raised()
{
    static std::vector<raised_event> events;
    return events;
}

inline std::function<void(struct line *, int)> &on_event()
{
    static std::function<void(struct line *, int)> hook;
    return hook;
}

inline int record_event(struct line *line, int event)
{
    raised().push_back({line, event});
    if (on_event())
        on_event()(line, event);
    return 0;
}

inline int udp_socket(int *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

// The value of a header (first line starting with "name:", any case), or "".
inline std::string header(const std::string &msg, const std::string &name)
{
    std::regex re("(^|\r\n)" + name + ":[ \t]*([^\r\n]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(msg, m, re) ? m[2].str() : "";
}

inline std::vector<std::string> headers(const std::string &msg, const std::string &name)
{
    std::vector<std::string> out;
    std::regex re("(^|\r\n)" + name + ":[ \t]*([^\r\n]*)", std::regex::icase);
    for (std::sregex_iterator it(msg.begin(), msg.end(), re), end; it != end; ++it)
        out.push_back((*it)[2].str());
    return out;
}

inline std::string start_line(const std::string &msg)
{
    return msg.substr(0, msg.find("\r\n"));
}

inline std::string body(const std::string &msg)
{
    size_t at = msg.find("\r\n\r\n");
    return at == std::string::npos ? "" : msg.substr(at + 4);
}

// The text of a parameter ("tag", "branch") in a header value.
inline std::string param(const std::string &value, const std::string &name)
{
    std::regex re(";[ \t]*" + name + "=([^;>, \t]*)");
    std::smatch m;
    return std::regex_search(value, m, re) ? m[1].str() : "";
}

// An SDP answer of the far end.
inline std::string far_sdp(const char *addr = "127.0.0.1", int port = 40000, int version = 1,
                           const char *extra = "")
{
    return std::string("v=0\r\no=far 1 ") + std::to_string(version) + " IN IP4 " + addr +
           "\r\ns=-\r\nc=IN IP4 " + addr + "\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n" +
           extra;
}

class call_world : public mgsim_env {
protected:
    struct app app;
    struct group *group = nullptr;
    struct alias *alias = nullptr;
    struct contact *contact = nullptr;  // "1001"
    struct contact *contact2 = nullptr; // "1002"
    struct line *line = nullptr;
    struct line_ops ops;
    int far = -1;      // the far end's SIP socket
    int far_port = 0;
    int words = -1;    // the line controller's end of the line's link
    int words_port = 0;
    std::vector<std::string> far_heard; // every datagram the far end read, in order
    std::vector<std::string> words_heard;

    void SetUp() override
    {
        mgsim_env::SetUp();
        options_set_defaults();
        sip_adapt_silence_trace();
        sdp_working_ptime_restore();
        if (!gs_buffer)
            gs_buffer = static_cast<char *>(malloc(GS_BUFFER_SIZE));
        raised().clear();
        on_event() = nullptr;

        memset(&app, 0, sizeof app);
        obj_header_init(&app.hdr, "app", nullptr, nullptr);
        ASSERT_EQ(phone_init(&app.phone, &app), 0);
        klist_init(&app.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&app.timers, nullptr);
        ASSERT_EQ(resolver_init(&app.resolver, &app), 0);

        far = udp_socket(&far_port);
        words = udp_socket(&words_port);
        struct phone *phone = &app.phone;
        phone->local_addr.sin_family = AF_INET;
        phone->local_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        phone->public_addr = strdup("127.0.0.1:0");
        phone->sip_port = 0; // the kernel's choice; the public address follows it
        phone->server_addr.sin_family = AF_INET;
        phone->server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        phone->server_addr.sin_port = htons(far_port);
        ASSERT_EQ(phone_create_socket(phone, &app.socks), 0);

        group = group_create(phone);
        klist_push_back(&phone->groups, group);
        alias = add_account(2, "example.com");
        contact = add_contact(alias, "1001", "user1", "secret1");
        contact2 = add_contact(alias, "1002", "user2", "secret2");

        line = line_create(group);
        ASSERT_NE(line, nullptr);
        klist_push_back(&group->lines, line);
        line->line_id = 1;
        line->ui_addr = strdup(("127.0.0.1:" + std::to_string(words_port)).c_str());
        sip_line_ops->connect_ui(line, &app.socks);
        line->mg_addr = strdup("unix:/tmp/mg0");
        line->mg_client = create_mgcli(line->mg_addr);
        ASSERT_NE(line->mg_client, nullptr);
        line->gateway_info = mg_getinfo(line->mg_client);
        line_media_init(line);

        ops = *sip_line_ops;
        ops.raise_event = record_event;
        sip_set_line_ops(&ops);
    }

    void TearDown() override
    {
        on_event() = nullptr;
        app_bind_seams();
        osip_t *osip = app.phone.osip;
        osip_list_t *kinds[] = {&osip->osip_ist_transactions, &osip->osip_nist_transactions,
                                &osip->osip_ict_transactions, &osip->osip_nict_transactions};
        for (osip_list_t *list : kinds)
            while (osip_list_size(list) > 0) {
                osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(list, 0));
                invite_cancelled_forget(tr);
                osip_remove_transaction(osip, tr);
                osip_transaction_free(tr);
            }
        while (app.phone.finished_trans.count > 0)
            klist_pop(&app.phone.finished_trans);
        klist_destroy(&app.phone.groups); // the lines, their calls and media clients
        klist_destroy(&app.socks);
        ktimer_destroy(&app.timers);
        phone_destroy(&app.phone);
        osip_release(app.phone.osip);
        app.phone.osip = nullptr;
        resolver_destroy(&app.resolver);
        if (app.resolver.fd >= 0)
            close(app.resolver.fd);
        close(far);
        close(words);
        gi_is_stun = 0;
        options_set_defaults();
        sdp_working_ptime_restore();
        mgsim_env::TearDown();
    }

    // A registered account of the group, its registrar and proxy the far end.
    struct alias *add_account(int id, const char *domain)
    {
        struct alias *a = alias_create(group);
        klist_push_back(&group->aliases, a);
        a->i_id = id;
        a->state = 1;
        a->registrar = strdup(far_host().c_str());
        a->proxy = strdup(far_host().c_str());
        a->domain = strdup(domain);
        a->forward_number = strdup("");
        return a;
    }

    struct contact *add_contact(struct alias *a, const char *number, const char *login,
                                const char *passwd)
    {
        return sipworld::make_contact(a, number, login, passwd, "");
    }

    std::string far_host() const { return "127.0.0.1:" + std::to_string(far_port); }
    int agent_port() const { return app.phone.sip_port; }

    // One turn of the agent's loop, without waiting longer than `ms`.
    void turn(int ms = 2)
    {
        osip_t *osip = app.phone.osip;
        osip_transaction_loop(osip);
        ksock_run(&app.socks, ms);
        osip_timers_ict_execute(osip);
        osip_timers_ist_execute(osip);
        osip_timers_nict_execute(osip);
        osip_timers_nist_execute(osip);
        ktimer_run(&app.timers);
        osip_transaction_loop(osip);
        ksock_run(&app.socks, 0);
    }

    // Runs the loop for about `ms`.
    void run(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            turn(2);
    }

    static std::string read_dgram(int fd)
    {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    void drain_words()
    {
        for (std::string w = read_dgram(words); !w.empty(); w = read_dgram(words)) {
            if (!w.empty() && w.back() == '\0')
                w.pop_back();
            words_heard.push_back(w);
        }
    }

    // The next datagram the far end reads whose start line begins with
    // `start` (others are kept in far_heard and skipped); "" after
    // CALL_WAIT_MS.
    std::string expect(const std::string &start, int wait_ms = CALL_WAIT_MS)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            turn(2);
            drain_words();
            for (std::string d = read_dgram(far); !d.empty(); d = read_dgram(far)) {
                far_heard.push_back(d);
                if (d.compare(0, start.size(), start) == 0)
                    return d;
            }
        }
        return "";
    }

    // Everything the far end reads during `ms`.
    std::vector<std::string> heard_for(int ms)
    {
        std::vector<std::string> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            turn(2);
            drain_words();
            for (std::string d = read_dgram(far); !d.empty(); d = read_dgram(far)) {
                far_heard.push_back(d);
                out.push_back(d);
            }
        }
        return out;
    }

    void send(const std::string &text)
    {
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(agent_port());
        sendto(far, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
               sizeof to);
        turn(5);
    }

    // The far end's answer to a request it read: its Vias, From, To (with
    // `to_tag` unless empty), Call-ID and CSeq, a Contact, the extra header
    // lines and an SDP body when given.
    std::string answer(const std::string &request, int status, const std::string &reason,
                       const std::string &to_tag, const std::string &extra = "",
                       const std::string &sdp = "")
    {
        std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
        for (const std::string &via : headers(request, "Via"))
            out += "Via: " + via + "\r\n";
        out += "From: " + header(request, "From") + "\r\n";
        std::string to = header(request, "To");
        if (!to_tag.empty() && param(to, "tag").empty())
            to += ";tag=" + to_tag;
        out += "To: " + to + "\r\n";
        out += "Call-ID: " + header(request, "Call-ID") + "\r\n";
        out += "CSeq: " + header(request, "CSeq") + "\r\n";
        out += "Contact: <sip:2002@" + far_host() + ">\r\n";
        out += extra;
        if (sdp.empty())
            return out + "Content-Length: 0\r\n\r\n";
        return out + "Content-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }

    std::vector<int> events_of(struct line *l) const
    {
        std::vector<int> out;
        for (const raised_event &e : raised())
            if (e.line == l)
                out.push_back(e.event);
        return out;
    }

    int count_event(int event) const
    {
        int n = 0;
        for (const raised_event &e : raised())
            n += e.event == event;
        return n;
    }

    // The payloads (hex) of the media-gateway requests of one code, in order.
    std::vector<std::string> mg_requests(int code)
    {
        std::vector<std::string> out;
        std::regex c("\"code\": " + std::to_string(code) + "\\b");
        std::regex raw("\"raw\": \"([0-9a-f]*)\"");
        for (const std::string &l : records()) {
            std::smatch r;
            if (std::regex_search(l, c) && std::regex_search(l, r, raw))
                out.push_back(r[1]);
        }
        return out;
    }

    // Dials `number` on the line and returns the INVITE the far end read.
    std::string dial(const char *number = "2002")
    {
        std::string text = number;
        EXPECT_EQ(phone_invite(&app.phone, line, &text[0]), 0);
        return expect("INVITE ");
    }

    // The line acts on a 2xx as its DIALING handler does: it ACKs it.
    void ack_on_answer()
    {
        on_event() = [this](struct line *l, int event) {
            if ((event == lne_remote_answer || event == lne_held) && l->cur_call)
                phone_ack(&app.phone, l->cur_call);
        };
    }

    // Answers the INVITE with 180 and a 200 with SDP and returns the ACK the
    // line sent; the line's events are forgotten.
    std::string connect(const std::string &invite, const std::string &sdp = far_sdp())
    {
        ack_on_answer();
        send(answer(invite, 180, "Ringing", "far1"));
        send(answer(invite, 200, "OK", "far1", "", sdp));
        std::string ack = expect("ACK ");
        on_event() = nullptr;
        return ack;
    }

    // Waits until mgsim saw at least n connections close (a call's media
    // session is a connection of its own); the count then.
    int sessions_closed(int n = 1) { return wait_count("\"event\": \"close\"", n); }

    // The modes of the enable requests (code 7: code, session, mode).
    std::vector<int> enable_modes()
    {
        std::vector<int> out;
        for (const std::string &hex : mg_requests(7))
            out.push_back(static_cast<int>(strtol(hex.substr(hex.size() - 2).c_str(), nullptr, 16)));
        return out;
    }
};

} // namespace callworld

#endif
