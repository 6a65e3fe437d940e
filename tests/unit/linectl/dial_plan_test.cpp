// Dial plans: the completeness test digit by digit, the rewriting by rules
// and actions, the pattern tests, the plans built from the store, and the
// digit map with its conversion and the checks on the file it comes from.
#include "chan_root.h"

#include "dial_plan.h"
#include "fxo_channel.h"
#include "lc_app.h"
#include "shared/param_name.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A store and, optionally, a digit map file under a private root; the map is
// emptied again at the end so no other test sees it.
class dial_plan : public chan_root {
protected:
    struct fxo_channel ch {};

    void SetUp() override
    {
        // GW_ROOT has to be set before the load below. The new root holds no map file yet, so that
        // load leaves the map empty.
        chan_root::SetUp();
        app_init(0, nullptr, 0, "dial_plan_test");
        load_digit_map();
    }

    void TearDown() override
    {
        // The loaded map lives in the program's memory, so deleting the file is not enough: a load
        // that finds nothing empties it. Both steps come before the base teardown, which unsets
        // GW_ROOT and would make the load look outside the private root.
        unlink((root + "/tmp/digit_map").c_str());
        load_digit_map();
        chan_root::TearDown();
    }

    void map_file(const std::string &text, mode_t mode = 0644)
    {
        put_file("/tmp/digit_map", text);
        // The mode is set explicitly because the one given at creation depends on the umask, and a
        // map that others may write is not loaded.
        chmod((root + "/tmp/digit_map").c_str(), mode);
    }

    // Keys the digits one by one; the results of the completeness test.
    std::string key_in(const std::string &digits)
    {
        // Each call gets the whole number so far, not just the new digit: "912" is tested as "9",
        // "91" and "912". One result character is added per digit, so "0001" means that the fourth
        // digit completed the number.
        std::string got, so_far;
        for (char c : digits) {
            so_far += c;
            got += (char)('0' + match_dial_rule(&ch, so_far.c_str()));
        }
        return got;
    }
};

// ---- the completeness test -------------------------------------------------------------

struct match_case {
    // The name becomes part of the test's name, and one test also compares it to decide whether
    // the store gets a certain key.
    const char *name;
    const char *line_map;  // "L1_V_DIGIT_MAP"
    const char *file;      // "/tmp/digit_map", null: none
    const char *digits;    // keyed one by one
    const char *results;   // match_dial_rule after each digit
    const char *override;  // the override rule at the end
    int exact;             // the exact-match flag at the end
};

// In the results 0 means that more digits are needed, 1 that a rule is complete and 2 that it
// ended in "." or "T". For "0[1-9]x." the digits 0 and 5 only cover the beginning, and the 1 taken
// by "x" gives the 2. The map line "21, 8" becomes "021" and eight "x", eleven digits in all, so
// its 1 stands at the eleventh place. The same literal rule sets the exact-match flag when another
// rule follows it, but not as the last one.
const match_case MATCH_CASES[] = {
    // a rule completes once its literal beginning was typed and all of it matched
    {"four_digits_complete_at_the_fourth", "9xxx", nullptr, "9123", "0001", "9xxx", 0},
    {"capital_x", "9XXX", nullptr, "9123", "0001", "9XXX", 0},
    {"unknown_never_completes", "9xxx", nullptr, "56", "00", "", 0},
    {"five_digits_do_not_match_four", "9xxx", nullptr, "91234", "00010", "9xxx", 0},
    // a set in the rule; the final "." takes whatever follows (result 2)
    {"set_and_dot", "9xxx|0[1-9]x.", nullptr, "051", "002", "0[1-9]x.", 0},
    {"set_refuses_zero", "9xxx|0[1-9]x.", nullptr, "001", "000", "", 0},
    {"final_t_ends_the_number", "1xxT", nullptr, "123", "002", "1xxT", 0},
    // the built-in star rule comes before the line's own
    {"star_rule_built_in", "9xxx", nullptr, "*01", "001", "*xx:star_cmd", 0},
    // a rule without "x" never completes: equal digits stop the scan
    {"literal_rule_sets_exact_match", "110|9xxx", nullptr, "110", "000", "", 1},
    {"last_literal_rule_is_not_tested", "9xxx|110", nullptr, "110", "000", "", 0},
    // rules of the loaded map come after the line's plan
    {"map_rule_completes", "9xxx", "21, 8\n", "02112345678", "00000000001", "021xxxxxxxx:", 0},
    {"map_not_in_use_without_the_key", "9xxx", "21, 8\n", "0211234567", "0000000000", "", 0},
};

// dial_plan is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class match_table : public dial_plan, public ::testing::WithParamInterface<match_case> {};

TEST_P(match_table, completes_as_the_rules_say)
{
    const match_case &c = GetParam();
    std::map<std::string, std::string> keys = {{"L1_V_DIGIT_MAP", c.line_map}};
    // One row has a map file but no key: the file is loaded all the same and must then have no
    // effect on the completeness test.
    if (c.file && strcmp(c.name, "map_not_in_use_without_the_key") != 0)
        keys["USE_LOADED_DIGIT_MAP"] = "1";
    store(keys);
    if (c.file) {
        map_file(c.file);
        // The load done in SetUp ran before this file existed, so the map has to be loaded again.
        load_digit_map();
    }
    // Keying in the digits fills the fields of ch that the next two checks read, so it has to come
    // first.
    EXPECT_EQ(key_in(c.digits), c.results);
    EXPECT_STREQ(ch.override_rule, c.override);
    EXPECT_EQ(ch.exact_match, c.exact);
}

INSTANTIATE_TEST_SUITE_P(dial_plan, match_table, ::testing::ValuesIn(MATCH_CASES),
                         param_name());

TEST_F(dial_plan, prefix_rule_is_kept_between_digits_until_complete)
{
    store({{"L1_V_DIGIT_MAP", "9xxx|0[1-9]x."}});
    // The digit "9" covers all that stands before the first "x" of "9xxx", so the rule is
    // remembered as the prefix rule. On completion it moves to override_rule, and the prefix and
    // matched rules are cleared.
    EXPECT_EQ(match_dial_rule(&ch, "9"), 0);
    EXPECT_STREQ(ch.prefix_rule, "9xxx");
    EXPECT_EQ(match_dial_rule(&ch, "91"), 0);
    EXPECT_STREQ(ch.prefix_rule, "9xxx");
    EXPECT_EQ(match_dial_rule(&ch, "9123"), 1);
    EXPECT_STREQ(ch.prefix_rule, "");
    EXPECT_STREQ(ch.matched_rule, "");
    EXPECT_STREQ(ch.override_rule, "9xxx");
    // Clears what the first number left behind, as a new call would start with an empty record.
    memset(&ch, 0, sizeof(ch));
    // For "0[1-9]x." the beginning includes the set, so "0" alone remembers nothing and "05" does.
    EXPECT_EQ(match_dial_rule(&ch, "0"), 0);
    EXPECT_STREQ(ch.prefix_rule, "");
    EXPECT_EQ(match_dial_rule(&ch, "05"), 0);
    EXPECT_STREQ(ch.prefix_rule, "0[1-9]x.");
}

// The loaded map can fill its whole 8191 characters: the line's own plan
// after it still takes part whole, for the completeness test and for the
// rewriting.
TEST_F(dial_plan, a_full_map_never_cuts_the_lines_plan)
{
    // Each line, such as "1100,60", takes 8 bytes and turns into "01100", sixty "x" and ":|",
    // which is 67 characters. The 500 lines would need 33500, but only 122 whole rules fit into
    // 8191, giving 8174; hence the check for more than 8100 below.
    std::string file;
    for (int i = 0; file.size() < 4000; i++)
        file += "1" + std::to_string(100 + i % 800) + ",60\n";
    map_file(file);
    store({{"L1_V_DIGIT_MAP", "9xxx:-9"}, {"USE_LOADED_DIGIT_MAP", "1"}});
    load_digit_map();
    ASSERT_TRUE(use_load_digit_map());
    ASSERT_GT(strlen(get_digit_map()), 8100u);
    EXPECT_EQ(key_in("9123"), "0001");
    // The joined plan needs the larger buffer, because the line's own plan is added to a map that
    // may already be full.
    std::vector<char> plan(DIAL_JOINED_LEN);
    voip_dial_plan(0, plan.data(), plan.size());
    std::string p(plan.data());
    // The 21 characters are the separating bar, the 12 of the star rule, another bar and the 7 of
    // "9xxx:-9"; if any of the line's plan had been cut, this ending would differ.
    EXPECT_EQ(p.substr(p.size() - 21), "|*xx:star_cmd|9xxx:-9");
    char number[DIAL_NUMBER_LEN] = "9123";
    // The map's rules all begin with 0, so none of them takes "9123"; the line's rule does and
    // strips the 9.
    EXPECT_EQ(dial_plan_matching(number, plan.data(), ""), DIAL_APPLIED);
    EXPECT_STREQ(number, "123");
}

// ---- the rewriting ----------------------------------------------------------------------

struct rewrite_case {
    // The number is rewritten in place, and after is what the buffer must hold then; for
    // DIAL_NO_RULE that is the number unchanged.
    const char *name;
    const char *number;
    const char *plan;
    const char *override;
    int result;
    const char *after;
};

// In "9xx:-9+00" the part after "-" is removed first and the part after "+" is put in front: 912
// becomes 12, then 0012. In "01+9" the 01 is a condition and stays in the number, so 0123 becomes
// 90123. An action that cannot be carried out, such as "-8" on 912, does not end the search, and
// the next rule is tried. An empty action still counts as applied and so does end it.
const rewrite_case REWRITE_CASES[] = {
    // the actions
    {"minus_strips", "912", "9xx:-9", "", DIAL_APPLIED, "12"},
    {"minus_plus_replaces", "912", "9xx:-9+00", "", DIAL_APPLIED, "0012"},
    {"plus_adds", "912", "+0", "", DIAL_APPLIED, "0912"},
    {"x_empties", "912", "9xx:x", "", DIAL_APPLIED, ""},
    {"prefix_plus_requires_the_prefix", "0123", "01+9", "", DIAL_APPLIED, "90123"},
    {"prefix_plus_without_the_prefix", "0223", "01+9", "", DIAL_NO_RULE, "0223"},
    {"minus_without_the_prefix", "512", "-9", "", DIAL_NO_RULE, "512"},
    {"empty_action_changes_nothing", "912", "9xx:", "", DIAL_APPLIED, "912"},
    {"star_cmd", "*01", "*xx:star_cmd|9xx:-9", "", DIAL_STAR_CMD, "*01"},
    {"star_cmd_any_case", "*01", "*xx:STAR_CMD", "", DIAL_STAR_CMD, "*01"},
    // which rule applies
    {"literal_pattern_is_a_prefix", "800555", "800:-800", "", DIAL_APPLIED, "555"},
    {"literal_pattern_not_begun", "700", "800:-800", "", DIAL_NO_RULE, "700"},
    {"set_pattern_as_prefix", "051", "0[1-9]:+9", "", DIAL_APPLIED, "9051"},
    {"dot_pattern", "0123", "0x.:-0", "", DIAL_APPLIED, "123"},
    {"first_applying_rule_wins", "912", "8xx:-8|9xx:-9|9xx:x", "", DIAL_APPLIED, "12"},
    {"failed_action_tries_the_next", "912", "9xx:-8|9xx:-9", "", DIAL_APPLIED, "12"},
    {"override_wins_over_the_plan", "912", "9xx:-9", "9xx:+1", DIAL_APPLIED, "1912"},
    {"empty_rules_are_none", "912", "||9xx:-9|", "", DIAL_APPLIED, "12"},
    {"no_rules", "912", "", "", DIAL_NO_RULE, "912"},
    {"no_rule_matches", "912", "8xx:-8|9x:-9", "", DIAL_NO_RULE, "912"},
    // rules made from the digit map
    {"map_rule_21_8", "02112345678", "021xxxxxxxx:|", "", DIAL_APPLIED, "02112345678"},
    {"map_rule_0755_7", "07551234567", "0755xxxxxxx:|9xxx:-9", "", DIAL_APPLIED, "07551234567"},
};

class rewrite_table : public dial_plan, public ::testing::WithParamInterface<rewrite_case> {};

TEST_P(rewrite_table, rewrites_as_the_rules_say)
{
    const rewrite_case &c = GetParam();
    // The number is copied into a buffer of full size, because the rewriting works in place and
    // may make it longer than the text in the table.
    char number[DIAL_NUMBER_LEN];
    snprintf(number, sizeof(number), "%s", c.number);
    EXPECT_EQ(dial_plan_matching(number, c.plan, c.override), c.result);
    EXPECT_STREQ(number, c.after);
}

INSTANTIATE_TEST_SUITE_P(dial_plan, rewrite_table, ::testing::ValuesIn(REWRITE_CASES),
                         param_name());

TEST_F(dial_plan, rewritten_number_is_cut_to_127_characters)
{
    char number[DIAL_NUMBER_LEN];
    snprintf(number, sizeof(number), "%s", std::string(100, '5').c_str());
    // The rule puts 100 zeros before 100 fives. Of these 200 characters 127 remain, the zeros and
    // 27 fives, so the cut is made at the end of the number.
    std::string rule = "+" + std::string(100, '0');
    EXPECT_EQ(dial_plan_matching(number, rule.c_str(), ""), DIAL_APPLIED);
    EXPECT_EQ(strlen(number), 127u);
    EXPECT_EQ(std::string(number, 100), std::string(100, '0'));
    // a prefix longer than the number holds no rule
    snprintf(number, sizeof(number), "12");
    // The prefix "123" is longer than the number "12", so the comparison must stop at the number's
    // end, report -1 and leave the number as it was.
    EXPECT_EQ(digits_normal_process(number, "123+4"), -1);
    EXPECT_STREQ(number, "12");
}

// ---- the pattern tests ------------------------------------------------------------------

struct pattern_case {
    const char *pattern;
    const char *digits;
    int prefix;   // matched_prefix
    // Here 0 is no match, 1 a match of the whole pattern and 2 a match that ended in "." or "T".
    int matching; // get_matching_prefix
};

// For "9xxx" the prefix test holds at "9" and no longer at "91", while the full match needs all
// four digits; a fifth makes it fail. With a final "." the number may go on, but with a final "T"
// it may not: "1xxT" takes 123 and refuses 1234. The "x" is not limited to digits, as "bz" matches
// "[a-c]x". A set without "-" and "]" in their places matches nothing.
const pattern_case PATTERN_CASES[] = {
    {"9xxx", "9", 1, 0},
    {"9xxx", "91", 0, 0},
    {"9xxx", "9123", 0, 1},
    {"9xxx", "91234", 0, 0},
    {"0[1-9]x.", "0", 0, 0},
    {"0[1-9]x.", "05", 1, 0},
    {"0[1-9]x.", "051", 0, 2},
    {"0[1-9]x.", "0512345", 0, 2},
    {"0[1-9]x.T", "0512", 0, 2},
    {"1xxT", "123", 0, 2},
    {"1xxT", "1234", 0, 0},
    {"[1-9]x", "1", 1, 0},
    {"[1-9]x", "91", 0, 1},
    {"[9-1]x", "5", 1, 0},       // prefix-test bounds in either order
    {"[5-5]x", "5", 1, 0},
    {"[5-5]x", "6", 0, 0},
    {"[1x", "1", 0, 0},          // no "-"
    {"[1-3x", "1", 0, 0},        // no "]"
    {"[135]x", "31", 0, 1},      // listed characters
    {"[a-c]x", "bz", 0, 1},
    {"110", "110", 1, 1},
    {"110", "1105", 1, 1},       // no "x": used as a prefix when rewriting
    {"9x5", "915", 1, 1},
};

class pattern_table : public ::testing::TestWithParam<pattern_case> {};

TEST_P(pattern_table, prefix_and_full_match)
{
    const pattern_case &c = GetParam();
    EXPECT_EQ(matched_prefix(c.pattern, c.digits), c.prefix);
    EXPECT_EQ(get_matching_prefix(c.pattern, c.digits), c.matching);
}

INSTANTIATE_TEST_SUITE_P(dial_plan, pattern_table, ::testing::ValuesIn(PATTERN_CASES),
                         [](const auto &i) {
                             // gtest accepts only letters, digits and underscores in a test name,
                             // so the other pattern characters are replaced. The index at the end
                             // keeps names apart when two patterns turn into the same text.
                             std::string n = std::string(i.param.pattern) + "_" + i.param.digits;
                             for (char &c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n + "_" + std::to_string(i.index);
                         });

// ---- plans from the store ---------------------------------------------------------------

struct plan_case {
    // The store is written with exactly these keys, so whatever a row leaves out is absent and not
    // inherited from another row.
    const char *name;
    std::map<std::string, std::string> keys;
    const char *pstn; // get_pstn_dial_plan of line 1
};

const plan_case PLAN_CASES[] = {
    {"line_plan_alone", {{"L1_P_DIGIT_MAP", "9xx:-9"}}, "9xx:-9"},
    {"defaults_only_for_h323", {{"L1_P_DIGIT_MAP", "9xx:-9"}, {"ENDPOINT_TYPE", "SIP"}, {"H323_PHONE_NUM", "800"},
                                {"H323_CONFIG_MODE", "SINGLE_MODE"}}, "9xx:-9"},
    {"single_mode", {{"L1_P_DIGIT_MAP", "9xx:-9"}, {"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "SINGLE_MODE"},
                     {"H323_PHONE_NUM", "800"}, {"H323_GW_PREFIX", "55"}}, "9xx:-9|800:-800|55:-55|"},
    {"line_plan_ending_in_bar", {{"L1_P_DIGIT_MAP", "9xx:-9|"}, {"ENDPOINT_TYPE", "H323"},
                                 {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", "800"}},
     "9xx:-9|800:-800|"},
    {"line_mode", {{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "LINE_MODE"}, {"H323_LINE1_NUMBER", "71"},
                   {"H323_LINE1_GW_PREFIX", ""}, {"H323_LINE2_NUMBER", "72"}}, "71:-71|"},
    {"group_mode", {{"ENDPOINT_TYPE", "H323"}, {"H323_L1_IN_G2", "1"}, {"H323_L1_IN_G3", "0"},
                    {"H323_GROUP2_NUMBER", "62"}, {"H323_GROUP2_GW_PREFIX", "9"}, {"H323_GROUP3_NUMBER", "63"}},
     "62:-62|9:-9|"},
};

class plan_table : public dial_plan, public ::testing::WithParamInterface<plan_case> {};

TEST_P(plan_table, pstn_plan_with_default_rules)
{
    store(GetParam().keys);
    char plan[DIAL_PLAN_LEN];
    get_pstn_dial_plan(0, plan, sizeof(plan));
    EXPECT_STREQ(plan, GetParam().pstn);
}

INSTANTIATE_TEST_SUITE_P(dial_plan, plan_table, ::testing::ValuesIn(PLAN_CASES),
                         param_name());

TEST_F(dial_plan, voip_plan_starts_with_the_star_rule)
{
    store({{"L2_V_DIGIT_MAP", "9xxx"}});
    char plan[DIAL_PLAN_LEN];
    get_voip_dial_plan(1, plan, sizeof(plan));
    EXPECT_STREQ(plan, "*xx:star_cmd|9xxx");
    get_voip_dial_plan(0, plan, sizeof(plan));
    EXPECT_STREQ(plan, "*xx:star_cmd|");
}

// A line's plan longer than 255 characters keeps its whole rules only: a
// rule cut in half would complete or rewrite numbers it was not written for.
TEST_F(dial_plan, long_line_plan_keeps_whole_rules)
{
    // Each rule is 15 characters long, so the loop stops at 20 rules, or 300 characters, well
    // above the limit.
    std::string rules;
    while (rules.size() < 300)
        rules += "9xxxxxxxxxx:-9|";
    store({{"L1_V_DIGIT_MAP", rules}});
    char plan[DIAL_PLAN_LEN];
    get_voip_dial_plan(0, plan, sizeof(plan));
    std::string p(plan);
    EXPECT_LE(p.size(), 255u);
    EXPECT_EQ(p.back(), '|');
    EXPECT_EQ(p.substr(0, 13), "*xx:star_cmd|");
    // After the 13 characters of the star rule and its bar only whole rules may follow. For
    // example 13 + 16 * 15 = 253 still fits into 255, and one more rule would make 268.
    EXPECT_EQ((p.size() - 13) % 15, 0u);
}

// ---- the digit map ----------------------------------------------------------------------

struct map_case {
    const char *name;
    // A std::string and not a plain pointer, so that a text with a NUL inside keeps its full
    // length.
    std::string text;
    std::string rules;
};

// A leading zero is added unless the prefix already has one: 21 becomes 021, 0755 stays. Counts
// are read with C prefixes, so "010" is octal and gives eight "x", and a negative or missing count
// gives none. In the row with the NUL the literal is split because "\031" would be read as a
// single octal escape; its 11 bytes are 6 up to the NUL and 5 after it. With the huge count the
// line "31,2" after it is not converted either.
const map_case MAP_CASES[] = {
    {"prefix_and_count", "21, 8", "021xxxxxxxx:|"},
    {"prefix_with_zero", "0755,7\n", "0755xxxxxxx:|"},
    {"two_lines", "21, 8\n0755,7\n", "021xxxxxxxx:|0755xxxxxxx:|"},
    {"prefix_cut_at_its_space", "  21 junk, 3", "021xxx:|"},
    {"count_in_hex", "21,0x3", "021xxx:|"},
    {"count_in_octal", "21,010", "021xxxxxxxx:|"},
    {"negative_count", "21,-5", "021:|"},
    {"no_count", "21,", "021:|"},
    {"line_copied", "9xxx|\n", "9xxx|"},
    // a copied line without "|" runs together with the next rule
    {"line_runs_together", "9xxx\n0,1\n", "9xxx0x:|"},
    {"text_ends_at_nul", std::string("21,2\n\0" "31,2\n", 11), "021xx:|"},
    // a count that cannot fit drops its rule and ends the map; no loop
    {"huge_count", "1,2\n21, 99999999999999999999\n31,2", "01xx:|"},
    {"huge_hex_count", "21,0xffffffffffffffff", ""},
};

class map_table : public dial_plan, public ::testing::WithParamInterface<map_case> {};

TEST_P(map_table, converts_lines_to_rules)
{
    const map_case &c = GetParam();
    char out[DIAL_MAP_LEN];
    // The size is passed along with the text, so the parser itself has to stop at a NUL inside it.
    // The result is the length of the rules without their terminator.
    int n = parse_dial_plan(c.text.data(), c.text.size(), out, sizeof(out));
    EXPECT_EQ(std::string(out), c.rules);
    EXPECT_EQ(n, (int)c.rules.size());
}

INSTANTIATE_TEST_SUITE_P(dial_plan, map_table, ::testing::ValuesIn(MAP_CASES),
                         param_name());

TEST_F(dial_plan, converted_map_stops_at_8191_with_whole_rules)
{
    // Each 7-byte line makes a rule of 105 characters, so the 572 lines would need 60060, far more
    // than the buffer holds.
    std::string text;
    while (text.size() < 4000)
        text += "12,100\n";
    char out[DIAL_MAP_LEN];
    int n = parse_dial_plan(text.data(), text.size(), out, sizeof(out));
    EXPECT_LE(n, 8191);
    EXPECT_EQ((size_t)n, strlen(out));
    EXPECT_EQ(n % 105, 0); // "012", 100 "x", ":|"
    // 8191 / 105 is 78, so 78 rules take 8190 characters; the one character left over must stay
    // unused and not hold the start of another rule.
    EXPECT_EQ(n / 105, 8191 / 105);
}

TEST_F(dial_plan, map_loaded_once_from_a_private_file)
{
    store({{"USE_LOADED_DIGIT_MAP", "1"}});
    map_file("21, 8\n");
    load_digit_map();
    // Two things must hold for this to be 1: a map has been loaded and the key is set in the
    // store.
    EXPECT_EQ(use_load_digit_map(), 1);
    EXPECT_STREQ(get_digit_map(), "021xxxxxxxx:|");
    // changing the file later changes nothing
    map_file("31, 2\n");
    EXPECT_STREQ(get_digit_map(), "021xxxxxxxx:|");
    // The key is looked up again at each question, so removing it switches the map off without
    // another load.
    store({});
    EXPECT_EQ(use_load_digit_map(), 0);
}

TEST_F(dial_plan, missing_or_empty_map_is_not_loaded)
{
    store({{"USE_LOADED_DIGIT_MAP", "1"}});
    // No file exists at this point; the second half of the test repeats the load with a file of
    // zero bytes.
    load_digit_map();
    EXPECT_EQ(use_load_digit_map(), 0);
    map_file("");
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    load_digit_map();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No digit map loaded!"), std::string::npos) << err;
    EXPECT_EQ(use_load_digit_map(), 0);
}

// Files anyone but root or this program could have written are not taken.
struct unsafe_case {
    const char *name;
    // A plain function pointer, so the lambdas below can capture nothing and get the root as an
    // argument.
    void (*make)(const std::string &root);
};

void write_map(const std::string &path, mode_t mode)
{
    FILE *f = fopen(path.c_str(), "w");
    fputs("21, 8\n", f);
    fclose(f);
    // Set after writing, because the umask could remove the very write bits that a case is about.
    chmod(path.c_str(), mode);
}

// Wherever a regular file is written its content is a valid map, so only its mode, owner or kind
// can be the reason to refuse it. The target of the symlink has the accepted mode 0644, which
// shows that the link itself is refused. Opening a FIFO for reading normally blocks until a writer
// comes, so the loader must not wait on that one.
const unsafe_case UNSAFE_CASES[] = {
    {"group_writable", [](const std::string &r) { write_map(r + "/tmp/digit_map", 0664); }},
    {"world_writable", [](const std::string &r) { write_map(r + "/tmp/digit_map", 0646); }},
    {"symlink", [](const std::string &r) {
         write_map(r + "/etc/map", 0644);
         ASSERT_EQ(symlink((r + "/etc/map").c_str(), (r + "/tmp/digit_map").c_str()), 0);
     }},
    {"fifo", [](const std::string &r) { ASSERT_EQ(mkfifo((r + "/tmp/digit_map").c_str(), 0600), 0); }},
    {"directory", [](const std::string &r) { ASSERT_EQ(mkdir((r + "/tmp/digit_map").c_str(), 0755), 0); }},
    {"other_owner", [](const std::string &r) {
         write_map(r + "/tmp/digit_map", 0644);
         // Only root may give a file away; the test skips this case for other users before it gets
         // here.
         if (geteuid() == 0) {
             ASSERT_EQ(chown((r + "/tmp/digit_map").c_str(), 65534, 65534), 0);
         }
     }},
};

class unsafe_map : public dial_plan, public ::testing::WithParamInterface<unsafe_case> {};

TEST_P(unsafe_map, is_ignored_with_a_log_line)
{
    if (strcmp(GetParam().name, "other_owner") == 0 && geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    store({{"USE_LOADED_DIGIT_MAP", "1"}});
    // SetUp has already loaded an empty map, so the file made here is first seen by the load
    // below.
    GetParam().make(root);
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    load_digit_map();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(use_load_digit_map(), 0);
    // The map must be empty as well as not in use, so nothing of the refused file is kept.
    EXPECT_STREQ(get_digit_map(), "");
    EXPECT_NE(err.find("/tmp/digit_map"), std::string::npos) << err;
    // The unlink in TearDown cannot remove a directory, so the directory case is cleared here; for
    // the other kinds rmdir simply fails and TearDown removes them.
    rmdir((root + "/tmp/digit_map").c_str());
}

INSTANTIATE_TEST_SUITE_P(dial_plan, unsafe_map, ::testing::ValuesIn(UNSAFE_CASES),
                         param_name());

} // namespace
