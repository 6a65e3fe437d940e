// A private GW_ROOT with tools/mgsim serving "/tmp/mg0" in it, for the tests
// that run the client over real sockets.
#ifndef GW_TESTS_MGSIM_FIXTURE_H
#define GW_TESTS_MGSIM_FIXTURE_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class mgsim_env : public ::testing::Test {
protected:
    std::string root, record, ctl;
    pid_t pid = -1;

    static std::string mgsim_path()
    {
        char self[PATH_MAX] = {0};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(".");
        dir = dir.substr(0, dir.rfind('/'));
        return dir + "/mgsim";
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/gw.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/tmp").c_str(), 0700);
        mkdir((root + "/etc").c_str(), 0700);
        setenv("GW_ROOT", root.c_str(), 1);
        record = root + "/rec.jsonl";
        ctl = root + "/ctl";
        start({"--listen", "unix:/tmp/mg0", "--formats", "ulaw,g729a,alaw"});
    }

    void start(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {mgsim_path(), "--record", record, "--control", ctl};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string sock = root + "/tmp/mg0";
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // ready once the control socket answers
        for (int i = 0; i < 200; i++) {
            if (try_control("ping") == "ok")
                return;
            usleep(20000);
        }
        FAIL() << "mgsim did not start (" << mgsim_path() << ")";
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root;
        unsetenv("GW_ROOT");
    }

    std::string try_control(const std::string &line)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strncpy(sun.sun_path, ctl.c_str(), sizeof sun.sun_path - 1);
        if (connect(fd, (sockaddr *)&sun, sizeof sun) < 0) {
            close(fd);
            return "";
        }
        std::string out = line + "\n";
        if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) {
            close(fd);
            return "";
        }
        std::string got;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            got += c;
        close(fd);
        return got;
    }

    void control(const std::string &line) { ASSERT_EQ(try_control(line), "ok") << line; }

    std::vector<std::string> records()
    {
        // a ping first, so that mgsim has handled everything sent before
        try_control("ping");
        std::vector<std::string> out;
        std::ifstream in(record);
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    int count(const std::string &needle)
    {
        int n = 0;
        for (const std::string &l : records())
            if (l.find(needle) != std::string::npos)
                n++;
        return n;
    }

    int requests() { return count("\"code\": "); }

    // Waits until `needle` was recorded at least n times; the count then.
    // Connections are accepted by mgsim in its own time, so counts of
    // accepts need this.
    int wait_count(const std::string &needle, int n)
    {
        for (int i = 0; i < 250; i++) {
            int got = count(needle);
            if (got >= n)
                return got;
            usleep(20000);
        }
        return count(needle);
    }
};

#endif
