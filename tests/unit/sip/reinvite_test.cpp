// Re-INVITEs from the far end of an answered incoming call, through the
// real stack with the media at tools/mgsim: hold (lne_held, the 200 answers
// the hold offer), a re-INVITE without SDP (a fresh offer in the 200, or
// none with "link-test"), an SDP that does not parse (400), a new offer
// (the channel set up again), T.38 on and off, the kept copy that absorbs a
// retransmission, a pending call made current or refused, a 200 that
// cannot be built after the 100 (500); and in tables: the Contact of the 100
// and the 200, the P-Asserted-Identity read again into the call, and the
// line event chosen by the line's state.
#include "incoming_fixture.h"

#include "net/resend.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace inworld;

namespace {

const char *const kT38Offer = "v=0\r\no=far 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                              "t=0 0\r\nm=image 42000 udptl t38\r\na=T38FaxVersion:0\r\n"
                              "a=T38FaxMaxDatagram:320\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n";

// A hook on the events the SIP side raises (the recording seam's).
std::function<void(struct line *, int)> &on_event()
{
    static std::function<void(struct line *, int)> hook;
    return hook;
}

int record_and_hook(struct line *line, int event)
{
    record_event(line, event);
    if (on_event())
        on_event()(line, event);
    return 0;
}

class reinvite : public incoming {
protected:
    struct call *call = nullptr;
    int cseq = 2;
    struct line_ops ops;

    void SetUp() override
    {
        incoming::SetUp();
        on_event() = nullptr;
        ops = *recording_ops();
        ops.raise_event = record_and_hook;
        sip_set_line_ops(&ops);
        request r;
        r.content_type = "application/sdp";
        r.body = offer();
        call = ring(r);
        ASSERT_NE(call, nullptr);
        line()->nm_state = LS_CONNECTED; // as the line's answer leaves it
        events().clear();
    }

    void TearDown() override
    {
        on_event() = nullptr;
        incoming::TearDown();
    }

    // A re-INVITE of the far end in the call's dialog.
    request re(const std::string &sdp, const char *type = "application/sdp")
    {
        request r;
        r.to_tag = call->dialog->local_tag;
        r.cseq = cseq++;
        r.branch = "z9hG4bKre" + std::to_string(r.cseq);
        if (!sdp.empty()) {
            r.content_type = type;
            r.body = sdp;
        }
        return r;
    }

    std::vector<answer> reinvited(const request &r)
    {
        deliver(r);
        return answers();
    }

    // Answers handed to the server transactions and not yet sent (the
    // stack sends them when it runs the transactions again).
    size_t answers_queued()
    {
        size_t queued = 0;
        osip_list_t *ist = &w->app.phone.osip->osip_ist_transactions;
        for (int i = 0; i < osip_list_size(ist); i++) {
            osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(ist, i));
            if (tr->transactionff)
                queued += static_cast<size_t>(osip_fifo_size(tr->transactionff));
        }
        return queued;
    }
};

std::vector<int> statuses_of(const std::vector<answer> &got)
{
    std::vector<int> out;
    for (const answer &a : got)
        out.push_back(a.status);
    return out;
}

TEST_F(reinvite, hold_offer_raises_held_and_is_answered)
{
    sdp_message_t *before = call->remote_sdp;
    std::string hold = offer("0.0.0.0") + "a=sendonly\r\n";
    std::vector<answer> got = reinvited(re(hold));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_held}));
    EXPECT_EQ(call->remote_sdp, before); // the call keeps the offer it runs on
    // No tag added: the To is the dialog's.
    EXPECT_EQ(got[1].to_tag(), call->dialog->local_tag);
    EXPECT_FALSE(got[1].header("Contact").empty());
    EXPECT_EQ(got[1].header("Content-Type"), "application/sdp");
    EXPECT_NE(got[1].body().find("m=audio "), std::string::npos) << got[1].body();
}

TEST_F(reinvite, without_sdp_is_answered_with_a_fresh_offer)
{
    std::vector<std::string> before = mg_requests();
    std::vector<answer> got = reinvited(re(""));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(call->remote_sdp, nullptr);
    EXPECT_EQ(call->i_sdp_flag, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_refresh}));
    EXPECT_NE(got[1].body().find("m=audio "), std::string::npos) << got[1].body();
    EXPECT_NE(got[1].body().find("a=rtpmap:"), std::string::npos) << got[1].body();
    // No SDP to apply: the channel is not touched.
    EXPECT_EQ(mg_requests(), before);
}

TEST_F(reinvite, without_sdp_and_link_test_is_answered_without_body)
{
    gi_link_test = 1;
    std::vector<answer> got = reinvited(re(""));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(got[1].header("Content-Length"), "0");
    EXPECT_EQ(got[1].body(), "");
}

TEST_F(reinvite, sdp_that_does_not_parse_is_answered_400)
{
    std::vector<answer> got = reinvited(re("this is no sdp\r\n"));
    ASSERT_EQ(statuses_of(got), std::vector<int>({400}));
    EXPECT_FALSE(got[0].to_tag().empty());
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_retrieve_fail}));
    EXPECT_EQ(line()->cur_call, call);
}

TEST_F(reinvite, new_offer_sets_up_the_channel_again_and_refreshes)
{
    std::string moved = offer();
    moved.replace(moved.find("m=audio 40000"), 13, "m=audio 41000");
    std::vector<std::string> before = mg_requests();
    std::vector<answer> got = reinvited(re(moved));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_refresh}));
    ASSERT_NE(call->remote_sdp, nullptr);
    EXPECT_STREQ(sdp_message_m_port_get(call->remote_sdp, 0), "41000");
    std::vector<std::string> after = mg_requests();
    std::vector<std::string> added(after.begin() + before.size(), after.end());
    // disabled, set up from the answer, enabled again (then the
    // telephone-event update)
    ASSERT_GE(added.size(), 3u);
    EXPECT_EQ(added[0], "set_channel_enable");
    EXPECT_EQ(added[1], "set_channel_info");
    EXPECT_EQ(added[2], "set_channel_enable");
}

TEST_F(reinvite, t38_offer_opens_the_channel_again_for_fax_and_audio_takes_it_back)
{
    line()->t38_enable = 1;
    std::vector<answer> got = reinvited(re(kT38Offer));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_NE(got[1].body().find("m=image "), std::string::npos) << got[1].body();
    std::vector<std::string> w = words();
    EXPECT_NE(std::find(w.begin(), w.end(), "T38"), w.end());
    std::vector<std::string> mg = mg_requests();
    EXPECT_NE(std::find(mg.begin(), mg.end(), "close"), mg.end()); // the old session ended
    EXPECT_EQ(call->t38_flag, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_refresh}));

    got = reinvited(re(offer()));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_NE(got[1].body().find("m=audio "), std::string::npos) << got[1].body();
}

TEST_F(reinvite, t38_offer_on_a_line_without_t38_is_an_ordinary_offer)
{
    line()->t38_enable = 0;
    reinvited(re(kT38Offer));
    std::vector<std::string> w = words();
    EXPECT_EQ(std::find(w.begin(), w.end(), "T38"), w.end());
    std::vector<std::string> mg = mg_requests();
    EXPECT_EQ(std::find(mg.begin(), mg.end(), "close"), mg.end());
}

// The re-INVITE answered is kept 10 s: the receive filter absorbs its
// retransmission before the stack sees it.
TEST_F(reinvite, retransmission_within_10s_is_absorbed)
{
    request r = re(offer("0.0.0.0"));
    ASSERT_EQ(statuses_of(reinvited(r)).size(), 2u);
    std::string text = r.text();
    osip_event_t *evt = sip_parse(text.data(), text.size());
    ASSERT_NE(evt, nullptr);
    EXPECT_NE(transport_rerecv_filter(&w->app, evt), 0);
    osip_event_free(evt);
}

TEST_F(reinvite, on_a_held_pending_call_makes_it_current)
{
    line()->cur_call = nullptr;
    call->flags = CALL_FLAG_HELD;
    klist_push_back(&line()->pending_calls, call);
    line()->nm_state = LS_HOLDING;
    std::vector<answer> got = reinvited(re(offer()));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(line()->cur_call, call);
    EXPECT_EQ(line()->pending_calls.count, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_retrieve}));
}

TEST_F(reinvite, on_a_pending_call_while_another_is_current_is_refused)
{
    struct call *other = call_create(line());
    line()->cur_call = other;
    klist_push_back(&line()->pending_calls, call);
    std::vector<answer> got = reinvited(re(offer()));
    ASSERT_EQ(statuses_of(got), std::vector<int>({403}));
    EXPECT_TRUE(raised_on(line()).empty());
    EXPECT_EQ(line()->cur_call, other);
}

// The 100 went out: when the 200 cannot be built the transaction still
// ends, with a 500.
TEST_F(reinvite, two_hundred_that_cannot_be_built_is_replaced_by_500)
{
    struct alias *numberless = alias_create(w->group);
    struct alias *own = call->alias;
    on_event() = [this, numberless](struct line *, int event) {
        if (event == lne_refresh)
            call->alias = numberless; // no number for the 200's Contact
    };
    std::vector<answer> got = reinvited(re(offer()));
    call->alias = own;
    alias_destroy(numberless);
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 500}));
    EXPECT_EQ(got[1].text.substr(0, got[1].text.find("\r\n")), "SIP/2.0 500 Server Internal Error");
    EXPECT_EQ(got[1].header("Content-Length"), "0");
}

// --- the Contact of the 100 and the 200 ---------------------------------------

// Whose number the answers' Contact gives: the call's account, or the
// group's first account when the call has none.
enum contact_owner { CALL_ACCOUNT, OTHER_ACCOUNT, NO_ACCOUNT };

struct contact_case {
    const char *name;
    contact_owner owner;
    const char *contact;
};

const contact_case kContactCases[] = {
    {"the_calls_account", CALL_ACCOUNT, "<sip:1001@192.0.2.10:5060>"},
    {"another_account_of_the_call", OTHER_ACCOUNT, "<sip:3003@192.0.2.10:5060>"},
    {"no_account_gives_the_groups_first", NO_ACCOUNT, "<sip:1001@192.0.2.10:5060>"},
};

void PrintTo(const contact_case &c, std::ostream *os)
{
    *os << c.name;
}

class reinvite_contact : public reinvite, public ::testing::WithParamInterface<contact_case> {};

TEST_P(reinvite_contact, of_the_trying_and_the_ok)
{
    const contact_case &c = GetParam();
    struct alias *own = call->alias;
    struct alias *other = nullptr;
    if (c.owner == OTHER_ACCOUNT) {
        other = alias_create(w->group); // not on the group's list
        sipworld::make_contact(other, "3003", "user3", "secret3", "");
        call->alias = other;
    } else if (c.owner == NO_ACCOUNT) {
        call->alias = nullptr;
    }
    std::vector<answer> got = reinvited(re(offer()));
    call->alias = own;
    if (other)
        alias_destroy(other);
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(got[0].header("Contact"), c.contact);
    EXPECT_EQ(got[0].count("Contact"), 1);
    EXPECT_EQ(got[1].header("Contact"), c.contact);
    EXPECT_EQ(got[1].count("Contact"), 1);
    // No tag added to the 100's To either: the dialog's.
    EXPECT_EQ(got[0].to_tag(), call->dialog->local_tag);
}

INSTANTIATE_TEST_SUITE_P(table, reinvite_contact, ::testing::ValuesIn(kContactCases),
                         param_name());

// --- the identity read again ------------------------------------------------------

const char *const kNoSdp = "";
const char *const kGarbage = "this is no sdp\r\n";
const char *const kNewIdentity = "P-Asserted-Identity: \"New Name\" <sip:3003@127.0.0.1>\r\n";

struct identity_case {
    const char *name;
    const char *headers; // header lines of the re-INVITE
    const char *sdp;     // null: an ordinary offer
    int status;          // the first answer
    const char *user;    // null: none
    const char *display; // null: none
};

// The call holds "2002" / "Far End" (and a Remote-Party-ID display) before.
const identity_case kIdentityCases[] = {
    {"new_name_and_user_replace_the_old", kNewIdentity, nullptr, 100, "3003", "New Name"},
    {"user_without_name_clears_the_old_name", "P-Asserted-Identity: <sip:3003@127.0.0.1>\r\n",
     nullptr, 100, "3003", nullptr},
    {"name_without_sip_user_clears_the_old_user",
     "P-Asserted-Identity: \"Only Name\" <tel:3003>\r\n", nullptr, 100, nullptr, "Only Name"},
    {"space_after_sip_is_skipped", "P-Asserted-Identity: <sip: 3003@127.0.0.1>\r\n", nullptr, 100,
     "3003", nullptr},
    {"without_the_header_the_old_texts_stay", "", nullptr, 100, "2002", "Far End"},
    {"remote_party_id_is_not_read_again", "Remote-Party-ID: \"Other\" <sip:4004@127.0.0.1>\r\n",
     nullptr, 100, "2002", "Far End"},
    {"read_again_for_a_reinvite_without_sdp", kNewIdentity, kNoSdp, 100, "3003", "New Name"},
    {"not_read_when_the_sdp_does_not_parse", kNewIdentity, kGarbage, 400, "2002", "Far End"},
};

void PrintTo(const identity_case &c, std::ostream *os)
{
    *os << c.name;
}

class reinvite_identity : public reinvite, public ::testing::WithParamInterface<identity_case> {};

std::string text_or_none(const char *text)
{
    return text ? std::string(text) : std::string("(none)");
}

TEST_P(reinvite_identity, on_the_call)
{
    const identity_case &c = GetParam();
    sipworld::set_text(&call->pai_user, "2002");
    sipworld::set_text(&call->pai_display, "Far End");
    sipworld::set_text(&call->rpid_display, "Far RPID");
    request r = re(c.sdp ? c.sdp : offer());
    r.extra = c.headers;
    std::vector<answer> got = reinvited(r);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].status, c.status);
    EXPECT_EQ(text_or_none(call->pai_user), text_or_none(c.user));
    EXPECT_EQ(text_or_none(call->pai_display), text_or_none(c.display));
    EXPECT_STREQ(call->rpid_display, "Far RPID");
    EXPECT_EQ(line()->cur_call, call);
}

INSTANTIATE_TEST_SUITE_P(table, reinvite_identity, ::testing::ValuesIn(kIdentityCases),
                         param_name());

// --- the line event by the line's state ---------------------------------------------

const int kStays = -1;

struct state_case {
    const char *name;
    int state;
    int state_after; // the line's state once it took the first event, or kStays
    std::vector<int> events;
    bool after_ok;      // the event comes after the 200, not before it
    bool takes_offer;   // the re-INVITE's SDP becomes the call's remote_sdp
    bool enables_first; // the call's channel is enabled before anything else
};

const state_case kStateCases[] = {
    {"dial_enables_and_retrieves", LS_DIAL, kStays, {lne_retrieve}, false, false, true},
    {"dial_then_connected_refreshes", LS_DIAL, LS_CONNECTED, {lne_retrieve, lne_refresh}, false,
     true, true},
    {"dial_then_call_end_retrieves_again", LS_DIAL, LS_CALL_END, {lne_retrieve, lne_retrieve},
     false, false, true},
    {"idle_retrieves", LS_IDLE, kStays, {lne_retrieve}, false, false, false},
    {"call_end_retrieves", LS_CALL_END, kStays, {lne_retrieve}, false, false, false},
    {"held_retrieves", LS_HELD, kStays, {lne_retrieve}, false, false, false},
    {"held_on_dialing_retrieves", LS_HELD_ON_DIALING, kStays, {lne_retrieve}, false, false, false},
    {"held_on_remote_ringing_retrieves_after_the_ok", LS_HELD_ON_REMOTE_RINGING, kStays,
     {lne_retrieve}, true, true, false},
    {"ringing_hears_nothing", LS_RINGING, kStays, {}, false, false, false},
    {"remote_ringing_hears_nothing", LS_REMOTE_RINGING, kStays, {}, false, false, false},
};

void PrintTo(const state_case &c, std::ostream *os)
{
    *os << c.name;
}

class reinvite_state : public reinvite, public ::testing::WithParamInterface<state_case> {};

TEST_P(reinvite_state, chooses_the_line_event)
{
    const state_case &c = GetParam();
    line()->nm_state = c.state;
    sdp_message_t *before = call->remote_sdp;
    size_t sent_before = w->queued(sip_fd).size();
    std::vector<size_t> given_at; // the answers given when each event came
    on_event() = [&](struct line *l, int) {
        given_at.push_back(w->queued(sip_fd).size() - sent_before + answers_queued());
        if (given_at.size() == 1 && c.state_after != kStays)
            l->nm_state = c.state_after;
    };
    std::string moved = offer();
    moved.replace(moved.find("m=audio 40000"), 13, "m=audio 41000");
    std::vector<std::string> mg_before = mg_requests();
    std::vector<answer> got = reinvited(re(moved));
    on_event() = nullptr;

    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(raised_on(line()), c.events);
    // Only the 100 given when the line hears of it, or the 200 too.
    for (size_t at : given_at)
        EXPECT_EQ(at, c.after_ok ? 2u : 1u);
    if (c.takes_offer) {
        ASSERT_NE(call->remote_sdp, nullptr);
        EXPECT_STREQ(sdp_message_m_port_get(call->remote_sdp, 0), "41000");
    } else {
        EXPECT_EQ(call->remote_sdp, before);
    }
    std::vector<std::string> mg = mg_requests();
    std::vector<std::string> added(mg.begin() + mg_before.size(), mg.end());
    if (c.enables_first) {
        ASSERT_FALSE(added.empty());
        EXPECT_EQ(added[0], "set_channel_enable");
    } else if (!c.takes_offer) {
        EXPECT_EQ(added, std::vector<std::string>()); // the channel is not touched
    }
    EXPECT_EQ(got[1].header("Content-Type"), "application/sdp");
    EXPECT_EQ(line()->cur_call, call);
}

INSTANTIATE_TEST_SUITE_P(table, reinvite_state, ::testing::ValuesIn(kStateCases),
                         param_name());

} // namespace
