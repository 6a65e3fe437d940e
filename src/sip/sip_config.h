// sip_config: loading the SIP side (groups, lines, accounts, numbers) from
// the command line (phone_set_config) or from the store or the environment
// (phone_set_config_from_syscfg). The loaders make the records; the
// records' own modules own them.
#ifndef GW_SIP_SIP_CONFIG_H
#define GW_SIP_SIP_CONFIG_H

#include <cstddef>

struct alias;
struct cmd_config;
struct phone;

#define SIP_CONFIG_HOST_MAX 31   // [chars] longest "host[:port]" resolve_domain takes
#define SIP_CONFIG_TRUNK_MAX 255 // [chars] longest trusted-gateway list
#define SIP_CONFIG_ACCOUNTS 20   // accounts in the store
#define SIP_CONFIG_GROUPS_MAX 64 // groups in the store
#define SIP_CONFIG_LINES_MAX 256 // lines in the store

// Loads the configuration from the command line / from the store or the
// environment ("syscfg", "envcfg"). 0, or -1 after a logged failure.
int phone_set_config(struct phone *phone, struct cmd_config *config);
int phone_set_config_from_syscfg(struct phone *phone);

// "host[:port]" with the host resolved to a dotted IPv4 address, in a static
// buffer that every call overwrites. Null after a log line when the text is
// longer than SIP_CONFIG_HOST_MAX or the host cannot be resolved.
const char *resolve_domain(struct phone *phone, const char *text);
// Appends the account's trusted gateways from a comma-separated list; items
// that do not resolve are skipped with a log line. When the list named
// gateways but none resolved, the account refuses every caller.
int set_trunk_gw(struct phone *phone, struct alias *alias, const char *list);
// Writes `pattern` with its first "%d" replaced by `index` (any other "%" is
// copied as it is) into `out`; -1 when it does not fit.
int sip_config_line_path(const char *pattern, int index, char *out, size_t outlen);

#endif
