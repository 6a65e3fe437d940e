// The two authentication states of the FXO machine: a VoIP caller keys the
// password to PSTN in through sip-agent ("DTMF" words), a PSTN caller keys
// the password to VoIP in on the line. The keys of a password are never
// written to the log.
#include "fxo_idle.h"

#include "audio.h"
#include "fxo_channel.h"
#include "lc_app.h"
#include "lc_log.h"
#include "utils.h"

#include <cstring>
#include <strings.h>

const char VOIP_AUTH_STATE_NAME[] = "VOIP AUTH STATE";
const char PSTN_AUTH_STATE_NAME[] = "PSTN AUTH STATE";

static const int VOIP_AUTH_TONE_MS = 1000; // answered, then the tone [ms]
static const int PSTN_AUTH_PROMPT_MS = 1000; // dial tone, then the prompt [ms]
static const int AUTH_FAIL_TIME = 2;       // wrong password, then on-hook [s]

static int dtmf_key_press_in_voip_auth(void *rec, const char *event, void *arg);
static int pound_key_press_in_voip_auth(void *rec, const char *event, void *arg);
static int voip_auth_tone_start(void *rec, const char *event, void *arg);
static int voip_auth_tone_stop(void *rec, const char *event, void *arg);
static int timed_out_in_voip_auth(void *rec, const char *event, void *arg);
static int timed_out_in_pstn_auth(void *rec, const char *event, void *arg);
static int dtmf_key_press_in_pstn_auth(void *rec, const char *event, void *arg);
static int pound_key_press_in_pstn_auth(void *rec, const char *event, void *arg);
static int dial_tone_in_pstn_auth(void *rec, const char *event, void *arg);
static int ask_pstn_password(void *rec, const char *event, void *arg);

// event, handler
const struct event_entry voip_auth_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_voip_auth},
    {"StarKeyPress", dtmf_key_press_in_voip_auth},
    {"PoundKeyPress", pound_key_press_in_voip_auth},
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_IDLE", hang_up_to_idle},
    {"VoIPAuthToneStart", voip_auth_tone_start},
    {"VoIPAuthToneStop", voip_auth_tone_stop},
    {"OnTimedOut", timed_out_in_voip_auth},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"PDIAL", fxo_handle_protocal_dial},
    {nullptr, nullptr},
};

// event, handler
const struct event_entry pstn_auth_state[] = {
    {"OnTimedOut", timed_out_in_pstn_auth},
    {"DTMFKeyPress", dtmf_key_press_in_pstn_auth},
    {"StarKeyPress", dtmf_key_press_in_pstn_auth},
    {"PoundKeyPress", pound_key_press_in_pstn_auth},
    {"IPPINFO_BZ_TONE", bz_tone_from_voip},
    {"IPPINFO_IDLE", hang_up_to_idle},
    {"IPPINFO_DL_TONE", dial_tone_in_pstn_auth},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {"PSTNAuth", ask_pstn_password},
    {"AuthFail", hang_up_to_idle},
    {nullptr, nullptr},
};

int fxo_in_auth_state(const struct fxo_channel *ch)
{
    if (!ch)
        return 0;
    if (ch->sm.table == voip_auth_state || ch->sm.table == pstn_auth_state)
        return 1;
    const char *s = ch->sm.state_name;
    return s && (strcasecmp(s, VOIP_AUTH_STATE_NAME) == 0 || strcasecmp(s, PSTN_AUTH_STATE_NAME) == 0);
}

static int has_text(const char *s)
{
    return s && s[0];
}

// ---- VOIP AUTH STATE ---------------------------------------------------------------

void start_voip_auth(struct fxo_channel *ch)
{
    ch->voip_auth = 1;
    ch->net_key = 0;
    fxo_send(ch, "hd");
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, 1);
    fxo_load(ch, VOIP_AUTH_STATE_NAME, voip_auth_state, STATE_TIME_MS | VOIP_AUTH_TONE_MS, 1, "VoIPAuthToneStart");
}

static void end_voip_capture(struct fxo_channel *ch)
{
    dtmf_decode_detect(&ch->audio, ch->audio.ctl_fd, 0);
    ch->voip_auth = 0;
    ch->net_key = 0;
}

static int dtmf_key_press_in_voip_auth(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    if (!has_text(ch->pstn_passwd)) {
        end_voip_capture(ch);
        return start_pstn_dial_out(ch);
    }
    LC_LOG(4, "key=*");
    fxo_append_key(ch, fxo_key_of(arg));
    fxo_load(ch, VOIP_AUTH_STATE_NAME, voip_auth_state, FXO_AUTH_TIME, 0, nullptr);
    return 0;
}

static int pound_key_press_in_voip_auth(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    if (!has_text(ch->pstn_passwd)) {
        end_voip_capture(ch);
        return start_pstn_dial_out(ch);
    }
    LC_LOG(4, "key=*");
    end_voip_capture(ch);
    if (strcmp(ch->sm.digits, ch->pstn_passwd) == 0)
        return start_pstn_dial_out(ch);
    fxo_send(ch, "hu");
    ch->pstn_num[0] = '\0';
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    return 0;
}

// The DSP decodes the caller's keys; the password time starts afresh.
static void await_voip_password(struct fxo_channel *ch)
{
    dtmf_decode_detect(&ch->audio, ch->audio.ctl_fd, 1);
    fxo_load(ch, VOIP_AUTH_STATE_NAME, voip_auth_state, FXO_AUTH_TIME, 1, nullptr);
}

static int voip_auth_tone_start(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    gen_tone(&ch->audio, TONE_VOIP_AUTH);
    await_voip_password(ch);
    return 0;
}

static int voip_auth_tone_stop(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    await_voip_password(ch);
    return 0;
}

static int timed_out_in_voip_auth(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    ch->pstn_num[0] = '\0';
    gen_tone(&ch->audio, TONE_STOP);
    end_voip_capture(ch);
    fxo_send(ch, "hu");
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    return 0;
}

// ---- PSTN AUTH STATE ---------------------------------------------------------------

void start_pstn_auth(struct fxo_channel *ch)
{
    fxo_hook_up(ch, 1);
    fxo_load(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, FXO_AUTH_TIME, 1, nullptr);
}

static int timed_out_in_pstn_auth(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    dsp_stop_music(&ch->audio);
    if (!ch->sm.digits[0]) {
        fxo_hook_down(ch);
        fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    } else {
        stop_timer(ch->sm.timer); // the caller may still press "#"
    }
    return 0;
}

static int dtmf_key_press_in_pstn_auth(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    dsp_stop_music(&ch->audio);
    if (!has_text(ch->voip_passwd))
        return 0;
    LC_LOG(4, "key=*");
    fxo_append_key(ch, fxo_key_of(arg));
    fxo_load(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, FXO_AUTH_TIME, 0, nullptr);
    return 0;
}

static int pound_key_press_in_pstn_auth(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    if (!has_text(ch->voip_passwd))
        return 0;
    LC_LOG(4, "key=*");
    if (strcmp(ch->sm.digits, ch->voip_passwd) == 0) {
        fxo_prompt_or_tone(ch, "/usr/au/enter", TONE_DIAL);
        fxo_mode_predefined_dial(ch);
        fxo_load(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, FXO_AUTH_TIME, 1, nullptr);
    } else {
        fxo_prompt_or_tone(ch, "/usr/au/wrong_pw", TONE_WRONG_PASSWD);
        fxo_load(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, AUTH_FAIL_TIME, 0, "AuthFail");
    }
    return 0;
}

static int dial_tone_in_pstn_auth(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_load(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, STATE_TIME_MS | PSTN_AUTH_PROMPT_MS, 0, "PSTNAuth");
    return 0;
}

static int ask_pstn_password(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_prompt_or_tone(ch, "/usr/au/passwd", TONE_PASSWD);
    fxo_load(ch, PSTN_AUTH_STATE_NAME, pstn_auth_state, FXO_AUTH_TIME, 0, nullptr);
    return 0;
}
