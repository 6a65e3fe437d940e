// sip_build_call_int: steps the call builders share (sip_build_call.cpp and
// sip_build_dialog.cpp). Nothing outside the two may call them.
#ifndef GW_SIP_SIP_BUILD_CALL_INT_H
#define GW_SIP_SIP_BUILD_CALL_INT_H

#include "sip/sipstack.h"

struct alias;
struct call;
struct contact;
struct line;
struct phone;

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

#endif
