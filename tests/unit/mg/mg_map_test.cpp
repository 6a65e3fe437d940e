/*
 * Checks the codec mapping table, the parser for preference strings and the format list built with
 * them. Lookups by SDP name, gateway name and payload type lead to rows of one shared table. Those
 * rows carry state: mg_map_take marks a row as used and records the matched name, so a build has
 * to start with mg_map_reset. The format list refers to built-in rows, and freeing it leaves them
 * in place for the next list.
 */
#include "mg/mg_map.h"
#include "runtime/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct find_case {
    // An SDP name in one test and a gateway name in another; both identify the row they expect by
    // its SDP name.
    const char *text;
    const char *want_sdp; // null: no row
};

TEST(mg_map, find_by_sdp_is_a_prefix_ignoring_case)
{
    // The row's name has to be a prefix of the text, not the reverse: "G729/8000/1" starts with
    // "G729/8000", while "G729a/8000" differs at the fifth character. Empty text therefore finds
    // nothing.
    const find_case rows[] = {
        {"pcma/8000", "PCMA/8000"},
        {"PCMU/8000", "PCMU/8000"},
        {"G729/8000/1", "G729/8000"},
        {"G729a/8000", nullptr},
        {"gsm/8000", "GSM/8000"},
        {"G723/8000", "G723/8000"},
        {"telephone-event/8000", nullptr},
        {"", nullptr},
    };
    for (const find_case &r : rows) {
        mg_item *it = find_mg_item_by_sdp(r.text);
        if (!r.want_sdp) {
            EXPECT_EQ(it, nullptr) << r.text;
            continue;
        }
        ASSERT_NE(it, nullptr) << r.text;
        EXPECT_STREQ(it->sdp_name, r.want_sdp) << r.text;
    }
    EXPECT_EQ(find_mg_item_by_sdp(nullptr), nullptr);
}

TEST(mg_map, find_by_gateway_name_is_a_prefix_with_case)
{
    // Here too the text may run on after the row's name, so "g729ab" and "g729a" share a row.
    // "g72" is too short to match, and "G729" fails on case.
    const find_case rows[] = {
        {"g729ab", "G729/8000"},
        {"g729a", "G729/8000"},
        {"g7231", "G723/8000"},
        {"ulaw", "PCMU/8000"},
        {"alaw", "PCMA/8000"},
        {"gsm-efr", "GSM/8000"},
        {"G729", nullptr},
        {"ULAW", nullptr},
        {"t38fax", nullptr},
        {"g72", nullptr},
    };
    for (const find_case &r : rows) {
        mg_item *it = find_mg_item_by_mg(r.text);
        if (!r.want_sdp) {
            EXPECT_EQ(it, nullptr) << r.text;
            continue;
        }
        ASSERT_NE(it, nullptr) << r.text;
        EXPECT_STREQ(it->sdp_name, r.want_sdp) << r.text;
    }
}

TEST(mg_map, find_by_payload_type)
{
    const struct {
        int pt;
        const char *want;
    } rows[] = {{0, "PCMU/8000"}, {3, "GSM/8000"}, {4, "G723/8000"}, {8, "PCMA/8000"},
                {18, "G729/8000"}, {101, nullptr}, {-1, nullptr}};
    for (const auto &r : rows) {
        mg_item *it = find_mg_item_by_pt(r.pt);
        if (!r.want) {
            EXPECT_EQ(it, nullptr) << r.pt;
            continue;
        }
        ASSERT_NE(it, nullptr) << r.pt;
        EXPECT_STREQ(it->sdp_name, r.want) << r.pt;
    }
}

TEST(mg_map, first_format_of_a_family_wins)
{
    mg_map_reset();
    std::vector<int> pts;
    // "g729a" leads to the row "g729ab" has already taken, so it yields null, and "opus" has no
    // row. That leaves 0, 18 and 8 in the order of the names.
    for (const char *name : {"ulaw", "g729ab", "g729a", "alaw", "opus"}) {
        mg_item *it = mg_map_take(name);
        if (it)
            pts.push_back(it->payload_type);
    }
    EXPECT_EQ(pts, std::vector<int>({0, 18, 8}));
    EXPECT_STREQ(find_mg_item_by_pt(18)->matched_name, "g729ab");
    EXPECT_EQ(find_mg_item_by_pt(18)->used, 1);
    EXPECT_EQ(find_mg_item_by_pt(3)->used, 0);

    // the next build starts afresh and replaces the matched name
    mg_map_reset();
    EXPECT_EQ(find_mg_item_by_pt(18)->used, 0);
    ASSERT_NE(mg_map_take("g729a"), nullptr);
    EXPECT_STREQ(find_mg_item_by_pt(18)->matched_name, "g729a");
    // The table is shared by the whole program, so the test hands it on without marks.
    mg_map_reset();
}

std::vector<std::string> tokens(const char *text)
{
    std::vector<std::string> out;
    const char *pos = text;
    const char *tok;
    // The same variable gives the start and receives the place to go on from. Tokens are copied
    // into strings before the next call.
    while ((tok = next_codec_token(pos, &pos)) != nullptr)
        out.push_back(tok);
    return out;
}

TEST(mg_map, preference_tokens)
{
    typedef std::vector<std::string> v;
    // Blanks, a comma or a colon separate tokens, also combined as in " : ". Another character
    // such as ";" ends the list, and so does a second comma: "a_b-c!d,,e" gives one token.
    const struct {
        const char *text;
        v want;
    } rows[] = {
        {"g729, ulaw : alaw gsm", v({"g729", "ulaw", "alaw", "gsm"})},
        {"g729;ulaw", v({"g729"})},
        {"  ", v()},
        {"", v()},
        {"a_b-c!d,,e", v({"a_b-c!d"})},
        {"gsm,gsm, g729", v({"gsm", "gsm", "g729"})},
        {"x:y:", v({"x", "y"})},
    };
    for (const auto &r : rows)
        EXPECT_EQ(tokens(r.text), r.want) << r.text;
    EXPECT_EQ(next_codec_token(nullptr, nullptr), nullptr);
}

TEST(mg_map, long_preference_token_is_cut_and_the_rest_read_on)
{
    std::string text = std::string(80, 'q') + ", g729 ulaw";
    std::vector<std::string> got = tokens(text.c_str());
    // Of the 80 characters 63 are kept. The other 17 are dropped and do not come back as a token,
    // or there would be four.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(63, 'q'));
    EXPECT_EQ(got[1], "g729");
    EXPECT_EQ(got[2], "ulaw");
}

std::vector<std::string> list_names(int id)
{
    std::vector<std::string> out;
    device_info *list = build_mg_info(id, "mg");
    EXPECT_NE(list, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, so a null list is reported
    // above and left here.
    if (!list)
        return out;
    EXPECT_STREQ(list->kind, "audio");
    EXPECT_STREQ(list->name, "mg");
    for (int i = 0; i < list->nfmt; i++)
        out.push_back(list->fmt[i]->name);
    EXPECT_EQ(list->fmt[list->nfmt], nullptr);
    // the list refers to the built-in rows, it does not copy them
    for (int i = 0; i < list->nfmt; i++) {
        EXPECT_GE(list->fmt[i], &mg_codec_table[0]);
        EXPECT_LT(list->fmt[i], &mg_codec_table[MG_CODEC_TABLE_SIZE]);
    }
    free_mg_info_list(list);
    return out;
}

TEST(mg_map, build_by_preference)
{
    typedef std::vector<std::string> v;
    // The built-in names in table order, which is the order when no preference applies.
    const v all({"ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm"});
    int saved = gi_syscfg_type;
    gi_syscfg_type = 1; // settings from the environment
    // An unset preference gives the full list, whereas the empty string in the rows below gives an
    // empty one.
    unsetenv("P7_AUDIO_CODEC_PREFERENCE");
    EXPECT_EQ(list_names(7), all);
    const struct {
        const char *pref;
        // Names have to match exactly, case included. Unknown names and repeats are skipped:
        // "gsm,gsm, g729" gives gsm and g729.
        v want;
    } rows[] = {
        {"gsm,gsm, g729", v({"gsm", "g729"})},
        {"opus g729", v({"g729"})},
        {"G729 ulaw", v({"ulaw"})},
        {"g729ab;ulaw", v({"g729ab"})},
        {"", v()},
    };
    for (const auto &r : rows) {
        setenv("P7_AUDIO_CODEC_PREFERENCE", r.pref, 1);
        EXPECT_EQ(list_names(7), r.want) << r.pref;
    }
    // command-line mode reads no setting: every built-in format
    gi_syscfg_type = 0;
    EXPECT_EQ(list_names(7), all);
    unsetenv("P7_AUDIO_CODEC_PREFERENCE");
    gi_syscfg_type = saved;
}

TEST(mg_map, has_format_matches_whole_names)
{
    // Rows 3 and 6 are "g729" and "gsm", and a null ends the array. "g729a" is not found although
    // "g729" is its beginning.
    media_fmt *refs[] = {&mg_codec_table[3], &mg_codec_table[6], nullptr};
    EXPECT_TRUE(mg_info_has_format(refs, "g729"));
    EXPECT_TRUE(mg_info_has_format(refs, "gsm"));
    EXPECT_FALSE(mg_info_has_format(refs, "g729a"));
    EXPECT_FALSE(mg_info_has_format(refs, "g72"));
}

} // namespace
