#include "coordinator.h"

#include "fxo_channel.h"
#include "lc_app.h"
#include "state_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A stand-in LED: a machine record whose one row notes who got the event.
struct test_led {
    // The header has to stay the first member: the record is cast to struct led * and handed to
    // the state machine calls, which expect their header at its start.
    struct state_header hdr;
    std::string *log;
    std::string name;
};

int note_event(void *r, const char *ev, void *)
{
    test_led *l = (test_led *)r;
    *l->log += l->name + ":" + ev + " ";
    return 0;
}

// A row of nulls closes the table.
const struct event_entry led_rows[] = {
    {"HookUp", note_event},
    {nullptr, nullptr},
};

class registry : public ::testing::Test {
protected:
    std::vector<fxo_channel *> made;
    std::vector<test_led *> leds;
    std::string log;

    void SetUp() override
    {
        app_init(0, nullptr, 0, "coordinator_test");
        coordinator_init();
        is4o2dsp = 0;
    }
    void TearDown() override
    {
        // The table is reset before the channels are freed, so it never holds pointers to released
        // memory.
        coordinator_init();
        for (auto *c : made)
            free(c);
        for (auto *l : leds) {
            // The timer is reached through the record's header, so it has to go before the record
            // does.
            destroy_timer(l->hdr.timer);
            delete l;
        }
    }
    fxo_channel *channel(int index)
    {
        // Zeroed memory gives a channel that is idle, not logged in and without LEDs.
        fxo_channel *c = (fxo_channel *)calloc(1, sizeof(fxo_channel));
        c->index = index;
        // Zero is a valid descriptor, so a channel without a device needs -1; otherwise closing
        // its DSP group would close the test's standard input.
        c->audio.ctl_fd = -1;
        made.push_back(c);
        return c;
    }
    test_led *led(const char *name)
    {
        test_led *l = new test_led();
        linectl_state_machine_init(l);
        _linectl_load_state(l, "LED TEST STATE", led_rows, -1, 0, nullptr);
        l->log = &log;
        l->name = name;
        leds.push_back(l);
        return l;
    }
};

TEST_F(registry, register_rules)
{
    fxo_channel *a = channel(0), *b = channel(0);
    struct {
        const char *name;
        int index;
        fxo_channel *ch;
        // A registration gives back the slot's index, so slot 7 returns 7, and -1 when it is
        // refused. The rows run in order and build on each other: the second and third rely on the
        // first having filled slot 0. Channel b was made with index 0 and still goes into slot 7,
        // as the argument picks the slot.
        int result;
    } rows[] = {
        {"free_slot", 0, a, 0},
        {"same_channel_again", 0, a, 0},
        {"other_channel_in_a_filled_slot", 0, b, -1},
        {"index_8_is_outside", 8, b, -1},
        {"negative_index", -1, b, -1},
        {"last_slot", 7, b, 7},
    };
    for (auto &r : rows)
        EXPECT_EQ(register_channel(r.index, 1, r.ch), r.result) << r.name;
    EXPECT_EQ(get_channel_by_id(0), a) << "a refused registration changed the slot";
    EXPECT_EQ(channels[0].state, 1);
    EXPECT_EQ(get_channel_by_id(7), b);
    EXPECT_EQ(get_channel_by_id(3), nullptr);
    EXPECT_EQ(get_channel_by_id(8), nullptr);
    EXPECT_EQ(get_channel_by_id(-1), nullptr);
    EXPECT_EQ(unregister_channel(7), 0);
    EXPECT_EQ(unregister_channel(7), -1);
    EXPECT_EQ(get_channel_by_id(7), nullptr);
}

TEST_F(registry, all_lines_idle_looks_at_registered_channels_only)
{
    fxo_channel *a = channel(0), *c = channel(3);
    register_channel(0, 1, a);
    register_channel(3, 1, c);
    EXPECT_EQ(all_lines_idle(), 1);
    // Any value but zero counts as busy: 2 here and 1 further down both end the idle state.
    c->in_use = 2; // forwarded, not seized
    EXPECT_EQ(all_lines_idle(), 0);
    c->in_use = 0;
    a->in_use = 1;
    EXPECT_EQ(all_lines_idle(), 0);
    a->in_use = 0;
    EXPECT_EQ(all_lines_idle(), 1);
}

TEST_F(registry, events_reach_leds_in_line_order_first_led_first)
{
    fxo_channel *c0 = channel(0), *c1 = channel(1), *c5 = channel(5);
    c0->led1 = (struct led *)led("0a");
    c0->led2 = (struct led *)led("0b");
    c1->led2 = (struct led *)led("1b"); // no first LED
    c5->led1 = (struct led *)led("5a");
    c5->led2 = (struct led *)led("5b");
    // The channels are registered as 5, 1, 0, so the order in the log can only come from the slots
    // and not from the order of registration.
    register_channel(5, 1, c5);
    register_channel(1, 1, c1);
    register_channel(0, 1, c0);
    emit_event_to_all_leds("HookUp", nullptr);
    EXPECT_EQ(log, "0a:HookUp 0b:HookUp 1b:HookUp 5a:HookUp 5b:HookUp ");
}

TEST_F(registry, login_flags)
{
    fxo_channel *a = channel(0), *b = channel(2);
    register_channel(0, 1, a);
    register_channel(2, 1, b);
    EXPECT_EQ(any_channel_login(), 0);
    b->login = 1;
    EXPECT_EQ(channel_login(2), 1);
    EXPECT_EQ(channel_login(0), 0);
    // Slot 4 is empty and counts as not logged in.
    EXPECT_EQ(channel_login(4), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(any_channel_login(), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("channel2 login"), std::string::npos);
}

int count_event(void *r, const char *, void *)
{
    ((fxo_channel *)r)->exact_match++;
    return 0;
}

const struct event_entry channel_rows[] = {
    {"NETDOWN", count_event},
    {nullptr, nullptr},
};

TEST_F(registry, events_to_all_channels_but_one)
{
    fxo_channel *c[3] = {channel(0), channel(1), channel(2)};
    for (int i = 0; i < 3; i++) {
        linectl_state_machine_init(c[i]);
        _linectl_load_state(c[i], "T", channel_rows, -1, 0, nullptr);
        register_channel(i, 1, c[i]);
    }
    // The first argument is the channel left out, and -1 further down leaves out none. The
    // lower-case name must still find the "NETDOWN" row, so names are compared without regard to
    // case.
    emit_event_to_all_channels(1, "netdown", nullptr);
    EXPECT_EQ(c[0]->exact_match, 1);
    EXPECT_EQ(c[1]->exact_match, 0);
    EXPECT_EQ(c[2]->exact_match, 1);
    emit_event_to_all_channels(-1, "NETDOWN", nullptr);
    EXPECT_EQ(c[1]->exact_match, 1);
    // The fixture only frees the memory of channels, so the timers of their state machines are
    // destroyed here.
    for (auto *ch : c)
        destroy_timer(ch->sm.timer);
}

TEST_F(registry, dsp_groups_by_variant)
{
    struct {
        const char *name;
        int four_o_two;
        int group;
        int first, end;
    } rows[] = {
        {"group_1", 0, 1, 0, 4},         {"group_2", 0, 2, 4, 8},
        {"4o2dsp_group_1", 1, 1, 0, 2}, {"4o2dsp_group_2_is_the_second_dsp", 1, 2, 2, 4},
        {"no_group_0", 0, 0, 0, 0},      {"no_group_3", 0, 3, 0, 0},
    };
    for (auto &r : rows) {
        is4o2dsp = r.four_o_two;
        // Starting from -1 shows that both values are written even for a group that does not
        // exist.
        int first = -1, end = -1;
        dsp_group_lines(r.group, &first, &end);
        EXPECT_EQ(first, r.first) << r.name;
        EXPECT_EQ(end, r.end) << r.name;
    }
}

TEST_F(registry, closing_a_group_skips_free_slots_and_closed_devices)
{
    fxo_channel *c = channel(2);
    register_channel(2, 1, c);
    close_dsp_by_id(1); // ctl_fd already -1: nothing to close
    close_dsp_by_id(2);
    close_dsp_by_id(7);
    EXPECT_EQ(c->audio.ctl_fd, -1);
    EXPECT_EQ(get_channel_by_id(2), c) << "closing keeps the channel";
}

} // namespace
