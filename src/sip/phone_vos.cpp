// phone_vos: the VOS password search over the phone's groups (see phone_vos.h).
#include "sip/phone_vos.h"

#include "runtime/klog.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone.h"

#include <cstring>

// 0 when the contact's number is exactly `number`.
static int contact_number_is(void *contact, void *number)
{
    const char *digits = ((struct contact *)contact)->dial_digits;
    return digits != nullptr && strcmp(digits, (const char *)number) == 0 ? 0 : -1;
}

const char *phone_vos_passwd(void *phone, const char *id)
{
    struct phone *p = (struct phone *)phone;
    if (p == nullptr || id == nullptr)
        return nullptr;
    void *key = (void *)id;
    struct group *group = (struct group *)klist_search_ex(&p->groups, key, group_search_by_alias);
    if (group == nullptr) {
        kwarn("no group matched!");
        return nullptr;
    }
    struct alias *alias = (struct alias *)klist_search_ex(&group->aliases, key, alias_cmp);
    struct contact *contact =
        alias != nullptr ? (struct contact *)klist_search_ex(&alias->contacts, key, contact_number_is)
                         : nullptr;
    if (contact == nullptr) {
        kwarn("no alias matched!");
        return nullptr;
    }
    return contact->passwd;
}
