// Stand-ins for the SIP side that app_init and the main loop call: the
// least that lets sip-agent start and turn its loop. The SIP core replaces
// each function here with its own; delete each one as it lands, and this
// file when it is empty.
#include "runtime/app.h"
#include "runtime/klog.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"

#include <cstring>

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
