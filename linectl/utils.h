// utils: the small operations the rest of linectl stands on: settings read
// under a formatted key at the moment of use, the configuration predicates,
// trust lists and authentication modes of a line, the caller of a "ci" word,
// the line's H.323 number, the gain and DSP reload programs, signalling a
// process by name, the peer address of a line's protocol socket and the
// watchdog status key. The store itself is platform/syscfg.
#ifndef LINECTL_UTILS_H
#define LINECTL_UTILS_H

#include <cstddef>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>

struct fxo_channel;

enum {
    UTILS_KEY_LEN = 255,       // formatted key, NUL included [bytes]
    UTILS_H323_NUM_LEN = 256,  // get_h323_num's buffer [bytes]
    UTILS_TRUST_NUMS = 15      // trust numbers of each kind per line
};

// Authentication modes of "L%d_FW2VOIP_AUTH_MODE" / "L%d_FW2PSTN_AUTH_MODE".
enum {
    AUTH_NONE = 0,
    AUTH_PASSWD = 1,
    AUTH_TRUSTLIST = 2,
    AUTH_PASSWD_TRUSTLIST = 3
};

// The setting under the key built from `fmt`, or null when absent (or when
// the key would not fit in 254 characters).
const char *get_syscfg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A setting's number with atoi semantics: leading decimal digits, 0 when none.
int cfg_atoi(const char *value);
// A number with its base from its prefix ("0x" hexadecimal, "0" octal).
unsigned long cfg_number(const char *value);

int disable_out(int index);
int disable_in(int index);
int ivr_enable(void);
int line_reversal_delay(void);
int is_4o2dsp(void);
int is_h323(void);
int hw_fail_report(void);
int inband_dtmf(void);
int fw2voip_auth_mode(const struct fxo_channel *ch);
int fw2pstn_auth_mode(const struct fxo_channel *ch);
// The mode of a mode text ("PASSWD" 1, "TRUSTLIST" 2, "PASSWD_TRUSTLIST" 3).
int auth_mode_of(const char *text);

void pstn_trust_list_init(struct fxo_channel *ch);
void voip_trust_list_init(struct fxo_channel *ch);
int pstn_trust_list_cmp(const struct fxo_channel *ch);
int voip_trust_list_cmp(const struct fxo_channel *ch);

// Splits the text after "ci(" into number and name (each cut to its buffer).
int parse_cid(const char *text, char *number, size_t number_len, char *name, size_t name_len);

// The line's own H.323 number; one buffer shared by all calls.
const char *get_h323_num(int index);

void set_gain(struct fxo_channel *ch, const char *state);
void reset_gain(struct fxo_channel *ch);
int reload_count(void);
void reload_dsp(int dsp);
// Reloads each DSP group that has a line whose reload countdown ran out,
// when reloads are enabled and all lines are idle.
void auto_reload_dsp(void);
// Closes and reloads both DSP groups when all lines are idle.
void reload_all_dsp(void);

void killall(const char *name, int sig);

// Fills the peer address of line `index`'s protocol socket: local family,
// "/tmp/.ippui_cli%d" mapped under the root, and its length (the whole
// address record: a longer length is refused by the kernel).
void set_default_path(struct sockaddr_un *peer, socklen_t *peer_len, int index);

void set_watchdog_state(const char *value);

// Takes "TZ" once per process, turns its first "+" into "-" (or, when it has
// none, its first "-" into "+") and sets the environment's TZ to it.
void set_timezone(void);
// With t not 0: "%Y-%m-%d %H:%M:%S" of t; with 0: "%m%d%H%M" of now.
const char *format_time(time_t t, char *buf, size_t len);

#endif
