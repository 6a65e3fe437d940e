// The line's codec list and offers beyond the golden table: which devices and
// formats make codecs, codecs of two media kinds, the account's own list,
// and what is refused without a channel.
#include "sdp_fixture.h"

#include "mg/mg_map.h"
#include "sip/alias.h"
#include "sip/call_sdp.h"

#include <gtest/gtest.h>

namespace {

using namespace sdptest;

// Session part shared by the expected offers. As a string literal it joins the media lines that
// follow it at each use, so any change to the header the line writes has to be made here once.
#define OURS "v=0\no=QEX 1700000000 1700000000 IN IP4 192.0.2.10\ns=QEX Session\nc=IN IP4 192.0.2.10\nt=0 0\n"

TEST_F(SdpTest, codec_list_takes_audio_devices_and_the_first_format_of_a_family)
{
    // The video device offers ulaw, yet payload 0 is missing from the expected offer: the device
    // is passed over for its kind, not for its format.
    fake_gateway video({"ulaw"});
    video.dev.kind = "video";
    // Four formats give two codecs: g729ab and g729a share payload 18 and the first name stays,
    // opus adds nothing, and alaw becomes 8. The offer keeps the device's order, 18 before 8.
    fake_gateway audio({"g729ab", "g729a", "opus", "alaw"});
    gateway.info.dev[0] = &video.dev;
    gateway.info.dev[1] = &audio.dev;
    gateway.info.ndev = 2;
    codecs();
    sdp_message_t *offer = line_create_sdp(&line);
    EXPECT_EQ(text_of(offer), crlf(OURS "m=audio 20000 RTP/AVP 18 8\na=rtpmap:18 G729/8000\na=rtpmap:8 PCMA/8000\n"));
    sdp_message_free(offer);
    // the channel of a G729 call is set up with the daemon's own name
    EXPECT_STREQ(find_mg_item_by_pt(18)->matched_name, "g729ab");
}

TEST_F(SdpTest, two_media_kinds_make_one_m_line_each)
{
    codecs();
    sdp_media_t *h263 = nullptr;
    ASSERT_EQ(sdp_media_init(&h263), 0);
    // The strings are heap copies because the media record owns them and frees them with itself.
    h263->m_media = osip_strdup("video");
    h263->m_proto = osip_strdup("RTP/AVP");
    sdp_media_payload_add(h263, "34");
    sdp_media_attr_add(h263, "rtpmap", "34 H263/90000");
    // Position -1 appends the media to the codec list, which owns it from here on, so the test
    // does not free it.
    ASSERT_EQ(osip_rfc3264_add_video_media(line.codec_ctx, h263, -1), 0);
    sdp_message_t *offer = line_create_sdp(&line);
    EXPECT_EQ(text_of(offer),
              crlf(OURS "m=audio 20000 RTP/AVP 0 18 8\na=rtpmap:0 PCMU/8000\na=rtpmap:18 G729/8000\n"
                        "a=rtpmap:8 PCMA/8000\nm=video 20000 RTP/AVP 34\na=rtpmap:34 H263/90000\n"));
    sdp_message_free(offer);
}

TEST_F(SdpTest, alias_codec_uses_the_account_list)
{
    codecs();
    struct alias account;
    memset(&account, 0, sizeof account);
    ASSERT_EQ(osip_rfc3264_init(&account.codecs), 0);
    add_media(account.codecs, 8, "PCMA/8000");
    call->alias = &account;
    sdp_message_t *offer = parse("v=0\no=p 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                                 "m=audio 4000 RTP/AVP 0 8\n");
    // Off, the answer is the offer's 0 and 8 matched against the line's 0, 18 and 8, so both stay.
    // On, the account knows only 8, so 0 drops out.
    for (int on : {0, 1}) {
        gi_alias_codec = on;
        sdp_message_t *mine = line_create_sdp(&line);
        sdp_message_t *answer = call_create_local_sdp(call, offer);
        const char *m = on ? "m=audio 20000 RTP/AVP 8\n" : "m=audio 20000 RTP/AVP 0 8\n";
        EXPECT_NE(text_of(answer).find(crlf(m)), std::string::npos) << text_of(answer);
        // The line's own offer must carry the full list exactly when the switch is off.
        EXPECT_EQ(text_of(mine).find("RTP/AVP 0 18 8") == std::string::npos, on == 1) << text_of(mine);
        sdp_message_free(mine);
        sdp_message_free(answer);
    }
    sdp_message_free(offer);
    // The call outlives this local account, so the link is cut before the account's codecs go.
    call->alias = nullptr;
    osip_rfc3264_free(account.codecs);
}

TEST_F(SdpTest, nothing_is_built_without_a_channel)
{
    codecs();
    sdp_message_t *offer = parse("v=0\no=p 1 1 IN IP4 198.51.100.7\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    call->ses_id = -1; // closed media
    EXPECT_EQ(line_create_sdp(&line), nullptr);
    EXPECT_EQ(line_create_sdp_with_call(&line, call), nullptr);
    EXPECT_EQ(line_create_t38_sdp(&line), nullptr);
    EXPECT_EQ(line_create_local_sdp(&line, offer), nullptr);
    EXPECT_EQ(call_create_local_sdp(call, offer), nullptr);
    EXPECT_EQ(call_create_t38_sdp(call), nullptr);
    // A refused T.38 offer must not leave the call marked as a fax call.
    EXPECT_EQ(call->t38_flag, 0);
    // Without a current call there is no channel to ask for either.
    line.cur_call = nullptr;
    EXPECT_EQ(line_create_sdp(&line), nullptr);
    line.cur_call = call;
    sdp_message_free(offer);
}

TEST_F(SdpTest, is_t38_needs_the_switch_and_an_image_media)
{
    // The media name is in capitals to show that the match ignores case.
    sdp_message_t *fax = parse("v=0\no=p 1 1 IN IP4 198.51.100.7\ns=-\nt=0 0\nm=IMAGE 4000 udptl t38\n");
    sdp_message_t *voice = parse("v=0\no=p 1 1 IN IP4 198.51.100.7\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    EXPECT_EQ(is_t38(&line, fax), 0);
    line.t38_enable = 1;
    EXPECT_EQ(is_t38(&line, fax), 1);
    EXPECT_EQ(is_t38(&line, voice), 0);
    EXPECT_EQ(is_t38(&line, nullptr), 0);
    sdp_message_free(fax);
    sdp_message_free(voice);
}

} // namespace
