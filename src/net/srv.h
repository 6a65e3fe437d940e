// srv: finds the SIP server of a domain through its "_sip._udp" SRV records
// with a blocking c-ares query and keeps up to 16 results ordered by
// priority. Nothing in the running agent calls it (the "dnssrv-enable" flag
// is not read); the asynchronous host lookups belong to the resolver.
#ifndef GW_NET_SRV_H
#define GW_NET_SRV_H

#include <cstdint>

#define SRV_MAX 16                  // entries of the table
#define SRV_NO_ADDR 0xFFFFFFFFu     // address of an entry whose A record was not seen
#define SRV_TRANSPORT_FOUND 3       // transport reported when an address was found
#define SRV_SIP_UDP "_sip._udp"     // service prefix of the SIP server

struct srv_record {
    char *target;      // host name of the SRV target, owned; null for an empty entry
    uint32_t address;  // IPv4 as found in the A record (network order), or SRV_NO_ADDR
    int port;          // port of the SRV record
    int priority;      // priority of the SRV record
};

// The table, cleared before every lookup; filled entries come first.
extern struct srv_record SRV_RECORD[SRV_MAX];

// The address of the first entry after a "_sip._udp" lookup under `domain`
// (*port and *transport set), or 0 when none was found or the lookup failed.
uint32_t getsrvadr(const char *domain, int *port, int *transport);
// The lookup itself, for any service prefix: the first entry's address with
// *port set, or 0 when the first entry has no address or the lookup failed.
uint32_t getsrvaddress(const char *domain, int *port, const char *prefix);
// Entry 1 or 2: 0 with its address and port, -1 when it is empty or no
// address was found for its target.
int get_primary_server(uint32_t *addr, int *port);
int get_secondary_server(uint32_t *addr, int *port);
// Merges one record: the entry with this target (letter case ignored), else
// the first empty one, takes the port when above 0, the address when not 0,
// the priority when above 0. 0, or -1 when the table is full or `target` is
// null.
int add_srv_record(const char *target, int port, uint32_t address, int priority);
// Sorts the filled entries by ascending priority, equal ones in table order.
void reorder_record(void);
// 1 for four groups of 1 to 3 digits joined by dots, else 0.
int is_ip(const char *text);
// The address of a dotted text or of a name the system resolves, or 0.
uint32_t getaddress(const char *host);

// Empties the table.
void srv_clear(void);
// Reads one answer into the table: the SRV records of the answer section and
// the A records of the additional section. 0, or -1 when it stopped at a
// malformed record (what came before it is kept).
int srv_parse_answer(const unsigned char *abuf, int alen);

#endif
