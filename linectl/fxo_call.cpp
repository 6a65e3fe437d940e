// The call states of the FXO machine: dialling toward VoIP, the call in
// progress (either direction), the star-command wait, and "PDIAL".
#include "fxo_call.h"

#include "audio.h"
#include "auto_dial.h"
#include "dial_plan.h"
#include "fxo_channel.h"
#include "fxo_idle.h"
#include "ipp.h"
#include "lc_log.h"
#include "utils.h"

#include <cctype>
#include <cstdio>
#include <cstring>

const char FXO_CALLING_STATE_NAME[] = "FXO CALLING STATE";
const char FXO_DIAL_STATE_NAME[] = "FXO DIAL STATE";
const char STAR_CMD_STATE_NAME[] = "STAR CMD STATE";

static int dtmf_key_press_in_calling(void *rec, const char *event, void *arg);
static int stop_tone_and_prompt(void *rec, const char *event, void *arg);
static int ring_back_tone(void *rec, const char *event, void *arg);
static int connected_in_calling(void *rec, const char *event, void *arg);
static int ring_stopped_in_calling(void *rec, const char *event, void *arg);
static int call_drop_in_calling(void *rec, const char *event, void *arg);
static int set_ec(void *rec, const char *event, void *arg);
static int play_music_in_calling(void *rec, const char *event, void *arg);
static int line_rvs_in_calling(void *rec, const char *event, void *arg);
static int send_hook_up_word(void *rec, const char *event, void *arg);
static int timed_out_in_dial(void *rec, const char *event, void *arg);
static int dtmf_key_press(void *rec, const char *event, void *arg);
static int star_key_press_in_dial(void *rec, const char *event, void *arg);
static int pound_key_press_in_dial(void *rec, const char *event, void *arg);
static int dial_tone_in_dial(void *rec, const char *event, void *arg);

// event, handler
const struct event_entry fxo_calling_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_calling},
    {"StarKeyPress", dtmf_key_press_in_calling},
    {"PoundKeyPress", dtmf_key_press_in_calling},
    {"OnTimedOut", hang_up_to_idle}, // no answer to a forward or to "#" dialling
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_IDLE", hang_up_to_idle},
    {"IPPINFO_SS", stop_tone_and_prompt},
    {"IPPINFO_WT_TONE", ring_back_tone},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"IPPINFO_CNT", connected_in_calling},
    {"PSTNReleaseCall", ring_stopped_in_calling},
    {"LineDiscnt", line_discnt_in_call},
    {"PSTNCallDrop", call_drop_in_calling},
    {"OnSetEC", set_ec},
    {"PDIAL", fxo_handle_protocal_dial},
    {"IPPINFO_MUSIC", play_music_in_calling},
    {"LineRvs", line_rvs_in_calling},
    {"SWLineRvs", send_hook_up_word},
    {"SWHookUP", send_hook_up_word},
    {nullptr, nullptr},
};

// event, handler; keep in step with fxo_dial2_state
const struct event_entry fxo_dial_state[] = {
    {"OnTimedOut", timed_out_in_dial},
    {"DTMFKeyPress", dtmf_key_press},
    {"StarKeyPress", star_key_press_in_dial},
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

// event, handler: fxo_dial_state without "IPPINFO_IDLE"
const struct event_entry fxo_dial2_state[] = {
    {"OnTimedOut", timed_out_in_dial},
    {"DTMFKeyPress", dtmf_key_press},
    {"StarKeyPress", star_key_press_in_dial},
    {"PoundKeyPress", pound_key_press_in_dial},
    {"IPPINFO_DL_TONE", dial_tone_in_dial},
    {"IPPINFO_WT_TONE", ring_back_tone},
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_SS", stop_tone_and_prompt},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {nullptr, nullptr},
};

// event, handler
const struct event_entry star_cmd_state[] = {
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_IDLE", hang_up_to_idle},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {nullptr, nullptr},
};

// ---- small steps ---------------------------------------------------------------------

static void load_calling(struct fxo_channel *ch, int time)
{
    fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, time, 1, nullptr);
}

// Dials the digits keyed so far toward VoIP (the digit buffer is cleared by
// the state loaded next, so the number is taken out first). The result of
// fxo_dial_out: above 0 sent, 0 a star command spoke, -1 not sent.
static int dial_keyed_digits(struct fxo_channel *ch)
{
    char number[DIAL_NUMBER_LEN];
    snprintf(number, sizeof(number), "%s", ch->sm.digits);
    return fxo_dial_out(ch, number);
}

// The dial state is reloaded with the table it runs on: after a failed
// forward that is fxo_dial2_state, which must keep ignoring "idle".
static void reload_dial(struct fxo_channel *ch)
{
    fxo_load(ch, FXO_DIAL_STATE_NAME, ch->sm.table, FXO_DIAL_NEXT_KEY, 0, nullptr);
}

static void stop_tone_key(struct fxo_channel *ch)
{
    gen_tone(&ch->audio, TONE_STOP_KEY);
    dsp_stop_music(&ch->audio);
}

// ---- FXO CALLING STATE ---------------------------------------------------------------

static int dtmf_key_press_in_calling(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    if (inband_dtmf())
        return 0; // the tone passes in the voice path
    char key = fxo_key_of(arg);
    if (!key)
        return 0;
    LC_LOG(4, "Key=%c", key);
    unix_write(ch, &key, 1);
    return 0;
}

static int stop_tone_and_prompt(void *rec, const char *, void *)
{
    stop_tone_key((struct fxo_channel *)rec);
    return 0;
}

static int ring_back_tone(void *rec, const char *, void *)
{
    gen_tone(&((struct fxo_channel *)rec)->audio, TONE_RINGBACK);
    return 0;
}

static int connected_in_calling(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_hook_up(ch, 1);
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, 1);
    fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, STATE_TIME_MS | FXO_SET_EC_MS, 1, "OnSetEC");
    return 0;
}

// Ringing stopped before a forward to the predefined number was answered.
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

// A second polarity reversal: the far end hung up.
static int call_drop_in_calling(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    dsp_stop_music(&ch->audio);
    destroy_dialout(ch->dialout);
    fxo_hook_down(ch);
    fxo_send(ch, "hu");
    ch->in_use = 0;
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    return 0;
}

static int set_ec(void *rec, const char *, void *)
{
    return dsp_set_ec(&((struct fxo_channel *)rec)->audio, FXO_EC_ANSWERED);
}

static int play_music_in_calling(void *rec, const char *, void *)
{
    ivr(&((struct fxo_channel *)rec)->audio, "/usr/au/music", 1, FXO_MUSIC_MS);
    return 0;
}

// The first polarity reversal: the far end answered. With early media the
// answer is reported now or "LRVS_DELAY" seconds later; without it, it was
// reported 1.2 s after seizing.
static int line_rvs_in_calling(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    if (!early_media())
        return 0;
    int d = line_reversal_delay();
    if (d > 0)
        fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, d, 1, "SWLineRvs");
    else
        fxo_send(ch, "hd");
    return 0;
}

static int send_hook_up_word(void *rec, const char *, void *)
{
    fxo_send((struct fxo_channel *)rec, "hd");
    return 0;
}

// ---- FXO DIAL STATE ------------------------------------------------------------------

// 5 s after the last key, or 15 s without any.
static int timed_out_in_dial(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    if (ch->sm.digits[0]) {
        dial_keyed_digits(ch);
        load_calling(ch, -1);
        return 0;
    }
    stop_tone_key(ch);
    destroy_dialout(ch->dialout);
    fxo_hook_down(ch);
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    return 0;
}

static int dtmf_key_press(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    stop_tone_key(ch);
    fxo_append_key(ch, fxo_key_of(arg));
    if (match_dial_rule(ch, ch->sm.digits) == 0) {
        reload_dial(ch);
        return 0;
    }
    LC_LOG(4, "dial out: %s", ch->sm.digits);
    // a failed send hangs the line up from inside the send; the line then
    // waits in the star-command state for the end of the call
    if (dial_keyed_digits(ch) > 0)
        load_calling(ch, -1);
    else
        fxo_load(ch, STAR_CMD_STATE_NAME, star_cmd_state, -1, 1, nullptr);
    return 0;
}

static int star_key_press_in_dial(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    stop_tone_key(ch);
    fxo_append_key(ch, '*');
    reload_dial(ch);
    return 0;
}

// "#" ends the number and is part of it.
static int pound_key_press_in_dial(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    stop_tone_key(ch);
    fxo_append_key(ch, '#');
    dial_keyed_digits(ch);
    dsp_set_ec(&ch->audio, FXO_EC_POUND);
    load_calling(ch, FXO_POUND_CALL_TIME);
    return 0;
}

static int dial_tone_in_dial(void *rec, const char *, void *)
{
    fxo_prompt_or_tone((struct fxo_channel *)rec, "/usr/au/enter", TONE_DIAL);
    return 0;
}

// ---- PDIAL ---------------------------------------------------------------------------

int fxo_handle_protocal_dial(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_clear_rules(ch);
    const char *text = arg ? (const char *)arg : "";
    while (isspace((unsigned char)*text))
        text++;
    char number[DIAL_NUMBER_LEN];
    snprintf(number, sizeof(number), "%s", text);
    char plan[DIAL_JOINED_LEN];
    pstn_dial_plan(ch->index, plan, sizeof(plan));
    dial_plan_matching(number, plan, ch->override_rule);
    ch->override_rule[0] = '\0';
    ch->exact_match = 0;
    if (!number[0])
        return 0;
    LC_LOG(4, "pstn dial out: %s", number);
    // dialled from VoIP authentication: the keys of sip-agent are the call's
    // again (played on the line), and the line's own keys count again
    if (ch->voip_auth) {
        dtmf_decode_detect(&ch->audio, ch->audio.ctl_fd, 0);
        ch->voip_auth = 0;
        ch->net_key = 0;
    }
    mute_input(&ch->audio, 1);
    gen_tone(&ch->audio, TONE_STOP);
    auto_dial_create(ch, number);
    load_calling(ch, -1);
    return 0;
}
