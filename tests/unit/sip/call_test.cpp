// Tests of the call record: what its creation tells the line, what its
// release gives back, and the compare callbacks of the searches.
#include "build_fixture.h"

#include "sip/call.h"
#include "sip/digest.h"

#include <gtest/gtest.h>

#include <string>

using namespace sipworld;

namespace {

// Takes call records through creation, setup in place, binding to contacts and release, and checks
// what this does to the line, to the contacts' counters and to the datagrams queued for the line.
// Dialogs come from parsing the messages below, so the compare callbacks can be asked about equal
// and different Call-IDs. A compare callback answers 0 for a match and 1 for none. Tests that lend
// a call something it does not own, such as a transaction, take it back before the release.
const char *kAnswer = "SIP/2.0 200 OK\r\n"
                      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK9\r\n"
                      "From: <sip:1001@example.com>;tag=near\r\n"
                      "To: <sip:2002@example.com>;tag=far\r\n"
                      "Call-ID: c-1@192.0.2.10\r\nCSeq: 4 INVITE\r\n"
                      "Contact: <sip:2002@198.51.100.7>\r\n"
                      "Content-Length: 0\r\n\r\n";

// The far end's BYE in the dialog of kAnswer.
const char *kBye = "BYE sip:1001@192.0.2.10 SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKx\r\n"
                   "From: <sip:2002@example.com>;tag=far\r\n"
                   "To: <sip:1001@example.com>;tag=near\r\n"
                   "Call-ID: c-1@192.0.2.10\r\nCSeq: 1 BYE\r\n"
                   "Content-Length: 0\r\n\r\n";

// The library reads the answer from the caller's side: in kAnswer the From tag near becomes the
// local tag and the To tag far the remote one. The dialog keeps its own copies, so the answer can
// be freed here; the call it is hung on then owns the dialog.
osip_dialog_t *dialog_for(const std::string &answer_text)
{
    osip_message_t *answer = parse(answer_text);
    osip_dialog_t *dialog = nullptr;
    osip_dialog_init_as_uac(&dialog, answer);
    osip_message_free(answer);
    return dialog;
}

TEST(call, create_tells_the_line_and_counts)
{
    world w;
    struct line *line = w.add_line();
    // Capturing starts before the call is created, because the message to the line is sent during
    // call_create.
    int fd = w.capture_line(line);
    gi_dtmf_pt = 96;
    // The count is checked as a difference, so the test holds whatever the line started with.
    int before = line->call_count;
    struct call *call = call_create(line);
    ASSERT_NE(call, nullptr);
    EXPECT_STREQ(call->hdr.type, "call");
    EXPECT_EQ(call->hdr.owner, line);
    EXPECT_EQ(call->hdr.magic, OBJ_MAGIC_CREATE);
    EXPECT_EQ(call->dtmf_pt, 96);
    EXPECT_EQ(call->dialog, nullptr);
    EXPECT_EQ(call->contact, nullptr);
    EXPECT_EQ(line->call_count, before + 1);
    std::vector<world::datagram> words = w.queued(fd);
    ASSERT_EQ(words.size(), 1u);
    // Going through c_str() ends the text at the first NUL, so a terminator sent with the datagram
    // does not matter.
    EXPECT_EQ(std::string(words[0].data.c_str()), "T_OB_DTMF 0");
    EXPECT_EQ(call_destroy(call), 0);
}

TEST(call, init_fills_the_header_in_place)
{
    struct call call;
    // Non-zero filling exposes a field that call_init leaves unset; on zeroed memory the null
    // checks below would pass by accident.
    memset(&call, 0x5a, sizeof(call));
    gi_dtmf_pt = 101;
    ASSERT_EQ(call_init(&call, nullptr), 0);
    // This mark, unlike the OBJ_MAGIC_CREATE of call_create, goes with storage that is not the
    // record's own. The record here is on the stack, so freeing it would crash the test.
    EXPECT_EQ(call.hdr.magic, OBJ_MAGIC_INIT);
    EXPECT_EQ(call.dtmf_pt, 101);
    EXPECT_EQ(call.inv_trans, nullptr);
    EXPECT_EQ(call.rpid_display, nullptr);
    EXPECT_EQ(call.flags, 0);
    EXPECT_EQ(call_init(nullptr, nullptr), -1);
    // A call living in another record is released, not freed.
    EXPECT_EQ(call_destroy(&call), 0);
    EXPECT_EQ(call_destroy(nullptr), -1);
}

TEST(call, destroy_clears_the_line_rpid_and_gives_back_the_contact_once)
{
    world w;
    struct line *line = w.add_line();
    struct call *bound = call_create(line);
    struct call *unbound = call_create(line);
    call_set_contact(bound, w.contact);
    EXPECT_EQ(w.contact->calls, 1);
    line->rpid = dup("5551234");

    // Everything the call owns goes with it (the sanitizers check the rest).
    bound->dialog = dialog_for(kAnswer);
    bound->pai_user = dup("2002");
    bound->pai_display = dup("Far");
    bound->rpid_display = dup("Far");
    bound->called_number = dup("1001");
    sdp_message_init(&bound->remote_sdp);
    sdp_message_init(&bound->local_sdp);
    osip_authorization_init(&bound->auth);
    osip_authorization_init(&bound->proxy_auth);

    ASSERT_EQ(call_destroy(bound), 0);
    EXPECT_EQ(line->rpid, nullptr);
    EXPECT_EQ(w.contact->calls, 0);
    // A call never bound leaves every counter alone.
    w.contact->calls = 3;
    // The counter was set by hand to 3, so a stray decrement would show as 2.
    ASSERT_EQ(call_destroy(unbound), 0);
    EXPECT_EQ(w.contact->calls, 3);
}

TEST(call, moving_between_contacts_counts_each_once)
{
    world w;
    struct call *call = call_create(nullptr);
    call_set_contact(call, w.contact);
    // Binding again to the contact already held must not count twice: the counter stays 1, and the
    // move below turns 1 and 0 into 0 and 1.
    call_set_contact(call, w.contact);
    EXPECT_EQ(w.contact->calls, 1);
    call_set_contact(call, w.contact2);
    EXPECT_EQ(w.contact->calls, 0);
    EXPECT_EQ(w.contact2->calls, 1);
    call_destroy(call);
    EXPECT_EQ(w.contact2->calls, 0);
}

TEST(call, compare_by_dialog_call_id)
{
    struct call *a = call_create(nullptr);
    struct call *b = call_create(nullptr);
    struct call *c = call_create(nullptr);
    // Without dialogs nothing matches, not even a call with itself.
    EXPECT_EQ(call_cmp(a, a), 1);
    EXPECT_EQ(call_cmp(a, b), 1);
    a->dialog = dialog_for(kAnswer);
    EXPECT_EQ(call_cmp(a, b), 1);
    // This is a second dialog parsed from the same text, so the match rests on equal Call-IDs and
    // not on a shared pointer.
    b->dialog = dialog_for(kAnswer);
    EXPECT_EQ(call_cmp(a, b), 0);
    std::string other = kAnswer;
    // Only the Call-ID contains this text, so both tags stay equal and the Call-ID alone makes the
    // difference.
    other.replace(other.find("c-1@"), 4, "c-2@");
    c->dialog = dialog_for(other);
    EXPECT_EQ(call_cmp(a, c), 1);
    EXPECT_EQ(call_simple_cmp(a, a), 0);
    // These two matched by Call-ID above, yet this compare must still tell the records apart.
    EXPECT_EQ(call_simple_cmp(a, b), 1);
    call_destroy(a);
    call_destroy(b);
    call_destroy(c);
}

TEST(call, dialog_searches_never_match_a_call_without_dialog)
{
    osip_message_t *bye = parse(kBye);
    osip_message_t *answer = parse(kAnswer);
    struct call *call = call_create(nullptr);
    EXPECT_EQ(call_dialog_uas_cmp(call, bye), 1);
    EXPECT_EQ(call_dialog_uac_cmp(call, answer), 1);
    call->dialog = dialog_for(kAnswer);
    // The BYE has the tags swapped against the answer, far in From and near in To, and both must
    // lead to the same dialog.
    EXPECT_EQ(call_dialog_uas_cmp(call, bye), 0);
    EXPECT_EQ(call_dialog_uac_cmp(call, answer), 0);
    call_destroy(call);
    osip_message_free(bye);
    osip_message_free(answer);
}

TEST(call, transaction_and_contact_compares)
{
    world w;
    struct call *call = call_create(nullptr);
    // The made-up addresses are only compared, never followed, and are cleared before
    // call_destroy.
    osip_transaction_t *inv = reinterpret_cast<osip_transaction_t *>(0x1000);
    osip_transaction_t *reinv = reinterpret_cast<osip_transaction_t *>(0x2000);
    call->inv_trans = inv;
    call->reinv_trans = reinv;
    EXPECT_EQ(call_search_inv_trans_cmp(call, inv), 0);
    EXPECT_EQ(call_search_inv_trans_cmp(call, reinv), 1);
    EXPECT_EQ(call_search_reinv_trans_cmp(call, reinv), 0);
    EXPECT_EQ(call_search_reinv_trans_cmp(call, inv), 1);
    EXPECT_EQ(call_contact_cmp(call, w.contact), 1);
    call_set_contact(call, w.contact);
    EXPECT_EQ(call_contact_cmp(call, w.contact), 0);
    call->inv_trans = call->reinv_trans = nullptr;
    call_destroy(call);
}

// invite_msg belongs to the INVITE transaction: it is forgotten with it,
// also when a newer INVITE with credentials already replaced inv_trans.
TEST(call, invite_message_forgotten_with_its_transaction)
{
    osip_transaction_t first;
    osip_transaction_t second;
    memset(&first, 0, sizeof(first));
    memset(&second, 0, sizeof(second));
    // The content is of no interest here, only that there are two distinct message pointers.
    osip_message_t *msg1 = parse(kBye);
    osip_message_t *msg2 = parse(kBye);
    first.orig_request = msg1;
    second.orig_request = msg2;

    struct call *call = call_create(nullptr);
    call->inv_trans = &first;
    call->invite_msg = msg1;
    EXPECT_EQ(call_forget_transaction(call, &first), 1);
    EXPECT_EQ(call->inv_trans, nullptr);
    EXPECT_EQ(call->invite_msg, nullptr);

    call->inv_trans = &second;  // the re-send with credentials
    call->invite_msg = msg1;    // still the INVITE of the first transaction
    // The first transaction is no longer in inv_trans, so only its orig_request still links it to
    // the call through invite_msg.
    EXPECT_EQ(call_forget_transaction(call, &first), 1);
    EXPECT_EQ(call->inv_trans, &second);
    EXPECT_EQ(call->invite_msg, nullptr);

    call->reinv_trans = &first;
    EXPECT_EQ(call_forget_transaction(call, &first), 1);
    EXPECT_EQ(call->reinv_trans, nullptr);
    // Nothing in the call refers to the transaction any more, which gives 0 instead of 1.
    EXPECT_EQ(call_forget_transaction(call, &first), 0);

    // The second transaction lives on the stack, so the call must let go of it before its release.
    call->inv_trans = nullptr;
    call_destroy(call);
    osip_message_free(msg1);
    osip_message_free(msg2);
}

} // namespace
