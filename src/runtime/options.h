// options: the start-up settings of sip-agent. Owns the start-up record
// `cmd_config` filled from the command line, every option global (`gi_*`,
// `gs_rc4_key`) with its default, the start-up store keys and the accessor
// `getcfg`. Loading the SIP side from these settings belongs to the phone's
// configuration loaders; the store values reach the SIP stack and the
// "mode" its line tables at start-up (main, app_init), as this layer lies
// below both.
#ifndef GW_RUNTIME_OPTIONS_H
#define GW_RUNTIME_OPTIONS_H

// The start-up record, cleared by parse_cmd and filled from the options.
// Texts point at the argument strings of the command line (null when the
// option is absent unless noted); secrets (passwords) point at private copies
// because their command-line text is blanked.
struct cmd_config {
    const char *server;           // 1: -s
    const char *domain;           // 2: "domain"
    const char *proxy;            // 3: "proxy"
    const char *stun_server;      // 4: -x
    const char *number[4];        // 5-8: "u1".."u4", -u sets number[0]
    const char *display[4];       // 9-12: "n1".."n4", -n sets display[0]; "" when absent
    const char *login[4];         // 13-16: "l1".."l4", -l sets login[0]; "" when absent
    const char *password[4];      // 17-20: "p1".."p4", -p sets password[0]; "" when absent
    const char *gw_prefix[4];     // 21-24: "gw-prefix", "gw-prefix2".."gw-prefix4"
    const char *ui;               // 25: line-controller address of the line
    const char *mg;               // 26: media-daemon address of the line
    const char *portfwd;          // 27: port-forward address
    const char *lport;            // 28: local SIP port, text
    const char *forward_number;   // 29: -f
    const char *forward_type;     // 30: -t
    const char *expire;           // 31: registration expiry, text (-e)
    const char *subscribe_expire; // 32: "subscribe-expiry"
    const char *outbound_proxy;   // 33: "obdproxy"
    const char *mwi;              // 34: "mwi"
    const char *user_agent;       // 35: "agent"
    const char *relay_server;     // 36: comma-separated relay-server list
    const char *trunk_gw;         // 37: trusted gateways
    int relay_port;               // 38: "relay-port", 0 when absent
    const char *relay_user;       // 39: "relay-user"
    const char *relay_passwd;     // 40: "relay-passwd" (private copy)
    int relay_encrypt;            // 41: "relay-encrypt" -> 1
    int relay_udp_ext1;           // 42: "relay-udp-ext1" -> 1
    int relay_bind_ext1;          // 43: "relay-bind-ext1" -> 1
};

// Option flags without an argument (set to 1 by their option).
extern int gi_spam_filter;        // "spam"
extern int gi_pound_key_as_digit; // "pkey"
extern int gi_no_keepalive;       // "noalive"
extern int gi_update_system_time; // "update-systime"
extern int gi_p2p;                // "p2p" (also "gateway" 1; 2 = peer-to-peer without server)
extern int gi_virtual_rb_tone;    // "vrb"
extern int gi_rc4_crypt;          // "rc4-crypt"
extern int gi_no_ui;              // "no-ui"
extern int gi_backup_svr;         // "backup_svr"
extern int gi_ignore_contact;     // "ignore_contact"
extern int gi_fast_crypt;         // "fast-crypt"
extern int gi_mul_svr;            // "mul-svr"
extern int gi_t38;                // "t38"
extern int gi_dispatch;           // "dispatch"
extern int gi_ignore_reg_409;     // "reg_409_ignore"
extern int gi_mul_num;            // "mul-num"
extern int gi_alias_codec;        // "alias-codec"
extern int gi_pending_lbc;        // "pending-lbc"
extern int gi_login_logout;       // "login-logout"
extern int gi_link_test;          // "link-test"
extern int gi_et263_crypt;        // "et263-crypt"
extern int gi_vos_crypt;          // "vos-crypt"
extern int gi_avs_crypt;          // "avs-crypt"
extern int gi_early_media;        // "early-media"
extern int gi_n2c_crypt;          // "n2c-crypt"
extern int gi_ecm_crypt;          // "ecm-crypt"
extern int gi_non_domain;         // "non-domain"
extern int gi_cs_phone;           // "console-phone"
extern int gi_srv;                // "dnssrv-enable"; nothing reads it

// Numeric options (decimal, as atoi reads them) and their defaults.
extern int gi_outband_dtmf_type;  // "obddtmf", 0
extern int gi_ptime;              // "ptime", -1 = none
extern int gi_lc_music_on_hold;   // "music-on-hold", 1
extern int gi_default_line;       // "df-line", 0
extern int gi_user_type;          // "user-type", 0
extern int gi_reg_mode;           // "reg-mode", 0
extern int gi_exp_mode;           // "exp-mode", 0
extern int gi_et263_crypt_t;      // "et263-crypt-type", 1
extern int gi_et263_crypt_l;      // "et263-crypt-dep", 40
extern int gi_dial_on_hold;       // "dial-on-hold", 1
extern int gi_auto_idle;          // "auto-idle", 0
extern int gi_cid_fw_mode;        // "cid-fw-mode", 0
extern int gi_auth_mode;          // "auth-mode", 1
extern int gi_max_pending_call;   // "max-pending-call", 2

// Options with their own handling.
extern int gi_old_ui;                  // "oldui" 1, "newui" 2, default 0
extern int gi_syscfg_type;             // 0 command line, 1 "envcfg", 2 "syscfg"
extern int gi_dtmf_pt;                 // "dtmf": telephone-event payload type, 101
extern int gi_is_waiting;              // call waiting, 1; "nowait" 0
extern int gi_omode;                   // "mode", 0
extern int gi_pmode;                   // "pmode", 0
extern int gi_reg_send_star;           // 1 with "pmode" 1
extern int gi_user_agent;              // 1 with a non-empty "agent"
extern int gi_tos;                     // "tos": IP type of service of the SIP socket
extern int gi_register_retry_interval; // "rereg-inval" [s], 10
extern int gi_gateway;                 // "gateway", 0
extern int gi_disable_route_field;     // -r: no Route headers when nonzero
extern const char *gs_rc4_key;         // "rc4-key" (private copy), default ""
extern int gi_mode_tables; // the last "mode" given in 1..5, whose tables every line runs; 0 none

// Start-up store values (set_osip_default_value).
extern int unanswer_exp;            // [ms] ring no-answer time-out, 180000
extern int unanswer_fw_exp;         // [ms] no-answer forward time-out, 30000
extern int gi_caller_drop_call_exp; // [ms] 0 = off
extern int keepalive_exp;           // [s] UDP keep-alive interval, 10

// What set_osip_default_value read for the SIP stack, which the start-up
// hands over: T1, T2 and the two client-transaction time-outs [ms], -1 when
// the key was absent (the stack keeps its own value), and whether "#" stays
// unescaped.
struct startup_stack_values {
    int t1;
    int t2;
    int invite_exp;
    int non_invite_exp;
    int pound_as_alphanum;
};
extern struct startup_stack_values options_stack_values;

// Reads the SIP timer and call time-out keys from the store into
// options_stack_values and the time-out globals (always succeeds).
void set_osip_default_value(void);

// Fills `config` and the option globals from the command line. Unknown options
// and options missing their argument are skipped; never fails (0). Passwords
// and keys are copied and their text in argv is blanked.
int parse_cmd(int argc, char **argv, struct cmd_config *config);

// A setting by name from the chosen source: the environment ("envcfg"), the
// store ("syscfg"), or null for every key in command-line mode.
const char *getcfg(const char *key);

// Puts every option global and start-up store value back to its default, as
// at program start. For tests that parse several command lines.
void options_set_defaults(void);

#endif
