// phone: the SIP side of sip-agent (see phone.h).
#include "sip/phone.h"

#include "app/app.h"
#include "gw_clock.h"
#include "line/line.h"
#include "net/resend.h"
#include "runtime/klog.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/ct_session.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/sip_adapt.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Marks a transaction already on finished_trans (its reserved5 slot).
static char trans_queued_mark;

static int ptr_cmp(void *element, void *key);
static void forget_transaction(struct phone *phone, osip_transaction_t *tr);

// --- init, create, destroy ------------------------------------------------

int phone_init(struct phone *phone, void *owner)
{
    if (phone == nullptr)
        return -1;
    memset(phone, 0, sizeof(*phone));
    obj_header_init(&phone->hdr, "phone", owner, phone_destroy);
    phone->sock = -1;
    phone->sip_port = 5060;
    phone->max_forwards = PHONE_MAX_FORWARDS;
    phone->last_traffic = (time_t)(gw_monotonic_ms() / 1000);
    klist_init(&phone->finished_trans, KLIST_UNSORTED, trans_destroy, ptr_cmp);
    klist_init(&phone->groups, KLIST_UNSORTED, group_destroy, nullptr);
    klist_init(&phone->resend_list, KLIST_UNSORTED, resend_msg_destroy, nullptr);
    klist_init(&phone->rerecv_list, KLIST_UNSORTED, rerecv_msg_destroy, nullptr);
    if (osip_init(&phone->sip_stack) < 0) {
        phone->sip_stack = nullptr;
        return -1;
    }
    phone_set_callback(phone);
    phone_resend_bind();
    return 0;
}

struct phone *phone_create(void *owner)
{
    struct phone *phone = (struct phone *)malloc(sizeof(*phone));
    if (phone == nullptr) {
        kwarn("malloc fail: %m");
        exit(-1);
    }
    if (phone_init(phone, owner) != 0) {
        free(phone);
        return nullptr;
    }
    phone->hdr.magic = OBJ_MAGIC_CREATE;
    return phone;
}

int phone_destroy(void *record)
{
    struct phone *phone = (struct phone *)record;
    if (phone == nullptr)
        return -1;
    // The keep-alive check, STUN probe, relay keep-alive and the expiry of
    // server transactions hold the phone.
    struct app *app = (struct app *)obj_find_parent(phone, "app");
    if (app != nullptr)
        obj_cancel_timers(&app->timers, phone);
    phone->strans_armed = 0;
    klist_destroy(&phone->groups);
    while (phone_trans_remove(phone) == 0 && phone->finished_trans.count > 0) {
    }
    klist_destroy(&phone->resend_list);
    klist_destroy(&phone->rerecv_list);
    char **texts[] = {&phone->registrar,   &phone->domain,         &phone->proxy,
                      &phone->public_addr, &phone->stun_server,    &phone->outbound_proxy,
                      &phone->trunk_gw_list, &phone->user_agent};
    for (char **text : texts) {
        free(*text);
        *text = nullptr;
    }
    if (phone->hdr.magic == OBJ_MAGIC_CREATE) {
        if (phone->sip_stack != nullptr)
            osip_release(phone->sip_stack);
        free(phone);
    }
    return 0;
}

// --- stack bindings -------------------------------------------------------

int phone_set_callback(struct phone *phone)
{
    if (phone == nullptr || phone->sip_stack == nullptr)
        return -1;
    osip_t *osip = phone->sip_stack;
    sip_adapt_bind(osip);
    osip_set_cb_send_message(osip, send_msg);
    osip_set_kill_transaction_callback(osip, OSIP_NICT_KILL_TRANSACTION, kill_transaction);
    osip_set_kill_transaction_callback(osip, OSIP_ICT_KILL_TRANSACTION, kill_transaction);
    osip_set_kill_transaction_callback(osip, OSIP_NIST_KILL_TRANSACTION, kill_transaction);
    osip_set_kill_transaction_callback(osip, OSIP_IST_KILL_TRANSACTION, kill_transaction);
    osip_set_message_callback(osip, OSIP_NICT_STATUS_2XX_RECEIVED, nict_status_2xx_received);
    osip_set_message_callback(osip, OSIP_NICT_STATUS_4XX_RECEIVED, nict_status_4xx_received);
    osip_set_message_callback(osip, OSIP_NICT_STATUS_5XX_RECEIVED, nict_status_err_received);
    osip_set_message_callback(osip, OSIP_NICT_STATUS_6XX_RECEIVED, nict_status_err_received);
    osip_set_message_callback(osip, OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received);
    osip_set_message_callback(osip, OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received);
    osip_set_message_callback(osip, OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received);
    osip_set_message_callback(osip, OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received);
    osip_set_message_callback(osip, OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received);
    osip_set_message_callback(osip, OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received);
    osip_set_message_callback(osip, OSIP_IST_INVITE_RECEIVED, ist_invite_received);
    osip_set_message_callback(osip, OSIP_NIST_CANCEL_RECEIVED, nist_cancel_received);
    osip_set_message_callback(osip, OSIP_NIST_BYE_RECEIVED, nist_bye_received);
    osip_set_message_callback(osip, OSIP_NIST_OPTIONS_RECEIVED, nist_options_received);
    osip_set_message_callback(osip, OSIP_NIST_NOTIFY_RECEIVED, nist_notify_received);
    osip_set_message_callback(osip, OSIP_NIST_INFO_RECEIVED, nist_info_received);
    osip_set_message_callback(osip, OSIP_NIST_REGISTER_RECEIVED, nist_register_received);
    osip_set_message_callback(osip, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
                              nist_unknown_request_received);
    return 0;
}

// Answers to our non-INVITE requests, by the method of their CSeq (exact,
// case-sensitive), sorted by method for bsearch. Methods without a row
// (OPTIONS, INFO, MESSAGE, NOTIFY, CANCEL) need nothing: their transactions
// just end.
struct nict_answer_row {
    const char *method;
    nict_answer_fn received;
};

static const struct nict_answer_row nict_answer_rows[] = {
    {"BYE", bye_answer_received},
    {"REFER", refer_answer_received},
    {"REGISTER", register_answer_received},
    {"SUBSCRIBE", subscribe_answer_received},
};

static int nict_answer_row_cmp(const void *key, const void *row)
{
    return strcmp((const char *)key, ((const struct nict_answer_row *)row)->method);
}

static void nict_answer(osip_transaction_t *tr, osip_message_t *answer, int kind)
{
    struct app *app = sip_trans_app(tr);
    const char *method = answer && answer->cseq ? answer->cseq->method : nullptr;
    if (app == nullptr || method == nullptr)
        return;
    const struct nict_answer_row *row = (const struct nict_answer_row *)bsearch(
        method, nict_answer_rows, sizeof(nict_answer_rows) / sizeof(nict_answer_rows[0]),
        sizeof(nict_answer_rows[0]), nict_answer_row_cmp);
    if (row != nullptr)
        row->received(&app->phone, tr, answer, kind);
}

void nict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *msg)
{
    nict_answer(tr, msg, NICT_ANSWER_2XX);
}

void nict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *msg)
{
    nict_answer(tr, msg, NICT_ANSWER_4XX);
}

void nict_status_err_received(int, osip_transaction_t *tr, osip_message_t *msg)
{
    nict_answer(tr, msg, NICT_ANSWER_ERR);
}

void osip_transaction_loop(osip_t *osip)
{
    if (osip == nullptr)
        return;
    // client INVITE, client non-INVITE, server INVITE, server non-INVITE
    osip_ict_execute(osip);
    osip_nict_execute(osip);
    osip_ist_execute(osip);
    osip_nist_execute(osip);
}

// --- ended transactions ---------------------------------------------------

static int ptr_cmp(void *element, void *key)
{
    return element == key ? 0 : -1;
}

int trans_destroy(void *)
{
    return 0;
}

int phone_trans_finished(struct phone *phone, osip_transaction_t *tr)
{
    if (phone == nullptr || tr == nullptr)
        return -1;
    if (phone_trans_is_finished(tr))
        return 0;
    if (klist_push_back(&phone->finished_trans, tr) != 0)
        return -1;
    tr->reserved5 = &trans_queued_mark;
    return 0;
}

static int contact_forget(void *record, void *tr)
{
    struct contact *contact = (struct contact *)record;
    if (contact->reg_trans == tr)
        contact->reg_trans = nullptr;
    return 0;
}

static int alias_forget(void *record, void *tr)
{
    struct alias *alias = (struct alias *)record;
    if (alias->sub_trans == tr)
        alias->sub_trans = nullptr;
    if (alias->bye_trans == tr)
        alias->bye_trans = nullptr;
    if (alias->inv_trans == tr)
        alias->inv_trans = nullptr;
    klist_do(&alias->contacts, tr, contact_forget);
    return 0;
}

static int group_forget(void *record, void *tr)
{
    klist_do(&((struct group *)record)->aliases, tr, alias_forget);
    return 0;
}

static int call_forget(void *record, void *tr)
{
    call_forget_transaction((struct call *)record, (osip_transaction_t *)tr);
    return 0;
}

static int line_forget(void *record, void *tr)
{
    struct line *line = (struct line *)record;
    if (line->cur_call != nullptr)
        call_forget_transaction(line->cur_call, (osip_transaction_t *)tr);
    klist_do(&line->pending_calls, tr, call_forget);
    klist_do(&line->ct_sessions, tr, ct_session_forget_transaction);
    return 0;
}

static int group_forget_calls(void *record, void *tr)
{
    klist_do(&((struct group *)record)->lines, tr, line_forget);
    return 0;
}

// Clears every pointer to `tr` held by the phone's records: accounts and
// contacts first, then the calls of every line (the INVITE transaction
// owns the call's invite_msg too).
static void forget_transaction(struct phone *phone, osip_transaction_t *tr)
{
    klist_do(&phone->groups, tr, group_forget);
    klist_do(&phone->groups, tr, group_forget_calls);
}

int phone_trans_is_finished(osip_transaction_t *tr)
{
    return tr != nullptr && tr->reserved5 == &trans_queued_mark;
}

int phone_trans_free(struct phone *phone, osip_transaction_t *tr)
{
    if (phone == nullptr || tr == nullptr)
        return -1;
    // A transaction queued twice by mistake must not be freed twice.
    while (klist_remove_get(&phone->finished_trans, tr, ptr_cmp) != nullptr) {
    }
    forget_transaction(phone, tr);
    // What a cancelled INVITE kept for a late 2xx lives as long as it.
    invite_cancelled_forget(tr);
    if (phone->sip_stack != nullptr)
        osip_remove_transaction(phone->sip_stack, tr);
    osip_transaction_free2(tr);
    return 0;
}

int phone_trans_remove(struct phone *phone)
{
    if (phone == nullptr)
        return 0;
    osip_transaction_t *tr = (osip_transaction_t *)klist_pop(&phone->finished_trans);
    if (tr != nullptr)
        phone_trans_free(phone, tr);
    return 0;
}

int phone_live_transactions(struct phone *phone)
{
    osip_t *osip = phone != nullptr ? phone->osip : nullptr;
    if (osip == nullptr)
        return 0;
    return osip_list_size(&osip->osip_ict_transactions) +
           osip_list_size(&osip->osip_nict_transactions) +
           osip_list_size(&osip->osip_ist_transactions) +
           osip_list_size(&osip->osip_nist_transactions);
}

int phone_trim_memory(struct phone *phone)
{
    if (phone == nullptr)
        return 0;
    int live = phone_live_transactions(phone);
    if (live > phone->trans_peak)
        phone->trans_peak = live;
    if (phone->trans_peak - live < PHONE_TRIM_ENDED || live > phone->trans_peak / 2)
        return 0;
    phone->trans_peak = live;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    return 1;
}

// --- helpers --------------------------------------------------------------

void agent_toupper(char *text)
{
    if (text == nullptr)
        return;
    for (; *text != '\0'; text++)
        *text = (char)toupper((unsigned char)*text);
}

void phone_keepalive(struct phone *phone)
{
    if (phone != nullptr)
        phone->last_traffic = (time_t)(gw_monotonic_ms() / 1000);
}

static int alias_has_registrar(void *alias, void *)
{
    return ((struct alias *)alias)->registrar != nullptr ? 1 : 0;
}

static int group_has_registrar(void *group, void *)
{
    return klist_do(&((struct group *)group)->aliases, nullptr, alias_has_registrar);
}

int phone_has_server(struct phone *phone)
{
    if (phone == nullptr)
        return 0;
    if (phone->registrar != nullptr)
        return 1;
    return klist_do(&phone->groups, nullptr, group_has_registrar) != 0 ? 1 : 0;
}

struct line *phone_first_line(struct phone *phone)
{
    if (phone == nullptr)
        return nullptr;
    struct group *group = (struct group *)klist_first(&phone->groups);
    return group != nullptr ? (struct line *)klist_first(&group->lines) : nullptr;
}

// --- searches -------------------------------------------------------------

struct line *phone_search_line_by_transaction(struct phone *phone, osip_transaction_t *tr)
{
    if (phone == nullptr || tr == nullptr)
        return nullptr;
    for (struct group *g = (struct group *)klist_first(&phone->groups); g != nullptr;
         g = (struct group *)klist_next(&phone->groups, g)) {
        struct line *line =
            (struct line *)klist_search_ex(&g->lines, tr, sip_line_ops->search_trans_cmp);
        if (line != nullptr)
            return line;
    }
    return nullptr;
}

static struct alias *search_alias(struct phone *phone, void *key, klist_cmp_fn cmp)
{
    if (phone != nullptr && key != nullptr) {
        for (struct group *g = (struct group *)klist_first(&phone->groups); g != nullptr;
             g = (struct group *)klist_next(&phone->groups, g)) {
            struct alias *alias = (struct alias *)klist_search_ex(&g->aliases, key, cmp);
            if (alias != nullptr)
                return alias;
        }
    }
    klog("alias not found!");
    return nullptr;
}

struct alias *phone_search_alias_by_transaction(struct phone *phone, osip_transaction_t *tr)
{
    return search_alias(phone, tr, alias_transaction_cmp);
}

struct alias *phone_search_alias_by_inv_transaction(struct phone *phone, osip_transaction_t *tr)
{
    return search_alias(phone, tr, alias_inv_transaction_cmp);
}

struct alias *phone_search_alias_by_sub_trans(struct phone *phone, osip_transaction_t *tr)
{
    return search_alias(phone, tr, alias_subtrans_cmp);
}

struct alias *phone_search_alias_by_bye_transaction(struct phone *phone, osip_transaction_t *tr)
{
    return search_alias(phone, tr, alias_bye_transaction_cmp);
}

// The calls of a line in search order: the current call, then the pending
// calls in list order. The first call for which cmp(call, key) is 0.
static struct call *line_find_call(struct line *line, void *key, klist_cmp_fn cmp)
{
    if (line->cur_call != nullptr && cmp(line->cur_call, key) == 0)
        return line->cur_call;
    return (struct call *)klist_search_ex(&line->pending_calls, key, cmp);
}

static struct call *search_call(struct phone *phone, void *key, klist_cmp_fn cmp)
{
    if (phone == nullptr || key == nullptr)
        return nullptr;
    for (struct group *g = (struct group *)klist_first(&phone->groups); g != nullptr;
         g = (struct group *)klist_next(&phone->groups, g)) {
        for (struct line *l = (struct line *)klist_first(&g->lines); l != nullptr;
             l = (struct line *)klist_next(&g->lines, l)) {
            struct call *call = line_find_call(l, key, cmp);
            if (call != nullptr)
                return call;
        }
    }
    return nullptr;
}

struct call *phone_search_call_by_inv_trans(struct phone *phone, osip_transaction_t *tr)
{
    return search_call(phone, tr, call_search_inv_trans_cmp);
}

struct call *phone_search_call_by_reinv_trans(struct phone *phone, osip_transaction_t *tr)
{
    return search_call(phone, tr, call_search_reinv_trans_cmp);
}

struct call *phone_search_call_by_dialog_uas(struct phone *phone, osip_message_t *request)
{
    return search_call(phone, request, call_dialog_uas_cmp);
}

struct call *phone_search_call_by_dialog_uac(struct phone *phone, osip_message_t *response)
{
    return search_call(phone, response, call_dialog_uac_cmp);
}
