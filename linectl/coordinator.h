// coordinator: the channel registry of linectl: eight slots by 0-based line
// index through which the rest of the program finds a line, sends an event
// to every LED, asks whether all lines are idle, and closes or reopens the
// lines of one DSP group. It also creates the channels at start-up. The
// channel records themselves belong to fxo_channel.
#ifndef LINECTL_COORDINATOR_H
#define LINECTL_COORDINATOR_H

struct fxo_channel;

enum {
    MAX_CHANNELS = 8,
    DSP_GROUPS = 2 // group 1 and group 2
};

struct channel_slot {
    int state;                  // 1 once a channel is registered
    struct fxo_channel *channel; // null when the slot is free
};

extern struct channel_slot channels[MAX_CHANNELS];
// Number of lines: "TELPORT" (base from its prefix), 8 when absent.
extern int telport;
// 1 for the 4-line, 2-DSP variant ("SMODEL" is "4O2DSP").
extern int is4o2dsp;

void coordinator_init(void);
int register_channel(int index, int state, struct fxo_channel *ch);
// Frees a slot: 0, or -1 for a bad index or a free slot.
int unregister_channel(int index);
struct fxo_channel *get_channel_by_id(int index);
void emit_event_to_all_leds(const char *event, void *arg);
// Sends an event to every registered channel but the one of line `key`
// (-1: to all).
void emit_event_to_all_channels(int key, const char *event, void *arg);
int all_lines_idle(void);
// The logged-in flag of line `index` (0 when none); whether any is logged in.
int channel_login(int index);
int any_channel_login(void);

// The lines of DSP group 1 or 2: lines 0-3 and 4-7; in the 4O2DSP variant
// lines 0-1 and 2-3, the lines the second DSP serves there. Gives the first
// and one past the last index.
void dsp_group_lines(int group, int *first, int *end);
void close_dsp_by_id(int group);
void open_dsp_by_id(int group);

// Reads "SMODEL" and "TELPORT" and creates the channels; gives 0.
int create_channels(void);
// Destroys every registered channel (fxo_destroy), emptying the registry;
// for the program's exit and the tests.
void destroy_channels(void);

#endif
