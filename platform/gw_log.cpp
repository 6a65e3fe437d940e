#include "gw_log.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GW_LOG_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define GW_LOG_SANITIZER 1
#endif
#ifdef GW_LOG_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

static char g_err_buffer[GW_LOG_BUFFER_SIZE];
static char g_out_buffer[GW_LOG_BUFFER_SIZE];

static const int g_crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
static struct sigaction g_before[sizeof(g_crash_signals) / sizeof(g_crash_signals[0])];

void gw_log_flush(void)
{
    fflush(stdout);
    fflush(stderr);
}

// The buffered lines go out and the earlier disposition comes back. A fault
// (si_code > 0) is then taken again by that disposition (a sanitizer's
// report, or the default end) at the instruction that caused it, when the
// handler returns; a signal that was sent (kill, raise, abort) is raised
// again. Writing through stdio here is not safe in every case; a crash is the
// one place where trying is better than losing the lines that explain it.
static void crash_flush(int sig, siginfo_t *info, void *)
{
    gw_log_flush();
    for (size_t i = 0; i < sizeof(g_crash_signals) / sizeof(g_crash_signals[0]); i++)
        if (g_crash_signals[i] == sig)
            sigaction(sig, &g_before[i], nullptr);
    if (info == nullptr || info->si_code <= 0)
        raise(sig);
}

#ifdef GW_LOG_SANITIZER
static void sanitizer_death(void)
{
    gw_log_flush();
}
#endif

void gw_log_init(void)
{
    setvbuf(stdout, g_out_buffer, _IOFBF, sizeof(g_out_buffer));
    setvbuf(stderr, g_err_buffer, _IOFBF, sizeof(g_err_buffer));
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = crash_flush;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof(g_crash_signals) / sizeof(g_crash_signals[0]); i++)
        sigaction(g_crash_signals[i], &sa, &g_before[i]);
#ifdef GW_LOG_SANITIZER
    __sanitizer_set_death_callback(sanitizer_death);
#endif
}
