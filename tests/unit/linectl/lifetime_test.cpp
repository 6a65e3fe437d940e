// Timer lifetimes: each record kind of linectl that a framework timer holds
// is destroyed with every one of its timers pending, and the loop then runs
// past all their expiries. No callback may run (a callback on the freed
// record is what the sanitizers would report; the plain build sees it as a
// callback count above 0).
#include "chan_root.h"
#include "ipp_peer.h"

#include "audio.h"
#include "auto_dial.h"
#include "cid.h"
#include "coordinator.h"
#include "fxo_channel.h"
#include "gpio.h"
#include "gw_clock.h"
#include "lc_app.h"
#include "led.h"
#include "loop_detect.h"
#include "pstn_ring.h"
#include "state_machine.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const int SHORT_MS = 5;    // every pending timer is made this short [ms]
const int RUN_PAST_MS = 60; // the loop runs this long after the destroy [ms]

// Arms a timer to fire once after SHORT_MS.
void arm(struct lc_timer *t)
{
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(set_timer_interval(t, SHORT_MS), 0);
    ASSERT_EQ(start_timer(t, 1), 0);
}

// Arms a machine's state timer through a state load with SHORT_MS.
void arm_state(void *record)
{
    struct state_header *h = (struct state_header *)record;
    _linectl_load_state(record, h->state_name, h->table, STATE_TIME_MS | SHORT_MS, 0, nullptr);
    ASSERT_TRUE(timer_running(h->timer));
}

class lifetime : public chan_root {
protected:
    struct fxo_channel *bare = nullptr;

    void SetUp() override
    {
        chan_root::SetUp();
        app_init(0, nullptr, 0, "lifetime_test");
        coordinator_init();
        audio_dev_init();
    }

    void TearDown() override
    {
        free(bare);
        cid_release();
        chan_root::TearDown();
    }

    // A channel record without devices, for the records that only point
    // to their line.
    struct fxo_channel *bare_channel()
    {
        bare = (struct fxo_channel *)calloc(1, sizeof(*bare));
        bare->audio.ctl_fd = -1;
        bare->audio.play_fd = -1;
        return bare;
    }

    // Moves the root's test clock `ms` on; the loop takes the step at its
    // next turn. For the timers a test cannot shorten.
    void step_clock(int64_t ms)
    {
        std::string path = root + GW_CLOCK_STEP_FILE, tmp = path + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%lld\n", (long long)(gw_clock_step_ms() + ms));
        fclose(f);
        ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    }

    // Runs the loop past every expiry; gives the callbacks that ran.
    int run_past()
    {
        int ran = 0;
        int64_t end = gw_monotonic_ms() + RUN_PAST_MS;
        for (int64_t now = gw_monotonic_ms(); now < end; now = gw_monotonic_ms())
            ran += app_run_once((int)(end - now));
        return ran;
    }
};

TEST_F(lifetime, pstn_ring_destroy_cancels_its_three_timers)
{
    struct pstn_ring *r = pstn_ring_create(bare_channel());
    ASSERT_NE(r, nullptr);
    arm(r->stop_timer);
    arm(r->sample_timer);
    arm(r->answer_timer);
    pstn_ring_destroy(r);
    EXPECT_EQ(run_past(), 0);
}

TEST_F(lifetime, loop_detect_destroy_cancels_its_timer)
{
    struct loop_detect *l = loop_detect_create(bare_channel());
    ASSERT_NE(l, nullptr);
    arm(l->timer);
    loop_detect_destroy(l);
    EXPECT_EQ(run_past(), 0);
}

TEST_F(lifetime, led_destroy_cancels_its_state_timer)
{
    store({{"TELPORT", "2"}, {"LED_BLINKING", "1"}});
    struct led *l = create_led(3);
    ASSERT_NE(l, nullptr);
    arm_state(l);
    led_destroy(l);
    EXPECT_EQ(run_past(), 0);
}

TEST_F(lifetime, unregister_audio_cancels_its_two_timers)
{
    struct dsp_audio *a = &bare_channel()->audio;
    register_audio(a, 0);
    arm(a->unmute_timer);
    arm(a->ivr_timer);
    unregister_audio(a);
    EXPECT_EQ(audio_dev.line[0], nullptr);
    EXPECT_EQ(run_past(), 0);
}

TEST_F(lifetime, destroy_dialout_cancels_its_timer)
{
    struct fxo_channel *ch = bare_channel();
    register_audio(&ch->audio, 0);
    ch->ecfilter_timer = create_timer(FXO_ECFILTER_MS, ch, load_ecfilter);
    struct dialout *job = _auto_dial_create(ch, "123", SHORT_MS);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(timer_running(job->timer));
    destroy_dialout(job);
    EXPECT_EQ(ch->dialout, nullptr);
    // the job's own timer is gone; the line's timers go with the line
    destroy_timer(ch->ecfilter_timer);
    unregister_audio(&ch->audio);
    EXPECT_EQ(run_past(), 0);
}

TEST_F(lifetime, cid_release_cancels_the_shared_clean_up_timer)
{
    const unsigned char part[3] = {0x04, 0x12, '0'};
    struct cid_record rec;
    EXPECT_EQ(vpDspEventRcvCid(-1, CID_MORE, 3, part, &rec), 0);
    EXPECT_EQ(cid_buf_count(), 3);
    cid_release();
    EXPECT_EQ(cid_buf_count(), 0);
    EXPECT_EQ(run_past(), 0);
}

// The monitor's read is held inside gpio.cpp at its full 500 ms, so the
// clock is stepped past it. The first step shows the read is reached and
// arms itself again; the destroy then meets that re-armed read pending.
TEST_F(lifetime, gpio_monitor_destroy_cancels_its_repeating_read)
{
    ASSERT_EQ(gpio_monitor_create(), 0);
    EXPECT_EQ(gpio_line_word(0), -1);
    step_clock(GPIO_MONITOR_MS + 1);
    EXPECT_EQ(run_past(), 1);
    EXPECT_EQ(gpio_line_word(0), 0xFFFF); // no line: the word reads as closed
    gpio_monitor_destroy();
    EXPECT_EQ(gpio_line_word(0), -1);
    step_clock(2 * GPIO_MONITOR_MS);
    EXPECT_EQ(run_past(), 0);
    EXPECT_EQ(gpio_line_word(0), -1);
}

// A whole line from fxo_create, with every timer of the channel and of each
// record it owns pending: state, echo-filter and DTMF caller-ID timers, the
// ring detector's three, the loop detector's, both LEDs', the audio
// record's two and a dial-out job's.
TEST_F(lifetime, fxo_destroy_cancels_every_timer_of_the_line_and_its_jobs)
{
    store({{"TELPORT", "2"}, {"LED_BLINKING", "1"}, {"O_L1_LED", "1"}, {"O_L1_P_LED", "2"}});
    start_sim("--lines 1");
    if (IsSkipped())
        return;
    std::unique_ptr<ipp_peer> peer(new ipp_peer(root, 0));
    ASSERT_TRUE(peer->ok());
    struct fxo_channel *ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    int socks = registered_sock_count();
    ASSERT_NE(_auto_dial_create(ch, "5551234", SHORT_MS), nullptr);
    arm_state(ch);
    arm(ch->ecfilter_timer);
    arm(ch->dtmf_cid_timer);
    arm(ch->ring->stop_timer);
    arm(ch->ring->sample_timer);
    arm(ch->ring->answer_timer);
    ASSERT_NE(ch->loop, nullptr);
    arm(ch->loop->timer);
    ASSERT_NE(ch->led1, nullptr);
    ASSERT_NE(ch->led2, nullptr);
    arm_state(ch->led1);
    arm_state(ch->led2);
    arm(ch->audio.unmute_timer);
    arm(ch->audio.ivr_timer);
    fxo_destroy(ch);
    EXPECT_EQ(get_channel_by_id(0), nullptr);
    EXPECT_EQ(audio_dev.line[0], nullptr);
    // the DSP device and the link are no longer polled
    EXPECT_EQ(registered_sock_count(), socks - 2);
    EXPECT_EQ(run_past(), 0);
}

TEST_F(lifetime, destroy_channels_empties_the_registry_and_leaves_no_callback)
{
    store({{"TELPORT", "3"}});
    start_sim("--lines 3 --absent 1");
    if (IsSkipped())
        return;
    int socks = registered_sock_count();
    create_channels();
    ASSERT_NE(get_channel_by_id(0), nullptr);
    ASSERT_NE(get_channel_by_id(2), nullptr);
    for (int i : {0, 2})
        arm_state(get_channel_by_id(i));
    destroy_channels();
    for (int i = 0; i < MAX_CHANNELS; i++)
        EXPECT_EQ(get_channel_by_id(i), nullptr);
    EXPECT_EQ(registered_sock_count(), socks);
    EXPECT_EQ(run_past(), 0);
}

} // namespace
