#include "fxo_idle.h"

#include "audio.h"
#include "auto_dial.h"
#include "cid.h"
#include "coordinator.h"
#include "dial_plan.h"
#include "fxo_channel.h"
#include "ipp.h"
#include "lc_app.h"
#include "lc_log.h"
#include "loop_detect.h"
#include "pstn_ring.h"
#include "syscfg.h"
#include "utils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char FXO_IDLE_STATE_NAME[] = "FXO IDLE STATE";
const char FXO_HW_FAIL_STATE_NAME[] = "FXO HW FAILE STATE";

static const int FXO_CALL_TIMEOUT = 60;       // forwarded call without answer [s]
static const int SW_OUT_CALL_MS = 100;        // "ci" to the VoIP call's handling [ms]
static const int FORWARD_FAIL_PROMPT_MS = 3500; // busy prompt, then on-hook [ms]
static const int DIAL_OUT_FIRST_MS = 500;     // first delay, multi-port gateway [ms]
static const int DIAL_OUT_SLOW_MS = 1400;     // first delay, otherwise [ms]
static const int HOOK_UP_WORD_MS = 1200;      // seized, then "hd" [ms]

static int caller_info_in_idle(void *rec, const char *event, void *arg);
static int gateway_fw_in_idle(void *rec, const char *event, void *arg);
static int pdial_in_idle(void *rec, const char *event, void *arg);
static int hook_down_in_idle(void *rec, const char *event, void *arg);
static int ring_stopped_in_idle(void *rec, const char *event, void *arg);
static int pstn_incoming_in_hw_fail(void *rec, const char *event, void *arg);
static int cid_received_in_hw_fail(void *rec, const char *event, void *arg);
static int self_det_in_hw_fail(void *rec, const char *event, void *arg);
static int line_cnt_in_hw_fail(void *rec, const char *event, void *arg);
static int line_discnt_in_hw_fail(void *rec, const char *event, void *arg);

// event, handler
const struct event_entry fxo_idle_state[] = {
    {"PSTNIncoming", pstn_incoming_in_idle},
    {"CIDReceived", cid_received_in_idle},
    {"USERDIAL", start_user_dial},
    {"SWOutCall", sw_out_call_in_idle},
    {"IPPINFO_CI", caller_info_in_idle},
    {"GateWayFW", gateway_fw_in_idle},
    {"PDIAL", pdial_in_idle},
    {"BZ_TONE_DETECTED", hang_up_to_idle},
    {"HookDown", hook_down_in_idle},
    {"PSTNReleaseCall", ring_stopped_in_idle},
    {nullptr, nullptr},
};

// event, handler
const struct event_entry fxo_hw_fail_state[] = {
    {"PSTNIncoming", pstn_incoming_in_hw_fail},
    {"CIDReceived", cid_received_in_hw_fail},
    {"SelfDet", self_det_in_hw_fail},
    {"LineCnt", line_cnt_in_hw_fail},
    {"LineDiscnt", line_discnt_in_hw_fail},
    {"PSTNReleaseCall", ring_stopped_in_idle},
    {nullptr, nullptr},
};

// ---- small steps the handlers share ----------------------------------------------

void fxo_load(struct fxo_channel *ch, const char *name, const struct event_entry *table, int time, int clear,
              const char *event)
{
    _linectl_load_state(ch, name, table, time, clear, event);
}

int fxo_send(struct fxo_channel *ch, const char *word)
{
    return unix_write(ch, word, (int)strlen(word));
}

void fxo_prompt_or_tone(struct fxo_channel *ch, const char *path, unsigned int tone)
{
    if (ivr_enable())
        ivr(&ch->audio, path, 0, AUDIO_IVR_MS);
    else
        gen_tone(&ch->audio, tone);
}

void fxo_clear_rules(struct fxo_channel *ch)
{
    ch->prefix_rule[0] = '\0';
    ch->matched_rule[0] = '\0';
    ch->override_rule[0] = '\0';
    ch->exact_match = 0;
}

char fxo_key_of(const void *arg)
{
    const char *text = (const char *)arg;
    return text ? text[0] : '\0';
}

void fxo_append_key(struct fxo_channel *ch, char key)
{
    size_t n = strnlen(ch->sm.digits, sizeof(ch->sm.digits) - 1);
    if (key && n < FXO_DIGITS_MAX) {
        ch->sm.digits[n] = key;
        ch->sm.digits[n + 1] = '\0';
    }
}

static void load_idle(struct fxo_channel *ch)
{
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
}

static void end_dialout(struct fxo_channel *ch)
{
    destroy_dialout(ch->dialout);
}

static const char *skip_blanks(const char *text)
{
    if (!text)
        return "";
    while (isspace((unsigned char)*text))
        text++;
    return text;
}

// ---- shared handlers -------------------------------------------------------------

int hang_up_to_idle(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    dsp_stop_music(&ch->audio);
    end_dialout(ch);
    fxo_hook_down(ch);
    load_idle(ch);
    return 0;
}

int bz_tone_from_voip(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    end_dialout(ch);
    if (ch->forward) {
        pstn_forward_fail(ch);
    } else {
        fxo_hook_down(ch);
        load_idle(ch);
    }
    ch->vacant = 0;
    return 0;
}

int line_discnt_in_call(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    dsp_stop_music(&ch->audio);
    end_dialout(ch);
    fxo_hook_down(ch);
    ch->in_use = 0;
    if (hw_fail_report()) {
        fxo_send(ch, "HWF");
        fxo_load(ch, FXO_HW_FAIL_STATE_NAME, fxo_hw_fail_state, FXO_LOST_LINE_TEST, 0, "SelfDet");
    } else {
        load_idle(ch);
    }
    return 0;
}

int start_user_dial(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_hook_up(ch, 1);
    fxo_load(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, FXO_AUTH_TIME, 1, nullptr);
    return 0;
}

int start_pstn_dial_out(struct fxo_channel *ch)
{
    int multi = hw_fail_report();
    int first = multi ? DIAL_OUT_FIRST_MS : DIAL_OUT_SLOW_MS;
    if (ch->pstn_num[0]) {
        fxo_clear_rules(ch);
        char *plan = (char *)malloc(DIAL_JOINED_LEN);
        if (plan) {
            pstn_dial_plan(ch->index, plan, DIAL_JOINED_LEN);
            dial_plan_matching(ch->pstn_num, plan, ch->override_rule);
            free(plan);
        } else {
            LC_LOG(1, "SYS ERROR: %m");
        }
        ch->override_rule[0] = '\0';
        ch->exact_match = 0;
        _auto_dial_create(ch, ch->pstn_num, first);
        ch->pstn_num[0] = '\0';
    } else {
        const char *num = get_syscfg("L%d_FW_NUM_TO_PSTN", ch->index + 1);
        if (num && *num)
            _auto_dial_create(ch, num, first);
    }
    if (multi) {
        fxo_hook_up(ch, 0);
        fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, -1, 1, nullptr);
    } else {
        _fxo_hook_up(ch);
        if (early_media())
            fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, -1, 1, nullptr);
        else
            fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, STATE_TIME_MS | HOOK_UP_WORD_MS, 1,
                     "SWHookUP");
    }
    return 0;
}

int pstn_forward_fail(struct fxo_channel *ch)
{
    fxo_send(ch, "hu");
    switch (cfg_atoi(getsyscfg("PSTN_FW_FAIL"))) {
    case 0:
        fxo_hook_up(ch, 0);
        fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, STATE_TIME_MS | FXO_REFUSE_MS, 1, "HookDown");
        break;
    case 1:
        fxo_hook_up(ch, 0);
        // prompts play only with "IVR_ENABLE" "1"; no tone stands in here
        if (ivr_enable())
            ivr(&ch->audio, ch->vacant ? "/usr/au/not_found" : "/usr/au/busy", 0, AUDIO_IVR_MS);
        fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, STATE_TIME_MS | FORWARD_FAIL_PROMPT_MS, 1, "HookDown");
        break;
    case 2:
        start_user_dial(ch, nullptr, nullptr);
        // no "IPPINFO_IDLE" row: the "idle" that follows our "hu" does not
        // end the new dialling
        fxo_load(ch, FXO_DIAL_STATE_NAME, fxo_dial2_state, FXO_AUTH_TIME, 1, nullptr);
        break;
    default:
        break;
    }
    return 0;
}

// ---- FXO IDLE STATE ----------------------------------------------------------------

static void refuse_pstn_call(struct fxo_channel *ch)
{
    fxo_hook_up(ch, 0);
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, STATE_TIME_MS | FXO_REFUSE_MS, 1, "HookDown");
}

static void refuse_voip_call(struct fxo_channel *ch)
{
    fxo_send(ch, "hu");
    load_idle(ch);
}

int pstn_incoming_in_idle(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    if (!ch->login) {
        hook_up(ch);
        if (ivr_enable()) {
            ivr(&ch->audio, "/usr/au/login_fail", 0, AUDIO_IVR_MS);
        } else {
            gen_tone(&ch->audio, TONE_STOP);
            gen_tone(&ch->audio, TONE_NOT_REGISTERED);
        }
        fxo_load(ch, FXO_DIAL_STATE_NAME, fxo_dial_state, FXO_AUTH_TIME, 1, nullptr);
        return 0;
    }
    fxo_clear_rules(ch);
    int passwd = ch->voip_passwd && ch->voip_passwd[0];
    switch (fw2voip_auth_mode(ch)) {
    case AUTH_PASSWD:
        if (passwd) {
            start_pstn_auth(ch);
            return 0;
        }
        break;
    case AUTH_TRUSTLIST:
        if (!pstn_trust_list_cmp(ch)) {
            refuse_pstn_call(ch);
            return 0;
        }
        break;
    case AUTH_PASSWD_TRUSTLIST:
        if (pstn_trust_list_cmp(ch))
            break;
        if (passwd)
            start_pstn_auth(ch);
        else
            refuse_pstn_call(ch);
        return 0;
    default:
        break;
    }
    if (fxo_mode_predefined_dial(ch))
        fxo_load(ch, FXO_CALLING_STATE_NAME, fxo_calling_state, FXO_CALL_TIMEOUT, 1, nullptr);
    else
        start_user_dial(ch, nullptr, nullptr);
    return 0;
}

int cid_received_in_idle(void *rec, const char *event, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    const struct cid_record *cid = (const struct cid_record *)arg;
    if (!cid)
        return -1;
    free(ch->pstn_caller);
    ch->pstn_caller = strndup(cid->number, sizeof(cid->number) - 1);
    if (telport >= 4) {
        pstn_incoming_in_idle(rec, event, nullptr);
        if (ch->ring)
            pstn_ring_clear(ch->ring, 1);
    }
    return 0;
}

int sw_out_call_in_idle(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    if (disable_out(ch->index) != 0) {
        fxo_send(ch, "hu");
        load_idle(ch);
        return 0;
    }
    int passwd = ch->pstn_passwd && ch->pstn_passwd[0];
    switch (fw2pstn_auth_mode(ch)) {
    case AUTH_PASSWD:
        if (passwd)
            start_voip_auth(ch);
        else
            start_pstn_dial_out(ch);
        break;
    case AUTH_TRUSTLIST:
        if (voip_trust_list_cmp(ch))
            start_pstn_dial_out(ch);
        else
            refuse_voip_call(ch);
        break;
    case AUTH_PASSWD_TRUSTLIST:
        if (voip_trust_list_cmp(ch))
            start_pstn_dial_out(ch);
        else if (passwd)
            start_voip_auth(ch);
        else
            refuse_voip_call(ch);
        break;
    default:
        start_pstn_dial_out(ch);
        break;
    }
    return 0;
}

// "ci(<number>,<name>)": the first character is skipped whatever it is; a
// bare "ci" has none to skip.
static int caller_info_in_idle(void *rec, const char *, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    const char *text = arg ? (const char *)arg : "";
    if (*text)
        text++;
    char name[FXO_NUM_LEN];
    ch->voip_caller[0] = '\0';
    parse_cid(text, ch->voip_caller, sizeof(ch->voip_caller), name, sizeof(name));
    fxo_load(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, STATE_TIME_MS | SW_OUT_CALL_MS, 1, "SWOutCall");
    return 0;
}

static int gateway_fw_in_idle(void *rec, const char *event, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    snprintf(ch->pstn_num, sizeof(ch->pstn_num), "%s", skip_blanks((const char *)arg));
    return sw_out_call_in_idle(rec, event, arg);
}

static int pdial_in_idle(void *rec, const char *event, void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    const char *num = skip_blanks((const char *)arg);
    const char *own = get_h323_num(ch->index);
    if (own[0] && strcmp(own, num) == 0)
        return 0;
    snprintf(ch->pstn_num, sizeof(ch->pstn_num), "%s", num);
    return sw_out_call_in_idle(rec, event, arg);
}

static int hook_down_in_idle(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    gen_tone(&ch->audio, TONE_STOP);
    fxo_hook_down(ch);
    return 0;
}

// Ringing stopped before it was answered: the caller's identity goes with
// it, so the next caller without caller ID is not taken for this one.
static int ring_stopped_in_idle(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    free(ch->pstn_caller);
    ch->pstn_caller = nullptr;
    return 0;
}

// ---- FXO HW FAILE STATE ----------------------------------------------------------

static int pstn_incoming_in_hw_fail(void *rec, const char *event, void *arg)
{
    fxo_send((struct fxo_channel *)rec, "HWS");
    return pstn_incoming_in_idle(rec, event, arg);
}

static int cid_received_in_hw_fail(void *rec, const char *event, void *arg)
{
    fxo_send((struct fxo_channel *)rec, "HWS");
    return cid_received_in_idle(rec, event, arg);
}

static int self_det_in_hw_fail(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    loop_detect_restart(ch->loop);
    FXO_HOOK(ch, 0);
    fxo_load(ch, FXO_HW_FAIL_STATE_NAME, fxo_hw_fail_state, FXO_SELF_TEST_SEIZE, 0, "LineCnt");
    return 0;
}

static int line_cnt_in_hw_fail(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_send(ch, "HWS");
    FXO_HOOK(ch, 1);
    load_idle(ch);
    return 0;
}

static int line_discnt_in_hw_fail(void *rec, const char *, void *)
{
    struct fxo_channel *ch = (struct fxo_channel *)rec;
    fxo_send(ch, "HWF");
    FXO_HOOK(ch, 1);
    fxo_load(ch, FXO_HW_FAIL_STATE_NAME, fxo_hw_fail_state, FXO_SELF_TEST_AGAIN, 0, "SelfDet");
    return 0;
}
