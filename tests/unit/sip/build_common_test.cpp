// Tests of the headers all builders share, the next hop of a request, the
// Route set of dialog requests and the CSeq rules inside a dialog.
#include "build_fixture.h"

#include "sip/call.h"
#include "sip/sip_build.h"

#include "syscfg.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace sipworld;

namespace {

std::string request_text(const std::string &uri, const std::string &routes)
{
    return "OPTIONS " + uri +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
           "From: <sip:1001@example.com>;tag=1\r\n"
           "To: <sip:2002@example.com>\r\n"
           "Call-ID: 7@192.0.2.10\r\n"
           "CSeq: 3 OPTIONS\r\n" +
           routes + "Content-Length: 0\r\n\r\n";
}

std::string uri_text(osip_uri_t *uri)
{
    char *text = nullptr;
    if (osip_uri_to_str(uri, &text) != 0 || !text)
        return "";
    std::string out(text);
    osip_free(text);
    return out;
}

std::vector<std::string> route_texts(osip_message_t *msg)
{
    std::vector<std::string> out;
    for (int pos = 0; !osip_list_eol(&msg->routes, pos); pos++) {
        osip_route_t *route = static_cast<osip_route_t *>(osip_list_get(&msg->routes, pos));
        out.push_back(uri_text(route->url));
    }
    return out;
}

struct hop_case {
    const char *name;
    const char *uri;
    const char *routes; // Route header lines
    int p2p;
    const char *host;
    int port;
    const char *uri_after;
    std::vector<std::string> routes_after;
};

const hop_case kHopCases[] = {
    {"no_route_uri_port", "sip:2002@far.example.net:5070", "", 0, "far.example.net", 5070,
     "sip:2002@far.example.net:5070", {}},
    {"no_route_default_port", "sip:2002@far.example.net", "", 0, "far.example.net", 5060,
     "sip:2002@far.example.net", {}},
    {"outbound_proxy_loose", "sip:2002@far.example.net:5070",
     "Route: <sip:obp.example.com:5090;lr>\r\n", 0, "obp.example.com", 5090,
     "sip:2002@far.example.net:5070", {"sip:obp.example.com:5090;lr"}},
    {"loose_without_port_is_5060", "sip:2002@far.example.net:5070",
     "Route: <sip:obp.example.com;LR>\r\n", 0, "obp.example.com", 5060,
     "sip:2002@far.example.net:5070", {"sip:obp.example.com;LR"}},
    {"strict_route_keeps_entry_port", "sip:2002@far.example.net:5070",
     "Route: <sip:strict.example.com>\r\nRoute: <sip:next.example.com;lr>\r\n", 0,
     "strict.example.com", 5070, "sip:strict.example.com",
     {"sip:next.example.com;lr", "sip:2002@far.example.net:5070"}},
    {"strict_route_with_port", "sip:2002@far.example.net", "Route: <sip:strict.example.com:5099>\r\n",
     0, "strict.example.com", 5099, "sip:strict.example.com:5099", {"sip:2002@far.example.net"}},
    {"p2p_user_is_the_host", "sip:192.168.1.20@gateway", "", 1, "192.168.1.20", 5060,
     "sip:192.168.1.20@gateway", {}},
    {"without_p2p_the_host", "sip:192.168.1.20@gateway", "", 0, "gateway", 5060,
     "sip:192.168.1.20@gateway", {}},
};

class build_common_hop : public ::testing::TestWithParam<hop_case> {};

TEST_P(build_common_hop, next_hop)
{
    world w;
    const hop_case &c = GetParam();
    gi_p2p = c.p2p;
    osip_message_t *msg = parse(request_text(c.uri, c.routes));
    ASSERT_NE(msg, nullptr);
    char *host = nullptr;
    int port = 0;
    ASSERT_EQ(sipmsg_get_destination(msg, &host, &port), 0);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(uri_text(msg->req_uri), c.uri_after);
    EXPECT_EQ(route_texts(msg), c.routes_after);
    osip_free(host);

    // A retransmission of the same request goes to the same hop and is not
    // rewritten again.
    ASSERT_EQ(sipmsg_get_destination(msg, &host, &port), 0);
    EXPECT_STREQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(uri_text(msg->req_uri), c.uri_after);
    EXPECT_EQ(route_texts(msg), c.routes_after);
    osip_free(host);
    osip_message_free(msg);
}

INSTANTIATE_TEST_SUITE_P(table, build_common_hop, ::testing::ValuesIn(kHopCases),
                         param_name());

// A CANCEL or copy built from a strict-routed request goes to the same hop
// without a second rewrite; a clone carries the mark by itself.
TEST(build_common, requests_made_from_a_rewritten_one_keep_its_hop)
{
    world w;
    osip_message_t *msg = parse(request_text(
        "sip:2002@far.example.net:5070",
        "Route: <sip:strict.example.com>\r\nRoute: <sip:strict2.example.com>\r\n"));
    char *host = nullptr;
    int port = 0;
    ASSERT_EQ(sipmsg_get_destination(msg, &host, &port), 0);
    EXPECT_STREQ(host, "strict.example.com");
    osip_free(host);

    osip_message_t *clone = nullptr;
    ASSERT_EQ(osip_message_clone(msg, &clone), 0);
    osip_message_t *built = parse(wire_text(msg)); // same headers, no mark
    sipmsg_copy_routing_mark(built, msg);
    for (osip_message_t *m : {clone, built}) {
        ASSERT_EQ(sipmsg_get_destination(m, &host, &port), 0);
        EXPECT_STREQ(host, "strict.example.com");
        EXPECT_EQ(port, 5070);
        EXPECT_EQ(uri_text(m->req_uri), "sip:strict.example.com");
        EXPECT_EQ(route_texts(m), (std::vector<std::string>{"sip:strict2.example.com",
                                                            "sip:2002@far.example.net:5070"}));
        osip_free(host);
    }
    osip_message_free(built);
    osip_message_free(clone);
    osip_message_free(msg);
}

TEST(build_common, response_hop_is_left_to_the_stack)
{
    world w;
    osip_message_t *msg = parse("SIP/2.0 200 OK\r\n"
                                "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK1\r\n"
                                "From: <sip:2002@example.com>;tag=1\r\n"
                                "To: <sip:1001@example.com>;tag=2\r\n"
                                "Call-ID: 8@x\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(msg, nullptr);
    char *host = nullptr;
    int port = -7;
    EXPECT_EQ(sipmsg_get_destination(msg, &host, &port), 0);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(port, -7);
    osip_message_free(msg);
}

struct ipaddr_case {
    const char *text;
    int result;
};

TEST(build_common, is_ipaddr_counts_dots_and_stars)
{
    const ipaddr_case cases[] = {{"1.2.3.4", 0},  {"1*2.3.4x", 0}, {"1.2.3", -1},
                                 {"1.2.3.4.5", -1}, {"gateway", -1}, {"", -1}};
    for (const ipaddr_case &c : cases)
        EXPECT_EQ(is_ipaddr(c.text), c.result) << c.text;
    EXPECT_EQ(is_ipaddr(nullptr), -1);
}

TEST(build_common, unq_table)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{"\"abc\"", "abc"}, {"abc", "abc"}, {"\"abc", "abc"}, {"x\"abc\"y", "abc"},
                 {"\"\"", ""}};
    for (const auto &c : cases) {
        char *text = unq(c.in);
        EXPECT_STREQ(text, c.out) << c.in;
        free(text);
    }
    char *empty = unq(nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

TEST(build_common, client_ip_is_the_host_part)
{
    EXPECT_STREQ(get_client_ip("192.0.2.10:5060"), "192.0.2.10");
    EXPECT_STREQ(get_client_ip("host.example"), "host.example");
    EXPECT_STREQ(get_client_ip(nullptr), "");
    std::string longer(100, 'a');
    EXPECT_EQ(strlen(get_client_ip(longer.c_str())), 63u);
}

TEST(build_common, random_texts_are_decimal)
{
    char *a = osip_call_id_new_random();
    char *b = osip_call_id_new_random();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9]{1,10}")));
    EXPECT_STRNE(a, b);
    osip_free(a);
    osip_free(b);
}

class build_common_tz : public store_root {
};

TEST_F(build_common_tz, timezone_table)
{
    const struct {
        const char *tz;
        int hours;
    } cases[] = {{"GMT-5", -5}, {"+8", 8}, {"-3", -3}, {"+30", 0}, {"CET", 0},
                 {"GMT+12", 12}, {"-24", -24}, {"GMT", 0}};
    EXPECT_EQ(get_timezone(), 0); // no value
    for (const auto &c : cases) {
        ASSERT_EQ(setsyscfg("TZ", c.tz), 0);
        EXPECT_EQ(get_timezone(), c.hours) << c.tz;
    }
}

// A response from the far end to our INVITE, carrying Record-Route A, B.
const char *kInviteRR = "INVITE sip:1001@192.0.2.10 SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bK9\r\n"
                        "Record-Route: <sip:a.example.com;lr>\r\n"
                        "Record-Route: <sip:b.example.com;lr>\r\n"
                        "From: <sip:2002@example.com>;tag=far\r\n"
                        "To: <sip:1001@example.com>\r\n"
                        "Call-ID: rr@x\r\nCSeq: 4 INVITE\r\n"
                        "Contact: <sip:2002@198.51.100.7:5062>\r\n"
                        "Content-Length: 0\r\n\r\n";
const char *kAnswerRR = "SIP/2.0 200 OK\r\n"
                        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK9\r\n"
                        "Record-Route: <sip:a.example.com;lr>\r\n"
                        "Record-Route: <sip:b.example.com;lr>\r\n"
                        "From: <sip:1001@example.com>;tag=near\r\n"
                        "To: <sip:2002@example.com>;tag=far\r\n"
                        "Call-ID: rr@x\r\nCSeq: 4 INVITE\r\n"
                        "Contact: <sip:2002@198.51.100.7:5062>\r\n"
                        "Content-Length: 0\r\n\r\n";

TEST(build_common, caller_dialog_routes_in_reverse_record_route_order)
{
    world w;
    w.alias->s_outbound_proxy = dup("obp.example.com");
    osip_message_t *answer = parse(kAnswerRR);
    osip_dialog_t *dialog = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&dialog, answer), 0);
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    ASSERT_EQ(request_fill_request_uri_from_dialog(nullptr, msg, dialog), 0);
    EXPECT_EQ(uri_text(msg->req_uri), "sip:2002@198.51.100.7:5062");
    ASSERT_EQ(request_fill_route_from_dialog(msg, dialog), 0);
    EXPECT_EQ(route_texts(msg),
              (std::vector<std::string>{"sip:b.example.com;lr", "sip:a.example.com;lr"}));
    ASSERT_EQ(set_route_by_alias(msg, w.alias), 0);
    EXPECT_EQ(route_texts(msg), (std::vector<std::string>{"sip:obp.example.com;lr",
                                                          "sip:b.example.com;lr",
                                                          "sip:a.example.com;lr"}));
    osip_message_free(msg);
    osip_dialog_free(dialog);
    osip_message_free(answer);
}

TEST(build_common, callee_dialog_routes_in_record_route_order_and_cseq_unset)
{
    world w;
    osip_message_t *invite = parse(kInviteRR);
    osip_message_t *answer = parse(kAnswerRR);
    osip_dialog_t *dialog = nullptr;
    ASSERT_EQ(sipmsg_dialog_init_as_uas(&dialog, invite, answer), 0);
    EXPECT_EQ(dialog->local_cseq, -1);
    EXPECT_EQ(dialog->remote_cseq, 4);
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    ASSERT_EQ(request_fill_route_from_dialog(msg, dialog), 0);
    EXPECT_EQ(route_texts(msg),
              (std::vector<std::string>{"sip:a.example.com;lr", "sip:b.example.com;lr"}));
    osip_message_free(msg);
    osip_dialog_free(dialog);
    osip_message_free(invite);
    osip_message_free(answer);
}

TEST(build_common, ignore_contact_takes_the_account_proxy)
{
    world w;
    gi_ignore_contact = 1;
    osip_message_t *answer = parse(kAnswerRR);
    osip_dialog_t *dialog = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&dialog, answer), 0);
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    ASSERT_EQ(request_fill_request_uri_from_dialog(w.alias, msg, dialog), 0);
    EXPECT_EQ(uri_text(msg->req_uri), "sip:2002@proxy.example.com");
    // Without an account (all builders but BYE and ACK) the target stays.
    ASSERT_EQ(request_fill_request_uri_from_dialog(nullptr, msg, dialog), 0);
    EXPECT_EQ(uri_text(msg->req_uri), "sip:2002@198.51.100.7:5062");
    osip_message_free(msg);
    osip_dialog_free(dialog);
    osip_message_free(answer);
}

struct cseq_case {
    const char *name;
    bool step;         // stepping rule (else synchronising)
    int local_cseq;    // dialog's before
    int remote_cseq;
    bool with_contact;
    int counter;       // contact's call counter before
    int used;          // number the request takes
    int local_after;
    int remote_after;
    int counter_after;
};

const cseq_case kCseqCases[] = {
    {"sync_unset_takes_counter", false, -1, 7, true, 4, 5, -1, 7, 5},
    {"sync_set_steps_dialog_and_copies", false, 10, 7, true, 4, 11, 11, 7, 11},
    {"step_unset_takes_counter", true, -1, 7, true, 4, 5, -1, 7, 5},
    {"step_unset_no_contact_steps_remote", true, -1, 7, false, 0, 8, -1, 8, 0},
    {"step_set_steps_both", true, 10, 7, true, 4, 11, 11, 7, 5},
    {"step_set_no_contact", true, 10, 7, false, 0, 11, 11, 7, 0},
};

class build_common_cseq : public ::testing::TestWithParam<cseq_case> {};

TEST_P(build_common_cseq, rule)
{
    world w;
    const cseq_case &c = GetParam();
    osip_dialog_t dialog;
    memset(&dialog, 0, sizeof(dialog));
    dialog.local_cseq = c.local_cseq;
    dialog.remote_cseq = c.remote_cseq;
    w.contact->invite_cseq = c.counter;
    struct contact *contact = c.with_contact ? w.contact : nullptr;
    int used = c.step ? sipmsg_dialog_cseq_step(&dialog, contact)
                      : sipmsg_dialog_cseq_sync(&dialog, contact);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(dialog.local_cseq, c.local_after);
    EXPECT_EQ(dialog.remote_cseq, c.remote_after);
    if (c.with_contact) {
        EXPECT_EQ(w.contact->invite_cseq, c.counter_after);
    }
}

INSTANTIATE_TEST_SUITE_P(table, build_common_cseq, ::testing::ValuesIn(kCseqCases),
                         param_name());

TEST(build_common, remote_tag_learnt_from_an_answer)
{
    osip_message_t *answer = parse(kAnswerRR);
    osip_dialog_t *dialog = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uac(&dialog, answer), 0);
    osip_message_free(answer);

    // An answer without To-tag leaves the dialog as it was.
    std::string untagged = kAnswerRR;
    untagged.replace(untagged.find(";tag=far"), 8, "");
    answer = parse(untagged);
    EXPECT_EQ(sipmsg_dialog_update_tag_as_uac(dialog, answer), 0);
    EXPECT_STREQ(dialog->remote_tag, "far");
    osip_message_free(answer);

    std::string retagged = kAnswerRR;
    retagged.replace(retagged.find(";tag=far"), 8, ";tag=new");
    answer = parse(retagged);
    EXPECT_EQ(sipmsg_dialog_update_tag_as_uac(dialog, answer), 0);
    EXPECT_STREQ(dialog->remote_tag, "new");
    osip_generic_param_t *tag = nullptr;
    ASSERT_EQ(osip_to_get_tag(dialog->remote_uri, &tag), 0);
    EXPECT_STREQ(tag->gvalue, "new");
    osip_message_free(answer);
    osip_dialog_free(dialog);
}

TEST(build_common, contact_by_number_prefix_or_first)
{
    world w;
    w.contact2->gw_prefix = dup("9");
    w.add_line(); // an idle line makes the prefix usable
    EXPECT_EQ(get_contact_by_dial_digits(w.alias, "1002"), w.contact2);
    EXPECT_EQ(get_contact_by_dial_digits(w.alias, "912"), w.contact2);
    EXPECT_EQ(get_contact_by_dial_digits(w.alias, "555"), w.contact);
    EXPECT_EQ(get_contact_by_dial_digits(w.alias, nullptr), w.contact);
    EXPECT_STREQ(get_dial_digits(w.alias), "1001");
}

TEST(build_common, route_of_the_account_found_by_user)
{
    world w;
    osip_message_t *msg = parse(request_text("sip:2002@far.example.net", ""));
    // The From user's account has no outbound proxy: no Route.
    EXPECT_EQ(set_route(msg, &w.app.phone, nullptr), -1);
    EXPECT_EQ(osip_list_size(&msg->routes), 0);
    w.alias->s_outbound_proxy = dup("");
    EXPECT_EQ(set_route_by_alias(msg, w.alias), -1);
    set_text(&w.alias->s_outbound_proxy, "obp.example.com:5090");
    EXPECT_EQ(set_route(msg, &w.app.phone, nullptr), 0);
    EXPECT_EQ(route_texts(msg), (std::vector<std::string>{"sip:obp.example.com:5090;lr"}));
    // set_route2 looks only at the request's Request-URI user.
    osip_message_t *request = parse(request_text("sip:1002@192.0.2.10", ""));
    osip_message_t *out = parse(request_text("sip:3003@far.example.net", ""));
    EXPECT_EQ(set_route2(out, &w.app.phone, request), 0);
    EXPECT_EQ(route_texts(out), (std::vector<std::string>{"sip:obp.example.com:5090;lr"}));
    osip_message_free(request);
    request = parse(request_text("sip:7777@192.0.2.10", ""));
    EXPECT_EQ(set_route2(out, &w.app.phone, request), -1);
    osip_message_free(request);
    osip_message_free(out);
    osip_message_free(msg);
}

TEST(build_common, contact_setters)
{
    world w;
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    ASSERT_EQ(set_contact(msg, w.group), 0);
    osip_contact_t *contact = nullptr;
    ASSERT_GE(osip_message_get_contact(msg, 0, &contact), 0);
    EXPECT_EQ(uri_text(contact->url), "sip:1001@192.0.2.10:5060");
    osip_message_free(msg);

    struct group empty;
    group_init(&empty, &w.app.phone);
    osip_message_init(&msg);
    EXPECT_EQ(set_contact(msg, &empty), -1);
    osip_message_free(msg);
    klist_destroy(&empty.lines);
    klist_destroy(&empty.aliases);
}

} // namespace
