// sip_config: configuration of the SIP side (see sip_config.h).
#include "sip/sip_config.h"

#include "app/app.h"
#include "chop.h"
#include "gw_path.h"
#include "line/line.h"
#include "net/resolver.h"
#include "net/transport.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "syscfg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#define P2P_DEFAULT_ADDR "127.0.0.1"
#define P2P_DISPLAY "P2P"

static char *dup_text(const char *text);
static char *host_part(const char *server);
static const char *p2p_address(void);
static int is_socket(const char *path);

// --- helpers ------------------------------------------------------------------

static char *dup_text(const char *text)
{
    char *copy = strdup(text != nullptr ? text : "");
    if (copy == nullptr) {
        kwarn("malloc fail: %m");
        exit(-1);
    }
    return copy;
}

static int given(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

// The host of "host[:port]": the text before its first ':'.
static char *host_part(const char *server)
{
    char *copy = dup_text(server);
    char *colon = strchr(copy, ':');
    if (colon != nullptr)
        *colon = '\0';
    return copy;
}

static const char *p2p_address(void)
{
    const char *ip = getsyscfg("@eth0_ip");
    return given(ip) ? ip : P2P_DEFAULT_ADDR;
}

static int is_socket(const char *path)
{
    char mapped[PATH_MAX];
    if (gw_path(path, mapped, sizeof(mapped)) != 0)
        return 0;
    struct stat st;
    return stat(mapped, &st) == 0 && S_ISSOCK(st.st_mode);
}

int sip_config_line_path(const char *pattern, int index, char *out, size_t outlen)
{
    if (pattern == nullptr || out == nullptr || outlen == 0)
        return -1;
    size_t o = 0;
    int done = 0;
    for (const char *p = pattern; *p != '\0'; p++) {
        char num[16];
        const char *chunk = p;
        size_t n = 1;
        if (!done && p[0] == '%' && p[1] == 'd') {
            snprintf(num, sizeof(num), "%d", index);
            chunk = num;
            n = strlen(num);
            done = 1;
            p++;
        }
        if (o + n >= outlen)
            return -1;
        memcpy(out + o, chunk, n);
        o += n;
    }
    out[o] = '\0';
    return 0;
}

// A local SIP port from a setting: 5060 when absent; a text that is not a
// port between 1 and 65535 is logged and dropped (5060).
static int port_setting(const char *name, const char *text)
{
    if (!given(text))
        return 5060;
    int port = atoi(text);
    if (port < 1 || port > 65535) {
        kwarn("%s %s is not a port: 5060 is used", name, text);
        return 5060;
    }
    return port;
}

// A registration expiry [s] from a setting that is present. The number is
// read as atoi reads it; a negative one, or one beyond an int, would arm a
// refresh the timer list refuses (the registration would never be
// refreshed): it is logged and the default is used.
static int expires_setting(const char *name, const char *text)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (value < 0 || value > INT_MAX || errno == ERANGE) {
        kwarn("%s %s is not an expiry of 0 s or more: %d s is used", name, text,
              ALIAS_DEFAULT_EXPIRES);
        return ALIAS_DEFAULT_EXPIRES;
    }
    return (int)value;
}

static int has_index(const char *pattern)
{
    return pattern != nullptr && strstr(pattern, "%d") != nullptr;
}

// --- names and trusted gateways ---------------------------------------------

const char *resolve_domain(struct phone *phone, const char *text)
{
    static char result[32];
    char buf[32];
    if (text == nullptr)
        return nullptr;
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')
        text++;
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\r' ||
                       text[len - 1] == '\n'))
        len--;
    if (len == 0)
        return nullptr;
    if (len > SIP_CONFIG_HOST_MAX) {
        kwarn("host name too long (%zu characters, at most %d): %.*s", len, SIP_CONFIG_HOST_MAX,
              (int)len, text);
        return nullptr;
    }
    memcpy(buf, text, len);
    buf[len] = '\0';
    char *port = strchr(buf, ':');
    if (port != nullptr)
        *port++ = '\0';
    struct in_addr addr = {};
    if (inet_pton(AF_INET, buf, &addr) != 1) {
        struct app *app = phone != nullptr ? (struct app *)obj_find_parent(phone, "app") : nullptr;
        uint32_t found = app != nullptr ? resolver_lookup(&app->resolver, buf) : 0;
        if (found == 0 && app != nullptr) {
            if (resolver_instant_go(&app->resolver, buf, &found, 5) != 0)
                found = 0;
        }
        if (found == 0) {
            kwarn("get server domain %s error!", buf);
            return nullptr;
        }
        addr.s_addr = found;
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, dotted, sizeof(dotted));
    int n = port != nullptr ? snprintf(result, sizeof(result), "%s:%s", dotted, port)
                            : snprintf(result, sizeof(result), "%s", dotted);
    if (n < 0 || (size_t)n >= sizeof(result)) {
        kwarn("address too long: %s", text);
        return nullptr;
    }
    return result;
}

// "a.", "a.b." or "a.b.c.": a network given by its leading whole octets.
static int is_network_prefix(const char *item)
{
    int dots = 0;
    int digits = 0;
    for (const char *p = item; *p != '\0'; p++) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return 0;
        } else if (*p == '.' && digits > 0) {
            dots++;
            digits = 0;
        } else {
            return 0;
        }
    }
    return digits == 0 && dots >= 1 && dots <= 3;
}

int set_trunk_gw(struct phone *phone, struct alias *alias, const char *list)
{
    if (alias == nullptr || list == nullptr)
        return -1;
    char buf[SIP_CONFIG_TRUNK_MAX + 1];
    size_t len = strlen(list);
    if (len > SIP_CONFIG_TRUNK_MAX)
        kwarn("trusted gateway list cut after %d characters", SIP_CONFIG_TRUNK_MAX);
    snprintf(buf, sizeof(buf), "%s", list);
    int named = 0;
    char *save = nullptr;
    for (char *item = strtok_r(buf, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
        item = chop(item);
        if (item == nullptr || item[0] == '\0')
            continue;
        named++;
        const char *gw = is_network_prefix(item) ? item : resolve_domain(phone, item);
        if (gw == nullptr || gw[0] == '\0') {
            kwarn("trusted gateway %s skipped: it does not resolve", item);
            continue;
        }
        klog("trunk gw: %s", gw);
        char *copy = dup_text(gw);
        if (klist_push_back(&alias->trunk_gws, copy) != 0) {
            free(copy);
            return -1;
        }
    }
    if (named > 0 && alias->trunk_gws.count == 0) {
        kwarn("no trusted gateway resolved: calls to the account are refused");
        alias->trunk_gw_unresolved = 1;
    }
    return 0;
}

// --- command line -------------------------------------------------------------

// A server text from the command line, resolved with "non-domain".
static char *server_text(struct phone *phone, const char *text)
{
    if (gi_non_domain) {
        const char *resolved = resolve_domain(phone, text);
        if (resolved != nullptr)
            return dup_text(resolved);
        kwarn("%s kept as given: it does not resolve", text);
    }
    return dup_text(text);
}

static struct line *make_line(struct group *group)
{
    struct line *line = sip_line_ops->create(group);
    if (line == nullptr)
        kwarn("line create error!");
    return line;
}

static int config_lines_console(struct group *group, struct cmd_config *config)
{
    struct line *line = make_line(group);
    if (line == nullptr)
        return -1;
    line->line_id = 1;
    line->ui_addr = given(config->ui) ? dup_text(config->ui) : nullptr;
    line->ui_path = dup_text("/tmp/.ippui_cli0");
    if (!given(config->mg)) {
        kwarn("no mg error!");
        sip_line_ops->destroy(line);
        return -1;
    }
    line->mg_addr = dup_text(config->mg);
    if (klist_push_back(&group->lines, line) != 0) {
        kwarn("insert line error");
        sip_line_ops->destroy(line);
        return -1;
    }
    return 0;
}

static int config_lines_probe(struct phone *phone, struct group *group, struct cmd_config *config)
{
    for (int i = 0;; i++) {
        char mg[PATH_MAX];
        char ui[PATH_MAX];
        char cli[64];
        if (sip_config_line_path(given(config->mg) ? config->mg : "/tmp/mg%d", i, mg,
                                 sizeof(mg)) != 0 ||
            !is_socket(mg))
            break;
        if (sip_config_line_path(given(config->ui) ? config->ui : "/tmp/.ippui%d", i, ui,
                                 sizeof(ui)) != 0 ||
            !is_socket(ui))
            break;
        struct line *line = make_line(group);
        if (line == nullptr)
            return -1;
        line->line_id = i + 1;
        line->ui_addr = dup_text(ui);
        line->t38_enable = i < 2 ? gi_t38 : 0;
        snprintf(cli, sizeof(cli), "/tmp/.ippui_cli%d", i);
        line->ui_path = dup_text(cli);
        line->mg_addr = dup_text(mg);
        if (klist_push(&group->lines, line) != 0) {
            kwarn("insert line error");
            sip_line_ops->destroy(line);
            return -1;
        }
        phone->line_count++;
        // A fixed path serves one line only.
        if ((given(config->mg) && !has_index(config->mg)) ||
            (given(config->ui) && !has_index(config->ui)))
            break;
    }
    if (group->lines.count == 0) {
        kwarn("line create error, no line created!");
        exit(-1);
    }
    return 0;
}

static void fill_contact(struct contact *contact, int id, const char *number, const char *display,
                         const char *login, const char *passwd, const char *gw_prefix)
{
    contact->id = id;
    contact->dial_digits = dup_text(number);
    contact->display_name = dup_text(display);
    contact->login_name = dup_text(login);
    contact->passwd = dup_text(passwd);
    contact->gw_prefix = gw_prefix != nullptr ? dup_text(gw_prefix) : nullptr;
}

// Adds a filled contact to its alias; on failure both are freed.
static int push_contact(struct alias *alias, struct contact *contact)
{
    if (klist_push_back(&alias->contacts, contact) == 0)
        return 0;
    kwarn("insert alias error");
    contact_destroy(contact);
    alias_destroy(alias);
    return -1;
}

static int config_account(struct phone *phone, struct group *group, struct cmd_config *config)
{
    struct alias *alias = alias_create(group);
    alias->i_id = 0;
    if (gi_alias_codec)
        alias_media_init(alias);
    struct contact *contact = contact_create(alias);
    if (contact == nullptr) {
        kwarn("contact create error");
        alias_destroy(alias);
        return -1;
    }
    alias->default_contact = contact;
    int numbers = 0;
    for (int k = 0; k < 4; k++) {
        if (config->number[k] == nullptr)
            continue;
        if (contact == nullptr) {
            contact = contact_create(alias);
            if (contact == nullptr) {
                kwarn("contact create error");
                alias_destroy(alias);
                return -1;
            }
        }
        fill_contact(contact, k, config->number[k], config->display[k], config->login[k],
                     config->password[k], config->gw_prefix[k]);
        if (push_contact(alias, contact) != 0)
            return -1;
        contact = nullptr;
        numbers++;
    }
    if (numbers == 0) {
        if (!gi_p2p) {
            kwarn("no dial digits!");
            contact_destroy(contact);
            alias_destroy(alias);
            return -1;
        }
        fill_contact(contact, 0, p2p_address(), P2P_DISPLAY, "", "", nullptr);
        if (push_contact(alias, contact) != 0)
            return -1;
        contact = nullptr;
    }
    if (contact != nullptr)
        contact_destroy(contact); // the contact made for a number that never came
    alias->call_waiting = gi_is_waiting ? 1 : 0;
    alias->forward_number = dup_text(config->forward_number);
    alias->forward_type = config->forward_type != nullptr ? atoi(config->forward_type) : 0;
    alias->real_expires =
        config->expire != nullptr ? expires_setting("-e", config->expire) : ALIAS_DEFAULT_EXPIRES;
    alias->subscribe_expires =
        config->subscribe_expire != nullptr ? atoi(config->subscribe_expire) : ALIAS_DEFAULT_SUB_EXPIRES;
    if (alias->subscribe_expires == 0)
        alias->subscribe_expires = ALIAS_DEFAULT_SUB_EXPIRES;
    alias->s_outbound_proxy = phone->outbound_proxy != nullptr ? dup_text(phone->outbound_proxy) : nullptr;
    if (phone->registrar != nullptr)
        alias->registrar = dup_text(phone->registrar);
    if (phone->proxy != nullptr)
        alias->proxy = dup_text(phone->proxy);
    if (phone->domain != nullptr)
        alias->domain = dup_text(phone->domain);
    if (phone->trunk_gw_list != nullptr)
        set_trunk_gw(phone, alias, phone->trunk_gw_list);
    if (klist_push_back(&group->aliases, alias) != 0) {
        kwarn("insert alias error");
        alias_destroy(alias);
        return -1;
    }
    return 0;
}

int phone_set_config(struct phone *phone, struct cmd_config *config)
{
    if (phone == nullptr || config == nullptr)
        return -1;
    if (config->user_agent != nullptr) {
        phone->user_agent = dup_text(config->user_agent);
        agent_toupper(phone->user_agent);
    }
    if (config->server != nullptr)
        phone->registrar = server_text(phone, config->server);
    if (config->proxy != nullptr)
        phone->proxy = server_text(phone, config->proxy);
    if (config->trunk_gw != nullptr)
        phone->trunk_gw_list = dup_text(config->trunk_gw);
    if (config->domain != nullptr)
        phone->domain = dup_text(config->domain);
    if (config->stun_server != nullptr) {
        phone->stun_server = dup_text(config->stun_server);
        gi_is_stun = 1;
    }
    free(phone->public_addr);
    phone->public_addr = nullptr;
    phone->portfwd = 0;
    if (config->portfwd != nullptr) {
        phone->public_addr = dup_text(config->portfwd);
        phone->portfwd = 1;
    }
    phone->sip_port = port_setting("lport", config->lport);
    if (phone->registrar == nullptr && phone->proxy == nullptr) {
        if (!gi_p2p) {
            kwarn("server not set!");
            return -1;
        }
        phone->registrar = dup_text(p2p_address());
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    if (phone->registrar == nullptr)
        phone->registrar = dup_text(phone->proxy);
    if (phone->proxy == nullptr)
        phone->proxy = dup_text(phone->registrar);
    if (config->outbound_proxy != nullptr) {
        phone->outbound_proxy = server_text(phone, config->outbound_proxy);
        config->outbound_proxy = phone->outbound_proxy;
    }
    if (phone->domain == nullptr)
        phone->domain = host_part(phone->registrar);
    if (config->mwi != nullptr)
        phone->mwi = atoi(config->mwi);

    struct group *group = group_create(phone);
    if (group == nullptr) {
        kwarn("group create error!");
        return -1;
    }
    int rc = gi_no_ui ? config_lines_console(group, config) : config_lines_probe(phone, group, config);
    if (rc != 0 || config_account(phone, group, config) != 0) {
        group_destroy(group);
        return -1;
    }
    if (klist_push(&phone->groups, group) != 0) {
        kwarn("push group error");
        group_destroy(group);
        return -1;
    }
    return 0;
}

// --- store or environment -----------------------------------------------------

// getcfg with the key made from a format and an index.
static const char *cfg_at(const char *format, int index)
{
    char key[64];
    snprintf(key, sizeof(key), format, index);
    return getcfg(key);
}

static const char *cfg_at2(const char *format, int index, const char *suffix)
{
    char key[80];
    snprintf(key, sizeof(key), format, index, suffix);
    return getcfg(key);
}

static void config_phone_keys(struct phone *phone)
{
    const char *v;
    if (given(v = getcfg("SIP_REGISTRAR")))
        phone->registrar = dup_text(v);
    if (given(v = getcfg("SIP_PROXY")))
        phone->proxy = dup_text(v);
    if (given(v = getcfg("SIP_HOME_DOMAIN")))
        phone->domain = dup_text(v);
    v = getcfg("INBAND_DTMF");
    if (v == nullptr || strcmp(v, "1") != 0) {
        if ((v = getcfg("SIP_OUTBAND_DTMF_TYPE")) != nullptr)
            gi_outband_dtmf_type = atoi(v);
    }
    if ((v = getcfg("DTMF_PAYLOAD_TYPE")) != nullptr) {
        gi_dtmf_pt = atoi(v);
        if (gi_dtmf_pt <= 95)
            gi_dtmf_pt = 96;
    }
    if ((v = getcfg("SIP_MWI")) != nullptr)
        phone->mwi = atoi(v);
    if ((v = getcfg("POUND_KEY_AS_DIGIT")) != nullptr)
        gi_pound_key_as_digit = atoi(v);
    if ((v = getcfg("SIP_P2P_ENABLE")) != nullptr && strcmp(v, "1") == 0)
        gi_p2p = 1;
    if ((v = getcfg("SIP_VIRTUAL_RB_TONE")) != nullptr && strcmp(v, "1") == 0)
        gi_virtual_rb_tone = 1;
    if (gi_user_agent && (v = getcfg("VENID")) != nullptr) {
        free(phone->user_agent);
        phone->user_agent = dup_text(v);
        agent_toupper(phone->user_agent);
    }
    if (given(v = getcfg("SIP_STUN_SERVER"))) {
        phone->stun_server = dup_text(v);
        gi_is_stun = 1;
        const char *nat = getcfg("SIP_NAT_TRAVERSAL");
        if (given(nat) && strcmp(nat, "STUN") != 0) {
            gi_is_stun = 0;
            free(phone->stun_server);
            phone->stun_server = nullptr;
        }
    }
    if (phone->registrar == nullptr && given(phone->proxy))
        phone->registrar = dup_text(phone->proxy);
    if (phone->proxy == nullptr && given(phone->registrar))
        phone->proxy = dup_text(phone->registrar);
    if (phone->domain == nullptr && phone->registrar != nullptr)
        phone->domain = host_part(phone->registrar);
    free(phone->public_addr);
    phone->public_addr = nullptr;
    phone->portfwd = 0;
    if (given(v = getcfg("SIP_PORTFWD_GW"))) {
        phone->public_addr = dup_text(v);
        phone->portfwd = 1;
    }
    phone->sip_port = port_setting("SIP_LOCAL_PORT", getcfg("SIP_LOCAL_PORT"));
    klog("SIP_LOCAL_IP:%s SIP_LOCAL_PORT:%d", phone->public_addr ? phone->public_addr : "",
         phone->sip_port);
}

static void config_store_lines(struct group **groups, int n)
{
    for (int i = 0; i < SIP_CONFIG_LINES_MAX; i++) {
        const char *v = cfg_at("SIP_LINE%d_GROUP", i);
        int g = given(v) ? atoi(v) : i;
        if (g < 0 || g >= n)
            return;
        char path[PATH_MAX];
        struct line *line = make_line(groups[g]);
        if (line == nullptr)
            return;
        line->line_id = i + 1;
        line->t38_enable = i < 2 ? gi_t38 : 0;
        v = cfg_at("SIP_LINE%d_MG", i);
        if (!given(v))
            snprintf(path, sizeof(path), "/tmp/mg%d", i);
        line->mg_addr = dup_text(given(v) ? v : path);
        v = cfg_at("SIP_LINE%d_UI", i);
        if (!given(v))
            snprintf(path, sizeof(path), "/tmp/.ippui%d", i);
        line->ui_addr = dup_text(given(v) ? v : path);
        v = cfg_at("SIP_LINE%d_UI_CLI", i);
        if (!given(v))
            snprintf(path, sizeof(path), "/tmp/.ippui_cli%d", i);
        line->ui_path = dup_text(given(v) ? v : path);
        klog("line ui cli%d:%s", i, line->ui_path);
        if (klist_push_back(&groups[g]->lines, line) != 0) {
            kwarn("insert line error");
            sip_line_ops->destroy(line);
            return;
        }
    }
}

static const char *const kNumberSuffix[4] = {"", "_2", "_3", "_4"};

// One account of the store: 1 made, 0 skipped, -1 a failure that ends the
// whole configuration.
static int config_store_account(struct phone *phone, struct group **groups, int n, int j)
{
    const char *v = cfg_at("SIP_CONTACT%d_GROUP", j);
    if (!given(v))
        return 0;
    klog("SIP_CONTACT%d_GROUP=%s", j, v);
    int g = atoi(v);
    if (g < 0 || g >= n)
        return 0;
    v = cfg_at("SIP_CONTACT%d_DISABLE", j);
    if (v != nullptr && strcmp(v, "1") == 0)
        return 0;
    struct alias *alias = alias_create(groups[g]);
    if (alias == nullptr) {
        kwarn("alias create error");
        return 0;
    }
    struct contact *contact = contact_create(alias);
    if (contact == nullptr) {
        kwarn("contact create error");
        alias_destroy(alias);
        return 0;
    }
    alias->default_contact = contact;
    int numbers = 0;
    for (int k = 0; k < 4; k++) {
        const char *sfx = kNumberSuffix[k];
        const char *digits = cfg_at2("SIP_CONTACT%d_DIAL_DIGITS%s", j, sfx);
        if (!given(digits))
            continue;
        if (contact == nullptr) {
            contact = contact_create(alias);
            if (contact == nullptr) {
                kwarn("contact create error");
                alias_destroy(alias);
                return 0;
            }
        }
        const char *display = cfg_at2("SIP_CONTACT%d_DISPLAY_NAME%s", j, sfx);
        const char *login = cfg_at2("SIP_CONTACT%d_LOGIN%s", j, sfx);
        const char *passwd = cfg_at2("SIP_CONTACT%d_PASSWD%s", j, sfx);
        const char *prefix = cfg_at2("SIP_CONTACT%d_GW_PREFIX%s", j, sfx);
        fill_contact(contact, k, digits, given(display) ? display : "", login, passwd, prefix);
        if (push_contact(alias, contact) != 0)
            return -1;
        contact = nullptr;
        numbers++;
    }
    if (contact != nullptr)
        contact_destroy(contact);
    if (numbers == 0) {
        kwarn("no dial digit error!");
        alias_destroy(alias);
        return 0;
    }
    v = cfg_at("SIP_CONTACT%d_SERVER", j);
    alias->registrar = dup_text(given(v) ? v : "");
    v = cfg_at("SIP_CONTACT%d_PROXY", j);
    alias->proxy = dup_text(given(v) ? v : "");
    if (alias->registrar[0] == '\0' && alias->proxy[0] != '\0') {
        free(alias->registrar);
        alias->registrar = dup_text(alias->proxy);
    }
    if (alias->proxy[0] == '\0' && alias->registrar[0] != '\0') {
        free(alias->proxy);
        alias->proxy = dup_text(alias->registrar);
    }
    if (alias->registrar[0] == '\0') {
        if (phone->proxy == nullptr || phone->registrar == nullptr) {
            kwarn("alias proxy or server not  set ");
            alias_destroy(alias);
            return 0;
        }
        free(alias->registrar);
        free(alias->proxy);
        alias->registrar = dup_text(phone->registrar);
        alias->proxy = dup_text(phone->proxy);
    }
    v = cfg_at("SIP_CONTACT%d_OUTBOUND_PROXY", j);
    alias->s_outbound_proxy = dup_text(given(v) ? v : "");
    v = cfg_at("SIP_CONTACT%d_HOME_DOMAIN", j);
    alias->domain = given(v) ? dup_text(v) : host_part(alias->registrar);
    v = cfg_at("SIP_CONTACT%d_FORWARD_TYPE", j);
    alias->forward_type = given(v) ? atoi(v) : 0;
    v = cfg_at("SIP_CONTACT%d_FORWARD_NUMBER", j);
    alias->forward_number = dup_text(given(v) ? v : "");
    klog("server:%s domain:%s proxy:%s", alias->registrar, alias->domain, alias->proxy);
    v = cfg_at("SIP_CONTACT%d_EXPIRED", j);
    alias->real_expires = given(v) ? expires_setting("SIP_CONTACT_EXPIRED", v) : ALIAS_DEFAULT_EXPIRES;
    v = cfg_at("SIP_CONTACT%d_SUBSCRIBE_EXPIRED", j);
    alias->subscribe_expires = given(v) ? atoi(v) : ALIAS_DEFAULT_SUB_EXPIRES;
    if (alias->subscribe_expires == 0)
        alias->subscribe_expires = ALIAS_DEFAULT_SUB_EXPIRES;
    alias->call_waiting = gi_is_waiting ? 1 : 0;
    if ((v = cfg_at("SIP_CONTACT%d_CALL_WAIT", j)) != nullptr)
        alias->call_waiting = atoi(v);
    alias->i_id = j;
    if (gi_alias_codec)
        alias_media_init(alias);
    if (klist_push_back(&groups[g]->aliases, alias) != 0) {
        kwarn("insert alias error");
        alias_destroy(alias);
        return -1;
    }
    return 1;
}

static int config_p2p_account(struct group *group)
{
    struct alias *alias = alias_create(group);
    struct contact *contact = contact_create(alias);
    if (contact == nullptr) {
        kwarn("contact create error");
        alias_destroy(alias);
        return -1;
    }
    const char *addr = p2p_address();
    fill_contact(contact, 0, addr, P2P_DISPLAY, "", "", nullptr);
    alias->default_contact = contact;
    if (push_contact(alias, contact) != 0)
        return -1;
    alias->registrar = dup_text(addr);
    alias->proxy = dup_text(addr);
    alias->domain = dup_text(addr);
    alias->forward_number = dup_text("");
    alias->call_waiting = gi_is_waiting ? 1 : 0;
    if (gi_alias_codec)
        alias_media_init(alias);
    if (klist_push_back(&group->aliases, alias) != 0) {
        kwarn("insert alias error");
        alias_destroy(alias);
        return -1;
    }
    return 0;
}

int phone_set_config_from_syscfg(struct phone *phone)
{
    if (phone == nullptr)
        return -1;
    config_phone_keys(phone);
    const char *v = getcfg("SIP_GROUP_NUM");
    if (!given(v)) {
        kwarn("group num not set!");
        return -1;
    }
    int n = atoi(v);
    if (n < 1 || n > SIP_CONFIG_GROUPS_MAX) {
        kwarn("group num %s refused: between 1 and %d", v, SIP_CONFIG_GROUPS_MAX);
        return -1;
    }
    struct group *groups[SIP_CONFIG_GROUPS_MAX] = {};
    for (int g = 0; g < n; g++) {
        groups[g] = group_create(phone);
        if (groups[g] == nullptr) {
            kwarn("group create error!");
            for (int k = 0; k < g; k++)
                group_destroy(groups[k]);
            return -1;
        }
    }
    config_store_lines(groups, n);
    int made = 0;
    for (int j = 0; j < SIP_CONFIG_ACCOUNTS; j++) {
        int rc = config_store_account(phone, groups, n, j);
        if (rc < 0) {
            for (int g = 0; g < n; g++)
                group_destroy(groups[g]);
            return -1;
        }
        made += rc;
    }
    if (gi_p2p && made == 0) {
        if (config_p2p_account(groups[0]) == 0) {
            gi_no_keepalive = 0;
            gi_p2p = 2;
        }
    }
    for (int g = 0; g < n; g++) {
        if (groups[g]->lines.count > 0 && groups[g]->aliases.count > 0 &&
            klist_push(&phone->groups, groups[g]) == 0)
            continue;
        group_destroy(groups[g]);
    }
    return 0;
}
