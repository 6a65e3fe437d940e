// Tests of the account requests (REGISTER, SUBSCRIBE, MESSAGE, NOTIFY,
// OPTIONS), checked on the text the SIP library writes.
#include "build_fixture.h"

#include "net/resolver.h"
#include "sip/sip_build.h"
#include "sip/sip_build_req.h"
#include "sip/sip_send.h"

#include "syscfg.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace sipworld;

namespace {

const char *kVia = "Via: SIP/2.0/UDP 192\\.0\\.2\\.10:5060;branch=z9hG4bK[0-9]+";

int position(const std::vector<std::string> &names, const std::string &name)
{
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

std::string from_tag(osip_message_t *msg)
{
    osip_generic_param_t *tag = nullptr;
    if (!msg->from || osip_from_get_tag(msg->from, &tag) != 0 || !tag)
        return "";
    return tag->gvalue;
}

int cseq_of(osip_message_t *msg)
{
    return msg->cseq ? atoi(msg->cseq->number) : -1;
}

// A private store for the tests that read it.
class build_req_store : public store_root {
};

TEST(build_req, register_golden)
{
    world w;
    w.alias->register_expires = 300;
    w.contact->reg_call_id = dup("4242");
    int cseq = w.contact->cseq;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0);
    expect_golden(msg, {
                           {"", "REGISTER sip:reg\\.example\\.com SIP/2\\.0"},
                           {"Via", kVia},
                           {"To", "To: <sip:1001@example\\.com>"},
                           {"From", "From: <sip:1001@example\\.com>;tag=[0-9]+"},
                           {"Call-ID", "Call-ID: 4242@192\\.0\\.2\\.10"},
                           {"CSeq", "CSeq: " + std::to_string(cseq + 1) + " REGISTER"},
                           {"Contact", "Contact: <sip:1001@192\\.0\\.2\\.10:5060>;expires=300"},
                           {"Max-Forwards", "Max-Forwards: 30"},
                           {"User-Agent", "User-Agent: QEX SIP"},
                           {"Expires", "Expires: 300"},
                           {"Content-Length", "Content-Length: 0"},
                           {"Route", kAbsent},
                           {"MAC", kAbsent},
                       });
    EXPECT_EQ(w.contact->cseq, cseq + 1);
    std::vector<std::string> names = header_names(wire_lines(msg));
    EXPECT_LT(position(names, "Max-Forwards"), position(names, "User-Agent"));
    EXPECT_LT(position(names, "User-Agent"), position(names, "Expires"));
    osip_message_free(msg);
}

struct register_case {
    const char *name;
    int state;
    int register_expires;
    int exp_mode;
    const char *contact; // regex of the Contact line
    const char *expires; // regex of the Expires line, or kAbsent
};

const register_case kRegisterCases[] = {
    {"unregister", 3, 0, 0, "Contact: <sip:1001@192\\.0\\.2\\.10:5060>;expires=0", "Expires: 0"},
    {"unregister_exp_mode", 3, 0, 1, "Contact: <sip:1001@192\\.0\\.2\\.10:5060>;expires=0", kAbsent},
    {"no_expiry_asked", 0, 0, 0, "Contact: <sip:1001@192\\.0\\.2\\.10:5060>", kAbsent},
    {"exp_mode_only_in_contact", 1, 600, 1,
     "Contact: <sip:1001@192\\.0\\.2\\.10:5060>;expires=600", kAbsent},
};

class build_req_register : public ::testing::TestWithParam<register_case> {};

TEST_P(build_req_register, expiry_forms)
{
    world w;
    const register_case &c = GetParam();
    w.alias->state = c.state;
    w.alias->register_expires = c.register_expires;
    gi_exp_mode = c.exp_mode;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, "1001", nullptr), 0);
    expect_golden(msg, {{"Contact", c.contact}, {"Expires", c.expires}});
    osip_message_free(msg);
}

INSTANTIATE_TEST_SUITE_P(table, build_req_register, ::testing::ValuesIn(kRegisterCases),
                         param_name());

TEST(build_req, register_second_number_display_name_and_reused_from)
{
    world w;
    osip_from_t *from = nullptr;
    osip_from_init(&from);
    ASSERT_EQ(osip_from_parse(from, "<sip:1002@example.com>;tag=kept77"), 0);
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, "1002", from), 0);
    expect_golden(msg, {{"To", "To: \"Front Desk\" <sip:1002@example\\.com>"},
                        {"From", "From: <sip:1002@example\\.com>;tag=kept77"}});
    EXPECT_NE(w.contact2->reg_call_id, nullptr); // made once and kept
    osip_message_free(msg);
    osip_from_free(from);
}

TEST(build_req, register_redirected_and_star_mode)
{
    world w;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_register_msg(&msg, w.alias, "<sip:1001@redir.example.net:5080>", nullptr,
                                 nullptr),
              0);
    expect_golden(msg, {{"", "REGISTER sip:redir\\.example\\.net SIP/2\\.0"},
                        {"To", "To: <sip:1001@redir\\.example\\.net>"},
                        {"From", "From: <sip:1001@redir\\.example\\.net>;tag=[0-9]+"}});
    osip_message_free(msg);

    EXPECT_EQ(build_register_msg(&msg, w.alias, "<<<", nullptr, nullptr), -1);
    EXPECT_EQ(msg, nullptr);

    gi_reg_send_star = 1;
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0);
    expect_golden(msg, {{"Contact", kAbsent}, {"Expires", kAbsent}});
    osip_message_free(msg);
}

TEST(build_req, register_reg_mode_takes_the_numeric_domain)
{
    world w;
    set_text(&w.alias->domain, "10.1.2.3:5062");
    gi_reg_mode = 1;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0);
    expect_golden(msg, {{"To", "To: <sip:1001@10\\.1\\.2\\.3>"}});
    osip_message_free(msg);
}

// A name of a registration host is looked up as other names are (here it is
// in the resolver's cache), with or without a port.
TEST(build_req, register_reg_mode_resolves_a_named_domain)
{
    world w;
    struct lookup_item *item = lookup_item_create(&w.app.resolver);
    item->name = strdup("reg.example");
    item->addr = inet_addr("10.1.2.4");
    ASSERT_EQ(klist_insert(&w.app.resolver.cache, item), 0);
    gi_reg_mode = 1;
    struct row {
        const char *domain;
        const char *proxy;
        const char *to;
    };
    const row rows[] = {
        {"reg.example", "", "To: <sip:1001@10\\.1\\.2\\.4>"},
        {"reg.example:5070", "", "To: <sip:1001@10\\.1\\.2\\.4>"},
    };
    for (const row &r : rows) {
        set_text(&w.alias->domain, r.domain);
        set_text(&w.alias->proxy, r.proxy);
        osip_message_t *msg = nullptr;
        ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0) << r.domain;
        expect_golden(msg, {{"To", r.to}});
        osip_message_free(msg);
    }
}

TEST(build_req, server_not_set)
{
    world w;
    set_text(&w.alias->registrar, "");
    osip_message_t *msg = nullptr;
    EXPECT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(build_subscribe_msg(&msg, w.alias, "message-summary"), -1);
    EXPECT_EQ(build_message_msg(&msg, w.alias, nullptr, "2002", "hi"), -1);
    EXPECT_EQ(build_options_msg(&msg, w.alias, w.contact), -1);
    EXPECT_EQ(msg, nullptr);
    // The phone's registrar stands in for the account's.
    w.app.phone.registrar = dup("phone-reg.example.com");
    ASSERT_EQ(build_options_msg(&msg, w.alias, w.contact), 0);
    expect_golden(msg, {{"", "OPTIONS sip:1001@phone-reg\\.example\\.com SIP/2\\.0"}});
    osip_message_free(msg);
}

TEST_F(build_req_store, register_mac_header_under_fast_crypt)
{
    world w;
    gi_fast_crypt = 1;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0);
    expect_golden(msg, {{"MAC", "MAC: ?"}});
    osip_message_free(msg);
    ASSERT_EQ(setsyscfg("MAC0%-", "00:11:22:33:44:55"), 0);
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0);
    expect_golden(msg, {{"MAC", "MAC: 00:11:22:33:44:55"}});
    osip_message_free(msg);
}

TEST(build_req, subscribe_golden_and_tags)
{
    world w;
    w.contact->reg_call_id = dup("777");
    std::string long_tag(40, 'k');
    w.alias->mwi_to_tag = dup(long_tag.c_str());
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_subscribe_msg(&msg, w.alias, "message-summary"), 0);
    expect_golden(msg, {
                           {"", "SUBSCRIBE sip:1001@reg\\.example\\.com SIP/2\\.0"},
                           {"Via", kVia},
                           {"To", "To: <sip:1001@example\\.com>;tag=" + long_tag}, // whole
                           {"From", "From: <sip:1001@example\\.com>;tag=[0-9]+"},
                           {"Call-ID", "Call-ID: 777@192\\.0\\.2\\.10"},
                           {"Date", "Date: [A-Z][a-z]{2},  [0-9]{2}  [A-Z][a-z]{2}  [0-9]{4}  "
                                    "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"},
                           {"Contact", "Contact: <sip:1001@192\\.0\\.2\\.10:5060>"},
                           {"Event", "Event: message-summary"},
                           {"Expires", "Expires: 3600"},
                           {"Accept", "Accept: application/simple-message-summary"},
                           {"Content-Length", "Content-Length: 0"},
                       });
    std::vector<std::string> names = header_names(wire_lines(msg));
    const char *order[] = {"Date", "Max-Forwards", "User-Agent", "Event", "Expires"};
    for (int i = 0; i + 1 < 5; i++)
        EXPECT_LT(position(names, order[i]), position(names, order[i + 1])) << order[i];
    ASSERT_NE(w.alias->mwi_from_tag, nullptr);
    EXPECT_EQ(from_tag(msg), w.alias->mwi_from_tag);
    int first_cseq = cseq_of(msg);
    osip_message_free(msg);

    // A REGISTER between two SUBSCRIBEs shares the request counter.
    ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0);
    osip_message_free(msg);
    ASSERT_EQ(build_subscribe_msg(&msg, w.alias, "message-summary"), 0);
    EXPECT_EQ(from_tag(msg), w.alias->mwi_from_tag);
    EXPECT_EQ(cseq_of(msg), first_cseq + 2);
    osip_message_free(msg);
}

TEST_F(build_req_store, subscribe_date_shows_local_time_as_gmt)
{
    ASSERT_EQ(setsyscfg("TZ", "+8"), 0);
    char buf[64];
    // 2026-01-01 12:00:00 UTC
    EXPECT_STREQ(sipmsg_date_text(buf, sizeof(buf), 1767268800), "Thu,  01  Jan  2026  20:00:00 GMT");
    ASSERT_EQ(setsyscfg("TZ", "CET"), 0);
    EXPECT_STREQ(sipmsg_date_text(buf, sizeof(buf), 1767268800), "Thu,  01  Jan  2026  12:00:00 GMT");
}

TEST(build_req, message_cut_to_1023_characters)
{
    world w;
    std::string text(1500, 'm');
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_message_msg(&msg, w.alias, w.contact2, "2002", text.c_str()), 0);
    expect_golden(msg, {
                           {"", "MESSAGE sip:2002@reg\\.example\\.com SIP/2\\.0"},
                           {"To", "To: <sip:2002@example\\.com>"},
                           {"From", "From: \"Front Desk\" <sip:1002@example\\.com>;tag=[0-9]+"},
                           {"Contact", "Contact: <sip:1002@192\\.0\\.2\\.10:5060>"},
                           {"Content-Type", "Content-Type: text/plain"},
                           {"Content-Length", "Content-Length: +1023"},
                       });
    osip_body_t *body = nullptr;
    ASSERT_GE(osip_message_get_body(msg, 0, &body), 0);
    EXPECT_EQ(body->length, 1023u);
    osip_message_free(msg);
}

TEST(build_req, notify_outside_a_dialog)
{
    world w;
    osip_message_t *msg = nullptr;
    const char *body = "Messages-Read: yes\r\nMessage-ID: 12";
    ASSERT_EQ(build_notify_msg2(&msg, w.alias, nullptr, "2002", "message-status",
                                "application/simple-message-status", body),
              0);
    expect_golden(msg, {
                           {"", "NOTIFY sip:2002@reg\\.example\\.com SIP/2\\.0"},
                           {"To", "To: <sip:1001@example\\.com>"}, // our own identity, no tag
                           {"From", "From: <sip:1001@example\\.com>;tag=[0-9]+"},
                           {"Event", "Event: message-status"},
                           {"Content-Type", "Content-Type: application/simple-message-status"},
                           {"Content-Length", "Content-Length: +34"},
                       });
    osip_message_free(msg);
    ASSERT_EQ(build_notify_msg2(&msg, w.alias, nullptr, "2002", "message-status", nullptr, nullptr),
              0);
    expect_golden(msg, {{"Content-Length", "Content-Length: 0"}, {"Content-Type", kAbsent}});
    osip_message_free(msg);
}

TEST(build_req, options_forms_and_domain_fallback)
{
    world w;
    set_text(&w.alias->domain, "");
    w.alias->s_outbound_proxy = dup("obp.example.com");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_options_msg(&msg, w.alias, w.contact), 0);
    expect_golden(msg, {
                           {"", "OPTIONS sip:1001@reg\\.example\\.com SIP/2\\.0"},
                           {"To", "To: <sip:1001@reg\\.example\\.com>"},
                           {"From", "From: <sip:1001@reg\\.example\\.com>;tag=[0-9]+"},
                           {"Route", "Route: <sip:obp\\.example\\.com;lr>"},
                           {"Content-Length", "Content-Length: 0"},
                       });
    osip_message_free(msg);
    gi_link_test = 1;
    ASSERT_EQ(build_options_msg(&msg, w.alias, w.contact), 0);
    expect_golden(msg, {{"", "OPTIONS sip:reg\\.example\\.com SIP/2\\.0"}});
    osip_message_free(msg);
}

// The SUBSCRIBE answered with credentials goes out in a new transaction,
// which becomes the account's; refused credentials are not sent again.
TEST(build_req, subscribe_resent_with_credentials)
{
    world w;
    set_text(&w.alias->registrar, "127.0.0.1:5070"); // sent at once, no name to look up
    osip_message_t *first = nullptr;
    ASSERT_EQ(build_subscribe_msg(&first, w.alias, "message-summary"), 0);
    std::string challenge = "SIP/2.0 407 Proxy Authentication Required\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                            "From: <sip:1001@example.com>;tag=1\r\n"
                            "To: <sip:1001@example.com>;tag=2\r\n"
                            "Call-ID: 1@192.0.2.10\r\nCSeq: 2 SUBSCRIBE\r\n"
                            "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"
                            "Content-Length: 0\r\n\r\n";
    osip_message_t *answer = parse(challenge);
    ASSERT_NE(answer, nullptr);
    int cseq = w.contact->cseq;
    ASSERT_EQ(build_subscribe_msg_with_auth(first, answer, w.alias), 0);
    osip_transaction_t *tr = w.alias->sub_trans;
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(osip_transaction_get_reserved1(tr), &w.app);
    osip_nict_execute(w.app.phone.osip); // hands the request to the transaction
    osip_message_t *sent = tr->orig_request;
    ASSERT_NE(sent, nullptr);
    expect_golden(sent, {
                            {"", "SUBSCRIBE sip:1001@127\\.0\\.0\\.1:5070 SIP/2\\.0"},
                            {"CSeq", "CSeq: " + std::to_string(cseq + 1) + " SUBSCRIBE"},
                            {"Date", kAbsent},
                            {"Event", "Event: message-summary"},
                            {"Proxy-Authorization",
                             "Proxy-Authorization: Digest username=\"user1\", realm=\"example\\.com\", "
                             "nonce=\"n1\", uri=\"sip:1001@example\\.com\", "
                             "response=\"[0-9a-f]{32}\""},
                        });
    EXPECT_EQ(sip_trans_request(tr), sent);

    // The same challenge again to the request that carried our answer: refused.
    osip_transaction_t *before = w.alias->sub_trans;
    EXPECT_EQ(build_subscribe_msg_with_auth(sent, answer, w.alias), -1);
    EXPECT_EQ(w.alias->sub_trans, before);
    // A stale nonce is answered again.
    std::string stale = challenge;
    stale.replace(stale.find("nonce=\"n1\""), 10, "nonce=\"n2\", stale=true");
    osip_message_t *stale_answer = parse(stale);
    ASSERT_EQ(build_subscribe_msg_with_auth(sent, stale_answer, w.alias), 0);
    osip_transaction_t *tr2 = w.alias->sub_trans;
    EXPECT_NE(tr2, tr);

    for (osip_transaction_t *t : {tr, tr2}) {
        osip_remove_transaction(w.app.phone.osip, t);
        osip_transaction_free(t);
    }
    w.alias->sub_trans = nullptr;
    osip_message_free(stale_answer);
    osip_message_free(answer);
    osip_message_free(first);
}

} // namespace
