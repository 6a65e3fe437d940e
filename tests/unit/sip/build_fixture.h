// A small SIP world for the builder, digest, call and send tests: an
// application record with its phone (and stack), one group with one line,
// one account with two numbers. Every text is a heap copy so the records'
// destroy operations release them. Also: serialising a message with the
// real library into its lines, and parsing a message text.
#ifndef TESTS_UNIT_SIP_BUILD_FIXTURE_H
#define TESTS_UNIT_SIP_BUILD_FIXTURE_H

#include "app/app.h"
#include "line/line.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>

namespace sipworld {

inline char *dup(const char *text)
{
    return text ? strdup(text) : nullptr;
}

inline void set_text(char **slot, const char *text)
{
    free(*slot);
    *slot = dup(text);
}

// A new contact of `a` (the next id), added to its list.
inline struct contact *make_contact(struct alias *a, const char *number, const char *login,
                                    const char *passwd, const char *display)
{
    struct contact *c = contact_create(a);
    c->id = a->contacts.count;
    c->dial_digits = dup(number);
    c->login_name = dup(login);
    c->passwd = dup(passwd);
    c->display_name = dup(display);
    alias_add_contact(a, c);
    return c;
}

struct world {
    struct app app;
    struct group *group = nullptr;
    struct alias *alias = nullptr;
    struct contact *contact = nullptr;  // first number, "1001"
    struct contact *contact2 = nullptr; // second number, "1002"
    struct line *line = nullptr;

    world()
    {
        options_set_defaults();
        sip_adapt_silence_trace();
        memset(&app, 0, sizeof(app));
        obj_header_init(&app.hdr, "app", nullptr, nullptr);
        phone_init(&app.phone, &app);
        klist_init(&app.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&app.timers, nullptr);
        resolver_init(&app.resolver, &app); // names wait in it; nothing is asked
        struct phone *phone = &app.phone;
        phone->public_addr = dup("192.0.2.10:5060");
        group = group_create(phone);
        klist_push_back(&phone->groups, group);
        alias = alias_create(group);
        klist_push_back(&group->aliases, alias);
        alias->registrar = dup("reg.example.com");
        alias->proxy = dup("proxy.example.com");
        alias->domain = dup("example.com");
        alias->forward_number = dup("");
        contact = add_contact("1001", "user1", "secret1", "");
        contact2 = add_contact("1002", "user2", "secret2", "Front Desk");
    }

    struct contact *add_contact(const char *number, const char *login, const char *passwd,
                                const char *display)
    {
        return make_contact(alias, number, login, passwd, display);
    }

    struct line *add_line()
    {
        struct line *l = line_create(group);
        klist_push_back(&group->lines, l);
        if (!line)
            line = l;
        return l;
    }

    // A datagram socket in the registry whose queue the tests read.
    int open_capture()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ksock_register(&app.socks, fd, nullptr, nullptr, nullptr, nullptr);
        return fd;
    }

    // The phone's SIP socket, captured.
    int capture_sip()
    {
        app.phone.sock = open_capture();
        return app.phone.sock;
    }

    // The line's controller link, captured (a connected peer: no address).
    int capture_line(struct line *l)
    {
        l->ui_fd = open_capture();
        l->ui_kind = LINE_UI_UDP;
        l->ui_peer_len = 0;
        return l->ui_fd;
    }

    struct datagram {
        std::string data;
        std::string host; // "" for a connected peer
        int port = 0;
    };

    std::vector<datagram> queued(int fd)
    {
        std::vector<datagram> out;
        struct ksock *sock = ksock_find(&app.socks, fd);
        if (!sock)
            return out;
        for (struct klist_node *n = sock->send_list.head; n; n = n->next) {
            struct send_buf *buf = static_cast<struct send_buf *>(n->element);
            datagram d;
            d.data.assign(buf->data, buf->len);
            if (buf->addr && buf->addr->sa_family == AF_INET) {
                const struct sockaddr_in *in =
                    reinterpret_cast<const struct sockaddr_in *>(buf->addr);
                char host[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
                d.host = host;
                d.port = ntohs(in->sin_port);
            }
            out.push_back(d);
        }
        return out;
    }

    ~world()
    {
        resolver_destroy(&app.resolver);
        klist_destroy(&app.socks);
        ktimer_destroy(&app.timers);
        phone_destroy(&app.phone);
        if (app.phone.osip)
            osip_release(app.phone.osip);
        app.phone.osip = nullptr;
        options_set_defaults();
    }
};

// The lines of a message as the library writes it (CRLF-separated, without
// the body).
inline std::vector<std::string> wire_lines(osip_message_t *msg)
{
    std::vector<std::string> lines;
    char *text = nullptr;
    size_t len = 0;
    if (osip_message_to_str(msg, &text, &len) != 0 || !text)
        return lines;
    std::string all(text, len);
    osip_free(text);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find("\r\n", pos);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(pos, end - pos);
        if (line.empty())
            break;
        lines.push_back(line);
        pos = end + 2;
    }
    return lines;
}

inline std::string wire_text(osip_message_t *msg)
{
    char *text = nullptr;
    size_t len = 0;
    if (osip_message_to_str(msg, &text, &len) != 0 || !text)
        return "";
    std::string all(text, len);
    osip_free(text);
    return all;
}

// Lines whose header name (before ':') is `name`, ignoring case.
inline std::vector<std::string> header_lines(const std::vector<std::string> &lines,
                                             const std::string &name)
{
    std::vector<std::string> found;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
            found.push_back(line);
    }
    return found;
}

// Names of the headers in wire order.
inline std::vector<std::string> header_names(const std::vector<std::string> &lines)
{
    std::vector<std::string> names;
    for (size_t i = 1; i < lines.size(); i++)
        names.push_back(lines[i].substr(0, lines[i].find(':')));
    return names;
}

inline osip_message_t *parse(const std::string &text)
{
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    if (osip_message_parse(msg, text.data(), text.size()) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    return msg;
}

// One expected header line: a regular expression of the whole line, or
// kAbsent for a header that must not be there.
const char kAbsent[] = "(absent)";
struct golden_line {
    std::string header;  // header name; "" for the start line
    std::string pattern; // ECMAScript regular expression of the whole line
};

inline void expect_golden(osip_message_t *msg, const std::vector<golden_line> &golden)
{
    std::vector<std::string> lines = wire_lines(msg);
    ASSERT_FALSE(lines.empty());
    for (const golden_line &g : golden) {
        if (g.header.empty()) {
            EXPECT_TRUE(std::regex_match(lines[0], std::regex(g.pattern)))
                << "start line: " << lines[0] << "\n  wanted: " << g.pattern;
            continue;
        }
        std::vector<std::string> found = header_lines(lines, g.header);
        if (g.pattern == kAbsent) {
            EXPECT_TRUE(found.empty()) << g.header << " should be absent: " << found[0];
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << g.header << " in\n" << wire_text(msg);
        EXPECT_TRUE(std::regex_match(found[0], std::regex(g.pattern)))
            << "line: " << found[0] << "\n  wanted: " << g.pattern;
    }
}

// A private GW_ROOT with an empty etc/ for the tests that read the store.
class store_root : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char dir[] = "/tmp/gwst.XXXXXX";
        root = mkdtemp(dir);
        mkdir((root + "/etc").c_str(), 0700);
        setenv("GW_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        unlink((root + "/etc/syscfg").c_str());
        rmdir((root + "/etc").c_str());
        rmdir(root.c_str());
        unsetenv("GW_ROOT");
    }
};

} // namespace sipworld

#endif
