// group: a set of lines sharing a set of accounts. Owns its lines and its
// accounts; the phone keeps the list of groups. The fan-out operations walk
// every line or account of a group for the phone.
#ifndef GW_SIP_GROUP_H
#define GW_SIP_GROUP_H

#include "runtime/klist.h"
#include "runtime/obj.h"
#include "sip/sipstack.h"

struct alias;
struct call;
struct phone;

struct group {
    struct obj_header hdr; // "group", owner is the phone
    struct klist lines;    // line, owned
    struct klist aliases;  // alias, configuration order, owned
};

int group_init(struct group *group, struct phone *phone);
struct group *group_create(struct phone *phone);
int group_destroy(void *group);

// Predicates over the phone's groups: 0 is a match.
int group_search_by_alias(void *group, void *number);
int group_gw_prefix_cmp(void *group, void *number);
int group_gw_prefix_cmp2(void *group, void *number);

struct alias *group_get_alias_by_id(struct group *group, int *id);
// The call of a line of the group (current call, then pending calls) whose
// dialog the Replaces text names: the exact Call-ID, "to-tag" equal to the
// dialog's local tag and "from-tag" to its remote tag. Null when none.
struct call *group_search_call_by_replaces(struct group *group, const char *replaces);
// 1 when the Replaces text names this dialog as above.
int replaces_match_dialog(const char *replaces, osip_dialog_t *dialog);

// klist_do callbacks over the phone's groups (always 0: every group is
// visited). A group's registration starts with group_register (register.h).
int group_connect_ui(void *group, void *registry);
int group_connect_mg(void *group, void *timers);
int group_subscriber(void *group, void *timers);
int group_change_state(void *group, void *event);

#endif
