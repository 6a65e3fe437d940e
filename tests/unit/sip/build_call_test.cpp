// Tests of the call request builders (INVITE, re-INVITE, ACK, CANCEL, BYE,
// REFER, INFO, NOTIFY and the credential re-sends of BYE and REFER), checked
// on the text the SIP library writes, and of the cleaning of outside texts.
#include "build_fixture.h"
#include "osip_fault.h"

#include "line/line_ui.h"
#include "sip/call.h"
#include "sip/sip_build.h"
#include "sip/sip_build_call.h"
#include "sip/sip_send.h"

#include "syscfg.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sipworld;

namespace {

// A regular expression matching `text` literally.
std::string lit(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (strchr(".^$|()[]{}*+?\\", c))
            out += '\\';
        out += c;
    }
    return out;
}

// Tags, branches and Call-ID numbers differ from run to run, so the expected lines accept any run
// of digits in their place. It is joined unescaped behind lit() text.
const std::string kNum = "[0-9]+";
// Two Via forms exist because the builders differ: the INVITE and the ACK are checked against the
// one with rport, while the re-INVITE, BYE, REFER, INFO and NOTIFY are checked against the one
// without it.
const std::string kViaRport = lit("Via: SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK") + kNum;
const std::string kVia = lit("Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK") + kNum;

// The far end's 200 to our INVITE, through two proxies that record routes.
const char *k200 = "SIP/2.0 200 OK\r\n"
                   "Via: SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK11\r\n"
                   "Record-Route: <sip:p1.example.com;lr>\r\n"
                   "Record-Route: <sip:p2.example.com;lr>\r\n"
                   "From: <sip:1001@example.com>;tag=near\r\n"
                   "To: <sip:2002@example.com>;tag=far\r\n"
                   "Call-ID: c1@192.0.2.10\r\nCSeq: 2 INVITE\r\n"
                   "Contact: <sip:2002@10.0.0.5:5070>\r\n"
                   "Content-Length: 0\r\n\r\n";

// An INVITE from the far end, through the same proxies.
const char *kInvite = "INVITE sip:1001@192.0.2.10 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 10.0.0.5:5070;branch=z9hG4bKfar1\r\n"
                      "Record-Route: <sip:p1.example.com;lr>\r\n"
                      "Record-Route: <sip:p2.example.com;lr>\r\n"
                      "From: \"Far\" <sip:2002@example.com>;tag=far\r\n"
                      "To: <sip:1001@example.com>\r\n"
                      "Call-ID: c2@10.0.0.5\r\nCSeq: 7 INVITE\r\n"
                      "Contact: <sip:2002@10.0.0.5:5070>\r\n"
                      "Content-Length: 0\r\n\r\n";

// The world with one line whose current call runs under the first number.
struct call_world : world {
    // The same object as line->cur_call at the start. Tests that clear line->cur_call to provoke a
    // refusal still reach the call through this pointer and put it back before they end.
    struct call *call = nullptr;

    // add_line has to run first, since the statements after it use the line, alias and contact.
    // The call is then tied to both the line and the first number, because some builders start
    // from the line and others from the call.
    call_world()
    {
        add_line();
        call = call_create(line);
        line->cur_call = call;
        line->cur_alias = alias;
        call_set_contact(call, contact);
    }

    // We called: the dialog the stack makes from the 200, its local CSeq set.
    void caller_dialog(int local_cseq)
    {
        // A failed ASSERT returns from this helper only, and the calling test goes on. The dialog
        // keeps nothing that stops the parsed answer from being freed at the end.
        osip_message_t *answer = parse(k200);
        ASSERT_NE(answer, nullptr);
        // As the calling side our address is the From of the 200 (tag "near") and the far end is
        // its To (tag "far"). The library also reverses the Record-Route list for this side, so p2
        // comes first when requests are sent.
        ASSERT_EQ(osip_dialog_init_as_uac(&call->dialog, answer), 0);
        // Set after the init, which fills the counter from the CSeq of the 200, here 2. A test
        // passing 5 therefore expects its next request in the dialog to carry 6.
        call->dialog->local_cseq = local_cseq;
        osip_message_free(answer);
    }

    // We were called and answered with the tag "near".
    void callee_dialog()
    {
        osip_message_t *invite = parse(kInvite);
        ASSERT_NE(invite, nullptr);
        osip_message_t *answer = nullptr;
        // The answer is made from a copy of the INVITE, because a dialog needs the same Call-ID,
        // From and Record-Route lines in both. A status code turns the copy into a response, and
        // the To tag supplies our half of the dialog's identity.
        ASSERT_EQ(osip_message_clone(invite, &answer), 0);
        osip_message_set_status_code(answer, 200);
        // The tag is a heap copy from the library's allocator because the header takes the string
        // over and releases it together with the message.
        osip_to_set_tag(answer->to, osip_strdup("near"));
        // This side gets the roles the other way round: our address is the INVITE's To and the far
        // end its From. No request of ours has been numbered yet, so local_cseq is -1 afterwards,
        // while the remote counter holds the INVITE's 7.
        ASSERT_EQ(sipmsg_dialog_init_as_uas(&call->dialog, invite, answer), 0);
        osip_message_free(invite);
        osip_message_free(answer);
    }
};

// Returns a To the caller must release with osip_to_free, or null when the text does not parse;
// the half-made value is released here in that case.
osip_to_t *to_value(const char *text)
{
    osip_to_t *to = nullptr;
    osip_to_init(&to);
    if (osip_to_parse(to, text) != 0) {
        osip_to_free(to);
        return nullptr;
    }
    return to;
}

std::string tag_of(osip_from_t *from)
{
    // A missing header, tag or tag value gives an empty string, so callers can compare results
    // directly without checking pointers first.
    osip_generic_param_t *tag = nullptr;
    if (!from || osip_from_get_tag(from, &tag) != 0 || !tag || !tag->gvalue)
        return "";
    return tag->gvalue;
}

std::string branch_of(osip_message_t *msg)
{
    // Reads the topmost Via, index 0, which is the one the sender of the request added. The
    // const_cast is there only because the library's lookup takes a plain char pointer for the
    // name.
    osip_via_t *via = nullptr;
    osip_generic_param_t *branch = nullptr;
    if (osip_message_get_via(msg, 0, &via) < 0 || !via ||
        osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch) != 0 || !branch)
        return "";
    return branch->gvalue;
}

int position(const std::vector<std::string> &names, const std::string &name)
{
    // Gives -1 for a name that is not there. In the EXPECT_LT order checks no index lies below -1,
    // so a missing right-hand header fails the check.
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// The Route lines of a message, in wire order.
std::vector<std::string> routes(osip_message_t *msg)
{
    return header_lines(wire_lines(msg), "Route");
}

// --- INVITE ----------------------------------------------------------------

enum invite_setup {
    INV_PLAIN,           // the call's first number, no display name
    INV_DISPLAY,         // the call runs under the second number ("Front Desk")
    INV_ANON_PMODE1,     // anonymous with "pmode" 1
    INV_ANON,            // anonymous with another "pmode"
    INV_RPID,            // caller number "5551234" from the line, cid-fw-mode 0
    INV_RPID_FORWARDED,  // the same with cid-fw-mode 1
    INV_PNUM,            // the controller sent "PNUM" 3333
    INV_NO_HOST,         // the target has a user but no host
};

// One row of the INVITE table. The golden lines hold only what differs from kInviteCommon or is
// added to it; a line with an empty header name describes the request line.
struct invite_case {
    const char *name;
    invite_setup setup;
    const char *target;
    std::vector<golden_line> golden;
};

// The expectations shared by the INVITE rows; kAbsent demands that the header is not there. The
// test below addresses the CSeq entry by its index 3, so that entry must stay the fourth.
const std::vector<golden_line> kInviteCommon = {
    {"Via", kViaRport},
    {"To", lit("To: <sip:2002@10.0.0.5>")},
    {"Call-ID", lit("Call-ID: ") + kNum + lit("@192.0.2.10")},
    {"CSeq", lit("CSeq: 2 INVITE")},
    {"Max-Forwards", lit("Max-Forwards: 30")},
    {"User-Agent", lit("User-Agent: QEX SIP")},
    {"Allow", lit("Allow: " SIP_ALLOW_CALL)},
    {"Route", kAbsent},
    {"Content-Type", kAbsent},
};

const invite_case kInviteCases[] = {
    {"target_without_port_gives_5060", INV_PLAIN, "sip:2002@10.0.0.5",
     {{"", lit("INVITE sip:2002@10.0.0.5:5060;transport=udp SIP/2.0")},
      {"From", lit("From: <sip:1001@example.com:5060>;user=phone;tag=") + kNum},
      {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
      {"Remote-Party-ID", kAbsent}}},
    {"target_port_in_request_uri_and_from", INV_PLAIN, "sip:2002@10.0.0.5:5070",
     {{"", lit("INVITE sip:2002@10.0.0.5:5070;transport=udp SIP/2.0")},
      {"To", lit("To: <sip:2002@10.0.0.5:5070>")},
      {"From", lit("From: <sip:1001@example.com:5070>;user=phone;tag=") + kNum}}},
    {"target_without_host_goes_to_the_proxy", INV_NO_HOST, "sip:2002@10.0.0.5",
     {{"", lit("INVITE sip:2002@proxy.example.com;transport=udp SIP/2.0")},
      {"To", lit("To: <sip:2002@proxy.example.com>")},
      {"From", lit("From: <sip:1001@example.com:5060>;user=phone;tag=") + kNum}}},
    {"display_name", INV_DISPLAY, "sip:2002@10.0.0.5",
     {{"From", lit("From: \"Front Desk\" <sip:1002@example.com:5060;user=phone>;tag=") + kNum},
      {"Contact", lit("Contact: <sip:1002@192.0.2.10:5060>")}}},
    {"anonymous_pmode_1_keeps_the_number", INV_ANON_PMODE1, "sip:2002@10.0.0.5",
     {{"", lit("INVITE sip:2002@10.0.0.5:5060;transport=udp SIP/2.0")},
      {"From", lit("From: Anonymous <sip:1001@example.com>;tag=") + kNum},
      {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")}}},
    {"anonymous", INV_ANON, "sip:2002@10.0.0.5",
     {{"From", lit("From: Anonymous <sip:anonymous@example.com>;tag=") + kNum}}},
    {"rpid_without_cid_fw_mode_keeps_our_from", INV_RPID, "sip:2002@10.0.0.5",
     {{"From", lit("From: <sip:1001@example.com:5060>;user=phone;tag=") + kNum},
      {"Remote-Party-ID",
       lit("Remote-Party-ID: \"5551234\" <sip:5551234@example.com>;party=calling;screen=no;"
           "privacy=off")},
      {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")}}},
    {"rpid_forwarded", INV_RPID_FORWARDED, "sip:2002@10.0.0.5",
     {{"From", lit("From: \"5551234\" <sip:5551234@example.com:5060>;tag=") + kNum},
      {"Remote-Party-ID",
       lit("Remote-Party-ID: \"5551234\" <sip:5551234@example.com>;party=calling;screen=no;"
           "privacy=off")},
      {"Contact", lit("Contact: <sip:5551234@192.0.2.10:5060>")}}},
    {"pnum_number_in_from_and_contact", INV_PNUM, "sip:2002@10.0.0.5",
     {{"From", lit("From: <sip:3333@example.com:5060>;user=phone;tag=") + kNum},
      {"Contact", lit("Contact: <sip:3333@192.0.2.10:5060>")}}},
};

class build_call_invite : public ::testing::TestWithParam<invite_case> {};

TEST_P(build_call_invite, golden)
{
    // Each row gets a world of its own, so the number's CSeq counter starts from the same value
    // and the common "CSeq: 2" holds for every row.
    call_world w;
    const invite_case &c = GetParam();
    int anonymous = 0;
    // Anonymity reaches the builder as an argument, whereas the other settings are read from
    // globals, the line or the call. With anonymity, gi_pmode 1 hides only the display name and
    // keeps 1001 in the URI; otherwise the user part becomes "anonymous" as well.
    switch (c.setup) {
    case INV_DISPLAY:
        call_set_contact(w.call, w.contact2);
        break;
    case INV_ANON_PMODE1:
        gi_pmode = 1;
        anonymous = 1;
        break;
    case INV_ANON:
        anonymous = 1;
        break;
    case INV_RPID_FORWARDED:
        // The forwarded setup is the plain caller-number setup plus this mode, hence the fall
        // through. With the mode off the number shows up in Remote-Party-ID alone; with it on, the
        // From and the Contact carry it too.
        gi_cid_fw_mode = 1;
        [[fallthrough]];
    case INV_RPID:
        w.line->rpid = dup("5551234");
        break;
    case INV_PNUM:
        gs_dial_digits = dup("3333");
        break;
    default:
        break;
    }
    osip_to_t *to = to_value(c.target);
    ASSERT_NE(to, nullptr);
    if (c.setup == INV_NO_HOST) {
        // The host is taken out by hand because no text gives this state: in "sip:2002" the part
        // after the scheme is read as a host, not as a user. osip_free matches the allocator the
        // parser used.
        osip_free(to->url->host);
        to->url->host = nullptr;
    }
    // Taken after the switch, since the display-name row moves the call to the second number. Each
    // number has its own CSeq counter, and the one that must move is that of the number in use.
    struct contact *used = w.call->contact;
    int counter = used->invite_cseq;
    osip_message_t *msg = nullptr;
    // The two null arguments are a Call-ID and a From to carry over from an earlier INVITE. Null
    // makes the builder create a new Call-ID and a new From tag.
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, anonymous), 0);
    std::vector<golden_line> golden = kInviteCommon;
    if (c.setup == INV_DISPLAY)
        golden[3].pattern = lit("CSeq: 2 INVITE"); // the second number's own counter
    // Merges the row into the common list by header name: an entry for a header already listed
    // replaces it, any other is appended. For target_port_in_request_uri_and_from the To replaces
    // the common To, while the request line and the From are added.
    for (const golden_line &g : c.golden) {
        auto same = std::find_if(golden.begin(), golden.end(),
                                 [&](const golden_line &x) { return x.header == g.header; });
        if (same != golden.end())
            *same = g;
        else
            golden.push_back(g);
    }
    expect_golden(msg, golden);
    EXPECT_EQ(used->invite_cseq, counter + 1);
    EXPECT_EQ(gs_dial_digits, nullptr); // a PNUM number serves one INVITE
    // The target is released separately from the message. The builder only reads it, which is also
    // why one target can serve several builds in the tests below.
    osip_message_free(msg);
    osip_to_free(to);
}

INSTANTIATE_TEST_SUITE_P(table, build_call_invite, ::testing::ValuesIn(kInviteCases),
                         param_name());

TEST(build_call, invite_after_pnum_uses_the_number_again)
{
    call_world w;
    // The global holds a heap copy that the builder takes and clears. The first INVITE uses it up,
    // so nothing has to be reset between the two builds.
    gs_dial_digits = dup("3333");
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *first = nullptr;
    osip_message_t *second = nullptr;
    ASSERT_EQ(build_invite_msg(&first, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    ASSERT_EQ(build_invite_msg(&second, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    expect_golden(first, {{"Contact", lit("Contact: <sip:3333@192.0.2.10:5060>")}});
    // The first INVITE showed 3333, yet it was counted on the counter of 1001: with CSeq 2 used
    // there, the second INVITE from 1001 carries 3.
    expect_golden(second, {{"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
                           {"CSeq", lit("CSeq: 3 INVITE")}});
    osip_message_free(first);
    osip_message_free(second);
    osip_to_free(to);
}

TEST(build_call, invite_added_headers_in_wire_order)
{
    call_world w;
    w.line->rpid = dup("5551234");
    // The angle brackets make the part after the question mark belong to the URI. Unescaped it
    // reads c9@h;to-tag=a;from-tag=b, since %40 is @, %3B is a semicolon and %3D is an equals
    // sign.
    osip_to_t *to = to_value("<sip:2002@10.0.0.5?Replaces=c9%40h%3Bto-tag%3Da%3Bfrom-tag%3Db>");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    std::vector<std::string> names = header_names(wire_lines(msg));
    // Together the three checks fix one chain: Replaces, Max-Forwards, User-Agent,
    // Remote-Party-ID. Moving a header within the builder breaks at least one of them.
    EXPECT_LT(position(names, "Replaces"), position(names, "Max-Forwards"));
    EXPECT_LT(position(names, "Max-Forwards"), position(names, "User-Agent"));
    EXPECT_LT(position(names, "User-Agent"), position(names, "Remote-Party-ID"));
    // The target's URI header stays out of the To and the Request-URI.
    expect_golden(msg, {{"", lit("INVITE sip:2002@10.0.0.5:5060;transport=udp SIP/2.0")},
                        {"To", lit("To: <sip:2002@10.0.0.5>")}});
    osip_message_free(msg);
    osip_to_free(to);
}

// An INVITE re-sent with credentials keeps the first one's Call-ID and From
// tag; it gets a new branch and the next CSeq.
TEST(build_call, invite_resent_keeps_call_id_and_from_tag)
{
    call_world w;
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *first = nullptr;
    ASSERT_EQ(build_invite_msg(&first, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    osip_message_t *again = nullptr;
    // The first message's Call-ID and From are passed in and must be copied, not taken over,
    // because both messages are later freed in full. Sharing the pointers would free them twice.
    ASSERT_EQ(build_invite_msg(&again, &w.app.phone, w.line, to, first->call_id, first->from, 0),
              0);
    EXPECT_EQ(tag_of(again->from), tag_of(first->from));
    EXPECT_STREQ(again->call_id->number, first->call_id->number);
    // The branch names the transaction, so a repeat with the old branch would be taken for a
    // retransmission of the first INVITE. Only the Call-ID and the From tag tie the two attempts
    // together.
    EXPECT_NE(branch_of(again), branch_of(first));
    EXPECT_EQ(atoi(again->cseq->number), atoi(first->cseq->number) + 1);
    osip_message_free(first);
    osip_message_free(again);
    osip_to_free(to);
}

TEST(build_call, invite_without_account_fails_cleanly)
{
    call_world w;
    w.line->cur_alias = nullptr; // and the account is not registered
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *msg = nullptr;
    EXPECT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), -1);
    // A refusal hands nothing back, so the caller has no message to free after -1.
    EXPECT_EQ(msg, nullptr);
    // Peer-to-peer mode takes the group's first account.
    gi_p2p = 1;
    EXPECT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    osip_message_free(msg);
    osip_to_free(to);
}

// --- texts from outside in the INVITE --------------------------------------

// What a peer or the line controller could put into a caller number or a
// display name: every header of the serialised INVITE stays one header,
// and the message parses back.
TEST(build_call, outside_texts_never_add_a_header)
{
    call_world w;
    gi_cid_fw_mode = 1;
    // The number holds a quote, a backslash, a line break and a control character, each of which
    // could end the quoted name or the header line. The line break and the control character are
    // dropped; the quote and the backslash are kept but escaped.
    w.line->rpid = dup("55\"5\\\r\nX-Evil: 1\x01");
    set_text(&w.contact->display_name, "Desk\"\r\nX-Evil: 2");
    // This number is set together with a forwarded caller number to show which one wins: the From
    // and the Contact carry the caller number. The PNUM number is used up all the same, so the
    // second INVITE below goes back to 1001.
    gs_dial_digits = dup("12 3\r\nX-Evil: 3");
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    std::string text = wire_text(msg);
    // rfind with start 0 succeeds only at position 0, so this asks whether a line begins with the
    // text. The words X-Evil may still stand inside the quoted name, where they are harmless data.
    for (const std::string &line : wire_lines(msg))
        EXPECT_NE(line.rfind("X-Evil", 0), 0u) << line;
    // Parsing the written text back shows the message as its receiver would see it; a header
    // smuggled in by a line break would turn up as one of its own.
    osip_message_t *back = parse(text);
    ASSERT_NE(back, nullptr) << text;
    std::vector<std::string> lines = wire_lines(back);
    EXPECT_TRUE(header_lines(lines, "X-Evil").empty()) << text;
    EXPECT_EQ(header_lines(lines, "From").size(), 1u);
    EXPECT_EQ(header_lines(lines, "Contact").size(), 1u);
    EXPECT_EQ(header_lines(lines, "Remote-Party-ID").size(), 1u);
    // The same number is written under two rules. In the quoted name a backslash goes before the
    // quote and the backslash; in the URI user they become %22 and %5C, and the colon and the
    // blank become %3A and %20.
    expect_golden(msg, {{"From", lit("From: \"55\\\"5\\\\X-Evil: 1\" "
                                     "<sip:55%225%5CX-Evil%3A%201@example.com:5060>;tag=") +
                                     kNum},
                        {"Contact", lit("Contact: <sip:55%225%5CX-Evil%3A%201@192.0.2.10:5060>")}});
    osip_message_free(back);
    osip_message_free(msg);

    // The display name of our own number, and the PNUM number.
    gi_cid_fw_mode = 0;
    // Without a caller number the From falls back to the number's display name, which is what the
    // next INVITE has to bring out. The pointer is cleared after the free because the builder
    // reads it again.
    free(w.line->rpid);
    w.line->rpid = nullptr;
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    // (the PNUM number was used by the first INVITE)
    expect_golden(msg, {{"From", lit("From: \"Desk\\\"X-Evil: 2\" <sip:1001@example.com:5060;"
                                     "user=phone>;tag=") +
                                     kNum}});
    osip_message_free(msg);
    osip_to_free(to);
}

// The stack writes a URI's host and port unescaped: a target whose host or
// port would break the line is refused.
TEST(build_call, target_host_with_a_line_break_is_refused)
{
    call_world w;
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *msg = nullptr;
    // The hosts stand for three kinds of bad character: a line break, a blank and another control
    // character. Unlike the user part, a host cannot be cleaned or escaped without naming another
    // machine, so the whole INVITE is refused.
    for (const char *host : {"10.0.0.5\r\nX-Evil: 1", "a b", "h\x01"}) {
        osip_free(to->url->host);
        // The replacement comes from the library's allocator because the next pass, or
        // osip_to_free at the end, releases it with the library's own free.
        to->url->host = osip_strdup(host);
        EXPECT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), -1)
            << host;
        EXPECT_EQ(msg, nullptr);
    }
    osip_free(to->url->host);
    // The host is made valid again so that only the port can cause the next refusal. The target
    // text had no port, so there is no old value to free.
    to->url->host = osip_strdup("10.0.0.5");
    to->url->port = osip_strdup("50\n60");
    EXPECT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), -1);
    osip_to_free(to);
}

TEST(build_call, pnum_number_is_escaped_in_uris)
{
    call_world w;
    gs_dial_digits = dup("12 3\r\nX: 3");
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    expect_golden(msg,
                  {{"From", lit("From: <sip:12%203X%3A%203@example.com:5060>;user=phone;tag=") + kNum},
                   {"Contact", lit("Contact: <sip:12%203X%3A%203@192.0.2.10:5060>")}});
    ASSERT_NE(msg->from->url->username, nullptr);
    // In memory the URI keeps the cleaned text, with the line break gone but the blank and the
    // colon as they are. The %20 and %3A come in only when the message is written.
    EXPECT_STREQ(msg->from->url->username, "12 3X: 3");
    osip_message_free(msg);
    osip_to_free(to);
}

TEST(build_call, long_rpid_is_cut_to_127_characters)
{
    call_world w;
    w.line->rpid = dup(std::string(200, '7').c_str());
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    std::vector<std::string> rpid = header_lines(wire_lines(msg), "Remote-Party-ID");
    ASSERT_EQ(rpid.size(), 1u);
    // The limit covers the whole header value, display name and URI together, and not just the
    // digits. The length of the header name with its colon and blank is added because header_lines
    // returns full lines.
    EXPECT_EQ(rpid[0].size(), strlen("Remote-Party-ID: ") + SIP_RPID_MAX);
    osip_message_free(msg);
    osip_to_free(to);
}

// One row of the Replaces table. When built is 0 the header field plays no part, because there is
// no message to search.
struct replaces_case {
    const char *name;
    const char *target; // Refer-To URI
    int built;          // 0: the INVITE is refused
    const char *header; // the Replaces line, or kAbsent
};

// A Replaces value must be a Call-ID followed by well-formed parameters. Anything else refuses the
// INVITE instead of leaving the header out: %3B%3B gives an empty parameter, %20 a blank inside
// the Call-ID, %22a a quote that never closes. A different URI header, such as Subject, is simply
// not carried and does not stop the call. The name itself is matched in any case.
const replaces_case kReplacesCases[] = {
    {"attended_transfer", "<sip:2002@10.0.0.5?Replaces=c9%40h%3Bto-tag%3Da%3Bfrom-tag%3Db>", 1,
     "Replaces: c9@h;to-tag=a;from-tag=b"},
    // (the library writes a header name with a capital first letter)
    {"any_case", "<sip:2002@10.0.0.5?rEPLACES=c9%3Bearly-only>", 1, "REPLACES: c9;early-only"},
    {"quoted_parameter", "<sip:2002@10.0.0.5?Replaces=c9%3Bx%3D%22a%20b%22>", 1,
     "Replaces: c9;x=\"a b\""},
    {"no_replaces", "<sip:2002@10.0.0.5?Subject=hi>", 1, kAbsent},
    {"line_break_refused", "<sip:2002@10.0.0.5?Replaces=c9%0D%0AX-Evil%3A%201>", 0, kAbsent},
    {"lone_line_feed_refused", "<sip:2002@10.0.0.5?Replaces=c9%0AX-Evil%3A%201>", 0, kAbsent},
    {"no_call_id_refused", "<sip:2002@10.0.0.5?Replaces=%3Bto-tag%3Da>", 0, kAbsent},
    {"blank_in_call_id_refused", "<sip:2002@10.0.0.5?Replaces=c9%20d>", 0, kAbsent},
    {"empty_parameter_refused", "<sip:2002@10.0.0.5?Replaces=c9%3B%3Bto-tag%3Da>", 0, kAbsent},
    {"open_quote_refused", "<sip:2002@10.0.0.5?Replaces=c9%3Bx%3D%22a>", 0, kAbsent},
    {"empty_refused", "<sip:2002@10.0.0.5?Replaces=>", 0, kAbsent},
    // The stack's unescaping ends the value at a %00: what followed it
    // never reaches the message.
    {"nul_ends_the_value", "<sip:2002@10.0.0.5?Replaces=c9%00%0D%0AX-Evil%3A%201>", 1,
     "Replaces: c9"},
};

class build_call_replaces : public ::testing::TestWithParam<replaces_case> {};

TEST_P(build_call_replaces, from_the_refer_to)
{
    call_world w;
    const replaces_case &c = GetParam();
    osip_to_t *to = to_value(c.target);
    ASSERT_NE(to, nullptr);
    osip_message_t *msg = nullptr;
    // Read before the build, because a refused INVITE must not use up a CSeq; the counter is
    // compared with this value further down.
    int counter = w.contact->invite_cseq;
    int result = build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0);
    if (!c.built) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(w.contact->invite_cseq, counter);
    } else {
        ASSERT_EQ(result, 0);
        std::vector<std::string> lines = wire_lines(msg);
        std::vector<std::string> found = header_lines(lines, "Replaces");
        // This compares pointers, not text, so a row that expects no header must name kAbsent
        // itself.
        if (c.header == kAbsent) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0], c.header);
        }
        // Checked for every INVITE that gets built. It matters most for the %00 row, where the
        // text after the NUL would otherwise have become a header.
        EXPECT_TRUE(header_lines(lines, "X-Evil").empty());
        EXPECT_TRUE(header_lines(lines, "Subject").empty());
        osip_message_free(msg);
    }
    osip_to_free(to);
}

INSTANTIATE_TEST_SUITE_P(table, build_call_replaces, ::testing::ValuesIn(kReplacesCases),
                         param_name());

TEST(build_call, quoted_text_and_uri_user)
{
    // The buffer size counts the ending NUL. Both functions write into the caller's buffer and
    // return it, and a null text gives an empty string.
    char buf[16];
    // The quote and the backslash each gain a backslash, while CR, LF and DEL are dropped: six
    // visible and hidden characters after the first a shrink to a result of seven in all.
    EXPECT_STREQ(sip_quoted_text(buf, sizeof(buf), "a\"b\\c\r\n\x7f"), "a\\\"b\\\\c");
    // A quoted pair is never cut in half.
    EXPECT_STREQ(sip_quoted_text(buf, 4, "ab\"c"), "ab");
    EXPECT_STREQ(sip_quoted_text(buf, sizeof(buf), nullptr), "");
    EXPECT_STREQ(sip_uri_user(buf, sizeof(buf), "*21#a b@"), "*21%23a%20b%40");
    // The percent sign becomes %25, so 1%25 and its NUL fill the 5 bytes exactly and the final 2
    // is dropped. With 4 bytes the escape no longer fits and only the 1 remains.
    EXPECT_STREQ(sip_uri_user(buf, 5, "1%2"), "1%25");
    EXPECT_STREQ(sip_uri_user(buf, 4, "1%2"), "1"); // an escape is never cut
    EXPECT_STREQ(sip_uri_user(buf, sizeof(buf), nullptr), "");
}

// --- re-INVITE ---------------------------------------------------------------

TEST(build_call, reinvite_golden_in_a_dialog_we_opened)
{
    call_world w;
    // The dialog starts at 5, well away from the number's own counter, whose first INVITE would
    // carry 2. The CSeq of 6 can therefore only come from the dialog.
    w.caller_dialog(5);
    w.line->rpid = dup("5551234");
    // Set although no Route line for it is expected: a re-INVITE follows the dialog's routes
    // alone, while a BYE puts this proxy in front of them.
    w.alias->s_outbound_proxy = dup("obp.example.com");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_reinvite_msg(&msg, &w.app.phone, w.line, w.alias), 0);
    expect_golden(msg, {
                           {"", lit("INVITE sip:2002@10.0.0.5:5070;transport=udp SIP/2.0")},
                           {"Via", kVia},
                           {"From", lit("From: <sip:1001@example.com>;tag=near")},
                           {"To", lit("To: <sip:2002@example.com>;tag=far")},
                           {"Call-ID", lit("Call-ID: c1@192.0.2.10")},
                           {"CSeq", lit("CSeq: 6 INVITE")},
                           {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060;transport=udp>")},
                           {"Max-Forwards", lit("Max-Forwards: 30")},
                           {"User-Agent", lit("User-Agent: QEX SIP")},
                           {"Remote-Party-ID",
                            lit("Remote-Party-ID: \"5551234\"<sip:1001@example.com>;party=calling;"
                                "screen=no;privacy=off")},
                           {"Allow", kAbsent},
                       });
    // The dialog's routes in reverse Record-Route order; no outbound proxy.
    EXPECT_EQ(routes(msg), (std::vector<std::string>{"Route: <sip:p2.example.com;lr>",
                                                     "Route: <sip:p1.example.com;lr>"}));
    // The dialog steps from 5 to 6 and the number's counter is then set to the same value, not
    // merely raised by one. Both have to agree, since either may number the next request.
    EXPECT_EQ(w.call->dialog->local_cseq, 6);
    EXPECT_EQ(w.contact->invite_cseq, 6);
    osip_message_free(msg);

    // This variant starts from the call instead of the line. It goes on counting in the same
    // dialog, 6 to 7, and writes no Remote-Party-ID although the line still has a caller number.
    ASSERT_EQ(build_reinvite_msg2(&msg, &w.app.phone, w.call, w.alias), 0);
    expect_golden(msg, {{"CSeq", lit("CSeq: 7 INVITE")}, {"Remote-Party-ID", kAbsent}});
    osip_message_free(msg);
}

TEST(build_call, reinvite_in_a_dialog_we_answered_takes_the_call_counter)
{
    call_world w;
    w.callee_dialog();
    // -1 marks a dialog in which we have not sent a request yet. Counting on from it would give
    // CSeq 0, so the builder turns to the number's counter.
    ASSERT_EQ(w.call->dialog->local_cseq, -1);
    int counter = w.contact->invite_cseq;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_reinvite_msg2(&msg, &w.app.phone, w.call, w.alias), 0);
    // The INVITE's headers change sides: its To with our tag is now the From, and its From,
    // display name included, is now the To.
    expect_golden(msg, {{"", lit("INVITE sip:2002@10.0.0.5:5070;transport=udp SIP/2.0")},
                        {"From", lit("From: <sip:1001@example.com>;tag=near")},
                        {"To", lit("To: \"Far\" <sip:2002@example.com>;tag=far")},
                        {"CSeq", "CSeq: " + std::to_string(counter + 1) + " INVITE"}});
    // The answering side keeps the Record-Route order as received, so p1 comes first. In a dialog
    // we opened the order is reversed. Either way the first Route is the proxy nearest to us.
    EXPECT_EQ(routes(msg), (std::vector<std::string>{"Route: <sip:p1.example.com;lr>",
                                                     "Route: <sip:p2.example.com;lr>"}));
    EXPECT_EQ(w.contact->invite_cseq, counter + 1);
    osip_message_free(msg);
}

TEST(build_call, reinvite_failures)
{
    call_world w;
    osip_message_t *msg = nullptr;
    // No dialog yet.
    EXPECT_EQ(build_reinvite_msg(&msg, &w.app.phone, w.line, w.alias), -1);
    // With a dialog in place the refusals that follow can only be due to the thing each call
    // lacks: the account first, the current call after that.
    w.caller_dialog(3);
    // No account: refused before the account's contacts are looked at.
    call_set_contact(w.call, nullptr);
    EXPECT_EQ(build_reinvite_msg(&msg, &w.app.phone, w.line, nullptr), -1);
    EXPECT_EQ(build_reinvite_msg2(&msg, &w.app.phone, w.call, nullptr), -1);
    // No current call.
    w.line->cur_call = nullptr;
    EXPECT_EQ(build_reinvite_msg(&msg, &w.app.phone, w.line, w.alias), -1);
    EXPECT_EQ(msg, nullptr);
    // The world is left as it was set up, with the call attached to its line.
    w.line->cur_call = w.call;
}

// --- MAC under the fast cipher ----------------------------------------------

class build_call_store : public store_root {};

// The INVITE and both re-INVITEs carry the stored MAC address as "MAC" when
// the fast cipher is on, the INVITE's last of its added headers; an empty
// one while none is stored; none without the cipher.
TEST_F(build_call_store, invite_and_reinvite_carry_the_mac_under_fast_crypt)
{
    call_world w;
    w.caller_dialog(5);
    w.line->rpid = dup("5551234");
    osip_to_t *to = to_value("sip:2002@10.0.0.5");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    // No MAC line may appear at this point even though the builder knows the header; only the
    // cipher flag decides. The re-INVITE below is held to the same rule and moves the dialog from
    // 5 to 6 on the way.
    expect_golden(msg, {{"MAC", kAbsent}});
    osip_message_free(msg);
    ASSERT_EQ(build_reinvite_msg(&msg, &w.app.phone, w.line, w.alias), 0);
    expect_golden(msg, {{"MAC", kAbsent}});
    osip_message_free(msg);

    gi_fast_crypt = 1;
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    // The pattern is not escaped: the question mark makes the blank optional, so the header must
    // be there with an empty value, whether or not a blank follows the colon.
    expect_golden(msg, {{"MAC", "MAC: ?"}});
    osip_message_free(msg);

    // Stored while the world is already running. The next INVITE shows the address, so the
    // builders look it up for each message and do not keep a copy from the start.
    ASSERT_EQ(setsyscfg("MAC0%-", "00:11:22:33:44:55"), 0);
    ASSERT_EQ(build_invite_msg(&msg, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    expect_golden(msg, {{"MAC", lit("MAC: 00:11:22:33:44:55")}});
    std::vector<std::string> names = header_names(wire_lines(msg));
    EXPECT_LT(position(names, "Max-Forwards"), position(names, "MAC"));
    EXPECT_LT(position(names, "User-Agent"), position(names, "MAC"));
    EXPECT_LT(position(names, "Remote-Party-ID"), position(names, "MAC"));
    osip_message_free(msg);

    ASSERT_EQ(build_reinvite_msg(&msg, &w.app.phone, w.line, w.alias), 0);
    // The dialog began at 5 and the earlier re-INVITE took 6, so this one has 7 and the next 8.
    // The INVITEs in between are numbered by the contact's counter and leave the dialog's alone.
    expect_golden(msg, {{"CSeq", lit("CSeq: 7 INVITE")},
                        {"MAC", lit("MAC: 00:11:22:33:44:55")}});
    names = header_names(wire_lines(msg));
    EXPECT_LT(position(names, "Remote-Party-ID"), position(names, "MAC"));
    osip_message_free(msg);
    ASSERT_EQ(build_reinvite_msg2(&msg, &w.app.phone, w.call, w.alias), 0);
    expect_golden(msg, {{"CSeq", lit("CSeq: 8 INVITE")},
                        {"Remote-Party-ID", kAbsent},
                        {"MAC", lit("MAC: 00:11:22:33:44:55")}});
    osip_message_free(msg);
    osip_to_free(to);
}

// --- ACK and CANCEL ---------------------------------------------------------

TEST(build_call, ack_after_early_dialog_keeps_the_invite_cseq)
{
    call_world w;
    w.caller_dialog(4); // the dialog's CSeq moved on after its 183 made it
    // SIP requires the ACK for a 200 to repeat the CSeq number of its INVITE. The dialog already
    // stands at 4 here, so the number is kept apart on the call, and the ACK must show 2.
    w.call->ack_cseq = 2;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_ack_msg(&msg, &w.app.phone, w.call), 0);
    expect_golden(msg, {
                           {"", lit("ACK sip:2002@10.0.0.5:5070 SIP/2.0")},
                           {"Via", kViaRport},
                           {"From", lit("From: <sip:1001@example.com>;tag=near")},
                           {"To", lit("To: <sip:2002@example.com>;tag=far")},
                           {"Call-ID", lit("Call-ID: c1@192.0.2.10")},
                           {"CSeq", lit("CSeq: 2 ACK")},
                           {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
                           {"Content-Length", lit("Content-Length: 0")},
                           {"Proxy-Authorization", kAbsent},
                       });
    EXPECT_EQ(routes(msg).size(), 2u);
    // The kept number serves one ACK, and 0 means there is none. The ACK built next therefore
    // falls back to the dialog's 4, which also shows that building an ACK does not step the
    // dialog.
    EXPECT_EQ(w.call->ack_cseq, 0);
    osip_message_free(msg);
    // Without the kept number the dialog's own.
    ASSERT_EQ(build_ack_msg(&msg, &w.app.phone, w.call), 0);
    expect_golden(msg, {{"CSeq", lit("CSeq: 4 ACK")}});
    osip_message_free(msg);
}

TEST(build_call, ack_carries_the_stored_proxy_authorization_and_ignore_contact_form)
{
    call_world w;
    w.caller_dialog(2);
    // The credentials are stored on the call in parsed form and written again as
    // Proxy-Authorization, with the same fields in the same order. They must not turn up as
    // Authorization, which answers a server and not a proxy.
    osip_proxy_authorization_init(&w.call->proxy_auth);
    osip_proxy_authorization_parse(w.call->proxy_auth,
                                   "Digest username=\"u\", realm=\"r\", nonce=\"n\", "
                                   "uri=\"sip:2002@example.com\", response=\"abc\"");
    gi_ignore_contact = 1;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_ack_msg(&msg, &w.app.phone, w.call), 0);
    expect_golden(msg, {{"", lit("ACK sip:2002@proxy.example.com SIP/2.0")},
                        {"Proxy-Authorization",
                         lit("Proxy-Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", "
                             "uri=\"sip:2002@example.com\", response=\"abc\"")},
                        {"Authorization", kAbsent}});
    osip_message_free(msg);
}

TEST(build_call, cancel_follows_the_invite)
{
    call_world w;
    int fd = w.capture_sip();
    (void)fd;
    // The addresses are dotted and on loopback, so sending needs no name lookup. The outbound
    // proxy also gives the INVITE one Route line, which the CANCEL has to repeat.
    w.alias->s_outbound_proxy = dup("127.0.0.2:5090");
    osip_to_t *to = to_value("sip:2002@127.0.0.3:5072");
    osip_message_t *invite = nullptr;
    ASSERT_EQ(build_invite_msg(&invite, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, invite, &tr), 0);
    // Creating the transaction only queues the INVITE. Running the state machine sends it and
    // makes it the transaction's original request, which is where build_cancel_msg looks first.
    osip_ict_execute(w.app.phone.osip);
    w.call->inv_trans = tr;
    w.call->invite_msg = invite;

    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_cancel_msg(&msg, &w.app.phone, w.call), 0);
    // A CANCEL is matched to its INVITE by the branch and the CSeq number, so both are compared
    // with the INVITE itself and not with a loose pattern. The To has no tag because no answer has
    // supplied one.
    expect_golden(msg, {
                           {"", lit("CANCEL sip:2002@127.0.0.3:5072;transport=udp SIP/2.0")},
                           {"Via", lit("Via: SIP/2.0/UDP 192.0.2.10:5060;rport;branch=" +
                                       branch_of(invite))},
                           {"CSeq", "CSeq: " + std::string(invite->cseq->number) + " CANCEL"},
                           {"To", lit("To: <sip:2002@127.0.0.3:5072>")},
                           {"From", lit("From: <sip:1001@example.com:5072>;user=phone;tag=" +
                                        tag_of(invite->from))},
                           {"Call-ID", lit("Call-ID: ") + lit(invite->call_id->number) +
                                           lit("@192.0.2.10")},
                           {"Max-Forwards", lit("Max-Forwards: 30")},
                           {"User-Agent", lit("User-Agent: QEX SIP")},
                           {"Content-Length", lit("Content-Length: 0")},
                           {"Contact", kAbsent},
                           {"Allow", kAbsent},
                       });
    EXPECT_EQ(routes(msg), routes(invite));
    EXPECT_EQ(routes(msg).size(), 1u);
    osip_message_free(msg);

    // When the transaction no longer holds its request the INVITE kept on
    // the call stands in.
    osip_transaction_t bare;
    // Zeroing leaves the transaction without an original request, so the builder has to fall back
    // to w.call->invite_msg. The equal branch then proves which INVITE was used.
    memset(&bare, 0, sizeof(bare));
    w.call->inv_trans = &bare;
    ASSERT_EQ(build_cancel_msg(&msg, &w.app.phone, w.call), 0);
    EXPECT_EQ(branch_of(msg), branch_of(invite));
    osip_message_free(msg);
    // Neither: refused, nothing handed back.
    w.call->invite_msg = nullptr;
    EXPECT_EQ(build_cancel_msg(&msg, &w.app.phone, w.call), -1);
    // msg still held the address of the CANCEL freed above, so null here means the builder itself
    // clears the result when it refuses.
    EXPECT_EQ(msg, nullptr);
    // The call must not keep pointing at bare, which lives on this function's stack. The null also
    // sets up the next case, a call that has no INVITE transaction.
    w.call->inv_trans = nullptr;
    EXPECT_EQ(build_cancel_msg(&msg, &w.app.phone, w.call), -1);
    EXPECT_EQ(build_cancel_msg(&msg, &w.app.phone, nullptr), -1);

    // The transaction owns the INVITE it sent and releases it too, which is why invite is not
    // freed separately.
    osip_remove_transaction(w.app.phone.osip, tr);
    osip_transaction_free(tr);
    osip_to_free(to);
}

// An INVITE without Via gives no CANCEL: "something wrong!", and the
// CANCEL begun is released (the sanitizer build finds a leak).
TEST(build_call, cancel_for_an_invite_without_via_is_refused)
{
    call_world w;
    osip_to_t *to = to_value("sip:2002@127.0.0.3:5072");
    osip_message_t *invite = nullptr;
    ASSERT_EQ(build_invite_msg(&invite, &w.app.phone, w.line, to, nullptr, nullptr, 0), 0);
    // osip_list_remove only unlinks the entry, so each Via is fetched first and then freed. Index
    // 0 is right on every pass because the list moves up.
    while (osip_list_size(&invite->vias) > 0) {
        osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&invite->vias, 0));
        osip_list_remove(&invite->vias, 0);
        osip_via_free(via);
    }
    osip_transaction_t bare;
    // An empty transaction sends the builder to invite_msg, the INVITE that has just lost its Via
    // lines.
    memset(&bare, 0, sizeof(bare));
    w.call->inv_trans = &bare;
    w.call->invite_msg = invite;
    osip_message_t *msg = nullptr;
    // Standard error is captured around this one call, so the logged text belongs to this refusal
    // and shows that the missing Via was its cause.
    testing::internal::CaptureStderr();
    int rc = build_cancel_msg(&msg, &w.app.phone, w.call);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(msg, nullptr);
    EXPECT_NE(log.find("something wrong!"), std::string::npos) << log;
    // Both pointers are cleared before their targets go away: bare ends with this function, and
    // the INVITE, never handed to a transaction, is freed by the test itself.
    w.call->inv_trans = nullptr;
    w.call->invite_msg = nullptr;
    osip_message_free(invite);
    osip_to_free(to);
}

// --- BYE -----------------------------------------------------------------------

TEST(build_call, bye_steps_the_counters)
{
    call_world w;
    w.caller_dialog(5);
    w.alias->s_outbound_proxy = dup("obp.example.com");
    int counter = w.contact->invite_cseq;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_bye_msg(&msg, &w.app.phone, w.call), 0);
    expect_golden(msg, {
                           {"", lit("BYE sip:2002@10.0.0.5:5070 SIP/2.0")},
                           {"Via", kVia},
                           {"From", lit("From: <sip:1001@example.com>;tag=near")},
                           {"To", lit("To: <sip:2002@example.com>;tag=far")},
                           {"Call-ID", lit("Call-ID: c1@192.0.2.10")},
                           {"CSeq", lit("CSeq: 6 BYE")},
                           {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
                           {"Max-Forwards", lit("Max-Forwards: 30")},
                           {"User-Agent", lit("User-Agent: QEX SIP")},
                           {"Content-Length", lit("Content-Length: 0")},
                       });
    // The outbound proxy leads and the dialog's own routes follow in reversed order.
    EXPECT_EQ(routes(msg), (std::vector<std::string>{"Route: <sip:obp.example.com;lr>",
                                                     "Route: <sip:p2.example.com;lr>",
                                                     "Route: <sip:p1.example.com;lr>"}));
    // The dialog goes from 5 to 6 and supplies the CSeq. The number's counter rises by one from
    // its own value, unlike after a re-INVITE, which sets it to the dialog's.
    EXPECT_EQ(w.call->dialog->local_cseq, 6);
    EXPECT_EQ(w.contact->invite_cseq, counter + 1);
    osip_message_free(msg);

}

TEST(build_call, bye_in_a_dialog_we_answered_takes_the_call_counter)
{
    call_world w;
    w.callee_dialog();
    int counter = w.contact->invite_cseq;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_bye_msg(&msg, &w.app.phone, w.call), 0);
    expect_golden(msg, {{"CSeq", "CSeq: " + std::to_string(counter + 1) + " BYE"}});
    // The number's counter supplied the CSeq, and the dialog's counter is left at -1 rather than
    // being started by the BYE.
    EXPECT_EQ(w.call->dialog->local_cseq, -1);
    osip_message_free(msg);
    // Without a number the dialog's remote CSeq steps.
    call_set_contact(w.call, nullptr);
    ASSERT_EQ(build_bye_msg(&msg, &w.app.phone, w.call), 0);
    // The INVITE that made this dialog carried CSeq 7, so the next value is 8.
    expect_golden(msg, {{"CSeq", lit("CSeq: 8 BYE")}});
    osip_message_free(msg);
}

TEST(build_call, bye_failures)
{
    call_world w;
    osip_message_t *msg = nullptr;
    EXPECT_EQ(build_bye_msg(&msg, &w.app.phone, nullptr), -1);
    EXPECT_EQ(build_bye_msg(&msg, &w.app.phone, w.call), -1); // no dialog
    w.caller_dialog(2);
    w.line->cur_alias = nullptr; // and no registered account
    EXPECT_EQ(build_bye_msg(&msg, &w.app.phone, w.call), -1);
    EXPECT_EQ(msg, nullptr);
}

// The challenge of a server, for the re-sends.
std::string challenge_401(osip_message_t *request, const char *method)
{
    // The answer repeats the request's branch, CSeq number and method, which tie a response to its
    // transaction. The From, To and Call-ID are those of the dialog made by caller_dialog, so the
    // request passed in must come from such a dialog.
    return std::string("SIP/2.0 401 Unauthorized\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=") +
           branch_of(request) +
           "\r\n"
           "From: <sip:1001@example.com>;tag=near\r\n"
           "To: <sip:2002@example.com>;tag=far\r\n"
           "Call-ID: c1@192.0.2.10\r\nCSeq: " +
           request->cseq->number + " " + method +
           "\r\n"
           "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc\"\r\n"
           "Content-Length: 0\r\n\r\n";
}

void drop_transaction(world &w, osip_transaction_t *tr)
{
    // Taken out of the stack's lists before it is freed, so that no later run of the state
    // machines finds it. The request it sent is released with it and must not be used afterwards.
    osip_remove_transaction(w.app.phone.osip, tr);
    osip_transaction_free(tr);
}

TEST(build_call, bye_resent_with_credentials)
{
    call_world w;
    int fd = w.capture_sip();
    w.caller_dialog(5);
    w.alias->s_outbound_proxy = dup("127.0.0.2:5090");
    osip_message_t *bye = nullptr;
    ASSERT_EQ(build_bye_msg(&bye, &w.app.phone, w.call), 0);
    osip_transaction_t *first = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, bye, &first), 0);
    osip_nict_execute(w.app.phone.osip);
    // The account remembers its BYE transaction here. The re-send must put the new one in its
    // place, which the comparison with first checks further down.
    w.alias->bye_trans = first;
    // Both counters are read after the first BYE, which already stepped them. The re-send takes
    // its CSeq from the request, 6 to 7, and must leave both where they are.
    int local = w.call->dialog->local_cseq;
    int counter = w.contact->invite_cseq;

    osip_message_t *answer = parse(challenge_401(bye, "BYE"));
    ASSERT_NE(answer, nullptr);
    // The answer is passed twice: once as the challenge and once as the message whose From tells
    // which number of the account to use. The stranger case below changes only the second.
    ASSERT_EQ(build_bye_msg_with_auth(bye, answer, answer, w.alias), 0);
    osip_nict_execute(w.app.phone.osip);
    ASSERT_NE(w.alias->bye_trans, nullptr);
    EXPECT_NE(w.alias->bye_trans, first);
    std::vector<world::datagram> sent = w.queued(fd);
    // The first datagram is the original BYE and the second the one with credentials, so index 1
    // is the message to look at.
    ASSERT_EQ(sent.size(), 2u);
    osip_message_t *again = parse(sent[1].data);
    ASSERT_NE(again, nullptr);
    expect_golden(again, {
                             {"", lit("BYE sip:2002@10.0.0.5:5070 SIP/2.0")},
                             {"CSeq", lit("CSeq: 7 BYE")},
                             {"Call-ID", lit("Call-ID: c1@192.0.2.10")},
                             {"From", lit("From: <sip:1001@example.com>;tag=near")},
                             {"To", lit("To: <sip:2002@example.com>;tag=far")},
                             {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
                             {"Authorization",
                              lit("Authorization: Digest username=\"user1\", realm=\"example.com\", "
                                  "nonce=\"abc\", uri=\"sip:2002@example.com\", response=\"") +
                                  "[0-9a-f]{32}\""},
                         });
    // Only the outbound proxy's Route: the dialog's are not carried.
    EXPECT_EQ(routes(again), (std::vector<std::string>{"Route: <sip:127.0.0.2:5090;lr>"}));
    EXPECT_EQ(sent[1].host, "127.0.0.2");
    EXPECT_EQ(w.call->dialog->local_cseq, local);
    EXPECT_EQ(w.contact->invite_cseq, counter);
    osip_message_free(again);

    // A From naming no number of the account: nothing is sent.
    osip_message_t *stranger = parse(challenge_401(bye, "BYE"));
    osip_free(stranger->from->url->username);
    stranger->from->url->username = osip_strdup("9999");
    osip_transaction_t *kept = w.alias->bye_trans;
    EXPECT_EQ(build_bye_msg_with_auth(bye, answer, stranger, w.alias), -1);
    EXPECT_EQ(w.alias->bye_trans, kept);
    osip_message_free(stranger);
    osip_message_free(answer);
    // Freed only now, because the first transaction owns bye and the refused attempt above still
    // read it.
    drop_transaction(w, first);
    drop_transaction(w, kept);
}

// --- REFER -----------------------------------------------------------------------

TEST(build_call, refer_golden)
{
    call_world w;
    w.caller_dialog(5);
    // Here the URI header stays part of the target: Refer-to must show it still escaped, for the
    // far end to unpack. An INVITE to the same kind of target takes it out and sends it as a
    // Replaces header.
    osip_to_t *target = to_value("<sip:3003@example.com?Replaces=c9%40h%3Bto-tag%3Da%3Bfrom-tag%3Db>");
    osip_message_t *msg = nullptr;
    // The text "ignored" must leave no trace in the message: Referred-by is written from our own
    // number.
    ASSERT_EQ(build_refer_msg(&msg, &w.app.phone, w.call, target, "ignored", nullptr), 0);
    expect_golden(msg, {
                           {"", lit("REFER sip:2002@10.0.0.5:5070 SIP/2.0")},
                           {"Via", kVia},
                           {"To", lit("To: <sip:2002@example.com>;tag=far")},
                           {"From", lit("From: <sip:1001@example.com>;tag=near")},
                           {"CSeq", lit("CSeq: 6 REFER")},
                           {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
                           {"Refer-to", lit("Refer-to: <sip:3003@example.com?Replaces=c9%40h%3Bto-tag%3Da%3Bfrom-tag%3Db>")},
                           {"Referred-by", lit("Referred-by: sip:1001@example.com")},
                       });
    std::vector<std::string> names = header_names(wire_lines(msg));
    EXPECT_LT(position(names, "Max-Forwards"), position(names, "User-Agent"));
    EXPECT_LT(position(names, "User-Agent"), position(names, "Refer-to"));
    EXPECT_LT(position(names, "Refer-to"), position(names, "Referred-by"));
    osip_message_free(msg);
    osip_to_free(target);
}

TEST(build_call, refer_to_a_server_names_the_phone_domain)
{
    call_world w;
    w.caller_dialog(5);
    osip_to_t *target = to_value("sip:3003@example.com");
    osip_message_t *msg = nullptr;
    w.app.phone.domain = dup("home.example.org");
    ASSERT_EQ(build_refer_msg(&msg, &w.app.phone, w.call, target, nullptr, "proxy.example.com"), 0);
    // The server text becomes the whole request line target, without a user, and the To names the
    // phone's domain. The dialog's tag "far" stays, so the request still belongs to the call.
    expect_golden(msg, {{"", lit("REFER sip:proxy.example.com SIP/2.0")},
                        {"To", lit("To: <sip:home.example.org>;tag=far")}});
    osip_message_free(msg);
    // Without a phone domain the server text stands in.
    free(w.app.phone.domain);
    w.app.phone.domain = nullptr;
    // The target is read and not taken over by the builder, so the same one serves each of the
    // builds here.
    ASSERT_EQ(build_refer_msg(&msg, &w.app.phone, w.call, target, nullptr, "proxy.example.com"), 0);
    expect_golden(msg, {{"To", lit("To: <sip:proxy.example.com>;tag=far")}});
    osip_message_free(msg);
    EXPECT_EQ(build_refer_msg(&msg, &w.app.phone, nullptr, target, nullptr, nullptr), -1);
    osip_to_free(target);
}

TEST(build_call, refer_resent_with_credentials_has_no_route)
{
    call_world w;
    int fd = w.capture_sip();
    w.caller_dialog(5);
    w.alias->s_outbound_proxy = dup("127.0.0.2:5090");
    osip_to_t *target = to_value("sip:3003@example.com");
    osip_message_t *refer = nullptr;
    ASSERT_EQ(build_refer_msg(&refer, &w.app.phone, w.call, target, nullptr, nullptr), 0);
    osip_transaction_t *first = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, refer, &first), 0);
    osip_nict_execute(w.app.phone.osip);
    osip_message_t *answer = parse(challenge_401(refer, "REFER"));
    ASSERT_NE(answer, nullptr);
    // This one takes the number and the call instead of the account. It rebuilds the request from
    // the dialog, which is why a call without one is refused below.
    ASSERT_EQ(build_refer_msg_with_auth(refer, answer, answer, w.contact, w.call), 0);
    osip_nict_execute(w.app.phone.osip);
    std::vector<world::datagram> sent = w.queued(fd);
    ASSERT_EQ(sent.size(), 2u);
    osip_message_t *again = parse(sent[1].data);
    ASSERT_NE(again, nullptr);
    expect_golden(again, {
                             {"", lit("REFER sip:2002@10.0.0.5:5070 SIP/2.0")},
                             {"CSeq", lit("CSeq: 7 REFER")},
                             {"Supported", lit("Supported: replaces")},
                             {"Route", kAbsent},
                             {"Authorization", "Authorization: Digest .*"},
                         });
    // The names as the datagram writes them (the library's parser does not
    // keep their case).
    const std::string &text = sent[1].data;
    EXPECT_NE(text.find("\r\nRefer-To: <sip:3003@example.com>\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nReferred-By: sip:1001@example.com\r\n"), std::string::npos) << text;
    // Each search text starts with a line break, so it can match only at the start of a header
    // line. The checks run from Contact to Max-Forwards and from User-Agent through Refer-To and
    // Referred-By to Supported.
    EXPECT_LT(text.find("\r\nContact:"), text.find("\r\nMax-Forwards:"));
    EXPECT_LT(text.find("\r\nUser-Agent:"), text.find("\r\nRefer-To:"));
    EXPECT_LT(text.find("\r\nReferred-By:"), text.find("\r\nSupported:"));
    EXPECT_EQ(sent[1].host, "10.0.0.5");
    EXPECT_EQ(sent[1].port, 5070);
    osip_message_free(again);

    // A call without dialog: nothing sent.
    osip_dialog_free(w.call->dialog);
    // Cleared after the free so that the builder sees a call without dialog rather than a released
    // one.
    w.call->dialog = nullptr;
    EXPECT_EQ(build_refer_msg_with_auth(refer, answer, answer, w.contact, w.call), -1);
    osip_message_free(answer);
    osip_to_free(target);
    drop_transaction(w, first);
    osip_transaction_t *tr = nullptr;
    // The re-send hands its transaction to nobody, so the test takes what is left from the stack's
    // own list. drop_transaction removes the entry, which makes the loop end.
    while (osip_list_size(&w.app.phone.osip->osip_nict_transactions) > 0) {
        tr = static_cast<osip_transaction_t *>(
            osip_list_get(&w.app.phone.osip->osip_nict_transactions, 0));
        drop_transaction(w, tr);
    }
}

// --- failures of the credential re-sends -------------------------------------------

// The same challenge from a proxy.
std::string challenge_407(osip_message_t *request, const char *method)
{
    // Both pieces of text being replaced, "401 Unauthorized" and "WWW-Authenticate", are 16
    // characters long. The rest, realm and nonce included, is the same as in the server's
    // challenge.
    std::string text = challenge_401(request, method);
    text.replace(text.find("401 Unauthorized"), 16, "407 Proxy Authentication Required");
    text.replace(text.find("WWW-Authenticate"), 16, "Proxy-Authenticate");
    return text;
}

enum resend_fault {
    FAULT_CREDENTIALS, // the library cannot make the credentials record
    FAULT_TRANSACTION, // the library cannot make the transaction
};

// One way for a re-send to fail. The log text tells the failing steps apart, since the return
// value is -1 for each of them.
struct resend_failure {
    const char *name;
    int refer;         // REFER re-send, else BYE
    int proxy;         // the challenge is a 407's Proxy-Authenticate
    resend_fault fault;
    const char *log;   // the failure's log text
};

// gtest finds this function by the type's namespace and uses it to print a row. Otherwise it would
// print the raw bytes of the struct, pointers included, which change from run to run.
void PrintTo(const resend_failure &r, std::ostream *os)
{
    *os << r.name;
}

const resend_failure kResendFailures[] = {
    {"bye_proxy_credentials", 0, 1, FAULT_CREDENTIALS, "add proxy auth error!"},
    {"bye_www_credentials", 0, 0, FAULT_CREDENTIALS, "add www auth error!"},
    {"bye_transaction", 0, 0, FAULT_TRANSACTION, "transaction init error!"},
    {"refer_proxy_credentials", 1, 1, FAULT_CREDENTIALS, "add proxy auth error!"},
    {"refer_www_credentials", 1, 0, FAULT_CREDENTIALS, "add www auth error!"},
    {"refer_transaction", 1, 1, FAULT_TRANSACTION, "transaction init error!"},
};

class build_call_resend_failure : public ::testing::TestWithParam<resend_failure> {};

// A re-send that fails releases the request it built (the sanitizer build
// finds a leak), sends nothing and leaves no transaction; a BYE's account
// keeps no BYE transaction.
TEST_P(build_call_resend_failure, releases_the_request_and_sends_nothing)
{
    const resend_failure &r = GetParam();
    call_world w;
    int fd = w.capture_sip();
    w.caller_dialog(5);
    w.alias->s_outbound_proxy = dup("127.0.0.2:5090"); // a dotted first hop: queued at once
    osip_to_t *target = to_value("sip:3003@example.com");
    osip_message_t *request = nullptr;
    if (r.refer) {
        ASSERT_EQ(build_refer_msg(&request, &w.app.phone, w.call, target, nullptr, nullptr), 0);
    } else {
        ASSERT_EQ(build_bye_msg(&request, &w.app.phone, w.call), 0);
    }
    osip_transaction_t *first = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, request, &first), 0);
    osip_nict_execute(w.app.phone.osip);
    if (!r.refer)
        w.alias->bye_trans = first;
    const char *method = r.refer ? "REFER" : "BYE";
    osip_message_t *answer =
        parse(r.proxy ? challenge_407(request, method) : challenge_401(request, method));
    ASSERT_NE(answer, nullptr);
    osip_list_t *nict = &w.app.phone.osip->osip_nict_transactions;
    // Counted with the first request's transaction already in the list, so the same number
    // afterwards means the failed re-send left none behind.
    int transactions = osip_list_size(nict);

    testing::internal::CaptureStderr();
    int rc = 0;
    int refused = 0;
    {
        // The fault picks its allocation by size and is limited to this block, so building the
        // request and the answer before it and the checks after it run with a working allocator.
        // One size covers both kinds of credentials, because the library uses the same record for
        // server and proxy.
        osip_alloc_fault fault(r.fault == FAULT_CREDENTIALS ? sizeof(osip_authorization_t)
                                                            : sizeof(osip_transaction_t));
        rc = r.refer ? build_refer_msg_with_auth(request, answer, answer, w.contact, w.call)
                     : build_bye_msg_with_auth(request, answer, answer, w.alias);
        // Read while the fault object still exists. A count of at least 1 proves that the planned
        // allocation was reached and refused; otherwise a failure for some other reason could pass
        // for this one.
        refused = fault.refused();
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_GE(refused, 1);
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
    EXPECT_EQ(osip_list_size(nict), transactions);
    // One more run gives any request left in a queue the chance to go out, so the single datagram
    // counted next really means that nothing was re-sent.
    osip_nict_execute(w.app.phone.osip);
    EXPECT_EQ(w.queued(fd).size(), 1u); // the first request alone
    if (!r.refer) {
        // The field pointed to the first transaction before the call, so null shows that the
        // failed re-send cleared it instead of leaving the old value.
        EXPECT_EQ(w.alias->bye_trans, nullptr);
    }
    osip_message_free(answer);
    osip_to_free(target);
    drop_transaction(w, first);
}

INSTANTIATE_TEST_SUITE_P(table, build_call_resend_failure, ::testing::ValuesIn(kResendFailures),
                         param_name());

// --- INFO and NOTIFY -------------------------------------------------------------

TEST(build_call, info_without_a_number_takes_the_account_of_the_from_user)
{
    call_world w;
    w.caller_dialog(5);
    // With no number on the call and no account on the line, the builder has only the dialog to go
    // by: it looks up the account that owns the user of our own URI, 1001, and takes its number
    // for the Contact.
    call_set_contact(w.call, nullptr);
    w.line->cur_alias = nullptr;
    // Back to -1, as in a dialog we answered, so the CSeq has to come from the counter of the
    // number that was found.
    w.call->dialog->local_cseq = -1;
    int counter = w.contact->invite_cseq;
    osip_message_t *msg = nullptr;
    // A null type stands for application/dtmf-relay. The builder takes only the line and finds the
    // call and its dialog from there.
    ASSERT_EQ(build_info_msg(&msg, w.line, nullptr), 0);
    expect_golden(msg, {
                           {"", lit("INFO sip:2002@10.0.0.5:5070 SIP/2.0")},
                           {"Via", kVia},
                           {"CSeq", "CSeq: " + std::to_string(counter + 1) + " INFO"},
                           {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
                           {"Content-Type", lit("Content-Type: application/dtmf-relay")},
                       });
    EXPECT_EQ(w.contact->invite_cseq, counter + 1);
    osip_message_free(msg);
}

TEST(build_call, info_synchronises_and_takes_its_type)
{
    call_world w;
    w.caller_dialog(5);
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_info_msg(&msg, w.line, "audio/telephone-event"), 0);
    expect_golden(msg, {{"CSeq", lit("CSeq: 6 INFO")},
                        {"Content-Type", lit("Content-Type: audio/telephone-event")}});
    // The dialog's 6 is copied into the number's counter, as a re-INVITE does it.
    EXPECT_EQ(w.contact->invite_cseq, 6);
    osip_message_free(msg);
    // A From without user.
    osip_free(w.call->dialog->local_uri->url->username);
    w.call->dialog->local_uri->url->username = nullptr;
    // Refused although the call still has its number and the line its account: the user in our
    // dialog address is needed in any case.
    EXPECT_EQ(build_info_msg(&msg, w.line, nullptr), -1);
    EXPECT_EQ(msg, nullptr);
    w.line->cur_call = nullptr;
    EXPECT_EQ(build_info_msg(&msg, w.line, nullptr), -1);
    w.line->cur_call = w.call;
}

TEST(build_call, notify_with_and_without_body)
{
    call_world w;
    w.callee_dialog();
    int counter = w.contact->invite_cseq;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_notify_msg(&msg, &w.app.phone, w.call, "refer", "terminated",
                               "SIP/2.0 200 OK\r\n"),
              0);
    // The body is 14 characters and a line break, 16 bytes in all. That pattern is not escaped:
    // the plus sign allows one or more blanks before the number.
    expect_golden(msg, {
                           {"", lit("NOTIFY sip:2002@10.0.0.5:5070 SIP/2.0")},
                           {"Via", kVia},
                           {"From", lit("From: <sip:1001@example.com>;tag=near")},
                           {"To", lit("To: \"Far\" <sip:2002@example.com>;tag=far")},
                           {"CSeq", "CSeq: " + std::to_string(counter + 1) + " NOTIFY"},
                           {"Contact", lit("Contact: <sip:1001@192.0.2.10:5060>")},
                           {"Event", lit("Event: refer")},
                           {"Subscription-State", lit("Subscription-State: terminated")},
                           {"Content-Type", lit("Content-Type: message/sipfrag")},
                           {"Content-Length", "Content-Length: +16"},
                       });
    // The empty line ends the headers, so finding the body right behind it shows that it was
    // attached unchanged.
    EXPECT_NE(wire_text(msg).find("\r\n\r\nSIP/2.0 200 OK\r\n"), std::string::npos);
    osip_message_free(msg);

    ASSERT_EQ(build_notify_msg(&msg, &w.app.phone, w.call, "refer", "terminated", nullptr), 0);
    // Without a body the type is left out as well, and the length is written as 0 instead of being
    // omitted.
    expect_golden(msg, {{"Content-Length", lit("Content-Length: 0")}, {"Content-Type", kAbsent}});
    osip_message_free(msg);
    // Without a number the dialog's remote CSeq steps.
    call_set_contact(w.call, nullptr);
    ASSERT_EQ(build_notify_msg(&msg, &w.app.phone, w.call, "refer", "terminated", nullptr), 0);
    // The two NOTIFY requests before this one were numbered by the contact and did not touch the
    // remote counter. It still has the INVITE's 7, which gives 8.
    expect_golden(msg, {{"CSeq", lit("CSeq: 8 NOTIFY")}});
    osip_message_free(msg);

    osip_dialog_free(w.call->dialog);
    w.call->dialog = nullptr;
    EXPECT_EQ(build_notify_msg(&msg, &w.app.phone, w.call, "refer", "terminated", nullptr), -1);
    // msg held the address of the NOTIFY freed above, so null means the builder clears the result
    // before it gives up.
    EXPECT_EQ(msg, nullptr);
}

} // namespace
