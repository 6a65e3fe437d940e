// contact: one number of an account (see contact.h).
#include "sip/contact.h"

#include "app/app.h"
#include "line/line.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/group.h"
#include "sip/line_ops.h"

#include <cstdlib>
#include <cstring>

int contact_init(struct contact *contact, struct alias *alias)
{
    if (contact == nullptr)
        return -1;
    memset(contact, 0, sizeof(*contact));
    obj_header_init(&contact->hdr, "contact", alias, contact_destroy);
    contact->cseq = 1;
    contact->invite_cseq = 1;
    return 0;
}

struct contact *contact_create(struct alias *alias)
{
    struct contact *contact = (struct contact *)malloc(sizeof(*contact));
    if (contact == nullptr) {
        kwarn("malloc fail: %m");
        return nullptr;
    }
    contact_init(contact, alias);
    contact->hdr.magic = OBJ_MAGIC_CREATE;
    return contact;
}

int contact_destroy(void *record)
{
    struct contact *contact = (struct contact *)record;
    if (contact == nullptr)
        return -1;
    // Its REGISTER timer holds it.
    struct app *app = (struct app *)obj_find_parent(contact, "app");
    if (app != nullptr)
        obj_cancel_timers(&app->timers, contact);
    free(contact->dial_digits);
    free(contact->login_name);
    if (contact->passwd != nullptr) {
        memset(contact->passwd, 0, strlen(contact->passwd));
        free(contact->passwd);
    }
    free(contact->display_name);
    free(contact->reg_call_id);
    free(contact->gw_prefix);
    if (contact->last_from != nullptr)
        osip_from_free(contact->last_from);
    if (contact->www_challenge != nullptr)
        osip_www_authenticate_free(contact->www_challenge);
    if (contact->proxy_challenge != nullptr)
        osip_proxy_authenticate_free(contact->proxy_challenge);
    if (contact->authorization != nullptr)
        osip_authorization_free(contact->authorization);
    if (contact->proxy_authorization != nullptr)
        osip_proxy_authorization_free(contact->proxy_authorization);
    int heap = contact->hdr.magic == OBJ_MAGIC_CREATE;
    memset(contact, 0, sizeof(*contact));
    if (heap)
        free(contact);
    return 0;
}

int contact_cmp(void *record, void *other)
{
    struct contact *a = (struct contact *)record;
    struct contact *b = (struct contact *)other;
    if (a == nullptr || b == nullptr || a->dial_digits == nullptr || b->dial_digits == nullptr)
        return -1;
    int r = strcmp(a->dial_digits, b->dial_digits);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int contact_transaction_cmp(void *record, void *tr)
{
    struct contact *contact = (struct contact *)record;
    return contact != nullptr && tr != nullptr && contact->reg_trans == tr ? 0 : -1;
}

int contact_id_cmp(void *record, void *id)
{
    struct contact *contact = (struct contact *)record;
    return contact != nullptr && id != nullptr && contact->id == *(int *)id ? 0 : -1;
}

static int has_gw_prefix(struct contact *contact, const char *number)
{
    return contact != nullptr && number != nullptr && contact->gw_prefix != nullptr &&
           contact->gw_prefix[0] != '\0' &&
           strncmp(number, contact->gw_prefix, strlen(contact->gw_prefix)) == 0;
}

int contact_gw_prefix_cmp(void *record, void *number)
{
    struct contact *contact = (struct contact *)record;
    return has_gw_prefix(contact, (const char *)number) && contact_idle(contact) ? 0 : -1;
}

int contact_gw_prefix_cmp2(void *record, void *number)
{
    return has_gw_prefix((struct contact *)record, (const char *)number) ? 0 : -1;
}

int contact_idle(struct contact *contact)
{
    if (contact == nullptr)
        return 0;
    struct alias *alias = (struct alias *)contact->hdr.owner;
    if (alias == nullptr)
        return 0;
    struct group *group = (struct group *)alias->hdr.owner;
    if (group != nullptr &&
        klist_search_ex(&group->lines, nullptr, sip_line_ops->search_idle) != nullptr)
        return 1;
    return alias->call_waiting ? 1 : 0;
}

// --- contacts of messages ------------------------------------------------------

static char *uri_user(osip_uri_t *uri)
{
    return uri && uri->username && *uri->username ? uri->username : nullptr;
}

char *get_username_from_msg(osip_message_t *msg)
{
    return msg && msg->from ? uri_user(msg->from->url) : nullptr;
}

static struct contact *alias_contact_by_number(struct alias *alias, const char *number)
{
    if (!alias || !number)
        return nullptr;
    for (struct klist_node *n = alias->contacts.head; n; n = n->next) {
        struct contact *contact = static_cast<struct contact *>(n->element);
        if (contact->dial_digits && strcmp(contact->dial_digits, number) == 0)
            return contact;
    }
    return nullptr;
}

struct contact *get_contact_from_msg(osip_message_t *msg, struct alias *alias)
{
    const char *user = get_username_from_msg(msg);
    if (!user || !alias)
        return nullptr;
    struct contact *contact = alias_contact_by_number(alias, user);
    if (!contact && gi_cid_fw_mode)
        contact = alias->default_contact;
    return contact;
}

struct contact *get_contact_from_received_msg(osip_message_t *msg, struct alias *alias)
{
    const char *user = msg && msg->to ? uri_user(msg->to->url) : nullptr;
    return alias_contact_by_number(alias, user);
}

int clear_alias_reg_trans(struct alias *alias)
{
    if (!alias)
        return -1;
    for (struct klist_node *n = alias->contacts.head; n; n = n->next) {
        struct contact *contact = static_cast<struct contact *>(n->element);
        contact->reg_trans = nullptr;
        contact->reg_retries = 0;
    }
    return 0;
}
