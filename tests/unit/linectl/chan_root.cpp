/*
 * Gives each test a throwaway directory tree, points GW_ROOT at it and removes it afterwards.
 * Paths handed to the helpers begin with a slash and are simply appended to the root. A test may
 * also fork a linesim process, which takes one-line commands over a Unix socket and whose records
 * are read back from a file in the tree. Teardown closes the socket, stops and reaps the process,
 * and deletes the tree last.
 */
#include "chan_root.h"

#include "gw_clock.h"
#include "lc_app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

void chan_root::SetUp()
{
    char tmpl[] = "/tmp/gwc.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // mkdir makes one level at a time, so a parent must stand before its children: /usr, then
    // /usr/au, then /usr/au/digit.
    for (const char *d : {"/dev", "/tmp", "/etc", "/usr", "/usr/au", "/usr/au/digit", "/usr/bin", "/sbin"})
        mkdir((root + d).c_str(), 0755);
    setenv("GW_ROOT", root.c_str(), 1);
    store({});
}

void chan_root::TearDown()
{
    if (ctl >= 0)
        close(ctl);
    if (sim > 0) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }
    unsetenv("GW_ROOT");
    std::string rm = "rm -rf " + root;
    (void)!system(rm.c_str());
}

void chan_root::store(const std::map<std::string, std::string> &keys)
{
    std::ofstream f(root + "/etc/syscfg");
    for (const auto &kv : keys)
        f << kv.first << "=" << kv.second << "\n";
}

void chan_root::put_file(const std::string &path, const std::string &data)
{
    std::ofstream f(root + path, std::ios::binary);
    f << data;
}

bool chan_root::exists(const std::string &path) const
{
    return access((root + path).c_str(), F_OK) == 0;
}

std::string chan_root::read_file(const std::string &path) const
{
    std::ifstream f(root + path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string chan_root::key(const std::string &name) const
{
    // The newline put in front lets a key on the first line match too, and searching for newline,
    // name and "=" keeps a name from matching the tail of a longer one. With "A=1" the match is at
    // 0 and the value starts at 0 + 1 + 2 = 3.
    std::string all = "\n" + read_file("/etc/syscfg");
    size_t p = all.find("\n" + name + "=");
    if (p == std::string::npos)
        return "<absent>";
    p += name.size() + 2;
    return all.substr(p, all.find('\n', p) - p);
}

void chan_root::start_sim(const char *args)
{
    const char *b = getenv("GW_BUILD_DIR");
    std::string bin = std::string(b ? b : ".") + "/linesim";
    if (access(bin.c_str(), X_OK) != 0)
        GTEST_SKIP() << "linesim is not built at " << bin;
    sim = fork();
    if (sim == 0) {
        // The exec makes the shell replace itself, so the pid kept in sim is linesim's own and the
        // SIGTERM of TearDown reaches it.
        std::string cmd = "exec " + bin + " " + args + " >/dev/null 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    std::string ctl_path = root + "/tmp/linesim.ctl";
    // 250 tries 20 ms apart give linesim about five seconds to create its socket; each try uses a
    // new socket and closes it on failure.
    for (int i = 0; i < 250 && ctl < 0; i++) {
        usleep(20000);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", ctl_path.c_str());
        if (connect(s, (struct sockaddr *)&sa, sizeof(sa)) == 0)
            ctl = s;
        else
            close(s);
    }
    ASSERT_GE(ctl, 0) << "linesim did not start";
}

std::string chan_root::sim_cmd(const std::string &text)
{
    std::string line = text + "\n";
    EXPECT_EQ(send(ctl, line.data(), line.size(), 0), (ssize_t)line.size());
    std::string out;
    char c;
    while (recv(ctl, &c, 1, 0) == 1 && c != '\n')
        out += c;
    return out;
}

std::vector<std::string> chan_root::records(const std::vector<std::string> &parts) const
{
    std::vector<std::string> out;
    std::istringstream in(read_file("/tmp/linesim.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        bool all = true;
        for (const auto &p : parts)
            if (line.find(p) == std::string::npos)
                all = false;
        if (all)
            out.push_back(line);
    }
    return out;
}

void chan_root::run_for(int ms)
{
    int64_t end = gw_monotonic_ms() + ms;
    // Each round passes only the time still left, so an early return from the loop does not
    // stretch the total.
    for (int64_t now = gw_monotonic_ms(); now < end; now = gw_monotonic_ms())
        app_run_once((int)(end - now));
}

std::string rec_field(const std::string &rec, const std::string &name)
{
    std::string key = "\"" + name + "\": ";
    size_t p = rec.find(key);
    if (p == std::string::npos)
        return "";
    p += key.size();
    size_t e = rec.find_first_of(",}", p);
    std::string v = rec.substr(p, e - p);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}
