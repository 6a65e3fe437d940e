// The shared SDP operations on their own: parsing outside text, ptime,
// payload types, what an answer keeps.
#include "sip/sdp_ops.h"

#include "osip_fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string crlf(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p == '\n')
            out += '\r';
        out += *p;
    }
    return out;
}

sdp_message_t *parse(const char *text)
{
    std::string t = crlf(text);
    return sdp_text_parse(t.data(), t.size());
}

std::string text_of(sdp_message_t *sdp)
{
    char *s = nullptr;
    if (!sdp || sdp_message_to_str(sdp, &s) != 0 || !s)
        return "<none>";
    std::string out(s);
    osip_free(s);
    return out;
}

TEST(sdp_ops, sdp_text_parse_takes_unterminated_bytes_and_stops_at_a_nul)
{
    // The last line a media line without a format, ended by a bare line
    // feed: the library reads past the end of such a text, so the parse must
    // not hand it the caller's bytes (the sanitizers catch a read beyond).
    static const char head[] = "v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\nm=audio 4000 RTP/AVP\n";
    // Leaves out the literal's own terminator, so the heap block ends exactly at the line feed and
    // one byte more is out of bounds.
    size_t len = sizeof head - 1;
    char *exact = static_cast<char *>(malloc(len)); // no terminator behind it
    memcpy(exact, head, len);
    sdp_message_t *sdp = sdp_text_parse(exact, len);
    free(exact);
    ASSERT_NE(sdp, nullptr);
    sdp_message_free(sdp);

    std::string with_nul = crlf("v=0\no=a 1 1 IN IP4 1.2.3.4\ns=x\nt=0 0\n");
    // The explicit length 22 (the NUL, 19 characters, CR and LF) is needed because a plain C
    // string would end at the leading NUL and add nothing.
    with_nul += std::string("\0m=audio 1 RTP/AVP 0\r\n", 22);
    sdp = sdp_text_parse(with_nul.data(), with_nul.size());
    ASSERT_NE(sdp, nullptr);
    EXPECT_EQ(osip_list_size(&sdp->m_medias), 0);
    sdp_message_free(sdp);
    EXPECT_EQ(sdp_text_parse("x=1\r\n", 5), nullptr);
    EXPECT_EQ(sdp_text_parse(nullptr, 3), nullptr);
}

TEST(sdp_ops, sdp_text_parse_to_tells_its_failures_apart)
{
    const std::string text = crlf("v=0\no=a 1 1 IN IP4 1.2.3.4\ns=x\nt=0 0\nm=audio 1 RTP/AVP 0\n");
    sdp_message_t *sdp = nullptr;
    ASSERT_EQ(sdp_text_parse_to(text.data(), text.size(), &sdp), 0);
    ASSERT_NE(sdp, nullptr);
    sdp_message_free(sdp);
    EXPECT_EQ(sdp_text_parse_to("x=1\r\n", 5, &sdp), SDP_PARSE_BAD);
    EXPECT_EQ(sdp, nullptr);
    EXPECT_EQ(sdp_text_parse_to(nullptr, 3, &sdp), SDP_PARSE_BAD);
    {
        // Refuses the allocation of the record itself, so a text that parsed above now fails for
        // memory and must give a different code from bad text.
        sipworld::osip_alloc_fault fault(sizeof(sdp_message_t));
        EXPECT_EQ(sdp_text_parse_to(text.data(), text.size(), &sdp), SDP_PARSE_NO_RECORD);
        EXPECT_EQ(fault.refused(), 1);
    }
    EXPECT_EQ(sdp, nullptr);
}

TEST(sdp_ops, sdp_get_ptime_takes_the_first_audio_media_with_one)
{
    // Expected 30: the video's 40 doesn't count, the first audio media has 0 as its first ptime
    // and its later 50 isn't taken, so the next audio media decides, its name matched without
    // regard to case.
    sdp_message_t *sdp = parse("v=0\no=p 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=video 1 RTP/AVP 31\na=ptime:40\n"
                               "m=audio 2 RTP/AVP 0\na=ptime:0\na=ptime:50\nm=audio 3 RTP/AVP 0\na=PTIME:30\n");
    EXPECT_EQ(sdp_get_ptime(sdp), 30);
    sdp_message_free(sdp);
}

TEST(sdp_ops, media_port_set_removes_every_video_and_secured_media)
{
    // Both spellings of video and the lower-case rtp/savp must go; the two media left keep their
    // order while ports 4 and 5 become 0.
    sdp_message_t *sdp = parse("v=0\no=p 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=video 1 RTP/AVP 31\n"
                               "m=VIDEO 2 RTP/AVP 31\nm=audio 3 rtp/savp 0\nm=audio 4 RTP/AVP 0\n"
                               "m=image 5 udptl t38\n");
    media_port_set(sdp);
    EXPECT_EQ(text_of(sdp), crlf("v=0\no=p 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\nm=image 0 udptl t38\n"));
    sdp_message_free(sdp);
}

TEST(sdp_ops, get_sdp_payload_type_reads_the_first_te_rtpmap_of_the_kind)
{
    // Audio gives 97, not the later 96, and "VIDEO" still finds the video media. The record parsed
    // further down has 300, above RTP's seven-bit limit of 127, hence -1.
    sdp_message_t *sdp = parse("v=0\no=p 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=audio 1 RTP/AVP 0 97\n"
                               "a=rtpmap:97 telephone-event/8000\na=rtpmap:96 telephone-event/8000\n"
                               "m=video 2 RTP/AVP 98\na=rtpmap:98 telephone-event/8000\n");
    EXPECT_EQ(get_sdp_payload_type(sdp, "audio", "telephone-event"), 97);
    EXPECT_EQ(get_sdp_payload_type(sdp, "VIDEO", "telephone-event"), 98);
    EXPECT_EQ(get_sdp_payload_type(sdp, "image", "telephone-event"), -1);
    sdp_message_free(sdp);
    // a payload type RTP cannot carry is none
    sdp = parse("v=0\no=p 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=audio 1 RTP/AVP 0\na=rtpmap:300 telephone-event/8000\n");
    EXPECT_EQ(get_sdp_payload_type(sdp, "audio", "telephone-event"), -1);
    sdp_message_free(sdp);
}

} // namespace
