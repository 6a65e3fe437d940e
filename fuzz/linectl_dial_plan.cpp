// Fuzzes the digit-map conversion, the completeness test digit by digit and
// the rewriting by rules and actions. The input is four parts separated by
// NUL bytes: digit-map text, plan, override rule, digits.
#include "dial_plan.h"
#include "fxo_channel.h"
#include "lc_app.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Takes the text up to the next NUL and moves p past that NUL. With no NUL left the part runs to
// end, and later calls give empty strings: "12", NUL, "3" yields "12", "3", "", "".
static std::string take_part(const uint8_t *&p, const uint8_t *end)
{
    const uint8_t *nul = (const uint8_t *)memchr(p, 0, (size_t)(end - p));
    const uint8_t *e = nul ? nul : end;
    std::string part((const char *)p, (size_t)(e - p));
    p = nul ? nul + 1 : end;
    return part;
}

static void check_field(const char *field, size_t size)
{
    // strnlen returns size when the array holds no NUL, so an unterminated field traps here.
    if (strnlen(field, size) >= size)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready;
    if (!ready) {
        set_debug_level(0);
        ready = 1;
    }
    const uint8_t *p = data, *end = data + size;
    std::string map_text = take_part(p, end);
    std::string plan = take_part(p, end).substr(0, DIAL_JOINED_LEN / 2);
    // One byte less than the array, so that the memcpy of size() + 1 bytes below still fits with
    // its NUL; the digits are cut likewise for number.
    std::string override_rule = take_part(p, end).substr(0, FXO_RULE_LEN - 1);
    std::string digits = take_part(p, end).substr(0, DIAL_NUMBER_LEN - 1);

    static char map[DIAL_MAP_LEN];
    int n = parse_dial_plan(map_text.data(), map_text.size(), map, sizeof(map));
    // The returned length must match the text really in map, terminator within the array.
    if (n < 0 || (size_t)n != strnlen(map, sizeof(map)) || n >= DIAL_MAP_LEN)
        __builtin_trap();
    std::string joined = plan + "|" + map;

    static struct fxo_channel ch;
    // ch is static, so rules left by the previous input are cleared to keep each run reproducible
    // on its own.
    memset(ch.prefix_rule, 0, sizeof(ch.prefix_rule));
    memset(ch.matched_rule, 0, sizeof(ch.matched_rule));
    memcpy(ch.override_rule, override_rule.c_str(), override_rule.size() + 1);
    ch.exact_match = 0;
    // Digits "123" are tested as "1", "12", "123" on the same ch, so state carries from one step
    // to the next; empty digits skip the loop.
    for (size_t i = 1; i <= digits.size(); i++) {
        int r = dial_plan_complete(&ch, joined.c_str(), digits.substr(0, i).c_str());
        if (r < 0 || r > 2)
            __builtin_trap();
        check_field(ch.prefix_rule, sizeof(ch.prefix_rule));
        check_field(ch.matched_rule, sizeof(ch.matched_rule));
        check_field(ch.override_rule, sizeof(ch.override_rule));
    }

    char number[DIAL_NUMBER_LEN];
    memcpy(number, digits.c_str(), digits.size() + 1);
    int r = dial_plan_matching(number, joined.c_str(), ch.override_rule);
    if (r != DIAL_NO_RULE && r != DIAL_APPLIED && r != DIAL_STAR_CMD)
        __builtin_trap();
    check_field(number, sizeof(number));
    // Restores the dialled digits, since the matching call works on number in place.
    memcpy(number, digits.c_str(), digits.size() + 1);
    digits_normal_process(number, plan.c_str());
    check_field(number, sizeof(number));

    int m = matched_prefix(plan.c_str(), digits.c_str());
    int g = get_matching_prefix(plan.c_str(), digits.c_str());
    if (m < 0 || m > 1 || g < 0 || g > 2)
        __builtin_trap();
    return 0;
}
