// Tests of the phone's place on the network: the server address and the
// local and public addresses toward it, the SIP socket, and the UDP
// keep-alive. Servers are loopback addresses: a connected UDP socket needs no
// traffic to learn its local address.
#include "register_fixture.h"

#include "gw_clock.h"
#include "runtime/options.h"
#include "sip/phone_net.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

using namespace regworld;

namespace {

// One row of the host-and-port table. In rows with result -1 the test reads neither host nor port
// back, so those rows leave them at nullptr and 0.
struct split_case {
    const char *name;
    const char *text;
    int default_port;
    int result;
    const char *host;
    int port;
};

// The default port fills in when the text has no colon: "sip.example.com" with 5060 gives 5060,
// "stun.example.com" with 3478 gives 3478. A colon with nothing after it is refused and does not
// fall back to the default.
const split_case kSplitCases[] = {
    {"host_only", "sip.example.com", 5060, 0, "sip.example.com", 5060},
    {"host_and_port", "127.0.0.9:5080", 5060, 0, "127.0.0.9", 5080},
    {"stun_default", "stun.example.com", 3478, 0, "stun.example.com", 3478},
    {"empty_port", "127.0.0.9:", 5060, -1, nullptr, 0},
    {"port_zero", "127.0.0.9:0", 5060, -1, nullptr, 0},
    {"port_too_large", "127.0.0.9:70000", 5060, -1, nullptr, 0},
    {"port_with_text", "127.0.0.9:50x", 5060, -1, nullptr, 0},
};

class phone_split : public ::testing::TestWithParam<split_case> {};

TEST_P(phone_split, host_and_port)
{
    const split_case &c = GetParam();
    char host[64];
    int port = 0;
    EXPECT_EQ(phone_split_hostport(c.text, host, sizeof(host), c.default_port, &port), c.result);
    if (c.result == 0) {
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

INSTANTIATE_TEST_SUITE_P(table, phone_split, ::testing::ValuesIn(kSplitCases),
                         param_name());

// The ten-character host does not fit eight bytes with its NUL. The call must answer -1 and not
// cut the name short, since a shortened name would be looked up as a different host.
TEST(phone_net, host_too_long_for_its_buffer_is_refused)
{
    char host[8];
    int port = 0;
    EXPECT_EQ(phone_split_hostport("abcdefghij:5060", host, sizeof(host), 5060, &port), -1);
}

// Counts the entries of /proc/self/fd. The count includes ".", ".." and the descriptor that
// opendir itself holds, so a single value means little; the difference between two calls is what
// tells of a leak, because these extras cancel out.
int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (readdir(dir))
        count++;
    closedir(dir);
    return count;
}

// A null proxy, registrar, account or portfwd stands for a setting that is not configured. server
// and public_addr are compared in rows with result 0.
struct addr_case {
    const char *name;
    const char *outbound;  // phone outbound proxy
    const char *registrar; // phone registrar
    const char *account;   // first account's registrar
    const char *portfwd;   // configured public address
    int result;
    const char *server;    // "a.b.c.d:port" chosen
    const char *public_addr;
};

const addr_case kAddrCases[] = {
    {"outbound_proxy_first", "127.0.0.7:5070", "127.0.0.8", "127.0.0.9", nullptr, 0,
     "127.0.0.7:5070", "127.0.0.1:5062"},
    {"registrar_without_port", nullptr, "127.0.0.8", "127.0.0.9", nullptr, 0, "127.0.0.8:5060",
     "127.0.0.1:5062"},
    {"registrar_port_5080", nullptr, "127.0.0.8:5080", nullptr, nullptr, 0, "127.0.0.8:5080",
     "127.0.0.1:5062"},
    {"first_account_registrar", nullptr, nullptr, "127.0.0.9:5090", nullptr, 0, "127.0.0.9:5090",
     "127.0.0.1:5062"},
    {"port_forward_kept", nullptr, "127.0.0.8", nullptr, "203.0.113.5:6000", 0, "127.0.0.8:5060",
     "203.0.113.5:6000"},
    {"no_server_anywhere", nullptr, nullptr, nullptr, nullptr, -2, nullptr, nullptr},
    {"bad_port", nullptr, "127.0.0.8:99999", nullptr, nullptr, -1, nullptr, nullptr},
};

class phone_addr : public ::testing::TestWithParam<addr_case> {};

TEST_P(phone_addr, server_and_addresses)
{
    const addr_case &c = GetParam();
    regtest w;
    struct phone *phone = &w.app.phone;
    // Released and cleared first, so that the public address compared at the end comes from
    // phone_set_addr and not from the world's set-up.
    free(phone->public_addr);
    phone->public_addr = nullptr;
    phone->sip_port = 5062;
    phone->outbound_proxy = c.outbound ? strdup(c.outbound) : nullptr;
    phone->registrar = c.registrar ? strdup(c.registrar) : nullptr;
    // The world's account may bring a registrar of its own. Left in place, it would serve as the
    // last choice and the no_server_anywhere row could not reach -2.
    free(w.alias->registrar);
    w.alias->registrar = c.account ? strdup(c.account) : nullptr;
    if (c.portfwd) {
        phone->public_addr = strdup(c.portfwd);
        phone->portfwd = 1;
    }
    // Counted after the world is built, so the sockets the world holds are in both counts.
    int before = open_descriptors();
    EXPECT_EQ(phone_set_addr(phone, &w.app.resolver), c.result);
    // The probe socket is closed on every path.
    EXPECT_EQ(open_descriptors(), before);
    if (c.result != 0)
        return;
    char text[64];
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &phone->server_addr.sin_addr, dotted, sizeof(dotted));
    snprintf(text, sizeof(text), "%s:%d", dotted, ntohs(phone->server_addr.sin_port));
    EXPECT_STREQ(text, c.server);
    ASSERT_NE(phone->public_addr, nullptr);
    EXPECT_STREQ(phone->public_addr, c.public_addr);
    // The local port is already filled in from sip_port, although phone_create_socket has not been
    // called.
    EXPECT_EQ(ntohs(phone->local_addr.sin_port), 5062);
}

INSTANTIATE_TEST_SUITE_P(table, phone_addr, ::testing::ValuesIn(kAddrCases),
                         param_name());

TEST(phone_net, socket_on_port_0_takes_the_kernel_port_into_the_public_address)
{
    regtest w;
    struct phone *phone = &w.app.phone;
    free(phone->public_addr);
    phone->public_addr = nullptr;
    phone->registrar = strdup("127.0.0.8");
    // Port 0 leaves the choice to the kernel at bind time. The real port is therefore known after
    // phone_create_socket, which has to write it both to sip_port and into the public address that
    // phone_set_addr made earlier.
    phone->sip_port = 0;
    ASSERT_EQ(phone_set_addr(phone, &w.app.resolver), 0);
    ASSERT_EQ(phone_create_socket(phone, &w.app.socks), 0);
    EXPECT_GT(phone->sip_port, 0);
    EXPECT_EQ(std::string(phone->public_addr), "127.0.0.1:" + std::to_string(phone->sip_port));
    EXPECT_NE(ksock_find(&w.app.socks, phone->sock), nullptr);
    // Unregistered before it is closed: after close the kernel may hand the same number to another
    // descriptor while the socket table still lists it.
    ksock_unregister(&w.app.socks, phone->sock);
    close(phone->sock);
}

TEST(phone_net, socket_that_cannot_bind_is_refused)
{
    regtest w;
    struct phone *phone = &w.app.phone;
    // The local address is filled in by hand, without phone_set_addr. It comes from a range
    // reserved for documentation, so no interface has it and bind fails.
    phone->local_addr.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.77", &phone->local_addr.sin_addr); // not ours
    phone->local_addr.sin_port = htons(5060);
    int count = w.app.socks.count;
    // A refusal leaves nothing behind: sock is -1 and the socket table has as many entries as
    // before.
    EXPECT_EQ(phone_create_socket(phone, &w.app.socks), -1);
    EXPECT_EQ(phone->sock, -1);
    EXPECT_EQ(w.app.socks.count, count);
}

TEST(phone_net, keepalive_only_after_a_quiet_interval)
{
    regtest w;
    struct phone *phone = &w.app.phone;
    free(w.alias->registrar);
    w.alias->registrar = strdup("192.0.2.60:5070");
    w.add_alias("192.0.2.61", "2001", 1);
    w.add_alias("", "2002", 2); // no registrar: nothing sent for it

    phone_keepalive(phone);
    // Right after phone_keepalive the check finds recent traffic and sends nothing, yet returns 1
    // as it does when it sends. The return value does not tell whether a datagram went out.
    EXPECT_EQ(phone_check_keepalive(phone), 1);
    EXPECT_TRUE(w.queued(w.sip_fd).empty());

    // last_traffic is in whole seconds of the monotonic clock. Moving it 11 seconds back makes the
    // interval quiet without waiting.
    phone->last_traffic = (time_t)(gw_monotonic_ms() / 1000) - 11;
    EXPECT_EQ(phone_check_keepalive(phone), 1);
    auto sent = w.queued(w.sip_fd);
    // Three accounts give two datagrams, in account order. The port comes from the registrar text,
    // 5070, or is 5060 when the text has none.
    ASSERT_EQ(sent.size(), 2u);
    // The length 3 is passed explicitly because the payload ends in a NUL, at which a plain C
    // string would stop.
    EXPECT_EQ(sent[0].data, std::string("\r\n\0", 3));
    EXPECT_EQ(sent[0].host, "192.0.2.60");
    EXPECT_EQ(sent[0].port, 5070);
    EXPECT_EQ(sent[1].host, "192.0.2.61");
    EXPECT_EQ(sent[1].port, 5060);
    // Stamped: the next check finds recent traffic.
    EXPECT_EQ(phone_check_keepalive(phone), 1);
    // queued does not empty the queue, so a count still at 2 means that nothing was added.
    EXPECT_EQ(w.queued(w.sip_fd).size(), 2u);
}

TEST(phone_net, keepalive_off_sends_nothing)
{
    regtest w;
    gi_no_keepalive = 1;
    free(w.alias->registrar);
    w.alias->registrar = strdup("192.0.2.60:5070");
    // A stamp of 0 looks like a long silence, so it is the option that holds the datagram back.
    w.app.phone.last_traffic = 0;
    EXPECT_EQ(phone_check_keepalive(&w.app.phone), 1);
    EXPECT_TRUE(w.queued(w.sip_fd).empty());
}

// Peer-to-peer mode from the store switches the keep-alive on (the command
// line switches it off): mode 2 alone does not stop it.
TEST(phone_net, keepalive_in_peer_to_peer_mode_from_the_store)
{
    regtest w;
    gi_p2p = 2;
    gi_no_keepalive = 0;
    free(w.alias->registrar);
    w.alias->registrar = strdup("192.0.2.62");
    w.app.phone.last_traffic = 0;
    EXPECT_EQ(phone_check_keepalive(&w.app.phone), 1);
    auto sent = w.queued(w.sip_fd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, std::string("\r\n\0", 3));
    EXPECT_EQ(sent[0].host, "192.0.2.62");
}

TEST(phone_net, stun_probe_goes_to_the_server_and_repeats)
{
    regtest w;
    w.app.phone.stun_server = strdup("192.0.2.70");
    EXPECT_EQ(phone_stun(&w.app.phone), 1);
    auto sent = w.queued(w.sip_fd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, 3478);
    // A Binding Request with CHANGE-REQUEST 0 (the encoder's own table is
    // tests/unit/net/stun_test.cpp).
    ASSERT_EQ(sent[0].data.size(), 28u);
    // Bytes 0 and 1 are the message type, 0x0001. Byte 3 is the low byte of the length, which
    // leaves out the 20-byte header: 8 bytes of attribute follow, 28 in all.
    EXPECT_EQ(sent[0].data[0], 0);
    EXPECT_EQ(sent[0].data[1], 1);
    EXPECT_EQ(sent[0].data[3], 8);
}

TEST(phone_net, timers_start_registration_at_once_without_stun)
{
    regtest w;
    keepalive_exp = 15;
    w.app.phone.mwi = 1;
    ASSERT_EQ(phone_set_timer(&w.app.phone, &w.app.timers), 0);
    // keepalive_exp is in seconds and timers run in milliseconds, so 15 is armed as 15000.
    EXPECT_EQ(w.armed(phone_check_keepalive, &w.app.phone), 15000);
    EXPECT_EQ(w.armed(phone_stun, &w.app.phone), -1);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 0);
    EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), 2000);
}

TEST(phone_net, timers_wait_for_stun_with_a_server)
{
    regtest w;
    w.app.phone.stun_server = strdup("192.0.2.70");
    ASSERT_EQ(phone_set_timer(&w.app.phone, &w.app.timers), 0);
    // With a STUN server configured, phone_set_timer arms the probe and leaves the account's
    // register timer unarmed.
    EXPECT_EQ(w.armed(phone_stun, &w.app.phone), 3000);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1);
}

} // namespace
