// Fuzz target: the Refer-To of a peer's REFER (the text the agent calls when
// it carries out a transfer) through the INVITE builder, with its
// "replaces" URI header. Besides the sanitizers, it checks that whatever
// the text holds, the INVITE it gives is written as the headers the builder
// puts there and nothing else: a Replaces value never adds a header or
// breaks a line.
#include "app/app.h"
#include "line/line.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"
#include "sip/sip_build_call.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

static struct app g_app;
static struct line *g_line;

static void setup(void)
{
    options_set_defaults();
    sip_adapt_silence_trace();
    memset(&g_app, 0, sizeof(g_app));
    obj_header_init(&g_app.hdr, "app", nullptr, nullptr);
    phone_init(&g_app.phone, &g_app);
    g_app.phone.public_addr = strdup("192.0.2.10:5060");
    struct group *group = group_create(&g_app.phone);
    klist_push_back(&g_app.phone.groups, group);
    struct alias *alias = alias_create(group);
    klist_push_back(&group->aliases, alias);
    alias->registrar = strdup("reg.example.com");
    alias->proxy = strdup("proxy.example.com");
    alias->domain = strdup("example.com");
    alias->forward_number = strdup("");
    struct contact *contact = contact_create(alias);
    contact->dial_digits = strdup("1001");
    contact->login_name = strdup("user1");
    contact->passwd = strdup("secret1");
    contact->display_name = strdup("");
    alias_add_contact(alias, contact);
    g_line = line_create(group);
    klist_push_back(&group->lines, g_line);
    g_line->cur_alias = alias;
    g_line->rpid = strdup("5551234");
}

// The header names the INVITE builder writes (the library adds
// Content-Length).
static int expected_header(const std::string &name)
{
    static const char *const names[] = {"Via",        "From",         "To",
                                        "Call-ID",    "CSeq",         "Contact",
                                        "Allow",      "Replaces",     "Max-Forwards",
                                        "User-Agent", "Remote-Party-ID", "Content-Length"};
    for (const char *known : names)
        if (strcasecmp(known, name.c_str()) == 0)
            return 1;
    return 0;
}

// Every line of the header section ends in CR LF and names an expected
// header; at most one Replaces, whose value is a Replaces value.
static void check_written(const std::string &text)
{
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        abort();
    size_t pos = text.find("\r\n") + 2;
    int replaces = 0;
    while (pos < end + 2) {
        size_t eol = text.find("\r\n", pos);
        std::string line = text.substr(pos, eol - pos);
        if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos)
            abort();
        size_t colon = line.find(':');
        if (colon == std::string::npos || !expected_header(line.substr(0, colon)))
            abort();
        if (strcasecmp(line.substr(0, colon).c_str(), "Replaces") == 0) {
            replaces++;
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            if (!sip_replaces_valid(value.c_str()))
                abort();
        }
        pos = eol + 2;
    }
    if (replaces > 1)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready = (setup(), 1);
    (void)ready;
    if (size > 2048)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);

    // The Refer-To as the phone reads it: a To value, else "sip:" and the text.
    osip_to_t *target = nullptr;
    if (osip_to_init(&target) != 0)
        return 0;
    if (osip_to_parse(target, text.c_str()) != 0) {
        osip_to_free(target);
        target = nullptr;
        std::string uri = "sip:" + text;
        if (osip_to_init(&target) != 0)
            return 0;
        if (osip_to_parse(target, uri.c_str()) != 0) {
            osip_to_free(target);
            return 0;
        }
    }
    osip_message_t *msg = nullptr;
    if (build_invite_msg(&msg, &g_app.phone, g_line, target, nullptr, nullptr, 0) == 0) {
        char *wire = nullptr;
        size_t length = 0;
        if (osip_message_to_str(msg, &wire, &length) == 0 && wire) {
            check_written(std::string(wire, length));
            osip_free(wire);
        }
        osip_message_free(msg);
    } else if (msg) {
        abort(); // a failed build hands back nothing
    }
    osip_to_free(target);
    return 0;
}
