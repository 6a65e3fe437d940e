// sip_int: what the modules of src/sip share among themselves and nothing
// outside the folder calls: the SIP stack's callbacks, which
// phone_set_callback binds, and the per-method sides of the answers to our
// non-INVITE requests and of the transaction ends. Not for use outside
// src/sip (its unit tests aside).
#ifndef GW_SIP_SIP_INT_H
#define GW_SIP_SIP_INT_H

#include "sip/sipstack.h"

#include <cstddef>

struct phone;

// --- stack callbacks, by the module that defines them ----------------------

// sip_send.cpp: the send callback (serialise and queue the message to its
// next hop) and the end of a transaction, for the four transaction kinds.
int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket);
void kill_transaction(int type, osip_transaction_t *tr);

// phone.cpp: answers to our non-INVITE requests, dispatched by the method of
// their CSeq through nict_answer_rows.
void nict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg);

// invite_answer.cpp: answers to our INVITEs.
void ict_status_1xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_3xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg);

// incoming_invite.cpp: admission of an incoming INVITE.
void ist_invite_received(int type, osip_transaction_t *tr, osip_message_t *msg);

// incoming_request.cpp: incoming requests other than INVITE.
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_options_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_info_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_register_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_unknown_request_received(int type, osip_transaction_t *tr, osip_message_t *msg);

// --- incoming requests: the steps behind the server callbacks ---------------

struct alias;
struct app;
struct call;
struct line;

// incoming_invite.cpp: the admission of an INVITE that belongs to no call:
// 0 when it answered (and raised the line's event), -1 when nothing could
// be answered, else the status that ist_invite_received sends
// (INVITE_STATUS_MODE5_BUSY: 180 then 486).
int invite_process(osip_transaction_t *tr, osip_message_t *invite);

// reinvite.cpp: a re-INVITE on an existing call: 0 (answered) or below, or
// the status that ist_invite_received sends.
int reinvite_process(struct call *call, osip_transaction_t *tr, osip_message_t *reinvite);

// incoming_request.cpp: the answers of both modules.
// A fresh random "tag" parameter appended to the answer's To (also when it
// has one already). 0, or -1.
int sip_answer_new_tag(osip_message_t *answer);
// Hands an answer to its server transaction as an outgoing event; frees the
// answer when that fails. 0, or -1.
int sip_answer_send(osip_transaction_t *tr, osip_message_t *answer);
// Builds the answer `status` to the request (a fresh random To tag when
// `random_tag`), sends it through `tr`. 0, or -1 after a log line.
int sip_answer_status(osip_transaction_t *tr, osip_message_t *request, int status,
                      int random_tag);
// 1 when the account admits a request from the sender of the datagram being
// handled (its trusted gateways; no account or no list admits everyone).
int sip_source_admitted(struct app *app, struct alias *alias);
// `len` bytes of outside text for a line-controller word: every control
// character (NUL, CR, LF, ...) becomes a blank; cut to `size` with its NUL.
// Returns `dst`.
char *sip_word_text(char *dst, size_t size, const char *src, size_t len);

// The INFO body reader: the first line that names a key ("Signal=",
// "Calling-Number:", "stop CallWaitingTone") becomes its word to the line.
// 0 when a word was sent, -1 otherwise.
int parse_sip_body(const char *body, struct line *line);
// The "event" header: 1 "refer..." (case ignored), 2 "message-summary",
// -1 anything else or none.
int get_header_byname(osip_message_t *request, const char *name);
// A message-summary NOTIFY to the words of its line. 0 handled, -1 when the
// body, the user or the group is missing or the body is malformed.
int process_notify_for_message_summary(int type, osip_transaction_t *tr, osip_message_t *notify);
// The "Message-ID" value, or "0".
const char *get_mid(osip_message_t *request);
// MESSAGE and REFER: 0 when answered, -1 for the caller to answer 400.
int message_process(struct app *app, osip_message_t *message, osip_transaction_t *tr);
int refer_process(struct app *app, osip_message_t *refer, osip_transaction_t *tr);

// --- the method sides of the answers to our non-INVITE requests ------------

// Which callback an answer came through.
enum nict_answer_kind {
    NICT_ANSWER_2XX = 0, // 2xx
    NICT_ANSWER_4XX = 1, // 4xx
    NICT_ANSWER_ERR = 2  // 5xx and 6xx
};

// One row of the dispatch table: the answer's transaction, the answer and
// its kind.
typedef void (*nict_answer_fn)(struct phone *phone, osip_transaction_t *tr,
                               osip_message_t *answer, int kind);

// call_answer.cpp: BYE (the account's bye_trans, credentials on a challenge)
// and REFER (transfer sessions and the conference REFER).
void bye_answer_received(struct phone *phone, osip_transaction_t *tr, osip_message_t *answer,
                         int kind);
void refer_answer_received(struct phone *phone, osip_transaction_t *tr, osip_message_t *answer,
                           int kind);
// register.cpp: 2xx and 4xx answers to REGISTER, and the end of a REGISTER
// transaction (kill_transaction hands it over).
void register_answer_received(struct phone *phone, osip_transaction_t *tr,
                              osip_message_t *answer, int kind);
void register_status_2xx_received(struct phone *phone, osip_transaction_t *tr,
                                  osip_message_t *answer);
void register_status_4xx_received(struct phone *phone, osip_transaction_t *tr,
                                  osip_message_t *answer);
void register_kill_transaction(struct phone *phone, osip_transaction_t *tr);
// subscribe.cpp: the same for SUBSCRIBE, while message waiting is on.
void subscribe_answer_received(struct phone *phone, osip_transaction_t *tr,
                               osip_message_t *answer, int kind);
void subscribe_status_2xx_received(struct phone *phone, osip_transaction_t *tr,
                                   osip_message_t *answer);
void subscribe_status_4xx_received(struct phone *phone, osip_transaction_t *tr,
                                   osip_message_t *answer);
void subscribe_kill_transaction(struct phone *phone, osip_transaction_t *tr);

// --- steps the call builders share (sip_build_call.cpp, sip_build_dialog.cpp)

struct alias;
struct call;
struct contact;
struct line;

// A new message; -1 after logging `log_text` (*msg null).
int sipmsg_call_new(osip_message_t **msg, const char *log_text);
// Frees the message, clears *dest; always -1.
int sipmsg_call_fail(osip_message_t **dest, osip_message_t *msg);
// To, From and Call-ID of a request in the dialog: its remote and local URI
// (each with the dialog's tag) and its Call-ID. 0, or -1.
int sipmsg_set_dialog_ids(osip_message_t *msg, osip_dialog_t *dialog);
// Contact "<sip:%s@%s>" with the user of the message's From and the phone's
// public address.
int sipmsg_set_own_contact(osip_message_t *msg, struct phone *phone);
// The Request-URI parameter "transport=udp".
int sipmsg_set_request_uri_transport_udp(osip_message_t *msg);
// The account of the line's calls: the line's, else the group's registered one.
struct alias *sipmsg_call_alias(struct line *line);
// The line that owns the call, or null.
struct line *sipmsg_call_line(struct call *call);
struct contact *sipmsg_alias_first_contact(struct alias *alias);
// A generic header whose value must stay one header: -1 (nothing added) for
// a value holding a control character other than a tab.
int sipmsg_set_text_header(osip_message_t *msg, const char *name, const char *value);

// --- the phone's side of the re-send records ---------------------------------

// phone_resend.cpp: registers what the re-send records (net/resend.h) need
// from the phone; phone_init calls it.
void phone_resend_bind(void);

// --- calls: the INVITE and its answers ---------------------------------------

struct call;
struct line;

// phone_call.cpp: phone_invite for a call that follows `redirects` 302
// answers (phone_invite itself passes 0).
int phone_invite_redirected(struct phone *phone, struct line *line, char *text, int redirects);

// invite_answer.cpp. Copies the first "Replaces" header of one message into
// the other; -1 when there is none, else 0.
int set_replaces_header(osip_message_t *from, osip_message_t *to);
// A cancelled call's INVITE transaction keeps what a 2xx that crosses the
// CANCEL needs (Call-ID, From tag, CSeq, the line, account, number and
// proxy credentials): that 2xx is ACKed and the call ended with BYE. The
// record goes with the transaction (invite_cancelled_forget, from
// phone_trans_remove, which frees every transaction the program ends). 0,
// or -1 when nothing could be kept.
int invite_cancelled_keep(struct call *call);
void invite_cancelled_forget(osip_transaction_t *tr);

#endif
