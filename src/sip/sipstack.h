// sipstack: the one way into the SIP stack library. libosip2 needs the time
// headers before its own; every module includes the stack through this file.
#ifndef GW_SIP_SIPSTACK_H
#define GW_SIP_SIPSTACK_H

#include <sys/time.h>
#include <time.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#endif
