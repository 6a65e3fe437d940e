// Stand-ins of the dial plans until the dial-plan module comes: a plan that
// rewrites nothing, no star command, and the VoIP plan of a line as the
// built-in star rule followed by its "L%d_V_DIGIT_MAP". The module that
// replaces them deletes this file.
#include "channel_deps.h"

#include "utils.h"

#include <cstdio>

int dial_plan_matching(char *, const char *, const char *)
{
    return -1;
}

int handle_star_cmd(struct fxo_channel *, char *)
{
    return 0;
}

void voip_dial_plan(int index, char *out, size_t len)
{
    const char *map = get_syscfg("L%d_V_DIGIT_MAP", index + 1);
    snprintf(out, len, "*xx:star_cmd|%s", map ? map : "");
}
