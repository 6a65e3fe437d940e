// call: one SIP call of a line: its dialog, INVITE and re-INVITE
// transactions, both SDP bodies, the account and number it runs under, its
// media channel, DTMF settings, far-end identity texts and times. The owner
// is always the line; the line (or a transfer session) holds the call and
// takes it off before call_destroy. Media is closed by the callers too.
#ifndef GW_SIP_CALL_H
#define GW_SIP_CALL_H

#include "runtime/obj.h"
#include "sip/sipstack.h"

#include <time.h>

struct alias;
struct contact;
struct line;

// Values of call.flags (state of a pending call).
#define CALL_FLAG_NONE 0
#define CALL_FLAG_WAITING 1 // incoming call waiting, not yet answered
#define CALL_FLAG_HELD 2    // held by us
#define CALL_FLAG_CONF 4    // member of a local conference

struct call {
    struct obj_header hdr;          // "call", owner is the line
    osip_dialog_t *dialog;          // owned; none until the first answer / our 100
    osip_transaction_t *inv_trans;  // not owned: our INVITE client / their INVITE server transaction
    osip_transaction_t *reinv_trans; // not owned: our pending re-INVITE
    osip_message_t *invite_msg;     // not owned: the INVITE as sent (the transaction's request)
    sdp_message_t *remote_sdp;      // owned: the far end's SDP
    sdp_message_t *local_sdp;       // owned: our current SDP
    osip_authorization_t *auth;     // owned: last Authorization computed for the call
    osip_proxy_authorization_t *proxy_auth; // owned: the same for proxy challenges
    struct alias *alias;            // not owned: the account of the call
    struct contact *contact;        // not owned: the number; its `calls` counts this call
    int ses_id;                     // media-gateway session index
    int channel_id;                 // media-gateway channel identifier
    int dtmf_pt;                    // RFC 2833 payload type
    int flags;                      // CALL_FLAG_*
    time_t start_time;              // [s since 1970] answered
    time_t end_time;                // [s since 1970] ended
    int auth_count;                 // INVITE re-sends with credentials so far
    int i_sdp_flag;                 // 1: the received INVITE carried an offer
    int early_media_started;        // 1 while media runs on early media
    int t38_flag;                   // 1 after a T.38 offer, until applied
    int outband_dtmf_type;          // 0 = global default; 2 = application/dtmf-relay
    int vos_key;                    // first Call-ID character (vos-crypt)
    int ack_cseq;                   // CSeq for the ACK of the final 2xx, 0 = dialog's
    char *rpid_display;             // owned: quoted part of Remote-Party-ID
    char *pai_user;                 // owned: user of P-Asserted-Identity
    char *pai_display;              // owned: quoted part of P-Asserted-Identity
    char *called_number;            // owned: gateway mode, called user when it differs
    unsigned char hold_sdp;         // 1: our pending re-INVITE offers the hold SDP
    unsigned char reinvite_pending; // 1: our re-INVITE is outstanding
    int redirects;                  // 302 answers followed to place this call (at most 5)
    unsigned char remote_ended;     // 1: its far end ended it (BYE) while it was held
};

// Clears the record, fills the header (magic 0xABCD) and sets dtmf_pt to the
// global DTMF payload type. 0 (-1 for a null call).
int call_init(struct call *call, void *owner);
// Heap call owned by `line`: sends "T_OB_DTMF 0" to the line controller and
// counts the call on the line. Null when memory is exhausted (nothing sent,
// nothing counted).
struct call *call_create(struct line *line);
// -1 for null. Releases what the call owns, clears the line's presented
// caller number ("RPID"), gives back the contact's call count once, and
// frees a heap call. Does not close media nor unlink the call.
int call_destroy(void *call);

// Binds the call to a contact (counting it there); a call already bound is
// moved from its old contact. Null unbinds.
void call_set_contact(struct call *call, struct contact *contact);

// Compare callbacks: 0 is a match, else 1.
int call_cmp(void *call, void *other);                        // same dialog Call-ID (both dialogs present)
int call_simple_cmp(void *call, void *other);                 // the same record
int call_search_inv_trans_cmp(void *call, void *transaction);  // inv_trans is it
int call_search_reinv_trans_cmp(void *call, void *transaction); // reinv_trans is it
int call_dialog_uas_cmp(void *call, void *request);           // dialog matches the request as UAS
int call_dialog_uac_cmp(void *call, void *response);          // dialog matches the response as UAC
int call_contact_cmp(void *call, void *contact);              // contact is it

// Forgets a transaction the call refers to: the INVITE transaction together
// with invite_msg (the transaction owns that message), or the re-INVITE
// transaction. 1 when the call referred to it, else 0.
int call_forget_transaction(struct call *call, osip_transaction_t *tr);

#endif
