// Shared by the cipher tests: a private store root for the cipher settings
// (every cipher back at its built-in state before and after each test),
// random bytes from a fixed seed, hex text, and the log of a step.
#ifndef TESTS_UNIT_CRYPT_CRYPT_FIXTURE_H
#define TESTS_UNIT_CRYPT_CRYPT_FIXTURE_H

#include "crypt/crypt.h"
#include "runtime/options.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace cryptfix {

inline std::string hex(const void *data, size_t size)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(two, sizeof(two), "%02x", ((const unsigned char *)data)[i]);
        out += two;
    }
    return out;
}

inline std::string hex(const std::string &s)
{
    return hex(s.data(), s.size());
}

inline std::vector<unsigned char> unhex(const std::string &text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((unsigned char)std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// `size` bytes from a generator seeded with `seed`.
inline std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto &c : out)
        c = (char)(gen() & 0xFF);
    return out;
}

// What a step writes to standard error.
inline std::string log_of(const std::function<void()> &step)
{
    testing::internal::CaptureStderr();
    step();
    return testing::internal::GetCapturedStderr();
}

class crypt_store : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        options_set_defaults();
        crypt_release();
        char tmpl[] = "/tmp/gwc.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/etc").c_str(), 0755);
        setenv("GW_ROOT", root.c_str(), 1);
    }

    void TearDown() override
    {
        crypt_release();
        options_set_defaults();
        unsetenv("GW_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    void store(const char *key, const std::string &value)
    {
        ASSERT_EQ(setsyscfg(key, value.c_str()), 0);
    }
};

} // namespace cryptfix

#endif
