// Set-up of the line state-machine tests: a line of a group under a phone
// and an application record with its timer list, linked to a local socket
// that stands for the line controller and records every word in order, and a
// fake of the phone's operations that records what the handlers ask of the
// SIP side. The wall clock of the handlers is fixed; the timer list's clock
// is stepped through the test clock, so no test waits for a long timer.
#ifndef GW_TESTS_LINE_STATE_FIXTURE_H
#define GW_TESTS_LINE_STATE_FIXTURE_H

#include "line_fixture.h"

#include "gw_clock.h"
#include "line/line_int.h"
#include "line/line_report.h"
#include "runtime/ktimer.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace statetest {

constexpr time_t NOW = 1700000000; // the handlers' wall clock at the start [s]

// The handlers' wall clock; a test moves it on its own.
inline time_t &wall()
{
    static time_t now = NOW;
    return now;
}

// What the fake phone was asked, in order ("invite 12", "cancel", ...), and
// the results it gives.
struct fake_phone {
    std::vector<std::string> calls;
    int invite_rc = 0;
    int reinvite_rc = 0;
    int cancel_rc = 0;
    int bye_rc = 0;
    int refer_rc = 0;
    int flashhook_rc = 0;
    // What the last REFER carried: its Replaces and request URI ("-" for
    // none) and its call; and the line's current call at the last re-INVITE.
    std::string refer_replaces;
    std::string refer_uri;
    struct call *refer_call = nullptr;
    struct call *reinvite_call = nullptr;
};

inline fake_phone &fake()
{
    static fake_phone f;
    return f;
}

inline void note(const std::string &what)
{
    fake().calls.push_back(what);
}

// Ends a call as the phone's BYE and CANCEL do: the record goes and the
// line forgets it.
inline void release(struct call *call)
{
    struct line *line = static_cast<struct line *>(call->hdr.owner);
    if (line && line->cur_call == call)
        line->cur_call = nullptr;
    call_destroy(call);
}

inline int f_invite(struct phone *, struct line *line, char *number)
{
    note(std::string("invite ") + number);
    if (fake().invite_rc == 0)
        line->cur_call = call_create(line);
    return fake().invite_rc;
}
inline int f_connect(struct phone *, struct line *)
{
    note("connect");
    return 0;
}
inline int f_unanswer(struct phone *, struct line *, int status)
{
    note("unanswer " + std::to_string(status));
    return 0;
}
inline int f_bye(struct phone *, struct call *call)
{
    note("bye");
    if (fake().bye_rc == 0)
        release(call);
    return fake().bye_rc;
}
inline int f_cancel(struct phone *, struct call *call)
{
    note("cancel");
    if (fake().cancel_rc == 0)
        release(call);
    return fake().cancel_rc;
}
inline int f_ack(struct phone *, struct call *)
{
    note("ack");
    return 0;
}
inline int f_reinvite(struct phone *, struct line *line, int mode)
{
    note("reinvite " + std::to_string(mode));
    fake().reinvite_call = line ? line->cur_call : nullptr;
    return fake().reinvite_rc;
}
inline int f_refer(struct phone *, struct call *call, char *target, const char *replaces,
                   const char *uri)
{
    note(std::string("refer ") + target);
    fake().refer_replaces = replaces ? replaces : "-";
    fake().refer_uri = uri ? uri : "-";
    fake().refer_call = call;
    return fake().refer_rc;
}
inline int f_dtmf(struct phone *, struct line *line)
{
    note(std::string("dtmf ") + (line->dial_number ? line->dial_number : ""));
    return 0;
}
inline int f_forward(osip_transaction_t *, struct alias *alias, osip_message_t *)
{
    note(std::string("forward ") + (alias && alias->forward_number ? alias->forward_number : "-"));
    return 0;
}
inline int f_init_media(struct phone *, struct call *, int, int)
{
    note("init_media");
    return 0;
}
inline int f_init_t38_media(struct phone *, struct call *, int, uint32_t)
{
    note("init_t38_media");
    return 0;
}
inline int f_set_channel_info(struct phone *, struct call *)
{
    note("set_channel_info");
    return 0;
}
inline int f_set_t38_channel_info(struct phone *, struct call *, uint32_t)
{
    note("set_t38_channel_info");
    return 0;
}
inline int f_enable_media(struct phone *, struct call *)
{
    note("enable_media");
    return 0;
}
inline int f_disable_media(struct phone *, struct call *)
{
    note("disable_media");
    return 0;
}
inline int f_close_media(struct phone *, struct call *)
{
    note("close_media");
    return 0;
}
inline int f_register(struct alias *alias, struct ktimer *)
{
    note("register " + std::to_string(alias->i_id));
    return 0;
}
inline int f_unregister(struct alias *alias, struct ktimer *)
{
    note("unregister " + std::to_string(alias->i_id));
    return 0;
}

inline int f_enable_media_conf(struct phone *, struct call *)
{
    note("enable_media_conf");
    return 0;
}

inline int f_flashhook(struct phone *, struct line *)
{
    note("flashhook");
    return fake().flashhook_rc;
}

inline const struct line_phone_ops fake_ops = {
    f_invite,           f_connect,       f_unanswer,        f_bye,
    f_cancel,           f_ack,           f_reinvite,        f_refer,
    f_dtmf,             f_forward,       f_init_media,      f_init_t38_media,
    f_set_channel_info, f_set_t38_channel_info, f_enable_media, f_disable_media,
    f_close_media,      f_register,      f_unregister,      f_enable_media_conf,
    f_flashhook,
};

// The STATE message of the newui dialect for `text` with the `detail` lines.
inline std::string state(const char *text, const char *detail = "")
{
    char buf[LINE_UI_CCP_SIZE];
    build_state_message(buf, text, detail);
    return buf;
}

inline time_t fixed_clock(void)
{
    return wall();
}

class LineStateTest : public linetest::LineTest {
protected:
    struct group group_;
    struct line *l_ = nullptr;
    int peer_ = -1;

    void SetUp() override
    {
        LineTest::SetUp();
        ktimer_init(&app_.timers, nullptr);
        obj_header_init(&app_.phone.hdr, "phone", &app_, nullptr);
        klist_init(&app_.phone.groups, KLIST_UNSORTED, nullptr, nullptr);
        group_init(&group_, &app_.phone);
        klist_push_back(&app_.phone.groups, &group_);
        l_ = line_create(&group_);
        ASSERT_NE(l_, nullptr);
        l_->line_id = 1;
        l_->ring_type = 1; // an incoming call without Alert-Info
        klist_push_back(&group_.lines, l_);
        peer_ = bind_unix("/tmp/.ippui0");
        l_->ui_addr = strdup("/tmp/.ippui0");
        l_->ui_path = strdup("/tmp/.ippui_cli0");
        ASSERT_EQ(line_connect_ui(l_, &app_.socks), 0);
        words(); // the link's first word
        fake() = fake_phone();
        line_set_phone_ops(&fake_ops);
        wall() = NOW;
        line_clock = fixed_clock;
        line_state_handle = &default_line_state_handle;
    }

    void TearDown() override
    {
        group_destroy(&group_); // the line, its calls and timers
        klist_destroy(&app_.phone.groups);
        ktimer_destroy(&app_.timers);
        line_set_phone_ops(nullptr);
        line_clock = gw_wall_seconds;
        LineTest::TearDown();
    }

    // Every word sent since the last call, in order, without its NUL.
    std::vector<std::string> words()
    {
        pump();
        std::vector<std::string> out;
        char buf[70000];
        for (;;) {
            ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            std::string w(buf, static_cast<size_t>(n));
            if (!w.empty() && w.back() == '\0')
                w.pop_back();
            out.push_back(w);
        }
        return out;
    }

    // A word from the controller, ended by a newline as linectl ends it.
    void word(const std::string &text)
    {
        std::string copy = text + "\n";
        line_ui_process(l_, copy.data());
    }

    void raise(int event) { line_raise_event(l_, event); }

    // The newui call record.
    static std::string info_cdr(const char *direction, const char *number, const char *name,
                                long start, long duration)
    {
        char buf[LINE_UI_CCP_SIZE];
        build_cdr(buf, direction, number, name, start, duration);
        return buf;
    }

    // Moves the timer list's clock `ms` forward and runs what fell due.
    void advance(int64_t ms)
    {
        // The step only grows, for the whole test program: it counts from
        // the one in force, whoever set it.
        int64_t step = gw_clock_step_ms() + ms + 1;
        std::string path = host("/tmp/gw_clock_step");
        std::string tmp = path + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%lld\n", static_cast<long long>(step));
        fclose(f);
        ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
        gw_clock_refresh();
        ktimer_run(&app_.timers);
    }

    // Runs the timers due now (the 0 ms ones) until none is left.
    void run_due()
    {
        for (int i = 0; i < 4; i++)
            advance(0);
    }

    // The delay a line timer was armed with [ms], or -1 when none is armed.
    int64_t armed(ktimer_fn callback)
    {
        for (struct klist_node *n = app_.timers.items.head; n; n = n->next) {
            auto *item = static_cast<struct ktimer_item *>(n->element);
            if (item->callback == callback && item->arg == l_)
                return item->interval_ms;
        }
        return -1;
    }

    // A heap call of the line with a dialog: the far end from `to`, our side
    // the called one when `incoming`.
    struct call *make_call(const char *to = "\"Alice\" <sip:1001@far.example>",
                           const char *call_id = "cid-1", bool incoming = true)
    {
        struct call *call = call_create(l_);
        auto *dialog = static_cast<osip_dialog_t *>(calloc(1, sizeof(osip_dialog_t)));
        osip_to_init(&dialog->remote_uri);
        osip_to_parse(dialog->remote_uri, to);
        dialog->call_id = strdup(call_id);
        dialog->type = incoming ? CALLEE : CALLER;
        call->dialog = dialog;
        return call;
    }

    // The line with a current call from `to`, in `state`; words so far dropped.
    struct call *current(int state, const char *to = "\"Alice\" <sip:1001@far.example>",
                         bool incoming = true)
    {
        l_->cur_call = make_call(to, "cid-1", incoming);
        l_->nm_state = state;
        words();
        return l_->cur_call;
    }

    // An account of the group with `i_id`, registered or not.
    struct alias *account(int i_id, int registered)
    {
        struct alias *alias = alias_create(&group_);
        alias->i_id = i_id;
        alias->state = registered ? 1 : 0;
        klist_push_back(&group_.aliases, alias);
        return alias;
    }
};

} // namespace statetest

#endif
