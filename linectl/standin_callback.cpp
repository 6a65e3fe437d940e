// Stand-in of the "/etc/ipin" event FIFO until the protocol module comes: it
// opens the FIFO and acts on the DSP loader's "DSP1START" and "DSP2START"
// (reopening the lines of that DSP group); other lines are only logged.
#include "coordinator.h"
#include "gw_path.h"
#include "lc_app.h"
#include "lc_log.h"
#include "standin.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *IPIN_PATH = "/etc/ipin";
static const int IPIN_READ_MAX = 1024; // [bytes]
static int g_ipin_rd = -1, g_ipin_wr = -1;

static void ipin_line(const char *line)
{
    LC_LOG(4, "%s", line);
    if (strcmp(line, "DSP1START") == 0)
        open_dsp_by_id(1);
    else if (strcmp(line, "DSP2START") == 0)
        open_dsp_by_id(2);
}

static void ipin_info_callback(void *arg, int mask, int desc)
{
    (void)arg;
    if (!(mask & LC_READABLE))
        return;
    char buf[IPIN_READ_MAX + 1];
    ssize_t n = read(desc, buf, IPIN_READ_MAX);
    if (n <= 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return;
    }
    buf[n] = '\0';
    for (char *p = buf, *nl; *p; p = nl + 1) {
        nl = strchr(p, '\n');
        if (!nl) {
            ipin_line(p);
            break;
        }
        *nl = '\0';
        ipin_line(p);
    }
}

int ipin_callback_init(void)
{
    char path[256];
    if (gw_path(IPIN_PATH, path, sizeof(path)) < 0)
        return -1;
    struct stat st;
    // only a FIFO, not reached through a link
    if (lstat(path, &st) < 0 || !S_ISFIFO(st.st_mode)) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    g_ipin_rd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (g_ipin_rd < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    // our own writer keeps the FIFO from reporting end of file
    g_ipin_wr = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    register_sock(g_ipin_rd, LC_READABLE, nullptr, ipin_info_callback);
    return 0;
}
