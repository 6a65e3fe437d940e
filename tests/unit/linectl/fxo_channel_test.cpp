// The channel's key handling and event records: repeat suppression by time
// and DSP stamps, keys collected as caller ID while on-hook, the masking of
// password digits in the log, the decoding of event records, and the "RPID"
// word's caller being used up.
#include "chan_root.h"

#include "audio.h"
#include "coordinator.h"
#include "fxo_channel.h"
#include "ipp.h"
#include "lc_app.h"
#include "gw_clock.h"
#include "lc_dev.h"
#include "shared/param_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>

namespace {

// ---- t_cmp ------------------------------------------------------------------------

struct tcmp_case {
    const char *name;
    long a_sec, a_usec, b_sec, b_usec;
    int want;
};

const tcmp_case TCMP_CASES[] = {
    {"same_time", 10, 0, 10, 0, 1},
    {"just_under_half_second", 10, 499999, 10, 0, 1},
    {"half_second_is_too_late", 10, 500000, 10, 0, 0},
    {"across_a_second", 11, 100000, 10, 700000, 1},
    {"clock_went_back", 10, 0, 10, 1, 0},
    {"much_later", 100, 0, 10, 0, 0},
};

class t_cmp_case : public ::testing::TestWithParam<tcmp_case> {};

TEST_P(t_cmp_case, gives_one_within_half_a_second_after)
{
    const tcmp_case &c = GetParam();
    struct timeval a = {c.a_sec, c.a_usec}, b = {c.b_sec, c.b_usec};
    EXPECT_EQ(t_cmp(&a, &b), c.want);
}

INSTANTIATE_TEST_SUITE_P(fxo_channel, t_cmp_case, ::testing::ValuesIn(TCMP_CASES),
                         param_name());

// ---- DSP stamps ----------------------------------------------------------------------

struct stamp_case {
    const char *name;
    uint16_t last, now;
    int gap;
    int close;
};

const stamp_case STAMP_CASES[] = {
    {"fifteen_apart", 100, 115, 20, 1},
    {"twenty_five_apart", 100, 125, 20, 0},
    {"at_the_gap", 100, 120, 20, 0},
    {"across_the_wrap", 65530, 10, 20, 1},
    {"across_the_wrap_too_far", 65530, 30, 20, 0},
    {"equal_never_close", 300, 300, 20, 0},
    {"earlier_stamp_far", 300, 100, 20, 0},
    {"wider_gap", 100, 135, 40, 1},
};

class stamps : public ::testing::TestWithParam<stamp_case> {};

TEST_P(stamps, close_below_the_gap)
{
    const stamp_case &c = GetParam();
    EXPECT_EQ(fxo_stamps_close(c.last, c.now, c.gap), c.close);
}

INSTANTIATE_TEST_SUITE_P(fxo_channel, stamps, ::testing::ValuesIn(STAMP_CASES),
                         param_name());

// ---- a channel in memory ------------------------------------------------------------------

class fxo_mem : public chan_root {
protected:
    struct fxo_channel *ch = nullptr;

    void SetUp() override
    {
        chan_root::SetUp();
        ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
        ch->audio.ctl_fd = -1;
        ch->audio.play_fd = -1;
        ch->last_key = FXO_NO_KEY;
    }

    void TearDown() override
    {
        free(ch->pstn_caller);
        free(ch);
        chan_root::TearDown();
    }

    // Puts the last key `age_ms` in the past.
    void last_key(int key, uint16_t stamp, int age_ms)
    {
        struct timeval now;
        gw_wall_time(&now);
        int64_t us = (int64_t)now.tv_sec * 1000000 + now.tv_usec - (int64_t)age_ms * 1000;
        ch->last_key = (uint8_t)key;
        ch->last_stamp = stamp;
        ch->last_sec = (int32_t)(us / 1000000);
        ch->last_usec = (int32_t)(us % 1000000);
    }
};

struct dedup_case {
    const char *name;
    const char *tgap;      // "DTMF_MIN_TGAP", or null
    int last_key, key;
    uint16_t last_stamp, stamp;
    int age_ms;            // how long ago the last key came; negative: in the future
    int want;              // -1 duplicate, 0 new
};

const dedup_case DEDUP_CASES[] = {
    // the default gap of 20 stamps
    {"repeat_close_stamps", nullptr, 5, 5, 100, 115, 10, -1},
    {"repeat_far_stamps", nullptr, 5, 5, 100, 125, 10, 0},
    {"repeat_across_wrap", nullptr, 5, 5, 65530, 10, 10, -1},
    {"other_key", nullptr, 4, 5, 100, 101, 10, 0},
    {"too_late", nullptr, 5, 5, 100, 101, 600, 0},
    {"clock_went_back", nullptr, 5, 5, 100, 101, -1000, 0},
    // the gap is four times "DTMF_MIN_TGAP"
    {"wider_gap_repeats", "10", 5, 5, 100, 135, 10, -1},
    {"narrow_gap_is_new", "2", 5, 5, 100, 110, 10, 0},
    {"zero_gap_never_repeats", "0", 5, 5, 100, 101, 10, 0},
};

class dedup : public fxo_mem, public ::testing::WithParamInterface<dedup_case> {};

TEST_P(dedup, by_time_and_stamps)
{
    const dedup_case &c = GetParam();
    if (c.tgap)
        store({{"DTMF_MIN_TGAP", c.tgap}});
    last_key(c.last_key, c.last_stamp, c.age_ms);
    EXPECT_EQ(timestamp_cmp(ch, c.key, c.stamp), c.want);
    // the key becomes the last one whether it repeated or not
    EXPECT_EQ(ch->last_key, c.key);
    EXPECT_EQ(ch->last_stamp, c.stamp);
}

INSTANTIATE_TEST_SUITE_P(fxo_channel, dedup, ::testing::ValuesIn(DEDUP_CASES),
                         param_name());

TEST_F(fxo_mem, keys_on_hook_are_collected_as_caller_id)
{
    const int codes[] = {0, 1, 2, 10, 11, 9};
    for (int k : codes)
        fxo_channel_processKey(ch, k, 100);
    EXPECT_STREQ(ch->dtmf_cid, "012*#9");
    // on-hook keys are not de-duplicated: the last key stays "none"
    EXPECT_EQ(ch->last_key, FXO_NO_KEY);
}

TEST_F(fxo_mem, caller_id_digits_stay_within_their_buffer)
{
    for (int i = 0; i < 300; i++)
        fxo_channel_processKey(ch, 7, (uint16_t)i);
    EXPECT_EQ(strlen(ch->dtmf_cid), sizeof(ch->dtmf_cid) - 1);
}

TEST_F(fxo_mem, bad_codes_and_network_keys_are_ignored)
{
    fxo_channel_processKey(ch, 12, 100);
    fxo_channel_processKey(ch, 255, 100);
    EXPECT_STREQ(ch->dtmf_cid, "");
    ch->net_key = 1;
    fxo_channel_processKey(ch, 3, 100);
    EXPECT_STREQ(ch->dtmf_cid, "");
}

TEST_F(fxo_mem, key_history_clears_the_busy_samples)
{
    ch->busy_history[0] = 1;
    ch->busy_history[399] = 1;
    fxo_channel_processKey(ch, 3, 100);
    EXPECT_EQ(ch->busy_history[0], 0);
    EXPECT_EQ(ch->busy_history[399], 0);
}

TEST_F(fxo_mem, password_digits_are_not_logged)
{
    const char *states[] = {"PSTN AUTH STATE", "VOIP AUTH STATE"};
    for (const char *s : states) {
        ch->sm.state_name = s;
        ch->in_use = 1;
        ch->last_key = FXO_NO_KEY;
        ::testing::internal::CaptureStderr();
        fxo_channel_processKey(ch, 5, 100);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("key=*"), std::string::npos) << s;
        EXPECT_EQ(err.find("key=5"), std::string::npos) << s << ": " << err;
    }
    ch->sm.state_name = "FXO DIAL STATE";
    ch->last_key = FXO_NO_KEY;
    ::testing::internal::CaptureStderr();
    fxo_channel_processKey(ch, 5, 100);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("key=5"), std::string::npos) << err;
}

TEST_F(fxo_mem, rpid_caller_is_used_up_even_when_not_forwarded)
{
    store({{"SIP_CID_FW_MODE", "DISABLE"}});
    ch->pstn_caller = strdup("0123");
    EXPECT_EQ(send_call_party_id(ch), 0);
    EXPECT_EQ(ch->pstn_caller, nullptr);
    EXPECT_EQ(send_call_party_id(ch), 0);
}

TEST_F(fxo_mem, hook_down_without_detectors_or_link)
{
    // a line still being created has no loop detector, ring detector or link
    ch->in_use = 1;
    ch->forward = 1;
    ch->last_key = 5;
    ch->last_stamp = 77;
    ch->pstn_caller = strdup("0123");
    snprintf(ch->pstn_num, sizeof(ch->pstn_num), "%s", "5551234");
    snprintf(ch->audio.dtmf_q, sizeof(ch->audio.dtmf_q), "%s", "12");
    fxo_hook_down(ch);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(ch->forward, 0);
    EXPECT_EQ(ch->pstn_caller, nullptr);
    EXPECT_STREQ(ch->pstn_num, "");
    EXPECT_STREQ(ch->audio.dtmf_q, "");
    EXPECT_EQ(ch->last_key, FXO_NO_KEY);
    EXPECT_EQ(ch->last_stamp, 0);
    EXPECT_EQ(ch->dialout, nullptr);
}

TEST_F(fxo_mem, hook_up_seizes_and_forgets_the_last_key)
{
    ch->last_key = 5;
    ch->last_stamp = 77;
    ch->forward = 1;
    hook_up(ch);
    EXPECT_EQ(ch->in_use, 1);
    EXPECT_EQ(ch->forward, 0);
    EXPECT_EQ(ch->last_key, FXO_NO_KEY);
    EXPECT_EQ(ch->last_stamp, 0);
    EXPECT_STREQ(ch->gain_state, "idle");
}

struct cidfw_case {
    const char *name;
    std::map<std::string, std::string> keys;
    int want;
};

class cid_fw : public chan_root, public ::testing::WithParamInterface<cidfw_case> {};

TEST_P(cid_fw, mode_from_the_gateway_kind)
{
    store(GetParam().keys);
    EXPECT_EQ(cid_fw_mode(), GetParam().want);
}

const cidfw_case CIDFW_CASES[] = {
    {"nothing_set", {}, 1},
    {"sip_disabled", {{"SIP_CID_FW_MODE", "DISABLE"}}, 0},
    {"sip_other", {{"SIP_CID_FW_MODE", "ENABLE"}}, 1},
    {"h323_absent_is_on", {{"ENDPOINT_TYPE", "H323"}}, 1},
    {"h323_off", {{"ENDPOINT_TYPE", "H323"}, {"H323_CID_FW", "0"}}, 0},
    {"h323_ignores_sip_key", {{"ENDPOINT_TYPE", "H323"}, {"SIP_CID_FW_MODE", "DISABLE"}}, 1},
};

INSTANTIATE_TEST_SUITE_P(fxo_channel, cid_fw, ::testing::ValuesIn(CIDFW_CASES),
                         param_name());

// ---- event records ----------------------------------------------------------------------

TEST(fxo_channel, event_record_fields_are_little_endian)
{
    unsigned char rec[LC_DEV_EVENT_SIZE] = {};
    rec[0] = DSP_EVENT_KEY;
    rec[4] = 0x34;
    rec[5] = 0x12;
    rec[6] = 11;
    rec[7] = 0x02;
    rec[8] = 0x01;
    rec[9] = 0x80;
    rec[12] = 0xFF;
    rec[13] = 0x00;
    struct dsp_event ev;
    ASSERT_EQ(dsp_event_decode(rec, sizeof(rec), &ev), 0);
    EXPECT_EQ(ev.code, DSP_EVENT_KEY);
    EXPECT_EQ(ev.key_stamp, 0x1234);
    EXPECT_EQ(ev.key, 11);
    EXPECT_EQ(ev.busy[0], 0x020B);
    EXPECT_EQ(ev.busy[1], 0x8001);
    EXPECT_EQ(ev.busy[3], 0x00FF);
    EXPECT_EQ(ev.cid_flag, 2);
    EXPECT_EQ(ev.ring, 1);
    EXPECT_EQ(ev.cid_data, rec + 8);
}

TEST(fxo_channel, caller_id_chunk_length_is_clamped_to_the_record)
{
    unsigned char rec[LC_DEV_EVENT_SIZE] = {};
    rec[0] = DSP_EVENT_CID;
    struct dsp_event ev;
    const int lens[][2] = {{0, 0}, {10, 10}, {120, 120}, {121, 120}, {255, 120}};
    for (const auto &l : lens) {
        rec[6] = (unsigned char)l[0];
        ASSERT_EQ(dsp_event_decode(rec, sizeof(rec), &ev), 0);
        EXPECT_EQ(ev.cid_len, l[1]) << "length byte " << l[0];
        EXPECT_LE(ev.cid_data + ev.cid_len, rec + sizeof(rec));
    }
}

TEST(fxo_channel, anything_but_a_whole_record_is_refused)
{
    unsigned char rec[LC_DEV_EVENT_SIZE + 1] = {};
    struct dsp_event ev;
    EXPECT_EQ(dsp_event_decode(rec, 0, &ev), -1);
    EXPECT_EQ(dsp_event_decode(rec, 127, &ev), -1);
    EXPECT_EQ(dsp_event_decode(rec, 129, &ev), -1);
    EXPECT_EQ(dsp_event_decode(nullptr, 128, &ev), -1);
}

} // namespace

namespace {

class fxo_create_sim : public chan_root {
protected:
    void SetUp() override
    {
        chan_root::SetUp();
        start_sim("--lines 2 --absent 1");
        if (IsSkipped())
            return;
        coordinator_init();
        audio_dev_init();
    }
};

TEST_F(fxo_create_sim, missing_device_leaves_nothing_behind)
{
    int socks = registered_sock_count();
    EXPECT_EQ(fxo_create(1), nullptr);
    EXPECT_EQ(get_channel_by_id(1), nullptr);
    EXPECT_EQ(audio_dev.line[1], nullptr);
    EXPECT_EQ(registered_sock_count(), socks);
}

TEST_F(fxo_create_sim, link_that_cannot_be_bound_leaves_nothing_behind)
{
    mkdir((root + "/tmp/.ippui0").c_str(), 0755);
    int socks = registered_sock_count();
    EXPECT_EQ(fxo_create(0), nullptr);
    EXPECT_EQ(get_channel_by_id(0), nullptr);
    EXPECT_EQ(audio_dev.line[0], nullptr);
    // the DSP device it opened is closed and no longer polled
    EXPECT_EQ(registered_sock_count(), socks);
    for (int i = 0; i < 50 && records({"\"dev\": \"vpdspctl0\"", "\"op\": \"close\""}).empty(); i++)
        run_for(20);
    EXPECT_EQ(records({"\"dev\": \"vpdspctl0\"", "\"op\": \"close\""}).size(), 1u);
}

TEST_F(fxo_create_sim, created_line_is_registered_on_hook_and_idle)
{
    store({{"O_L1_OH", "0x23"}, {"O_L1_LED", "4"}, {"O_L1_P_LED", "0x5"}, {"L1_FW_TO_PSTN_PASSWD", "1234"},
           {"L1_FW_TO_VOIP_PASSWD", ""}});
    struct fxo_channel *ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(get_channel_by_id(0), ch);
    EXPECT_EQ(audio_dev.line[0], &ch->audio);
    EXPECT_EQ(ch->hook_id, 0x23);
    EXPECT_EQ(ch->led_pin1, 4);
    EXPECT_EQ(ch->led_pin2, 5);
    EXPECT_NE(ch->led1, nullptr);
    EXPECT_NE(ch->led2, nullptr);
    EXPECT_NE(ch->ring, nullptr);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(ch->last_key, FXO_NO_KEY);
    EXPECT_STREQ(ch->pstn_passwd, "1234");
    EXPECT_EQ(ch->voip_passwd, nullptr); // an empty password is none
    EXPECT_STREQ(ch->sm.state_name, "FXO IDLE STATE");
    EXPECT_TRUE(sock_registered(ch->audio.ctl_fd));
    EXPECT_EQ(timer_interval(ch->ecfilter_timer), FXO_ECFILTER_MS);
    EXPECT_EQ(timer_interval(ch->dtmf_cid_timer), FXO_DTMF_CID_MS);
    // closing takes the device out of the loop; reopening puts it back
    int fd = ch->audio.ctl_fd;
    close_dsp(ch);
    EXPECT_EQ(ch->audio.ctl_fd, -1);
    EXPECT_EQ(ch->fsk_state, -1);
    EXPECT_FALSE(sock_registered(fd));
    ASSERT_EQ(open_dsp(ch, 1), 0);
    EXPECT_TRUE(sock_registered(ch->audio.ctl_fd));
    EXPECT_EQ(ch->fsk_state, 0);
    fxo_destroy(ch);
    EXPECT_EQ(get_channel_by_id(0), nullptr);
    EXPECT_EQ(audio_dev.line[0], nullptr);
}

} // namespace
