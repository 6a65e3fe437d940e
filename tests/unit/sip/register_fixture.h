// The registration tests' world: the builders' SIP world (application
// record, phone with its stack, one group, one account with numbers 1001 and
// 1002) with a captured line and SIP socket, REGISTERs sent through the real
// stack, answers made from text, and the armed timers read back.
#ifndef TESTS_UNIT_SIP_REGISTER_FIXTURE_H
#define TESTS_UNIT_SIP_REGISTER_FIXTURE_H

#include "build_fixture.h"

#include "sip/register.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"
#include "sip/subscribe.h"

#include <string>
#include <vector>

namespace regworld {

using sipworld::world;

// A response to the account's requests; `extra` are header lines ("X: y\r\n").
inline std::string answer_text(int status, const char *reason, const std::string &extra,
                               const char *method = "REGISTER", const char *user = "1001")
{
    return "SIP/2.0 " + std::to_string(status) + " " + reason +
           "\r\n"
           "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
           "From: <sip:" +
           user + "@example.com>;tag=near\r\nTo: <sip:" + user +
           "@example.com>;tag=far\r\n"
           "Call-ID: 1@192.0.2.10\r\nCSeq: 1 " +
           method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

struct regtest : world {
    int ui_fd = -1;
    int sip_fd = -1;

    regtest()
    {
        add_line();
        ui_fd = capture_line(line);
        sip_fd = capture_sip();
        alias->real_expires = 300;
        alias->register_expires = 300;
        alias->subscribe_expires = 3600;
    }

    ~regtest()
    {
        // Every transaction the stack still holds is ended and freed, and
        // every datagram still waiting for a name lookup is failed (its
        // completion frees it).
        drain();
        while (app.resolver.pending.count > 0) {
            struct wait_item *item = static_cast<struct wait_item *>(klist_first(&app.resolver.pending));
            klist_pop(&app.resolver.pending);
            if (item->callback)
                item->callback(1, 0, item->user);
            wait_item_destroy(item);
        }
        resolver_destroy(&app.resolver);
    }

    void drain()
    {
        osip_list_iterator_t it;
        for (osip_list_t *list : {&app.phone.osip->osip_nict_transactions,
                                  &app.phone.osip->osip_ict_transactions}) {
            std::vector<osip_transaction_t *> all;
            for (void *tr = osip_list_get_first(list, &it); tr; tr = osip_list_get_next(&it))
                all.push_back(static_cast<osip_transaction_t *>(tr));
            for (osip_transaction_t *tr : all)
                phone_trans_finished(&app.phone, tr);
        }
        while (app.phone.finished_trans.count > 0)
            phone_trans_remove(&app.phone);
    }

    // The transaction of a REGISTER just sent for the contact.
    osip_transaction_t *send_register(struct contact *c)
    {
        EXPECT_EQ(alias_register_send(alias, nullptr, c), 0);
        return c->reg_trans;
    }

    // The request text of a transaction as it goes on the wire (the stack
    // takes the request when it runs the transaction's first event).
    std::string request_text(osip_transaction_t *tr)
    {
        osip_nict_execute(app.phone.osip);
        return tr->orig_request ? sipworld::wire_text(tr->orig_request) : std::string();
    }

    // Hands an answer to the transaction as the stack would: it becomes the
    // last answer (the transaction owns it).
    osip_message_t *answer(osip_transaction_t *tr, const std::string &text)
    {
        osip_message_t *msg = sipworld::parse(text);
        EXPECT_NE(msg, nullptr) << text;
        if (tr->last_response)
            osip_message_free(tr->last_response);
        tr->last_response = msg;
        return msg;
    }

    // Delay [ms] of the armed timer with this callback and argument, or -1.
    int64_t armed(ktimer_fn fn, void *arg)
    {
        for (struct klist_node *n = app.timers.items.head; n; n = n->next) {
            struct ktimer_item *item = static_cast<struct ktimer_item *>(n->element);
            if (item->callback == fn && item->arg == arg)
                return item->interval_ms;
        }
        return -1;
    }

    int timers_of(ktimer_fn fn, void *arg)
    {
        int count = 0;
        for (struct klist_node *n = app.timers.items.head; n; n = n->next) {
            struct ktimer_item *item = static_cast<struct ktimer_item *>(n->element);
            if (item->callback == fn && item->arg == arg)
                count++;
        }
        return count;
    }

    void clear_timers()
    {
        while (app.timers.items.count > 0) {
            struct ktimer_item *item =
                static_cast<struct ktimer_item *>(klist_first(&app.timers.items));
            ktimer_reset(&app.timers, item->callback, item->arg);
        }
    }

    // Words queued for the line controller, without their NUL.
    std::vector<std::string> words()
    {
        std::vector<std::string> out;
        for (const auto &d : queued(ui_fd)) {
            std::string w = d.data;
            if (!w.empty() && w.back() == '\0')
                w.pop_back();
            out.push_back(w);
        }
        return out;
    }

    // Requests the stack sent on the SIP socket so far (runs the stack).
    std::vector<std::string> sent()
    {
        osip_nict_execute(app.phone.osip);
        std::vector<std::string> out;
        for (const auto &d : queued(sip_fd))
            out.push_back(d.data);
        return out;
    }

    struct alias *add_alias(const char *registrar, const char *number, int id)
    {
        struct alias *a = alias_create(group);
        klist_push_back(&group->aliases, a);
        a->registrar = sipworld::dup(registrar);
        a->proxy = sipworld::dup(registrar);
        a->domain = sipworld::dup("example.com");
        a->forward_number = sipworld::dup("");
        a->i_id = id;
        a->real_expires = a->register_expires = 300;
        a->subscribe_expires = 3600;
        struct contact *c = contact_create(a);
        c->id = 0;
        c->dial_digits = sipworld::dup(number);
        c->login_name = sipworld::dup(number);
        c->passwd = sipworld::dup("pw");
        c->display_name = sipworld::dup("");
        alias_add_contact(a, c);
        return a;
    }
};

inline bool has_header(const std::string &text, const std::string &line)
{
    return text.find("\r\n" + line + "\r\n") != std::string::npos;
}

} // namespace regworld

#endif
