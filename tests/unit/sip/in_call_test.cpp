// Requests inside a connected outgoing call, against a far end on loopback
// and tools/mgsim: hold and retrieve re-INVITEs (the channel mode first,
// then the offer and its version), their challenges and failures, the T.38
// switch, DTMF in every mode, the hook flash, REFER, and the call a
// received REFER asks for.
#include "call_fixture.h"

#include "sip/ct_session.h"
#include "sip/dtmf.h"
#include "sip/phone_call.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace callworld;

namespace {

// The o= version of an SDP text.
int sdp_version(const std::string &sdp)
{
    std::smatch m;
    std::regex re("o=[^ ]+ [^ ]+ ([0-9]+) ");
    return std::regex_search(sdp, m, re) ? atoi(m[1].str().c_str()) : -1;
}

// Starts every test from an answered outgoing call. SetUp uses fatal assertions, so a test body
// never runs with a null cur_call or an empty invite.
class in_call : public call_world {
protected:
    // The first INVITE as sent, kept because later requests are measured against its CSeq, Call-ID
    // and SDP version.
    std::string invite;

    void SetUp() override
    {
        call_world::SetUp();
        invite = dial();
        ASSERT_FALSE(invite.empty());
        ASSERT_FALSE(connect(invite).empty());
        ASSERT_NE(line->cur_call, nullptr);
        // Drops the events raised while dialing and connecting, so that tests can compare the
        // recorded events with an exact list.
        raised().clear();
    }

    // atoi stops at the blank before the method name, so "1 INVITE" gives 1.
    int invite_cseq() const { return atoi(header(invite, "CSeq").c_str()); }
};

TEST_F(in_call, hold_disables_the_channel_then_offers_the_hold_sdp_and_retrieve_undoes_it)
{
    int version = sdp_version(body(invite));
    // Without this check a missing o= line (-1) would make the later test expect version 0.
    ASSERT_GE(version, 0);
    ASSERT_EQ(phone_reinvite(&app.phone, line, PHONE_REINVITE_HOLD), 0);
    // The channel is off before the re-INVITE leaves.
    EXPECT_EQ(enable_modes(), std::vector<int>({0}));
    std::string hold = expect("INVITE ");
    ASSERT_FALSE(hold.empty());
    // The far end's tag in To shows that the request belongs to the existing dialog and does not
    // start a new one.
    EXPECT_EQ(param(header(hold, "To"), "tag"), "far1");
    EXPECT_EQ(atoi(header(hold, "CSeq").c_str()), invite_cseq() + 1);
    std::string sdp = body(hold);
    EXPECT_NE(sdp.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
    EXPECT_EQ(sdp_version(sdp), version + 1);
    struct call *call = line->cur_call;
    EXPECT_EQ(call->hold_sdp, 1);
    EXPECT_EQ(call->reinvite_pending, 1);
    ASSERT_NE(call->reinv_trans, nullptr);

    send(answer(hold, 200, "OK", "", "", far_sdp()));
    std::string ack = expect("ACK ");
    ASSERT_FALSE(ack.empty());
    // The ACK repeats the number of the INVITE it answers and changes only the method, so it uses
    // up no CSeq number.
    EXPECT_EQ(header(ack, "CSeq"), std::to_string(invite_cseq() + 1) + " ACK");
    EXPECT_EQ(call->reinv_trans, nullptr);
    // A hold that succeeds raises no line event; only the failures tested below do.
    EXPECT_TRUE(raised().empty());

    ASSERT_EQ(phone_reinvite(&app.phone, line, PHONE_REINVITE_RETRIEVE), 0);
    // The list runs on from the start of the test: the 0 is from the hold, the 1 from the
    // retrieve.
    EXPECT_EQ(enable_modes(), std::vector<int>({0, 1}));
    std::string back = expect("INVITE ");
    ASSERT_FALSE(back.empty());
    sdp = body(back);
    EXPECT_NE(sdp.find("a=sendrecv"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("0.0.0.0"), std::string::npos) << sdp;
    // The version rises by one with each changed offer. If the call began with 1, the hold carries
    // 2 and the retrieve 3.
    EXPECT_EQ(sdp_version(sdp), version + 2);
    // Plus two, not three, because the ACK in between reused the hold's number.
    EXPECT_EQ(atoi(header(back, "CSeq").c_str()), invite_cseq() + 2);
}

TEST_F(in_call, challenged_hold_is_sent_again_with_the_hold_sdp)
{
    ASSERT_EQ(phone_reinvite(&app.phone, line, PHONE_REINVITE_HOLD), 0);
    std::string hold = expect("INVITE ");
    ASSERT_FALSE(hold.empty());
    // The 401 ends the first re-INVITE. Its credentials have to go out in a new INVITE that still
    // makes the same offer.
    send(answer(hold, 401, "Unauthorized", "",
                "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"));
    std::string again = expect("INVITE ");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(param(header(again, "To"), "tag"), "far1"); // still in the dialog
    EXPECT_NE(header(again, "Authorization").find("nonce=\"n1\""), std::string::npos);
    // The body is checked again because a retry that fell back to the normal offer would take the
    // call off hold unnoticed.
    std::string sdp = body(again);
    EXPECT_NE(sdp.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
    struct call *call = line->cur_call;
    // Once the retry is out, the pending mark, the hold mark and the challenge count are all back
    // to zero, while reinv_trans is set because the retry still awaits its answer.
    EXPECT_EQ(call->reinvite_pending, 0);
    EXPECT_EQ(call->hold_sdp, 0);
    EXPECT_EQ(call->auth_count, 0);
    EXPECT_NE(call->reinv_trans, nullptr);
    EXPECT_TRUE(raised().empty());
}

TEST_F(in_call, not_acceptable_to_hold_keeps_the_call)
{
    struct call *call = line->cur_call;
    ASSERT_EQ(phone_reinvite(&app.phone, line, PHONE_REINVITE_HOLD), 0);
    std::string hold = expect("INVITE ");
    send(answer(hold, 488, "Not Acceptable Here", ""));
    // A 488 refuses only the new offer, so the event differs from the one a 500 raises, and both
    // the call and its media session stay.
    EXPECT_EQ(events_of(line), std::vector<int>({lne_invite_fail}));
    EXPECT_EQ(line->cur_call, call);
    EXPECT_EQ(wait_count("\"event\": \"close\"", 0), 0);
}

TEST_F(in_call, other_failure_of_a_reinvite_ends_the_call_without_bye)
{
    ASSERT_EQ(phone_reinvite(&app.phone, line, PHONE_REINVITE_HOLD), 0);
    std::string hold = expect("INVITE ");
    send(answer(hold, 500, "Server Internal Error", ""));
    // This event goes with the loss of the call: cur_call becomes null and the media session is
    // closed, so a call pointer taken earlier must not be used after this answer.
    EXPECT_EQ(events_of(line), std::vector<int>({lne_reinvite_fail}));
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(sessions_closed(), 1);
    // An empty string means that nothing arrived within the shorter wait.
    EXPECT_EQ(expect("BYE ", 300), "");
}

TEST_F(in_call, t38_reinvite_switches_the_channel_on_its_200)
{
    line->t38_enable = 1;
    ASSERT_EQ(phone_reinvite(&app.phone, line, PHONE_REINVITE_T38), 0);
    struct call *call = line->cur_call;
    // Set while the fax offer is out and cleared again by its 200, as checked below.
    EXPECT_EQ(call->t38_flag, 1);
    std::string fax = expect("INVITE ");
    ASSERT_FALSE(fax.empty());
    EXPECT_NE(body(fax).find("m=image "), std::string::npos) << body(fax);
    EXPECT_EQ(enable_modes(), std::vector<int>({0}));
    std::string t38 = "v=0\r\no=far 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=image 42000 udptl t38\r\na=T38FaxVersion:0\r\na=T38FaxMaxDatagram:320\r\n"
                      "a=T38FaxUdpEC:t38UDPRedundancy\r\n";
    send(answer(fax, 200, "OK", "", "", t38));
    EXPECT_FALSE(expect("ACK ").empty());
    // The session is opened anew, set up for fax and enabled.
    EXPECT_EQ(sessions_closed(), 1);
    EXPECT_EQ(call->t38_flag, 0);
    EXPECT_EQ(enable_modes(), std::vector<int>({0, 1}));
    std::vector<std::string> sets = mg_requests(5);
    ASSERT_FALSE(sets.empty());
    // The hex is the text with its closing zero byte, seven bytes in all. The last such request is
    // the one that counts, as the voice session may have made earlier ones.
    EXPECT_NE(sets.back().find("74333866617800"), std::string::npos) << sets.back(); // "t38fax"
}

// --- DTMF ----------------------------------------------------------------------

struct dtmf_case {
    const char *name;
    // As the table shows, 0 sends nothing, 1 hands the key to the media daemon, 2 sends a text
    // INFO and 3 sends an INFO with a four-byte telephone event.
    int global_mode;     // "obddtmf"
    // 0 leaves the choice to the global mode; 2 selects the text INFO even where the global mode
    // is 3.
    int call_mode;       // the call's outband_dtmf_type
    const char *keys;
    // What phone_dtmf returns. In-band mode gives 0 although nothing is sent; a key the mode
    // cannot carry gives -1.
    int result;
    const char *type;    // Content-Type of the INFO, null: no INFO
    // A std::string, since telephone events contain zero bytes. The table passes the length 4 for
    // them; without it the "0" row would be empty and the "#" row two bytes long.
    std::string body;    // its body
    const char *mg_hex;  // the media-gateway event request, null: none
};

const dtmf_case kDtmf[] = {
    {"text_info", 2, 0, "5", 0, "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", nullptr},
    {"text_info_for_star", 2, 0, "*", 0, "application/dtmf-relay", "Signal=*\r\nDuration=160\r\n",
     nullptr},
    {"only_the_first_key", 2, 0, "12", 0, "application/dtmf-relay",
     "Signal=1\r\nDuration=160\r\n", nullptr},
    {"telephone_event_for_hash", 3, 0, "#", 0, "audio/telephone-event",
     std::string("\x0b\x07\x00\xa0", 4), nullptr},
    {"telephone_event_for_zero", 3, 0, "0", 0, "audio/telephone-event",
     std::string("\x00\x07\x00\xa0", 4), nullptr},
    // code 13, type 6, channel 1, 2 bytes: payload type 101 and the key "5"
    {"media_daemon_event", 1, 0, "5", 0, nullptr, "", "0d0601000000020065" "35"},
    {"media_daemon_sends_a_blank", 1, 0, " ", 0, nullptr, "", "0d0601000000020065" "20"},
    {"in_band_sends_nothing", 0, 0, "5", 0, nullptr, "", nullptr},
    {"letter_is_refused", 2, 0, "A", -1, nullptr, "", nullptr},
    {"blank_has_no_telephone_event", 3, 0, " ", -1, nullptr, "", nullptr},
    {"far_end_accepting_dtmf_relay_wins", 3, 2, "7", 0, "application/dtmf-relay",
     "Signal=7\r\nDuration=160\r\n", nullptr},
};

// Each table row runs as its own test, with a freshly connected call from in_call.
class in_call_dtmf : public in_call, public ::testing::WithParamInterface<dtmf_case> {};

TEST_P(in_call_dtmf, relays_the_first_key_by_the_calls_mode)
{
    const dtmf_case &c = GetParam();
    gi_outband_dtmf_type = c.global_mode;
    line->cur_call->outband_dtmf_type = c.call_mode;
    // The line owns this string on the heap, so the old one is freed and the table's literal is
    // copied, not assigned.
    free(line->dial_number);
    line->dial_number = strdup(c.keys);
    // mg_requests returns all requests with code 13 so far, hence the count before the key is
    // sent.
    int before = static_cast<int>(mg_requests(13).size());
    EXPECT_EQ(phone_dtmf(&app.phone, line), c.result);
    // Rows that expect no INFO wait only briefly, as they have to sit out the whole time.
    std::string info = expect("INFO ", c.type ? CALL_WAIT_MS : 200);
    if (c.type) {
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(header(info, "Content-Type"), c.type);
        EXPECT_EQ(header(info, "Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(body(info), c.body);
    } else {
        EXPECT_EQ(info, "");
    }
    std::vector<std::string> events = mg_requests(13);
    if (c.mg_hex) {
        // Fatal, so that back() below is never called on an empty list.
        ASSERT_EQ(static_cast<int>(events.size()), before + 1);
        EXPECT_EQ(events.back(), c.mg_hex);
    } else {
        EXPECT_EQ(static_cast<int>(events.size()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(table, in_call_dtmf, ::testing::ValuesIn(kDtmf),
                         param_name());

TEST(dtmf, event_packets_grow_and_end)
{
    struct rfc2833_event *event = rfc2833_create_event('#');
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->event, 11);
    EXPECT_EQ(event->volume, 7);
    // The duration grows by 160 for three packets and then stands still: the third is the first
    // end packet and the last two repeat it.
    const int durations[] = {160, 320, 480, 480, 480};
    // 0x87 is the end bit 0x80 together with volume 7.
    const unsigned char flags[] = {0x07, 0x07, 0x87, 0x87, 0x87};
    for (int i = 0; i < 5; i++) {
        unsigned char buf[4] = {0xff, 0xff, 0xff, 0xff};
        int len = 0;
        EXPECT_EQ(rfc2833_fill_buffer(event, buf, &len), durations[i]) << i;
        EXPECT_EQ(len, 4);
        EXPECT_EQ(buf[0], 11);
        EXPECT_EQ(buf[1], flags[i]) << i;
        // The duration is in network byte order: 480 arrives as 0x01 and 0xe0.
        EXPECT_EQ(buf[2] << 8 | buf[3], durations[i]) << i;
    }
    unsigned char buf[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    int len = 0;
    // After the fifth packet the event is used up: the call returns -1 and leaves the buffer as it
    // was.
    EXPECT_EQ(rfc2833_fill_buffer(event, buf, &len), -1);
    EXPECT_EQ(buf[0], 0xaa);
    rfc2833_destroy(event);
    EXPECT_EQ(rfc2833_create_event('A'), nullptr);
    EXPECT_EQ(rfc2833_create_event('\0'), nullptr);
    struct rfc2833_event *star = rfc2833_create_event('*');
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(star->event, 10);
    rfc2833_destroy(star);
}

// --- flash, REFER, the call a REFER asks for ----------------------------------------

TEST_F(in_call, flash_is_an_info_with_the_broadsoft_event)
{
    ASSERT_EQ(phone_flashhook(&app.phone, line), 0);
    std::string info = expect("INFO ");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(header(info, "Content-Type"), "application/broadsoft");
    EXPECT_EQ(body(info), "event flashhook\r\n");
    EXPECT_EQ(param(header(info, "To"), "tag"), "far1");
}

TEST_F(in_call, refer_to_a_bare_number_goes_through_the_proxy)
{
    char target[] = "3003";
    ASSERT_EQ(phone_refer(&app.phone, line->cur_call, target, nullptr, nullptr), 0);
    std::string refer = expect("REFER ");
    ASSERT_FALSE(refer.empty());
    // A bare number has no host of its own, so "3003" is completed with scheme and host.
    EXPECT_NE(header(refer, "Refer-to").find("sip:3003@" + far_host()), std::string::npos)
        << header(refer, "Refer-to");
    EXPECT_EQ(param(header(refer, "To"), "tag"), "far1");
}

TEST_F(in_call, refer_with_replaces_carries_it_in_the_target)
{
    char target[] = "sip:3003@127.0.0.1";
    ASSERT_EQ(phone_refer(&app.phone, line->cur_call, target, "abc@h;to-tag=1;from-tag=2", nullptr),
              0);
    std::string refer = expect("REFER ");
    ASSERT_FALSE(refer.empty());
    std::string to = header(refer, "Refer-to");
    EXPECT_NE(to.find("?Replaces="), std::string::npos) << to;
    // The value travels inside a URI, so its "@" has to be escaped as %40.
    EXPECT_NE(to.find("abc%40h"), std::string::npos) << to;
}

TEST_F(in_call, call_asked_for_by_a_refer_gets_a_session_and_disables_the_first_channel)
{
    struct call *first = line->cur_call;
    std::string refer_to = "<sip:4004@" + far_host() + ">";
    ASSERT_EQ(phone_transfer_invite(&app.phone, line, refer_to.c_str()), 0);
    EXPECT_EQ(line->cur_call, first); // the REFER's call stays current
    EXPECT_EQ(enable_modes(), std::vector<int>({0}));
    struct ct_session *session = static_cast<struct ct_session *>(klist_first(&line->ct_sessions));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->role, 1);
    EXPECT_EQ(session->state, ct_connecting);
    EXPECT_EQ(session->first_call, first);
    ASSERT_NE(session->second_call, nullptr);
    std::string target = expect("INVITE sip:4004@");
    ASSERT_FALSE(target.empty());
    // A different Call-ID shows that this INVITE opens a new dialog and is no re-INVITE of the
    // first call.
    EXPECT_NE(header(target, "Call-ID"), header(invite, "Call-ID"));

    // Its 200 is ACKed once, and the new call becomes the line's (the
    // session's outcome is tested with the session).
    struct call *second = session->second_call;
    // Until this answer the first call is current; the 200 makes the second call current and
    // stores its SDP.
    send(answer(target, 200, "OK", "t4", "", far_sdp("127.0.0.1", 43000)));
    std::string ack = expect("ACK ");
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(header(ack, "Call-ID"), header(target, "Call-ID"));
    EXPECT_EQ(param(header(ack, "To"), "tag"), "t4");
    EXPECT_EQ(line->cur_call, second);
    EXPECT_NE(second->remote_sdp, nullptr);
    EXPECT_EQ(expect("ACK ", 300), "");
}

TEST_F(in_call, refused_call_of_a_refer_ends_its_second_call)
{
    std::string refer_to = "<sip:4004@" + far_host() + ">";
    ASSERT_EQ(phone_transfer_invite(&app.phone, line, refer_to.c_str()), 0);
    struct ct_session *session = static_cast<struct ct_session *>(klist_first(&line->ct_sessions));
    ASSERT_NE(session, nullptr);
    std::string target = expect("INVITE sip:4004@");
    send(answer(target, 486, "Busy Here", "t4"));
    // The session itself is still there after the 486 and only lets go of its second call.
    EXPECT_EQ(session->second_call, nullptr);
    EXPECT_NE(line->cur_call, nullptr);
    // The one closed media session is the second call's; the first call keeps its own.
    EXPECT_EQ(sessions_closed(), 1);
    EXPECT_TRUE(raised().empty());
}

TEST_F(in_call, failed_call_of_a_refer_enables_the_current_channel_again)
{
    // Given before the transfer, because the refusal has to meet the second call's media setup.
    control("refuse 3");
    std::string refer_to = "<sip:4004@" + far_host() + ">";
    EXPECT_EQ(phone_transfer_invite(&app.phone, line, refer_to.c_str()), -1);
    // The first channel was already off when the setup failed. Without the closing 1 the remaining
    // call would stay silent.
    EXPECT_EQ(enable_modes(), std::vector<int>({0, 1}));
    EXPECT_EQ(line->ct_sessions.count, 0);
    EXPECT_EQ(contact->calls, 1); // only the current call
    EXPECT_EQ(expect("INVITE ", 200), "");
}

TEST_F(in_call, refer_to_that_is_not_an_address_is_refused)
{
    EXPECT_EQ(phone_transfer_invite(&app.phone, line, "<<<"), -1);
    EXPECT_EQ(line->ct_sessions.count, 0);
    // The address is rejected before the channel is touched, so unlike the failure above there is
    // no 0 followed by a 1.
    EXPECT_TRUE(enable_modes().empty());
}

} // namespace
