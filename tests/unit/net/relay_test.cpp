// The relay client against a scripted relay server on loopback (a thread of
// the test plays the server's side of the control exchange, and a UDP
// socket its datagram side): the bytes of every step, the failures and
// their last errors, the datagram framing both ways and the keep-alives.
#include "net/net_int.h"
#include "net/relay.h"
#include "runtime/md5.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

const char *kUser = "alice";
const char *kPassword = "s3cret-pw";

bytes B(std::initializer_list<int> list)
{
    bytes b;
    for (int v : list)
        b.push_back((unsigned char)v);
    return b;
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Reads exactly n bytes (5 s at most); what was read.
bytes recv_exact(int fd, size_t n)
{
    bytes out;
    while (out.size() < n && readable(fd, 5000)) {
        unsigned char buf[1024];
        ssize_t got = recv(fd, buf, std::min(n - out.size(), sizeof(buf)), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

void send_all(int fd, const bytes &b)
{
    if (!b.empty()) {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size());
    }
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

int bound_socket(int type, sockaddr_in *addr)
{
    int fd = socket(AF_INET, type, 0);
    *addr = loopback(0);
    bind(fd, (sockaddr *)addr, sizeof(*addr));
    socklen_t len = sizeof(*addr);
    getsockname(fd, (sockaddr *)addr, &len);
    return fd;
}

// What the scripted server does, and what it saw.
struct plan {
    int method = RELAY_METHOD_NONE;
    int auth_status = 0;
    int reply_code = 0;
    int atyp = 1;
    bool zero_addr = false;   // reply 0.0.0.0 as the relay address
    bool silent = false;      // never answer the greeting
    bool close_early = false; // close right after the greeting
    bool ext1 = false;        // 2 bytes of public port after the reply
    uint16_t ext1_port = 0;
    bool channel = false;     // 4 bytes of channel id after the reply
    bytes channel_id;
};

struct seen {
    bytes greeting, auth, request;
};

class relay_client : public ::testing::Test {
protected:
    int listen_fd = -1;
    int udp_fd = -1;  // the server's datagram side
    int conn = -1;    // the server's end of the control connection
    sockaddr_in tcp_addr{}, udp_addr{};
    struct relay *relay = nullptr;
    std::thread server;
    plan p;
    seen got;
    std::string log;
    std::chrono::steady_clock::duration bind_time{};

    void SetUp() override
    {
        listen_fd = bound_socket(SOCK_STREAM, &tcp_addr);
        listen(listen_fd, 4);
        udp_fd = bound_socket(SOCK_DGRAM, &udp_addr);
        relay = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(relay, nullptr);
        ASSERT_EQ(relay_setopt(relay, RELAY_OPT_SERVER, &tcp_addr), 0);
        ASSERT_EQ(relay_setopt(relay, RELAY_OPT_USER, kUser), 0);
        ASSERT_EQ(relay_setopt(relay, RELAY_OPT_PASSWD, kPassword), 0);
    }

    void TearDown() override
    {
        if (relay != nullptr)
            relay_close(relay);
        if (server.joinable())
            server.join();
        if (conn >= 0)
            close(conn);
        close(listen_fd);
        close(udp_fd);
    }

    void set(int option, int value) { ASSERT_EQ(relay_setopt(relay, option, &value), 0); }

    // The server's side of one exchange.
    void serve()
    {
        if (!readable(listen_fd, 5000))
            return;
        conn = accept(listen_fd, nullptr, nullptr);
        bytes head = recv_exact(conn, 2);
        if (head.size() < 2)
            return;
        bytes methods = recv_exact(conn, head[1]);
        got.greeting = head;
        got.greeting.insert(got.greeting.end(), methods.begin(), methods.end());
        if (p.silent) {
            readable(conn, 5000); // until the client gives up and closes
            return;
        }
        if (p.close_early) {
            close(conn);
            conn = -1;
            return;
        }
        send_all(conn, B({5, p.method}));
        if (p.method == RELAY_METHOD_PASSWD) {
            bytes a = recv_exact(conn, 2);
            bytes user = recv_exact(conn, a.size() == 2 ? a[1] : 0);
            bytes plen = recv_exact(conn, 1);
            bytes pass = recv_exact(conn, plen.size() == 1 ? plen[0] : 0);
            got.auth = a;
            for (const bytes *part : {&user, &plen, &pass})
                got.auth.insert(got.auth.end(), part->begin(), part->end());
            send_all(conn, B({1, p.auth_status}));
        } else if (p.method == RELAY_METHOD_QEX) {
            bytes a = recv_exact(conn, 2);
            bytes rest = recv_exact(conn, a.size() == 2 ? a[1] + 20u : 0);
            got.auth = a;
            got.auth.insert(got.auth.end(), rest.begin(), rest.end());
            send_all(conn, B({1, p.auth_status}));
        } else if (p.method != RELAY_METHOD_NONE) {
            return;
        }
        if (p.auth_status != 0)
            return;
        got.request = recv_exact(conn, 10);
        if (got.request.size() < 10)
            return; // the client gave up
        bytes reply = B({5, p.reply_code, 0, p.atyp});
        uint32_t addr = p.zero_addr ? 0 : udp_addr.sin_addr.s_addr;
        reply.insert(reply.end(), (unsigned char *)&addr, (unsigned char *)&addr + 4);
        reply.insert(reply.end(), (unsigned char *)&udp_addr.sin_port,
                     (unsigned char *)&udp_addr.sin_port + 2);
        if (p.ext1) {
            uint16_t port = htons(p.ext1_port);
            reply.insert(reply.end(), (unsigned char *)&port, (unsigned char *)&port + 2);
        }
        if (p.channel)
            reply.insert(reply.end(), p.channel_id.begin(), p.channel_id.end());
        send_all(conn, reply);
    }

    // relay_bind through the scripted server; its result.
    int bind_relay()
    {
        server = std::thread([this] { serve(); });
        sockaddr_in any{};
        any.sin_family = AF_INET;
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        int rc = relay_bind(relay, (sockaddr *)&any, sizeof(any));
        // Port 0 makes the client bind its datagram socket once, to a random
        // port of 0.0.0.0, before it connects; on a busy machine that port
        // can be taken. Start-up then tries again, and so does the test (the
        // scripted server is still waiting for its connection).
        for (int tries = 1; rc != 0 && relay_get_last_error(relay) == EADDRINUSE && tries < 5;
             tries++)
            rc = relay_bind(relay, (sockaddr *)&any, sizeof(any));
        bind_time = std::chrono::steady_clock::now() - start;
        log = testing::internal::GetCapturedStderr();
        // A client that gave up closes its connection only with the record:
        // end the server's wait for what it will never send.
        if (rc != 0 && relay->ctrl_sock >= 0)
            shutdown(relay->ctrl_sock, SHUT_RDWR);
        server.join();
        return rc;
    }

    // The first datagram the server's UDP side got (the set-up's
    // keep-alive), and the client's address it came from.
    bytes udp_take(sockaddr_in *from = nullptr, size_t max = 2048)
    {
        if (!readable(udp_fd, 5000))
            return {};
        bytes buf(max);
        sockaddr_in src{};
        socklen_t len = sizeof(src);
        ssize_t n = recvfrom(udp_fd, buf.data(), buf.size(), 0, (sockaddr *)&src, &len);
        if (from != nullptr)
            *from = src;
        buf.resize(n < 0 ? 0 : (size_t)n);
        return buf;
    }

    // Binds with encryption under the digest method and takes the set-up's
    // keep-alive; `key`: the byte payloads are scrambled with.
    void bind_scrambled(unsigned char *key)
    {
        set(RELAY_OPT_ENCRYPT, 1);
        p.method = RELAY_METHOD_QEX;
        ASSERT_EQ(bind_relay(), 0) << log;
        udp_take();
        *key = (unsigned char)(relay->session_key & 0xFF);
    }

    sockaddr_in client_udp()
    {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(relay_socket_no(relay), (sockaddr *)&a, &len);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // Sends `data` from the server's UDP side (or `from_fd`) to the client
    // and lets the client receive it.
    int deliver(const bytes &data, unsigned char *buf, size_t size, sockaddr_in *src,
                int from_fd = -1, int flags = 0)
    {
        sockaddr_in to = client_udp();
        sendto(from_fd >= 0 ? from_fd : udp_fd, data.data(), data.size(), 0, (sockaddr *)&to,
               sizeof(to));
        EXPECT_TRUE(readable(relay_socket_no(relay), 5000));
        socklen_t len = sizeof(*src);
        testing::internal::CaptureStderr();
        int n = relay_recvfrom(relay, buf, size, flags, (sockaddr *)src, &len);
        log = testing::internal::GetCapturedStderr();
        return n;
    }

    // What the server sent on the control connection reached the client.
    bool control_readable() { return readable(relay->ctrl_sock, 5000); }

    int keepalive()
    {
        testing::internal::CaptureStderr();
        int rc = relay_keepalive(relay);
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
};

const bytes kKeepAliveRequest = B({0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const bytes kKeepAliveAnswer = B({0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0});

// --- the greeting, the request and the set-up ---------------------------------------

TEST_F(relay_client, no_authentication_goes_straight_to_the_request)
{
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_EQ(got.greeting, B({5, 1, 2}));
    ASSERT_EQ(got.request.size(), 10u);
    EXPECT_EQ(bytes(got.request.begin(), got.request.begin() + 8), B({5, 3, 0, 1, 0, 0, 0, 0}));
    // The port of our own choice is that of the UDP socket, 1024 and up.
    uint16_t port = (uint16_t)((got.request[8] << 8) | got.request[9]);
    EXPECT_GE(port, 1024);
    EXPECT_EQ(port, ntohs(client_udp().sin_port));
    // The local address: our UDP port under the relay server's address.
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(relay_getsockname(relay, (sockaddr *)&local, &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(local.sin_addr.s_addr, tcp_addr.sin_addr.s_addr);
    EXPECT_EQ(local.sin_port, client_udp().sin_port);
    // The first keep-alive, on both paths.
    EXPECT_EQ(recv_exact(conn, 10), kKeepAliveRequest);
    EXPECT_EQ(udp_take(), kKeepAliveRequest);
    EXPECT_EQ(relay->ka_miss, 1);
}

TEST_F(relay_client, encryption_offers_the_digest_method_first)
{
    set(RELAY_OPT_ENCRYPT, 1);
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_EQ(got.greeting, B({5, 2, 0xDB, 2}));
}

TEST_F(relay_client, user_and_password_as_rfc_1929)
{
    p.method = RELAY_METHOD_PASSWD;
    ASSERT_EQ(bind_relay(), 0) << log;
    bytes want = B({1, 5});
    want.insert(want.end(), kUser, kUser + 5);
    want.push_back((unsigned char)strlen(kPassword));
    want.insert(want.end(), kPassword, kPassword + strlen(kPassword));
    EXPECT_EQ(got.auth, want);
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password is never logged";
    EXPECT_EQ(log.find("clear-text"), std::string::npos);
}

TEST_F(relay_client, clear_text_chosen_under_encryption_is_warned)
{
    set(RELAY_OPT_ENCRYPT, 1);
    p.method = RELAY_METHOD_PASSWD;
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_NE(log.find("clear-text password method although encryption is on"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    // No key was agreed: payloads pass unchanged.
    EXPECT_EQ(relay->session_key & 0xFF, 0u);
}

TEST_F(relay_client, digest_method_message_and_its_md5)
{
    set(RELAY_OPT_ENCRYPT, 1);
    p.method = RELAY_METHOD_QEX;
    ASSERT_EQ(bind_relay(), 0) << log;
    const bytes &m = got.auth;
    ASSERT_EQ(m.size(), strlen(kUser) + 22);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[1], strlen(kUser));
    EXPECT_EQ(std::string(m.begin() + 2, m.begin() + 7), kUser);
    bytes key(m.begin() + 7, m.begin() + 11);
    EXPECT_NE(key[3], 0) << "the key's low byte scrambles payloads";
    uint32_t k = ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) |
                 key[3];
    EXPECT_EQ(relay->session_key, k);
    std::string text = std::string(kUser) + std::string(key.begin(), key.end()) + kPassword;
    unsigned char digest[16];
    MD5(text.data(), text.size(), digest);
    EXPECT_EQ(bytes(m.begin() + 11, m.end()), bytes(digest, digest + 16));
    std::string wire(m.begin(), m.end());
    EXPECT_EQ(wire.find(kPassword), std::string::npos) << "the password is not sent";
}

TEST_F(relay_client, digest_keys_differ_between_binds)
{
    set(RELAY_OPT_ENCRYPT, 1);
    p.method = RELAY_METHOD_QEX;
    ASSERT_EQ(bind_relay(), 0) << log;
    uint32_t first = relay->session_key;
    relay_close(relay);
    close(conn);
    conn = -1;
    relay = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    relay_setopt(relay, RELAY_OPT_SERVER, &tcp_addr);
    relay_setopt(relay, RELAY_OPT_USER, kUser);
    relay_setopt(relay, RELAY_OPT_PASSWD, kPassword);
    set(RELAY_OPT_ENCRYPT, 1);
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_NE(relay->session_key, first);
}

TEST_F(relay_client, bind_ext1_asks_port_0_and_takes_the_public_port)
{
    set(RELAY_OPT_BIND_EXT1, 1);
    p.ext1 = true;
    p.ext1_port = 40123;
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_NE(log.find("relay bind ext1 mode used !!!"), std::string::npos);
    EXPECT_EQ(got.request[8], 0);
    EXPECT_EQ(got.request[9], 0);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(relay_getsockname(relay, (sockaddr *)&local, &len), 0);
    EXPECT_EQ(ntohs(local.sin_port), 40123);
}

TEST_F(relay_client, command_4_takes_a_channel_id_that_leads_every_datagram)
{
    set(RELAY_OPT_UDP_EXT1, 1);
    p.channel = true;
    p.channel_id = B({0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_EQ(got.request[1], 4);
    EXPECT_EQ(bytes(relay->channel_id, relay->channel_id + 4), p.channel_id);
    udp_take(); // the set-up's keep-alive
    sockaddr_in peer = loopback(5060);
    ASSERT_EQ(relay_sendto(relay, "hi", 2, 0, (sockaddr *)&peer, sizeof(peer)), 2);
    bytes d = udp_take();
    ASSERT_EQ(d.size(), 12u);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 4), p.channel_id);
}

TEST_F(relay_client, both_extensions_read_port_then_channel)
{
    set(RELAY_OPT_UDP_EXT1, 1);
    set(RELAY_OPT_BIND_EXT1, 1);
    p.ext1 = true;
    p.ext1_port = 6000;
    p.channel = true;
    p.channel_id = B({0, 0, 0, 9});
    ASSERT_EQ(bind_relay(), 0) << log;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(relay_getsockname(relay, (sockaddr *)&local, &len), 0);
    EXPECT_EQ(ntohs(local.sin_port), 6000);
    EXPECT_EQ(relay->channel_id[3], 9);
}

TEST_F(relay_client, unspecified_relay_address_is_the_servers)
{
    p.zero_addr = true;
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_EQ(relay->relay_addr.sin_addr.s_addr, tcp_addr.sin_addr.s_addr);
    EXPECT_EQ(relay->relay_addr.sin_port, udp_addr.sin_port);
    EXPECT_EQ(udp_take(), kKeepAliveRequest) << "the keep-alive reached the server's address";
}

// --- failures and their last errors ------------------------------------------------------

struct failure_case {
    const char *name;
    int method;
    int auth_status;
    int reply_code;
    int atyp;
    bool close_early;
    int last_error;
};

const failure_case kFailures[] = {
    {"method_refused", RELAY_METHOD_REFUSED, 0, 0, 1, false, 13},
    {"password_refused", RELAY_METHOD_PASSWD, 1, 0, 1, false, 13},
    {"digest_refused", RELAY_METHOD_QEX, 1, 0, 1, false, 13},
    {"reply_code_5", RELAY_METHOD_NONE, 0, 5, 1, false, 5},
    {"reply_not_ipv4", RELAY_METHOD_NONE, 0, 0, 4, false, 33},
    {"closed_by_server", RELAY_METHOD_NONE, 0, 0, 1, true, 32},
};

class relay_failure : public relay_client, public ::testing::WithParamInterface<failure_case> {};

TEST_P(relay_failure, bind_fails_with_its_last_error)
{
    const failure_case &c = GetParam();
    p.method = c.method;
    p.auth_status = c.auth_status;
    p.reply_code = c.reply_code;
    p.atyp = c.atyp;
    p.close_early = c.close_early;
    EXPECT_EQ(bind_relay(), -1);
    EXPECT_EQ(relay_get_last_error(relay), c.last_error);
    EXPECT_NE(log.find(": FAILED"), std::string::npos) << log;
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    EXPECT_EQ(relay_getsockname(relay, (sockaddr *)&local, &len), -1);
}

INSTANTIATE_TEST_SUITE_P(table, relay_failure, ::testing::ValuesIn(kFailures),
                         param_name());

TEST_F(relay_client, silent_server_times_out_with_110)
{
    set(RELAY_OPT_TIMEOUT, 1);
    p.silent = true;
    EXPECT_EQ(bind_relay(), -1);
    EXPECT_EQ(relay_get_last_error(relay), 110);
    EXPECT_LT(bind_time, std::chrono::seconds(4));
}

TEST_F(relay_client, names_of_256_bytes_are_refused_by_either_method)
{
    std::string long_user(256, 'u');
    for (int method : {RELAY_METHOD_PASSWD, RELAY_METHOD_QEX}) {
        SCOPED_TRACE(method);
        relay_setopt(relay, RELAY_OPT_USER, long_user.c_str());
        p.method = method;
        EXPECT_EQ(bind_relay(), -1);
        EXPECT_EQ(relay_get_last_error(relay), 13);
        EXPECT_TRUE(got.auth.empty()) << "nothing was sent";
        relay_close(relay);
        if (conn >= 0)
            close(conn);
        conn = -1;
        relay = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        relay_setopt(relay, RELAY_OPT_SERVER, &tcp_addr);
        relay_setopt(relay, RELAY_OPT_PASSWD, kPassword);
    }
}

TEST_F(relay_client, missing_user_or_password)
{
    p.method = RELAY_METHOD_PASSWD;
    relay_setopt(relay, RELAY_OPT_PASSWD, nullptr);
    EXPECT_EQ(bind_relay(), -1);
    EXPECT_EQ(relay_get_last_error(relay), 13);
    EXPECT_NE(log.find("password missing"), std::string::npos) << log;
}

TEST_F(relay_client, options_and_bind_arguments)
{
    int one = 1;
    EXPECT_EQ(relay_setopt(relay, 9, &one), -1);
    EXPECT_EQ(relay_get_last_error(relay), 22);
    EXPECT_EQ(relay_setopt(relay, RELAY_OPT_TIMEOUT, &one), 0);
    EXPECT_EQ(relay_get_last_error(relay), 0);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(relay_setopt(relay, RELAY_OPT_SERVER, &v6), -1);
    EXPECT_EQ(relay_get_last_error(relay), 22);
    sockaddr_in other = loopback(0);
    other.sin_addr.s_addr = htonl(0x7F000002);
    testing::internal::CaptureStderr();
    EXPECT_EQ(relay_bind(relay, (sockaddr *)&other, sizeof(other)), -1);
    EXPECT_EQ(relay_get_last_error(relay), 22) << "neither 0.0.0.0 nor the server";
    EXPECT_EQ(relay_bind(relay, (sockaddr *)&other, 8), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(relay_get_last_error(relay), 22);
    EXPECT_EQ(relay_socket(AF_INET6, SOCK_DGRAM, 0), nullptr);
}

TEST_F(relay_client, getsockname_before_the_exchange_is_22)
{
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    testing::internal::CaptureStderr();
    EXPECT_EQ(relay_getsockname(relay, (sockaddr *)&local, &len), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(relay_get_last_error(relay), 22);
}

// --- datagrams ------------------------------------------------------------------------------

TEST_F(relay_client, sendto_frames_and_scrambles_only_the_payload)
{
    unsigned char key = 0;
    ASSERT_NO_FATAL_FAILURE(bind_scrambled(&key));
    sockaddr_in peer = loopback(5070);
    peer.sin_addr.s_addr = htonl(0xC0000209); // 192.0.2.9
    const char *text = "REGISTER";
    ASSERT_EQ(relay_sendto(relay, text, 8, 0, (sockaddr *)&peer, sizeof(peer)), 8);
    bytes d = udp_take();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 10), B({0, 0, 0, 1, 192, 0, 2, 9, 0x13, 0xCE}));
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(d[10 + i] ^ key, (unsigned char)text[i]) << i;
    // What comes back scrambled the same way is read in the clear.
    bytes back = B({0, 0, 0, 1, 192, 0, 2, 9, 0x13, 0xCE});
    for (char c : std::string("SIP/2.0"))
        back.push_back((unsigned char)(c ^ key));
    unsigned char buf[64];
    sockaddr_in src{};
    ASSERT_EQ(deliver(back, buf, sizeof(buf), &src), 7) << log;
    EXPECT_EQ(std::string((char *)buf, 7), "SIP/2.0");
    EXPECT_EQ(src.sin_addr.s_addr, peer.sin_addr.s_addr);
    EXPECT_EQ(src.sin_port, peer.sin_port);
}

// The staging area holds one datagram of 65535 bytes: 65525 payload bytes
// pass the client's own check (a datagram of that size is then the system's
// to refuse on IPv4, which carries at most 65507), 65526 do not reach the
// socket at all. The largest datagram IPv4 carries arrives whole.
TEST_F(relay_client, sendto_limits_the_payload_to_65525_bytes)
{
    ASSERT_EQ(bind_relay(), 0) << log;
    udp_take();
    sockaddr_in peer = loopback(5060);
    bytes payload(65526, 'p');
    testing::internal::CaptureStderr();
    EXPECT_EQ(relay_sendto(relay, payload.data(), 65526, 0, (sockaddr *)&peer, sizeof(peer)), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(relay_get_last_error(relay), EMSGSIZE);
    EXPECT_NE(log.find("FAILED"), std::string::npos) << log;
    EXPECT_EQ(log.find("SYS ERROR"), std::string::npos) << "refused before the socket: " << log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(relay_sendto(relay, payload.data(), 65525, 0, (sockaddr *)&peer, sizeof(peer)), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(relay_get_last_error(relay), EMSGSIZE);
    EXPECT_NE(log.find("SYS ERROR"), std::string::npos) << "the socket's refusal: " << log;
    EXPECT_FALSE(readable(udp_fd, 50)) << "nothing sent";
    const size_t largest = 65507 - 10;
    payload.back() = 'q';
    ASSERT_EQ(relay_sendto(relay, payload.data() + payload.size() - largest, largest, 0,
                           (sockaddr *)&peer, sizeof(peer)),
              (int)largest);
    bytes d = udp_take(nullptr, 65536);
    ASSERT_EQ(d.size(), largest + 10);
    EXPECT_EQ(bytes(d.begin(), d.begin() + 4), B({0, 0, 0, 1}));
    EXPECT_EQ(d[10], 'p');
    EXPECT_EQ(d.back(), 'q');
}

// A payload longer than the buffer is delivered cut to the buffer's size,
// unscrambled; nothing is written past it. With MSG_TRUNC the result is the
// whole payload's length, as the system gives it.
TEST_F(relay_client, recvfrom_cuts_a_payload_longer_than_the_buffer)
{
    unsigned char key = 0;
    ASSERT_NO_FATAL_FAILURE(bind_scrambled(&key));
    bytes d = B({0, 0, 0, 1, 127, 0, 0, 1, 0x13, 0xC4});
    for (int i = 0; i < 100; i++)
        d.push_back((unsigned char)((i + 1) ^ key));
    for (int flags : {0, (int)MSG_TRUNC}) {
        unsigned char buf[64];
        memset(buf, 0xEE, sizeof(buf));
        sockaddr_in src{};
        EXPECT_EQ(deliver(d, buf, 16, &src, -1, flags), flags ? 100 : 16) << log;
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(buf[i], i + 1) << i;
        for (size_t i = 16; i < sizeof(buf); i++)
            EXPECT_EQ(buf[i], 0xEE) << i;
        EXPECT_EQ(ntohs(src.sin_port), 5060);
    }
}

TEST_F(relay_client, sendto_before_the_exchange_is_25)
{
    sockaddr_in peer = loopback(5060);
    testing::internal::CaptureStderr();
    EXPECT_EQ(relay_sendto(relay, "x", 1, 0, (sockaddr *)&peer, sizeof(peer)), -1);
    EXPECT_EQ(relay_get_last_error(relay), 25);
    unsigned char buf[8];
    EXPECT_EQ(relay_recvfrom(relay, buf, sizeof(buf), 0, nullptr, nullptr), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(relay_get_last_error(relay), 25);
}

struct recv_case {
    const char *name;
    bytes data;
    int result;
    int last_error;  // when result is -1
    bytes answered;  // what the server's UDP side gets back, if anything
};

const recv_case kReceived[] = {
    {"empty_payload", B({0, 0, 0, 1, 127, 0, 0, 1, 0x13, 0xC4}), 0, 0, {}},
    {"payload", B({0, 0, 0, 1, 127, 0, 0, 1, 0x13, 0xC4, 'o', 'k'}), 2, 0, {}},
    {"keepalive_request_answered", kKeepAliveRequest, -1, 11, kKeepAliveAnswer},
    {"keepalive_answer", kKeepAliveAnswer, -1, 11, {}},
    {"relay_error_7", B({0, 7, 0, 1, 0, 0, 0, 0, 0, 0}), -1, 7, {}},
    {"nine_bytes", B({0, 0, 0, 1, 127, 0, 0, 1, 0x13}), -1, 33, {}},
    {"bad_header", B({0, 0, 1, 1, 127, 0, 0, 1, 0x13, 0xC4}), -1, 33, {}},
    {"bad_first_byte", B({1, 0, 0, 1, 127, 0, 0, 1, 0x13, 0xC4}), -1, 33, {}},
};

class relay_recv : public relay_client, public ::testing::WithParamInterface<recv_case> {};

TEST_P(relay_recv, datagram_from_the_relay)
{
    const recv_case &c = GetParam();
    ASSERT_EQ(bind_relay(), 0) << log;
    udp_take();
    unsigned char buf[64];
    sockaddr_in src{};
    int n = deliver(c.data, buf, sizeof(buf), &src);
    EXPECT_EQ(n, c.result);
    if (n < 0) {
        EXPECT_EQ(relay_get_last_error(relay), c.last_error);
    } else {
        EXPECT_EQ(src.sin_family, AF_INET);
        EXPECT_EQ(ntohs(src.sin_port), 5060);
    }
    if (!c.answered.empty())
        EXPECT_EQ(udp_take(), c.answered);
    else
        EXPECT_FALSE(readable(udp_fd, 50)) << "nothing answered";
}

INSTANTIATE_TEST_SUITE_P(table, relay_recv, ::testing::ValuesIn(kReceived),
                         param_name());

TEST_F(relay_client, datagram_not_from_the_relay_is_dropped)
{
    ASSERT_EQ(bind_relay(), 0) << log;
    udp_take();
    sockaddr_in stranger_addr{};
    int stranger = bound_socket(SOCK_DGRAM, &stranger_addr);
    unsigned char buf[64];
    memset(buf, 0, sizeof(buf));
    sockaddr_in src{};
    int n = deliver(B({0, 0, 0, 1, 127, 0, 0, 1, 0x13, 0xC4, 'x'}), buf, sizeof(buf), &src,
                    stranger);
    close(stranger);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(relay_get_last_error(relay), 11);
    // A forged keep-alive request is not answered either.
    EXPECT_FALSE(readable(udp_fd, 50));
}

// --- keep-alives -------------------------------------------------------------------------------

TEST_F(relay_client, six_unanswered_keepalives_give_up)
{
    ASSERT_EQ(bind_relay(), 0) << log;
    // The set-up's keep-alive counts as the first.
    for (int i = 2; i <= 6; i++) {
        EXPECT_EQ(keepalive(), 0) << i;
        EXPECT_EQ(relay->ka_miss, i);
    }
    EXPECT_EQ(keepalive(), -1);
    EXPECT_EQ(keepalive(), -1);
}

TEST_F(relay_client, an_answer_on_either_path_resets_the_count)
{
    ASSERT_EQ(bind_relay(), 0) << log;
    udp_take();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(keepalive(), 0);
    unsigned char buf[16];
    sockaddr_in src{};
    EXPECT_EQ(deliver(kKeepAliveAnswer, buf, sizeof(buf), &src), -1);
    EXPECT_EQ(relay->ka_miss, 0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(keepalive(), 0);
    // An answer on the control connection, in two pieces across two rounds.
    send_all(conn, bytes(kKeepAliveAnswer.begin(), kKeepAliveAnswer.begin() + 4));
    ASSERT_TRUE(control_readable());
    EXPECT_EQ(keepalive(), 0) << "half a message is not an answer yet";
    EXPECT_EQ(relay->ka_miss, 6);
    send_all(conn, bytes(kKeepAliveAnswer.begin() + 4, kKeepAliveAnswer.end()));
    ASSERT_TRUE(control_readable());
    EXPECT_EQ(keepalive(), 0) << log;
    EXPECT_EQ(relay->ka_miss, 1);
}

TEST_F(relay_client, servers_request_on_the_control_connection_is_echoed)
{
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_EQ(recv_exact(conn, 10), kKeepAliveRequest); // the set-up's
    bytes two = kKeepAliveRequest;
    two.insert(two.end(), kKeepAliveRequest.begin(), kKeepAliveRequest.end());
    send_all(conn, two);
    ASSERT_TRUE(control_readable());
    ASSERT_EQ(keepalive(), 0) << log;
    EXPECT_EQ(recv_exact(conn, 30), kKeepAliveAnswer + kKeepAliveAnswer + kKeepAliveRequest);
}

TEST_F(relay_client, closed_control_connection_ends_the_keepalive)
{
    ASSERT_EQ(bind_relay(), 0) << log;
    EXPECT_EQ(recv_exact(conn, 10), kKeepAliveRequest);
    close(conn);
    conn = -1;
    ASSERT_TRUE(control_readable()) << "the end of the connection reached the client";
    EXPECT_EQ(keepalive(), -1);
    EXPECT_EQ(relay_get_last_error(relay), 32);
    EXPECT_EQ(keepalive(), -1) << "and again: no spin, no lost error";
}

// --- the helpers -----------------------------------------------------------------------------

TEST(relay, timed_connect_leaves_the_blocking_mode_as_it_was)
{
    sockaddr_in addr{};
    int server = bound_socket(SOCK_STREAM, &addr);
    listen(server, 4);
    sockaddr_in closed{};
    int unused = bound_socket(SOCK_STREAM, &closed);
    close(unused); // nothing listens there any more
    for (bool nonblocking : {false, true}) {
        for (const sockaddr_in *target : {&addr, &closed}) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (nonblocking)
                fcntl(fd, F_SETFL, O_NONBLOCK);
            testing::internal::CaptureStderr();
            int rc = timed_connect(fd, target, 2);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, target == &addr ? 0 : ECONNREFUSED);
            EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
            close(fd);
        }
    }
    close(server);
}

TEST(relay, close_closes_descriptor_0_too)
{
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    struct relay *r = relay_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(relay_socket_no(r), 0);
    relay_close(r);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    dup2(saved, 0);
    close(saved);
}

TEST(relay, random_ports_stay_within_1024_and_65535)
{
    for (uint32_t r : {0u, 1023u, 1024u, 64511u, 64512u, 65535u, 65536u + 5, 0xFFFFFFFFu}) {
        uint16_t port = relay_port_from_random(r);
        EXPECT_GE(port, 1024) << r;
    }
    EXPECT_EQ(relay_port_from_random(0), 1024);
    EXPECT_EQ(relay_port_from_random(64511), 65535);
}

TEST(relay, keepalive_period_from_the_store)
{
    char tmpl[] = "/tmp/gw.rlXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root + "/etc").c_str()), 0);
    setenv("GW_ROOT", root.c_str(), 1);
    struct row {
        const char *value;
        int64_t ms;
    };
    for (const row &r : {row{nullptr, 30000}, row{"2", 2000}, row{"0x3c", 60000},
                         row{"0", 30000}, row{"601", 30000}, row{"5s", 30000}}) {
        FILE *f = fopen((root + "/etc/syscfg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        if (r.value != nullptr)
            fprintf(f, "RELAY_KEEPALIVE_INTERVAL=%s\n", r.value);
        fclose(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(relay_keepalive_period_ms(), r.ms) << (r.value ? r.value : "unset");
        testing::internal::GetCapturedStderr();
    }
    unsetenv("GW_ROOT");
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

} // namespace
