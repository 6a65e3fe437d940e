// options: the command line, the start-up store keys and the option globals.
#include "runtime/options.h"

#include "runtime/klog.h"
#include "syscfg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// --- option globals, with their defaults (keep in step with the default column
// of the NUMBER rows and with options_set_defaults)
int gi_spam_filter, gi_pound_key_as_digit, gi_no_keepalive, gi_update_system_time, gi_p2p,
    gi_virtual_rb_tone, gi_rc4_crypt, gi_no_ui, gi_backup_svr, gi_ignore_contact,
    gi_fast_crypt, gi_mul_svr, gi_t38, gi_dispatch, gi_ignore_reg_409, gi_mul_num,
    gi_alias_codec, gi_pending_lbc, gi_login_logout, gi_link_test, gi_et263_crypt,
    gi_vos_crypt, gi_avs_crypt, gi_early_media, gi_n2c_crypt, gi_ecm_crypt, gi_non_domain,
    gi_cs_phone, gi_srv;
int gi_outband_dtmf_type;
int gi_ptime = -1;
int gi_lc_music_on_hold = 1;
int gi_default_line, gi_user_type, gi_reg_mode, gi_exp_mode;
int gi_et263_crypt_t = 1;
int gi_et263_crypt_l = 40;
int gi_dial_on_hold = 1;
int gi_auto_idle, gi_cid_fw_mode;
int gi_auth_mode = 1;
int gi_max_pending_call = 2;
int gi_old_ui, gi_syscfg_type;
int gi_dtmf_pt = 101;
int gi_is_waiting = 1;
int gi_omode, gi_pmode, gi_reg_send_star, gi_user_agent, gi_tos;
int gi_register_retry_interval = 10;
int gi_gateway, gi_disable_route_field;
const char *gs_rc4_key = "";
int gi_mode_tables;

int unanswer_exp = 180000;
int unanswer_fw_exp = 30000;
int gi_caller_drop_call_exp;
int keepalive_exp = 10;

struct startup_stack_values options_stack_values = {-1, -1, -1, -1, 0};

// --- start-up store keys ------------------------------------------------------
#define OPT_DTMF_PT_MIN 96      // lowest payload type kept for "dtmf"
#define OPT_DTMF_PT_DEFAULT 101
#define OPT_RETRY_DEFAULT_S 10  // [s] "rereg-inval" below 1

// How one numeric store key is taken: the value (seconds turned into ms when
// `scale` is 1000) must lie in [min, max]; outside it gives `fallback`.
struct store_key {
    const char *key;
    int64_t scale;
    int64_t min, max; // in the setting's unit [ms] (keepalive: [s])
    int fallback;
};

// Reads a store value as an unsigned number (decimal, hex after "0x", octal
// after a leading 0) compared as a signed int. 0 with *value, -1 when the key
// is absent or empty.
static int store_number(const char *key, int *value)
{
    const char *text = getsyscfg(key);
    if (text == nullptr || *text == '\0')
        return -1;
    *value = static_cast<int>(static_cast<unsigned int>(strtoul(text, nullptr, 0)));
    return 0;
}

// The setting for `k`: its fallback when out of range, `absent` when unset.
static int store_setting(const struct store_key *k, int absent)
{
    int raw;
    if (store_number(k->key, &raw) != 0)
        return absent;
    int64_t v = static_cast<int64_t>(raw) * k->scale;
    if (v < k->min || v > k->max)
        return k->fallback;
    return static_cast<int>(v);
}

static const struct store_key key_t1 = {"RETRANSMIT_T1", 1, 200, 2000, 500};
static const struct store_key key_t2 = {"RETRANSMIT_T2", 1, 2000, 8000, 4000};
static const struct store_key key_non_invite = {"NON_INVITE_TS_EXP", 1000, 2000, 180000, 32000};
static const struct store_key key_invite = {"INVITE_TS_EXP", 1000, 5000, 360000, 180000};
static const struct store_key key_unanswer = {"UNANSWER_EXP", 1000, 32000, 600000, 32000};
static const struct store_key key_unanswer_fw = {"UNANSWER_FW_EXP", 1000, 5000, 600000, 30000};
// "16 s and more"; a millisecond count beyond an int is out of range.
static const struct store_key key_caller_drop = {"CALLEE_UNANSWER_EXP", 1000, 16000, INT32_MAX, 0};
static const struct store_key key_keepalive = {"SIP_KEEPALIVE_INTERVAL", 1, 1, 600, 10};

void set_osip_default_value(void)
{
    int t1 = store_setting(&key_t1, -1);
    int t2 = store_setting(&key_t2, -1);
    int non_invite = store_setting(&key_non_invite, -1);
    int invite = store_setting(&key_invite, -1);
    unanswer_exp = store_setting(&key_unanswer, unanswer_exp);
    unanswer_fw_exp = store_setting(&key_unanswer_fw, unanswer_fw_exp);
    gi_caller_drop_call_exp = store_setting(&key_caller_drop, gi_caller_drop_call_exp);
    klog("t1=%d t2=%d iv_ts=%d non_iv_ts=%d unanswer_exp=%d", t1, t2, invite, non_invite,
         unanswer_exp);
    options_stack_values.t1 = t1;
    options_stack_values.t2 = t2;
    options_stack_values.non_invite_exp = non_invite;
    options_stack_values.invite_exp = invite;

    const char *pound = getsyscfg("SIP_MSG_POUND_AS_POUND");
    if (pound != nullptr && strcmp(pound, "1") == 0) {
        options_stack_values.pound_as_alphanum = 1;
    }
    keepalive_exp = store_setting(&key_keepalive, keepalive_exp);
}

// --- command line -------------------------------------------------------------
enum opt_kind {
    OPT_TEXT,   // argument text into a cmd_config field
    OPT_SECRET, // argument copied into a cmd_config field, blanked in argv
    OPT_ONE,    // no argument: cmd_config int field = 1
    OPT_FLAG,   // no argument: global = 1
    OPT_NUMBER, // argument as atoi reads it into a global
    OPT_SPECIAL // handled by opt_special()
};

// Private copies of the secrets given on the command line, one slot each.
enum secret_slot { SECRET_P1, SECRET_P2, SECRET_P3, SECRET_P4, SECRET_RELAY, SECRET_RC4, SECRET_COUNT };
static char *secret_copies[SECRET_COUNT];

struct opt_row {
    const char *name;
    int has_arg;
    enum opt_kind kind;
    size_t field; // OPT_TEXT, OPT_SECRET, OPT_ONE: offset in cmd_config
    int *global;  // OPT_FLAG, OPT_NUMBER
    int slot;     // OPT_SECRET: secret_slot
    int def;      // OPT_FLAG (0), OPT_NUMBER: the global's default
};

#define CFG(f) offsetof(struct cmd_config, f)
#define TEXT(name, f) {name, required_argument, OPT_TEXT, CFG(f), nullptr, 0, 0}
#define SECRET(name, f, slot) {name, required_argument, OPT_SECRET, CFG(f), nullptr, slot, 0}
#define ONE(name, f) {name, no_argument, OPT_ONE, CFG(f), nullptr, 0, 0}
#define FLAG(name, g) {name, no_argument, OPT_FLAG, 0, &g, 0, 0}
#define NUMBER(name, g, def) {name, required_argument, OPT_NUMBER, 0, &g, 0, def}
#define SPECIAL(name, arg) {name, arg, OPT_SPECIAL, 0, nullptr, 0, 0}

// The long options. Options are identified by their index, so the order of
// these rows is part of the interface: keep it.
static const struct opt_row opt_rows[] = {
    TEXT("ui", ui),                              // 0
    TEXT("mg", mg),
    SPECIAL("oldui", no_argument),
    TEXT("lport", lport),
    SPECIAL("envcfg", no_argument),
    SPECIAL("syscfg", no_argument),              // 5
    TEXT("proxy", proxy),
    TEXT("domain", domain),
    SPECIAL("newui", no_argument),
    SPECIAL("dtmf", required_argument),
    SPECIAL("nowait", no_argument),              // 10
    TEXT("obdproxy", outbound_proxy),
    FLAG("spam", gi_spam_filter),
    TEXT("mwi", mwi),
    SPECIAL("mode", required_argument),
    NUMBER("obddtmf", gi_outband_dtmf_type, 0),  // 15
    TEXT("portfwd", portfwd),
    FLAG("pkey", gi_pound_key_as_digit),
    FLAG("noalive", gi_no_keepalive),
    NUMBER("ptime", gi_ptime, -1),
    SPECIAL("pmode", required_argument),         // 20
    SPECIAL("agent", required_argument),
    SPECIAL("tos", required_argument),
    TEXT("relay-server", relay_server),
    SPECIAL("relay-port", required_argument),
    TEXT("relay-user", relay_user),              // 25
    SECRET("relay-passwd", relay_passwd, SECRET_RELAY),
    ONE("relay-encrypt", relay_encrypt),
    SPECIAL("retrieve-disable", no_argument),
    FLAG("update-systime", gi_update_system_time),
    SPECIAL("rereg-inval", required_argument),   // 30
    FLAG("p2p", gi_p2p),
    FLAG("vrb", gi_virtual_rb_tone),
    FLAG("rc4-crypt", gi_rc4_crypt),
    SPECIAL("rc4-key", required_argument),
    FLAG("no-ui", gi_no_ui),                     // 35
    FLAG("backup_svr", gi_backup_svr),
    FLAG("ignore_contact", gi_ignore_contact),
    FLAG("fast-crypt", gi_fast_crypt),
    FLAG("mul-svr", gi_mul_svr),
    FLAG("t38", gi_t38),                         // 40
    TEXT("subscribe-expiry", subscribe_expire),
    SPECIAL("dnssrv-enable", no_argument),
    NUMBER("music-on-hold", gi_lc_music_on_hold, 1),
    FLAG("dispatch", gi_dispatch),
    FLAG("reg_409_ignore", gi_ignore_reg_409),   // 45
    TEXT("u1", number[0]),
    TEXT("u2", number[1]),
    TEXT("u3", number[2]),
    TEXT("u4", number[3]),
    TEXT("l1", login[0]),                        // 50
    TEXT("l2", login[1]),
    TEXT("l3", login[2]),
    TEXT("l4", login[3]),
    SECRET("p1", password[0], SECRET_P1),
    SECRET("p2", password[1], SECRET_P2),        // 55
    SECRET("p3", password[2], SECRET_P3),
    SECRET("p4", password[3], SECRET_P4),
    TEXT("n1", display[0]),
    TEXT("n2", display[1]),
    TEXT("n3", display[2]),                      // 60
    TEXT("n4", display[3]),
    FLAG("mul-num", gi_mul_num),
    FLAG("alias-codec", gi_alias_codec),
    FLAG("pending-lbc", gi_pending_lbc),
    NUMBER("df-line", gi_default_line, 0),       // 65
    NUMBER("user-type", gi_user_type, 0),
    FLAG("login-logout", gi_login_logout),
    NUMBER("reg-mode", gi_reg_mode, 0),
    NUMBER("exp-mode", gi_exp_mode, 0),
    FLAG("link-test", gi_link_test),             // 70
    FLAG("et263-crypt", gi_et263_crypt),
    NUMBER("et263-crypt-type", gi_et263_crypt_t, 1),
    NUMBER("et263-crypt-dep", gi_et263_crypt_l, 40),
    FLAG("vos-crypt", gi_vos_crypt),
    FLAG("avs-crypt", gi_avs_crypt),             // 75
    NUMBER("dial-on-hold", gi_dial_on_hold, 1),
    FLAG("early-media", gi_early_media),
    FLAG("n2c-crypt", gi_n2c_crypt),
    NUMBER("auto-idle", gi_auto_idle, 0),
    NUMBER("cid-fw-mode", gi_cid_fw_mode, 0),    // 80
    SPECIAL("gateway", required_argument),
    NUMBER("auth-mode", gi_auth_mode, 1),
    FLAG("ecm-crypt", gi_ecm_crypt),
    FLAG("non-domain", gi_non_domain),
    ONE("relay-bind-ext1", relay_bind_ext1),     // 85
    ONE("relay-udp-ext1", relay_udp_ext1),
    NUMBER("max-pending-call", gi_max_pending_call, 2),
    FLAG("console-phone", gi_cs_phone),
    TEXT("gw-prefix", gw_prefix[0]),
    TEXT("gw-prefix2", gw_prefix[1]),            // 90
    TEXT("gw-prefix3", gw_prefix[2]),
    TEXT("gw-prefix4", gw_prefix[3]),
    TEXT("trunk-gw", trunk_gw),                  // 93
};

#define OPT_ROWS (sizeof(opt_rows) / sizeof(opt_rows[0]))
static_assert(OPT_ROWS == 94, "the command line has 94 long options");

static const char opt_short[] = "s:x:u:n:l:p:f:t:e:r:";

static const char **cfg_text(struct cmd_config *config, size_t field)
{
    return reinterpret_cast<const char **>(reinterpret_cast<char *>(config) + field);
}

static int *cfg_int(struct cmd_config *config, size_t field)
{
    return reinterpret_cast<int *>(reinterpret_cast<char *>(config) + field);
}

// Copies a secret into its slot and blanks its text in the argument vector,
// so it shows neither in the process list nor in a core of argv. The copy
// stays valid until the same option is parsed again.
static const char *keep_secret(int slot, char *arg)
{
    char *copy = strdup(arg);
    if (copy == nullptr) {
        kwarn("malloc fail: %m");
        memset(arg, 0, strlen(arg));
        return "";
    }
    free(secret_copies[slot]);
    secret_copies[slot] = copy;
    memset(arg, 0, strlen(arg));
    return copy;
}

static unsigned int parse_unsigned(const char *text)
{
    return static_cast<unsigned int>(strtoul(text, nullptr, 0));
}

static void opt_special(const char *name, char *arg, struct cmd_config *config)
{
    if (strcmp(name, "oldui") == 0) {
        gi_old_ui = 1;
    } else if (strcmp(name, "newui") == 0) {
        gi_old_ui = 2;
        klog(KLOG_RED "New UI" KLOG_END);
    } else if (strcmp(name, "envcfg") == 0) {
        gi_syscfg_type = 1;
    } else if (strcmp(name, "syscfg") == 0) {
        gi_syscfg_type = 2;
    } else if (strcmp(name, "dtmf") == 0) {
        gi_dtmf_pt = atoi(arg);
        if (gi_dtmf_pt < OPT_DTMF_PT_MIN)
            gi_dtmf_pt = OPT_DTMF_PT_DEFAULT;
    } else if (strcmp(name, "nowait") == 0) {
        gi_is_waiting = 0;
    } else if (strcmp(name, "mode") == 0) {
        // Another number keeps the tables an earlier "mode" chose.
        gi_omode = atoi(arg);
        if (gi_omode >= 1 && gi_omode <= 5)
            gi_mode_tables = gi_omode;
    } else if (strcmp(name, "pmode") == 0) {
        gi_pmode = atoi(arg);
        if (gi_pmode == 1)
            gi_reg_send_star = 1;
    } else if (strcmp(name, "agent") == 0) {
        config->user_agent = arg;
        if (*arg != '\0')
            gi_user_agent = 1;
    } else if (strcmp(name, "tos") == 0) {
        gi_tos = static_cast<int>(parse_unsigned(arg));
    } else if (strcmp(name, "relay-port") == 0) {
        config->relay_port = atoi(arg);
    } else if (strcmp(name, "rereg-inval") == 0) {
        gi_register_retry_interval = atoi(arg);
        if (gi_register_retry_interval < 1)
            gi_register_retry_interval = OPT_RETRY_DEFAULT_S;
    } else if (strcmp(name, "rc4-key") == 0) {
        gs_rc4_key = keep_secret(SECRET_RC4, arg);
    } else if (strcmp(name, "gateway") == 0) {
        gi_gateway = atoi(arg);
        if (gi_gateway == 1)
            gi_p2p = 1;
    } else if (strcmp(name, "dnssrv-enable") == 0) {
        gi_srv = 1;
    }
    // "retrieve-disable" is accepted and has no effect.
}

static void opt_long(const struct opt_row *row, char *arg, struct cmd_config *config)
{
    switch (row->kind) {
    case OPT_TEXT:
        *cfg_text(config, row->field) = arg;
        break;
    case OPT_SECRET:
        *cfg_text(config, row->field) = keep_secret(row->slot, arg);
        break;
    case OPT_ONE:
        *cfg_int(config, row->field) = 1;
        break;
    case OPT_FLAG:
        *row->global = 1;
        break;
    case OPT_NUMBER:
        *row->global = atoi(arg);
        break;
    case OPT_SPECIAL:
        opt_special(row->name, arg, config);
        break;
    }
}

static void opt_short_one(int c, char *arg, struct cmd_config *config)
{
    switch (c) {
    case 's': config->server = arg; break;
    case 'x': config->stun_server = arg; break;
    case 'u': config->number[0] = arg; break;
    case 'n': config->display[0] = arg; break;
    case 'l': config->login[0] = arg; break;
    case 'p': config->password[0] = keep_secret(SECRET_P1, arg); break;
    case 'f': config->forward_number = arg; break;
    case 't': config->forward_type = arg; break;
    case 'e': config->expire = arg; break;
    case 'r': gi_disable_route_field = static_cast<int>(parse_unsigned(arg)); break;
    default: break; // unknown option or missing argument: skipped
    }
}

int parse_cmd(int argc, char **argv, struct cmd_config *config)
{
    static struct option long_options[OPT_ROWS + 1];
    if (long_options[0].name == nullptr) {
        for (size_t i = 0; i < OPT_ROWS; i++) {
            long_options[i].name = opt_rows[i].name;
            long_options[i].has_arg = opt_rows[i].has_arg;
            long_options[i].flag = nullptr;
            long_options[i].val = 0;
        }
    }
    if (config == nullptr)
        return 0;
    memset(config, 0, sizeof(*config));
    if (argc < 1 || argv == nullptr)
        argc = 0;

    // A mistyped option must never be echoed with its value.
    opterr = 0;
    optind = 0; // full re-initialisation, so the parser may run again
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, opt_short, long_options, &index);
        if (c == -1)
            break;
        if (c == 0 && index >= 0 && index < static_cast<int>(OPT_ROWS))
            opt_long(&opt_rows[index], optarg, config);
        else
            opt_short_one(c, optarg, config);
    }
    optind = 0;

    for (int i = 0; i < 4; i++) {
        if (config->display[i] == nullptr)
            config->display[i] = "";
        if (config->login[i] == nullptr)
            config->login[i] = "";
        if (config->password[i] == nullptr)
            config->password[i] = "";
    }
    return 0;
}

const char *getcfg(const char *key)
{
    if (key == nullptr)
        return nullptr;
    switch (gi_syscfg_type) {
    case 1: return getenv(key);
    case 2: return getsyscfg(key);
    default: return nullptr;
    }
}

void options_set_defaults(void)
{
    for (size_t i = 0; i < OPT_ROWS; i++) {
        if (opt_rows[i].kind == OPT_FLAG || opt_rows[i].kind == OPT_NUMBER)
            *opt_rows[i].global = opt_rows[i].def;
    }
    gi_srv = 0;
    gi_old_ui = 0;
    gi_syscfg_type = 0;
    gi_dtmf_pt = OPT_DTMF_PT_DEFAULT;
    gi_is_waiting = 1;
    gi_omode = 0;
    gi_pmode = 0;
    gi_reg_send_star = 0;
    gi_user_agent = 0;
    gi_tos = 0;
    gi_register_retry_interval = OPT_RETRY_DEFAULT_S;
    gi_gateway = 0;
    gi_disable_route_field = 0;
    gs_rc4_key = "";
    gi_mode_tables = 0;
    unanswer_exp = 180000;
    unanswer_fw_exp = 30000;
    gi_caller_drop_call_exp = 0;
    keepalive_exp = 10;
    options_stack_values = {-1, -1, -1, -1, 0};
}
