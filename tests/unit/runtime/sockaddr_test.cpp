#include "runtime/sockaddr.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

namespace {

struct addr_case {
    const char *name;
    const char *text;
    int result;
    const char *addr; // expected dotted address when result is 0
    int port;         // expected port (also filled on a failed address)
};

const addr_case cases[] = {
    // address with and without a port
    {"with_port", "10.0.0.2:6000", 0, "10.0.0.2", 6000},
    {"default_port", "10.0.0.2", 0, "10.0.0.2", 5060},
    {"loopback", "127.0.0.1:5060", 0, "127.0.0.1", 5060},
    // ports read as atoi reads them, modulo 65536
    {"port_not_a_number", "10.0.0.2:abc", 0, "10.0.0.2", 0},
    {"port_wraps", "10.0.0.2:70000", 0, "10.0.0.2", 4464},
    {"port_trailing_text", "10.0.0.2:80x", 0, "10.0.0.2", 80},
    {"empty_port", "10.0.0.2:", 0, "10.0.0.2", 0},
    {"second_colon_in_port", "10.0.0.2:81:82", 0, "10.0.0.2", 81},
    // inet_aton forms
    {"short_form", "10.2", 0, "10.0.0.2", 5060},
    // not an address: a local socket path and other text
    {"path", "/tmp/mg0", -1, nullptr, 5060},
    {"path_with_colon", "/tmp/x:7", -1, nullptr, 7},
    {"empty", "", -1, nullptr, 5060},
    {"host_name", "gateway.local:5060", -1, nullptr, 5060},
    {"octet_too_big", "10.0.0.256", -1, nullptr, 5060},
};

class sockaddr_parse : public ::testing::TestWithParam<addr_case> {};

TEST_P(sockaddr_parse, table_case)
{
    const addr_case &c = GetParam();
    sockaddr_in a{};
    EXPECT_EQ(parse_sockaddr_in(c.text, &a), c.result);
    EXPECT_EQ(ntohs(a.sin_port), c.port);
    if (c.result == 0) {
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_STREQ(inet_ntoa(a.sin_addr), c.addr);
    } else {
        EXPECT_EQ(a.sin_family, 0); // the family is set only on success
    }
}

INSTANTIATE_TEST_SUITE_P(sockaddr, sockaddr_parse, ::testing::ValuesIn(cases),
                         param_name());

TEST(sockaddr, leaves_the_text_alone_and_refuses_null)
{
    char text[] = "10.0.0.9:7000";
    sockaddr_in a{};
    EXPECT_EQ(parse_sockaddr_in(text, &a), 0);
    EXPECT_STREQ(text, "10.0.0.9:7000");
    EXPECT_EQ(parse_sockaddr_in(nullptr, &a), -1);
    EXPECT_EQ(parse_sockaddr_in(text, nullptr), -1);
    std::string long_text(1000, '1');
    EXPECT_EQ(parse_sockaddr_in(long_text.c_str(), &a), -1);
}

} // namespace
