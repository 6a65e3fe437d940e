// group: lines sharing accounts (see group.h).
#include "sip/group.h"

#include "line/line.h"
#include "runtime/klog.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/line_ops.h"
#include "sip/subscribe.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// Destroy callback of the group's lines: the line machine's, looked up when
// a line goes (the seam is bound after groups may exist).
static int group_line_destroy(void *line)
{
    return sip_line_ops->destroy(line);
}

int group_init(struct group *group, struct phone *phone)
{
    if (group == nullptr)
        return -1;
    memset(group, 0, sizeof(*group));
    obj_header_init(&group->hdr, "group", phone, group_destroy);
    klist_init(&group->lines, KLIST_UNSORTED, group_line_destroy, nullptr);
    klist_init(&group->aliases, KLIST_UNSORTED, alias_destroy, alias_cmp);
    return 0;
}

struct group *group_create(struct phone *phone)
{
    struct group *group = (struct group *)malloc(sizeof(*group));
    if (group == nullptr)
        return nullptr;
    group_init(group, phone);
    group->hdr.magic = OBJ_MAGIC_CREATE;
    return group;
}

int group_destroy(void *record)
{
    struct group *group = (struct group *)record;
    if (group == nullptr)
        return -1;
    klist_destroy(&group->lines);
    klist_destroy(&group->aliases);
    int heap = group->hdr.magic == OBJ_MAGIC_CREATE;
    memset(group, 0, sizeof(*group));
    if (heap)
        free(group);
    return 0;
}

int group_search_by_alias(void *group, void *number)
{
    struct group *g = (struct group *)group;
    if (g == nullptr)
        return -1;
    return klist_search_ex(&g->aliases, number, alias_cmp) != nullptr ? 0 : -1;
}

int group_gw_prefix_cmp(void *group, void *number)
{
    struct group *g = (struct group *)group;
    if (g == nullptr)
        return -1;
    return klist_search_ex(&g->aliases, number, alias_gw_prefix_cmp) != nullptr ? 0 : -1;
}

int group_gw_prefix_cmp2(void *group, void *number)
{
    struct group *g = (struct group *)group;
    if (g == nullptr)
        return -1;
    return klist_search_ex(&g->aliases, number, alias_gw_prefix_cmp2) != nullptr ? 0 : -1;
}

struct alias *group_get_alias_by_id(struct group *group, int *id)
{
    if (group == nullptr || id == nullptr)
        return nullptr;
    return (struct alias *)klist_search_ex(&group->aliases, id, alias_id_cmp);
}

int group_connect_ui(void *group, void *registry)
{
    struct group *g = (struct group *)group;
    if (g != nullptr)
        klist_do(&g->lines, registry, sip_line_ops->connect_ui);
    return 0;
}

int group_connect_mg(void *group, void *timers)
{
    struct group *g = (struct group *)group;
    if (g != nullptr)
        klist_do(&g->lines, timers, sip_line_ops->connect_mg);
    return 0;
}

static int alias_subscriber_walk(void *alias, void *timers)
{
    alias_subscriber((struct alias *)alias, (struct ktimer *)timers);
    return 0;
}

int group_subscriber(void *group, void *timers)
{
    struct group *g = (struct group *)group;
    if (g != nullptr)
        klist_do(&g->aliases, timers, alias_subscriber_walk);
    return 0;
}

int group_change_state(void *group, void *event)
{
    struct group *g = (struct group *)group;
    if (g != nullptr)
        klist_do(&g->lines, event, sip_line_ops->change_state);
    return 0;
}

// Copies the value of parameter `name` of a Replaces text into out; 0 when found.
static int replaces_param(const char *replaces, const char *name, char *out, size_t outlen)
{
    size_t nlen = strlen(name);
    for (const char *p = strchr(replaces, ';'); p != nullptr; p = strchr(p + 1, ';')) {
        const char *q = p + 1;
        while (*q == ' ' || *q == '\t')
            q++;
        if (strncasecmp(q, name, nlen) != 0)
            continue;
        q += nlen;
        while (*q == ' ' || *q == '\t')
            q++;
        if (*q != '=')
            continue;
        q++;
        while (*q == ' ' || *q == '\t')
            q++;
        size_t n = strcspn(q, "; \t\r\n");
        if (n >= outlen)
            return -1;
        memcpy(out, q, n);
        out[n] = '\0';
        return 0;
    }
    return -1;
}

int replaces_match_dialog(const char *replaces, osip_dialog_t *dialog)
{
    if (replaces == nullptr || dialog == nullptr || dialog->call_id == nullptr ||
        dialog->local_tag == nullptr || dialog->remote_tag == nullptr)
        return 0;
    while (*replaces == ' ' || *replaces == '\t')
        replaces++;
    size_t idlen = strcspn(replaces, "; \t\r\n");
    if (idlen != strlen(dialog->call_id) || strncmp(replaces, dialog->call_id, idlen) != 0)
        return 0;
    char to_tag[128];
    char from_tag[128];
    if (replaces_param(replaces, "to-tag", to_tag, sizeof(to_tag)) != 0 ||
        replaces_param(replaces, "from-tag", from_tag, sizeof(from_tag)) != 0)
        return 0;
    return strcmp(to_tag, dialog->local_tag) == 0 && strcmp(from_tag, dialog->remote_tag) == 0;
}

static int call_replaces_cmp(void *call, void *replaces)
{
    struct call *c = (struct call *)call;
    return c != nullptr && replaces_match_dialog((const char *)replaces, c->dialog) ? 0 : -1;
}

struct call *group_search_call_by_replaces(struct group *group, const char *replaces)
{
    if (group == nullptr || replaces == nullptr)
        return nullptr;
    for (struct line *l = (struct line *)klist_first(&group->lines); l != nullptr;
         l = (struct line *)klist_next(&group->lines, l)) {
        if (call_replaces_cmp(l->cur_call, (void *)replaces) == 0)
            return l->cur_call;
        struct call *c = (struct call *)klist_search_ex(&l->pending_calls, (void *)replaces,
                                                        call_replaces_cmp);
        if (c != nullptr)
            return c;
    }
    return nullptr;
}
