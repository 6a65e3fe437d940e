// Stand-ins for the SIP side that app_init and the main loop call: the
// least that lets sip-agent start and turn its loop. The SIP core replaces
// each function here with its own; delete each one as it lands, and this
// file when it is empty.
#include "runtime/app.h"
#include "runtime/klog.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"

#include <cstring>

// The spam pattern of the transport; here a pattern that matches nothing a
// SIP message contains, so the start-up has something to compile.
const char *gs_spam_pattern = "^$stand-in^";
regex_t gt_regex;

int phone_init(struct phone *phone, void *owner)
{
    if (phone == nullptr)
        return -1;
    memset(phone, 0, sizeof(*phone));
    obj_header_init(&phone->hdr, "phone", owner, phone_destroy);
    if (osip_init(&phone->osip) != 0) {
        phone->osip = nullptr;
        return -1;
    }
    return 0;
}

int phone_destroy(void *record)
{
    struct phone *phone = static_cast<struct phone *>(record);
    if (phone == nullptr)
        return -1;
    if (phone->osip != nullptr)
        osip_release(phone->osip);
    phone->osip = nullptr;
    return 0;
}

int phone_set_config(struct phone *phone, struct cmd_config *config)
{
    (void)phone;
    (void)config;
    return 0;
}

int phone_set_config_from_syscfg(struct phone *phone)
{
    (void)phone;
    return 0;
}

int phone_set_addr(struct phone *phone, struct resolver *resolver)
{
    (void)phone;
    (void)resolver;
    return 0;
}

int phone_create_socket(struct phone *phone, struct klist *registry)
{
    (void)phone;
    (void)registry;
    return 0;
}

int phone_set_timer(struct phone *phone, struct ktimer *timers)
{
    (void)phone;
    (void)timers;
    return 0;
}

int phone_trans_remove(struct phone *phone)
{
    (void)phone;
    return 0;
}

void osip_transaction_loop(osip_t *osip)
{
    osip_ict_execute(osip);
    osip_nict_execute(osip);
    osip_ist_execute(osip);
    osip_nist_execute(osip);
}

// The first line of the phone's first group, or null: the phone's module
// gives the real one (first of `groups`, then first of that group's `lines`).
struct line *phone_first_line(struct phone *phone)
{
    (void)phone;
    return nullptr;
}

void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp)
{
    printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", t1, t2, invite_exp, non_invite_exp);
}

int set_osip_pound_as_alphanum(int flag)
{
    return flag;
}
