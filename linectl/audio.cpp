#include "audio.h"

#include "coordinator.h"
#include "lc_log.h"
#include "utils.h"

#include "gw_path.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Time-outs in a row on one line before both DSPs are reloaded.
static const int AUDIO_MAX_TIMEOUTS = 5;
// Failed input-bit reads in a row (both DSPs together) before a reload.
static const int AUDIO_MAX_GPIO_FAILS = 10;
// Gain while muted: 0xA1 is -95.
static const int AUDIO_MUTE_GAIN = 0xA1;
static const int AUDIO_DEFAULT_GAIN = -80;
static const int AUDIO_FALLBACK_GAIN = -4;
static const int AUDIO_PATH_MAX = 64; // prompt path, NUL included [bytes]

struct audio_table audio_dev;

// The error number of the last failed request, for dsp_timeout.
static int g_audio_errno;
// Failed input-bit reads in a row, shared by both DSPs.
static int g_gpio_read_fails;
// "SLIC": read at start, used by nothing.
static int g_slic = 1;

// Digit files of spoken texts: one row per character.
struct audio_file_row {
    char c;
    const char *path;
};

static const audio_file_row file_table[] = {
    {'0', "/usr/au/digit/0"}, {'1', "/usr/au/digit/1"}, {'2', "/usr/au/digit/2"},
    {'3', "/usr/au/digit/3"}, {'4', "/usr/au/digit/4"}, {'5', "/usr/au/digit/5"},
    {'6', "/usr/au/digit/6"}, {'7', "/usr/au/digit/7"}, {'8', "/usr/au/digit/8"},
    {'9', "/usr/au/digit/9"}, {'.', "/usr/au/digit/dot"},
};

// ---- request helpers --------------------------------------------------------

// One request with a 32-bit word argument; a failure is logged under the
// caller's name, its error number kept and, with `account`, the time-out
// accounting run. Any success ends a run of time-outs.
static int audio_request(struct dsp_audio *a, int fd, unsigned long req, uint32_t word, const char *func, int account)
{
    unsigned char arg[4] = {(unsigned char)word, (unsigned char)(word >> 8), (unsigned char)(word >> 16),
                            (unsigned char)(word >> 24)};
    if (lc_dev_ioctl(fd, req, arg, sizeof(arg)) < 0) {
        g_audio_errno = errno;
        __debug_log(1, func, __FILE__, __LINE__, "SYS ERROR: %m");
        if (account)
            dsp_timeout(a);
        return -1;
    }
    a->timeouts = 0;
    return 0;
}

static int parse_signed(const char *s, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (end == s || errno)
        return -1;
    *out = (int)v;
    return 0;
}

// ---- table and tones ----------------------------------------------------------

void audio_dev_init(void)
{
    const char *slic = getsyscfg("SLIC");
    g_slic = 1;
    if (slic)
        g_slic = atoi(slic);
    (void)g_slic;
    memset(&audio_dev, 0, sizeof(audio_dev));
    register_itimer(dsp_play_audio, &audio_dev);
}

void register_audio(struct dsp_audio *a, int index)
{
    if (!a || index < 0 || index >= AUDIO_MAX_LINES)
        return;
    audio_dev.line[index] = a;
    a->index = index;
    a->last_tone = 0;
    a->play_fd = -1;
    if (!a->unmute_timer)
        a->unmute_timer = create_timer(AUDIO_UNMUTE_MS, a, unmute_input);
    if (!a->ivr_timer)
        a->ivr_timer = create_timer(AUDIO_IVR_MS, a, play_ivr);
}

// The audio record's destroy: out of the table (so the frame pump no longer
// reaches it), its prompt and playback device released, and both timers
// that hold it destroyed.
void unregister_audio(struct dsp_audio *a)
{
    if (!a)
        return;
    int any = 0;
    for (int i = 0; i < AUDIO_MAX_LINES; i++) {
        if (audio_dev.line[i] == a)
            audio_dev.line[i] = nullptr;
        else if (audio_dev.line[i] && audio_dev.line[i]->playing)
            any = 1;
    }
    if (!any && audio_dev.running) {
        audio_dev.running = 0;
        stop_itimer();
    }
    if (a->play_fd >= 0)
        lc_dev_close(a->play_fd);
    a->play_fd = -1;
    free(a->data);
    a->data = nullptr;
    a->len = a->pos = 0;
    a->playing = a->speaking = 0;
    if (a->unmute_timer)
        destroy_timer(a->unmute_timer);
    if (a->ivr_timer)
        destroy_timer(a->ivr_timer);
    a->unmute_timer = nullptr;
    a->ivr_timer = nullptr;
}

int gen_tone(struct dsp_audio *a, uint32_t code)
{
    LC_LOG(4, "channel %d gen tone: %x", a->index, code);
    if (audio_request(a, a->ctl_fd, VPDSP_GEN_TONE, code, __func__, 1) < 0)
        return -1;
    a->last_tone = code;
    return 0;
}

// ---- DTMF generation ----------------------------------------------------------

static int dtmf_code(char c)
{
    if (c >= '1' && c <= '9')
        return c - '0';
    switch (c) {
    case '0': return 11;
    case '*': return 10;
    case '#': return 12;
    default: return -1;
    }
}

int gen_dtmf(struct dsp_audio *a, char c)
{
    LC_LOG(4, "key: %c", c);
    int code = dtmf_code(c);
    if (code < 0)
        return -1;
    a->pending = 1;
    if (lc_dev_ioctl(a->ctl_fd, VPDSP_GEN_DTMF, nullptr, 0) < 0) {
        g_audio_errno = errno;
        LC_LOG(1, "SYS ERROR: %m");
        dsp_timeout(a);
        return -1;
    }
    a->timeouts = 0;
    if (audio_request(a, a->ctl_fd, VPDSP_GEN_DTMF, 0x8100u | (uint32_t)code, __func__, 1) < 0)
        return -1;
    // repeating, so each digit restarts the 1000 ms; the callback stops it
    start_timer(a->unmute_timer, -1);
    return 0;
}

int dsp_play_dtmf(struct dsp_audio *a, char c)
{
    if (!a->dtmf_q[0]) {
        mute_input(a, 1);
        a->dtmf_q[0] = c;
        a->dtmf_q[1] = 0;
        return gen_dtmf(a, c);
    }
    // the last byte stays the terminator: the queue holds at most 127 digits
    size_t n = strnlen(a->dtmf_q, AUDIO_DTMF_Q_LEN - 1);
    if (n >= AUDIO_DTMF_Q_LEN - 1)
        return -1;
    a->dtmf_q[n] = c;
    a->dtmf_q[n + 1] = 0;
    LC_LOG(4, "add dtmf_q=%s", a->dtmf_q);
    return 0;
}

void clear_dtmf_buf(struct dsp_audio *a)
{
    memset(a->dtmf_q, 0, sizeof(a->dtmf_q));
    a->pending = 0;
}

void dsp_dtmf_finished(struct dsp_audio *a)
{
    a->pending--;
    if (!a->dtmf_q[0] || a->pending > 0)
        return;
    size_t n = strnlen(a->dtmf_q, AUDIO_DTMF_Q_LEN - 1);
    memmove(a->dtmf_q, a->dtmf_q + 1, n); // moves the terminator too
    a->dtmf_q[AUDIO_DTMF_Q_LEN - 1] = 0;
    if (a->dtmf_q[0])
        gen_dtmf(a, a->dtmf_q[0]);
}

void unmute_input(void *arg)
{
    struct dsp_audio *a = (struct dsp_audio *)arg;
    stop_timer(a->unmute_timer);
    mute_input(a, 0);
}

// ---- mute, gain, echo canceller, detector modes ----------------------------------

int audio_input_gain(int index)
{
    int g = AUDIO_DEFAULT_GAIN;
    const char *v = get_syscfg("SYSCFG_VPDSP%d_CGC_E", index);
    if (v && *v) {
        if (parse_signed(v, &g) < 0)
            g = 0;
    } else if ((v = get_syscfg("VPDSP%d_CGC_E", index)) != nullptr) {
        if (parse_signed(v, &g) < 0)
            g = 0; // an empty or unreadable value counts as 0
    }
    if (g < -96 || g > 56)
        g = AUDIO_FALLBACK_GAIN;
    return g;
}

void mute_input(struct dsp_audio *a, int mute)
{
    if (mute == a->mute)
        return;
    a->mute = mute;
    LC_LOG(4, "mute=%d", mute);
    uint32_t gain = mute ? AUDIO_MUTE_GAIN : (uint32_t)(uint8_t)(int8_t)audio_input_gain(a->index);
    audio_request(a, a->ctl_fd, VPDSP_SET_GAIN, 0x100u | gain, __func__, 0);
    audio_request(a, a->ctl_fd, VPDSP_MUTE, mute ? 0x100u : 0x11Fu, __func__, 0);
}

int audio_ec_word(int setting)
{
    if (setting < 0)
        return -2;
    int t = setting % 256;
    int f = setting & 0xFF00;
    int word;
    if (t == 0)
        word = 0;
    else if (t <= 8)
        word = 16;
    else if (t <= 16)
        word = 32;
    else if (t <= 32)
        word = 64;
    else if (t <= 48)
        word = 96;
    else if (t <= 64)
        word = 128;
    else
        return -1;
    if (f)
        word |= 0x10000 | f;
    return word;
}

int dsp_set_ec(struct dsp_audio *a, int setting)
{
    int word = audio_ec_word(setting);
    if (word == -2)
        return 0;
    if (word == -1) {
        fprintf(stderr, "invalid tail length: %d\n", setting % 256);
        return -1;
    }
    uint32_t w = (uint32_t)word;
    unsigned char arg[4] = {(unsigned char)w, (unsigned char)(w >> 8), (unsigned char)(w >> 16),
                            (unsigned char)(w >> 24)};
    if (lc_dev_ioctl(a->ctl_fd, VPDSP_SET_EC, arg, sizeof(arg)) < 0) {
        fprintf(stderr, "cannot set echo cancellation %d: %m\n", word);
        return -1;
    }
    a->timeouts = 0;
    return 0;
}

static uint32_t normal_detect_mode(void)
{
    return inband_dtmf() ? 3u : 3u + 4u;
}

void dtmf_encode_detect(struct dsp_audio *a, int fd, int flag)
{
    audio_request(a, fd, VPDSP_DTMF_MODE, 2, __func__, 1);
    if (flag == 1)
        audio_request(a, fd, VPDSP_DTMF_MODE, normal_detect_mode(), __func__, 1);
}

void dtmf_decode_detect(struct dsp_audio *a, int fd, int auth)
{
    audio_request(a, fd, VPDSP_DTMF_MODE, 2, __func__, 1);
    audio_request(a, fd, VPDSP_DTMF_MODE, 0, __func__, 1);
    audio_request(a, fd, VPDSP_DTMF_MODE, auth == 1 ? 1u : normal_detect_mode(), __func__, 1);
}

// ---- DSP output and input bits ------------------------------------------------

int vpdsp_gpio_config(struct dsp_audio *a, int fd, uint8_t hook)
{
    uint32_t word = 0x1u | (uint32_t)(hook & 0x0F) << 4 | (uint32_t)(hook >> 4) << 8;
    return audio_request(a, fd, VPDSP_GPIO_CONFIG, word, __func__, 1);
}

int vpdsp_gpio_ctl(struct dsp_audio *a, int fd, uint16_t hook, int state)
{
    unsigned bit = hook & 15u;
    uint16_t port = (uint16_t)(hook >> 4);
    uint16_t mask = (uint16_t)(1u << bit);
    uint16_t values = (uint16_t)((unsigned)(state & 1) << bit);
    unsigned char rec[8] = {(unsigned char)port, (unsigned char)(port >> 8), (unsigned char)mask,
                            (unsigned char)(mask >> 8), (unsigned char)values, (unsigned char)(values >> 8), 0, 0};
    if (lc_dev_ioctl(fd, VPDSP_GPIO_SET, rec, sizeof(rec)) < 0) {
        g_audio_errno = errno;
        LC_LOG(1, "SYS ERROR: %m");
        if (a)
            dsp_timeout(a);
        return -1;
    }
    if (a)
        a->timeouts = 0;
    return 0;
}

int vpdsp_gpio_get_state(int fd, uint16_t selector)
{
    unsigned char rec[4] = {(unsigned char)selector, (unsigned char)(selector >> 8), 0, 0};
    if (lc_dev_ioctl(fd, VPDSP_GPIO_GET, rec, sizeof(rec)) < 0) {
        int e = errno;
        LC_LOG(1, "SYS ERROR: %m");
        if (e == ETIMEDOUT || e == EBUSY) {
            if (++g_gpio_read_fails > AUDIO_MAX_GPIO_FAILS) {
                g_gpio_read_fails = 0;
                close_dsp_by_id(1);
                reload_dsp(1);
                close_dsp_by_id(2);
                reload_dsp(2);
            }
        }
        return -1;
    }
    g_gpio_read_fails = 0;
    return rec[2] | rec[3] << 8;
}

void dsp_timeout(struct dsp_audio *a)
{
    if (g_audio_errno != ETIMEDOUT)
        return;
    if (++a->timeouts <= AUDIO_MAX_TIMEOUTS)
        return;
    // Closing the groups closes this line's device too; the lines come back
    // when the DSP loader reports "DSP1START"/"DSP2START".
    a->timeouts = 0;
    close_dsp_by_id(1);
    reload_dsp(1);
    close_dsp_by_id(2);
    reload_dsp(2);
}

// ---- prompt files -------------------------------------------------------------

static int open_prompt(const char *path)
{
    char host[512];
    if (gw_path(path, host, sizeof(host)) < 0)
        return -1;
    return open(host, O_RDONLY | O_CLOEXEC);
}

// Formats a prompt path; a path longer than the system allows is refused
// rather than cut, so a cut name never opens another file.
static int prompt_path(char *out, const char *name, const char *suffix)
{
    int n = snprintf(out, AUDIO_PATH_MAX, "%s.%s", name, suffix);
    return n < 0 || n >= AUDIO_PATH_MAX ? -1 : 0;
}

int load_file(const char *name, const char *lang, unsigned char **out)
{
    char path[AUDIO_PATH_MAX];
    int fdf = -1;
    *out = nullptr;
    if (!strchr(name, '.')) {
        const char *suffix = lang && *lang ? lang : getsyscfg("LANG");
        if (suffix && prompt_path(path, name, suffix) == 0)
            fdf = open_prompt(path);
    }
    if (fdf < 0) {
        if (prompt_path(path, name, "au") < 0) {
            LC_LOG(4, "file: %s failed!", name);
            return -1;
        }
        fdf = open_prompt(path);
        if (fdf < 0) {
            LC_LOG(4, "file: %s failed!", path);
            return -1;
        }
    }
    struct stat st;
    if (fstat(fdf, &st) < 0 || st.st_size < 0 || st.st_size > 0x7FFFFFFF) {
        LC_LOG(2, "FAILED");
        close(fdf);
        return -1;
    }
    size_t size = (size_t)st.st_size;
    unsigned char *buf = (unsigned char *)malloc(size ? size : 1);
    if (!buf) {
        LC_LOG(2, "FAILED");
        close(fdf);
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t r = read(fdf, buf + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fdf);
    *out = buf;
    return (int)got;
}

const char *get_file(char c)
{
    for (const audio_file_row &r : file_table)
        if (r.c == c)
            return r.path;
    return nullptr;
}

int load_digit(struct dsp_audio *a)
{
    if (!a->speaking)
        return 0;
    free(a->data);
    a->data = nullptr;
    a->len = 0;
    char c = a->text_pos < AUDIO_TEXT_LEN - 1 ? a->text[a->text_pos] : 0;
    LC_LOG(4, "%c", c ? c : ' ');
    a->text_pos++;
    const char *path = get_file(c);
    if (!path)
        return -1;
    unsigned char *buf = nullptr;
    int n = load_file(path, a->lang, &buf);
    if (n < 0) {
        LC_LOG(4, "load file %s failed!", path);
        return -1;
    }
    a->data = buf;
    a->len = n;
    a->pos = 0;
    return 0;
}

// ---- playback -----------------------------------------------------------------

// Opens the playback device and starts playback; on failure the device is
// closed again and the time-out accounting runs.
static int playback_open(struct dsp_audio *a)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/vpdsp%d", a->index);
    a->play_fd = lc_dev_open(path, O_RDWR);
    if (a->play_fd < 0) {
        g_audio_errno = errno;
        LC_LOG(1, "SYS ERROR: %m");
        dsp_timeout(a);
        return -1;
    }
    if (audio_request(a, a->play_fd, VPDSP_PLAYBACK, VPDSP_PLAY_START, __func__, 1) < 0) {
        lc_dev_close(a->play_fd);
        a->play_fd = -1;
        return -1;
    }
    return 0;
}

static void pump_start(void)
{
    if (audio_dev.running)
        return;
    audio_dev.running = 1;
    start_itimer(AUDIO_TICK_MS, AUDIO_TICK_MS, 1, 0);
}

int dsp_play_music(struct dsp_audio *a, unsigned char *data, int len, int repeat)
{
    if (audio_dev.disabled) {
        free(data);
        return -1;
    }
    dsp_stop_music(a);
    if (playback_open(a) < 0) {
        free(data);
        return -1;
    }
    a->data = data;
    a->len = len;
    a->pos = 0;
    a->playing = 1;
    a->speaking = 0;
    a->repeat = repeat;
    pump_start();
    return 0;
}

int dsp_play_digit(struct dsp_audio *a, const char *text)
{
    if (audio_dev.disabled)
        return -1;
    dsp_stop_music(a);
    gen_tone(a, TONE_STOP_KEY);
    if (playback_open(a) < 0)
        return -1;
    a->playing = 1;
    a->repeat = 1;
    a->speaking = 1;
    a->text_pos = 0;
    pump_start();
    snprintf(a->text, sizeof(a->text), "%s", text ? text : "");
    if (load_digit(a) < 0) {
        LC_LOG(4, "load digit failed!");
        dsp_stop_music(a);
        return -1;
    }
    return 0;
}

int dsp_stop_music(struct dsp_audio *a)
{
    stop_timer(a->ivr_timer);
    if (audio_dev.disabled || a->play_fd < 0)
        return 0;
    LC_LOG(4, "!!!!!!!!!!!stop music fd=%d!!!!!!!!!!!!!!!", a->play_fd);
    a->playing = 0;
    a->speaking = 0;
    int any = 0;
    for (int i = 0; i < AUDIO_MAX_LINES; i++)
        if (audio_dev.line[i] && audio_dev.line[i]->playing)
            any = 1;
    if (!any && audio_dev.running) {
        audio_dev.running = 0;
        stop_itimer();
    }
    audio_request(a, a->play_fd, VPDSP_PLAYBACK, VPDSP_PLAY_STOP, __func__, 1);
    lc_dev_close(a->play_fd);
    a->play_fd = -1;
    free(a->data);
    a->data = nullptr;
    a->len = 0;
    a->pos = 0;
    return 0;
}

void audio_build_frame(unsigned char *frame, uint8_t seq, uint16_t stamp, const unsigned char *data, int n)
{
    memset(frame, 0, AUDIO_FRAME_LEN);
    frame[0] = 1;
    frame[1] = 0;
    frame[2] = AUDIO_FRAME_DATA / 2;
    frame[3] = seq;
    frame[4] = (unsigned char)stamp;
    frame[5] = (unsigned char)(stamp >> 8);
    if (n > AUDIO_FRAME_DATA)
        n = AUDIO_FRAME_DATA;
    // each 16-bit word takes the file's first byte as its high half
    for (int i = 0; i + 1 < n; i += 2) {
        frame[6 + i] = data[i + 1];
        frame[6 + i + 1] = data[i];
    }
    if (n & 1)
        frame[6 + n] = data[n - 1]; // odd last byte: its pair partner is zero
}

static void pump_line(struct dsp_audio *a)
{
    unsigned char frame[AUDIO_FRAME_LEN];
    for (int f = 0; f < AUDIO_FRAMES_PER_TICK && a->playing; f++) {
        a->stamp = (uint16_t)(a->stamp + AUDIO_TICK_MS);
        int left = a->data && a->len > a->pos ? a->len - a->pos : 0;
        audio_build_frame(frame, a->seq, a->stamp, a->data ? a->data + a->pos : nullptr, left);
        a->seq++;
        if (lc_dev_write(a->play_fd, frame, sizeof(frame)) < 0)
            LC_LOG(1, "SYS ERROR: %m");
        if (left > AUDIO_FRAME_DATA) {
            a->pos += AUDIO_FRAME_DATA;
            continue;
        }
        if (load_digit(a) < 0) {
            dsp_stop_music(a);
            return;
        }
        a->pos = 0;
        if (!a->repeat)
            a->playing = 0;
    }
}

void dsp_play_audio(void *table)
{
    struct audio_table *t = (struct audio_table *)table;
    for (int i = 0; i < AUDIO_MAX_LINES; i++) {
        struct dsp_audio *a = t->line[i];
        if (a && a->playing && a->play_fd >= 0)
            pump_line(a);
    }
}

// ---- prompt scheduling --------------------------------------------------------

void ivr(struct dsp_audio *a, const char *path, int repeat, int delay_ms)
{
    snprintf(a->ivr_path, sizeof(a->ivr_path), "%s", path ? path : "");
    a->ivr_repeat = repeat;
    stop_timer(a->ivr_timer);
    set_timer_interval(a->ivr_timer, delay_ms < 0 ? AUDIO_IVR_MS : delay_ms);
    start_timer(a->ivr_timer, -1);
}

void play_ivr(void *arg)
{
    struct dsp_audio *a = (struct dsp_audio *)arg;
    char path[AUDIO_TEXT_LEN];
    snprintf(path, sizeof(path), "%s", a->ivr_path);
    int repeat = a->ivr_repeat;
    _ivr(a, path, repeat);
    a->ivr_path[0] = 0;
    a->ivr_repeat = 0;
}

void _ivr(struct dsp_audio *a, const char *path, int repeat)
{
    stop_timer(a->ivr_timer);
    dsp_stop_music(a);
    unsigned char *data = nullptr;
    int n = load_file(path, nullptr, &data);
    if (n < 0) {
        LC_LOG(4, "load file %s failed!", path);
        return;
    }
    dsp_play_music(a, data, n, repeat);
}

// ---- operations kept for other software ---------------------------------------------

int dsp_play_dtmf_text(struct dsp_audio *a, const char *text)
{
    int r = 0;
    for (const char *p = text ? text : ""; *p; p++)
        if (dsp_play_dtmf(a, *p) < 0)
            r = -1;
    return r;
}

int dsp_mute(struct dsp_audio *a, uint32_t value)
{
    return audio_request(a, a->ctl_fd, VPDSP_MUTE_PLAIN, value, __func__, 1);
}

int vpdsp_gpio_config2(struct dsp_audio *a, int fd)
{
    unsigned char rec[8] = {0, 0, 0xC0, 0x03, 0, 0, 0, 0};
    if (lc_dev_ioctl(fd, VPDSP_GPIO_CONFIG2, rec, sizeof(rec)) < 0) {
        g_audio_errno = errno;
        LC_LOG(1, "SYS ERROR: %m");
        dsp_timeout(a);
        return -1;
    }
    a->timeouts = 0;
    return 0;
}

void audio_dev_reinit(void)
{
    audio_dev.running = 0;
    audio_dev.disabled = 0;
    register_itimer(dsp_play_audio, &audio_dev);
}

void audio_disable(void)
{
    audio_dev.disabled = 1;
}
