// fxo_channel: one record per PSTN line; owns the line's DSP control device
// with the callback that reads and dispatches its event records, the key
// handling (de-duplication, caller ID sent as DTMF), the hook sequences and
// the words "hd"/"hu", the "RPID" word and the dialling toward VoIP. The
// protocol link, the ring and loop detectors, the LEDs and the dial-out job
// are other modules' records that the channel owns and frees with itself;
// the FXO state tables are fxo_idle's and the call states'.
#ifndef LINECTL_FXO_CHANNEL_H
#define LINECTL_FXO_CHANNEL_H

#include "audio.h"
#include "state_machine.h"

#include <cstdint>
#include <sys/time.h>

struct ipp_callback;
struct led;
struct dialout;
struct pstn_ring;
struct loop_detect;
struct lc_timer;

enum {
    FXO_MAX_LINES = 8,
    FXO_RULE_LEN = 128,       // prefix, matched and override rules [bytes]
    FXO_NUM_LEN = 128,        // PSTN number, VoIP caller, DTMF caller ID [bytes]
    FXO_GAIN_STATE_LEN = 16,
    FXO_TRUST_NUMS = 30,      // 15 PSTN, then 15 VoIP trust numbers
    FXO_BUSY_HISTORY = 400,   // busy-tone samples
    FXO_NO_KEY = 20,          // last key when there is none
    FXO_ECFILTER_MS = 15000,  // echo-filter timer [ms]
    FXO_DTMF_CID_MS = 1500,   // DTMF caller ID complete after the last key [ms]
    FXO_KEY_REPEAT_US = 500000, // a repeated key within this is a duplicate [us]
    FXO_MAX_READ_ERRORS = 130 // read errors in a row (all lines) that end the program
};

// Event codes of the DSP control device's 128-byte records.
enum {
    DSP_EVENT_BUSY = 0xE2,
    DSP_EVENT_DTMF_DONE = 0xE6,
    DSP_EVENT_CID = 0xE8,
    DSP_EVENT_KEY = 0xEA,
    DSP_EVENT_RING = 0xEF
};

// The 128-byte event record of the DSP control device, decoded from its
// little-endian device format by dsp_event_decode.
struct dsp_event {
    uint8_t code;
    uint16_t key_stamp;     // 0xEA: the DSP's time stamp of the key
    uint8_t key;            // 0xEA: key code; 0xE8: chunk length
    uint16_t busy[4];       // 0xE2: one sample word per tone descriptor
    uint8_t cid_flag;       // 0xE8: 0 more follow, 1 last, 2 or more no data
    uint8_t ring;           // 0xEF: ring indication
    const unsigned char *cid_data; // 0xE8: bytes 8..127 of the record
    int cid_len;            // 0xE8: chunk length clamped to the data held
};

struct fxo_channel {
    struct state_header sm;         // the FXO state machine
    struct ipp_callback *cb;        // protocol link to sip-agent
    struct led *led1;               // first LED, or null
    struct led *led2;               // second LED, or null
    struct dialout *dialout;        // running dial-out job, or null
    struct dsp_audio audio;         // carries the control descriptor
    struct pstn_ring *ring;         // ring detector
    struct loop_detect *loop;       // loop detector, or null
    struct lc_timer *ecfilter_timer; // 15000 ms, load_ecfilter
    int index;                      // 0-based line index
    int login;                      // 1 while sip-agent reports the line registered
    char prefix_rule[FXO_RULE_LEN];
    char matched_rule[FXO_RULE_LEN];
    char override_rule[FXO_RULE_LEN];
    char pstn_num[FXO_NUM_LEN];     // number to dial on the PSTN for a VoIP call
    int exact_match;
    int voip_auth;                  // keys from sip-agent are key events
    int net_key;                    // a key came from sip-agent: DSP keys ignored
    int self_test;                  // self test started for this registration
    char gain_state[FXO_GAIN_STATE_LEN];
    uint8_t vacant;                 // sip-agent displayed "VACANT NUMBER"
    uint8_t led_pin1;               // "O_L%d_LED"
    uint8_t led_pin2;               // "O_L%d_P_LED"
    uint16_t hook_id;               // "O_L%d_OH": bits 0-3 bit, 4-15 port
    int in_use;                     // 0 on-hook, 1 seized, 2 forwarded, not seized
    int forward;                    // the current PSTN call went to the predefined number
    char *pstn_passwd;              // asked of VoIP callers, or null
    char *voip_passwd;              // asked of PSTN callers, or null
    char *pstn_caller;              // caller-ID number of the current PSTN call, or null
    char *trust_num[FXO_TRUST_NUMS];
    uint16_t busy_history[FXO_BUSY_HISTORY];
    int fsk_state;                  // caller-ID receiver: 0 off, 1 on, -1 unknown
    uint8_t last_key;               // 0..11, FXO_NO_KEY for none
    uint16_t last_stamp;            // DSP stamp of the last key
    int32_t last_sec;               // wall-clock time of the last key
    int32_t last_usec;
    struct lc_timer *dtmf_cid_timer; // 1500 ms, dtmf_cid_received
    char dtmf_cid[FXO_NUM_LEN];     // DTMF caller-ID digits
    char voip_caller[FXO_NUM_LEN];  // number of the VoIP caller
    int reload_countdown;
};

struct fxo_channel *fxo_create(int index);
// Releases a line and everything it owns; every timer and descriptor
// callback that holds the channel or one of its records goes with it.
void fxo_destroy(struct fxo_channel *ch);
int open_dsp(struct fxo_channel *ch, int reopen);
int close_dsp(struct fxo_channel *ch);
void get_fxo_io_params(struct fxo_channel *ch);
int FXO_HOOK(struct fxo_channel *ch, int release);
void hook_up(struct fxo_channel *ch);
void _fxo_hook_up(struct fxo_channel *ch);
void fxo_hook_up(struct fxo_channel *ch, int force);
void fxo_hook_down(struct fxo_channel *ch);
void load_ecfilter(void *ch);
int enable_tone_detection(struct fxo_channel *ch, int word, int threshold);
int disable_tone_detection(struct fxo_channel *ch);
int early_media(void);
int cid_fw_mode(void);
int send_call_party_id(struct fxo_channel *ch);
int fxo_mode_predefined_dial(struct fxo_channel *ch);
int fxo_dial_out(struct fxo_channel *ch, char *number);
void fxo_channel_processKey(struct fxo_channel *ch, int key, uint16_t stamp);
int timestamp_cmp(struct fxo_channel *ch, int key, uint16_t stamp);
int t_cmp(const struct timeval *a, const struct timeval *b);
void toneDetect(struct fxo_channel *ch, uint16_t samples);
void dtmf_cid_timer_create(struct fxo_channel *ch);
void dtmf_cid_received(void *ch);
void dsp_event_callback(void *ch, int mask, int fd);

// Decodes a record of `len` bytes; -1 when it is not a whole record.
int dsp_event_decode(const unsigned char *rec, int len, struct dsp_event *ev);
// Handles one decoded event of the line's DSP.
void fxo_dispatch_event(struct fxo_channel *ch, const struct dsp_event *ev);
// 1 when `key` is a duplicate of the last key by the DSP stamps alone (gap
// from "DTMF_MIN_TGAP").
int fxo_stamps_close(uint16_t last, uint16_t now, int gap);
// Read errors in a row counted over all lines.
int fxo_read_errors(void);

#endif
