// The words a channel sends toward sip-agent over its link: "hd" by the
// early-media rule, "hu", "RPID" before the number, the predefined VoIP
// number, and a number dialled toward VoIP.
#include "chan_root.h"

#include "fxo_channel.h"
#include "ipp.h"
#include "shared/param_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

class fxo_words : public chan_root {
protected:
    struct fxo_channel *ch = nullptr;
    int peer = -1;

    void SetUp() override
    {
        chan_root::SetUp();
        peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/tmp/.ippui_cli0", root.c_str());
        ASSERT_EQ(bind(peer, (struct sockaddr *)&sa, sizeof(sa)), 0);
        ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
        ch->audio.ctl_fd = -1;
        ch->audio.play_fd = -1;
        ch->last_key = FXO_NO_KEY;
        ch->cb = callback_create(ch, "/tmp/.ippui0");
        ASSERT_NE(ch->cb, nullptr);
    }

    void TearDown() override
    {
        if (ch) {
            callback_destroy(ch->cb);
            free(ch->pstn_caller);
            free(ch);
        }
        if (peer >= 0)
            close(peer);
        chan_root::TearDown();
    }

    std::vector<std::string> words()
    {
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n < 0)
                break;
            out.emplace_back(buf, (size_t)n);
        }
        return out;
    }
};

struct hd_case {
    const char *name;
    const char *early_media; // null: absent
    int force;
    bool hd;
};

const hd_case HD_CASES[] = {
    {"early_media_off", "0", 0, true},
    {"early_media_absent", nullptr, 0, true},
    {"early_media_on_no_force", "1", 0, false},
    {"early_media_on_forced", "1", 1, true},
};

class hd_rule : public fxo_words, public ::testing::WithParamInterface<hd_case> {};

TEST_P(hd_rule, off_hook_word)
{
    if (GetParam().early_media)
        store({{"EARLY_MEDIA", GetParam().early_media}});
    fxo_hook_up(ch, GetParam().force);
    EXPECT_EQ(ch->in_use, 1);
    auto w = words();
    if (GetParam().hd)
        EXPECT_EQ(w, std::vector<std::string>{"hd\n"});
    else
        EXPECT_TRUE(w.empty());
}

INSTANTIATE_TEST_SUITE_P(fxo_channel, hd_rule, ::testing::ValuesIn(HD_CASES),
                         param_name());

TEST_F(fxo_words, hook_down_always_sends_hu)
{
    store({{"EARLY_MEDIA", "1"}});
    fxo_hook_down(ch);
    EXPECT_EQ(words(), std::vector<std::string>{"hu\n"});
    EXPECT_EQ(ch->in_use, 0);
}

TEST_F(fxo_words, predefined_number_forwards_without_seizing)
{
    store({{"L1_FW_NUM_TO_VOIP", "5551234"}});
    ch->pstn_caller = strdup("0123");
    EXPECT_EQ(fxo_mode_predefined_dial(ch), 1);
    EXPECT_EQ(ch->in_use, 2);
    EXPECT_EQ(ch->forward, 1);
    EXPECT_EQ(words(), (std::vector<std::string>{"RPID 0123\n", "hd\n", "5551234\n"}));
}

TEST_F(fxo_words, no_predefined_number_does_nothing)
{
    store({{"L1_FW_NUM_TO_VOIP", ""}, {"L2_FW_NUM_TO_VOIP", "77"}});
    EXPECT_EQ(fxo_mode_predefined_dial(ch), 0);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_TRUE(words().empty());
}

TEST_F(fxo_words, rpid_is_cut_to_127_characters)
{
    ch->pstn_caller = strdup(std::string(200, '7').c_str());
    EXPECT_EQ(send_call_party_id(ch), 128);
    auto w = words();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "RPID " + std::string(122, '7') + "\n");
}

TEST_F(fxo_words, dialled_number_goes_toward_voip_after_rpid)
{
    ch->pstn_caller = strdup("0123");
    snprintf(ch->override_rule, sizeof(ch->override_rule), "%s", "1xx");
    ch->exact_match = 1;
    char number[128] = "4711";
    EXPECT_EQ(fxo_dial_out(ch, number), 5);
    EXPECT_EQ(words(), (std::vector<std::string>{"RPID 0123\n", "4711\n"}));
    EXPECT_STREQ(ch->override_rule, "");
    EXPECT_EQ(ch->exact_match, 0);
    char empty[128] = "";
    EXPECT_EQ(fxo_dial_out(ch, empty), -1);
    EXPECT_TRUE(words().empty());
}

TEST_F(fxo_words, a_missing_peer_is_a_failed_send)
{
    close(peer);
    peer = -1;
    unlink((root + "/tmp/.ippui_cli0").c_str());
    EXPECT_EQ(unix_write(ch, "hu", 2), -1);
}

} // namespace
