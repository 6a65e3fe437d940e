// The phone record: stack bindings, the ended-transaction list, and the
// searches over groups, lines, accounts and calls.
#include "build_fixture.h"
#include "line/line.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using sipworld::parse;

std::string request(const char *method, const char *id)
{
    return std::string(method) + " sip:100@10.0.0.1 SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK" +
           id +
           "\r\nFrom: <sip:200@10.0.0.2>;tag=local" + id +
           "\r\nTo: <sip:100@10.0.0.1>\r\nCall-ID: " + id + "@10.0.0.2\r\nCSeq: 1 " + method +
           "\r\nContact: <sip:200@10.0.0.2>\r\nContent-Length: 0\r\n\r\n";
}

std::string ringing(const char *id)
{
    return std::string("SIP/2.0 180 Ringing\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK") +
           id + "\r\nFrom: <sip:200@10.0.0.2>;tag=local" + id +
           "\r\nTo: <sip:100@10.0.0.1>;tag=remote" + id + "\r\nCall-ID: " + id +
           "@10.0.0.2\r\nCSeq: 1 INVITE\r\nContact: <sip:100@10.0.0.1>\r\nContent-Length: 0\r\n\r\n";
}

class phone_fixture : public ::testing::Test {
protected:
    struct phone phone {};
    struct group *group = nullptr;
    struct alias *alias = nullptr;
    struct contact *contact = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(phone_init(&phone, nullptr), 0);
        group = group_create(&phone);
        alias = alias_create(group);
        contact = contact_create(alias);
        contact->dial_digits = strdup("200");
        alias_add_contact(alias, contact);
        klist_push_back(&group->aliases, alias);
        klist_push_back(&phone.groups, group);
    }

    void TearDown() override
    {
        while (phone.finished_trans.count > 0)
            phone_trans_remove(&phone);
        osip_t *osip = phone.sip_stack;
        phone_destroy(&phone);
        osip_release(osip);
    }

    osip_transaction_t *client(const char *id)
    {
        osip_message_t *msg = parse(request("OPTIONS", id));
        osip_transaction_t *tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, NICT, phone.sip_stack, msg), 0);
        // The transaction keeps its own copies of the call-leg headers; the
        // request itself is not handed over.
        osip_message_free(msg);
        return tr;
    }

    struct line *add_line()
    {
        struct line *line = line_create(group);
        klist_push_back(&group->lines, line);
        return line;
    }
};

TEST_F(phone_fixture, init_fills_record_and_binds_every_handler)
{
    EXPECT_STREQ(phone.hdr.type, "phone");
    EXPECT_EQ(phone.hdr.magic, OBJ_MAGIC_INIT);
    EXPECT_EQ(phone.max_forwards, 30);
    EXPECT_GT(phone.last_traffic, 0);
    EXPECT_EQ(phone.osip, phone.sip_stack);
    osip_t *osip = phone.sip_stack;
    EXPECT_NE(osip->cb_send_message, nullptr);
    const int bound[] = {
        OSIP_NICT_STATUS_2XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED, OSIP_NICT_STATUS_5XX_RECEIVED,
        OSIP_NICT_STATUS_6XX_RECEIVED, OSIP_ICT_STATUS_1XX_RECEIVED,  OSIP_ICT_STATUS_2XX_RECEIVED,
        OSIP_ICT_STATUS_3XX_RECEIVED,  OSIP_ICT_STATUS_4XX_RECEIVED,  OSIP_ICT_STATUS_5XX_RECEIVED,
        OSIP_ICT_STATUS_6XX_RECEIVED,  OSIP_IST_INVITE_RECEIVED,      OSIP_NIST_CANCEL_RECEIVED,
        OSIP_NIST_BYE_RECEIVED,        OSIP_NIST_OPTIONS_RECEIVED,    OSIP_NIST_NOTIFY_RECEIVED,
        OSIP_NIST_INFO_RECEIVED,       OSIP_NIST_REGISTER_RECEIVED,   OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
    };
    for (int kind : bound)
        EXPECT_NE(osip->msg_callbacks[kind], nullptr) << kind;
    const int unbound[] = {OSIP_NICT_STATUS_1XX_RECEIVED, OSIP_NICT_STATUS_3XX_RECEIVED,
                           OSIP_NIST_SUBSCRIBE_RECEIVED, OSIP_IST_INVITE_RECEIVED_AGAIN};
    for (int kind : unbound)
        EXPECT_EQ(osip->msg_callbacks[kind], nullptr) << kind;
    EXPECT_EQ(osip->msg_callbacks[OSIP_ICT_STATUS_5XX_RECEIVED],
              osip->msg_callbacks[OSIP_ICT_STATUS_6XX_RECEIVED]);
    for (int k = 0; k < OSIP_KILL_CALLBACK_COUNT; k++)
        EXPECT_NE(osip->kill_callbacks[k], nullptr) << k;
}

TEST_F(phone_fixture, ended_transactions_freed_one_per_turn_in_order)
{
    osip_transaction_t *a = client("t1");
    osip_transaction_t *b = client("t2");
    osip_transaction_t *c = client("t3");
    osip_list_t *nict = &phone.sip_stack->osip_nict_transactions;
    ASSERT_EQ(osip_list_size(nict), 3);
    EXPECT_EQ(phone_trans_finished(&phone, a), 0);
    EXPECT_EQ(phone_trans_finished(&phone, b), 0);
    EXPECT_EQ(phone_trans_finished(&phone, c), 0);
    EXPECT_EQ(phone_trans_remove(&phone), 0);
    EXPECT_EQ(osip_list_size(nict), 2);
    EXPECT_EQ(klist_first(&phone.finished_trans), b);
    EXPECT_EQ(phone_trans_remove(&phone), 0);
    EXPECT_EQ(klist_first(&phone.finished_trans), c);
    EXPECT_EQ(phone_trans_remove(&phone), 0);
    EXPECT_EQ(osip_list_size(nict), 0);
    EXPECT_EQ(phone_trans_remove(&phone), 0) << "empty list";
}

TEST_F(phone_fixture, a_transaction_is_queued_and_freed_once)
{
    osip_transaction_t *a = client("d1");
    EXPECT_EQ(phone_trans_finished(&phone, a), 0);
    EXPECT_EQ(phone_trans_finished(&phone, a), 0);
    EXPECT_EQ(phone.finished_trans.count, 1);
    // Even a second entry put on the list some other way is not freed twice.
    klist_push_back(&phone.finished_trans, a);
    EXPECT_EQ(phone_trans_remove(&phone), 0);
    EXPECT_EQ(phone.finished_trans.count, 0);
    EXPECT_EQ(phone_trans_finished(&phone, nullptr), -1);
}

// The stack's transactions, made and ended by the test (client ones: the
// four lists count alike).
class phone_trim_fixture : public phone_fixture {
protected:
    std::vector<osip_transaction_t *> live;

    void make(int count)
    {
        for (int i = 0; i < count; i++)
            live.push_back(client(("m" + std::to_string(live.size())).c_str()));
    }

    // Ends `count` transactions as the loop does, a turn each; the number
    // of turns that gave the heap back.
    int end(int count)
    {
        int trims = 0;
        for (int i = 0; i < count && !live.empty(); i++) {
            phone_trans_finished(&phone, live.back());
            live.pop_back();
            phone_trans_remove(&phone);
            trims += phone_trim_memory(&phone);
        }
        return trims;
    }

    void TearDown() override
    {
        end((int)live.size());
        phone_fixture::TearDown();
    }
};

TEST_F(phone_trim_fixture, live_transactions_count_the_four_lists)
{
    EXPECT_EQ(phone_live_transactions(nullptr), 0);
    EXPECT_EQ(phone_live_transactions(&phone), 0);
    make(3);
    EXPECT_EQ(phone_live_transactions(&phone), 3);
    phone_trans_finished(&phone, live.back());
    EXPECT_EQ(phone_live_transactions(&phone), 3) << "a queued one is still the stack's";
    end(1);
    EXPECT_EQ(phone_live_transactions(&phone), 2);
}

TEST_F(phone_trim_fixture, heap_given_back_when_a_burst_has_ended)
{
    make(4 * PHONE_TRIM_ENDED);
    EXPECT_EQ(phone_trim_memory(&phone), 0) << "a rise never trims";
    EXPECT_EQ(phone.trans_peak, 4 * PHONE_TRIM_ENDED);
    // Down to half the peak: one trim, and that count is the new peak.
    EXPECT_EQ(end(2 * PHONE_TRIM_ENDED - 1), 0);
    EXPECT_EQ(end(1), 1);
    EXPECT_EQ(phone.trans_peak, 2 * PHONE_TRIM_ENDED);
    EXPECT_EQ(end(PHONE_TRIM_ENDED), 1);
    EXPECT_EQ(phone.trans_peak, PHONE_TRIM_ENDED);
    // The last PHONE_TRIM_ENDED end: the heap once more when none is left.
    EXPECT_EQ(end(PHONE_TRIM_ENDED - 1), 0);
    EXPECT_EQ(end(1), 1);
    EXPECT_EQ(phone_live_transactions(&phone), 0);
    EXPECT_EQ(phone.trans_peak, 0);
}

TEST_F(phone_trim_fixture, steady_traffic_never_trims)
{
    // As many end as begin: the count stays near its peak.
    make(2 * PHONE_TRIM_ENDED);
    EXPECT_EQ(phone_trim_memory(&phone), 0);
    int trims = 0;
    for (int round = 0; round < 4 * PHONE_TRIM_ENDED; round++) {
        make(1);
        trims += phone_trim_memory(&phone);
        trims += end(1);
    }
    EXPECT_EQ(trims, 0);
}

TEST_F(phone_trim_fixture, fewer_than_the_minimum_end_without_a_trim)
{
    make(PHONE_TRIM_ENDED - 1);
    EXPECT_EQ(phone_trim_memory(&phone), 0);
    EXPECT_EQ(phone.trans_peak, PHONE_TRIM_ENDED - 1);
    EXPECT_EQ(end(PHONE_TRIM_ENDED - 1), 0);
    EXPECT_EQ(phone_trim_memory(nullptr), 0);
}

TEST_F(phone_fixture, freeing_clears_account_and_contact_references)
{
    osip_transaction_t *a = client("r1");
    osip_transaction_t *keep = client("r2");
    alias->sub_trans = a;
    alias->bye_trans = a;
    alias->inv_trans = keep;
    contact->reg_trans = a;
    EXPECT_EQ(phone_search_alias_by_sub_trans(&phone, a), alias);
    EXPECT_EQ(phone_search_alias_by_transaction(&phone, a), alias);
    phone_trans_finished(&phone, a);
    phone_trans_remove(&phone);
    EXPECT_EQ(alias->sub_trans, nullptr);
    EXPECT_EQ(alias->bye_trans, nullptr);
    EXPECT_EQ(contact->reg_trans, nullptr);
    EXPECT_EQ(alias->inv_trans, keep);
    EXPECT_EQ(phone_search_alias_by_inv_transaction(&phone, keep), alias);
    testing::internal::CaptureStderr();
    EXPECT_EQ(phone_search_alias_by_bye_transaction(&phone, keep), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("alias not found!"), std::string::npos);
    phone_trans_finished(&phone, keep);
}

TEST_F(phone_fixture, call_searches_look_at_current_then_pending_calls)
{
    struct line *line = add_line();
    EXPECT_EQ(phone_first_line(&phone), line);
    osip_transaction_t *t_cur = client("c1");
    osip_transaction_t *t_pend = client("c2");
    struct call *cur = call_create(line);
    struct call *pend = call_create(line);
    cur->inv_trans = t_cur;
    pend->inv_trans = t_pend;
    pend->reinv_trans = t_cur;
    line->cur_call = cur;
    klist_push_back(&line->pending_calls, pend);
    EXPECT_EQ(phone_search_call_by_inv_trans(&phone, t_cur), cur);
    EXPECT_EQ(phone_search_call_by_inv_trans(&phone, t_pend), pend);
    EXPECT_EQ(phone_search_line_by_transaction(&phone, t_cur), line);
    EXPECT_EQ(phone_search_line_by_transaction(&phone, t_pend), nullptr)
        << "pending calls are not looked at";
    EXPECT_EQ(phone_search_call_by_reinv_trans(&phone, t_cur), pend);

    // Dialog searches: a call without a dialog never matches.
    osip_message_t *resp = parse(ringing("c1"));
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(phone_search_call_by_dialog_uac(&phone, resp), nullptr);
    ASSERT_EQ(osip_dialog_init_as_uac(&cur->dialog, resp), 0);
    EXPECT_EQ(phone_search_call_by_dialog_uac(&phone, resp), cur);

    // Replaces names a dialog by its exact Call-ID and both tags.
    struct replaces_case {
        const char *text;
        struct call *expect;
    } cases[] = {
        {"c1@10.0.0.2;to-tag=localc1;from-tag=remotec1", cur},
        {"c1@10.0.0.2; from-tag=remotec1 ;to-tag=localc1", cur},
        {"c1@10.0.0.2;to-tag=remotec1;from-tag=localc1", nullptr},
        {"c1@10.0.0.2;to-tag=localc1", nullptr},
        {"c1@10.0.0.2x;to-tag=localc1;from-tag=remotec1", nullptr},
        {"c1@10.0.0;to-tag=localc1;from-tag=remotec1", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(group_search_call_by_replaces(group, c.text), c.expect) << c.text;
    osip_message_free(resp);
    line->cur_call = nullptr;
    call_destroy(cur);
    phone_trans_finished(&phone, t_cur);
    phone_trans_finished(&phone, t_pend);
}

TEST(phone, helpers)
{
    char text[] = "qex sip/1.0";
    agent_toupper(text);
    EXPECT_STREQ(text, "QEX SIP/1.0");
    agent_toupper(nullptr);
    EXPECT_EQ(phone_destroy(nullptr), -1);
    EXPECT_EQ(phone_first_line(nullptr), nullptr);
}

TEST(phone, has_server_from_phone_or_any_account)
{
    struct phone phone {};
    ASSERT_EQ(phone_init(&phone, nullptr), 0);
    EXPECT_EQ(phone_has_server(&phone), 0);
    struct group *g = group_create(&phone);
    struct alias *a = alias_create(g);
    klist_push_back(&g->aliases, a);
    klist_push_back(&phone.groups, g);
    EXPECT_EQ(phone_has_server(&phone), 0);
    a->registrar = strdup("10.0.0.1");
    EXPECT_EQ(phone_has_server(&phone), 1);
    osip_t *osip = phone.sip_stack;
    phone_destroy(&phone);
    osip_release(osip);
}

} // namespace
