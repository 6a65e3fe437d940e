// contact: one number of an account, registered as its own SIP user. Owns
// its texts and the cached challenge and credential headers; the account
// that owns it keeps the list. Also finds an account's contact from the
// From or To user of a message.
#ifndef GW_SIP_CONTACT_H
#define GW_SIP_CONTACT_H

#include "runtime/obj.h"
#include "sip/sipstack.h"

struct alias;

struct contact {
    struct obj_header hdr;  // "contact", owner is its account
    int id;                 // 0..3: the number's position in the configuration
    char *dial_digits;      // the number: user part of the contact's URIs
    char *login_name;       // authentication user; "" when not configured
    char *passwd;           // password; "" when not configured; never logged
    char *display_name;     // "" when not configured
    char *reg_call_id;      // Call-ID of the REGISTERs, made at the first one
    char *gw_prefix;        // dialled numbers starting with it go through this contact
    int cseq;               // out-of-dialog non-INVITE requests, starts at 1
    int invite_cseq;        // INVITE and in-dialog requests, starts at 1
    int reg_retries;        // challenged REGISTERs answered in a row
    int calls;              // calls in progress through this contact
    int registering;        // 1 once registration has started
    int unregistering;      // 1 while a REGISTER removing the number's binding is under way
    osip_from_t *last_from; // From of the last challenge to a REGISTER
    osip_www_authenticate_t *www_challenge;
    osip_proxy_authenticate_t *proxy_challenge;
    osip_authorization_t *authorization;
    osip_proxy_authorization_t *proxy_authorization;
    osip_transaction_t *reg_trans; // the REGISTER transaction in progress
};

int contact_init(struct contact *contact, struct alias *alias);
// Null (after "malloc fail: %m") when memory is exhausted.
struct contact *contact_create(struct alias *alias);
int contact_destroy(void *contact);

// Predicates: 0 is a match.
int contact_cmp(void *contact, void *other);          // same dial_digits (strcmp)
int contact_transaction_cmp(void *contact, void *tr); // reg_trans is tr
int contact_id_cmp(void *contact, void *id);          // id equals *(int *)id
int contact_gw_prefix_cmp(void *contact, void *number);  // prefix and contact_idle
int contact_gw_prefix_cmp2(void *contact, void *number); // prefix only

// 1 when a line of the contact's group is idle or its account takes a
// waiting call.
int contact_idle(struct contact *contact);

// --- contacts of messages ---------------------------------------------------
// The user part of the From URI, or null.
char *get_username_from_msg(osip_message_t *msg);
// The account's contact whose number is the From user; with "cid-fw-mode"
// the default contact when none is; null without a From user.
struct contact *get_contact_from_msg(osip_message_t *msg, struct alias *alias);
// The account's contact whose number is the To user, or null.
struct contact *get_contact_from_received_msg(osip_message_t *msg, struct alias *alias);
// klist_do callback over an account: every contact forgets reg_trans and
// its retry count. 0, -1 for null.
int clear_alias_reg_trans(struct alias *alias);

#endif
