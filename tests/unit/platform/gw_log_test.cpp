/*
 * Checks log buffering from outside, by running code in a forked child and reading its standard
 * error through a pipe. A child is needed because one body ends in abort and the other in _exit.
 */
#include "gw_log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `body` in a child whose standard error is a pipe; gives what the
// child wrote there and how it ended.
std::string child_stderr(void (*body)(void), int *status)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // Output still buffered here would be copied by fork and could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        body();
        _exit(0);
    }
    // The parent's copy of the write end must go, or read would never report end of file.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, status, 0);
    return out;
}

void log_then_wait_for_the_loop(void)
{
    gw_log_init();
    fprintf(stderr, "held until the flush\n");
    if (write(2, "[", 1) != 1) // what reaches the pipe first shows the order
        _exit(3);
    gw_log_flush();
    // _exit does not flush stdio, so the text can only have come from gw_log_flush.
    _exit(0);
}

void log_then_abort(void)
{
    gw_log_init();
    fprintf(stderr, "the line that explains the crash\n");
    abort();
}

TEST(gw_log, lines_wait_in_the_buffer_until_the_flush)
{
    int status = 0;
    std::string out = child_stderr(log_then_wait_for_the_loop, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(out, "[held until the flush\n");
}

TEST(gw_log, a_crash_writes_the_buffer_out_and_still_ends_the_program)
{
    int status = 0;
    std::string out = child_stderr(log_then_abort, &status);
    ASSERT_TRUE(WIFSIGNALED(status)) << out;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_NE(out.find("the line that explains the crash\n"), std::string::npos) << out;
}

} // namespace
