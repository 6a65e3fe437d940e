// The LED machine: its tables, the mode chosen at creation, and against
// linesim's GPIO device the blinking period, the lit off-hook state and the
// return to blinking.
#include "chan_root.h"

#include "gpio.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "led.h"
#include "shared/param_name.h"

#include <cstdlib>
#include <set>
#include <string>
#include <strings.h>

namespace {

struct table_row {
    const char *name;
    const struct event_entry *table;
};

const table_row TABLES[] = {
    {"LED BLINKING STATE", led_blinking_state},
    {"LED ON STATE", led_on_state},
    {"LED NO BLINKING STATE", led_no_blinking_state},
};

TEST(led, tables_have_no_duplicate_rows_and_every_handler)
{
    for (const auto &t : TABLES) {
        std::set<std::string> seen;
        int rows = 0;
        for (const struct event_entry *e = t.table; e->event; e++, rows++) {
            std::string ev = e->event;
            for (auto &c : ev)
                c = (char)tolower((unsigned char)c);
            EXPECT_TRUE(seen.insert(ev).second) << t.name << ": " << e->event;
            EXPECT_NE(e->handler, nullptr) << t.name << ": " << e->event;
        }
        EXPECT_GT(rows, 0) << t.name;
    }
}

struct mode_case {
    const char *name;
    std::map<std::string, std::string> keys;
    const char *state;
    int mode;
};

const mode_case MODE_CASES[] = {
    {"telport_absent_never_blinks", {{"LED_BLINKING", "1"}}, "LED NO BLINKING STATE", LED_STEADY},
    {"one_line_never_blinks", {{"TELPORT", "1"}, {"LED_BLINKING", "2"}}, "LED NO BLINKING STATE", LED_STEADY},
    {"blinking_off", {{"TELPORT", "2"}}, "LED NO BLINKING STATE", LED_STEADY},
    {"blinking", {{"TELPORT", "2"}, {"LED_BLINKING", "1"}}, "LED BLINKING STATE", LED_BLINKING},
    {"blinking_until_registered", {{"TELPORT", "4"}, {"LED_BLINKING", "2"}}, "LED BLINKING STATE",
     LED_BLINK_UNTIL_REGISTERED},
    {"other_value", {{"TELPORT", "4"}, {"LED_BLINKING", "3"}}, "LED NO BLINKING STATE", LED_STEADY},
};

class led_mode : public chan_root, public ::testing::WithParamInterface<mode_case> {};

TEST_P(led_mode, chosen_at_creation)
{
    store(GetParam().keys);
    struct led *l = create_led(3);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->sm.state_name, GetParam().state);
    EXPECT_EQ(l->mode, GetParam().mode);
    EXPECT_EQ(l->interval, LED_FAST_MS);
    EXPECT_EQ(l->pin, 3u);
    EXPECT_EQ(timer_running(l->sm.timer), GetParam().mode != LED_STEADY);
    led_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(led, led_mode, ::testing::ValuesIn(MODE_CASES),
                         param_name());

TEST(led, blink_phase_and_hook_states)
{
    struct led l = {};
    linectl_state_machine_init(&l);
    l.interval = 100;
    led_set_interval(&l, 100);
    EXPECT_EQ(timer_interval(l.sm.timer), 100);
    linectl_emit_event(&l, "OnTimedOut", nullptr);
    EXPECT_EQ(l.phase, 1);
    linectl_emit_event(&l, "OnTimedOut", nullptr);
    EXPECT_EQ(l.phase, 0);
    linectl_emit_event(&l, "SYNC", nullptr);
    EXPECT_EQ(l.phase, 1);
    linectl_emit_event(&l, "HookUp", nullptr);
    EXPECT_STREQ(l.sm.state_name, "LED ON STATE");
    EXPECT_FALSE(timer_running(l.sm.timer));
    // steady while off-hook: neither time-outs nor SYNC reach it
    EXPECT_EQ(linectl_emit_event(&l, "SYNC", nullptr), -1);
    linectl_emit_event(&l, "HookDown", nullptr);
    EXPECT_STREQ(l.sm.state_name, "LED BLINKING STATE");
    EXPECT_EQ(l.phase, 0);
    EXPECT_TRUE(timer_running(l.sm.timer));
    led_set_interval(&l, LED_SLOW_MS);
    EXPECT_EQ(timer_interval(l.sm.timer), LED_SLOW_MS);
    led_no_blinking(&l);
    EXPECT_FALSE(timer_running(l.sm.timer));
    // the steady table's "HookUP" row is reached by "HookUp"
    EXPECT_EQ(linectl_emit_event(&l, "HookUp", nullptr), 0);
    destroy_timer(l.sm.timer);
}

class led_sim : public chan_root {
protected:
    void SetUp() override
    {
        chan_root::SetUp();
        start_sim("--lines 1");
        if (IsSkipped())
            return;
        ASSERT_GE(gpio_init(), 0);
    }

    void TearDown() override
    {
        if (gpio_fd >= 0)
            lc_dev_close(gpio_fd);
        gpio_fd = -1;
        chan_root::TearDown();
    }

    std::vector<std::pair<double, int>> pin(int p)
    {
        std::vector<std::pair<double, int>> out;
        for (const auto &r : records({"\"op\": \"led\"", "\"pin\": " + std::to_string(p) + ","}))
            out.push_back({atof(rec_field(r, "t").c_str()), atoi(rec_field(r, "value").c_str())});
        return out;
    }
};

TEST_F(led_sim, blinks_every_100_ms_and_is_lit_off_hook)
{
    store({{"TELPORT", "2"}, {"LED_BLINKING", "1"}});
    struct led *l = create_led(5);
    run_for(1050);
    auto v = pin(5);
    ASSERT_GE(v.size(), 8u);
    // without a channel no SYNC reaches it: the first expiry lights it, and
    // then it is dark and lit in turn
    EXPECT_EQ(v[0].second, GPIO_LED_LIT);
    for (size_t i = 1; i < v.size(); i++) {
        EXPECT_NE(v[i].second, v[i - 1].second) << "change " << i;
        double gap = v[i].first - v[i - 1].first;
        EXPECT_GE(gap, 90.0) << "change " << i;
        EXPECT_LE(gap, 250.0) << "change " << i;
    }
    linectl_emit_event(l, "HookUp", nullptr);
    size_t n = pin(5).size();
    run_for(400);
    auto lit = pin(5);
    ASSERT_EQ(lit.size(), n) << "no blinking while off-hook";
    EXPECT_EQ(lit.back().second, GPIO_LED_LIT);
    linectl_emit_event(l, "HookDown", nullptr);
    run_for(450);
    EXPECT_GE(pin(5).size(), n + 3);
    led_destroy(l);
}

TEST_F(led_sim, steady_led_shows_the_hook_state)
{
    struct led *l = create_led(6);
    linectl_emit_event(l, "HookUp", nullptr);
    run_for(300);
    linectl_emit_event(l, "HookDown", nullptr);
    auto v = pin(6);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].second, GPIO_LED_DARK);
    EXPECT_EQ(v[1].second, GPIO_LED_LIT);
    EXPECT_EQ(v[2].second, GPIO_LED_DARK);
    led_destroy(l);
}

TEST_F(led_sim, pin_reads_back_what_was_set)
{
    ASSERT_EQ(LIGHT(7, GPIO_LED_LIT), 0);
    EXPECT_EQ(gpio_read_pin(7), GPIO_LED_LIT);
    ASSERT_EQ(LIGHT(7, GPIO_LED_DARK), 0);
    EXPECT_EQ(gpio_read_pin(7), GPIO_LED_DARK);
    auto v = records({"\"op\": \"led\"", "\"pin\": 7,"});
    ASSERT_EQ(v.size(), 2u);
}

} // namespace
