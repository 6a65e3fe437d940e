// channel_deps: the dial-plan operations the channel and the FXO states
// call, until the dial-plan module gives them in its own header;
// standin_channel_deps.cpp holds their stand-ins. The PSTN sensing and
// caller ID are pstn_ring.h, loop_detect.h, tone_detect.h and cid.h.
#ifndef LINECTL_CHANNEL_DEPS_H
#define LINECTL_CHANNEL_DEPS_H

#include "fxo_idle.h"
#include "ipp.h"
#include "state_machine.h"

#include <cstddef>

struct fxo_channel;

// ---- dial plans -------------------------------------------------------------------

int dial_plan_matching(char *number, const char *plan, const char *override_rule);
int handle_star_cmd(struct fxo_channel *ch, char *number);
// The plan for numbers sent toward VoIP (loaded map first when in use).
void voip_dial_plan(int index, char *out, size_t len);

#endif
