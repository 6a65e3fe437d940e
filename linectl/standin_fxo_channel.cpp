// Stand-in of the channel module until it comes: a channel is created with
// its DSP control device opened and registered, its settings and trust lists
// read, and its state machine in an idle state without rows. Event records
// are read and logged only.
#include "coordinator.h"
#include "fxo_channel.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "lc_log.h"
#include "state_machine.h"
#include "syscfg.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

static const struct event_entry standin_idle_state[] = {
    {nullptr, nullptr},
};

void get_fxo_io_params(struct fxo_channel *ch)
{
    int n = ch->index + 1;
    ch->hook_id = (uint16_t)cfg_number(get_syscfg("O_L%d_OH", n));
    ch->led_pin1 = (uint8_t)cfg_number(get_syscfg("O_L%d_LED", n));
    ch->led_pin2 = (uint8_t)cfg_number(get_syscfg("O_L%d_P_LED", n));
}

void dsp_event_callback(void *arg, int mask, int desc)
{
    struct fxo_channel *ch = (struct fxo_channel *)arg;
    unsigned char rec[LC_DEV_EVENT_SIZE];
    ssize_t n = lc_dev_read(desc, rec, sizeof(rec));
    if (n != LC_DEV_EVENT_SIZE) {
        if (n < 0 && errno == EAGAIN)
            return;
        LC_LOG(1, "SYS ERROR: %m");
        close_dsp(ch); // a device that went away is not polled again
        return;
    }
    if (mask & LC_READABLE)
        LC_LOG(4, "channel %d dsp event %x", ch->index, rec[0]);
}

int open_dsp(struct fxo_channel *ch, int reopen)
{
    (void)reopen;
    char path[64];
    snprintf(path, sizeof(path), "/dev/vpdspctl%d", ch->index);
    int desc = lc_dev_open(path, O_RDWR | O_NONBLOCK);
    if (desc < 0) {
        LC_LOG(4, "%s:%m", path);
        return -1;
    }
    ch->audio.ctl_fd = desc;
    register_sock(desc, LC_READABLE, ch, dsp_event_callback);
    ch->reload_countdown = reload_count();
    return 0;
}

int close_dsp(struct fxo_channel *ch)
{
    ch->reload_countdown = reload_count();
    if (ch->audio.ctl_fd >= 0) {
        unregister_sock(ch->audio.ctl_fd);
        lc_dev_close(ch->audio.ctl_fd);
    }
    ch->audio.ctl_fd = -1;
    ch->fsk_state = -1;
    return 0;
}

static char *copy_setting(const char *fmt, int n)
{
    const char *v = get_syscfg(fmt, n);
    return v && *v ? strdup(v) : nullptr;
}

struct fxo_channel *fxo_create(int index)
{
    LC_LOG(4, "!!! FXO create: %d!!!!", index);
    struct fxo_channel *ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
    if (!ch) {
        LC_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    ch->index = index;
    ch->audio.index = index;
    ch->audio.ctl_fd = -1;
    ch->audio.play_fd = -1;
    get_fxo_io_params(ch);
    if (open_dsp(ch, 0) < 0) {
        free(ch);
        return nullptr;
    }
    register_channel(index, 1, ch);
    ch->last_key = FXO_NO_KEY;
    ch->pstn_passwd = copy_setting("L%d_FW_TO_PSTN_PASSWD", index + 1);
    ch->voip_passwd = copy_setting("L%d_FW_TO_VOIP_PASSWD", index + 1);
    pstn_trust_list_init(ch);
    voip_trust_list_init(ch);
    linectl_state_machine_init(ch);
    _linectl_load_state(ch, "FXO IDLE STATE", standin_idle_state, -1, 1, nullptr);
    return ch;
}
