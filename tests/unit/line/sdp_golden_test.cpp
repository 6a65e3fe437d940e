// Golden SDP texts: every offer and answer of a line and a call, byte for
// byte, from one table. Each row sets the options, optionally answers an
// earlier offer first (its ptime becomes the working ptime) and places a
// call (the working ptime goes back to the configured one), then runs one
// operation on its input and compares the text that comes out.
#include "sdp_fixture.h"

#include "sip/call_sdp.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace sdptest;

enum sdp_op {
    LINE_ANSWER, // line_create_local_sdp
    CALL_ANSWER, // call_create_local_sdp
    LINE_OFFER,  // line_create_sdp
    CALL_OFFER,  // line_create_sdp_with_call
    LINE_T38,    // line_create_t38_sdp
    CALL_T38,    // call_create_t38_sdp
    HOLD,        // line_create_hold_sdp of the input
};

struct golden_row {
    const char *name;
    sdp_op op;
    int obddtmf;              // "obddtmf"
    int fast_crypt;           // "fast-crypt"
    int ptime;                // configured "ptime", -1 none
    int t38;                  // the line's T.38 switch
    const char *agent;        // the phone's User-Agent text, or null
    const char *before;       // an offer the line answers first, or null
    int placed;               // 1: a call is placed after `before`
    const char *in;           // the offer, or the stored offer of HOLD
    const char *out;          // expected text; null: no SDP
    const char *stored_after; // HOLD: the stored offer afterwards
    int t38_flag;             // the call's t38_flag afterwards
};

// The far end's session lines, and ours (fixed clock, channel 192.0.2.10:20000).
#define PEER "v=0\no=peer 1 1 IN IP4 198.51.100.7\ns=call\nc=IN IP4 198.51.100.7\nt=0 0\n"
#define OURS "v=0\no=QEX 1700000000 1700000000 IN IP4 192.0.2.10\ns=QEX Session\nc=IN IP4 192.0.2.10\nt=0 0\n"
#define TE "a=rtpmap:101 telephone-event/8000\n"
#define FMTP "a=fmtp:101 0-15\n"
#define PCMU_ONLY PEER "m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
#define PTIME_30 PEER "m=audio 4000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=ptime:30\n"
// The line's whole offer: PCMU, G729, PCMA, telephone-event.
#define FULL_OFFER                                                                                 \
    OURS "m=audio 20000 RTP/AVP 0 18 8 101\na=rtpmap:0 PCMU/8000\na=rtpmap:18 G729/8000\n"         \
         "a=rtpmap:8 PCMA/8000\n" TE FMTP
#define STORED                                                                                     \
    "v=0\no=QEX 7 7 IN IP4 192.0.2.10\ns=QEX Session\nc=IN IP4 192.0.2.10\nt=0 0\n"               \
    "m=audio 20000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n" TE FMTP

// name, op, obddtmf, fast, ptime, t38, agent, before, placed, in, out, stored_after, t38_flag
const golden_row rows[] = {
    // --- answers to audio offers
    {"line_pcmu_only_gets_te_rtpmap_not_payload", LINE_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PCMU_ONLY, OURS "m=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n" TE FMTP, nullptr, 0},
    {"call_pcmu_only_gets_te_payload_too", CALL_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0, PCMU_ONLY,
     OURS "m=audio 20000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n" TE FMTP, nullptr, 0},
    {"pcmu_only_without_rfc2833", CALL_ANSWER, 0, 0, -1, 0, nullptr, nullptr, 0, PCMU_ONLY,
     OURS "m=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", nullptr, 0},
    {"offer_order_and_offered_te_kept", LINE_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 8 18 96\na=rtpmap:8 PCMA/8000\na=rtpmap:18 G729a/8000\n"
          "a=rtpmap:96 telephone-event/8000\n",
     OURS "m=audio 20000 RTP/AVP 8 18 101\na=rtpmap:8 PCMA/8000\na=rtpmap:18 G729/8000\n" TE FMTP,
     nullptr, 0},
    {"video_then_audio_answers_audio_alone", LINE_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=video 5000 RTP/AVP 31\na=rtpmap:31 H261/90000\nm=audio 4000 RTP/AVP 18 0\n",
     OURS "m=audio 20000 RTP/AVP 18 0\na=rtpmap:18 G729/8000\na=rtpmap:0 PCMU/8000\n" TE FMTP,
     nullptr, 0},
    {"savp_audio_is_not_the_answered_media", CALL_ANSWER, 0, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/SAVP 0\nm=audio 4002 RTP/AVP 0\n",
     OURS "m=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", nullptr, 0},
    {"image_then_audio_without_t38_ports_the_audio", CALL_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=image 6000 udptl t38\nm=audio 4000 RTP/AVP 8\n",
     OURS "m=image 0 udptl t38\nm=audio 20000 RTP/AVP 8 101\na=rtpmap:8 PCMA/8000\n" TE FMTP,
     nullptr, 0},
    {"line_image_then_audio_without_t38", LINE_ANSWER, 0, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=image 6000 udptl t38\nm=audio 4000 RTP/AVP 0\n",
     OURS "m=image 0 udptl t38\nm=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", nullptr, 0},
    {"te_only_is_refused", LINE_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 101\na=rtpmap:101 telephone-event/8000\n", nullptr, nullptr, 0},
    {"call_te_only_is_refused", CALL_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 96\na=rtpmap:96 telephone-event/8000\n", nullptr, nullptr, 0},
    {"line_no_common_codec_is_refused", LINE_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 3\na=rtpmap:3 GSM/8000\n", nullptr, nullptr, 0},
    {"call_no_common_codec_rejects_every_media", CALL_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 3\na=rtpmap:3 GSM/8000\n", OURS "m=audio 0 RTP/AVP 3\n", nullptr, 0},
    {"video_only_leaves_no_media", CALL_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0,
     PEER "m=video 5000 RTP/AVP 31\n", nullptr, nullptr, 0},
    {"user_agent_names_origin_and_session", CALL_ANSWER, 0, 0, -1, 0, "GW-1", nullptr, 0, PCMU_ONLY,
     "v=0\no=GW-1 1700000000 1700000000 IN IP4 192.0.2.10\ns=GW-1\nc=IN IP4 192.0.2.10\nt=0 0\n"
     "m=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n",
     nullptr, 0},
    {"fast_crypt_key_on_the_answered_media", CALL_ANSWER, 0, 1, -1, 0, nullptr, nullptr, 0,
     PEER "m=image 6000 udptl t38\nk=X-ACrypt\nm=audio 4000 RTP/AVP 0\n",
     OURS "m=image 0 udptl t38\nm=audio 20000 RTP/AVP 0\nk=X-ACrypt\na=rtpmap:0 PCMU/8000\n",
     nullptr, 0},
    {"fast_crypt_other_key_type_no_key", CALL_ANSWER, 0, 1, -1, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 0\nk=clear:abc\n", OURS "m=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n",
     nullptr, 0},

    // --- the working ptime
    {"answer_carries_the_offers_ptime", LINE_ANSWER, 1, 0, -1, 0, nullptr, nullptr, 0, PTIME_30,
     OURS "m=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n" TE FMTP "a=ptime:30\n", nullptr, 0},
    {"later_offer_carries_ptime_30", LINE_OFFER, 1, 0, -1, 0, nullptr, PTIME_30, 0, nullptr,
     FULL_OFFER "a=ptime:30\n", nullptr, 0},
    {"placed_call_drops_ptime_30", LINE_OFFER, 1, 0, -1, 0, nullptr, PTIME_30, 1, nullptr, FULL_OFFER,
     nullptr, 0},
    {"placed_call_back_to_configured_20", LINE_OFFER, 1, 0, 20, 0, nullptr, PTIME_30, 1, nullptr,
     FULL_OFFER "a=ptime:20\n", nullptr, 0},
    {"configured_ptime_until_an_offer_has_one", LINE_OFFER, 1, 0, 20, 0, nullptr, PCMU_ONLY, 0,
     nullptr, FULL_OFFER "a=ptime:20\n", nullptr, 0},
    {"insane_ptime_is_ignored", CALL_ANSWER, 0, 0, 20, 0, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 0\na=ptime:70000\n",
     OURS "m=audio 20000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=ptime:20\n", nullptr, 0},
    {"insane_ptime_not_carried_later", LINE_OFFER, 1, 0, -1, 0, nullptr,
     PEER "m=audio 4000 RTP/AVP 0\na=ptime:5\n", 0, nullptr, FULL_OFFER, nullptr, 0},
    {"t38_answer_still_takes_the_ptime", LINE_OFFER, 1, 0, -1, 1, nullptr,
     PEER "m=audio 4000 RTP/AVP 0\na=ptime:30\nm=image 6000 udptl t38\n", 0, nullptr,
     FULL_OFFER "a=ptime:30\n", nullptr, 1},

    // --- offers
    {"offer_with_fast_crypt_key", LINE_OFFER, 1, 1, -1, 0, nullptr, nullptr, 0, nullptr,
     OURS "m=audio 20000 RTP/AVP 0 18 8 101\nk=X-ACrypt\na=rtpmap:0 PCMU/8000\na=rtpmap:18 G729/8000\n"
          "a=rtpmap:8 PCMA/8000\n" TE FMTP,
     nullptr, 0},
    {"offer_for_a_named_call_has_no_key", CALL_OFFER, 1, 1, -1, 0, nullptr, nullptr, 0, nullptr,
     FULL_OFFER, nullptr, 0},
    {"offer_without_rfc2833", LINE_OFFER, 0, 0, -1, 0, nullptr, nullptr, 0, nullptr,
     OURS "m=audio 20000 RTP/AVP 0 18 8\na=rtpmap:0 PCMU/8000\na=rtpmap:18 G729/8000\n"
          "a=rtpmap:8 PCMA/8000\n",
     nullptr, 0},
    {"t38_offer", LINE_T38, 1, 0, 20, 0, nullptr, nullptr, 0, nullptr, OURS "m=image 20000 udptl t38\n",
     nullptr, 1},
    {"t38_offer_with_fast_crypt", LINE_T38, 1, 1, -1, 0, nullptr, nullptr, 0, nullptr,
     OURS "m=image 20000 udptl t38\nk=X-ACrypt\n", nullptr, 1},
    {"call_t38_answer", CALL_T38, 1, 0, -1, 1, nullptr, nullptr, 0, nullptr,
     OURS "m=image 20000 udptl t38\n", nullptr, 1},
    {"t38_offer_on_t38_line_gets_t38_answer", CALL_ANSWER, 1, 1, -1, 1, nullptr, nullptr, 0,
     PEER "m=audio 4000 RTP/AVP 0\nm=image 6000 udptl t38\na=T38FaxVersion:0\n",
     OURS "m=image 20000 udptl t38\nk=X-ACrypt\n", nullptr, 1},

    // --- hold
    {"hold_raises_versions", HOLD, 1, 0, -1, 0, nullptr, nullptr, 0, STORED,
     "v=0\no=QEX 7 8 IN IP4 192.0.2.10\ns=QEX Session\nc=IN IP4 0.0.0.0\nt=0 0\n"
     "m=audio 20000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n" TE FMTP "a=sendonly\n",
     "v=0\no=QEX 7 9 IN IP4 192.0.2.10\ns=QEX Session\nc=IN IP4 192.0.2.10\nt=0 0\n"
     "m=audio 20000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n" TE FMTP,
     0},
    {"hold_keeps_media_connections", HOLD, 1, 0, -1, 0, nullptr, nullptr, 0,
     "v=0\no=QEX 1 41 IN IP4 192.0.2.10\ns=QEX Session\nt=0 0\nm=audio 20000 RTP/AVP 0\n"
     "c=IN IP4 192.0.2.10\n",
     "v=0\no=QEX 1 42 IN IP4 192.0.2.10\ns=QEX Session\nc=IN IP4 0.0.0.0\nt=0 0\n"
     "m=audio 20000 RTP/AVP 0\nc=IN IP4 192.0.2.10\na=sendonly\n",
     "v=0\no=QEX 1 43 IN IP4 192.0.2.10\ns=QEX Session\nt=0 0\nm=audio 20000 RTP/AVP 0\n"
     "c=IN IP4 192.0.2.10\n",
     0},
};

// A failing row is named by its name, not its bytes.
void PrintTo(const golden_row &r, std::ostream *os)
{
    *os << r.name;
}

class sdp_golden : public SdpTest, public ::testing::WithParamInterface<golden_row> {};

sdp_message_t *run(sdp_op op, struct line *line, struct call *call, sdp_message_t *in)
{
    switch (op) {
    case LINE_ANSWER: return line_create_local_sdp(line, in);
    case CALL_ANSWER: return call_create_local_sdp(call, in);
    case LINE_OFFER: return line_create_sdp(line);
    case CALL_OFFER: return line_create_sdp_with_call(line, call);
    case LINE_T38: return line_create_t38_sdp(line);
    case CALL_T38: return call_create_t38_sdp(call);
    case HOLD: return line_create_hold_sdp(in);
    }
    return nullptr;
}

TEST_P(sdp_golden, text)
{
    const golden_row &r = GetParam();
    gi_outband_dtmf_type = r.obddtmf;
    gi_fast_crypt = r.fast_crypt;
    gi_ptime = r.ptime;
    line.t38_enable = r.t38;
    app.phone.user_agent = r.agent ? strdup(r.agent) : nullptr;
    codecs();
    if (r.before) {
        sdp_message_t *before = parse(r.before);
        ASSERT_NE(before, nullptr);
        sdp_message_t *answer = r.t38 ? call_create_local_sdp(call, before)
                                      : line_create_local_sdp(&line, before);
        sdp_message_free(answer);
        sdp_message_free(before);
    }
    if (r.placed)
        sdp_working_ptime_restore();
    sdp_message_t *in = nullptr;
    if (r.in) {
        in = parse(r.in);
        ASSERT_NE(in, nullptr) << "the row's input does not parse";
    }
    sdp_message_t *out = run(r.op, &line, call, in);
    EXPECT_EQ(text_of(out), r.out ? crlf(r.out) : std::string("<null>"));
    if (r.stored_after) {
        EXPECT_EQ(text_of(in), crlf(r.stored_after));
    }
    EXPECT_EQ(call->t38_flag, r.t38_flag);
    if (out)
        sdp_message_free(out);
    if (in)
        sdp_message_free(in);
    free(app.phone.user_agent);
    app.phone.user_agent = nullptr;
}

INSTANTIATE_TEST_SUITE_P(sdp, sdp_golden, ::testing::ValuesIn(rows),
                         param_name());

} // namespace
