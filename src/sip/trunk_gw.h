// trunk_gw: one trusted gateway of an account: a heap text, a dotted IPv4
// address optionally followed by ":port", or a dotted prefix ending in "."
// for a whole network. The account keeps the list.
#ifndef GW_SIP_TRUNK_GW_H
#define GW_SIP_TRUNK_GW_H

// Frees an entry; -1 for null.
int trunk_gw_destroy(void *entry);
// 0 when the source text "a.b.c.d:port" is admitted by the entry, matched on
// whole address components: "10.0.0.1" admits 10.0.0.1 on any port and not
// 10.0.0.12; "10.0.0." admits that /24; "10.0.0.1:5060" admits that port
// alone. -1 when either is null or nothing matches.
int trunk_gw_cmp(void *entry, void *source);

#endif
