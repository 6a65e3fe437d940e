// sip_adapt: the departures of sip-agent from the SIP stack library's usual
// behaviour (transaction timers, "#" escaping, ...). The start-up settings
// hand their values over through these operations.
#ifndef GW_SIP_SIP_ADAPT_H
#define GW_SIP_SIP_ADAPT_H

// Each argument above 0 replaces T1, T2, the non-INVITE and the INVITE client
// transaction time-out [ms]; 0 or less keeps the value.
void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp);
// A nonzero flag makes "#" count as alphanumeric when URI parts are escaped.
int set_osip_pound_as_alphanum(int flag);

#endif
