/*
 * Runs the line application inside the test process and turns its loop by hand, so a test can
 * alternate between sending words and reading the replies. SetUp has to come before make_line, and
 * make_line before say, which sends through the peer made there. Waiting always goes through
 * run_collect, which serves the application and the peer in turn.
 */
#include "auth_line.h"

#include "audio.h"
#include "auto_dial.h"
#include "coordinator.h"
#include "fxo_channel.h"
#include "gw_clock.h"
#include "lc_app.h"
#include "led.h"

#include <cstdlib>

void auth_line::SetUp()
{
    chan_root::SetUp();
    app_init(0, nullptr, 0, "auth_test");
    coordinator_init();
    audio_dev_init();
}

void auth_line::make_line(const std::map<std::string, std::string> &keys, bool login)
{
    std::map<std::string, std::string> all = keys;
    // emplace keeps an existing key, so a test that passes TELPORT "2" is not reduced to "1".
    all.emplace("TELPORT", "1");
    store(all);
    start_sim("--lines 1");
    if (IsSkipped())
        return;
    peer.reset(new ipp_peer(root, 0));
    ASSERT_TRUE(peer->ok());
    ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    if (login)
        ch->login = 1;
    run_collect(20);
    words();
}

void auth_line::TearDown()
{
    fxo_destroy(ch);
    ch = nullptr;
    peer.reset();
    chan_root::TearDown();
}

std::string auth_line::state() const
{
    return ch && ch->sm.state_name ? ch->sm.state_name : "";
}

void auth_line::run_collect(int ms)
{
    int64_t end = gw_monotonic_ms() + ms;
    for (int64_t now = gw_monotonic_ms(); now < end; now = gw_monotonic_ms()) {
        // Slices of at most 10 ms let the peer be read between turns; with 3 ms left the slice is
        // 3.
        app_run_once((int)(end - now) < 10 ? (int)(end - now) : 10);
        if (peer)
            peer->collect();
    }
}

std::vector<std::string> auth_line::words()
{
    std::vector<std::string> out;
    if (!peer)
        return out;
    peer->collect();
    for (auto &g : peer->got)
        out.push_back(g.second);
    peer->got.clear();
    return out;
}

void auth_line::say(const std::string &word)
{
    // The word travels with its terminating NUL, so "bz" is sent as three bytes.
    ASSERT_TRUE(peer->send_raw(word + std::string(1, '\0')));
    run_collect(30);
}
