// fxo_call: the states of a line's FXO machine in which a call is dialled or
// carried: "FXO DIAL STATE" (a PSTN caller keys in the VoIP number, matched
// digit by digit against the line's VoIP plan), "FXO CALLING STATE" (a call
// set up or in progress in either direction) and "STAR CMD STATE" (a star
// command spoke an address; the line waits for the end of the call), and
// the number sip-agent dials on the PSTN line during a call ("PDIAL"). The
// other states and the hang-up handlers they share are fxo_idle's; the
// plans and star commands are dial_plan's.
#ifndef LINECTL_FXO_CALL_H
#define LINECTL_FXO_CALL_H

#include "state_machine.h"

extern const char FXO_CALLING_STATE_NAME[]; // "FXO CALLING STATE"
extern const char FXO_DIAL_STATE_NAME[];    // "FXO DIAL STATE"
extern const char STAR_CMD_STATE_NAME[];    // "STAR CMD STATE"

extern const struct event_entry fxo_calling_state[];
extern const struct event_entry fxo_dial_state[];
// fxo_dial_state without its "IPPINFO_IDLE" row: the dial state after a
// failed forward, where the "idle" that follows our "hu" must not end it.
extern const struct event_entry fxo_dial2_state[];
extern const struct event_entry star_cmd_state[];

enum {
    FXO_DIAL_FIRST_KEY = 15,  // dial state entered: wait for the first key [s]
    FXO_DIAL_NEXT_KEY = 5,    // after a key: wait for the next one [s]
    FXO_POUND_CALL_TIME = 60, // "#" dialled: the call must be answered within [s]
    FXO_SET_EC_MS = 2000,     // answered, then the echo canceller [ms]
    FXO_EC_ANSWERED = 32,     // echo canceller tail setting once answered
    FXO_EC_POUND = 16,        // echo canceller tail setting after "#"
    FXO_MUSIC_MS = 500,       // "music", then the prompt starts [ms]
    FXO_PDIAL_FIRST_MS = 500  // first delay of a "PDIAL" dial-out job [ms]
};

// "PDIAL" during a call or during VoIP authentication: the number, rewritten
// by the PSTN plan, is dialled on the line by a dial-out job.
int fxo_handle_protocal_dial(void *ch, const char *event, void *arg);

#endif
