#include "ipin.h"

#include "coordinator.h"
#include "fxo_channel.h"
#include "gw_path.h"
#include "ipp.h"
#include "lc_app.h"
#include "lc_log.h"
#include "led.h"
#include "syscfg.h"
#include "utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *IPIN_PATH = "/etc/ipin";
static const char *WD_DOWN = "100"; // "WD_TIMER" after a network or cable event

static int g_ipin_rd = -1;
static int g_ipin_wr = -1;
// The FIFO is a stream: a line cut by a read waits here for its end.
static struct line_splitter g_ipin_split;

static int starts(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Whoever can write the FIFO can take every line down and inject digits, so
// it is used only when it is a FIFO of root or of our own user that others
// cannot write.
static int fifo_trusted(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return 0;
    if (!S_ISFIFO(st.st_mode))
        return 0;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return 0;
    return (st.st_mode & S_IWOTH) == 0;
}

static void same_file_or_close(int rd, int *wr)
{
    struct stat a, b;
    if (*wr >= 0 && (fstat(rd, &a) < 0 || fstat(*wr, &b) < 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
        close(*wr);
        *wr = -1;
    }
}

int ipin_callback_init(void)
{
    char path[PATH_MAX];
    if (gw_path(IPIN_PATH, path, sizeof(path)) < 0) {
        LC_LOG(2, "FAILED");
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for a writer and from
    // blocking on something that is not a FIFO at all.
    int rd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (rd < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    if (!fifo_trusted(rd)) {
        LC_LOG(2, "FAILED");
        close(rd);
        return -1;
    }
    // our own writer keeps the FIFO from reporting end of file when the
    // other writers close
    int wr = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    same_file_or_close(rd, &wr);
    ipin_callback_close();
    g_ipin_rd = rd;
    g_ipin_wr = wr;
    register_sock(rd, LC_READABLE, nullptr, ipin_info_callback);
    return 0;
}

void ipin_callback_close(void)
{
    if (g_ipin_rd >= 0) {
        unregister_sock(g_ipin_rd);
        close(g_ipin_rd);
    }
    if (g_ipin_wr >= 0)
        close(g_ipin_wr);
    g_ipin_rd = g_ipin_wr = -1;
    memset(&g_ipin_split, 0, sizeof(g_ipin_split));
}

static void ipin_line(void *, char *line)
{
    process_ipin_info(line);
}

void ipin_info_callback(void *arg, int mask, int fd)
{
    (void)arg;
    if (!(mask & LC_READABLE))
        return;
    char buf[IPIN_READ_MAX];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return;
    }
    ipp_split_feed(&g_ipin_split, buf, (int)n, ipin_line, nullptr);
}

static void status_down(int index)
{
    char key[32];
    snprintf(key, sizeof(key), "STATUS_LINE%d", index);
    if (setsyscfg(key, "DOWN") < 0)
        LC_LOG(2, "FAILED");
}

static void lines_down(void)
{
    set_watchdog_state(WD_DOWN);
    for (int i = 0; i < telport && i < MAX_CHANNELS; i++) {
        struct fxo_channel *ch = get_channel_by_id(i);
        if (!ch)
            continue;
        linectl_emit_event(ch, "UNPLUG", nullptr);
        ch->login = 0;
        struct led *l = ch->led1;
        if (l) {
            l->interval = LED_FAST_MS;
            if (l->mode > 0)
                _linectl_load_state(l, LED_BLINKING_STATE, led_blinking_state, led_time(LED_FAST_MS), 0,
                                    nullptr);
            emit_event_to_all_leds("SYNC", nullptr);
        }
        status_down(i);
    }
}

// "D<line><chars>": each character goes to sip-agent on that line as a
// message of its own, 200 ms apart (the program waits meanwhile).
static void inject_digits(const char *line)
{
    if (line[1] < '1' || line[1] > '8')
        return;
    struct fxo_channel *ch = get_channel_by_id(line[1] - '1');
    if (!ch)
        return;
    for (const char *p = line + 2; *p; p++) {
        unix_write(ch, p, 1);
        gw_log_flush();
        usleep(IPIN_DIGIT_PAUSE_MS * 1000);
    }
}

void process_ipin_info(char *line)
{
    LC_LOG(4, "%s", line);
    if (starts(line, "NETDOWN") || starts(line, "UNPLUG")) {
        lines_down();
    } else if (starts(line, "PLUG")) {
        set_watchdog_state(WD_DOWN);
        emit_event_to_all_channels(-1, "PLUG", nullptr);
    } else if (strcmp(line, "DSP1START") == 0) {
        open_dsp_by_id(1);
    } else if (strcmp(line, "DSP2START") == 0) {
        open_dsp_by_id(2);
    } else if (line[0] == 'D') {
        inject_digits(line);
    }
}
