#include "utils.h"

#include "coordinator.h"
#include "fxo_channel.h"
#include "gw_clock.h"
#include "gw_path.h"
#include "lc_log.h"
#include "lc_proc.h"
#include "syscfg.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *GAIN_PROGRAM = "/usr/bin/set_gain";
static const char *RESET_GAIN_PROGRAM = "/usr/bin/reset_gain";
static const char *RELOAD_PROGRAM = "/usr/bin/reload_dsp";
static const char *PEER_PATH = "/tmp/.ippui_cli%d";
static const int MIN_RELOAD_COUNT = 30;  // a smaller positive count becomes this
static const int MAX_REVERSAL_DELAY = 60; // [s]

static char g_h323_num[UTILS_H323_NUM_LEN];

// ---- settings -------------------------------------------------------------------

const char *get_syscfg(const char *fmt, ...)
{
    char key[UTILS_KEY_LEN];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(key, sizeof(key), fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= sizeof(key)) {
        // a cut key would name another setting
        LC_LOG(2, "FAILED");
        return nullptr;
    }
    return getsyscfg(key);
}

int cfg_atoi(const char *value)
{
    if (!value)
        return 0;
    errno = 0;
    long v = strtol(value, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

unsigned long cfg_number(const char *value)
{
    return value ? strtoul(value, nullptr, 0) : 0;
}

static int cfg_is(const char *key, const char *text)
{
    const char *v = getsyscfg(key);
    return v && strcmp(v, text) == 0;
}

int disable_out(int index)
{
    return cfg_atoi(get_syscfg("O_L%d_DISABLE_OUT", index + 1));
}

int disable_in(int index)
{
    return cfg_atoi(get_syscfg("O_L%d_DISABLE_IN", index + 1));
}

int ivr_enable(void)
{
    return cfg_is("IVR_ENABLE", "1");
}

int line_reversal_delay(void)
{
    int d = cfg_atoi(getsyscfg("LRVS_DELAY"));
    if (d < 0)
        return 0;
    return d > MAX_REVERSAL_DELAY ? MAX_REVERSAL_DELAY : d;
}

int is_4o2dsp(void)
{
    return cfg_is("SMODEL", "4O2DSP");
}

int is_h323(void)
{
    return cfg_is("ENDPOINT_TYPE", "H323");
}

int hw_fail_report(void)
{
    const char *telport = getsyscfg("TELPORT");
    if (telport && cfg_atoi(telport) == 1)
        return 0;
    return cfg_is("ENDPOINT_TYPE", "SIP");
}

int inband_dtmf(void)
{
    if (cfg_is("ENDPOINT_TYPE", "SIP"))
        return cfg_is("INBAND_DTMF", "1");
    return cfg_is("H323_INBAND_DTMF", "1");
}

int auth_mode_of(const char *text)
{
    static const struct {
        const char *text;
        int mode;
    } modes[] = {
        {"PASSWD", AUTH_PASSWD},
        {"TRUSTLIST", AUTH_TRUSTLIST},
        {"PASSWD_TRUSTLIST", AUTH_PASSWD_TRUSTLIST},
    };
    if (!text)
        return AUTH_NONE;
    for (const auto &m : modes)
        if (strcmp(text, m.text) == 0)
            return m.mode;
    return AUTH_NONE;
}

int fw2voip_auth_mode(const struct fxo_channel *ch)
{
    return auth_mode_of(get_syscfg("L%d_FW2VOIP_AUTH_MODE", ch->index + 1));
}

int fw2pstn_auth_mode(const struct fxo_channel *ch)
{
    return auth_mode_of(get_syscfg("L%d_FW2PSTN_AUTH_MODE", ch->index + 1));
}

// ---- trust lists ------------------------------------------------------------------

// Reads the 15 numbers of one kind into `slots`, each an owned copy of a
// non-empty value; slots already filled are released first.
static void trust_list_init(struct fxo_channel *ch, const char *fmt, char **slots)
{
    for (int i = 0; i < UTILS_TRUST_NUMS; i++) {
        free(slots[i]);
        slots[i] = nullptr;
        char key[64];
        snprintf(key, sizeof(key), fmt, ch->index + 1, i + 1);
        const char *v = getsyscfg(key);
        if (!v || !*v)
            continue;
        slots[i] = strdup(v);
        if (!slots[i]) {
            LC_LOG(1, "SYS ERROR: %m");
            continue;
        }
        LC_LOG(4, "channel%d trust num %s", ch->index, slots[i]);
    }
}

void pstn_trust_list_init(struct fxo_channel *ch)
{
    trust_list_init(ch, "L%d_PSTN_TRUST_NUM_%d", ch->trust_num);
}

void voip_trust_list_init(struct fxo_channel *ch)
{
    trust_list_init(ch, "L%d_VOIP_TRUST_NUM_%d", ch->trust_num + UTILS_TRUST_NUMS);
}

static int trust_list_has(char *const *slots, const char *number)
{
    if (!number || !*number)
        return 0;
    for (int i = 0; i < UTILS_TRUST_NUMS; i++)
        if (slots[i] && strcmp(slots[i], number) == 0)
            return 1;
    return 0;
}

int pstn_trust_list_cmp(const struct fxo_channel *ch)
{
    return trust_list_has(ch->trust_num, ch->pstn_caller);
}

int voip_trust_list_cmp(const struct fxo_channel *ch)
{
    return trust_list_has(ch->trust_num + UTILS_TRUST_NUMS, ch->voip_caller);
}

// ---- callers and numbers -------------------------------------------------------------

int parse_cid(const char *text, char *number, size_t number_len, char *name, size_t name_len)
{
    size_t n = 0, m = 0;
    char *out = number;
    size_t *pos = &n, cap = number_len;
    if (number_len)
        number[0] = '\0';
    if (name_len)
        name[0] = '\0';
    for (const char *p = text ? text : ""; *p && *p != ')'; p++) {
        if (*p == ',') {
            // every "," starts the name again from its start
            out = name;
            pos = &m;
            cap = name_len;
            m = 0;
            if (name_len)
                name[0] = '\0';
            continue;
        }
        if (*pos + 1 < cap) {
            out[(*pos)++] = *p;
            out[*pos] = '\0';
        }
    }
    return 0;
}

static void h323_copy(const char *v)
{
    snprintf(g_h323_num, sizeof(g_h323_num), "%s", v ? v : "");
}

const char *get_h323_num(int index)
{
    g_h323_num[0] = '\0';
    if (!is_h323())
        return g_h323_num;
    const char *mode = getsyscfg("H323_CONFIG_MODE");
    if (mode && strcmp(mode, "SINGLE_MODE") == 0) {
        h323_copy(getsyscfg("H323_PHONE_NUM"));
    } else if (mode && strcmp(mode, "LINE_MODE") == 0) {
        h323_copy(get_syscfg("H323_LINE%d_NUMBER", index + 1));
    } else {
        for (int g = 1; g <= 8; g++) {
            const char *in = get_syscfg("H323_L%d_IN_G%d", index + 1, g);
            if (!in || strcmp(in, "1") != 0)
                continue;
            const char *num = get_syscfg("H323_GROUP%d_NUMBER", g);
            if (num && *num)
                h323_copy(num); // the last such group wins
        }
    }
    return g_h323_num;
}

// ---- auxiliary programs ------------------------------------------------------------------

// Starts a program with its name and up to two arguments; not waited for.
static void start_program(const char *path, const char *name, const char *a1, const char *a2)
{
    char *argv[4] = {(char *)name, (char *)a1, (char *)a2, nullptr};
    if (lc_proc_start(path, argv) < 0)
        LC_LOG(2, "FAILED");
}

void set_gain(struct fxo_channel *ch, const char *state)
{
    if (!ch || !state || strcmp(ch->gain_state, state) == 0)
        return;
    snprintf(ch->gain_state, sizeof(ch->gain_state), "%s", state);
    char index[16];
    snprintf(index, sizeof(index), "%d", ch->index);
    LC_LOG(4, "channel=%s state=%s", index, state);
    start_program(GAIN_PROGRAM, "set_gain", index, state);
}

void reset_gain(struct fxo_channel *ch)
{
    if (!ch)
        return;
    char index[16];
    snprintf(index, sizeof(index), "%d", ch->index);
    start_program(RESET_GAIN_PROGRAM, "reset_gain", index, nullptr);
}

int reload_count(void)
{
    const char *v = getsyscfg("AUTO_RELOAD_COUNT");
    if (!v || !*v)
        return 0;
    int n = cfg_atoi(v);
    if (n >= 1 && n < MIN_RELOAD_COUNT)
        return MIN_RELOAD_COUNT;
    return n;
}

void reload_dsp(int dsp)
{
    if (reload_count() <= 0)
        return;
    char d[16];
    snprintf(d, sizeof(d), "%d", dsp);
    start_program(RELOAD_PROGRAM, "reload_dsp", d, nullptr);
}

// A group (1: lines 0-3, 2: lines 4-7) has a line whose countdown ran out.
static int group_due(int group)
{
    for (int i = (group - 1) * 4; i < group * 4; i++) {
        struct fxo_channel *ch = get_channel_by_id(i);
        if (ch && ch->reload_countdown <= 0)
            return 1;
    }
    return 0;
}

void auto_reload_dsp(void)
{
    if (reload_count() <= 0 || !all_lines_idle())
        return;
    for (int group = 1; group <= 2; group++) {
        if (!group_due(group))
            continue;
        close_dsp_by_id(group);
        reload_dsp(group);
    }
}

void reload_all_dsp(void)
{
    if (!all_lines_idle())
        return;
    for (int group = 1; group <= 2; group++) {
        close_dsp_by_id(group);
        reload_dsp(group);
    }
}

void killall(const char *name, int sig)
{
    if (lc_proc_signal_by_name(name, sig) < 0)
        LC_LOG(4, "cannot open /proc");
}

void set_default_path(struct sockaddr_un *peer, socklen_t *peer_len, int index)
{
    char sys[108];
    memset(peer, 0, sizeof(*peer));
    peer->sun_family = AF_UNIX;
    snprintf(sys, sizeof(sys), PEER_PATH, index);
    if (gw_path(sys, peer->sun_path, sizeof(peer->sun_path)) < 0)
        LC_LOG(2, "FAILED");
    *peer_len = sizeof(*peer);
}

void set_watchdog_state(const char *value)
{
    if (setsyscfg("WD_TIMER", value) < 0)
        LC_LOG(2, "FAILED");
}

// ---- time ---------------------------------------------------------------------------------

void set_timezone(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    const char *tz = getsyscfg("TZ");
    if (!tz || !*tz)
        return;
    char buf[128];
    snprintf(buf, sizeof(buf), "%s", tz);
    char *p = strchr(buf, '+');
    if (p)
        *p = '-';
    else if ((p = strchr(buf, '-')) != nullptr)
        *p = '+';
    setenv("TZ", buf, 1);
    tzset();
}

const char *format_time(time_t t, char *buf, size_t len)
{
    set_timezone();
    struct tm tm;
    time_t when = t ? t : gw_wall_seconds();
    if (!buf || !len || !localtime_r(&when, &tm))
        return "";
    if (!strftime(buf, len, t ? "%Y-%m-%d %H:%M:%S" : "%m%d%H%M", &tm))
        buf[0] = '\0';
    return buf;
}
