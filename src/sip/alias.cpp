// alias: one SIP account of a group (see alias.h).
#include "sip/alias.h"

#include "app/app.h"
#include "mg/mg_map.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/rfc3264.h"
#include "sip/trunk_gw.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

static int contact_walk_any(struct alias *alias, void *key, klist_cmp_fn cmp);

int alias_init(struct alias *alias, struct group *group)
{
    if (alias == nullptr)
        return -1;
    memset(alias, 0, sizeof(*alias));
    obj_header_init(&alias->hdr, "alias", group, alias_destroy);
    klist_init(&alias->contacts, KLIST_UNSORTED, contact_destroy, contact_cmp);
    klist_init(&alias->trunk_gws, KLIST_UNSORTED, trunk_gw_destroy, trunk_gw_cmp);
    alias->real_expires = ALIAS_DEFAULT_EXPIRES;
    alias->subscribe_expires = ALIAS_DEFAULT_SUB_EXPIRES;
    alias->call_waiting = 1;
    if (gi_alias_codec && osip_rfc3264_init(&alias->codecs) != 0) {
        alias->codecs = nullptr;
        kwarn("rfc3264 init error!");
        return -1;
    }
    return 0;
}

struct alias *alias_create(struct group *group)
{
    struct alias *alias = (struct alias *)malloc(sizeof(*alias));
    if (alias == nullptr) {
        kwarn("malloc fail: %m");
        exit(-1);
    }
    // A failed codec table leaves the account without `codecs`; its lists
    // are made all the same.
    alias_init(alias, group);
    alias->hdr.magic = OBJ_MAGIC_CREATE;
    return alias;
}

int alias_destroy(void *record)
{
    struct alias *alias = (struct alias *)record;
    if (alias == nullptr)
        return -1;
    // Its registration, subscription and OPTIONS timers hold it; its
    // contacts cancel their own.
    struct app *app = (struct app *)obj_find_parent(alias, "app");
    if (app != nullptr)
        obj_cancel_timers(&app->timers, alias);
    osip_rfc3264_free(alias->codecs);
    klist_destroy(&alias->contacts);
    klist_destroy(&alias->trunk_gws);
    free(alias->registrar);
    free(alias->proxy);
    free(alias->domain);
    free(alias->forward_number);
    free(alias->s_outbound_proxy);
    free(alias->mwi_to_tag);
    free(alias->mwi_from_tag);
    int heap = alias->hdr.magic == OBJ_MAGIC_CREATE;
    memset(alias, 0, sizeof(*alias));
    if (heap)
        free(alias);
    return 0;
}

int alias_add_contact(struct alias *alias, struct contact *contact)
{
    if (alias == nullptr || contact == nullptr)
        return -1;
    if (klist_push_back(&alias->contacts, contact) != 0)
        return -1;
    if (alias->default_contact == nullptr)
        alias->default_contact = contact;
    return 0;
}

static int contact_walk_any(struct alias *alias, void *key, klist_cmp_fn cmp)
{
    if (alias == nullptr)
        return -1;
    return klist_search_ex(&alias->contacts, key, cmp) != nullptr ? 0 : -1;
}

static int contact_number_cmp(void *record, void *number)
{
    struct contact *contact = (struct contact *)record;
    if (contact == nullptr || contact->dial_digits == nullptr || number == nullptr)
        return -1;
    return strcmp(contact->dial_digits, (const char *)number) == 0 ? 0 : -1;
}

int alias_cmp(void *alias, void *number)
{
    return contact_walk_any((struct alias *)alias, number, contact_number_cmp);
}

int alias_search_by_dial_digits(void *alias, void *number)
{
    return alias_cmp(alias, number);
}

int alias_gw_prefix_cmp(void *alias, void *number)
{
    return contact_walk_any((struct alias *)alias, number, contact_gw_prefix_cmp);
}

int alias_gw_prefix_cmp2(void *alias, void *number)
{
    return contact_walk_any((struct alias *)alias, number, contact_gw_prefix_cmp2);
}

int alias_forward_cmp(void *record, void *number)
{
    struct alias *alias = (struct alias *)record;
    if (alias == nullptr || alias->forward_type == 0 || alias->forward_number == nullptr ||
        alias->forward_number[0] == '\0')
        return -1;
    return alias_cmp(alias, number);
}

int alias_transaction_cmp(void *alias, void *tr)
{
    return contact_walk_any((struct alias *)alias, tr, contact_transaction_cmp);
}

int alias_id_cmp(void *record, void *id)
{
    struct alias *alias = (struct alias *)record;
    return alias != nullptr && id != nullptr && alias->i_id == *(int *)id ? 0 : -1;
}

int alias_inv_transaction_cmp(void *record, void *tr)
{
    struct alias *alias = (struct alias *)record;
    return alias != nullptr && tr != nullptr && alias->inv_trans == tr ? 0 : -1;
}

int alias_subtrans_cmp(void *record, void *tr)
{
    struct alias *alias = (struct alias *)record;
    return alias != nullptr && tr != nullptr && alias->sub_trans == tr ? 0 : -1;
}

int alias_bye_transaction_cmp(void *record, void *tr)
{
    struct alias *alias = (struct alias *)record;
    return alias != nullptr && tr != nullptr && alias->bye_trans == tr ? 0 : -1;
}

struct contact *alias_get_contact_by_id(struct alias *alias, int *id)
{
    if (alias == nullptr || id == nullptr)
        return nullptr;
    return (struct contact *)klist_search_ex(&alias->contacts, id, contact_id_cmp);
}

int alias_registered_count(void *record, void *counter)
{
    struct alias *alias = (struct alias *)record;
    if (alias != nullptr && counter != nullptr && alias->state == 1)
        (*(int *)counter)++;
    return 0;
}

int alias_trunk_gw_admits(struct alias *alias, const char *source)
{
    if (alias == nullptr)
        return 0;
    if (alias->trunk_gws.count == 0)
        return alias->trunk_gw_unresolved ? 0 : 1;
    return klist_search_ex(&alias->trunk_gws, (void *)source, trunk_gw_cmp) != nullptr;
}

int alias_media_init(struct alias *alias)
{
    if (alias == nullptr || alias->codecs == nullptr)
        return -1;
    struct device_info *list = build_mg_info(alias->i_id, "mg");
    osip_rfc3264_reset_media(alias->codecs);
    mg_map_reset();
    if (list != nullptr && list->kind != nullptr && strcasecmp(list->kind, "audio") == 0) {
        for (int i = 0; list->fmt[i] != nullptr; i++) {
            struct mg_item *row = mg_map_take(list->fmt[i]->name);
            if (row != nullptr)
                add_media(alias->codecs, row->payload_type, row->sdp_name);
        }
    }
    if (gi_outband_dtmf_type == 1)
        add_media(alias->codecs, gi_dtmf_pt, "telephone-event/8000");
    free_mg_info_list(list);
    return 0;
}
