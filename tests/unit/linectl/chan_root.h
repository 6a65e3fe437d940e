// A private GW_ROOT for the channel tests: etc/syscfg written from a list of
// keys, files under the root, and optionally tools/linesim serving the
// devices with its records read back.
#ifndef TESTS_LINECTL_CHAN_ROOT_H
#define TESTS_LINECTL_CHAN_ROOT_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class chan_root : public ::testing::Test {
protected:
    std::string root;
    pid_t sim = -1;
    int ctl = -1;

    void SetUp() override;
    void TearDown() override;

    // Writes etc/syscfg with exactly these keys.
    void store(const std::map<std::string, std::string> &keys);
    // Writes a file under the root (path as the system names it).
    void put_file(const std::string &path, const std::string &data);
    bool exists(const std::string &path) const;
    std::string read_file(const std::string &path) const;
    // A key of etc/syscfg as the file holds it now, or "<absent>".
    std::string key(const std::string &name) const;

    // Starts linesim (skips the test when it is not built).
    void start_sim(const char *args);
    std::string sim_cmd(const std::string &text);
    // Records of the simulator whose text holds every one of `parts`.
    std::vector<std::string> records(const std::vector<std::string> &parts) const;
    // Runs the framework loop for `ms` milliseconds.
    void run_for(int ms);
};

// A field of one JSON record line: the text after "\"name\": " up to the
// next comma or closing brace, quotes removed.
std::string rec_field(const std::string &rec, const std::string &name);

#endif
