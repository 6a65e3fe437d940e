// sip_build_call: the requests of a call. Opening, changing, confirming and
// abandoning it (INVITE, the two re-INVITEs, the ACK of a 2xx, CANCEL) and
// the requests inside it (BYE, REFER, INFO, NOTIFY), plus the re-sends of a
// challenged BYE or REFER, which send themselves. The callers (the phone's
// call requests, the answers to our INVITEs, the transfer sessions and the
// DTMF relay) attach bodies, make the transaction and send; the common
// headers and dialog rules are sip_build's.
//
// Every builder returns 0 with *dest a new message the caller owns, or -1
// with *dest null after logging why; a builder that fails releases what it
// had built. Texts that come from outside (the line controller's caller
// number and PNUM number, configured display names, a Refer-To's Replaces)
// are cleaned before they reach a header: see the helpers at the end.
#ifndef GW_SIP_SIP_BUILD_CALL_H
#define GW_SIP_SIP_BUILD_CALL_H

#include "sip/sipstack.h"

#include <cstddef>

struct alias;
struct call;
struct contact;
struct line;
struct phone;

#define SIP_ALLOW_CALL "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE"
#define SIP_RPID_MAX 127 // [characters] of a Remote-Party-ID value

// The number the line controller sent with "PNUM" for the next INVITE, or
// null (a heap text: the controller's reader replaces it, build_invite_msg
// consumes it).
extern char *gs_dial_digits;

// --- opening and changing a call --------------------------------------------

// The INVITE of the line's call to `target` (a To value; its URI names the
// called party). The account is the line's, else the group's registered
// one (in peer-to-peer mode its first). `call_id` and `from` are given when
// an INVITE is re-sent with credentials: the new one keeps both (the From
// with its tag); otherwise both are new. `anonymous`: the From hides the
// caller. A "replaces" URI header of the target becomes a Replaces header
// (a value that is not a Replaces value refuses the INVITE). Takes one call
// counter step of the number used and consumes the PNUM number. No body.
int build_invite_msg(osip_message_t **dest, struct phone *phone, struct line *line,
                     osip_to_t *target, osip_call_id_t *call_id, osip_from_t *from,
                     int anonymous);
// The re-INVITE of the line's current call in its dialog, with the line's
// Remote-Party-ID; build_reinvite_msg2 the same for a given call, without
// it. `alias` is the account of the call. CSeq by the synchronising rule.
// No body, no Allow, no outbound-proxy Route.
int build_reinvite_msg(osip_message_t **dest, struct phone *phone, struct line *line,
                       struct alias *alias);
int build_reinvite_msg2(osip_message_t **dest, struct phone *phone, struct call *call,
                        struct alias *alias);
// The ACK of the 2xx to the call's INVITE: the INVITE's CSeq number kept on
// the call when a provisional answer made the dialog (then forgotten), else
// the dialog's. Carries the call's stored Proxy-Authorization. It goes out
// without a transaction (the phone keeps it against retransmitted 2xx).
int build_ack_msg(osip_message_t **dest, struct phone *phone, struct call *call);
// The CANCEL of the call's INVITE: its Request-URI, To, From, Call-ID, CSeq
// number, top Via (so its branch) and Routes. No Contact.
int build_cancel_msg(osip_message_t **dest, struct phone *phone, struct call *call);

// --- requests inside a call --------------------------------------------------

// BYE in the call's dialog, CSeq by the stepping rule.
int build_bye_msg(osip_message_t **dest, struct phone *phone, struct call *call);
// REFER in the call's dialog asking the far end to call `target` (which
// carries the Replaces URI header of an attended transfer; `replaces` is
// not used here). `server`, when given, becomes the Request-URI "sip:%s"
// and the To names the phone's domain with the dialog's remote tag.
int build_refer_msg(osip_message_t **dest, struct phone *phone, struct call *call,
                    osip_to_t *target, const char *replaces, const char *server);
// INFO in the dialog of the line's current call with `content_type`
// ("application/dtmf-relay" when null). The caller adds the body.
int build_info_msg(osip_message_t **dest, struct line *line, const char *content_type);
// NOTIFY in the call's dialog with Event, Subscription-State and, when
// given, a "message/sipfrag" body.
int build_notify_msg(osip_message_t **dest, struct phone *phone, struct call *call,
                     const char *event, const char *state, const char *body);

// --- challenged BYE and REFER ------------------------------------------------

// Build the challenged `request` again with credentials for the challenge
// of `last_answer` (its first Proxy-Authenticate, else WWW-Authenticate,
// else none) and send it in a new non-INVITE transaction. 0 after sending;
// -1 with nothing left behind.
// BYE: the number is the account's contact named by `from_msg`'s From user;
// CSeq one above the challenged BYE's; no counter moves; the transaction
// becomes the account's bye_trans.
int build_bye_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                            osip_message_t *from_msg, struct alias *alias);
// REFER: on the call's dialog, under `contact` (whose account is used),
// CSeq by the stepping rule; `answer` is not used.
int build_refer_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                              osip_message_t *answer, struct contact *contact,
                              struct call *call);

// --- texts from outside ------------------------------------------------------

// `text` for use between double quotes: control characters (below 0x20 and
// 0x7f) dropped, '"' and '\' written as quoted pairs. Always NUL-terminated
// within `size`; a quoted pair is never cut in half. Returns `buf`.
char *sip_quoted_text(char *buf, size_t size, const char *text);
// `text` as the user part of a SIP URI: control characters dropped, every
// character outside the user part's unescaped set written as "%XX" (the
// stack reads it back unescaped). Null gives "". Returns `buf`.
char *sip_uri_user(char *buf, size_t size, const char *text);
// 1 when `value` is a Replaces value (RFC 3891: a Call-ID, then
// ";"-separated parameters, to-tag, from-tag, early-only or others, with
// token, host or quoted-string values), with no control character; else 0.
int sip_replaces_valid(const char *value);

#endif
