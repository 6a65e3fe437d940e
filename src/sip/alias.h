// alias: one SIP account of a group: a registration with a registrar or
// proxy. Owns its contacts (numbers), its trusted gateways, its texts and its
// codec context. Registration and subscription change its state fields.
#ifndef GW_SIP_ALIAS_H
#define GW_SIP_ALIAS_H

#include "runtime/klist.h"
#include "runtime/obj.h"
#include "sip/sipstack.h"

struct contact;
struct group;
struct osip_rfc3264;

#define ALIAS_DEFAULT_EXPIRES 300     // [s]
#define ALIAS_DEFAULT_SUB_EXPIRES 3600 // [s]

struct alias {
    struct obj_header hdr;           // "alias", owner is its group
    struct klist contacts;           // contact, configuration order
    struct contact *default_contact; // the first contact made
    char *registrar;                 // host[:port]
    char *proxy;                     // host[:port]
    char *domain;
    char *forward_number;            // "" when none
    char *s_outbound_proxy;          // host[:port], or null
    struct klist trunk_gws;          // trusted gateways (text)
    // 1 when trunk_gws was configured but none of its names resolved: every
    // INVITE is then refused rather than admitted from anywhere.
    int trunk_gw_unresolved;
    int forward_type;                // 0 no forwarding
    int i_id;                        // account id
    int rsip_sent;                   // "RSIP%d" sent for the account
    int state;                       // 0 not registered, 1 registered, 3 unregistering
    int real_expires;                // [s] in force; 0 = counts as registered at once
    int register_expires;            // [s] asked by the next REGISTER
    int min_expires;                 // [s] from a 423
    int subscribe_expires;           // [s] message-summary subscription, never 0
    int subscribe_failures;
    int call_waiting;                // 1 (default): a busy line may get a second call
    char *mwi_to_tag;
    char *mwi_from_tag;
    struct osip_rfc3264 *codecs;     // own codec list with "alias-codec", or null
    osip_transaction_t *sub_trans;   // SUBSCRIBE in progress
    osip_transaction_t *bye_trans;   // BYE of the last call the account ended
    osip_transaction_t *inv_trans;   // an INVITE of the account
};

int alias_init(struct alias *alias, struct group *group);
// Ends the program (status -1) after "malloc fail: %m" when memory runs out.
struct alias *alias_create(struct group *group);
int alias_destroy(void *alias);

// Predicates over a group's accounts: 0 is a match.
int alias_cmp(void *alias, void *number);
int alias_search_by_dial_digits(void *alias, void *number);
int alias_gw_prefix_cmp(void *alias, void *number);
int alias_gw_prefix_cmp2(void *alias, void *number);
int alias_forward_cmp(void *alias, void *number);
int alias_transaction_cmp(void *alias, void *tr);
int alias_id_cmp(void *alias, void *id);
int alias_inv_transaction_cmp(void *alias, void *tr);
int alias_subtrans_cmp(void *alias, void *tr);
int alias_bye_transaction_cmp(void *alias, void *tr);

struct contact *alias_get_contact_by_id(struct alias *alias, int *id);
// klist_do callback: adds 1 to *(int *)counter for a registered account.
int alias_registered_count(void *alias, void *counter);
// Fills `codecs` from the account's codec preference ("alias-codec").
int alias_media_init(struct alias *alias);
// Appends a contact to the account (the first becomes default_contact).
int alias_add_contact(struct alias *alias, struct contact *contact);

// Whether the account admits a call from `source` ("a.b.c.d:port"): 1 with
// no trusted gateways configured or when one matches, else 0.
int alias_trunk_gw_admits(struct alias *alias, const char *source);

#endif
