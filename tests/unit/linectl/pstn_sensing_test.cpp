// PSTN sensing: the busy-cadence analyser from a table of sample patterns,
// the ring detector's windows, answer delay, disabled lines and ring stop,
// and the loop detector's losses and reversals from tables of samples,
// including the start-up words that are no samples. The detectors run on a
// channel without devices whose state table records the events they raise.
#include "chan_root.h"

#include "fxo_channel.h"
#include "gpio.h"
#include "gw_clock.h"
#include "lc_app.h"
#include "loop_detect.h"
#include "pstn_ring.h"
#include "state_machine.h"
#include "tone_detect.h"
#include "shared/param_name.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- the busy-cadence analyser ----------------------------------------------------------

// A history of BUSY_SAMPLES samples (position 0 the newest) repeating the
// runs of `cadence` from the start.
std::vector<uint16_t> history(const std::vector<std::pair<int, int>> &cadence)
{
    std::vector<uint16_t> h;
    while (h.size() < BUSY_SAMPLES)
        for (auto &run : cadence)
            for (int i = 0; i < run.second; i++)
                h.push_back((uint16_t)run.first);
    h.resize(BUSY_SAMPLES);
    return h;
}

struct cadence_case {
    const char *name;
    std::vector<std::pair<int, int>> cadence; // (sample value, run length), repeated
    int busy;
};

const cadence_case CADENCE_CASES[] = {
    // smoothed, the 1-runs measure 18 and the 0-runs 22
    {"busy_20_20", {{1, 20}, {0, 20}}, 1},
    {"busy_30_30", {{1, 30}, {0, 30}}, 1},
    // smoothed 1-runs of 14, the shortest kept
    {"busy_16_16", {{1, 16}, {0, 16}}, 1},
    // smoothed 1-runs of 13 are too short
    {"too_short_15_15", {{1, 15}, {0, 15}}, 0},
    {"too_short_10_10", {{1, 10}, {0, 10}}, 0},
    {"too_long_50_50", {{1, 50}, {0, 50}}, 0},
    // smoothed 1-runs alternate 18 and 23: more than 8 % apart
    {"irregular_20_25", {{1, 20}, {0, 20}, {1, 25}, {0, 20}}, 0},
    // a single dropped sample inside a run is smoothed away
    {"busy_despite_a_gap", {{1, 10}, {0, 1}, {1, 9}, {0, 20}}, 1},
    // five 1-runs and four 0-runs, then a fifth 0-run that ends only where the
    // lone 1 at position 397 begins: the three oldest samples are not smoothed
    {"busy_ends_at_the_kept_sample_397",
     {{0, 196}, {1, 20}, {0, 20}, {1, 20}, {0, 20}, {1, 20}, {0, 20}, {1, 20}, {0, 20}, {1, 20},
      {0, 21}, {1, 1}, {0, 2}},
     1},
    {"silence", {{0, 400}}, 0},
    {"steady_tone", {{1, 400}}, 0},
};

class cadence : public ::testing::TestWithParam<cadence_case> {};

TEST_P(cadence, is_busy_or_not)
{
    std::vector<uint16_t> h = history(GetParam().cadence);
    EXPECT_EQ(busy_cadence(h.data()), GetParam().busy);
}

INSTANTIATE_TEST_SUITE_P(tone_detect, cadence, ::testing::ValuesIn(CADENCE_CASES),
                         param_name());

// Sample words as the DSP reports them: 16 samples each, bit 0 the newest.
TEST(tone_detect, busy_is_reported_once_enough_cadence_arrived)
{
    uint16_t h[BUSY_SAMPLES] = {};
    int first_busy = -1;
    for (int w = 0, k = 0; w < 40; w++) {
        uint16_t word = 0;
        for (int i = 15; i >= 0; i--, k++)
            if (k % 40 < 20)
                word |= (uint16_t)(1u << i);
        if (busy_history_push(h, word) && first_busy < 0)
            first_busy = w;
    }
    // five runs of each kind lie between transitions after about 240 samples
    EXPECT_GE(first_busy, 10);
    EXPECT_LE(first_busy, 25);
    // the newest word's bit 0 is position 0, its bit 15 position 15
    uint16_t g[BUSY_SAMPLES] = {};
    busy_history_push(g, 0x8001);
    EXPECT_EQ(g[0], 1);
    EXPECT_EQ(g[15], 1);
    EXPECT_EQ(g[1], 0);
    busy_history_push(g, 0);
    EXPECT_EQ(g[16], 1);
    EXPECT_EQ(g[31], 1);
}

// ---- a channel that records the events of its detectors ----------------------------------

std::vector<std::string> g_events;

int record_event(void *, const char *event, void *)
{
    g_events.push_back(event);
    return 0;
}

// event, handler
const struct event_entry RECORD_STATE[] = {
    {"PSTNIncoming", record_event}, {"PSTNReleaseCall", record_event}, {"LineDiscnt", record_event},
    {"LineRvs", record_event},      {"PSTNCallDrop", record_event},    {nullptr, nullptr},
};

class sensing : public chan_root {
protected:
    struct fxo_channel *ch = nullptr;
    struct pstn_ring *ring = nullptr;
    struct loop_detect *loop = nullptr;

    void SetUp() override
    {
        chan_root::SetUp();
        app_init(0, nullptr, 0, "sensing_test");
        g_events.clear();
        ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
        ch->audio.ctl_fd = -1;
        ch->audio.play_fd = -1;
        linectl_state_machine_init(ch);
        _linectl_load_state(ch, "RECORDING", RECORD_STATE, -1, 0, nullptr);
    }

    void TearDown() override
    {
        pstn_ring_destroy(ring);
        loop_detect_destroy(loop);
        gpio_monitor_destroy();
        linectl_state_machine_destroy(ch);
        free(ch);
        chan_root::TearDown();
    }

    void make_ring(const std::map<std::string, std::string> &keys)
    {
        store(keys);
        ring = pstn_ring_create(ch);
        ASSERT_NE(ring, nullptr);
    }

    void rings(int n)
    {
        for (int i = 0; i < n; i++)
            processRingDetect(ring, 1);
    }
};

// ---- the ring detector -----------------------------------------------------------------

struct answer_case {
    const char *name;
    const char *value; // "O_L1_VOIP_ANSWER_T", null for absent
    int ms;
};

const answer_case ANSWER_CASES[] = {
    {"absent", nullptr, 4000},       {"empty", "", 4000},         {"zero", "0", 100},
    {"two_seconds", "2", 2000},      {"not_a_number", "x", 100},  {"negative_refused", "-3", 4000},
    {"too_long_refused", "3000000", 4000},
};

class answer_time : public chan_root, public ::testing::WithParamInterface<answer_case> {};

TEST_P(answer_time, is_read_from_the_store)
{
    const answer_case &c = GetParam();
    if (c.value)
        store({{"O_L1_VOIP_ANSWER_T", c.value}});
    EXPECT_EQ(get_pstn_answer_time(0), c.ms);
}

INSTANTIATE_TEST_SUITE_P(pstn_ring, answer_time, ::testing::ValuesIn(ANSWER_CASES),
                         param_name());

TEST_F(sensing, four_indications_in_a_window_answer_after_the_delay)
{
    make_ring({{"O_L1_VOIP_ANSWER_T", "0"}});
    rings(4);
    EXPECT_TRUE(timer_running(ring->sample_timer));
    run_for(PSTN_RING_SAMPLE_MS + 50);
    EXPECT_EQ(ring->armed, 1);
    EXPECT_EQ(ring->count, 0);
    EXPECT_TRUE(g_events.empty());
    run_for(PSTN_ANSWER_ZERO_MS + 50);
    EXPECT_EQ(g_events, std::vector<std::string>{"PSTNIncoming"});
    EXPECT_EQ(ring->armed, 0);
}

TEST_F(sensing, three_indications_do_not_qualify_and_the_count_starts_again)
{
    make_ring({{"O_L1_VOIP_ANSWER_T", "0"}});
    rings(3);
    run_for(PSTN_RING_SAMPLE_MS + 50);
    EXPECT_EQ(ring->count, 0);
    EXPECT_EQ(ring->armed, 0);
    rings(1);
    EXPECT_TRUE(timer_running(ring->sample_timer)) << "the next indication opens a new window";
    run_for(PSTN_RING_SAMPLE_MS + PSTN_ANSWER_ZERO_MS + 50);
    EXPECT_TRUE(g_events.empty());
    processRingDetect(ring, 0);
    EXPECT_EQ(ring->count, 0) << "an indication of 0 is no ring";
}

TEST_F(sensing, a_line_with_incoming_calls_disabled_is_never_answered)
{
    make_ring({{"O_L1_VOIP_ANSWER_T", "0"}, {"O_L1_DISABLE_IN", "1"}});
    set_timer_interval(ring->stop_timer, 800);
    rings(4);
    run_for(PSTN_RING_SAMPLE_MS + PSTN_ANSWER_ZERO_MS + 100);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(ring->armed, 1);
    run_for(500);
    EXPECT_EQ(g_events, std::vector<std::string>{"PSTNReleaseCall"});
    EXPECT_EQ(ring->armed, 0);
}

TEST_F(sensing, ringing_that_stops_is_released_once)
{
    make_ring({});
    set_timer_interval(ring->stop_timer, 500);
    rings(4);
    run_for(PSTN_RING_SAMPLE_MS + 50);
    EXPECT_TRUE(timer_running(ring->answer_timer)); // the 4 s answer delay
    run_for(250);
    EXPECT_EQ(g_events, std::vector<std::string>{"PSTNReleaseCall"});
    EXPECT_FALSE(timer_running(ring->answer_timer));
    EXPECT_FALSE(timer_running(ring->stop_timer));
    EXPECT_EQ(ring->armed, 0);
}

TEST_F(sensing, clearing_ends_the_ringing_without_an_event)
{
    make_ring({{"O_L1_VOIP_ANSWER_T", "0"}});
    rings(4);
    run_for(PSTN_RING_SAMPLE_MS + 20);
    ASSERT_TRUE(timer_running(ring->answer_timer));
    pstn_ring_clear(ring, 0);
    EXPECT_FALSE(timer_running(ring->answer_timer));
    EXPECT_FALSE(timer_running(ring->sample_timer));
    EXPECT_EQ(ring->armed, 0);
    rings(2);
    pstn_ring_clear(ring, 1);
    EXPECT_TRUE(timer_running(ring->stop_timer)) << "restarted";
    EXPECT_EQ(ring->count, 0);
    run_for(PSTN_RING_SAMPLE_MS + PSTN_ANSWER_ZERO_MS + 50);
    EXPECT_TRUE(g_events.empty());
}

// ---- the loop detector ------------------------------------------------------------------

enum { SAMPLE, HOOK_DOWN_UP };

struct loop_step {
    int op;
    int p, n;
};

struct loop_case {
    const char *name;
    bool seized; // the detector was restarted by seizing, else as created
    std::vector<loop_step> steps;
    std::vector<std::string> events;
};

const loop_step CURRENT = {SAMPLE, 0, 1}; // loop current, normal polarity
const loop_step REVERSED = {SAMPLE, 1, 0};
const loop_step NONE = {SAMPLE, 1, 1};    // no loop current
const loop_step AGAIN = {HOOK_DOWN_UP, 0, 0};

std::vector<loop_step> times(loop_step s, int n)
{
    return std::vector<loop_step>((size_t)n, s);
}

std::vector<loop_step> join(std::initializer_list<std::vector<loop_step>> parts)
{
    std::vector<loop_step> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const loop_case LOOP_CASES[] = {
    {"created_on_hook_is_quiet", false, times(NONE, 10), {}},
    {"five_samples_without_current_lose_the_line_once", true, join({{CURRENT}, times(NONE, 12)}), {"LineDiscnt"}},
    {"four_samples_are_no_loss", true, join({{CURRENT}, times(NONE, 4), {CURRENT}, times(NONE, 4)}), {}},
    {"reversals", true, {CURRENT, REVERSED, CURRENT, REVERSED}, {"LineRvs", "PSTNCallDrop", "PSTNCallDrop"}},
    {"after_hanging_up_the_first_is_again_line_rvs", true, {REVERSED, CURRENT, REVERSED, AGAIN, CURRENT, REVERSED},
     {"LineRvs", "PSTNCallDrop", "LineRvs"}},
    {"a_loss_starts_the_reversal_count_again", true, join({{CURRENT, REVERSED}, times(NONE, 5), {CURRENT, REVERSED}}),
     {"LineRvs", "LineDiscnt", "LineRvs"}},
    {"one_input_changing_is_no_reversal", true, {CURRENT, {SAMPLE, 0, 0}, CURRENT}, {}},
    // short calls that each end before the monitor reads the word again
    // sample only the word from before their seizure: their samples do not
    // add up to a loss
    {"samples_of_earlier_seizures_are_no_loss", true,
     join({times(NONE, 2), {AGAIN}, times(NONE, 2), {AGAIN}, times(NONE, 2), {AGAIN}, {CURRENT}}), {}},
    {"five_samples_after_seizing_again_lose_the_line", true, join({times(NONE, 3), {AGAIN}, times(NONE, 5)}),
     {"LineDiscnt"}},
};

class loop_samples : public sensing, public ::testing::WithParamInterface<loop_case> {};

TEST_P(loop_samples, raise_their_events)
{
    const loop_case &c = GetParam();
    loop = loop_detect_create(ch);
    ASSERT_NE(loop, nullptr);
    stop_timer(loop->timer); // the samples come from the table
    if (c.seized)
        loop_detect_restart(loop);
    for (const loop_step &s : c.steps) {
        if (s.op == HOOK_DOWN_UP) {
            loop_detect_stop(loop);
            loop_detect_restart(loop);
        } else {
            process_loop_detect(loop, s.p, s.n);
        }
    }
    EXPECT_EQ(g_events, c.events);
}

INSTANTIATE_TEST_SUITE_P(loop_detect, loop_samples, ::testing::ValuesIn(LOOP_CASES),
                         param_name());

// The DSP input words are 0 until the GPIO monitor first reads them; a
// detector sampling before that saw a reversal, and a loss once the real
// on-hook word came.
TEST_F(sensing, words_not_read_yet_are_no_samples)
{
    loop = loop_detect_create(ch);
    ASSERT_NE(loop, nullptr);
    run_for(3 * LOOP_SAMPLE_MS);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(loop->reversals, 0);
    EXPECT_EQ(loop->p_val, 1);
    EXPECT_EQ(loop->n_val, 1);
    // the monitor reads the on-hook word (no device here: all bits 1)
    gpio_monitor(nullptr);
    EXPECT_EQ(gpio_line_word(0), 0xFFFF);
    run_for((LOOP_LOSS_SAMPLES + 2) * LOOP_SAMPLE_MS);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(loop->loss, 0);
}

TEST_F(sensing, samples_read_the_inputs_named_by_the_store)
{
    store({{"O_L1_LOOP_N", "0x12"}, {"O_L1_LOOP_P", "5"}});
    loop = loop_detect_create(ch);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->n_input & 15, 2);
    EXPECT_EQ(loop->p_input, 5);
    loop_detect_restart(loop);
    gpio_monitor(nullptr); // every bit 1: no loop current on any input
    run_for((LOOP_LOSS_SAMPLES + 1) * LOOP_SAMPLE_MS + 50);
    EXPECT_EQ(g_events, std::vector<std::string>{"LineDiscnt"});
}

} // namespace
