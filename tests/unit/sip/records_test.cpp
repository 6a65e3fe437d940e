// Groups, accounts, contacts and trusted gateways: construction, release and
// the predicates the searches use.
#include "line/line.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "runtime/options.h"
#include "sip/phone.h"
#include "sip/rfc3264.h"
#include "sip/trunk_gw.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct gw_case {
    const char *name;
    const char *entry;
    const char *source;
    bool admits;
};

const gw_case kGwCases[] = {
    {"same_address_any_port", "10.0.0.1", "10.0.0.1:5060", true},
    {"same_address_other_port", "10.0.0.1", "10.0.0.1:5080", true},
    {"longer_address_refused", "10.0.0.1", "10.0.0.12:5060", false},
    {"shorter_address_refused", "10.0.0.12", "10.0.0.1:5060", false},
    {"network_prefix", "10.0.0.", "10.0.0.77:5060", true},
    {"network_prefix_other_net", "10.0.0.", "10.0.1.7:5060", false},
    {"network_prefix_not_octet_cut", "10.0.0.", "10.0.00.7:5060", false},
    {"address_and_port", "10.0.0.1:5060", "10.0.0.1:5060", true},
    {"address_and_other_port", "10.0.0.1:5060", "10.0.0.1:50601", false},
    {"address_and_port_wrong_address", "10.0.0.1:5060", "10.0.0.11:5060", false},
    {"bare_address_source", "10.0.0.1", "10.0.0.1", true},
};

class trunk_gw_match : public ::testing::TestWithParam<gw_case> {};

TEST_P(trunk_gw_match, whole_components)
{
    const gw_case &c = GetParam();
    EXPECT_EQ(trunk_gw_cmp((void *)c.entry, (void *)c.source) == 0, c.admits);
}

INSTANTIATE_TEST_SUITE_P(table, trunk_gw_match, ::testing::ValuesIn(kGwCases),
                         param_name());

TEST(trunk_gw, null_and_empty_never_match)
{
    EXPECT_EQ(trunk_gw_cmp(nullptr, (void *)"10.0.0.1:5060"), -1);
    EXPECT_EQ(trunk_gw_cmp((void *)"10.0.0.1", nullptr), -1);
    EXPECT_EQ(trunk_gw_cmp((void *)"", (void *)"10.0.0.1:5060"), -1);
    EXPECT_EQ(trunk_gw_destroy(nullptr), -1);
}

class records : public ::testing::Test {
protected:
    struct phone phone {};
    struct group *group = nullptr;
    struct alias *alias = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(phone_init(&phone, nullptr), 0);
        group = group_create(&phone);
        alias = alias_create(group);
        klist_push_back(&group->aliases, alias);
        klist_push_back(&phone.groups, group);
    }

    void TearDown() override
    {
        osip_t *osip = phone.sip_stack;
        phone_destroy(&phone);
        osip_release(osip);
    }

    struct contact *add_contact(int id, const char *digits, const char *prefix)
    {
        struct contact *c = contact_create(alias);
        c->id = id;
        c->dial_digits = strdup(digits);
        c->gw_prefix = prefix != nullptr ? strdup(prefix) : nullptr;
        alias_add_contact(alias, c);
        return c;
    }
};

TEST_F(records, construction_defaults)
{
    EXPECT_STREQ(group->hdr.type, "group");
    EXPECT_EQ(group->hdr.owner, &phone);
    EXPECT_EQ(group->hdr.magic, OBJ_MAGIC_CREATE);
    EXPECT_STREQ(alias->hdr.type, "alias");
    EXPECT_EQ(alias->hdr.owner, group);
    EXPECT_EQ(alias->real_expires, 300);
    EXPECT_EQ(alias->subscribe_expires, 3600);
    EXPECT_EQ(alias->call_waiting, 1);
    EXPECT_EQ(alias->codecs, nullptr) << "only with alias-codec";
    struct contact c;
    ASSERT_EQ(contact_init(&c, alias), 0);
    EXPECT_EQ(c.hdr.magic, OBJ_MAGIC_INIT);
    EXPECT_EQ(c.cseq, 1);
    EXPECT_EQ(c.invite_cseq, 1);
    EXPECT_EQ(c.dial_digits, nullptr);
    EXPECT_EQ(contact_destroy(&c), 0) << "an embedded contact is released, not freed";
    EXPECT_EQ(contact_destroy(nullptr), -1);
    EXPECT_EQ(alias_destroy(nullptr), -1);
    EXPECT_EQ(group_destroy(nullptr), -1);
}

TEST_F(records, first_contact_is_default_and_numbers_match_exactly)
{
    struct contact *c2 = add_contact(1, "1234", nullptr);
    add_contact(2, "555", "9");
    EXPECT_EQ(alias->default_contact, c2);
    EXPECT_EQ(alias_cmp(alias, (void *)"1234"), 0);
    EXPECT_NE(alias_cmp(alias, (void *)"123"), 0);
    EXPECT_EQ(alias_search_by_dial_digits(alias, (void *)"555"), 0);
    EXPECT_EQ(group_search_by_alias(group, (void *)"555"), 0);
    int id = 2;
    EXPECT_EQ(alias_get_contact_by_id(alias, &id)->dial_digits, std::string("555"));
    id = 3;
    EXPECT_EQ(alias_get_contact_by_id(alias, &id), nullptr);
    alias->i_id = 7;
    id = 7;
    EXPECT_EQ(group_get_alias_by_id(group, &id), alias);
}

TEST_F(records, gateway_prefix_needs_an_idle_line_or_call_waiting)
{
    struct contact *c = add_contact(0, "100", "9");
    struct line *line = line_create(group);
    klist_push_back(&group->lines, line);
    EXPECT_EQ(contact_gw_prefix_cmp2(c, (void *)"9"), 0);
    EXPECT_EQ(contact_gw_prefix_cmp2(c, (void *)"912"), 0);
    EXPECT_NE(contact_gw_prefix_cmp2(c, (void *)"89"), 0);
    // Every line busy and call waiting off: only the second form matches.
    line->nm_state = LS_CONNECTED;
    alias->call_waiting = 0;
    EXPECT_EQ(contact_idle(c), 0);
    EXPECT_NE(contact_gw_prefix_cmp(c, (void *)"912"), 0);
    EXPECT_NE(alias_gw_prefix_cmp(alias, (void *)"912"), 0);
    EXPECT_EQ(alias_gw_prefix_cmp2(alias, (void *)"912"), 0);
    EXPECT_EQ(group_gw_prefix_cmp2(group, (void *)"912"), 0);
    line->nm_state = LS_IDLE;
    EXPECT_EQ(contact_idle(c), 1);
    EXPECT_EQ(contact_gw_prefix_cmp(c, (void *)"912"), 0);
    EXPECT_EQ(group_gw_prefix_cmp(group, (void *)"912"), 0);
    line->nm_state = LS_CONNECTED;
    alias->call_waiting = 1;
    EXPECT_EQ(contact_gw_prefix_cmp(c, (void *)"912"), 0);
    // An empty prefix matches nothing.
    free(c->gw_prefix);
    c->gw_prefix = strdup("");
    EXPECT_NE(contact_gw_prefix_cmp2(c, (void *)"912"), 0);
}

TEST_F(records, forward_needs_type_and_number)
{
    add_contact(0, "100", nullptr);
    alias->forward_number = strdup("777");
    alias->forward_type = 0;
    EXPECT_NE(alias_forward_cmp(alias, (void *)"100"), 0);
    alias->forward_type = 1;
    EXPECT_EQ(alias_forward_cmp(alias, (void *)"100"), 0);
    EXPECT_NE(alias_forward_cmp(alias, (void *)"101"), 0);
}

TEST_F(records, transaction_predicates_and_registered_count)
{
    struct contact *c = add_contact(0, "100", nullptr);
    int t1, t2, t3, t4;
    c->reg_trans = (osip_transaction_t *)&t1;
    alias->sub_trans = (osip_transaction_t *)&t2;
    alias->bye_trans = (osip_transaction_t *)&t3;
    alias->inv_trans = (osip_transaction_t *)&t4;
    EXPECT_EQ(contact_transaction_cmp(c, &t1), 0);
    EXPECT_EQ(alias_transaction_cmp(alias, &t1), 0);
    EXPECT_NE(alias_transaction_cmp(alias, &t2), 0);
    EXPECT_EQ(alias_subtrans_cmp(alias, &t2), 0);
    EXPECT_EQ(alias_bye_transaction_cmp(alias, &t3), 0);
    EXPECT_EQ(alias_inv_transaction_cmp(alias, &t4), 0);
    EXPECT_NE(alias_inv_transaction_cmp(alias, nullptr), 0);
    int count = 0;
    alias->state = 1;
    klist_do(&group->aliases, &count, alias_registered_count);
    alias->state = 3;
    klist_do(&group->aliases, &count, alias_registered_count);
    EXPECT_EQ(count, 1);
    c->reg_trans = nullptr;
    alias->sub_trans = alias->bye_trans = alias->inv_trans = nullptr;
}

TEST_F(records, contact_cmp_orders_numbers)
{
    struct contact *a = add_contact(0, "100", nullptr);
    struct contact *b = add_contact(1, "200", nullptr);
    EXPECT_EQ(contact_cmp(a, b), -1);
    EXPECT_EQ(contact_cmp(b, a), 1);
    EXPECT_EQ(contact_cmp(a, a), 0);
    EXPECT_EQ(contact_cmp(a, nullptr), -1);
}

TEST_F(records, trusted_gateways_of_an_account)
{
    EXPECT_TRUE(alias_trunk_gw_admits(alias, "1.2.3.4:5060")) << "no list: anyone";
    klist_push_back(&alias->trunk_gws, strdup("10.0.0.1"));
    EXPECT_TRUE(alias_trunk_gw_admits(alias, "10.0.0.1:5060"));
    EXPECT_FALSE(alias_trunk_gw_admits(alias, "10.0.0.12:5060"));
    klist_destroy(&alias->trunk_gws);
    alias->trunk_gw_unresolved = 1;
    EXPECT_FALSE(alias_trunk_gw_admits(alias, "1.2.3.4:5060")) << "names that failed: nobody";
}

TEST(alias_codecs, account_codec_list_follows_preference_once_per_row)
{
    options_set_defaults();
    gi_alias_codec = 1;
    gi_syscfg_type = 1; // settings from the environment
    gi_outband_dtmf_type = 1;
    gi_dtmf_pt = 101;
    setenv("P4_AUDIO_CODEC_PREFERENCE", "g729,g729a,ulaw,g729", 1);
    struct group group;
    group_init(&group, nullptr);
    struct alias *a = alias_create(&group);
    ASSERT_NE(a->codecs, nullptr);
    a->i_id = 4;
    ASSERT_EQ(alias_media_init(a), 0);
    // g729a shares the G729 row, which is taken once.
    ASSERT_EQ(osip_rfc3264_audio_count(a->codecs), 3);
    const char *expect[] = {"18", "0", "101"};
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ((const char *)osip_list_get(&a->codecs->audio_medias[i]->m_payloads, 0),
                     expect[i]);
    EXPECT_STREQ(((sdp_attribute_t *)osip_list_get(&a->codecs->audio_medias[2]->a_attributes, 0))
                     ->a_att_value,
                 "101 telephone-event/8000");
    // Rebuilding starts from an empty list.
    ASSERT_EQ(alias_media_init(a), 0);
    EXPECT_EQ(osip_rfc3264_audio_count(a->codecs), 3);
    alias_destroy(a);
    unsetenv("P4_AUDIO_CODEC_PREFERENCE");
    options_set_defaults();
}

} // namespace
