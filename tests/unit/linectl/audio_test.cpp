// DSP audio: playback frames, echo-canceller words, the input gain from its
// keys, the DTMF play queue, digit files and prompt lookup by language; and,
// against linesim, prompts played as frames, spoken digits, mute and gain
// requests, paced DTMF generation and the reload after repeated time-outs.
#include "chan_root.h"

#include "audio.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "shared/param_name.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string hex(const unsigned char *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// ---- frames -------------------------------------------------------------------------------

TEST(audio, frame_header_and_swapped_pairs)
{
    unsigned char data[80];
    for (int i = 0; i < 80; i++)
        data[i] = (unsigned char)(i + 1);
    unsigned char f[AUDIO_FRAME_LEN];
    memset(f, 0xEE, sizeof(f));
    audio_build_frame(f, 7, 0x1234, data, 80);
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(f[2], 40);
    EXPECT_EQ(f[3], 7);
    EXPECT_EQ(f[4], 0x34);
    EXPECT_EQ(f[5], 0x12);
    // each word takes the file's first byte as its high half
    EXPECT_EQ(f[6], 2);
    EXPECT_EQ(f[7], 1);
    EXPECT_EQ(f[84], 80);
    EXPECT_EQ(f[85], 79);
    for (int i = 86; i < 128; i++)
        ASSERT_EQ(f[i], 0) << "byte " << i;
}

TEST(audio, short_frame_is_padded_with_zeros)
{
    unsigned char data[3] = {0xA1, 0xB2, 0xC3};
    unsigned char f[AUDIO_FRAME_LEN];
    memset(f, 0xEE, sizeof(f));
    audio_build_frame(f, 0, 40, data, 3);
    EXPECT_EQ(f[6], 0xB2);
    EXPECT_EQ(f[7], 0xA1);
    // an odd last byte is the high half of a word whose low half is zero
    EXPECT_EQ(f[8], 0x00);
    EXPECT_EQ(f[9], 0xC3);
    for (int i = 10; i < 128; i++)
        ASSERT_EQ(f[i], 0) << "byte " << i;
    audio_build_frame(f, 0, 40, nullptr, 0);
    for (int i = 6; i < 128; i++)
        ASSERT_EQ(f[i], 0) << "byte " << i;
}

// ---- echo canceller ---------------------------------------------------------------------------

struct ec_case {
    const char *name;
    int setting;
    int word; // -1 invalid tail, -2 nothing sent
};

const ec_case EC_CASES[] = {
    {"negative_sends_nothing", -1, -2},
    {"zero", 0, 0},
    {"tail_1", 1, 16},
    {"tail_8", 8, 16},
    {"tail_9", 9, 32},
    {"tail_16", 16, 32},
    {"tail_17", 17, 64},
    {"tail_32", 32, 64},
    {"tail_33", 33, 96},
    {"tail_48", 48, 96},
    {"tail_49", 49, 128},
    {"tail_64", 64, 128},
    {"tail_65_invalid", 65, -1},
    {"tail_70_invalid", 70, -1},
    {"flags_with_tail_32", 0x0120, 0x10140},
    {"flags_without_tail", 0x0100, 0x10100},
    {"two_flag_bits", 0x0310, 0x10320},
};

class ec : public ::testing::TestWithParam<ec_case> {};

TEST_P(ec, word_of_a_setting)
{
    EXPECT_EQ(audio_ec_word(GetParam().setting), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(audio, ec, ::testing::ValuesIn(EC_CASES),
                         param_name());

TEST(audio, invalid_tail_is_reported_and_nothing_sent)
{
    struct dsp_audio a;
    memset(&a, 0, sizeof(a));
    a.ctl_fd = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dsp_set_ec(&a, 70), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "invalid tail length: 70\n");
    EXPECT_EQ(dsp_set_ec(&a, -5), 0);
}

// ---- input gain --------------------------------------------------------------------------------

struct gain_case {
    const char *name;
    std::map<std::string, std::string> keys;
    int gain;
};

const gain_case GAIN_CASES[] = {
    {"no_key_is_minus_80", {}, -80},
    {"twelve", {{"SYSCFG_VPDSP0_CGC_E", "12"}}, 12},
    {"minus_hundred_is_out_of_range", {{"SYSCFG_VPDSP0_CGC_E", "-100"}}, -4},
    {"lowest", {{"SYSCFG_VPDSP0_CGC_E", "-96"}}, -96},
    {"highest", {{"SYSCFG_VPDSP0_CGC_E", "56"}}, 56},
    {"above_highest", {{"SYSCFG_VPDSP0_CGC_E", "57"}}, -4},
    {"hexadecimal", {{"SYSCFG_VPDSP0_CGC_E", "0x10"}}, 16},
    {"first_key_wins", {{"SYSCFG_VPDSP0_CGC_E", "3"}, {"VPDSP0_CGC_E", "9"}}, 3},
    {"empty_first_key_falls_back", {{"SYSCFG_VPDSP0_CGC_E", ""}, {"VPDSP0_CGC_E", "9"}}, 9},
    {"empty_second_key_is_zero", {{"VPDSP0_CGC_E", ""}}, 0},
    {"other_line_key_ignored", {{"SYSCFG_VPDSP1_CGC_E", "5"}}, -80},
};

class gain : public chan_root, public ::testing::WithParamInterface<gain_case> {};

TEST_P(gain, from_the_line_keys)
{
    store(GetParam().keys);
    EXPECT_EQ(audio_input_gain(0), GetParam().gain);
}

INSTANTIATE_TEST_SUITE_P(audio, gain, ::testing::ValuesIn(GAIN_CASES),
                         param_name());

// ---- DTMF queue -----------------------------------------------------------------------------------

class audio_mem : public chan_root {
protected:
    struct dsp_audio a;

    void SetUp() override
    {
        chan_root::SetUp();
        memset(&a, 0, sizeof(a));
        a.ctl_fd = -1;
        a.play_fd = -1;
    }
};

TEST_F(audio_mem, dtmf_queue_stays_terminated_when_full)
{
    for (int i = 0; i < AUDIO_DTMF_Q_LEN - 1; i++)
        dsp_play_dtmf(&a, '5');
    EXPECT_EQ(dsp_play_dtmf(&a, '6'), -1);
    EXPECT_EQ(strnlen(a.dtmf_q, sizeof(a.dtmf_q)), (size_t)AUDIO_DTMF_Q_LEN - 1);
    EXPECT_EQ(a.dtmf_q[AUDIO_DTMF_Q_LEN - 1], 0);
}

TEST_F(audio_mem, finished_digit_moves_the_queue_up)
{
    dsp_play_dtmf(&a, '1');
    dsp_play_dtmf(&a, '2');
    dsp_play_dtmf(&a, '3');
    EXPECT_STREQ(a.dtmf_q, "123");
    dsp_dtmf_finished(&a);
    EXPECT_STREQ(a.dtmf_q, "23");
    // a second generation-finished event for the same digit waits for the count
    a.pending = 2;
    dsp_dtmf_finished(&a);
    EXPECT_STREQ(a.dtmf_q, "23");
    dsp_dtmf_finished(&a);
    EXPECT_STREQ(a.dtmf_q, "3");
    dsp_dtmf_finished(&a);
    EXPECT_STREQ(a.dtmf_q, "");
    dsp_dtmf_finished(&a);
    EXPECT_STREQ(a.dtmf_q, "");
    clear_dtmf_buf(&a);
    EXPECT_EQ(a.pending, 0);
}

TEST_F(audio_mem, digits_that_cannot_be_generated_send_nothing)
{
    EXPECT_EQ(gen_dtmf(&a, 'A'), -1);
    EXPECT_EQ(a.pending, 0);
}

// ---- files ----------------------------------------------------------------------------------------

TEST(audio, digit_files)
{
    const char *want[][2] = {{"0", "/usr/au/digit/0"}, {"5", "/usr/au/digit/5"}, {"9", "/usr/au/digit/9"},
                             {".", "/usr/au/digit/dot"}};
    for (const auto &w : want)
        EXPECT_STREQ(get_file(w[0][0]), w[1]);
    EXPECT_EQ(get_file('a'), nullptr);
    EXPECT_EQ(get_file('*'), nullptr);
    EXPECT_EQ(get_file(0), nullptr);
}

TEST_F(audio_mem, prompt_looked_up_by_language_then_au)
{
    store({{"LANG", "en_US"}});
    put_file("/usr/au/busy.en_US", "english");
    put_file("/usr/au/busy.au", "plain");
    put_file("/usr/au/busy.fr", "french");
    unsigned char *buf = nullptr;
    int n = load_file("/usr/au/busy", nullptr, &buf);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(std::string((char *)buf, n), "english");
    free(buf);
    // a given language comes before "LANG"
    n = load_file("/usr/au/busy", "fr", &buf);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string((char *)buf, n), "french");
    free(buf);
    unlink((root + "/usr/au/busy.en_US").c_str());
    n = load_file("/usr/au/busy", nullptr, &buf);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string((char *)buf, n), "plain");
    free(buf);
    EXPECT_EQ(load_file("/usr/au/missing", nullptr, &buf), -1);
    EXPECT_EQ(buf, nullptr);
}

TEST_F(audio_mem, prompt_path_too_long_is_refused_not_cut)
{
    std::string name = "/usr/au/" + std::string(53, 'p'); // 61 characters
    put_file(name + ".au", "x");
    put_file(name + ".a", "cut"); // what a cut name would open
    unsigned char *buf = nullptr;
    EXPECT_EQ(load_file(name.c_str(), nullptr, &buf), -1);
    std::string fits = "/usr/au/" + std::string(50, 'q');
    put_file(fits + ".au", "ok");
    EXPECT_EQ(load_file(fits.c_str(), nullptr, &buf), 2);
    free(buf);
}

// ---- against linesim ----------------------------------------------------------------------------------

class audio_sim : public chan_root {
protected:
    struct dsp_audio a;

    // Each DSP is reloaded by a child of its own that nobody waits for, so
    // the two reloads may be recorded in either order. Waits up to 1 s.
    bool both_dsps_reloaded()
    {
        for (int i = 0; i < 50; i++) {
            std::string log = read_file("/tmp/reload.log");
            if (log == "1\n2\n" || log == "2\n1\n")
                return true;
            usleep(20000);
        }
        return false;
    }

    void SetUp() override
    {
        chan_root::SetUp();
        start_sim("--lines 1");
        if (IsSkipped())
            return;
        audio_dev_init();
        memset(&a, 0, sizeof(a));
        a.ctl_fd = lc_dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(a.ctl_fd, 0);
        register_audio(&a, 0);
        register_sock(a.ctl_fd, LC_READABLE, &a, on_event);
    }

    void TearDown() override
    {
        if (a.ctl_fd >= 0) {
            dsp_stop_music(&a);
            unregister_sock(a.ctl_fd);
            lc_dev_close(a.ctl_fd);
            unregister_audio(&a);
        }
        chan_root::TearDown();
    }

    // The line's generation-finished events, as the channel hands them on.
    static void on_event(void *arg, int, int fd)
    {
        unsigned char rec[LC_DEV_EVENT_SIZE];
        if (lc_dev_read(fd, rec, sizeof(rec)) == LC_DEV_EVENT_SIZE && rec[0] == 0xE6)
            dsp_dtmf_finished((struct dsp_audio *)arg);
    }

    std::vector<std::string> frames() const
    {
        return records({"\"dev\": \"vpdsp0\"", "\"op\": \"frame\""});
    }
};

TEST_F(audio_sim, prompt_of_200_bytes_is_three_frames)
{
    unsigned char *data = (unsigned char *)malloc(200);
    for (int i = 0; i < 200; i++)
        data[i] = (unsigned char)i;
    ASSERT_EQ(dsp_play_music(&a, data, 200, 0), 0);
    run_for(400);
    auto f = frames();
    ASSERT_EQ(f.size(), 3u);
    const char *seq[] = {"0", "1", "2"};
    const char *stamp[] = {"40", "80", "120"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rec_field(f[i], "len"), "128");
        EXPECT_EQ(rec_field(f[i], "words"), "40");
        EXPECT_EQ(rec_field(f[i], "seq"), seq[i]);
        EXPECT_EQ(rec_field(f[i], "stamp"), stamp[i]);
    }
    unsigned char want[80];
    for (int i = 0; i < 80; i += 2) {
        want[i] = (unsigned char)(i + 1);
        want[i + 1] = (unsigned char)i;
    }
    EXPECT_EQ(rec_field(f[0], "data"), hex(want, 80));
    unsigned char last[80] = {};
    for (int i = 0; i < 40; i += 2) {
        last[i] = (unsigned char)(160 + i + 1);
        last[i + 1] = (unsigned char)(160 + i);
    }
    EXPECT_EQ(rec_field(f[2], "data"), hex(last, 80));
    EXPECT_EQ(records({"\"op\": \"playback\"", "\"value\": \"start\""}).size(), 1u);
    // the device stays open, silent, until the prompt is stopped
    EXPECT_GE(a.play_fd, 0);
    EXPECT_EQ(a.playing, 0);
    dsp_stop_music(&a);
    EXPECT_EQ(a.play_fd, -1);
    EXPECT_EQ(records({"\"op\": \"playback\"", "\"value\": \"stop\""}).size(), 1u);
}

TEST_F(audio_sim, repeated_prompt_keeps_playing_at_four_frames_a_tick)
{
    unsigned char *data = (unsigned char *)calloc(1, 100);
    ASSERT_EQ(dsp_play_music(&a, data, 100, 1), 0);
    run_for(450);
    size_t n = frames().size();
    // ten ticks of four frames; allow for a late or early tick
    EXPECT_GE(n, 28u);
    EXPECT_LE(n, 48u);
    EXPECT_EQ(n % 4, 0u);
    EXPECT_EQ(a.playing, 1);
}

TEST_F(audio_sim, spoken_address_plays_each_digit_and_dot)
{
    put_file("/usr/au/digit/1.au", std::string(2, '\x11'));
    put_file("/usr/au/digit/2.au", std::string(2, '\x22'));
    put_file("/usr/au/digit/dot.au", std::string(2, '\x33'));
    ASSERT_EQ(dsp_play_digit(&a, "1.2"), 0);
    run_for(300);
    auto f = frames();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(rec_field(f[0], "data").substr(0, 4), "1111");
    EXPECT_EQ(rec_field(f[1], "data").substr(0, 4), "3333");
    EXPECT_EQ(rec_field(f[2], "data").substr(0, 4), "2222");
    EXPECT_EQ(f.size(), 3u);
    // the text is used up: the prompt stopped and the device is closed
    EXPECT_EQ(a.play_fd, -1);
    EXPECT_EQ(records({"\"op\": \"playback\"", "\"value\": \"stop\""}).size(), 1u);
    EXPECT_EQ(records({"\"op\": \"tone\"", "\"value\": 0"}).size(), 1u);
}

TEST_F(audio_sim, letter_ends_the_spoken_text)
{
    put_file("/usr/au/digit/1.au", std::string(2, '\x11'));
    put_file("/usr/au/digit/2.au", std::string(2, '\x22'));
    ASSERT_EQ(dsp_play_digit(&a, "1a2"), 0);
    run_for(300);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(rec_field(f[0], "data").substr(0, 4), "1111");
    EXPECT_EQ(a.play_fd, -1);
}

TEST_F(audio_sim, scheduled_prompt_starts_after_its_delay)
{
    put_file("/usr/au/music.au", std::string(400, '\x01'));
    ivr(&a, "/usr/au/music", 1, 200);
    run_for(100);
    EXPECT_TRUE(frames().empty());
    run_for(300);
    EXPECT_FALSE(frames().empty());
    // a stop cancels a prompt still waiting for its delay
    dsp_stop_music(&a);
    size_t n = frames().size();
    ivr(&a, "/usr/au/music", 1, 100);
    dsp_stop_music(&a);
    run_for(300);
    EXPECT_EQ(frames().size(), n);
}

struct mute_case {
    const char *name;
    std::map<std::string, std::string> keys;
    const char *unmute_gain_word;
};

class mute : public audio_sim, public ::testing::WithParamInterface<mute_case> {};

TEST_P(mute, gain_and_mute_requests)
{
    if (IsSkipped())
        return;
    store(GetParam().keys);
    mute_input(&a, 1);
    mute_input(&a, 1); // no change, no request
    mute_input(&a, 0);
    auto g = records({"\"op\": \"gain\""});
    auto m = records({"\"op\": \"mute\""});
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(rec_field(g[0], "word"), std::to_string(0x1A1));
    EXPECT_EQ(rec_field(m[0], "word"), std::to_string(0x100));
    EXPECT_EQ(rec_field(g[1], "word"), GetParam().unmute_gain_word);
    EXPECT_EQ(rec_field(m[1], "word"), std::to_string(0x11F));
}

const mute_case MUTE_CASES[] = {
    {"default_gain", {}, "432"},                               // 0x100 | 0xB0 (-80)
    {"twelve", {{"SYSCFG_VPDSP0_CGC_E", "12"}}, "268"},       // 0x10C
    {"out_of_range", {{"SYSCFG_VPDSP0_CGC_E", "-100"}}, "508"}, // 0x100 | 0xFC (-4)
};

INSTANTIATE_TEST_SUITE_P(audio, mute, ::testing::ValuesIn(MUTE_CASES),
                         param_name());

TEST_F(audio_sim, queued_digits_follow_their_finished_events_then_unmute)
{
    dsp_play_dtmf(&a, '1');
    dsp_play_dtmf(&a, '2');
    dsp_play_dtmf(&a, '3');
    run_for(2000);
    auto d = records({"\"op\": \"digit\""});
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(rec_field(d[0], "value"), "1");
    EXPECT_EQ(rec_field(d[1], "value"), "2");
    EXPECT_EQ(rec_field(d[2], "value"), "3");
    EXPECT_EQ(rec_field(d[0], "word"), std::to_string(0x8101));
    // each digit is prepared by a request without argument
    EXPECT_EQ(records({"\"op\": \"dtmf_prepare\""}).size(), 3u);
    auto m = records({"\"op\": \"mute\""});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(rec_field(m[0], "value"), "1");
    EXPECT_EQ(rec_field(m[1], "value"), "0");
    double t_last = atof(rec_field(d[2], "t").c_str());
    double t_unmute = atof(rec_field(m[1], "t").c_str());
    EXPECT_GE(t_unmute - t_last, 950.0);
    EXPECT_STREQ(a.dtmf_q, "");
}

TEST_F(audio_sim, six_time_outs_in_a_row_reload_both_dsps)
{
    store({{"AUTO_RELOAD_COUNT", "30"}});
    put_file("/usr/bin/reload_dsp", "#!/bin/sh\necho \"$@\" >> \"$GW_ROOT/tmp/reload.log\"\n");
    chmod((root + "/usr/bin/reload_dsp").c_str(), 0755);
    sim_cmd("fail vpdspctl0 ioctl 0x40045601 ETIMEDOUT 6");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(gen_tone(&a, TONE_DIAL), -1);
    EXPECT_EQ(a.timeouts, 5);
    EXPECT_FALSE(exists("/tmp/reload.log"));
    EXPECT_EQ(gen_tone(&a, TONE_DIAL), -1);
    EXPECT_TRUE(both_dsps_reloaded()) << read_file("/tmp/reload.log");
    // a success in between starts the count again
    sim_cmd("fail vpdspctl0 ioctl 0x40045601 ETIMEDOUT 1");
    EXPECT_EQ(gen_tone(&a, TONE_DIAL), -1);
    EXPECT_EQ(gen_tone(&a, TONE_RINGBACK), 0);
    EXPECT_EQ(a.timeouts, 0);
    EXPECT_EQ(a.last_tone, (uint32_t)TONE_RINGBACK);
}

// Every request the DSP answers ends a run of time-outs, also those whose
// own failures are not counted (gain and mute) and the echo canceller's.
struct answered_case {
    const char *name;
    void (*request)(struct dsp_audio *a);
};

const answered_case ANSWERED_CASES[] = {
    {"mute_and_gain", [](struct dsp_audio *a) { mute_input(a, 1); }},
    {"unmute_and_gain", [](struct dsp_audio *a) { a->mute = 1; mute_input(a, 0); }},
    {"echo_canceller", [](struct dsp_audio *a) { EXPECT_EQ(dsp_set_ec(a, 32), 0); }},
};

class answered : public audio_sim, public ::testing::WithParamInterface<answered_case> {};

TEST_P(answered, request_ends_a_run_of_time_outs)
{
    sim_cmd("fail vpdspctl0 ioctl 0x40045601 ETIMEDOUT 5");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(gen_tone(&a, TONE_DIAL), -1);
    ASSERT_EQ(a.timeouts, 5);
    GetParam().request(&a);
    EXPECT_EQ(a.timeouts, 0);
}

INSTANTIATE_TEST_SUITE_P(audio, answered, ::testing::ValuesIn(ANSWERED_CASES),
                         param_name());

TEST_F(audio_sim, input_bit_reads_that_keep_timing_out_reload_both_dsps)
{
    store({{"AUTO_RELOAD_COUNT", "30"}});
    put_file("/usr/bin/reload_dsp", "#!/bin/sh\necho \"$@\" >> \"$GW_ROOT/tmp/reload.log\"\n");
    chmod((root + "/usr/bin/reload_dsp").c_str(), 0755);
    EXPECT_EQ(vpdsp_gpio_get_state(a.ctl_fd, 0xA0) >= 0, true);
    // other errors do not count; time-outs and busy do, over all reads
    sim_cmd("fail vpdspctl0 ioctl 0x40045652 EIO 3");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vpdsp_gpio_get_state(a.ctl_fd, 0xA0), -1);
    sim_cmd("fail vpdspctl0 ioctl 0x40045652 ETIMEDOUT 6");
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(vpdsp_gpio_get_state(a.ctl_fd, 0xA0), -1);
    sim_cmd("fail vpdspctl0 ioctl 0x40045652 EBUSY 4");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(vpdsp_gpio_get_state(a.ctl_fd, 0xA0), -1);
    EXPECT_FALSE(exists("/tmp/reload.log"));
    sim_cmd("fail vpdspctl0 ioctl 0x40045652 ETIMEDOUT 1");
    EXPECT_EQ(vpdsp_gpio_get_state(a.ctl_fd, 0xA0), -1); // the eleventh
    EXPECT_TRUE(both_dsps_reloaded()) << read_file("/tmp/reload.log");
}

TEST_F(audio_sim, disabled_audio_refuses_every_prompt)
{
    audio_disable();
    unsigned char *data = (unsigned char *)calloc(1, 80);
    EXPECT_EQ(dsp_play_music(&a, data, 80, 0), -1);
    EXPECT_EQ(dsp_play_digit(&a, "1"), -1);
    run_for(100);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(records({"\"dev\": \"vpdsp0\"", "\"op\": \"open\""}).empty());
    audio_dev_reinit();
    EXPECT_EQ(audio_dev.disabled, 0);
}

TEST_F(audio_sim, other_requests_kept_for_the_board)
{
    EXPECT_EQ(dsp_mute(&a, 5), 0);
    EXPECT_EQ(vpdsp_gpio_config2(&a, a.ctl_fd), 0);
    auto m = records({"\"op\": \"mute2\""});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(rec_field(m[0], "value"), "5");
    auto c = records({"\"op\": \"relay_config2\""});
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(rec_field(c[0], "arg"), "0000c00300000000");
    EXPECT_EQ(dsp_play_dtmf_text(&a, "12"), 0);
    EXPECT_STREQ(a.dtmf_q, "12");
}

TEST_F(audio_sim, echo_canceller_requests_carry_the_word)
{
    // the two settings the call states use, a flagged one, and refusals
    const int settings[] = {32, 16, 0x0120, 70, -1};
    for (int st : settings)
        dsp_set_ec(&a, st);
    auto e = records({"\"op\": \"echo\""});
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(rec_field(e[0], "value"), "64");
    EXPECT_EQ(rec_field(e[1], "value"), "32");
    EXPECT_EQ(rec_field(e[2], "value"), std::to_string(0x10140));
}

TEST_F(audio_sim, tone_codes_reach_the_dsp)
{
    const uint32_t codes[] = {TONE_DIAL, TONE_STOP, TONE_NOT_REGISTERED, TONE_VOIP_AUTH};
    for (uint32_t c : codes)
        EXPECT_EQ(gen_tone(&a, c), 0);
    auto t = records({"\"op\": \"tone\""});
    ASSERT_EQ(t.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(rec_field(t[i], "value"), std::to_string(codes[i]));
    EXPECT_EQ(a.last_tone, (uint32_t)TONE_VOIP_AUTH);
}

TEST_F(audio_sim, relay_configuration_and_hook_bits)
{
    // hook id 0x23: port 2, bit 3
    EXPECT_EQ(vpdsp_gpio_config(&a, a.ctl_fd, 0x23), 0);
    EXPECT_EQ(vpdsp_gpio_ctl(&a, a.ctl_fd, 0x23, 1), 0);
    EXPECT_EQ(vpdsp_gpio_ctl(&a, a.ctl_fd, 0x23, 0), 0);
    auto c = records({"\"op\": \"relay_config\""});
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(rec_field(c[0], "value"), std::to_string(0x231));
    auto h = records({"\"op\": \"hook\""});
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(rec_field(h[0], "port"), "2");
    EXPECT_EQ(rec_field(h[0], "mask"), "8");
    EXPECT_EQ(rec_field(h[0], "bits"), "8");
    EXPECT_EQ(rec_field(h[0], "value"), "1");
    EXPECT_EQ(rec_field(h[1], "bits"), "0");
    EXPECT_EQ(rec_field(h[1], "value"), "0");
}

} // namespace
