// The incoming-request tests' world: the builders' SIP world (application
// record, phone with its real stack, one group, one account with numbers
// 1001 and 1002) with one idle line whose media goes to tools/mgsim, the
// SIP socket and the line's controller link captured, and the line events
// the SIP side raises recorded through the line seam instead of stepping
// the line machine. Requests are parsed and handed to the stack as the
// transport does; the answers the stack sends are read back as text.
#ifndef TESTS_UNIT_SIP_INCOMING_FIXTURE_H
#define TESTS_UNIT_SIP_INCOMING_FIXTURE_H

#include "../mg/mgsim_fixture.h"
#include "build_fixture.h"

#include "line/line_sdp.h"
#include "mg/mgcli.h"
#include "sip/call.h"
#include "sip/line_ops.h"
#include "sip/sip_adapt.h"
#include "sip/sip_int.h"
#include "sip/sdp_ops.h"

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace inworld {

// Every event raised through the seam, in order.
struct raised {
    struct line *line;
    int event;
};
inline std::vector<raised> &events()
{
    static std::vector<raised> all;
    return all;
}

inline int record_event(struct line *line, int event)
{
    events().push_back({line, event});
    return 0;
}

inline const struct line_ops *recording_ops()
{
    static struct line_ops ops;
    ops = line_machine_ops;
    ops.raise_event = record_event;
    return &ops;
}

// One answer the agent sent, split into its start line and headers.
struct answer {
    std::string text;
    int status = 0;
    std::string header(const std::string &name) const
    {
        std::regex re("\r\n" + name + ": *([^\r]*)\r\n", std::regex::icase);
        std::smatch m;
        return std::regex_search(text, m, re) ? std::string(m[1]) : std::string();
    }
    int count(const std::string &name) const
    {
        std::regex re("\r\n" + name + ": ", std::regex::icase);
        return static_cast<int>(std::distance(
            std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
    }
    std::string to_tag() const
    {
        std::smatch m;
        std::string to = header("To");
        return std::regex_search(to, m, std::regex(";tag=([^;>]*)")) ? std::string(m[1])
                                                                     : std::string();
    }
    std::string body() const
    {
        size_t at = text.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : text.substr(at + 4);
    }
};

// A request of the far end 2002@127.0.0.1:5070.
struct request {
    std::string method = "INVITE";
    std::string uri = "sip:1001@192.0.2.10";
    std::string to = "sip:1001@192.0.2.10";
    std::string call_id = "c1@127.0.0.1";
    std::string from_tag = "far";
    std::string to_tag;
    std::string branch = "z9hG4bKb1";
    int cseq = 1;
    std::string extra;        // header lines, each ended by "\r\n"
    std::string content_type; // with a body
    std::string body;

    std::string text() const
    {
        std::string t = method + " " + uri +
                        " SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" +
                        branch +
                        "\r\n"
                        "From: \"Far End\" <sip:2002@127.0.0.1>;tag=" +
                        from_tag + "\r\nTo: <" + to + ">" +
                        (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + call_id +
                        "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                        "\r\nContact: <sip:2002@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n" + extra;
        if (!content_type.empty())
            t += "Content-Type: " + content_type + "\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return t;
    }
};

// An SDP offer of the far end at 127.0.0.1.
inline std::string offer(const std::string &c_addr = "127.0.0.1")
{
    return "v=0\r\no=far 1 1 IN IP4 " + c_addr + "\r\ns=call\r\nc=IN IP4 " + c_addr +
           "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n";
}

class incoming : public mgsim_env {
protected:
    std::unique_ptr<sipworld::world> w;
    int sip_fd = -1;
    int ui_fd = -1;
    size_t answers_read = 0;
    size_t words_read = 0;

    void SetUp() override
    {
        mgsim_env::SetUp();
        w.reset(new sipworld::world());
        events().clear();
        sip_set_line_ops(recording_ops());
        sdp_working_ptime_restore();
        struct phone *phone = &w->app.phone;
        phone->server_addr.sin_family = AF_INET;
        inet_pton(AF_INET, "203.0.113.5", &phone->server_addr.sin_addr);
        phone->server_addr.sin_port = htons(5060);
        sip_fd = w->capture_sip();
        struct line *l = w->add_line();
        l->line_id = 1;
        ui_fd = w->capture_line(l);
        link_media(l);
        l->nm_state = LS_IDLE;
        snprintf(w->app.last_source, sizeof(w->app.last_source), "127.0.0.1:5070");
    }

    void TearDown() override
    {
        osip_t *osip = w->app.phone.osip;
        for (osip_list_t *list : {&osip->osip_ist_transactions, &osip->osip_nist_transactions,
                                  &osip->osip_ict_transactions, &osip->osip_nict_transactions}) {
            while (osip_list_size(list) > 0) {
                osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(list, 0));
                osip_remove_transaction(osip, tr);
                // What a cancelled INVITE kept goes with it, as when the
                // phone frees an ended transaction.
                invite_cancelled_forget(tr);
                osip_transaction_free(tr);
            }
        }
        while (w->app.phone.finished_trans.count > 0)
            klist_pop(&w->app.phone.finished_trans);
        w.reset();
        app_bind_seams();
        mgsim_env::TearDown();
    }

    void link_media(struct line *l)
    {
        l->mg_addr = strdup("unix:/tmp/mg0");
        l->mg_client = create_mgcli(l->mg_addr);
        ASSERT_NE(l->mg_client, nullptr);
        l->gateway_info = mg_getinfo(l->mg_client);
        line_media_init(l);
    }

    struct line *line() { return w->line; }

    // A second idle line of the group, with its own link and media.
    struct line *add_line(int id)
    {
        struct line *l = w->add_line();
        l->line_id = id;
        w->capture_line(l);
        link_media(l);
        l->nm_state = LS_IDLE;
        return l;
    }

    void run()
    {
        osip_t *osip = w->app.phone.osip;
        for (int i = 0; i < 3; i++) {
            osip_ict_execute(osip);
            osip_nict_execute(osip);
            osip_ist_execute(osip);
            osip_nist_execute(osip);
        }
    }

    // Hands the request to the stack as the transport does; the new server
    // transaction, or null when it went to an existing one.
    osip_transaction_t *deliver(const std::string &text)
    {
        osip_event_t *evt = sip_parse(text.data(), text.size());
        EXPECT_NE(evt, nullptr) << text;
        if (!evt)
            return nullptr;
        osip_t *osip = w->app.phone.osip;
        if (osip_find_transaction_and_add_event(osip, evt) == 0) {
            run();
            return nullptr;
        }
        osip_transaction_t *tr = osip_create_transaction(osip, evt);
        EXPECT_NE(tr, nullptr);
        if (!tr) {
            osip_event_free(evt);
            return nullptr;
        }
        sip_trans_set_timers(tr);
        osip_transaction_set_reserved1(tr, &w->app);
        osip_transaction_add_event(tr, evt);
        run();
        return tr;
    }
    osip_transaction_t *deliver(const request &r) { return deliver(r.text()); }

    // The answers sent since the last call.
    std::vector<answer> answers()
    {
        std::vector<answer> out;
        std::vector<sipworld::world::datagram> all = w->queued(sip_fd);
        for (size_t i = answers_read; i < all.size(); i++) {
            answer a;
            a.text = all[i].data;
            if (a.text.rfind("SIP/2.0 ", 0) == 0)
                a.status = atoi(a.text.c_str() + 8);
            out.push_back(a);
        }
        answers_read = all.size();
        return out;
    }

    std::vector<int> statuses()
    {
        std::vector<int> out;
        for (const answer &a : answers())
            out.push_back(a.status);
        return out;
    }

    // Words for a line's controller since the last call (the first line by
    // default).
    std::vector<std::string> words(struct line *l = nullptr)
    {
        std::vector<std::string> out;
        std::vector<sipworld::world::datagram> all = w->queued((l ? l : line())->ui_fd);
        size_t from = l ? 0 : words_read;
        for (size_t i = from; i < all.size(); i++) {
            std::string word = all[i].data;
            if (!word.empty() && word.back() == '\0')
                word.pop_back();
            out.push_back(word);
        }
        if (!l)
            words_read = all.size();
        return out;
    }

    std::vector<int> raised_on(struct line *l)
    {
        std::vector<int> out;
        for (const raised &r : events())
            if (r.line == l)
                out.push_back(r.event);
        return out;
    }

    // Names of the media-daemon requests so far, in order, and "close" for
    // a connection the client closed (a call's session ends so).
    std::vector<std::string> mg_requests()
    {
        std::vector<std::string> out;
        std::regex req("\"req\": \"([a-z_]+)\"");
        for (const std::string &l : records()) {
            std::smatch m;
            if (std::regex_search(l, m, req) && m[1] != "info")
                out.push_back(m[1]);
            else if (l.find("\"event\": \"close\"") != std::string::npos)
                out.push_back("close");
        }
        return out;
    }

    // A ringing incoming call on the first line (100 and 180 read away).
    struct call *ring(const request &r)
    {
        deliver(r);
        answers();
        words();
        return line()->cur_call;
    }

    // The second caller's INVITE (another Call-ID, tag and branch).
    static request second_call()
    {
        request r;
        r.call_id = "c2@127.0.0.1";
        r.from_tag = "far2";
        r.branch = "z9hG4bKb2";
        return r;
    }

    // Delivers the second caller's INVITE while the line has a call: the
    // waiting call it becomes (its answers read away), or null.
    struct call *deliver_waiting(const request &second)
    {
        deliver(second);
        answers();
        return static_cast<struct call *>(klist_first(&line()->pending_calls));
    }
};

} // namespace inworld

#endif
