// fxo_idle: the FXO state machine of a line, its states and the handlers
// the states share. fxo_idle.cpp holds idle, the hardware self test and the
// shared hang-up and dial handlers; fxo_auth.cpp the two authentication
// states. The call states (calling, dialling, star command) are fxo_call's,
// declared there and included here so the machine's states come from one
// header; the engine is state_machine, the hook sequences are fxo_channel's.
#ifndef LINECTL_FXO_IDLE_H
#define LINECTL_FXO_IDLE_H

#include "fxo_call.h"
#include "state_machine.h"

#include <cstddef>

struct fxo_channel;

// State names, as loaded and logged.
extern const char FXO_IDLE_STATE_NAME[];    // "FXO IDLE STATE"
extern const char FXO_HW_FAIL_STATE_NAME[]; // "FXO HW FAILE STATE"
extern const char VOIP_AUTH_STATE_NAME[];   // "VOIP AUTH STATE"
extern const char PSTN_AUTH_STATE_NAME[];   // "PSTN AUTH STATE"

extern const struct event_entry fxo_idle_state[];
extern const struct event_entry fxo_hw_fail_state[];
extern const struct event_entry voip_auth_state[];
extern const struct event_entry pstn_auth_state[];

enum {
    FXO_DIGITS_MAX = 127,    // keys collected in the digit buffer
    FXO_AUTH_TIME = 15,      // authentication and first-key time [s]
    FXO_REFUSE_MS = 250,     // answered, then on-hook again [ms]
    FXO_SELF_TEST_FIRST = 1, // after the first "SVRD" [s]
    FXO_SELF_TEST_SEIZE = 3, // seized without loss: loop current flows [s]
    FXO_SELF_TEST_AGAIN = 300, // a missing line is tested again [s]
    FXO_LOST_LINE_TEST = 60  // self test after a line loss in a call [s]
};

// 1 while the line is in a state that collects a password.
int fxo_in_auth_state(const struct fxo_channel *ch);

// Handlers shared by several states (the call states use them too).
int hang_up_to_idle(void *ch, const char *event, void *arg);
int bz_tone_from_voip(void *ch, const char *event, void *arg);
int line_discnt_in_call(void *ch, const char *event, void *arg);
int start_user_dial(void *ch, const char *event, void *arg);
int start_pstn_dial_out(struct fxo_channel *ch);
int pstn_forward_fail(struct fxo_channel *ch);
int sw_out_call_in_idle(void *ch, const char *event, void *arg);
int pstn_incoming_in_idle(void *ch, const char *event, void *arg);
int cid_received_in_idle(void *ch, const char *event, void *arg);

// fxo_auth.cpp: the entries into the authentication states.
void start_pstn_auth(struct fxo_channel *ch);
void start_voip_auth(struct fxo_channel *ch);

// Loads a state of the FXO machine (time as the engine takes it, -1 none;
// `event` null for "OnTimedOut").
void fxo_load(struct fxo_channel *ch, const char *name, const struct event_entry *table, int time, int clear,
              const char *event);
// Sends a word to sip-agent.
int fxo_send(struct fxo_channel *ch, const char *word);
// The prompt under "/usr/au" played once 500 ms later when "IVR_ENABLE" is
// "1", otherwise the tone.
void fxo_prompt_or_tone(struct fxo_channel *ch, const char *path, unsigned int tone);
// Clears the prefix, matched and override rules and the exact-match flag.
void fxo_clear_rules(struct fxo_channel *ch);
// The key of a key event: the first character of its data, '\0' for none.
char fxo_key_of(const void *arg);
// Appends a key to the digit buffer while it holds fewer than
// FXO_DIGITS_MAX characters; later keys are dropped.
void fxo_append_key(struct fxo_channel *ch, char key);

#endif
