// The host device layer against tools/linesim under a private root.
#include "chan_root.h"
#include "lc_dev.h"
#include "lc_proc.h"

#include "gw_clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The devices served by linesim under the private root of chan_root.
class lc_dev_sim : public chan_root {
};

int wait_readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms);
}

TEST_F(lc_dev_sim, request_answer_and_event_record)
{
    start_sim("--lines 2");
    int fd = lc_dev_open("/dev/vpdspctl1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);

    uint32_t tone = 0x80000004;
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045601, &tone, sizeof(tone)), 0);

    // no event pending: a non-blocking read says so
    unsigned char rec[LC_DEV_EVENT_SIZE];
    errno = 0;
    EXPECT_EQ(lc_dev_read(fd, rec, sizeof(rec)), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(sim_cmd("key 1 11 4660"), "ok 1");
    ASSERT_EQ(wait_readable(fd, 2000), 1);
    ASSERT_EQ(lc_dev_read(fd, rec, sizeof(rec)), LC_DEV_EVENT_SIZE);
    EXPECT_EQ(rec[0], 0xEA);
    EXPECT_EQ(rec[4] | rec[5] << 8, 4660);
    EXPECT_EQ(rec[6], 11);
    EXPECT_EQ(lc_dev_close(fd), 0);

    std::string r = read_file("/tmp/linesim.jsonl");
    EXPECT_NE(r.find("\"op\": \"tone\", \"value\": 2147483652"), std::string::npos) << r;
}

TEST_F(lc_dev_sim, input_word_follows_hook_and_polarity)
{
    start_sim("--lines 4");
    int fd = lc_dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    auto read_word = [&]() {
        unsigned char a[4] = {0xA0, 0, 0, 0};
        EXPECT_EQ(lc_dev_ioctl(fd, 0x40045652, a, sizeof(a)), 0);
        return a[2] | a[3] << 8;
    };
    // on-hook: no loop current, N (bit 0) and P (bit 1) of line 0 both 1
    EXPECT_EQ(read_word() & 3, 3);
    // seize: port 0, mask bit 0, value bit 0
    unsigned char set[8] = {0, 0, 1, 0, 1, 0, 0, 0};
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045647, set, sizeof(set)), 0);
    EXPECT_EQ(read_word() & 3, 1) << "current flows: P low, N high";
    sim_cmd("reverse 0");
    EXPECT_EQ(read_word() & 3, 2) << "reversed: N low, P high";
    sim_cmd("plug 0 0");
    EXPECT_EQ(read_word() & 3, 3) << "no line: no current";
    lc_dev_close(fd);
}

TEST_F(lc_dev_sim, failures_on_cue)
{
    start_sim("--lines 1");
    int fd = lc_dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint32_t w = 0;
    EXPECT_EQ(sim_cmd("fail vpdspctl0 ioctl 0x40045601 ETIMEDOUT 2"), "ok");
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045601, &w, 4), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(lc_dev_ioctl(fd, 0x4004560C, &w, 4), 0) << "another request is not cued";
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045601, &w, 4), -1);
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045601, &w, 4), 0) << "the cue was used up";

    // a driver that stays silent times out; the late answer is not taken
    // for the next request's
    EXPECT_EQ(sim_cmd("silent vpdspctl0 any 1"), "ok");
    int64_t t0 = gw_monotonic_ms();
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045615, &w, 4), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(gw_monotonic_ms() - t0, 900);
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045615, &w, 4), 0);

    EXPECT_EQ(sim_cmd("readfail 0 EIO 1"), "ok 1");
    ASSERT_EQ(wait_readable(fd, 2000), 1);
    unsigned char rec[LC_DEV_EVENT_SIZE];
    EXPECT_EQ(lc_dev_read(fd, rec, sizeof(rec)), -1);
    EXPECT_EQ(errno, EIO);
    lc_dev_close(fd);
}

TEST_F(lc_dev_sim, missing_device_and_gone_device)
{
    start_sim("--lines 3 --absent 1 --no-gpio");
    errno = 0;
    EXPECT_EQ(lc_dev_open("/dev/vpdspctl1", O_RDWR | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(lc_dev_open("/dev/gpio", O_RDWR), -1);
    int fd = lc_dev_open("/dev/vpdspctl2", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim_cmd("gone vpdspctl2"), "ok");
    ASSERT_EQ(wait_readable(fd, 2000), 1);
    unsigned char rec[LC_DEV_EVENT_SIZE];
    EXPECT_EQ(lc_dev_read(fd, rec, sizeof(rec)), 0) << "end of file once the device went away: " << strerror(errno);
    uint32_t w = 0;
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045601, &w, 4), -1);
    lc_dev_close(fd);
    EXPECT_EQ(lc_dev_ioctl(fd, 0x40045601, &w, 4), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(lc_dev_sim, gpio_and_playback_devices)
{
    start_sim("--lines 1");
    int g = lc_dev_open("/dev/gpio", O_RDWR);
    ASSERT_GE(g, 0);
    unsigned char z[8] = {};
    EXPECT_EQ(lc_dev_ioctl(g, 0x80, z, 8), 0);
    unsigned char led[8] = {5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(lc_dev_ioctl(g, 1, led, 8), 0);
    unsigned char rd[8] = {5, 0, 0, 0, 0xFF, 0, 0, 0};
    EXPECT_EQ(lc_dev_ioctl(g, 0, rd, 8), 0);
    EXPECT_EQ(rd[4], 0) << "pin 5 was lit";
    lc_dev_close(g);

    int p = lc_dev_open("/dev/vpdsp0", O_RDWR);
    ASSERT_GE(p, 0);
    uint32_t start_word = 0x00010050;
    EXPECT_EQ(lc_dev_ioctl(p, 0x40045609, &start_word, 4), 0);
    unsigned char frame[128] = {1, 0, 40, 7, 40, 0};
    frame[6] = 0xAB;
    EXPECT_EQ(lc_dev_write(p, frame, sizeof(frame)), 128);
    lc_dev_close(p);
    std::string r = read_file("/tmp/linesim.jsonl");
    EXPECT_NE(r.find("\"op\": \"led\", \"pin\": 5, \"value\": 0"), std::string::npos) << r;
    EXPECT_NE(r.find("\"op\": \"playback\", \"value\": \"start\""), std::string::npos);
    EXPECT_NE(r.find("\"op\": \"frame\", \"len\": 128, \"seq\": 7, \"stamp\": 40, \"words\": 40, \"data\": \"ab"),
              std::string::npos);
}

// ---- auxiliary programs ---------------------------------------------------

class lc_proc_root : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/gwq.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/usr").c_str(), 0755);
        mkdir((root + "/usr/bin").c_str(), 0755);
        setenv("GW_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("GW_ROOT");
        std::string rm = "rm -rf " + root;
        (void)!system(rm.c_str());
    }
};

TEST_F(lc_proc_root, starts_programs_only_under_the_root)
{
    std::string script = root + "/usr/bin/set_gain";
    std::ofstream(script) << "#!/bin/sh\necho \"$0 $@\" > " << root << "/out\n";
    chmod(script.c_str(), 0755);
    char a0[] = "set_gain", a1[] = "3", a2[] = "cnt";
    char *argv[] = {a0, a1, a2, nullptr};
    pid_t pid = lc_proc_start("/usr/bin/set_gain", argv);
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    std::ifstream f(root + "/out");
    std::string line;
    std::getline(f, line);
    EXPECT_NE(line.find("3 cnt"), std::string::npos) << line;

    EXPECT_EQ(lc_proc_start("/usr/bin/../../bin/true", argv), -1) << "a path that climbs out is refused";
    ASSERT_EQ(symlink("/bin/true", (root + "/usr/bin/reboot").c_str()), 0);
    EXPECT_EQ(lc_proc_start("/usr/bin/reboot", argv), -1) << "a link that leads out of the root is refused";
    EXPECT_EQ(lc_proc_start("usr/bin/set_gain", argv), -1) << "relative paths are refused";
    unsetenv("GW_ROOT");
    EXPECT_EQ(lc_proc_start("/usr/bin/set_gain", argv), -1) << "no root: nothing is started on the host";
}

TEST_F(lc_proc_root, missing_program_child_ends_with_status_0)
{
    char a0[] = "reload_dsp", a1[] = "1";
    char *argv[] = {a0, a1, nullptr};
    pid_t pid = lc_proc_start("/usr/bin/reload_dsp", argv);
    ASSERT_GT(pid, 0);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A copy of sleep named "mg" under the root is signalled; one outside the
// root with the same name is not.
TEST_F(lc_proc_root, signals_only_our_daemon_under_the_root)
{
    std::string inside = root + "/usr/bin/mg";
    char outdir[] = "/tmp/gwo.XXXXXX";
    ASSERT_NE(mkdtemp(outdir), nullptr);
    std::string outside = std::string(outdir) + "/mg";
    for (const std::string &p : {inside, outside}) {
        std::string cp = "cp /bin/sleep " + p;
        ASSERT_EQ(system(cp.c_str()), 0);
    }
    auto spawn = [](const std::string &p) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(p.c_str(), p.c_str(), "30", (char *)nullptr);
            _exit(127);
        }
        return pid;
    };
    pid_t in = spawn(inside), out = spawn(outside);
    usleep(200000);
    EXPECT_EQ(lc_proc_signal_by_name("mg", SIGTERM), 1);
    int status;
    EXPECT_EQ(waitpid(in, &status, 0), in);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(waitpid(out, &status, WNOHANG), 0) << "the process outside the root was signalled";
    kill(out, SIGKILL);
    waitpid(out, nullptr, 0);
    EXPECT_EQ(lc_proc_signal_by_name("sleep", SIGTERM), 0);
    std::string rm = std::string("rm -rf ") + outdir;
    (void)!system(rm.c_str());
}

// A command line longer than the 128 bytes read, with no NUL in them: the
// read stays inside its buffer (ASan would see a run past it) and the cut
// name matches nothing.
TEST_F(lc_proc_root, long_command_line_is_read_within_its_buffer)
{
    std::string mg = root + "/usr/bin/mg";
    ASSERT_EQ(system(("cp /bin/sleep " + mg).c_str()), 0);
    std::string longpath = root + "/usr/bin";
    while (longpath.size() < 200)
        longpath += "/.";
    longpath += "/mg";
    pid_t pid = fork();
    if (pid == 0) {
        execl(mg.c_str(), longpath.c_str(), "30", (char *)nullptr);
        _exit(127);
    }
    usleep(200000);
    EXPECT_EQ(lc_proc_signal_by_name("mg", SIGTERM), 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace
