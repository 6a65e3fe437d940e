/*
 * Keeps a fixed table from line index to channel and walks it for questions and events that
 * concern several lines. create_channels settles the hardware variant before it makes the lines,
 * because the grouping of lines by DSP depends on it. The table holds plain pointers: freeing a
 * slot does not free its channel, and destroy_channels is the one place here that hands channels
 * to fxo_destroy.
 */
#include "coordinator.h"

#include "fxo_channel.h"
#include "gpio.h"
#include "lc_log.h"
#include "state_machine.h"
#include "syscfg.h"
#include "utils.h"

#include <cctype>
#include <cstring>

static const int DEFAULT_TELPORT = 8;

struct channel_slot channels[MAX_CHANNELS];
int telport = DEFAULT_TELPORT;
int is4o2dsp;

// Forgets the channels without destroying them, so it belongs before the first registration or
// after fxo_destroy has been called for the slots.
void coordinator_init(void)
{
    memset(channels, 0, sizeof(channels));
}

int register_channel(int index, int state, struct fxo_channel *ch)
{
    if (index < 0 || index >= MAX_CHANNELS || !ch)
        return -1;
    // A slot held by another channel is refused; the same channel may register again, which
    // updates its state.
    if (channels[index].channel && channels[index].channel != ch)
        return -1;
    channels[index].state = state;
    channels[index].channel = ch;
    return index;
}

int unregister_channel(int index)
{
    if (index < 0 || index >= MAX_CHANNELS || !channels[index].channel)
        return -1;
    channels[index].state = 0;
    channels[index].channel = nullptr;
    return 0;
}

struct fxo_channel *get_channel_by_id(int index)
{
    if (index < 0 || index >= MAX_CHANNELS)
        return nullptr;
    return channels[index].channel;
}

void emit_event_to_all_leds(const char *event, void *arg)
{
    for (int i = 0; i < MAX_CHANNELS; i++) {
        struct fxo_channel *ch = channels[i].channel;
        if (!ch)
            continue;
        if (ch->led1)
            linectl_emit_event(ch->led1, event, arg);
        // the first LED's handler may run anything; look the channel up again
        ch = channels[i].channel;
        if (ch && ch->led2)
            linectl_emit_event(ch->led2, event, arg);
    }
}

void emit_event_to_all_channels(int key, const char *event, void *arg)
{
    for (int i = 0; i < MAX_CHANNELS; i++) {
        struct fxo_channel *ch = channels[i].channel;
        // The key is compared with the channel's own index, not with the slot number.
        if (ch && (key == -1 || ch->index != key))
            linectl_emit_event(ch, event, arg);
    }
}

// Free slots count as idle, so an empty registry gives 1.
int all_lines_idle(void)
{
    for (int i = 0; i < MAX_CHANNELS; i++)
        if (channels[i].channel && channels[i].channel->in_use != 0)
            return 0;
    return 1;
}

int channel_login(int index)
{
    for (int i = 0; i < MAX_CHANNELS; i++)
        if (channels[i].channel && channels[i].channel->index == index)
            return channels[i].channel->login;
    return 0;
}

int any_channel_login(void)
{
    for (int i = 0; i < MAX_CHANNELS; i++)
        if (channels[i].channel && channels[i].channel->login) {
            LC_LOG(4, "channel%d login", i);
            return 1;
        }
    return 0;
}

void dsp_group_lines(int group, int *first, int *end)
{
    int size = is4o2dsp ? 2 : 4;
    // Any other group gets the empty range 0 to 0, which the callers recognise by first == end.
    // Group 2 gives 4 to 8 with four lines per DSP, and 2 to 4 with two.
    if (group != 1 && group != 2) {
        *first = *end = 0;
        return;
    }
    *first = (group - 1) * size;
    *end = *first + size;
}

void close_dsp_by_id(int group)
{
    int first, end;
    dsp_group_lines(group, &first, &end);
    if (first == end)
        return;
    // the monitor must not read a descriptor that is about to be closed
    gpio_set_status_fd(group, -1);
    for (int i = first; i < end; i++) {
        struct fxo_channel *ch = get_channel_by_id(i);
        if (ch && ch->audio.ctl_fd >= 0)
            close_dsp(ch);
    }
}

void open_dsp_by_id(int group)
{
    int first, end;
    dsp_group_lines(group, &first, &end);
    if (first == end)
        return;
    gpio_set_status_fd(group, -1);
    for (int i = first; i < end; i++) {
        struct fxo_channel *ch = get_channel_by_id(i);
        if (!ch)
            continue;
        // a device still open is closed and unregistered first, so its
        // descriptor neither leaks nor keeps a stale callback
        if (ch->audio.ctl_fd >= 0)
            close_dsp(ch);
        open_dsp(ch, 1);
    }
    struct fxo_channel *status = get_channel_by_id(first);
    // Set only after the loop, since reopening can change the descriptor. The monitor gets that of
    // the group's first line; with no channel in that slot it gets -1, even if other lines are
    // open.
    gpio_set_status_fd(group, status ? status->audio.ctl_fd : -1);
}

int create_channels(void)
{
    is4o2dsp = is_4o2dsp();
    const char *v = getsyscfg("TELPORT");
    if (v) {
        const char *p = v;
        while (isspace((unsigned char)*p))
            p++;
        if (isdigit((unsigned char)*p)) {
            unsigned long n = cfg_number(p);
            // Compared before the cast to int, so a huge count becomes 8 instead of wrapping. "12"
            // also gives 8, and "0" creates no lines.
            telport = n > MAX_CHANNELS ? MAX_CHANNELS : (int)n; // at most the registry's size
        } else {
            // a negative or non-numeric count would wrap: keep the default
            LC_LOG(2, "TELPORT %s: FAILED", v);
        }
    }
    for (int i = 0; i < telport && i < MAX_CHANNELS; i++)
        fxo_create(i); // a line that cannot be made stays out
    return 0;
}

void destroy_channels(void)
{
    for (int i = 0; i < MAX_CHANNELS; i++)
        fxo_destroy(channels[i].channel);
    // Resets the state fields as well, along with any pointer still in the table.
    coordinator_init();
}
