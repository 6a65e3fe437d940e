#include "fxo_channel.h"

#include "auto_dial.h"
#include "cid.h"
#include "coordinator.h"
#include "dial_plan.h"
#include "fxo_idle.h"
#include "gpio.h"
#include "gw_clock.h"
#include "ipp.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "lc_log.h"
#include "led.h"
#include "loop_detect.h"
#include "pstn_ring.h"
#include "syscfg.h"
#include "tone_detect.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>

static const int FXO_TONE_WORD = 0;       // busy-tone detector word: the default setting
static const int FXO_DEFAULT_TGAP = 20;   // DSP stamps closer than this repeat a key
static const int FXO_CID_DATA_OFFSET = 8; // caller-ID chunk data in a record [bytes]

// Read errors in a row over every line's DSP control device.
static int g_read_errors;

static const char FXO_IDLE_STATE[] = "FXO IDLE STATE";

// ---- settings -------------------------------------------------------------------

void get_fxo_io_params(struct fxo_channel *ch)
{
    int n = ch->index + 1;
    const char *v;
    if ((v = get_syscfg("O_L%d_OH", n)) != nullptr)
        ch->hook_id = (uint16_t)cfg_number(v);
    if ((v = get_syscfg("O_L%d_LED", n)) != nullptr)
        ch->led_pin1 = (uint8_t)cfg_number(v);
    if ((v = get_syscfg("O_L%d_P_LED", n)) != nullptr)
        ch->led_pin2 = (uint8_t)cfg_number(v);
}

static int cfg_equals(const char *key, const char *text)
{
    const char *v = getsyscfg(key);
    return v && strcmp(v, text) == 0;
}

int early_media(void)
{
    return cfg_equals("EARLY_MEDIA", "1");
}

int cid_fw_mode(void)
{
    if (cfg_equals("ENDPOINT_TYPE", "H323"))
        return cfg_equals("H323_CID_FW", "0") ? 0 : 1;
    return cfg_equals("SIP_CID_FW_MODE", "DISABLE") ? 0 : 1;
}

static char *copy_setting(const char *fmt, int n)
{
    const char *v = get_syscfg(fmt, n);
    return v && *v ? strdup(v) : nullptr;
}

// ---- DSP control device ---------------------------------------------------------

int open_dsp(struct fxo_channel *ch, int reopen)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/vpdspctl%d", ch->index);
    if (ch->audio.ctl_fd >= 0)
        close_dsp(ch); // never leave an old descriptor registered
    int fd = lc_dev_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        LC_LOG(4, "%s:%m", path);
        return -1;
    }
    ch->audio.ctl_fd = fd;
    register_sock(fd, LC_READABLE, ch, dsp_event_callback);
    disable_tone_detect(ch);
    fsk_detector(ch, 0);
    dtmf_encode_detect(&ch->audio, fd, 1);
    ch->reload_countdown = reload_count();
    vpdsp_gpio_config(&ch->audio, fd, (uint8_t)(ch->hook_id & 0xFF));
    if (reopen) {
        fxo_hook_down(ch);
        if (ch->ring)
            pstn_ring_send_param(ch->ring);
    }
    return 0;
}

int close_dsp(struct fxo_channel *ch)
{
    ch->reload_countdown = reload_count();
    if (ch->audio.ctl_fd >= 0) {
        gpio_forget_status_fd(ch->audio.ctl_fd);
        unregister_sock(ch->audio.ctl_fd);
        lc_dev_close(ch->audio.ctl_fd);
    }
    ch->audio.ctl_fd = -1;
    ch->fsk_state = -1;
    return 0;
}

// ---- creation ---------------------------------------------------------------------

static void fxo_free(struct fxo_channel *ch)
{
    free(ch->pstn_passwd);
    free(ch->voip_passwd);
    free(ch->pstn_caller);
    for (char *t : ch->trust_num)
        free(t);
    free(ch);
}

/*
 * The channel's destroy, also of a channel whose creation stopped half way.
 * Every record that holds the channel goes first, each by its own destroy
 * with its timers: the registry slot, the dial-out job, the ring and loop
 * detectors, the LEDs, the audio record (its two timers, prompt and
 * playback device), the protocol link and the DSP device with their
 * descriptor callbacks. Then the channel's own timers (echo filter, DTMF
 * caller ID, state timer) and its memory.
 */
void fxo_destroy(struct fxo_channel *ch)
{
    if (!ch)
        return;
    if (get_channel_by_id(ch->index) == ch)
        unregister_channel(ch->index);
    destroy_dialout(ch->dialout);
    pstn_ring_destroy(ch->ring);
    ch->ring = nullptr;
    loop_detect_destroy(ch->loop);
    ch->loop = nullptr;
    led_destroy(ch->led1);
    led_destroy(ch->led2);
    ch->led1 = ch->led2 = nullptr;
    unregister_audio(&ch->audio);
    callback_destroy(ch->cb);
    close_dsp(ch);
    if (ch->ecfilter_timer)
        destroy_timer(ch->ecfilter_timer);
    if (ch->dtmf_cid_timer)
        destroy_timer(ch->dtmf_cid_timer);
    linectl_state_machine_destroy(ch);
    fxo_free(ch);
}

struct fxo_channel *fxo_create(int index)
{
    LC_LOG(4, "!!! FXO create: %d!!!!", index);
    if (index < 0 || index >= FXO_MAX_LINES)
        return nullptr;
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
        fxo_free(ch);
        return nullptr;
    }
    char path[32];
    snprintf(path, sizeof(path), "/tmp/.ippui%d", index);
    ch->cb = callback_create(ch, path);
    if (!ch->cb) {
        LC_LOG(4, "FXO callback create unsuccessfully!");
        fxo_destroy(ch);
        return nullptr;
    }
    register_audio(&ch->audio, index);
    register_channel(index, 1, ch);
    ch->led1 = create_led(ch->led_pin1);
    ch->led2 = create_led(ch->led_pin2);
    ch->ring = pstn_ring_create(ch);
    if (!ch->ring) {
        fxo_destroy(ch);
        return nullptr;
    }
    ch->last_key = FXO_NO_KEY;
    ch->ecfilter_timer = create_timer(FXO_ECFILTER_MS, ch, load_ecfilter);
    fxo_hook_down(ch);
    ch->loop = loop_detect_create(ch);
    dtmf_cid_timer_create(ch);
    ch->pstn_passwd = copy_setting("L%d_FW_TO_PSTN_PASSWD", index + 1);
    ch->voip_passwd = copy_setting("L%d_FW_TO_VOIP_PASSWD", index + 1);
    pstn_trust_list_init(ch);
    voip_trust_list_init(ch);
    linectl_state_machine_init(ch);
    _linectl_load_state(ch, FXO_IDLE_STATE, fxo_idle_state, -1, 1, nullptr);
    return ch;
}

// ---- hook sequences ---------------------------------------------------------------

int FXO_HOOK(struct fxo_channel *ch, int release)
{
    ch->in_use = release ? 0 : 1;
    return FXO_HOOK_CTL(&ch->audio, ch->hook_id, release ? 0 : 1);
}

static void leds_emit(struct fxo_channel *ch, const char *event)
{
    if (ch->led1)
        linectl_emit_event(ch->led1, event, nullptr);
    if (ch->led2)
        linectl_emit_event(ch->led2, event, nullptr);
}

void hook_up(struct fxo_channel *ch)
{
    leds_emit(ch, "HookUp");
    FXO_HOOK(ch, 0);
    set_gain(ch, "idle");
    enable_tone_detect(ch, FXO_TONE_WORD, TONE_THRESHOLD);
    loop_detect_restart(ch->loop);
    clear_dtmf_buf(&ch->audio);
    ch->forward = 0;
    fsk_detector(ch, 0);
    ch->last_key = FXO_NO_KEY;
    ch->last_stamp = 0;
}

void _fxo_hook_up(struct fxo_channel *ch)
{
    hook_up(ch);
    stop_timer(ch->ecfilter_timer);
    if (ch->ring)
        pstn_ring_clear(ch->ring, 0);
}

void fxo_hook_up(struct fxo_channel *ch, int force)
{
    if (force || !early_media())
        unix_write(ch, "hd", 2);
    _fxo_hook_up(ch);
}

// Also runs on a line without a loop detector (it could not be made, or the
// line is still being created).
void fxo_hook_down(struct fxo_channel *ch)
{
    ch->pstn_num[0] = 0;
    // what belongs to the call ends with it: a password dialogue of a VoIP
    // caller (keys from sip-agent are played on the line again, keys of the
    // DSP taken again) and the vacant-number display
    ch->voip_auth = 0;
    ch->net_key = 0;
    ch->vacant = 0;
    unix_write(ch, "hu", 2);
    destroy_dialout(ch->dialout);
    FXO_HOOK(ch, 1);
    leds_emit(ch, "HookDown");
    disable_tone_detect(ch);
    clear_dtmf_buf(&ch->audio);
    ch->forward = 0;
    free(ch->pstn_caller);
    ch->pstn_caller = nullptr;
    loop_detect_stop(ch->loop);
    ch->last_key = FXO_NO_KEY;
    ch->last_stamp = 0;
    dtmf_decode_detect(&ch->audio, ch->audio.ctl_fd, 0);
    if (ch->ring)
        pstn_ring_clear(ch->ring, 0);
    stop_timer(ch->ecfilter_timer);
    reset_gain(ch);
}

void load_ecfilter(void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)arg;
    stop_timer(ch->ecfilter_timer);
    set_gain(ch, "ecfilter");
}

int enable_tone_detection(struct fxo_channel *ch, int word, int threshold)
{
    return enable_tone_detect(ch, word, threshold);
}

int disable_tone_detection(struct fxo_channel *ch)
{
    return disable_tone_detect(ch);
}

// ---- toward VoIP --------------------------------------------------------------------

int send_call_party_id(struct fxo_channel *ch)
{
    if (!ch->pstn_caller)
        return 0;
    char text[128];
    snprintf(text, sizeof(text), "RPID %s", ch->pstn_caller);
    free(ch->pstn_caller);
    ch->pstn_caller = nullptr;
    if (!cid_fw_mode())
        return 0;
    return unix_write(ch, text, (int)strlen(text));
}

int fxo_mode_predefined_dial(struct fxo_channel *ch)
{
    const char *num = get_syscfg("L%d_FW_NUM_TO_VOIP", ch->index + 1);
    if (!num || !*num)
        return 0;
    ch->in_use = 2;
    send_call_party_id(ch);
    unix_write(ch, "hd", 2);
    unix_write(ch, num, (int)strlen(num));
    ch->forward = 1;
    ch->vacant = 0; // only a display during this forward may pick the not-found prompt
    return 1;
}

int fxo_dial_out(struct fxo_channel *ch, char *number)
{
    if (!number || !*number)
        return -1;
    send_call_party_id(ch);
    char plan[DIAL_JOINED_LEN]; // the loaded map and the line's plan, both whole
    voip_dial_plan(ch->index, plan, sizeof(plan));
    int r = dial_plan_matching(number, plan, ch->override_rule);
    if (r > 1)
        r = handle_star_cmd(ch, number);
    ch->override_rule[0] = 0;
    ch->exact_match = 0;
    LC_LOG(4, "dial out %s", number);
    if (r == 2)
        return 0;
    return unix_write(ch, number, (int)strlen(number));
}

// ---- keys ------------------------------------------------------------------------------

int t_cmp(const struct timeval *a, const struct timeval *b)
{
    int64_t d = ((int64_t)a->tv_sec - b->tv_sec) * 1000000 + ((int64_t)a->tv_usec - b->tv_usec);
    return d >= 0 && d < FXO_KEY_REPEAT_US ? 1 : 0;
}

int fxo_stamps_close(uint16_t last, uint16_t now, int gap)
{
    if (now > last)
        return now - last < gap;
    if (now < last)
        return (int)now + 65535 - (int)last < gap;
    return 0;
}

static int key_gap(void)
{
    const char *v = getsyscfg("DTMF_MIN_TGAP");
    if (!v)
        return FXO_DEFAULT_TGAP;
    long long g = 4LL * cfg_atoi(v);
    return g > 0x7FFFFFFF ? 0x7FFFFFFF : (int)g;
}

int timestamp_cmp(struct fxo_channel *ch, int key, uint16_t stamp)
{
    struct timeval now, last;
    gw_wall_time(&now);
    last.tv_sec = ch->last_sec;
    last.tv_usec = ch->last_usec;
    int dup = 0;
    if (key == ch->last_key && t_cmp(&now, &last)) {
        LC_LOG(4, "pre_timestamp=%d timestamp=%d", ch->last_stamp, stamp);
        if (fxo_stamps_close(ch->last_stamp, stamp, key_gap())) {
            LC_LOG(3, "CHECK POINT");
            dup = 1;
        }
    }
    ch->last_key = (uint8_t)key;
    ch->last_stamp = stamp;
    ch->last_sec = (int32_t)now.tv_sec;
    ch->last_usec = (int32_t)now.tv_usec;
    return dup ? -1 : 0;
}

static char key_char(int key)
{
    if (key <= 9)
        return (char)('0' + key);
    return key == 10 ? '*' : '#';
}

void fxo_channel_processKey(struct fxo_channel *ch, int key, uint16_t stamp)
{
    // the digits of a password never reach the log
    int secret = fxo_in_auth_state(ch);
    if (secret)
        LC_LOG(4, "channel->in_use=%d key=*", ch->in_use);
    else
        LC_LOG(4, "channel->in_use=%d key=%x", ch->in_use, key);
    if (key < 0 || key > 11 || ch->net_key)
        return;
    if (ch->in_use && timestamp_cmp(ch, key, stamp) < 0)
        return;
    char c = key_char(key);
    memset(ch->busy_history, 0, sizeof(ch->busy_history));
    if (ch->in_use) {
        char text[2] = {c, 0};
        const char *event = c == '*' ? "StarKeyPress" : c == '#' ? "PoundKeyPress" : "DTMFKeyPress";
        linectl_emit_event(ch, event, text);
    } else {
        size_t n = strnlen(ch->dtmf_cid, sizeof(ch->dtmf_cid) - 1);
        if (n < sizeof(ch->dtmf_cid) - 1) {
            ch->dtmf_cid[n] = c;
            ch->dtmf_cid[n + 1] = 0;
        }
        start_timer(ch->dtmf_cid_timer, 1);
        if (ch->ring)
            pstn_ring_key_on_hook(ch->ring);
    }
    if (secret)
        LC_LOG(4, "key=*");
    else
        LC_LOG(4, "key=%c", c);
}

void dtmf_cid_timer_create(struct fxo_channel *ch)
{
    if (!ch->dtmf_cid_timer)
        ch->dtmf_cid_timer = create_timer(FXO_DTMF_CID_MS, ch, dtmf_cid_received);
    memset(ch->dtmf_cid, 0, sizeof(ch->dtmf_cid));
}

void dtmf_cid_received(void *arg)
{
    struct fxo_channel *ch = (struct fxo_channel *)arg;
    stop_timer(ch->dtmf_cid_timer);
    struct cid_record rec;
    memset(&rec, 0, sizeof(rec));
    memcpy(rec.number, ch->dtmf_cid, sizeof(rec.number) - 1); // at most 63 digits
    memset(ch->dtmf_cid, 0, sizeof(ch->dtmf_cid));
    LC_LOG(4, "CID Received");
    linectl_emit_event(ch, "CIDReceived", &rec);
}

// ---- DSP events -------------------------------------------------------------------------

void toneDetect(struct fxo_channel *ch, uint16_t samples)
{
    if (tone_detection_sample_analyzing(ch, samples) == 1) {
        LC_LOG(4, "Busy tones is detected at line #%d!!!", ch->index);
        linectl_emit_event(ch, "BZ_TONE_DETECTED", nullptr);
    }
}

int dsp_event_decode(const unsigned char *rec, int len, struct dsp_event *ev)
{
    if (!rec || len != LC_DEV_EVENT_SIZE)
        return -1;
    memset(ev, 0, sizeof(*ev));
    ev->code = rec[0];
    ev->key_stamp = (uint16_t)(rec[4] | rec[5] << 8);
    ev->key = rec[6];
    for (int i = 0; i < 4; i++)
        ev->busy[i] = (uint16_t)(rec[6 + 2 * i] | rec[7 + 2 * i] << 8);
    ev->cid_flag = rec[7];
    ev->ring = rec[8];
    ev->cid_data = rec + FXO_CID_DATA_OFFSET;
    // a chunk never reaches past the data the record holds
    static_assert(FXO_CID_DATA_OFFSET + CID_CHUNK_MAX == LC_DEV_EVENT_SIZE, "chunk data fills the record");
    ev->cid_len = rec[6] < (int)CID_CHUNK_MAX ? rec[6] : (int)CID_CHUNK_MAX;
    return 0;
}

void fxo_dispatch_event(struct fxo_channel *ch, const struct dsp_event *ev)
{
    switch (ev->code) {
    case DSP_EVENT_BUSY:
        toneDetect(ch, (uint16_t)(ev->busy[0] | ev->busy[1] | ev->busy[2] | ev->busy[3]));
        break;
    case DSP_EVENT_DTMF_DONE:
        dsp_dtmf_finished(&ch->audio);
        break;
    case DSP_EVENT_CID: {
        if (disable_in(ch->index) != 0)
            break;
        struct cid_record rec;
        memset(&rec, 0, sizeof(rec));
        if (vpDspEventRcvCid(ch->audio.ctl_fd, ev->cid_flag, ev->cid_len, ev->cid_data, &rec) > 0)
            linectl_emit_event(ch, "CIDReceived", &rec);
        break;
    }
    case DSP_EVENT_KEY:
        fxo_channel_processKey(ch, ev->key, ev->key_stamp);
        break;
    case DSP_EVENT_RING:
        if (ch->ring)
            processRingDetect(ch->ring, ev->ring);
        break;
    default:
        break;
    }
}

int fxo_read_errors(void)
{
    return g_read_errors;
}

// A read that gives anything but one whole record is a read error; the
// errors of all lines are counted together and the 130th in a row ends the
// program. A device that reached its end is no longer polled, so it cannot
// keep the loop spinning.
void dsp_event_callback(void *arg, int mask, int fd)
{
    struct fxo_channel *ch = (struct fxo_channel *)arg;
    unsigned char rec[LC_DEV_EVENT_SIZE];
    ssize_t n = lc_dev_read(fd, rec, sizeof(rec));
    if (n != LC_DEV_EVENT_SIZE) {
        if (n < 0) {
            LC_LOG(1, "SYS ERROR: %m");
        } else if (n == 0) {
            LC_LOG(1, "SYS ERROR: device %d closed", fd);
            unregister_sock(fd);
        } else {
            LC_LOG(2, "FAILED");
        }
        if (++g_read_errors >= FXO_MAX_READ_ERRORS)
            exit(-1);
        return;
    }
    g_read_errors = 0;
    if (!(mask & LC_READABLE))
        return;
    struct dsp_event ev;
    if (dsp_event_decode(rec, (int)n, &ev) == 0)
        fxo_dispatch_event(ch, &ev);
}
