#include "mg/mg_conn.h"
#include "mg/mgcli.h"
#include "mgsim_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in *make_sin(const char *ip, uint16_t port)
{
    sockaddr_in *s = (sockaddr_in *)calloc(1, sizeof *s);
    s->sin_family = AF_INET;
    inet_aton(ip, &s->sin_addr);
    s->sin_port = htons(port);
    return s;
}

// The channel information of an opening: id 1, mode 3, the SIP server in address 3.
struct opening {
    channel_info ci;
    explicit opening(uint32_t id = 1)
    {
        memset(&ci, 0, sizeof ci);
        ci.channel_id = id;
        ci.word1 = 1;
        ci.mode = 3;
        ci.addr[3] = make_sin("10.0.0.9", 5060);
    }
    ~opening() { channel_info_free(&ci); }
};

// A full update: remote addresses and a g729a format.
struct update {
    channel_info ci;
    update()
    {
        memset(&ci, 0, sizeof ci);
        ci.channel_id = 1;
        ci.word1 = 1;
        ci.mode = 3;
        ci.addr[2] = make_sin("192.168.1.7", 30000);
        ci.addr[3] = make_sin("192.168.1.7", 30001);
        ci.fmt = (media_fmt *)calloc(1, sizeof(media_fmt));
        ci.fmt->name = strdup("g729a");
        ci.fmt->payload_type = 18;
        ci.fmt->clock = 8000;
        ci.fmt->frame_bytes = 10;
        ci.fmt->frame_duration = 10;
        ci.fmt->frames_per_packet = 2;
    }
    ~update() { channel_info_free(&ci); }
};

class mgcli_live : public mgsim_env {
protected:
    mgcli *cli = nullptr;
    void TearDown() override
    {
        mgcli_release(cli);
        mgsim_env::TearDown();
    }
};

// ---- addresses ---------------------------------------------------------------

TEST(mgcli, address_forms)
{
    const std::string p107(107, 'p'), p108(108, 'p');
    const std::string u107 = "/" + p107.substr(1), u108 = "/" + p108.substr(1);
    struct row {
        std::string text;
        int rc;
        int kind;
        const char *ip;
        int port;
        std::string path;
    };
    const row rows[] = {
        {"tcp:10.0.0.5", 0, MG_ADDR_TCP, "10.0.0.5", 6221, ""},
        {"10.0.0.5:7000", 0, MG_ADDR_TCP, "10.0.0.5", 7000, ""},
        {"10.0.0.5", 0, MG_ADDR_TCP, "10.0.0.5", 6221, ""},
        {"tcp:127.0.0.1:65535", 0, MG_ADDR_TCP, "127.0.0.1", 65535, ""},
        {"/var/run/mg0", 0, MG_ADDR_UNIX, nullptr, 0, "/var/run/mg0"},
        {"unix:/var/run/mg0", 0, MG_ADDR_UNIX, nullptr, 0, "/var/run/mg0"},
        {"unix:relative", 0, MG_ADDR_UNIX, nullptr, 0, "relative"},
        {u107, 0, MG_ADDR_UNIX, nullptr, 0, u107},
        {u108, -1, 0, nullptr, 0, ""},
        {"unix:" + u108, -1, 0, nullptr, 0, ""},
        {"unix:", -1, 0, nullptr, 0, ""},
        {"10.0.0", -1, 0, nullptr, 0, ""},
        {"10.0.0.256", -1, 0, nullptr, 0, ""},
        {"10.0.0.1.2", -1, 0, nullptr, 0, ""},
        {"10.0.0.5:", -1, 0, nullptr, 0, ""},
        {"10.0.0.5:0", -1, 0, nullptr, 0, ""},
        {"10.0.0.5:65536", -1, 0, nullptr, 0, ""},
        {"10.0.0.5:70x", -1, 0, nullptr, 0, ""},
        {"tcp:/tmp/mg0", -1, 0, nullptr, 0, ""},
        {"mg0", -1, 0, nullptr, 0, ""},
        {"", -1, 0, nullptr, 0, ""},
    };
    for (const row &r : rows) {
        mg_addr a;
        int rc = mg_addr_parse(r.text.c_str(), &a);
        EXPECT_EQ(rc, r.rc) << r.text;
        if (rc < 0)
            continue;
        EXPECT_EQ(a.kind, r.kind) << r.text;
        if (r.kind == MG_ADDR_TCP) {
            EXPECT_STREQ(inet_ntoa(a.sin.sin_addr), r.ip) << r.text;
            EXPECT_EQ(ntohs(a.sin.sin_port), r.port) << r.text;
        } else {
            EXPECT_EQ(std::string(a.path), r.path) << r.text;
        }
    }
}

TEST(mgcli, wrappers_without_a_client)
{
    opening o;
    mg_event ev = {MG_EVENT_DTMF, 0, 1, 0, nullptr};
    EXPECT_EQ(mg_getinfo(nullptr), nullptr);
    EXPECT_EQ(mg_create_session(nullptr, 0), -1);
    EXPECT_EQ(mg_close_session(nullptr, 0), -1);
    EXPECT_EQ(mg_open_channel(nullptr, 0, &o.ci, 0), -1);
    EXPECT_EQ(mg_close_channel(nullptr, 0, 1), -1);
    EXPECT_EQ(mg_get_channel_info(nullptr, 0, 1), nullptr);
    EXPECT_EQ(mg_set_channel_info(nullptr, 0, 1, &o.ci), -1);
    EXPECT_EQ(mg_set_channel_enable(nullptr, 0, 1, 1), -1);
    EXPECT_EQ(mg_send_event(nullptr, &ev), -1);
    EXPECT_EQ(mg_set_session_attr(nullptr, 0, "crypt", ""), -1);
}

TEST(mgcli, table_order)
{
    EXPECT_EQ((void *)mgcli_ops.release, (void *)mgcli_release);
    EXPECT_EQ(mgcli_ops.getopt(nullptr, 0, nullptr), -1);
    EXPECT_EQ(mgcli_ops.setopt(nullptr, 0, nullptr), -1);
    EXPECT_EQ(mgcli_ops.query(nullptr, 0, nullptr), 0);
    EXPECT_EQ((void *)mgcli_ops.getinfo, (void *)mgcli_getinfo);
    EXPECT_EQ((void *)mgcli_ops.create_session, (void *)mgcli_create_session);
    EXPECT_EQ((void *)mgcli_ops.close_session, (void *)mgcli_close_session);
    EXPECT_EQ((void *)mgcli_ops.get_session_info, (void *)mgcli_get_session_info);
    EXPECT_EQ((void *)mgcli_ops.open_channel, (void *)mgcli_open_channel);
    EXPECT_EQ((void *)mgcli_ops.close_channel, (void *)mgcli_close_channel);
    EXPECT_EQ((void *)mgcli_ops.get_channel_info, (void *)mgcli_get_channel_info);
    EXPECT_EQ((void *)mgcli_ops.set_channel_info, (void *)mgcli_set_channel_info);
    EXPECT_EQ((void *)mgcli_ops.set_channel_enable, (void *)mgcli_set_channel_enable);
    EXPECT_EQ((void *)mgcli_ops.send_event, (void *)mgcli_send_event);
    EXPECT_EQ((void *)mgcli_ops.set_session_attr, (void *)mgcli_set_session_attr);
}

TEST(mgcli, no_daemon_no_client)
{
    EXPECT_EQ(create_mgcli("unix:/tmp/gw-no-such-daemon/mg0"), nullptr);
    EXPECT_EQ(create_mgcli("10.0.0"), nullptr);
}

// ---- against mgsim -------------------------------------------------------------

TEST_F(mgcli_live, hello_gives_the_formats)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    mg_info *info = mg_getinfo(cli);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "mgsim");
    ASSERT_EQ(info->ndev, 1);
    EXPECT_STREQ(info->dev[0]->kind, "audio");
    ASSERT_EQ(info->dev[0]->nfmt, 3);
    EXPECT_STREQ(info->dev[0]->fmt[0]->name, "ulaw");
    EXPECT_STREQ(info->dev[0]->fmt[1]->name, "g729a");
    EXPECT_EQ(info->dev[0]->fmt[1]->payload_type, 18);
    EXPECT_STREQ(info->dev[0]->fmt[2]->name, "alaw");
    EXPECT_EQ(count("\"req\": \"info\""), 1);
    // the bare path form reaches the same daemon
    mgcli *other = create_mgcli("/tmp/mg0");
    EXPECT_NE(other, nullptr);
    mgcli_release(other);
}

TEST_F(mgcli_live, session_open_configure_enable_close)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    int ses = mg_create_session(cli, 0);
    ASSERT_EQ(ses, 0);
    EXPECT_EQ(requests(), 1); // only the hello: a new session sends nothing
    opening o;
    ASSERT_EQ(mg_open_channel(cli, ses, &o.ci, 0), 1);
    channel_info *got = mg_get_channel_info(cli, ses, 1);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->addr[0], nullptr);
    EXPECT_STREQ(inet_ntoa(got->addr[0]->sin_addr), "127.0.0.1");
    uint16_t rtp = ntohs(got->addr[0]->sin_port);
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(count("\"addr\": [null, null, null, \"10.0.0.9:5060\"]"), 1);

    update u;
    ASSERT_EQ(mg_set_channel_info(cli, ses, 1, &u.ci), 0);
    got = mg_get_channel_info(cli, ses, 1);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->addr[0], nullptr); // kept from the opening by the daemon's merge
    EXPECT_EQ(ntohs(got->addr[0]->sin_port), rtp);
    ASSERT_NE(got->addr[2], nullptr);
    EXPECT_EQ(ntohs(got->addr[2]->sin_port), 30000);
    ASSERT_NE(got->fmt, nullptr);
    EXPECT_STREQ(got->fmt->name, "g729a");

    EXPECT_EQ(mg_set_channel_enable(cli, ses, 1, 1), 0);
    const uint8_t digit[2] = {101, '7'};
    mg_event ev = {MG_EVENT_DTMF, ses, 1, 2, digit};
    EXPECT_EQ(mg_send_event(cli, &ev), 0);
    EXPECT_EQ(mg_set_session_attr(cli, ses, "dtmfstart", "1"), 0);
    EXPECT_EQ(mg_close_channel(cli, ses, 1), 0);
    EXPECT_EQ(mg_get_channel_info(cli, ses, 1), nullptr);
    EXPECT_EQ(mg_close_session(cli, ses), 0);
    EXPECT_EQ(mg_close_session(cli, ses), -1);

    EXPECT_EQ(count("\"req\": \"set_channel_enable\", \"len\": 6, \"id\": 1, \"mode\": 1"), 1);
    EXPECT_EQ(count("\"type\": 6, \"id\": 1, \"data\": \"6537\""), 1);
    EXPECT_EQ(count("\"name\": \"dtmfstart\", \"value\": \"1\""), 1);
    EXPECT_EQ(count("\"req\": \"close_channel\", \"len\": 5, \"id\": 1"), 1);
    EXPECT_EQ(count("\"event\": \"close\""), 1); // the session's connection
}

TEST_F(mgcli_live, seventeenth_session_is_refused_and_a_freed_slot_is_reused)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    for (int i = 0; i < MGCLI_MAX_SESSIONS; i++)
        ASSERT_EQ(mg_create_session(cli, 0), i);
    // the control connection and the 16 sessions
    ASSERT_EQ(wait_count("\"event\": \"accept\"", 17), 17);
    EXPECT_EQ(mg_create_session(cli, 0), -1);
    usleep(100000);
    EXPECT_EQ(count("\"event\": \"accept\""), 17); // no connection was tried
    EXPECT_EQ(mg_close_session(cli, 3), 0);
    EXPECT_EQ(mg_create_session(cli, 0), 3);
}

TEST_F(mgcli_live, bad_session_indexes_send_nothing)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    ASSERT_EQ(mg_create_session(cli, 0), 0);
    opening o;
    const uint8_t digit[2] = {101, '1'};
    for (int ses : {-1, 16, 1}) {
        mg_event ev = {MG_EVENT_DTMF, ses, 1, 2, digit};
        EXPECT_EQ(mg_open_channel(cli, ses, &o.ci, 0), -1) << ses;
        EXPECT_EQ(mg_set_channel_info(cli, ses, 1, &o.ci), -1) << ses;
        EXPECT_EQ(mg_set_channel_enable(cli, ses, 1, 1), -1) << ses;
        EXPECT_EQ(mg_send_event(cli, &ev), -1) << ses;
        EXPECT_EQ(mg_get_channel_info(cli, ses, 1), nullptr) << ses;
        EXPECT_EQ(mg_set_session_attr(cli, ses, "crypt", "N2C"), -1) << ses;
        EXPECT_EQ(mg_close_session(cli, ses), -1) << ses;
        EXPECT_EQ(mgcli_get_session_info(cli, ses), nullptr) << ses;
    }
    EXPECT_EQ(requests(), 1);
}

TEST_F(mgcli_live, channel_table_limits_and_order)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    int ses = mg_create_session(cli, 0);
    for (uint32_t id = 1; id <= 3; id++) {
        opening o(id);
        ASSERT_EQ(mg_open_channel(cli, ses, &o.ci, 0), (int)id);
    }
    int before = requests();
    EXPECT_EQ(mg_close_channel(cli, ses, 9), -1); // not held: nothing sent
    opening nine(9);
    EXPECT_EQ(mg_set_channel_info(cli, ses, 9, &nine.ci), -1);
    EXPECT_EQ(requests(), before);

    ASSERT_EQ(mg_close_channel(cli, ses, 2), 0);
    mg_channel_table *t = mgcli_get_session_info(cli, ses);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ses_id, ses);
    ASSERT_EQ(t->nch, 2);
    EXPECT_EQ(t->ch[0]->channel_id, 1u);
    EXPECT_EQ(t->ch[1]->channel_id, 3u);

    for (uint32_t id = 4; t->nch < MGCLI_MAX_CHANNELS; id++) {
        opening o(id);
        ASSERT_GT(mg_open_channel(cli, ses, &o.ci, 0), 0);
    }
    before = requests();
    opening extra(99);
    EXPECT_EQ(mg_open_channel(cli, ses, &extra.ci, 0), -1);
    EXPECT_EQ(requests(), before);
}

TEST_F(mgcli_live, refusals_fail_and_keep_the_stored_channel)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    int ses = mg_create_session(cli, 0);
    opening o;
    ASSERT_EQ(mg_open_channel(cli, ses, &o.ci, 0), 1);
    channel_info *before = mg_get_channel_info(cli, ses, 1);
    control("refuse 5 no such codec");
    control("refuse 7 busy");
    control("refuse 9 later");
    control("refuse 13 no");
    control("refuse 15 no");
    update u;
    EXPECT_EQ(mg_set_channel_info(cli, ses, 1, &u.ci), -1);
    EXPECT_EQ(mg_get_channel_info(cli, ses, 1), before);
    EXPECT_EQ(mg_get_channel_info(cli, ses, 1)->fmt, nullptr);
    EXPECT_EQ(mg_set_channel_enable(cli, ses, 1, 1), -1);
    const uint8_t digit[2] = {101, '1'};
    mg_event ev = {MG_EVENT_DTMF, ses, 1, 2, digit};
    EXPECT_EQ(mg_send_event(cli, &ev), -1);
    EXPECT_EQ(mg_set_session_attr(cli, ses, "crypt", "ECM"), -1);
    EXPECT_EQ(mg_close_channel(cli, ses, 1), -1);
    EXPECT_NE(mg_get_channel_info(cli, ses, 1), nullptr); // left in place
    // refusals leave the connection in step
    control("clear");
    EXPECT_EQ(mg_set_channel_info(cli, ses, 1, &u.ci), 0);
    EXPECT_EQ(mg_close_channel(cli, ses, 1), 0);
}

// Replies that are short, empty or undecodable fail the operation.
TEST_F(mgcli_live, malformed_replies_fail)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    int ses = mg_create_session(cli, 0);
    opening o;
    ASSERT_EQ(mg_open_channel(cli, ses, &o.ci, 0), 1);
    struct row {
        const char *name;
        const char *cmd;
    };
    const row rows[] = {
        {"empty open reply", "reply 3 -"},
        {"open reply with 20 bytes of channel", "reply 3 040100000001000000030000000000000000000000"},
        {"open reply with a format cut short",
         "reply 3 04010000000100000003000000000000000000000000000000000000000000000000aa"},
        {"empty set reply", "reply 5 -"},
        {"set reply without the channel", "reply 5 0601000000"},
        {"empty enable reply", "reply 7 -"},
        {"empty attribute reply", "reply 15 -"},
        {"refusal without a terminator", "reply 7 00414243"},
    };
    update u;
    for (const row &r : rows) {
        control(r.cmd);
        int code = atoi(r.cmd + 6);
        int rc = 0;
        switch (code) {
        case 3: {
            opening again(5);
            rc = mg_open_channel(cli, ses, &again.ci, 0);
            break;
        }
        case 5: rc = mg_set_channel_info(cli, ses, 1, &u.ci); break;
        case 7: rc = mg_set_channel_enable(cli, ses, 1, 1); break;
        case 15: rc = mg_set_session_attr(cli, ses, "crypt", ""); break;
        }
        EXPECT_EQ(rc, -1) << r.name;
        control("clear");
    }
    mg_channel_table *t = mgcli_get_session_info(cli, ses);
    EXPECT_EQ(t->nch, 1);
    EXPECT_EQ(t->ch[0]->fmt, nullptr);
    // still in step with the daemon
    EXPECT_EQ(mg_set_channel_enable(cli, ses, 1, 1), 0);
}

TEST_F(mgcli_live, hello_refused_or_undecodable_gives_no_client)
{
    const char *cmds[] = {
        "refuse 1 not today",
        "reply 1 -",
        "reply 1 02",
        "reply 1 026d6700", // gateway information cut short
    };
    for (const char *cmd : cmds) {
        control(cmd);
        EXPECT_EQ(create_mgcli("unix:/tmp/mg0"), nullptr) << cmd;
    }
    // every control connection was closed again
    EXPECT_EQ(count("\"event\": \"close\""), 4);
}

TEST_F(mgcli_live, hello_with_20_devices_keeps_16)
{
    // gateway "g", 20 audio devices "d" without formats
    std::string hex = "02" + std::string("67") + std::string(62, '0') + "00" + "01" + "14";
    std::string dev = "01" + std::string("64") + std::string(62, '0') + "00";
    for (int i = 0; i < 20; i++)
        hex += dev;
    control("reply 1 " + hex);
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(mg_getinfo(cli)->ndev, 16);
    EXPECT_STREQ(mg_getinfo(cli)->name, "g");
}

TEST_F(mgcli_live, a_wedged_daemon_costs_a_bounded_wait)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    int ses = mg_create_session(cli, 0);
    opening o;
    ASSERT_EQ(mg_open_channel(cli, ses, &o.ci, 0), 1);
    control("stall 7");
    int saved = mg_io_timeout_ms;
    mg_io_timeout_ms = 200;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mg_set_channel_enable(cli, ses, 1, 1), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(5)); // generous: bounded, not forever
    control("clear");
    // the late reply can no longer be mistaken for the next one: the
    // connection is given up and later requests fail at once
    int before = requests();
    EXPECT_EQ(mg_set_channel_enable(cli, ses, 1, 0), -1);
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(mg_close_session(cli, ses), 0);
    mg_io_timeout_ms = saved;
}

TEST_F(mgcli_live, a_daemon_gone_is_an_error_not_a_signal)
{
    cli = create_mgcli("unix:/tmp/mg0");
    ASSERT_NE(cli, nullptr);
    int ses = mg_create_session(cli, 0);
    opening o;
    ASSERT_EQ(mg_open_channel(cli, ses, &o.ci, 0), 1);
    control("drop");
    usleep(50000);
    // writes to the closed connection must not raise SIGPIPE
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(mg_set_channel_enable(cli, ses, 1, 1), -1);
    EXPECT_EQ(mg_close_session(cli, ses), 0);
}

TEST_F(mgcli_live, loopback_tcp)
{
    int port = 21000 + getpid() % 20000;
    std::string listen = "tcp:127.0.0.1:" + std::to_string(port);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    start({"--listen", listen});
    cli = create_mgcli(("127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_NE(cli, nullptr);
    int ses = mg_create_session(cli, 0);
    opening o;
    EXPECT_EQ(mg_open_channel(cli, ses, &o.ci, 0), 1);
    EXPECT_EQ(count("\"listen\": \"" + listen + "\", \"code\": 3"), 1);
}

TEST_F(mgcli_live, watch_bind_removes_only_a_stale_socket)
{
    std::string local = root + "/tmp/.mg_cli0";
    // a plain file of that name is left alone and the bind fails
    {
        std::ofstream f(local);
        f << "keep";
    }
    EXPECT_EQ(mg_connect("/tmp/mg0", "/tmp/.mg_cli0"), -1);
    std::ifstream in(local);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    unlink(local.c_str());
    // a socket file of that name is replaced
    int fd = mg_connect("/tmp/mg0", "/tmp/.mg_cli0");
    ASSERT_GE(fd, 0);
    int fd2 = mg_connect("/tmp/mg0", "/tmp/.mg_cli0");
    ASSERT_GE(fd2, 0);
    struct stat st;
    ASSERT_EQ(lstat(local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u); // bound with a private umask
    close(fd);
    close(fd2);
}

TEST_F(mgcli_live, a_local_daemon_of_another_user_is_not_trusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    // a listener at /tmp/foreign run by nobody
    chmod(root.c_str(), 0711);
    chmod((root + "/tmp").c_str(), 0777);
    std::string path = root + "/tmp/foreign";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        if (bind(fd, (sockaddr *)&sun, sizeof sun) < 0 || listen(fd, 4) < 0)
            _exit(1);
        chmod(path.c_str(), 0777);
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(mg_connect("/tmp/foreign", nullptr), -1);
    EXPECT_EQ(create_mgcli("unix:/tmp/foreign"), nullptr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace
