// dial_plan: the dial plans of a line and the star commands. A plan is a
// text of rules joined by "|"; a rule is a pattern, optionally ":" and an
// action. Each line has a VoIP plan (numbers dialled toward VoIP, with the
// built-in "*xx:star_cmd" first) and a PSTN plan (numbers dialled on the
// line) from the store, and "/tmp/digit_map" read once at start-up can add
// rules to both. The module answers whether the digits keyed so far complete
// a number, rewrites numbers by the rules' actions, and speaks an address of
// the gateway for a star command. The channel keeps the per-line rule state
// (prefix, matched and override rule, exact-match flag); the dial states that
// ask are fxo_call's.
#ifndef LINECTL_DIAL_PLAN_H
#define LINECTL_DIAL_PLAN_H

#include <cstddef>

struct fxo_channel;

enum {
    DIAL_NUMBER_LEN = 128,  // a number rewritten in place, NUL included [bytes]
    DIAL_PLAN_LEN = 256,    // a line's VoIP or PSTN plan, NUL included [bytes]
    DIAL_DEFAULT_LEN = 128, // the default rules of the PSTN plan [bytes]
    DIAL_MAP_LEN = 8192,    // the loaded digit map, NUL included [bytes]
    DIAL_MAP_READ = 4095,   // bytes read from the digit-map file
    // a line's plan joined with the loaded map ("|" between them or not):
    // room for both whole, so neither is ever cut off
    DIAL_JOINED_LEN = DIAL_MAP_LEN + DIAL_PLAN_LEN
};

// Results of dial_plan_matching.
enum {
    DIAL_NO_RULE = -1,  // no rule applied: the number is used unchanged
    DIAL_APPLIED = 0,   // a rule applied (the number may be rewritten)
    DIAL_STAR_CMD = 2   // a "star_cmd" rule: a local star command
};

// ---- the digit map ------------------------------------------------------------------

// Reads "/tmp/digit_map" once (the map is emptied first). The file is taken
// only when it is a regular file owned by root or by this program's user and
// not writable by group or others; otherwise it is ignored with a log line.
void load_digit_map(void);
// Converts digit-map text (`len` bytes; it ends at a NUL) into rules in
// `out` (`out_len` bytes, always NUL-terminated); gives the output length.
int parse_dial_plan(const char *text, size_t len, char *out, size_t out_len);
// 1 when "USE_LOADED_DIGIT_MAP" is "1" and a map was loaded.
int use_load_digit_map(void);
// The loaded map ("" when none).
const char *get_digit_map(void);

// ---- plans ----------------------------------------------------------------------------

// "*xx:star_cmd|" and the line's "L%d_V_DIGIT_MAP" (at most 255 characters).
void get_voip_dial_plan(int index, char *out, size_t len);
// The line's "L%d_P_DIGIT_MAP" and the default rules (at most 255 characters).
void get_pstn_dial_plan(int index, char *out, size_t len);
// The rules that strip the gateway's own numbers and prefixes (H.323 only;
// at most 127 characters).
void get_default_dial_plan(int index, char *out, size_t len);
// The plans that rewrite numbers: the loaded map (when in use) followed
// directly by the line's VoIP or PSTN plan. `len` of DIAL_JOINED_LEN holds
// both whole.
void voip_dial_plan(int index, char *out, size_t len);
void pstn_dial_plan(int index, char *out, size_t len);

// ---- matching ------------------------------------------------------------------------

// Whether the digits keyed so far complete a number of the line's VoIP plan
// (with the loaded map after it when in use): 0 not complete, 1 or 2
// complete. Keeps the channel's prefix, matched and override rules and the
// exact-match flag from one digit to the next.
int match_dial_rule(struct fxo_channel *ch, const char *digits);
// The completeness test of match_dial_rule on a given plan.
int dial_plan_complete(struct fxo_channel *ch, const char *plan, const char *digits);
// 1 when the digits are exactly the literal beginning of the pattern.
int matched_prefix(const char *pattern, const char *digits);
// Rewrites `number` (a buffer of DIAL_NUMBER_LEN bytes) by the override rule
// when it is not empty, else by the plan: DIAL_NO_RULE, DIAL_APPLIED or
// DIAL_STAR_CMD.
int dial_plan_matching(char *number, const char *plan, const char *override_rule);
// The pattern test of the rewriting: 0 no match, 1 match (or a pattern
// without "x" used as a prefix), 2 a match through a final "." or "T".
int get_matching_prefix(const char *pattern, const char *number);
// Applies an action to `number` (DIAL_NUMBER_LEN bytes); 0, or -1 when the
// action's prefix checks fail (the number is then unchanged).
int digits_normal_process(char *number, const char *action);
// DIAL_STAR_CMD when the action is "star_cmd" (any letter case), else -1.
int star_cmd(const char *number, const char *action);

// ---- star commands -------------------------------------------------------------------

// "*00", "*01" and "*02" speak an address of the gateway: DIAL_STAR_CMD;
// any other number 0 (it is sent as dialled).
int handle_star_cmd(struct fxo_channel *ch, char *number);
// Speaks the address under a store key ("@eth0_ip" takes the PPP or LAN
// address) with the digit files of `lang` (null or "": "LANG").
int get_ip_addr(struct fxo_channel *ch, const char *key, const char *lang);

#endif
