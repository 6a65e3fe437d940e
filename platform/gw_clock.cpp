#include "gw_clock.h"

#include "gw_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define STEP_TEXT_MAX 32 // [bytes] longest step file read

// What the last refresh saw of the step file.
struct clock_step {
    int exists;       // the file was there at the last refresh
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    int64_t step_ms;  // step in force [ms]
};

static struct clock_step g_step;

// The host path of the step file; false without a root.
static bool step_path(char *path, size_t len)
{
    return gw_root()[0] != '\0' && gw_path(GW_CLOCK_STEP_FILE, path, len) == 0;
}

static int same_file(const struct stat *st)
{
    return g_step.exists && st->st_dev == g_step.dev && st->st_ino == g_step.ino &&
           st->st_size == g_step.size && st->st_mtim.tv_sec == g_step.mtime.tv_sec &&
           st->st_mtim.tv_nsec == g_step.mtime.tv_nsec;
}

// The step written in the file, or -1 when it holds no number.
static int64_t read_step(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[STEP_TEXT_MAX + 1];
    ssize_t n;
    do {
        n = read(fd, text, STEP_TEXT_MAX);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno != 0 || v < 0)
        return -1;
    return (int64_t)v;
}

void gw_clock_refresh(void)
{
    char path[4096];
    if (!step_path(path, sizeof(path))) {
        g_step.exists = 0;
        return;
    }
    int saved = errno;
    struct stat st;
    if (stat(path, &st) != 0) {
        g_step.exists = 0;
        errno = saved;
        return;
    }
    if (!same_file(&st)) {
        int64_t step = read_step(path);
        // a file caught half written is read again at the next turn
        if (step >= 0) {
            g_step.exists = 1;
            g_step.dev = st.st_dev;
            g_step.ino = st.st_ino;
            g_step.size = st.st_size;
            g_step.mtime = st.st_mtim;
            if (step > g_step.step_ms)
                g_step.step_ms = step;
        }
    }
    errno = saved;
}

int64_t gw_clock_step_ms(void)
{
    return g_step.step_ms;
}

int gw_clock_wait_ms(int timeout_ms)
{
    if (!g_step.exists)
        return timeout_ms;
    if (timeout_ms < 0 || timeout_ms > GW_CLOCK_STEP_POLL_MS)
        return GW_CLOCK_STEP_POLL_MS;
    return timeout_ms;
}

int64_t gw_monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000 + g_step.step_ms * 1000;
}

int64_t gw_monotonic_ms(void)
{
    return gw_monotonic_us() / 1000;
}

static long wall_offset(void)
{
    const char *s = getenv("GW_TIME_OFFSET");
    return s ? strtol(s, nullptr, 10) : 0;
}

void gw_wall_time(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
    int64_t us = (int64_t)tv->tv_usec + (g_step.step_ms % 1000) * 1000;
    tv->tv_sec += wall_offset() + (time_t)(g_step.step_ms / 1000) + (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
}

time_t gw_wall_seconds(void)
{
    struct timeval tv;
    gw_wall_time(&tv);
    return tv.tv_sec;
}
