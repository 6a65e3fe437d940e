// Stand-in of the FXO call states until their module comes: "FXO CALLING
// STATE" (keys to sip-agent, the answer words, the hang-up paths), "FXO DIAL
// STATE" (digits collected and sent on "#" or 5 s after the last key, no plan
// completion), "STAR CMD STATE" (waits for the end of the call), "PDIAL"
// during a call, and a PSTN dial plan that is the line's "L%d_P_DIGIT_MAP"
// alone. The module that replaces them deletes this file.
#include "fxo_idle.h"

#include "audio.h"
#include "auto_dial.h"
#include "channel_deps.h"
#include "fxo_channel.h"
#include "lc_log.h"
#include "utils.h"

#include <cctype>
#include <cstdio>
#include <cstring>

static const int DIAL_NEXT_KEY = 5; // [s]

static int send_key(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    const char *k = (const char *)arg;
    if (k && k[0] && !inband_dtmf())
        unix_write(ch, k, 1);
    return 0;
}

static int send_hook_up_word(void *rec, const char *, void *)
{
    fxo_send((struct fxo_channel *)rec, "hd");
    return 0;
}

static int connected_in_calling(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_hook_up(ch, 1);
    set_gain(ch, "cnt");
    fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, -1, 1, nullptr);
    return 0;
}

static int ring_stopped_in_calling(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    if (ch->in_use != 2)
        return 0;
    fxo_send(ch, "hu");
    ch->in_use = 0;
    ch->pstn_num[0] = '\0';
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    return 0;
}

static int stop_tone_and_prompt(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP_KEY);
    dsp_stop_music(&ch->audio);
    return 0;
}

static int ring_back_tone(void *rec, const char *, void *)
{
    gen_tone(&((struct fxo_channel *)rec)->audio, TONE_RINGBACK);
    return 0;
}

const struct event_entry fxo_calling_state[] = {
    {"DTMFKeyPress", send_key},
    {"StarKeyPress", send_key},
    {"PoundKeyPress", send_key},
    {"OnTimedOut", hang_up_to_idle},
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_IDLE", hang_up_to_idle},
    {"IPPINFO_SS", stop_tone_and_prompt},
    {"IPPINFO_WT_TONE", ring_back_tone},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"IPPINFO_CNT", connected_in_calling},
    {"PSTNReleaseCall", ring_stopped_in_calling},
    {"LineDiscnt", line_discnt_in_call},
    {"PDIAL", fxo_handle_protocal_dial},
    {"SWLineRvs", send_hook_up_word},
    {"SWHookUP", send_hook_up_word},
    {nullptr, nullptr},
};

static void dial_digits(struct fxo_channel *ch)
{
    char number[STATE_DIGITS_LEN];
    snprintf(number, sizeof(number), "%s", ch->sm.digits);
    int r = fxo_dial_out(ch, number);
    if (r > 0)
        fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, -1, 1, nullptr);
    else
        fxo_load(ch, STAR_CMD_STATE_NAME, star_cmd_state, -1, 1, nullptr);
}

static void append(struct fxo_channel *ch, const void *arg)
{
    const char *k = (const char *)arg;
    size_t n = strnlen(ch->sm.digits, sizeof(ch->sm.digits) - 1);
    if (k && k[0] && n < FXO_DIGITS_MAX) {
        ch->sm.digits[n] = k[0];
        ch->sm.digits[n + 1] = '\0';
    }
}

static int key_in_dial(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP_KEY);
    dsp_stop_music(&ch->audio);
    append(ch, arg);
    fxo_load(ch, FXO_DIAL_STATE_NAME, ch->sm.table, DIAL_NEXT_KEY, 0, nullptr);
    return 0;
}

static int pound_key_press_in_dial(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP_KEY);
    dsp_stop_music(&ch->audio);
    append(ch, arg);
    dial_digits(ch);
    return 0;
}

static int timed_out_in_dial(void *rec, const char *event, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    if (ch->sm.digits[0]) {
        dial_digits(ch);
        return 0;
    }
    return hang_up_to_idle(rec, event, arg);
}

static int dial_tone_in_dial(void *rec, const char *, void *)
{
    fxo_prompt_or_tone((struct fxo_channel *)rec, "/usr/au/enter", TONE_DIAL);
    return 0;
}

const struct event_entry fxo_dial_state[] = {
    {"OnTimedOut", timed_out_in_dial},
    {"DTMFKeyPress", key_in_dial},
    {"StarKeyPress", key_in_dial},
    {"PoundKeyPress", pound_key_press_in_dial},
    {"IPPINFO_DL_TONE", dial_tone_in_dial},
    {"IPPINFO_WT_TONE", ring_back_tone},
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_IDLE", hang_up_to_idle},
    {"IPPINFO_SS", stop_tone_and_prompt},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {nullptr, nullptr},
};

const struct event_entry fxo_dial2_state[] = {
    {"OnTimedOut", timed_out_in_dial},
    {"DTMFKeyPress", key_in_dial},
    {"StarKeyPress", key_in_dial},
    {"PoundKeyPress", pound_key_press_in_dial},
    {"IPPINFO_DL_TONE", dial_tone_in_dial},
    {"IPPINFO_WT_TONE", ring_back_tone},
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_SS", stop_tone_and_prompt},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {nullptr, nullptr},
};

const struct event_entry star_cmd_state[] = {
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_IDLE", hang_up_to_idle},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {nullptr, nullptr},
};

int fxo_handle_protocal_dial(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_clear_rules(ch);
    const char *num = arg ? (const char *)arg : "";
    while (isspace((unsigned char)*num))
        num++;
    char number[FXO_NUM_LEN];
    snprintf(number, sizeof(number), "%s", num);
    if (!number[0])
        return 0;
    LC_LOG(4, "pstn dial out: %s", number);
    mute_input(&ch->audio, 1);
    gen_tone(&ch->audio, TONE_STOP);
    auto_dial_create(ch, number);
    fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, -1, 1, nullptr);
    return 0;
}

void pstn_dial_plan(int index, char *out, size_t len)
{
    const char *map = get_syscfg("L%d_P_DIGIT_MAP", index + 1);
    snprintf(out, len, "%s", map ? map : "");
}
