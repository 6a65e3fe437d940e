// auto_dial: the dial-out job of a line: it seizes the line and dials a
// number on the PSTN as paced DTMF digits (first delay, then 600 ms after the
// first character and 200 ms after every later one; other characters are
// 600 ms pauses). A line has at most one job; the channel points to it and
// its on-hook sequence ends it.
#ifndef LINECTL_AUTO_DIAL_H
#define LINECTL_AUTO_DIAL_H

struct fxo_channel;
struct lc_timer;

enum {
    DIALOUT_MAX_DIGITS = 255,
    DIALOUT_FIRST_DELAY_MS = 500, // auto_dial_create's first delay
    DIALOUT_SLOW_DELAY_MS = 1400, // first delay of single-port gateways
    DIALOUT_FIRST_GAP_MS = 600,   // after the first character, and pauses
    DIALOUT_GAP_MS = 200          // after every later digit
};

struct dialout {
    struct fxo_channel *ch;
    struct lc_timer *timer; // auto_dial_out
    char *digits;           // owned
    int len;
    int offset;             // next character
    int ticks;              // timer expiries so far
};

struct dialout *_auto_dial_create(struct fxo_channel *ch, const char *number, int first_delay_ms);
struct dialout *auto_dial_create(struct fxo_channel *ch, const char *number);
void auto_dial_out(void *job);
void destroy_dialout(struct dialout *job);
int is_dial_digits(char c);
// The interval after dialling character `offset` (0-based) of a job.
int dialout_gap(int offset, char c);

#endif
