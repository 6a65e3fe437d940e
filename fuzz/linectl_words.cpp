// Fuzzes the reading of sip-agent's words on a line's link: the input is one
// received datagram (cut to 1024 bytes as the receive does), split into lines
// and acted on by a line whose FXO machine is in the state the first byte
// picks, with the VoIP-authentication capture and login flags from the
// second. The line has no DSP and no link, so every request and send fails
// at once; the store lives under a private root.
#include "fxo_channel.h"
#include "fxo_idle.h"
#include "ipp.h"
#include "state_machine.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

static struct fxo_channel *line(void)
{
    static struct fxo_channel *ch;
    if (!ch) {
        // the gain programs run in children that are never waited for
        signal(SIGCHLD, SIG_IGN);
        char tmpl[] = "/tmp/gwfz.XXXXXX";
        if (mkdtemp(tmpl)) {
            setenv("GW_ROOT", tmpl, 1);
            std::string etc = std::string(tmpl) + "/etc";
            mkdir(etc.c_str(), 0700);
        }
        ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
        ch->audio.ctl_fd = -1;
        ch->audio.play_fd = -1;
        ch->last_key = FXO_NO_KEY;
        linectl_state_machine_init(ch);
    }
    return ch;
}

static void on_line(void *arg, char *text)
{
    process_ipp_info((struct fxo_channel *)arg, text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const struct {
        const char *name;
        const struct event_entry *table;
    } states[] = {
        {FXO_IDLE_STATE_NAME, fxo_idle_state},  {FXO_HW_FAIL_STATE_NAME, fxo_hw_fail_state},
        {VOIP_AUTH_STATE_NAME, voip_auth_state}, {PSTN_AUTH_STATE_NAME, pstn_auth_state},
        {FXO_CALLING_STATE_NAME, fxo_calling_state}, {FXO_DIAL_STATE_NAME, fxo_dial_state},
        {FXO_DIAL_STATE_NAME, fxo_dial2_state}, {STAR_CMD_STATE_NAME, star_cmd_state},
    };
    struct fxo_channel *ch = line();
    if (size < 2)
        return 0;
    const auto &s = states[data[0] % (sizeof(states) / sizeof(states[0]))];
    _linectl_load_state(ch, s.name, s.table, -1, 1, nullptr);
    ch->voip_auth = data[1] & 1;
    ch->login = (data[1] >> 1) & 1;
    ch->self_test = (data[1] >> 2) & 1;
    data += 2;
    size -= 2;
    if (size > IPP_RECV_MAX)
        size = IPP_RECV_MAX;
    ipp_split_lines((const char *)data, (int)size, on_line, ch);
    return 0;
}
