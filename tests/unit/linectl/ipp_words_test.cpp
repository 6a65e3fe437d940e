// The receive side of a line's link against a stand-in for sip-agent: a
// datagram in, the events raised on the line, the words sent back and the
// store keys written; the line splitting on its own; the sender check.
#include "chan_root.h"
#include "ipp_peer.h"

#include "fxo_channel.h"
#include "ipp.h"
#include "lc_app.h"
#include "led.h"
#include "state_machine.h"
#include "shared/param_name.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> g_events;

int record_event(void *, const char *event, void *arg)
{
    g_events.push_back(std::string(event) + ":" + (arg ? (const char *)arg : "<null>"));
    return 0;
}

// Every event the link can raise, recorded with its argument.
const struct event_entry RECORDING[] = {
    {"IPPINFO_DL_TONE", record_event}, {"IPPINFO_WT_TONE", record_event}, {"IPPINFO_BZ_TONE", record_event},
    {"IPPINFO_RG", record_event},      {"IPPINFO_SS", record_event},      {"IPPINFO_HD", record_event},
    {"IPPINFO_HU", record_event},      {"IPPINFO_CI", record_event},      {"GateWayFW", record_event},
    {"IPPINFO_SCRI", record_event},    {"IPPINFO_CSTATE", record_event},  {"IPPINFO_IDLE", record_event},
    {"IPPINFO_RSIP", record_event},    {"IPPINFO_MUSIC", record_event},   {"IPPINFO_CNT", record_event},
    {"IPPINFO_DIAL", record_event},    {"PDIAL", record_event},           {"DTMFKeyPress", record_event},
    {"StarKeyPress", record_event},    {"PoundKeyPress", record_event},   {nullptr, nullptr},
};

class ipp_link : public chan_root {
protected:
    struct fxo_channel *ch = nullptr;
    std::unique_ptr<ipp_peer> peer;

    void SetUp() override
    {
        chan_root::SetUp();
        app_init(0, nullptr, 0, "ipp_words_test");
        g_events.clear();
        peer.reset(new ipp_peer(root, 0));
        ASSERT_TRUE(peer->ok());
        ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
        ch->audio.ctl_fd = -1;
        ch->audio.play_fd = -1;
        ch->last_key = FXO_NO_KEY;
        linectl_state_machine_init(ch);
        _linectl_load_state(ch, "RECORDING", RECORDING, -1, 1, nullptr);
        ASSERT_NE(callback_create(ch, "/tmp/.ippui0"), nullptr);
    }

    void TearDown() override
    {
        if (ch) {
            callback_destroy(ch->cb);
            destroy_timer(ch->sm.timer);
            free(ch->pstn_caller);
            free(ch);
        }
        peer.reset();
        chan_root::TearDown();
    }

    // Sends a datagram and runs the loop until it has been read.
    void deliver(const std::string &bytes)
    {
        ASSERT_TRUE(peer->send_raw(bytes));
        run_for(30);
    }
};

// ---- words as a table ---------------------------------------------------------------

struct word_case {
    const char *name;
    std::string datagram;
    std::vector<std::string> events;
    const char *wd_timer;    // null: not written
    const char *status_line; // STATUS_LINE0, null: not written
};

const std::string LONG_HD = "hd" + std::string(252, 'x'); // 254 characters: kept
const std::string TOO_LONG = "hd" + std::string(253, 'x'); // 255 characters: dropped

const word_case WORD_CASES[] = {
    // one datagram, several lines
    {"busy_then_stop", std::string("bz\nss", 5), {"IPPINFO_BZ_TONE:", "IPPINFO_SS:"}, nullptr, nullptr},
    {"nul_ends_a_line", std::string("bz\0junk\nwt\0", 11), {"IPPINFO_BZ_TONE:", "IPPINFO_WT_TONE:"}, nullptr,
     nullptr},
    {"trailing_newline_adds_nothing", "idle\n", {"IPPINFO_IDLE:"}, nullptr, nullptr},
    {"blank_lines_raise_nothing", "\n  \n", {}, nullptr, nullptr},
    // trimming and arguments
    {"idle_trimmed", std::string("  idle  \0", 9), {"IPPINFO_IDLE:"}, nullptr, nullptr},
    {"caller_info_argument", std::string("ci(0123,Ann)\0", 13), {"IPPINFO_CI:(0123,Ann)"}, nullptr, nullptr},
    {"bare_ci", "ci", {"IPPINFO_CI:"}, nullptr, nullptr},
    {"forward_keeps_blank", "fw 5551234", {"GateWayFW: 5551234"}, nullptr, nullptr},
    {"pdial", "PDIAL 777", {"PDIAL: 777"}, nullptr, nullptr},
    {"dial_not_dl", "dial 12", {"IPPINFO_DIAL: 12"}, nullptr, nullptr},
    {"callstate", "callstate 3", {"IPPINFO_CSTATE: 3"}, nullptr, nullptr},
    {"fail_is_rsip_event", "FAIL", {"IPPINFO_RSIP:"}, nullptr, nullptr},
    {"connected", "CONNECTED", {"IPPINFO_CNT:"}, nullptr, nullptr},
    {"music", "music", {"IPPINFO_MUSIC:"}, nullptr, nullptr},
    {"words_are_case_sensitive", "IDLE\nConnected", {}, nullptr, nullptr},
    {"unknown_word", "hello", {}, nullptr, nullptr},
    // line length
    {"line_of_254_kept", LONG_HD, {"IPPINFO_HD:" + std::string(252, 'x')}, nullptr, nullptr},
    {"line_of_255_dropped_whole", TOO_LONG + "\nbz", {"IPPINFO_BZ_TONE:"}, nullptr, nullptr},
    {"long_line_after_nul_not_counted", "rg" + std::string(1, '\0') + std::string(400, 'y') + "\nss",
     {"IPPINFO_RG:", "IPPINFO_SS:"}, nullptr, nullptr},
    // registration words
    {"svrd_with_digit", std::string("SVRD3\0", 6), {}, "1000", "LOGIN"},
    {"rsip_with_digit", "RSIP1", {"IPPINFO_IDLE:"}, "100", "LOGOUT"},
    // keys outside authentication are played on the line, no event
    {"dtmf_outside_auth", "DTMF 7", {}, nullptr, nullptr},
    // the vacant-number display
    {"display_other", "display CALL END", {}, nullptr, nullptr},
};

class words : public ipp_link, public ::testing::WithParamInterface<word_case> {};

TEST_P(words, raise_events_and_write_keys)
{
    const word_case &c = GetParam();
    deliver(c.datagram);
    EXPECT_EQ(g_events, c.events);
    EXPECT_EQ(key("WD_TIMER"), c.wd_timer ? c.wd_timer : "<absent>");
    EXPECT_EQ(key("STATUS_LINE0"), c.status_line ? c.status_line : "<absent>");
    EXPECT_EQ(peer->take(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ipp, words, ::testing::ValuesIn(WORD_CASES),
                         param_name());

// ---- keys from sip-agent ---------------------------------------------------------------

struct key_case {
    const char *name;
    const char *word;
    const char *event; // null: none
};

const key_case KEY_CASES[] = {
    {"digit", "DTMF 5", "DTMFKeyPress:5"},
    {"star", "DTMF *", "StarKeyPress:*"},
    {"pound", "DTMF #", "PoundKeyPress:#"},
    {"letter_ignored", "DTMF A", nullptr},
    {"colon_ignored", "DTMF :", nullptr},
    {"below_colon_is_a_key", "DTMF !", "DTMFKeyPress:!"},
    {"too_short", "DTMF", nullptr},
    {"too_short_blank", "DTMF   ", nullptr},
    {"sixth_character_counts", "DTMF-9", "DTMFKeyPress:9"},
};

class keys : public ipp_link, public ::testing::WithParamInterface<key_case> {};

TEST_P(keys, during_voip_authentication)
{
    const key_case &c = GetParam();
    ch->voip_auth = 1;
    deliver(c.word);
    if (c.event)
        EXPECT_EQ(g_events, std::vector<std::string>{c.event});
    else
        EXPECT_TRUE(g_events.empty());
    // any complete word marks the keys as coming from the network
    EXPECT_EQ(ch->net_key, strlen(c.word) >= 6 && strcmp(c.word, "DTMF   ") != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(ipp, keys, ::testing::ValuesIn(KEY_CASES),
                         param_name());

TEST_F(ipp_link, key_digits_of_a_password_are_not_logged)
{
    ch->voip_auth = 1;
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    deliver("DTMF 8");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_events, std::vector<std::string>{"DTMFKeyPress:8"});
    EXPECT_EQ(err.find("DTMF 8"), std::string::npos) << err;
    EXPECT_NE(err.find("DTMF *"), std::string::npos) << err;
}

TEST_F(ipp_link, dtmf_outside_authentication_is_queued_for_the_line)
{
    deliver("DTMF 7\nDTMF 8");
    EXPECT_STREQ(ch->audio.dtmf_q, "78");
    deliver("idle");
    EXPECT_STREQ(ch->audio.dtmf_q, "");
}

TEST_F(ipp_link, vacant_number_display_sets_the_flag)
{
    deliver("display CALL END");
    EXPECT_EQ(ch->vacant, 0);
    deliver("display VACANT NUMBER");
    EXPECT_EQ(ch->vacant, 1);
}

TEST_F(ipp_link, connected_counts_the_reload_down)
{
    ch->reload_countdown = 5;
    deliver("CONNECTED\nCONNECTED");
    EXPECT_EQ(ch->reload_countdown, 3);
}

TEST_F(ipp_link, svrd_and_rsip_set_the_login_flags)
{
    deliver("SVRD");
    EXPECT_EQ(ch->login, 1);
    ch->self_test = 1;
    deliver("RSIP");
    EXPECT_EQ(ch->login, 0);
    EXPECT_EQ(ch->self_test, 0);
    EXPECT_EQ(g_events, std::vector<std::string>{"IPPINFO_IDLE:"});
}

TEST_F(ipp_link, a_datagram_beyond_1024_bytes_is_cut)
{
    // 1025 bytes: the read ends after the "b"
    deliver(std::string(1023, '\n') + "bz");
    EXPECT_TRUE(g_events.empty());
    deliver(std::string(1022, '\n') + "bz");
    EXPECT_EQ(g_events, std::vector<std::string>{"IPPINFO_BZ_TONE:"});
}

// ---- the sender --------------------------------------------------------------------------

TEST_F(ipp_link, datagram_from_another_sender_is_dropped)
{
    ipp_peer other(root, 0, "/tmp/.ippui_cli1");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.send_raw("idle"));
    // unbound sender
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/tmp/.ippui0", root.c_str());
    ASSERT_EQ(sendto(s, "bz", 2, 0, (struct sockaddr *)&sa, sizeof(sa)), 2);
    close(s);
    run_for(30);
    EXPECT_TRUE(g_events.empty());
    deliver("ss");
    EXPECT_EQ(g_events, std::vector<std::string>{"IPPINFO_SS:"});
}

TEST_F(ipp_link, socket_is_private)
{
    struct stat st;
    ASSERT_EQ(lstat((root + "/tmp/.ippui0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(ipp_link, bind_keeps_a_file_that_is_not_a_socket)
{
    put_file("/tmp/.ippui5", "data");
    EXPECT_EQ(unix_datagram_sock_create(-1, "/tmp/.ippui5"), -1);
    EXPECT_EQ(read_file("/tmp/.ippui5"), "data");
    // a stale socket is replaced
    int s = unix_datagram_sock_create(-1, "/tmp/.ippui6");
    ASSERT_GE(s, 0);
    close(s);
    s = unix_datagram_sock_create(-1, "/tmp/.ippui6");
    EXPECT_GE(s, 0);
    close(s);
}

// ---- the splitter alone -------------------------------------------------------------------

void collect_line(void *arg, char *line)
{
    ((std::vector<std::string> *)arg)->push_back(line);
}

struct split_case {
    const char *name;
    std::string data;
    std::vector<std::string> lines;
};

const split_case SPLIT_CASES[] = {
    {"one", "abc", {"abc"}},
    {"two", "a\nb", {"a", "b"}},
    {"empty_middle", "a\n\nb\n", {"a", "", "b"}},
    {"nul_cut", std::string("ab\0cd\nef", 8), {"ab", "ef"}},
    {"only_nul", std::string("\0", 1), {""}},
    {"254_kept", std::string(254, 'k'), {std::string(254, 'k')}},
    {"255_dropped", std::string(255, 'k'), {}},
    {"dropped_to_newline", std::string(300, 'k') + "\nz", {"z"}},
    {"nothing", "", {}},
};

class split : public ::testing::TestWithParam<split_case> {};

TEST_P(split, lines)
{
    const split_case &c = GetParam();
    std::vector<std::string> got;
    int n = ipp_split_lines(c.data.data(), (int)c.data.size(), collect_line, &got);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(n, (int)c.lines.size());
}

INSTANTIATE_TEST_SUITE_P(ipp, split, ::testing::ValuesIn(SPLIT_CASES),
                         param_name());

// The stream split of "/etc/ipin": a line cut by a read waits for its end.
struct feed_case {
    const char *name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
};

const feed_case FEED_CASES[] = {
    {"line_across_two_reads", {"UNP", "LUG\n"}, {"UNPLUG"}},
    {"digits_across_two_reads", {"X\nD11", "23\n"}, {"X", "D1123"}},
    {"partial_line_waits", {"NETD"}, {}},
    {"nul_across_reads", {std::string("ab\0c", 4), "d\nef\n"}, {"ab", "ef"}},
    {"too_long_across_reads", {std::string(254, 'k'), "k\nz\n"}, {"z"}},
    {"one_byte_at_a_time", {"P", "L", "U", "G", "\n"}, {"PLUG"}},
};

class feed : public ::testing::TestWithParam<feed_case> {};

TEST_P(feed, lines)
{
    const feed_case &c = GetParam();
    struct line_splitter sp;
    memset(&sp, 0, sizeof(sp));
    std::vector<std::string> got;
    for (const std::string &r : c.reads)
        ipp_split_feed(&sp, r.data(), (int)r.size(), collect_line, &got);
    EXPECT_EQ(got, c.lines);
}

INSTANTIATE_TEST_SUITE_P(ipp, feed, ::testing::ValuesIn(FEED_CASES),
                         param_name());

TEST(ipp, command_table_order_and_lengths)
{
    for (int i = 0; i < IPP_COMMANDS; i++)
        EXPECT_EQ((int)strlen(COMMAND[i].prefix), COMMAND[i].len) << COMMAND[i].prefix;
    // "PDIAL" is the last row and "dl" the first
    EXPECT_STREQ(COMMAND[0].prefix, "dl");
    EXPECT_STREQ(COMMAND[IPP_COMMANDS - 1].event, "PDIAL");
}

} // namespace

namespace {

// ---- the first LED follows the registration ------------------------------------------

struct led_case {
    const char *name;
    const char *blinking;         // "LED_BLINKING"
    const char *after_svrd;       // state of the first LED
    int svrd_interval;            // [ms]
    const char *after_rsip;
};

const led_case LED_CASES[] = {
    {"steady", nullptr, "LED NO BLINKING STATE", 1000, "LED NO BLINKING STATE"},
    {"blinking", "1", "LED BLINKING STATE", 1000, "LED BLINKING STATE"},
    {"blink_until_registered", "2", "LED NO BLINKING STATE", 100, "LED BLINKING STATE"},
};

class leds : public ipp_link, public ::testing::WithParamInterface<led_case> {};

TEST_P(leds, follow_svrd_and_rsip)
{
    const led_case &c = GetParam();
    std::map<std::string, std::string> keys = {{"TELPORT", "2"}};
    if (c.blinking)
        keys["LED_BLINKING"] = c.blinking;
    store(keys);
    ch->led1 = create_led(9);
    ASSERT_NE(ch->led1, nullptr);
    deliver("SVRD");
    EXPECT_STREQ(ch->led1->sm.state_name, c.after_svrd);
    EXPECT_EQ(ch->led1->interval, c.svrd_interval);
    deliver("RSIP");
    EXPECT_STREQ(ch->led1->sm.state_name, c.after_rsip);
    EXPECT_EQ(ch->led1->interval, 100);
    if (strcmp(c.after_rsip, "LED BLINKING STATE") == 0) {
        EXPECT_TRUE(timer_running(ch->led1->sm.timer));
        EXPECT_EQ(timer_interval(ch->led1->sm.timer), 100);
    }
    led_destroy(ch->led1);
    ch->led1 = nullptr;
}

INSTANTIATE_TEST_SUITE_P(ipp, leds, ::testing::ValuesIn(LED_CASES),
                         param_name());

} // namespace
