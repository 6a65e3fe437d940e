#include "dial_plan.h"

#include "audio.h"
#include "fxo_channel.h"
#include "gw_path.h"
#include "lc_log.h"
#include "syscfg.h"
#include "utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

static const char DIGIT_MAP_PATH[] = "/tmp/digit_map";
static const char STAR_CMD_RULE[] = "*xx:star_cmd|";
static const char STAR_CMD_ACTION[] = "star_cmd";
static const long MAP_COUNT_MAX = DIAL_MAP_LEN; // a larger count cannot fit anyway
static const int H323_GROUPS = 8;

// A piece of a plan: rules are looked at where they lie, never copied.
struct span {
    const char *p;
    size_t n;
};

// One star command: the number dialled, the address key spoken, the
// language of the digit files.
struct star_command {
    const char *number;
    const char *key;
    const char *lang;
};

static int full_match(struct span pat, const char *digits, int as_prefix);
static int prefix_match(struct span pat, const char *digits);
static int normal_process(char *number, struct span action);
static int apply_rule(char *number, struct span rule);

// number, address key, language
static const struct star_command STAR_COMMANDS[] = {
    {"*01", "@eth0_ip", "en_US"},
    {"*00", "@eth0_ip", "zh_CN"},
    {"*02", "@eth1_ip", "zh_CN"},
};

// The loaded digit map and whether a map was loaded.
static char d_plan_b[DIAL_MAP_LEN];
static int digit_map_loaded;

// ---- spans ---------------------------------------------------------------------------

static struct span span_of(const char *text)
{
    return {text, text ? strlen(text) : 0};
}

static int span_has(struct span s, char c)
{
    return s.n && memchr(s.p, c, s.n) != nullptr;
}

static int span_has_x(struct span s)
{
    return span_has(s, 'x') || span_has(s, 'X');
}

static int span_eq(struct span s, const char *text)
{
    return strlen(text) == s.n && memcmp(s.p, text, s.n) == 0;
}

static int starts_with(const char *text, struct span prefix)
{
    return strncmp(text, prefix.p, prefix.n) == 0 && strnlen(text, prefix.n) == prefix.n;
}

// Copies a span into a field of `size` bytes; 0, or -1 when it does not fit
// whole (the field is then left as it was).
static int span_copy(char *field, size_t size, struct span s)
{
    if (s.n >= size)
        return -1;
    memcpy(field, s.p, s.n);
    field[s.n] = '\0';
    return 0;
}

// The next rule of a plan from *cursor (rules end at "|"); 0 after the last.
// `last` is set when no "|" follows the rule.
static int next_rule(const char **cursor, struct span *rule, int *last)
{
    const char *p = *cursor;
    if (!p)
        return 0;
    const char *bar = strchr(p, '|');
    rule->p = p;
    rule->n = bar ? (size_t)(bar - p) : strlen(p);
    *last = bar == nullptr;
    *cursor = bar ? bar + 1 : nullptr;
    return 1;
}

// The pattern of a rule: the text before ":", or the whole rule.
static struct span pattern_of(struct span rule)
{
    const char *colon = (const char *)memchr(rule.p, ':', rule.n);
    return {rule.p, colon ? (size_t)(colon - rule.p) : rule.n};
}

// ---- building plans ------------------------------------------------------------------

// Appends `text` to `out` (capacity `cap`, `used` bytes in use). Text that
// does not fit whole is cut after its last "|" that fits, so no rule is ever
// cut in half. Gives the new length.
static size_t put_rules(char *out, size_t cap, size_t used, const char *text)
{
    if (!cap)
        return 0;
    if (!text)
        text = ""; // a missing key is an empty part
    size_t n = strlen(text);
    if (used + n >= cap) {
        size_t room = cap - 1 - used;
        size_t keep = 0;
        for (size_t i = 0; i < room && i < n; i++)
            if (text[i] == '|')
                keep = i + 1;
        LC_LOG(2, "FAILED: dial plan longer than %zu characters, cut after %zu", cap - 1, used + keep);
        n = keep;
    }
    memcpy(out + used, text, n);
    out[used + n] = '\0';
    return used + n;
}

void get_voip_dial_plan(int index, char *out, size_t len)
{
    size_t cap = len < (size_t)DIAL_PLAN_LEN ? len : (size_t)DIAL_PLAN_LEN;
    size_t used = put_rules(out, cap, 0, STAR_CMD_RULE);
    put_rules(out, cap, used, get_syscfg("L%d_V_DIGIT_MAP", index + 1));
}

// Adds the rule "<value>:-<value>|" (a number beginning with the value loses
// it) when the value is not empty.
static size_t put_strip_rule(char *out, size_t cap, size_t used, const char *value)
{
    if (!value || !*value)
        return used;
    char rule[DIAL_DEFAULT_LEN * 2 + 4];
    snprintf(rule, sizeof(rule), "%s:-%s|", value, value);
    if (strlen(rule) + 1 + used > cap)
        return used; // never half a rule
    return put_rules(out, cap, used, rule);
}

void get_default_dial_plan(int index, char *out, size_t len)
{
    size_t cap = len < (size_t)DIAL_DEFAULT_LEN ? len : (size_t)DIAL_DEFAULT_LEN;
    if (!cap)
        return;
    out[0] = '\0';
    if (!is_h323())
        return;
    size_t used = 0;
    const char *mode = getsyscfg("H323_CONFIG_MODE");
    if (mode && strcmp(mode, "SINGLE_MODE") == 0) {
        used = put_strip_rule(out, cap, used, getsyscfg("H323_PHONE_NUM"));
        used = put_strip_rule(out, cap, used, getsyscfg("H323_GW_PREFIX"));
    } else if (mode && strcmp(mode, "LINE_MODE") == 0) {
        used = put_strip_rule(out, cap, used, get_syscfg("H323_LINE%d_NUMBER", index + 1));
        used = put_strip_rule(out, cap, used, get_syscfg("H323_LINE%d_GW_PREFIX", index + 1));
    } else {
        for (int g = 1; g <= H323_GROUPS; g++) {
            const char *in = get_syscfg("H323_L%d_IN_G%d", index + 1, g);
            if (!in || strcmp(in, "1") != 0)
                continue;
            used = put_strip_rule(out, cap, used, get_syscfg("H323_GROUP%d_NUMBER", g));
            used = put_strip_rule(out, cap, used, get_syscfg("H323_GROUP%d_GW_PREFIX", g));
        }
    }
    LC_LOG(4, "prefix=%s", out);
}

void get_pstn_dial_plan(int index, char *out, size_t len)
{
    size_t cap = len < (size_t)DIAL_PLAN_LEN ? len : (size_t)DIAL_PLAN_LEN;
    if (!cap)
        return;
    char defaults[DIAL_DEFAULT_LEN];
    get_default_dial_plan(index, defaults, sizeof(defaults));
    size_t used = put_rules(out, cap, 0, get_syscfg("L%d_P_DIGIT_MAP", index + 1));
    if (used && out[used - 1] != '|' && defaults[0])
        used = put_rules(out, cap, used, "|");
    put_rules(out, cap, used, defaults);
    LC_LOG(4, "dial_plan=%s", out);
}

// The loaded map (when in use) followed directly by a line's plan.
static void joined_plan(int index, char *out, size_t len, void (*line_plan)(int, char *, size_t))
{
    if (!len)
        return;
    size_t used = 0;
    out[0] = '\0';
    if (use_load_digit_map())
        used = put_rules(out, len, 0, d_plan_b);
    line_plan(index, out + used, len - used);
}

void voip_dial_plan(int index, char *out, size_t len)
{
    joined_plan(index, out, len, get_voip_dial_plan);
}

void pstn_dial_plan(int index, char *out, size_t len)
{
    joined_plan(index, out, len, get_pstn_dial_plan);
}

// ---- the digit map -------------------------------------------------------------------

int use_load_digit_map(void)
{
    const char *use = getsyscfg("USE_LOADED_DIGIT_MAP");
    return digit_map_loaded && use && strcmp(use, "1") == 0;
}

const char *get_digit_map(void)
{
    return d_plan_b;
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The count after the comma: leading white space skipped, base from its
// prefix ("0x" hexadecimal, "0" octal), saturated at MAP_COUNT_MAX; a
// negative count is 0.
static long map_count(const char *p, const char *end)
{
    while (p < end && is_blank(*p))
        p++;
    int neg = 0;
    if (p < end && (*p == '+' || *p == '-'))
        neg = *p++ == '-';
    int base = 10;
    if (p < end && *p == '0') {
        base = 8;
        if (p + 2 < end && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
            base = 16;
            p += 2;
        }
    }
    long n = 0;
    for (; p < end; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        if (d >= base)
            break;
        n = n * base + d;
        if (n > MAP_COUNT_MAX)
            n = MAP_COUNT_MAX;
    }
    return neg ? 0 : n;
}

// Converts one line ("prefix, count" or a copied text) into `rule`
// (capacity `cap`); gives its length, or -1 when it does not fit.
static long map_line(const char *p, const char *end, char *rule, size_t cap)
{
    const char *comma = (const char *)memchr(p, ',', (size_t)(end - p));
    if (!comma) {
        if ((size_t)(end - p) >= cap)
            return -1;
        memcpy(rule, p, (size_t)(end - p));
        return end - p;
    }
    const char *q = p;
    while (q < comma && is_blank(*q))
        q++;
    const char *qe = q;
    while (qe < comma && !is_blank(*qe))
        qe++;
    long count = map_count(comma + 1, end);
    size_t plen = (size_t)(qe - q);
    size_t zero = (plen && q[0] == '0') ? 0 : 1;
    size_t need = zero + plen + (size_t)count + 2; // ":|"
    if (need >= cap)
        return -1;
    size_t o = 0;
    if (zero)
        rule[o++] = '0';
    memcpy(rule + o, q, plen);
    o += plen;
    memset(rule + o, 'x', (size_t)count);
    o += (size_t)count;
    rule[o++] = ':';
    rule[o++] = '|';
    return (long)o;
}

int parse_dial_plan(const char *text, size_t len, char *out, size_t out_len)
{
    if (!out || !out_len)
        return 0;
    out[0] = '\0';
    if (!text)
        return 0;
    const char *nul = (const char *)memchr(text, '\0', len);
    const char *end = nul ? nul : text + len;
    size_t used = 0;
    for (const char *p = text; p < end;) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *le = nl ? nl : end;
        long n = map_line(p, le, out + used, out_len - used);
        if (n < 0) {
            // a rule that does not fit whole is dropped, and the map ends
            LC_LOG(2, "FAILED: digit map longer than %zu characters", out_len - 1);
            break;
        }
        used += (size_t)n;
        out[used] = '\0';
        p = nl ? nl + 1 : end;
    }
    return (int)used;
}

// Takes the digit-map file only when nobody but root or this program's own
// user can have written it: other software of the board writes it, and its
// rules decide where calls go.
static int map_file_trusted(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return 0;
    }
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        LC_LOG(2, "FAILED: %s is not a regular file of root or ours closed to others, not used", DIGIT_MAP_PATH);
        return 0;
    }
    return 1;
}

void load_digit_map(void)
{
    d_plan_b[0] = '\0';
    digit_map_loaded = 0;
    char path[PATH_MAX];
    if (gw_path(DIGIT_MAP_PATH, path, sizeof(path)) < 0)
        return;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            LC_LOG(2, "FAILED: %s not used: %m", DIGIT_MAP_PATH);
        return;
    }
    if (!map_file_trusted(fd)) {
        close(fd);
        return;
    }
    char buf[DIAL_MAP_READ + 1];
    ssize_t got = 0;
    while (got < DIAL_MAP_READ) {
        ssize_t n = read(fd, buf + got, (size_t)(DIAL_MAP_READ - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && got == 0)
                got = -1;
            break;
        }
        got += n;
    }
    close(fd);
    if (got == 0) {
        LC_LOG(4, "No digit map loaded!");
        return;
    }
    if (got < 0)
        LC_LOG(1, "SYS ERROR: %m"); // an empty map that counts as loaded
    else
        parse_dial_plan(buf, (size_t)got, d_plan_b, sizeof(d_plan_b));
    digit_map_loaded = 1;
}

// ---- matching ------------------------------------------------------------------------

// Whether the set "[...]" at p (p[0] is "[") holds c: a listed character
// equal to it, or a range "a-b" holding it (the characters after the smaller
// bound up to the larger; the character before "-" counts as listed). 1 or
// 0 with *next after the "]"; -1 when the set has no "]".
static int set_holds(const char *p, const char *end, char c, const char **next)
{
    const char *close = (const char *)memchr(p + 1, ']', (size_t)(end - p - 1));
    if (!close)
        return -1;
    unsigned char u = (unsigned char)c;
    int hit = 0;
    for (const char *q = p + 1; q < close;) {
        if (q + 2 < close && q[1] == '-') {
            unsigned char a = (unsigned char)q[0], b = (unsigned char)q[2];
            unsigned char lo = a < b ? a : b, hi = a < b ? b : a;
            if (u == a || (u > lo && u <= hi))
                hit = 1;
            q += 3;
        } else {
            if (u == (unsigned char)*q)
                hit = 1;
            q++;
        }
    }
    *next = close + 1;
    return hit;
}

// The full match of a pattern against digits: 1 both used up; 2 through a
// final "." (or ".T"), or a final "T" with no digits left; else 0. With
// `as_prefix`, a pattern without "x" used up while digits are left gives 1.
static int full_match(struct span pat, const char *d, int as_prefix)
{
    const char *p = pat.p, *end = pat.p + pat.n;
    while (*d && p < end && *p != '.') {
        if (*p == '[') {
            const char *next = nullptr;
            if (set_holds(p, end, *d, &next) != 1)
                return 0;
            p = next;
        } else if (*p == 'x' || *p == 'X') {
            p++;
        } else if (*p == *d) {
            p++;
        } else {
            return 0;
        }
        d++;
    }
    if (p == end && !*d)
        return 1;
    if (p < end && *p == '.' && (p + 1 == end || (p + 2 == end && p[1] == 'T')))
        return 2;
    if (p + 1 == end && *p == 'T' && !*d)
        return 2;
    if (as_prefix && p == end && !span_has_x(pat))
        return 1;
    return 0;
}

// A decimal number of a prefix-test set; -1 when there is none.
static long set_number(const char **p, const char *end)
{
    const char *q = *p;
    long n = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        if (n < INT_MAX / 10)
            n = n * 10 + (*q - '0');
        q++;
    }
    if (q == *p)
        return -1;
    *p = q;
    return n;
}

static int prefix_match(struct span pat, const char *d)
{
    const char *p = pat.p, *end = pat.p + pat.n;
    int by_x = 0;
    while (p < end && *d) {
        if (*p == '[') {
            // "[", a number, "-", a number, "]"
            const char *q = p + 1;
            long a = set_number(&q, end);
            if (a < 0 || q >= end || *q != '-')
                return 0;
            q++;
            long b = set_number(&q, end);
            if (b < 0 || q >= end || *q != ']')
                return 0;
            long lo = a < b ? a : b, hi = a < b ? b : a;
            if (*d < '0' || *d > '9' || *d - '0' < lo || *d - '0' > hi)
                return 0;
            p = q + 1;
            by_x = 0;
        } else if (*p == 'x' || *p == 'X') {
            p++;
            by_x = 1;
        } else if (*p == *d) {
            p++;
            by_x = 0;
        } else {
            return 0;
        }
        d++;
    }
    if (by_x)
        return 0;
    return p == end || *p == 'x' || *p == 'X';
}

int matched_prefix(const char *pattern, const char *digits)
{
    if (!pattern || !digits)
        return 0;
    return prefix_match(span_of(pattern), digits);
}

int get_matching_prefix(const char *pattern, const char *number)
{
    if (!pattern || !number)
        return 0;
    return full_match(span_of(pattern), number, 1);
}

// One rule of the completeness test; 1 when the scan ends here (an exact
// match of a rule without "x").
static int match_one(struct fxo_channel *ch, struct span rule, int last, const char *digits, int *result)
{
    struct span pat = pattern_of(rule);
    if (!span_has_x(pat)) {
        if (!last && span_eq(pat, digits)) {
            ch->exact_match = 1;
            ch->prefix_rule[0] = '\0';
            return 1;
        }
        return 0;
    }
    if (prefix_match(pat, digits) == 1)
        span_copy(ch->prefix_rule, sizeof(ch->prefix_rule), pat);
    int m = full_match(pat, digits, 0);
    if (m) {
        LC_LOG(4, "Matched success!");
        *result = m;
        // a rule too long for the override field never completes a number:
        // it is rewritten from the plan on the time-out instead
        if (span_eq(pat, ch->prefix_rule) && rule.n < sizeof(ch->override_rule)) {
            span_copy(ch->matched_rule, sizeof(ch->matched_rule), pat);
            span_copy(ch->override_rule, sizeof(ch->override_rule), rule);
        }
    }
    return 0;
}

int match_dial_rule(struct fxo_channel *ch, const char *digits)
{
    if (!ch || !digits)
        return 0;
    char plan[DIAL_JOINED_LEN];
    get_voip_dial_plan(ch->index, plan, DIAL_PLAN_LEN);
    if (use_load_digit_map()) {
        size_t used = strlen(plan);
        used = put_rules(plan, sizeof(plan), used, "|");
        put_rules(plan, sizeof(plan), used, d_plan_b);
    }
    return dial_plan_complete(ch, plan, digits);
}

int dial_plan_complete(struct fxo_channel *ch, const char *plan, const char *digits)
{
    if (!ch || !plan || !digits)
        return 0;
    int result = 0, last = 0;
    struct span rule;
    for (const char *cur = plan; next_rule(&cur, &rule, &last);) {
        if (rule.n && match_one(ch, rule, last, digits, &result))
            break;
    }
    if (strcmp(ch->matched_rule, ch->prefix_rule) != 0)
        return 0;
    ch->matched_rule[0] = '\0';
    ch->prefix_rule[0] = '\0';
    return result;
}

// ---- rewriting -----------------------------------------------------------------------

// Applies an action: see digits_normal_process.
static int normal_process(char *number, struct span action)
{
    const char *a = action.p, *end = action.p + action.n;
    const char *dash = (const char *)memchr(a, '-', action.n);
    struct span A = {a, 0}, B = {a, 0}, Y = {a, 0};
    int lead = action.n && (a[0] == '-' || a[0] == '+');
    if (dash)
        B = {dash + 1, (size_t)(end - dash - 1)};
    if (action.n && a[0] == '-') {
        const char *plus = (const char *)memchr(B.p, '+', B.n);
        if (plus) {
            Y = {plus + 1, (size_t)(B.p + B.n - plus - 1)};
            B.n = (size_t)(plus - B.p);
        }
    } else {
        struct span before = {a, dash ? (size_t)(dash - a) : action.n};
        const char *plus = (const char *)memchr(before.p, '+', before.n);
        A = before;
        if (plus) {
            A.n = (size_t)(plus - a);
            Y = {plus + 1, (size_t)(before.p + before.n - plus - 1)};
        }
    }
    if ((!lead && !starts_with(number, A)) || (dash && !starts_with(number, B))) {
        LC_LOG(3, "CHECK POINT");
        return -1;
    }
    const char *rest = lead && dash ? number + B.n : number;
    char out[DIAL_NUMBER_LEN];
    size_t y = Y.n < sizeof(out) - 1 ? Y.n : sizeof(out) - 1;
    memcpy(out, Y.p, y);
    snprintf(out + y, sizeof(out) - y, "%s", rest);
    memcpy(number, out, strlen(out) + 1);
    return 0;
}

int digits_normal_process(char *number, const char *action)
{
    if (!number || !action)
        return -1;
    return normal_process(number, span_of(action));
}

static int is_star_cmd(struct span action)
{
    size_t n = sizeof(STAR_CMD_ACTION) - 1;
    return action.n >= n && strncasecmp(action.p, STAR_CMD_ACTION, n) == 0;
}

int star_cmd(const char *, const char *action)
{
    if (!action || !is_star_cmd(span_of(action)))
        return -1;
    LC_LOG(4, "star cmd");
    return DIAL_STAR_CMD;
}

static int apply_rule(char *number, struct span rule)
{
    const char *colon = (const char *)memchr(rule.p, ':', rule.n);
    struct span action = rule;
    if (colon) {
        struct span pat = {rule.p, (size_t)(colon - rule.p)};
        action = {colon + 1, (size_t)(rule.p + rule.n - colon - 1)};
        if (!span_has_x(pat) && !span_has(pat, '[')) {
            if (!starts_with(number, pat))
                return DIAL_NO_RULE;
        } else if (full_match(pat, number, 1) == 0) {
            return DIAL_NO_RULE;
        }
    }
    if (normal_process(number, action) == 0)
        return DIAL_APPLIED;
    if (action.n && (action.p[0] == 'x' || action.p[0] == 'X')) {
        number[0] = '\0';
        return DIAL_APPLIED;
    }
    if (is_star_cmd(action)) {
        LC_LOG(4, "star cmd");
        return DIAL_STAR_CMD;
    }
    return DIAL_NO_RULE;
}

int dial_plan_matching(char *number, const char *plan, const char *override_rule)
{
    const char *rules = override_rule && *override_rule ? override_rule : plan;
    if (!number || !rules || !*rules)
        return DIAL_NO_RULE;
    LC_LOG(4, "dial plan: %s input: %s", rules, number);
    int last = 0;
    struct span rule;
    for (const char *cur = rules; next_rule(&cur, &rule, &last);) {
        if (!rule.n)
            continue; // nothing between two "|": no rule
        int r = apply_rule(number, rule);
        if (r >= 0)
            return r;
    }
    return DIAL_NO_RULE;
}

// ---- star commands -------------------------------------------------------------------

int get_ip_addr(struct fxo_channel *ch, const char *key, const char *lang)
{
    if (!ch || !key)
        return -1;
    const char *addr;
    if (strcmp(key, "@eth0_ip") == 0) {
        addr = getsyscfg("@ppp0_ip");
        if (!addr || !*addr) {
            const char *dev = getsyscfg("LAN_PORT_DEV");
            addr = dev && *dev ? get_syscfg("@%s_ip", dev) : nullptr;
        }
    } else {
        addr = getsyscfg(key);
    }
    if (!addr || !*addr)
        addr = "0";
    const char *l = lang && *lang ? lang : getsyscfg("LANG");
    snprintf(ch->audio.lang, sizeof(ch->audio.lang), "%s", l ? l : "");
    return dsp_play_digit(&ch->audio, addr);
}

int handle_star_cmd(struct fxo_channel *ch, char *number)
{
    if (!ch || !number)
        return 0;
    for (const struct star_command &c : STAR_COMMANDS) {
        if (strcmp(number, c.number) == 0) {
            get_ip_addr(ch, c.key, c.lang);
            return DIAL_STAR_CMD;
        }
    }
    return 0;
}
