/*
 * Dials a number in the background: a job walks through its digits, one character per timer
 * expiry. _auto_dial_create replaces the line's earlier job, seizes the line and starts the timer.
 * auto_dial_out then plays a tone or pauses, sets the next interval and restarts the timer, until
 * the digits run out and destroy_dialout frees the job. Job and channel point to each other, so
 * both links must be kept in step.
 */
#include "auto_dial.h"

#include "audio.h"
#include "fxo_channel.h"
#include "lc_app.h"
#include "lc_log.h"
#include "tone_detect.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const int DIALOUT_TONE_WORD = 0;

int is_dial_digits(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

int dialout_gap(int offset, char c)
{
    if (!is_dial_digits(c))
        return DIALOUT_FIRST_GAP_MS;
    return offset == 0 ? DIALOUT_FIRST_GAP_MS : DIALOUT_GAP_MS;
}

struct dialout *_auto_dial_create(struct fxo_channel *ch, const char *number, int first_delay_ms)
{
    if (!ch || !number || !*number)
        return nullptr;
    if (first_delay_ms < 0)
        first_delay_ms = DIALOUT_FIRST_DELAY_MS;
    char digits[DIALOUT_MAX_DIGITS + 2];
    // Cuts the number at 255 characters; the buffer has 257 bytes, so the "#" that may be added
    // below and the terminator still fit.
    snprintf(digits, DIALOUT_MAX_DIGITS + 1, "%s", number);
    const char *pound = get_syscfg("DIAL_BY_POUND_KEY");
    if (pound && strcmp(pound, "1") == 0)
        strcat(digits, "#");
    // The old job goes before the new one is allocated, so a failure below leaves the line with no
    // job.
    destroy_dialout(ch->dialout);
    struct dialout *job = (struct dialout *)calloc(1, sizeof(*job));
    char *copy = job ? strdup(digits) : nullptr;
    struct lc_timer *t = copy ? create_timer(first_delay_ms, job, auto_dial_out) : nullptr;
    if (!t) {
        LC_LOG(1, "SYS ERROR: %m");
        free(copy);
        free(job);
        return nullptr;
    }
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, 1);
    job->ch = ch;
    job->digits = copy;
    job->len = (int)strlen(copy);
    job->timer = t;
    job->offset = 0;
    job->ticks = 0;
    FXO_HOOK(ch, 0);
    if (ch->led1)
        linectl_emit_event(ch->led1, "HookUp", nullptr);
    if (ch->led2)
        linectl_emit_event(ch->led2, "HookUp", nullptr);
    enable_tone_detect(ch, DIALOUT_TONE_WORD, TONE_THRESHOLD);
    LC_LOG(4, "dial digit=%s", job->digits);
    start_timer(job->timer, 1);
    ch->dialout = job;
    mute_input(&ch->audio, 1);
    return job;
}

struct dialout *auto_dial_create(struct fxo_channel *ch, const char *number)
{
    return _auto_dial_create(ch, number, DIALOUT_FIRST_DELAY_MS);
}

void auto_dial_out(void *arg)
{
    struct dialout *job = (struct dialout *)arg;
    stop_timer(job->timer);
    LC_LOG(4, "dialout->offset=%d len=%d", job->offset, job->len - 1);
    // The end is noticed one expiry after the last character, which thus gets its full gap. With
    // "12" and a first delay of 500 ms, "1" goes out at 1000 ms, "2" at 1600 ms, and the job is
    // freed at 1800 ms.
    if (job->offset >= job->len) {
        destroy_dialout(job);
        return;
    }
    // the first expiry dials nothing: the first digit goes out after twice
    // the first delay
    if (++job->ticks == 1) {
        start_timer(job->timer, 1);
        return;
    }
    int offset = job->offset++;
    char c = job->digits[offset];
    if (is_dial_digits(c))
        dsp_play_dtmf(&job->ch->audio, c);
    else
        mute_input(&job->ch->audio, 1);
    int gap = dialout_gap(offset, c);
    LC_LOG(4, "channel %d , dial:%c timeout=%d", job->ch->index, c, gap);
    set_timer_interval(job->timer, gap);
    start_timer(job->timer, 1);
}

void destroy_dialout(struct dialout *job)
{
    if (!job)
        return;
    LC_LOG(4, "dial out completed!");
    stop_timer(job->timer);
    destroy_timer(job->timer);
    free(job->digits);
    // A job the channel does not point to must leave the channel's link alone.
    if (job->ch && job->ch->dialout == job)
        job->ch->dialout = nullptr;
    free(job);
}
