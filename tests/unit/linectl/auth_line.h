// A whole line for the FXO machine tests: linesim serves its DSP, the
// channel is made by fxo_create with the store keys of the test, and an
// ipp_peer stands for sip-agent on its link.
#ifndef TESTS_LINECTL_AUTH_LINE_H
#define TESTS_LINECTL_AUTH_LINE_H

#include "chan_root.h"
#include "ipp_peer.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct fxo_channel;

class auth_line : public chan_root {
protected:
    struct fxo_channel *ch = nullptr;
    std::unique_ptr<ipp_peer> peer;

    void SetUp() override;
    void TearDown() override;

    // Writes the store, starts linesim and makes line 0 (logged in when
    // `login`); the words of the creation are taken away.
    void make_line(const std::map<std::string, std::string> &keys, bool login = true);
    // The current state's name, "" when none.
    std::string state() const;
    // Runs the loop for `ms` while collecting the peer's datagrams.
    void run_collect(int ms);
    // Words received so far (datagrams, newline included), then forgets them.
    std::vector<std::string> words();
    // Sends a word from the peer and runs the loop briefly.
    void say(const std::string &word);
};

#endif
