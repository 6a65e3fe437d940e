// The order in which one turn of the main loop runs the transactions' queued
// events: client INVITE, client non-INVITE, server INVITE, server non-INVITE.
#include "sip/phone.h"
#include "sip/sipstack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string trace;

int sent(osip_transaction_t *, osip_message_t *, char *, int, int)
{
    return 0;
}

void on_ict(int, osip_transaction_t *, osip_message_t *) { trace += " ict"; }
void on_nict(int, osip_transaction_t *, osip_message_t *) { trace += " nict"; }
void on_ist(int, osip_transaction_t *, osip_message_t *) { trace += " ist"; }
void on_nist(int, osip_transaction_t *, osip_message_t *) { trace += " nist"; }

std::string request(const char *method, const char *branch)
{
    return std::string(method) + " sip:100@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + branch + "\r\n"
           "From: <sip:200@127.0.0.2>;tag=1\r\n"
           "To: <sip:100@127.0.0.1>\r\n"
           "Call-ID: " + branch + "@127.0.0.2\r\n"
           "CSeq: 1 " + method + "\r\n"
           "Contact: <sip:200@127.0.0.2:5060>\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

// A transaction of `kind` holding one event: the request to send for a
// client transaction, the request received for a server one.
osip_transaction_t *queued(osip_t *osip, osip_fsm_type_t kind, const char *method, const char *branch)
{
    std::string text = request(method, branch);
    osip_event_t *evt = osip_parse(text.c_str(), text.size());
    if (evt == nullptr)
        return nullptr;
    osip_transaction_t *tr = nullptr;
    if (osip_transaction_init(&tr, kind, osip, evt->sip) != 0) {
        osip_event_free(evt);
        return nullptr;
    }
    if (kind == ICT || kind == NICT) {
        osip_message_t *msg = evt->sip;
        evt->sip = nullptr;
        osip_event_free(evt);
        evt = osip_new_outgoing_sipmessage(msg);
    }
    osip_transaction_add_event(tr, evt);
    return tr;
}

TEST(transaction_loop, runs_ict_nict_ist_nist_in_that_order)
{
    osip_t *osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    osip_set_cb_send_message(osip, sent);
    osip_set_message_callback(osip, OSIP_ICT_INVITE_SENT, on_ict);
    osip_set_message_callback(osip, OSIP_NICT_REGISTER_SENT, on_nict);
    osip_set_message_callback(osip, OSIP_IST_INVITE_RECEIVED, on_ist);
    osip_set_message_callback(osip, OSIP_NIST_REGISTER_RECEIVED, on_nist);
    // made in the reverse order, so the order seen is the loop's own
    osip_transaction_t *made[] = {
        queued(osip, NIST, "REGISTER", "d"),
        queued(osip, IST, "INVITE", "c"),
        queued(osip, NICT, "REGISTER", "b"),
        queued(osip, ICT, "INVITE", "a"),
    };
    for (osip_transaction_t *tr : made)
        ASSERT_NE(tr, nullptr);
    trace.clear();
    osip_transaction_loop(osip);
    EXPECT_EQ(trace, " ict nict ist nist");
    for (osip_transaction_t *tr : made)
        osip_transaction_free(tr);
    osip_release(osip);
}

} // namespace
