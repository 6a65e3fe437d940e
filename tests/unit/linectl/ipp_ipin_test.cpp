// The "/etc/ipin" event FIFO: which files are used at all, and its lines
// ("NETDOWN", "UNPLUG", "PLUG", "D<line><digits>") with the events, words and
// store keys they give.
#include "chan_root.h"
#include "ipp_peer.h"

#include "coordinator.h"
#include "fxo_channel.h"
#include "gw_clock.h"
#include "ipin.h"
#include "ipp.h"
#include "lc_app.h"
#include "state_machine.h"
#include "shared/param_name.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> g_events;

int record_event(void *rec, const char *event, void *)
{
    g_events.push_back(std::to_string(((struct fxo_channel *)rec)->index) + ":" + event);
    return 0;
}

const struct event_entry RECORDING[] = {
    {"UNPLUG", record_event},
    {"PLUG", record_event},
    {nullptr, nullptr},
};

class ipin : public chan_root {
protected:
    struct fxo_channel *lines[2] = {nullptr, nullptr};
    std::unique_ptr<ipp_peer> peer;
    int writer = -1;

    void SetUp() override
    {
        chan_root::SetUp();
        app_init(0, nullptr, 0, "ipin_test");
        coordinator_init();
        g_events.clear();
        telport = 2;
        peer.reset(new ipp_peer(root, 1));
        for (int i = 0; i < 2; i++) {
            struct fxo_channel *ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
            ch->index = i;
            ch->audio.ctl_fd = -1;
            ch->audio.play_fd = -1;
            ch->login = 1;
            linectl_state_machine_init(ch);
            _linectl_load_state(ch, "RECORDING", RECORDING, -1, 1, nullptr);
            char path[32];
            snprintf(path, sizeof(path), "/tmp/.ippui%d", i);
            ASSERT_NE(callback_create(ch, path), nullptr);
            register_channel(i, 1, ch);
            lines[i] = ch;
        }
    }

    void TearDown() override
    {
        ipin_callback_close();
        if (writer >= 0)
            close(writer);
        for (auto *ch : lines) {
            if (!ch)
                continue;
            unregister_channel(ch->index);
            callback_destroy(ch->cb);
            destroy_timer(ch->sm.timer);
            free(ch);
        }
        peer.reset();
        telport = 8;
        chan_root::TearDown();
    }

    bool make_fifo(mode_t mode)
    {
        std::string p = root + "/etc/ipin";
        if (mkfifo(p.c_str(), 0600) != 0)
            return false;
        return chmod(p.c_str(), mode) == 0;
    }

    void open_fifo()
    {
        ASSERT_TRUE(make_fifo(0600));
        ASSERT_EQ(ipin_callback_init(), 0);
        writer = open((root + "/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
    }

    void event(const std::string &text)
    {
        ASSERT_EQ(write(writer, text.data(), text.size()), (ssize_t)text.size());
        run_for(30);
    }
};

// ---- which files are used -------------------------------------------------------------

TEST_F(ipin, missing_fifo_fails)
{
    EXPECT_EQ(ipin_callback_init(), -1);
}

TEST_F(ipin, writable_by_others_is_refused)
{
    ASSERT_TRUE(make_fifo(0622));
    EXPECT_EQ(ipin_callback_init(), -1);
}

TEST_F(ipin, group_writable_is_used)
{
    ASSERT_TRUE(make_fifo(0620));
    EXPECT_EQ(ipin_callback_init(), 0);
}

TEST_F(ipin, regular_file_is_refused)
{
    put_file("/etc/ipin", "NETDOWN\n");
    chmod((root + "/etc/ipin").c_str(), 0600);
    EXPECT_EQ(ipin_callback_init(), -1);
}

TEST_F(ipin, link_to_a_fifo_is_refused)
{
    std::string real = root + "/tmp/fifo";
    ASSERT_EQ(mkfifo(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink(real.c_str(), (root + "/etc/ipin").c_str()), 0);
    EXPECT_EQ(ipin_callback_init(), -1);
}

// ---- events ---------------------------------------------------------------------------

struct ipin_case {
    const char *name;
    std::string text;
    std::vector<std::string> events;
    const char *wd_timer;             // null: not written
    const char *status0, *status1;    // STATUS_LINE0/1, null: not written
    int login0;
};

const ipin_case IPIN_CASES[] = {
    {"netdown", "NETDOWN\n", {"0:UNPLUG", "1:UNPLUG"}, "100", "DOWN", "DOWN", 0},
    {"unplug", "UNPLUG\n", {"0:UNPLUG", "1:UNPLUG"}, "100", "DOWN", "DOWN", 0},
    // the FIFO is a stream: a line without its newline is not complete yet
    {"line_without_newline_waits", "UNPLUG", {}, nullptr, nullptr, nullptr, 1},
    {"netdown_with_text_after", "NETDOWN eth0\n", {"0:UNPLUG", "1:UNPLUG"}, "100", "DOWN", "DOWN", 0},
    {"plug", "PLUG\n", {"0:PLUG", "1:PLUG"}, "100", nullptr, nullptr, 1},
    {"two_lines", "PLUG\nNETDOWN\n", {"0:PLUG", "1:PLUG", "0:UNPLUG", "1:UNPLUG"}, "100", "DOWN", "DOWN", 0},
    {"unknown", "REBOOT\n", {}, nullptr, nullptr, nullptr, 1},
    {"lower_case", "netdown\n", {}, nullptr, nullptr, nullptr, 1},
    {"too_long_dropped", std::string(300, 'N') + "\nPLUG\n", {"0:PLUG", "1:PLUG"}, "100", nullptr, nullptr, 1},
};

class ipin_events : public ipin, public ::testing::WithParamInterface<ipin_case> {};

TEST_P(ipin_events, lines)
{
    const ipin_case &c = GetParam();
    open_fifo();
    event(c.text);
    EXPECT_EQ(g_events, c.events);
    EXPECT_EQ(key("WD_TIMER"), c.wd_timer ? c.wd_timer : "<absent>");
    EXPECT_EQ(key("STATUS_LINE0"), c.status0 ? c.status0 : "<absent>");
    EXPECT_EQ(key("STATUS_LINE1"), c.status1 ? c.status1 : "<absent>");
    EXPECT_EQ(lines[0]->login, c.login0);
}

INSTANTIATE_TEST_SUITE_P(ipin, ipin_events, ::testing::ValuesIn(IPIN_CASES),
                         param_name());

TEST_F(ipin, netdown_marks_only_the_lines_that_exist)
{
    open_fifo();
    telport = 3;
    event("NETDOWN\n");
    EXPECT_EQ(key("STATUS_LINE2"), "<absent>");
    EXPECT_EQ(key("STATUS_LINE1"), "DOWN");
}

TEST_F(ipin, digits_are_sent_on_the_named_line_200_ms_apart)
{
    open_fifo();
    int64_t t0 = gw_monotonic_ms();
    event("D2123\n");
    int64_t took = gw_monotonic_ms() - t0;
    EXPECT_EQ(peer->take(), (std::vector<std::string>{"1\n", "2\n", "3\n"}));
    EXPECT_GE(took, 550);
}

TEST_F(ipin, digits_for_a_line_out_of_range_or_missing_do_nothing)
{
    open_fifo();
    event("D9123\nD0123\nD3123\nD\n");
    EXPECT_TRUE(peer->take().empty());
}

} // namespace
