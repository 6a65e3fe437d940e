// audio: the per-line DSP audio record and every audio request linectl makes
// of a line's DSP: tones, DTMF generation toward the PSTN with its queue, the
// DTMF detector modes, echo canceller, mute and input gain, the DSP output and
// input bits (hook relay, line status), and voice prompts from "/usr/au"
// played through the playback device by the 40 ms frame pump. The control
// descriptor is opened and closed by the channel (fxo); this module only uses
// it. Reloading a DSP after repeated time-outs goes through the registry.
#ifndef LINECTL_AUDIO_H
#define LINECTL_AUDIO_H

#include <cstdint>

struct lc_timer;

enum {
    AUDIO_MAX_LINES = 8,
    AUDIO_TEXT_LEN = 128,   // spoken text, prompt path [bytes]
    AUDIO_LANG_LEN = 64,    // language suffix of the digit files [bytes]
    AUDIO_DTMF_Q_LEN = 128, // DTMF play queue [bytes], always NUL-terminated
    AUDIO_FRAME_LEN = 128,  // one playback frame [bytes]
    AUDIO_FRAME_DATA = 80,  // prompt bytes carried by one frame
    AUDIO_FRAMES_PER_TICK = 4,
    AUDIO_TICK_MS = 40,     // frame pump period [ms]
    AUDIO_UNMUTE_MS = 1000, // unmute after the last generated digit [ms]
    AUDIO_IVR_MS = 500      // default delay of a scheduled prompt [ms]
};

// Requests on the control device "/dev/vpdspctl%d".
enum : unsigned long {
    VPDSP_GEN_TONE = 0x40045601,
    VPDSP_GEN_DTMF = 0x40045603,
    VPDSP_DTMF_MODE = 0x4004560F,
    VPDSP_SET_EC = 0x4004560C,
    VPDSP_SET_GAIN = 0x4004560A,
    VPDSP_MUTE = 0x4004563D,
    VPDSP_GPIO_CONFIG = 0x40045653,
    VPDSP_GPIO_SET = 0x40045647,
    VPDSP_GPIO_GET = 0x40045652,
    VPDSP_MUTE_PLAIN = 0x40045607,
    VPDSP_GPIO_CONFIG2 = 0x40045648,
    // on the playback device "/dev/vpdsp%d"
    VPDSP_PLAYBACK = 0x40045609
};

// Arguments of the playback request.
enum : uint32_t {
    VPDSP_PLAY_START = 0x00010050,
    VPDSP_PLAY_STOP = 0x00FF0000
};

// Tone codes.
enum : uint32_t {
    TONE_STOP_KEY = 0,              // a key was pressed, or before speaking
    TONE_DIAL = 1,                  // asks for a number
    TONE_RINGBACK = 2,
    TONE_WRONG_PASSWD = 3,
    TONE_STOP = 0x80000000,         // before hanging up or a new dialogue
    TONE_NOT_REGISTERED = 0x80000004,
    TONE_PASSWD = 0x80000006,
    TONE_VOIP_AUTH = 0x80808006
};

struct dsp_audio {
    unsigned char *data;           // loaded prompt, owned, or null
    int len;                       // bytes in data
    int pos;                       // bytes already sent
    char text[AUDIO_TEXT_LEN];     // digits to speak
    int speaking;                  // 1 while text is spoken digit by digit
    int text_pos;                  // next character of text
    struct lc_timer *unmute_timer; // 1000 ms, unmute_input
    struct lc_timer *ivr_timer;    // 500 ms, play_ivr
    char ivr_path[AUDIO_TEXT_LEN]; // prompt waiting for ivr_timer
    int ivr_repeat;                // its repeat flag
    int playing;                   // 1 while frames are sent
    int play_fd;                   // open "/dev/vpdsp%d", or -1
    int ctl_fd;                    // open "/dev/vpdspctl%d", or -1
    uint32_t last_tone;            // last tone code the DSP accepted
    int index;                     // 0-based line index
    int repeat;                    // 1: the prompt starts again at its end
    int mute;                      // last state given to mute_input
    uint16_t stamp;                // frame time stamp
    uint8_t seq;                   // frame sequence number
    char lang[AUDIO_LANG_LEN];     // suffix of the digit files
    char dtmf_q[AUDIO_DTMF_Q_LEN]; // [0] the digit being generated, then waiting ones
    int pending;                   // generation-finished events still expected
    int timeouts;                  // requests in a row that timed out
};

// The audio table: the eight lines' records (null for a missing line), the
// playback interval running flag and the audio-disabled flag.
struct audio_table {
    struct dsp_audio *line[AUDIO_MAX_LINES];
    int running;
    int disabled;
};

extern struct audio_table audio_dev;

void audio_dev_init(void);
void register_audio(struct dsp_audio *a, int index);
// The record's destroy: takes it out of the table, releases its prompt and
// playback device and destroys its two timers.
void unregister_audio(struct dsp_audio *a);

int gen_tone(struct dsp_audio *a, uint32_t code);
int gen_dtmf(struct dsp_audio *a, char c);
int dsp_play_dtmf(struct dsp_audio *a, char c);
void clear_dtmf_buf(struct dsp_audio *a);
// A generation-finished event (0xE6) of the line's DSP.
void dsp_dtmf_finished(struct dsp_audio *a);
void unmute_input(void *a);
void mute_input(struct dsp_audio *a, int mute);
int dsp_set_ec(struct dsp_audio *a, int setting);
void dtmf_encode_detect(struct dsp_audio *a, int fd, int flag);
void dtmf_decode_detect(struct dsp_audio *a, int fd, int auth);
int vpdsp_gpio_config(struct dsp_audio *a, int fd, uint8_t hook);
int vpdsp_gpio_ctl(struct dsp_audio *a, int fd, uint16_t hook, int state);
int vpdsp_gpio_get_state(int fd, uint16_t selector);

// Prompt files. load_file gives the bytes read into a new buffer (*out) or -1.
int load_file(const char *name, const char *lang, unsigned char **out);
const char *get_file(char c);
int load_digit(struct dsp_audio *a);

// dsp_play_music takes ownership of data (also when it fails).
int dsp_play_music(struct dsp_audio *a, unsigned char *data, int len, int repeat);
int dsp_play_digit(struct dsp_audio *a, const char *text);
int dsp_stop_music(struct dsp_audio *a);
void dsp_play_audio(void *table);
void ivr(struct dsp_audio *a, const char *path, int repeat, int delay_ms);
void play_ivr(void *a);
void _ivr(struct dsp_audio *a, const char *path, int repeat);
void dsp_timeout(struct dsp_audio *a);

// Kept for the board's other software; nothing in linectl calls them:
// queue every character of a text for generation, the plain mute request,
// the second relay configuration, registering the frame pump again with
// both flags cleared, and turning every prompt request away.
int dsp_play_dtmf_text(struct dsp_audio *a, const char *text);
int dsp_mute(struct dsp_audio *a, uint32_t value);
int vpdsp_gpio_config2(struct dsp_audio *a, int fd);
void audio_dev_reinit(void);
void audio_disable(void);

// Fills one 128-byte playback frame from n (at most 80) prompt bytes.
void audio_build_frame(unsigned char *frame, uint8_t seq, uint16_t stamp, const unsigned char *data, int n);
// The input gain mute_input gives when unmuting the line.
int audio_input_gain(int index);
// The echo canceller word of a setting; -1 for an invalid tail, -2 for none.
int audio_ec_word(int setting);

#endif
