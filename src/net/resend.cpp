// resend: re-sent answers, kept ACKs and INVITEs, and the two receive
// filters over them (see resend.h).
//
// Order of the receive filters (transport_recv calls them after the parse):
//   1. re-send filter: purge expired resend_msg; an ACK removes the answers
//      it acknowledges (and may start the call's media); a CANCEL removes
//      the newest answer it names and always goes on;
//   2. re-receive filter: purge expired rerecv_msg; an answer to our INVITE
//      that we already ACKed gets the same ACK again and is dropped; an
//      INVITE identical to one we answered is dropped.
#include "net/resend.h"

#include "gw_clock.h"
#include "net/transport.h"
#include "runtime/klist.h"
#include "runtime/klog.h"
#include "runtime/ktimer.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// Ties stored SIP messages to two lists and a timer, all reached through the shared table g_ops,
// which must be set before anything can be kept, sent or filtered. The send path enters through
// resend_keep_answer and rerecv_keep, which stamp each record with a wall-clock expiry. After that
// the timer drives transport_resend, while received messages drive the filters, whose comparators
// pick out records by tags, CSeq number or text. A listed record is unlinked before it is
// destroyed, and destroying a resend_msg also cancels its timer. Expiry alone removes nothing: the
// record stays listed until a purge or a match takes it.
static const struct resend_ops *g_ops;

static int same_record_cmp(void *record, void *key);

static const char *nz(const char *text)
{
    return text ? text : "";
}

// --- records -------------------------------------------------------------------

// Both record kinds own their message and its host; a heap-made record goes
// with them.
static void stored_release(struct obj_header *hdr, osip_message_t *message, char *host)
{
    if (message)
        osip_message_free(message);
    free(host);
    // hdr is the first member of both record kinds, so its address is the one malloc returned. A
    // record that was only initialised in the caller's own storage loses its message and host but
    // is not freed.
    if (hdr->magic == OBJ_MAGIC_CREATE)
        free(hdr);
}

void resend_set_ops(const struct resend_ops *ops)
{
    // Only the pointer is kept. While it is null, the keep functions fail, the filters let every
    // message pass and nothing is sent.
    g_ops = ops;
}

int resend_msg_init(struct resend_msg *msg, void *owner)
{
    if (!msg)
        return -1;
    memset(msg, 0, sizeof(*msg));
    obj_header_init(&msg->hdr, "resend_msg", owner, resend_msg_destroy);
    return 0;
}

struct resend_msg *resend_msg_create(void *owner)
{
    struct resend_msg *msg = static_cast<struct resend_msg *>(malloc(sizeof(*msg)));
    if (!msg)
        return nullptr;
    resend_msg_init(msg, owner);
    // Set after the init, whose memset would wipe it; without this mark the destroy would leave
    // the block allocated.
    msg->hdr.magic = OBJ_MAGIC_CREATE;
    return msg;
}

// The one place a record's re-send timer is cancelled: whoever ends the
// record ends its timer.
int resend_msg_destroy(void *record)
{
    struct resend_msg *msg = static_cast<struct resend_msg *>(record);
    if (!msg)
        return -1;
    klog("Destroy resend msg");
    // The timer is identified by callback and record together, so it is cancelled while the record
    // still exists; one left running would call transport_resend on freed memory. A record whose
    // app was never filled in has no timer to cancel.
    if (g_ops && msg->app)
        ktimer_reset(g_ops->timers(msg->app), transport_resend, msg);
    stored_release(&msg->hdr, msg->message, msg->host);
    return 0;
}

int rerecv_msg_init(struct rerecv_msg *msg, void *owner)
{
    if (!msg)
        return -1;
    memset(msg, 0, sizeof(*msg));
    obj_header_init(&msg->hdr, "rerecv_msg", owner, rerecv_msg_destroy);
    return 0;
}

struct rerecv_msg *rerecv_msg_create(void *owner)
{
    struct rerecv_msg *msg = static_cast<struct rerecv_msg *>(malloc(sizeof(*msg)));
    if (!msg)
        return nullptr;
    rerecv_msg_init(msg, owner);
    msg->hdr.magic = OBJ_MAGIC_CREATE;
    return msg;
}

int rerecv_msg_destroy(void *record)
{
    struct rerecv_msg *msg = static_cast<struct rerecv_msg *>(record);
    if (!msg)
        return -1;
    stored_release(&msg->hdr, msg->message, msg->host);
    return 0;
}

static void expiry_in(struct timeval *expiry, int seconds)
{
    // The purges and transport_resend read the same clock, so the times compare directly. With a
    // life of 10, a record made at 100.25 s expires after 110.25 s.
    gw_wall_time(expiry);
    expiry->tv_sec += seconds;
}

int resend_keep_answer(struct app *app, void *owner, osip_message_t *answer, const char *host,
                       int port, int interval_ms, int life_s)
{
    if (!g_ops || !app || !answer)
        return -1;
    struct resend_msg *msg = resend_msg_create(owner);
    if (!msg)
        return -1;
    // The caller keeps its answer, as the record works on a clone. If cloning fails, the record is
    // still listed with a null message, which send_stored declines and no matching comparator
    // accepts, so it stays until its expiry is purged.
    if (osip_message_clone(answer, &msg->message) != 0)
        msg->message = nullptr;
    msg->host = host ? strdup(host) : nullptr;
    msg->port = port;
    msg->app = app;
    expiry_in(&msg->expiry, life_s);
    struct klist *list = g_ops->resend_list(app);
    // The record is listed before its timer is armed, so at this point a failure has only the
    // record itself to undo.
    if (klist_push(list, msg) != 0) {
        resend_msg_destroy(msg);
        return -1;
    }
    if (ktimer_set(g_ops->timers(app), interval_ms, transport_resend, msg) != 0) {
        // The record must leave the list before it is destroyed, or the list would keep a dangling
        // pointer. The search goes by address, because another answer of the same call could match
        // by content.
        klist_remove_get(list, msg, same_record_cmp);
        resend_msg_destroy(msg);
        return -1;
    }
    return 0;
}

struct rerecv_msg *rerecv_keep(struct app *app, void *owner, osip_message_t *msg,
                               const char *host, int port)
{
    struct rerecv_msg *record = g_ops && app ? rerecv_msg_create(owner) : nullptr;
    // The message belongs to this function from the call on, so it is freed even when the
    // operations or the app are missing. The caller must not touch it after a null result.
    if (!record) {
        if (msg)
            osip_message_free(msg);
        return nullptr;
    }
    record->message = msg;
    record->host = host ? strdup(host) : nullptr;
    record->port = port;
    record->app = app;
    expiry_in(&record->expiry, RERECV_LIFE_S);
    // Destroying the record also frees the message, which it already owns, so no separate free
    // belongs here.
    if (klist_push(g_ops->rerecv_list(app), record) != 0) {
        rerecv_msg_destroy(record);
        return nullptr;
    }
    return record;
}

// --- sending a stored message ---------------------------------------------------

// Logs a message about to be re-sent with digest responses hidden.
static void log_sending(const char *host, int port, const char *text)
{
    // Most texts carry no digest and are logged as they are, without a copy. The masking below
    // works on a duplicate, because the caller still has to send the original.
    if (!strcasestr(text, "response=")) {
        klog("Sending Message to %s:%d:\n%s\n", host, port, text);
        return;
    }
    char *copy = strdup(text);
    if (!copy)
        return;
    for (char *p = strcasestr(copy, "response="); p; p = strcasestr(p, "response=")) {
        // Skips the 9 characters of "response=", and q then steps over an opening quote. For
        // example, response="ab12", is logged as response="****", with the quotes and the length
        // preserved. An unquoted value ends at a comma, a line end or the end of the text, and the
        // search resumes there.
        p += 9;
        char *q = p + (*p == '"');
        while (*q && *q != '"' && *q != ',' && *q != '\r' && *q != '\n')
            *q++ = '*';
        p = q;
    }
    klog("Sending Message to %s:%d:\n%s\n", host, port, copy);
    free(copy);
}

// Serialises and queues a stored message; a message that cannot be written
// or has no destination is not sent.
static void send_stored(struct app *app, osip_message_t *msg, const char *host, int port)
{
    char *text = nullptr;
    // The null tests come first because serialise is called inside the same condition. A text that
    // was handed back despite a failure is still freed.
    if (!g_ops || !msg || !host || g_ops->serialise(msg, &text) != 0 || !text) {
        if (text)
            osip_free(text);
        kwarn("stored message not sent: it cannot be written");
        return;
    }
    log_sending(host, port, text);
    // The text is freed right after this call, so the queue operation must not hold on to the
    // pointer. Its result is not looked at; for a resend_msg the next timer run sends again
    // anyway.
    g_ops->queue(app, text, static_cast<int>(strlen(text)), host, port);
    osip_free(text);
}

int transport_resend(void *record)
{
    struct resend_msg *msg = static_cast<struct resend_msg *>(record);
    if (!msg)
        return 0;
    struct timeval now;
    gw_wall_time(&now);
    // The comparison is strict, so a run exactly at the expiry still sends. With a 500 ms interval
    // and a 10 s life that makes about 20 sends. Returning 0 ends the timer but leaves the record
    // listed, since freeing it here would leave the list with a dead pointer.
    if (timercmp(&now, &msg->expiry, >)) {
        klog("timeout!");
        return 0;
    }
    send_stored(msg->app, msg->message, msg->host, msg->port);
    return 1;
}

int rerecv_send(struct rerecv_msg *msg)
{
    // The expiry is not moved on: a kept ACK serves repeated answers only for RERECV_LIFE_S from
    // when it was kept, however often it is sent.
    if (msg)
        send_stored(msg->app, msg->message, msg->host, msg->port);
    return 0;
}

// --- matching ----------------------------------------------------------------

static const char *from_tag(osip_message_t *msg)
{
    osip_generic_param_t *tag = nullptr;
    // The returned tag points into the message and lives only as long as it does. A missing header
    // or tag gives null, which same_text treats as no match.
    if (!msg || !msg->from || osip_from_get_tag(msg->from, &tag) != 0 || !tag)
        return nullptr;
    return tag->gvalue;
}

static const char *to_tag(osip_message_t *msg)
{
    osip_generic_param_t *tag = nullptr;
    if (!msg || !msg->to || osip_to_get_tag(msg->to, &tag) != 0 || !tag)
        return nullptr;
    return tag->gvalue;
}

static const char *cseq_number(osip_message_t *msg)
{
    return msg && msg->cseq ? msg->cseq->number : nullptr;
}

static int same_text(const char *a, const char *b)
{
    // Null equals nothing, not even another null, so two messages that both lack a tag are not
    // taken for a pair.
    return a && b && strcmp(a, b) == 0;
}

static int request_method_is(osip_message_t *msg, const char *prefix)
{
    // Only the length of the prefix is compared, and case counts. The request test comes first, so
    // a response is never matched by method here.
    return msg && MSG_IS_REQUEST(msg) && msg->sip_method &&
           strncmp(msg->sip_method, prefix, strlen(prefix)) == 0;
}

// Both tags and the CSeq number present in both and equal (the Call-ID is
// not compared).
static int same_tags_and_cseq(osip_message_t *stored, osip_message_t *msg)
{
    // The CSeq method is left out on purpose of matching across methods: an INVITE answered under
    // "2 INVITE" is acknowledged under "2 ACK", and only the 2 is shared.
    return same_text(to_tag(stored), to_tag(msg)) && same_text(from_tag(stored), from_tag(msg)) &&
           same_text(cseq_number(stored), cseq_number(msg));
}

static int same_record_cmp(void *record, void *key)
{
    // List comparators here follow strcmp: 0 means found, anything else means go on searching.
    return record == key ? 0 : 1;
}

static int resend_expired_cmp(void *record, void *now)
{
    struct resend_msg *msg = static_cast<struct resend_msg *>(record);
    return timercmp(static_cast<struct timeval *>(now), &msg->expiry, >) ? 0 : 1;
}

static int rerecv_expired_cmp(void *record, void *now)
{
    struct rerecv_msg *msg = static_cast<struct rerecv_msg *>(record);
    return timercmp(static_cast<struct timeval *>(now), &msg->expiry, >) ? 0 : 1;
}

static int ack_cmp(void *record, void *ack)
{
    struct resend_msg *msg = static_cast<struct resend_msg *>(record);
    osip_message_t *stored = msg->message;
    osip_message_t *received = static_cast<osip_message_t *>(ack);
    if (!same_tags_and_cseq(stored, received))
        return 1;
    // Logged only after the match, when all four tags are known to be present and none can reach
    // %s as null.
    klog("to tags %s / %s, from tags %s / %s", to_tag(stored), to_tag(received), from_tag(stored),
         from_tag(received));
    klog("tag & cseq matched!");
    return 0;
}

static int cancel_cmp(void *record, void *cancel)
{
    osip_message_t *stored = static_cast<struct resend_msg *>(record)->message;
    osip_message_t *received = static_cast<osip_message_t *>(cancel);
    // The To tag is not compared: a CANCEL repeats the To of the original INVITE, which has no tag
    // yet, while the stored answer has one. The CSeq number is the one the INVITE used.
    return same_text(from_tag(stored), from_tag(received)) &&
                   same_text(cseq_number(stored), cseq_number(received))
               ? 0
               : 1;
}

static const char *top_branch(osip_message_t *msg)
{
    osip_via_t *via = nullptr;
    osip_generic_param_t *branch = nullptr;
    // Position 0 is the topmost Via, whose branch identifies the transaction. The string stays
    // owned by the message.
    if (!msg || osip_message_get_via(msg, 0, &via) < 0 || !via ||
        osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch) != 0 || !branch)
        return nullptr;
    return branch->gvalue;
}

static int same_call_id(osip_message_t *a, osip_message_t *b)
{
    if (!a || !b || !a->call_id || !b->call_id || !same_text(a->call_id->number, b->call_id->number))
        return 0;
    // The host part of a Call-ID is optional, so an absent one counts as empty and two absent ones
    // are equal.
    return strcmp(nz(a->call_id->host), nz(b->call_id->host)) == 0;
}

// The stored answer belongs to the same INVITE transaction.
static int transaction_cmp(void *record, void *answer)
{
    osip_message_t *stored = static_cast<struct resend_msg *>(record)->message;
    osip_message_t *sent = static_cast<osip_message_t *>(answer);
    // Answers to one INVITE share all three values, so a 200 finds the 180 sent before it. It
    // would find its own record as well, so a final answer has to stop the transaction before it
    // is kept itself.
    return same_call_id(stored, sent) && same_text(cseq_number(stored), cseq_number(sent)) &&
                   same_text(top_branch(stored), top_branch(sent))
               ? 0
               : 1;
}

static int rerecv_ack_cmp(void *record, void *response)
{
    osip_message_t *stored = static_cast<struct rerecv_msg *>(record)->message;
    // The same list also holds INVITEs, so the method is tested first; otherwise a kept INVITE
    // could be sent back as if it were an ACK.
    return request_method_is(stored, "ACK") &&
                   same_tags_and_cseq(stored, static_cast<osip_message_t *>(response))
               ? 0
               : 1;
}

// The text of a message as the library writes it, or null.
static char *message_text(osip_message_t *msg)
{
    char *text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(msg, &text, &length) != 0) {
        if (text)
            osip_free(text);
        return nullptr;
    }
    return text;
}

// A kept INVITE written byte for byte as `received` (its text).
static int rerecv_invite_cmp(void *record, void *received)
{
    osip_message_t *stored = static_cast<struct rerecv_msg *>(record)->message;
    if (!request_method_is(stored, "INVITE"))
        return 1;
    // Both sides are written by the library before comparing, so the test is on its output, not on
    // the raw bytes from the network. Each kept INVITE is serialised again for every search.
    char *text = message_text(stored);
    int same = text && strcmp(text, static_cast<const char *>(received)) == 0;
    if (text)
        osip_free(text);
    return same ? 0 : 1;
}

// --- re-send filter --------------------------------------------------------------

static void resend_purge(struct klist *list)
{
    struct timeval now;
    // The time is read once, so each pass tests against the same moment and the loop ends when no
    // record is older than it.
    gw_wall_time(&now);
    for (;;) {
        struct resend_msg *msg =
            static_cast<struct resend_msg *>(klist_remove_get(list, &now, resend_expired_cmp));
        if (!msg)
            return;
        klog("transport resend timeout!");
        resend_msg_destroy(msg);
        klog("Delete 1 resend message!");
    }
}

// Removes every answer the ACK acknowledges; an acknowledged 200 goes on to
// transport_process_ack, whose result the filter gives.
static int resend_take_ack(struct app *app, struct klist *list, osip_message_t *ack)
{
    int result = 0;
    for (;;) {
        struct resend_msg *msg =
            static_cast<struct resend_msg *>(klist_remove_get(list, ack, ack_cmp));
        if (!msg)
            return result;
        // Read before the destroy, which frees the message. A 180 acknowledged along with the 200
        // is removed too but leaves the result alone.
        int was_200 = msg->message && msg->message->status_code == 200;
        resend_msg_destroy(msg);
        if (was_200)
            result = transport_process_ack(app, ack);
    }
}

int transport_resend_filter(struct app *app, osip_event_t *evt)
{
    if (!g_ops || !app || !evt || !evt->sip)
        return 0;
    struct klist *list = g_ops->resend_list(app);
    // Purging first keeps an expired answer from matching the ACK or CANCEL handled below.
    resend_purge(list);
    osip_message_t *msg = evt->sip;
    if (request_method_is(msg, "ACK")) {
        klog("is ack!");
        return resend_take_ack(app, list, msg);
    }
    if (request_method_is(msg, "CANCEL")) {
        klog("is Cancel!");
        // At most one record is removed. When none matches, the destroy gets null and just returns
        // -1.
        resend_msg_destroy(klist_remove_get(list, msg, cancel_cmp));
        return 0;
    }
    return 0;
}

int resend_stop_transaction(struct app *app, osip_message_t *answer)
{
    if (!g_ops || !app || !answer)
        return 0;
    struct klist *list = g_ops->resend_list(app);
    int removed = 0;
    for (;;) {
        // Each pass unlinks one record, and its destroy cancels the timer, so none of these
        // answers is sent again once the loop ends.
        struct resend_msg *msg =
            static_cast<struct resend_msg *>(klist_remove_get(list, answer, transaction_cmp));
        if (!msg)
            break;
        resend_msg_destroy(msg);
        removed++;
    }
    if (removed)
        klog("final answer %d: %d re-sent answer(s) of the transaction stopped",
             answer->status_code, removed);
    return removed;
}

// --- ACK of a re-sent 200 ----------------------------------------------------------

// The ACK's first body as a description, or null ("no sdp" cases logged).
// *not_sdp is set for a body that is not "application/sdp".
static sdp_message_t *ack_sdp(osip_message_t *ack, int *not_sdp)
{
    *not_sdp = 0;
    osip_body_t *body = nullptr;
    // An ACK without a body leaves *not_sdp at 0, which lets the caller tell it from an ACK with a
    // body of another type.
    if (osip_message_get_body(ack, 0, &body) < 0 || !body || !body->body)
        return nullptr;
    osip_content_type_t *type = osip_message_get_content_type(ack);
    // A body with a missing or incomplete Content-Type is treated like a foreign type. The names
    // are compared without regard to case.
    if (!type || !type->type || !type->subtype || strcasecmp(type->type, "application") != 0 ||
        strcasecmp(type->subtype, "sdp") != 0) {
        klog("no sdp in message for ack!");
        *not_sdp = 1;
        return nullptr;
    }
    // Never the library's parser straight: it reads past the end of some
    // texts, so the parse is the SIP side's padded one.
    sdp_message_t *sdp = nullptr;
    // The length goes along because the body need not be terminated. A description that comes back
    // belongs to the caller, who must free it or hand it on.
    int rc = g_ops->parse_sdp(body->body, body->length, &sdp);
    if (rc == RESEND_SDP_NO_RECORD)
        kwarn("sdp message init error!");
    else if (rc != 0)
        kwarn("sdp errror!");
    return rc == 0 ? sdp : nullptr;
}

int transport_process_ack(struct app *app, osip_message_t *ack)
{
    klog("transport process ack");
    if (!g_ops || !app || !ack)
        return 0;
    void *call = g_ops->ack_call(app, ack);
    // Without a call the facts are 0, yet the body is still examined, because an ACK with a
    // foreign body is consumed whether or not a call is found.
    int facts = call ? g_ops->call_facts(call) : 0;
    // With a STUN server the 200's media waited for the ACK.
    if (call && (facts & RESEND_CALL_CURRENT) && (facts & RESEND_CALL_OFFERED) && gi_is_stun &&
        !(facts & RESEND_CALL_HELD)) {
        // Reached with facts of 3, current and offered; a held call has 7 and falls through to the
        // body checks. Null makes the call use its stored local description, so a body in the ACK
        // is not read.
        g_ops->start_media(call, nullptr);
        return 1;
    }
    int not_sdp = 0;
    sdp_message_t *sdp = ack_sdp(ack, &not_sdp);
    // A foreign body consumes the ACK, while a missing or unparsable one lets it go on.
    if (!sdp)
        return not_sdp ? 1 : 0;
    if (!call) {
        klog("can't find call!");
        sdp_message_free(sdp);
        return 0;
    }
    if (!(facts & RESEND_CALL_CURRENT)) {
        klog("call is not current call");
        sdp_message_free(sdp);
        return 0;
    }
    // The offer came in the INVITE and the 200 answered it, so a description in this ACK is
    // dropped and the ACK consumed.
    if (facts & RESEND_CALL_OFFERED) {
        sdp_message_free(sdp);
        return 1;
    }
    // Our 200 made the offer: the ACK carries the answer.
    g_ops->start_media(call, sdp);
    // The description now belongs to the call and must not be freed here. The ACK itself still
    // goes on.
    return 0;
}

// --- re-receive filter ---------------------------------------------------------------

static void rerecv_purge(struct klist *list)
{
    struct timeval now;
    gw_wall_time(&now);
    for (;;) {
        struct rerecv_msg *msg =
            static_cast<struct rerecv_msg *>(klist_remove_get(list, &now, rerecv_expired_cmp));
        if (!msg)
            return;
        klog("find rerecv timeout item!");
        rerecv_msg_destroy(msg);
        klog("Delete 1 message!");
    }
}

int transport_rerecv_filter(struct app *app, osip_event_t *evt)
{
    if (!g_ops || !app || !evt || !evt->sip)
        return 0;
    struct klist *list = g_ops->rerecv_list(app);
    // Runs before either search, so an expired ACK is not sent again and an expired INVITE no
    // longer blocks an identical one.
    rerecv_purge(list);
    osip_message_t *msg = evt->sip;
    // The status is not examined: the kept ACK's tags and CSeq number decide whether this answer
    // was already acknowledged.
    if (MSG_IS_RESPONSE(msg) && msg->cseq && same_text(msg->cseq->method, "INVITE")) {
        klog("is invite response");
        klog("rerecv_list size = %d", list->count);
        struct rerecv_msg *kept =
            static_cast<struct rerecv_msg *>(klist_search_ex(list, msg, rerecv_ack_cmp));
        // The first answer to an INVITE finds no kept ACK and passes on to be handled normally.
        if (!kept)
            return 0;
        rerecv_send(kept);
        return 1;
    }
    if (request_method_is(msg, "INVITE")) {
        klog("is invite msg!");
        char *text = message_text(msg);
        // The received INVITE is serialised once and its text serves as the key for every record.
        // If it cannot be written, nothing matches and the message goes on.
        int found = text && klist_search_ex(list, text, rerecv_invite_cmp) != nullptr;
        if (text)
            osip_free(text);
        return found ? 1 : 0;
    }
    return 0;
}
