// Shared set-up of the line tests: an application record with its socket
// registry, a line owned by it, and a state machine that accepts every
// event in every state and records the events it sees.
#ifndef GW_TESTS_LINE_FIXTURE_H
#define GW_TESTS_LINE_FIXTURE_H

#include "app/app.h"
#include "line/line.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/call.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace linetest {

inline std::vector<int> &events()
{
    static std::vector<int> seen;
    return seen;
}

template <int E>
int record_event(void *)
{
    events().push_back(E);
    return 0;
}

template <int S, size_t... E>
constexpr std::array<state_op, sizeof...(E) + 1> all_events(std::index_sequence<E...>)
{
    return {{{static_cast<int>(E), record_event<static_cast<int>(E)>, S}..., {0, nullptr, 0}}};
}

template <int S>
struct state_ops {
    static constexpr std::array<state_op, LINE_EVENT_COUNT + 1> ops =
        all_events<S>(std::make_index_sequence<LINE_EVENT_COUNT>{});
};

template <size_t... S>
std::array<state_entry, sizeof...(S) + 1> all_states(std::index_sequence<S...>)
{
    return {{{static_cast<int>(S), state_ops<static_cast<int>(S)>::ops.data()}..., {0, nullptr}}};
}

// Every state accepts every event and stays; on_change as given.
inline const struct state_handle *recording_handle(state_change_fn on_change = nullptr)
{
    static const std::array<state_entry, LINE_STATE_COUNT + 1> entries =
        all_states(std::make_index_sequence<LINE_STATE_COUNT>{});
    static struct state_handle handle;
    handle.entries = entries.data();
    handle.on_change = on_change;
    return &handle;
}

// An application record with a socket registry and a line under it. The
// option globals go back to their defaults before and after each test.
class LineTest : public ::testing::Test {
protected:
    struct app app_;
    struct line *line_ = nullptr;
    std::string root_;

    void SetUp() override
    {
        char tmpl[] = "/tmp/gwl.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/tmp");
        setenv("GW_ROOT", root_.c_str(), 1);
        options_set_defaults();
        if (!gs_buffer)
            gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
        memset(&app_, 0, sizeof app_);
        obj_header_init(&app_.hdr, "app", nullptr, nullptr);
        klist_init(&app_.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        events().clear();
        line_ = make_line();
    }

    void TearDown() override
    {
        for (struct line *l : lines_)
            line_destroy(l);
        lines_.clear();
        // Let the registry free the retired sockets.
        for (int i = 0; i < 8; i++)
            ksock_run(&app_.socks, 0);
        klist_destroy(&app_.socks);
        line_state_handle = &default_line_state_handle;
        options_set_defaults();
        for (int fd : fds_)
            close(fd);
        fds_.clear();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        unsetenv("GW_ROOT");
    }

    // Host path of a path the system names ("/tmp/.ippui0").
    std::string host(const char *path) const { return root_ + path; }

    // A local datagram socket bound to `path` (as the system names it),
    // standing in for the line controller. Closed at the end of the test.
    int bind_unix(const char *path)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", host(path).c_str());
        unlink(a.sun_path);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
        fds_.push_back(fd);
        return fd;
    }

    // Sends `data` from `fd` to `path` (as the system names it).
    void send_unix(int fd, const char *path, const std::string &data)
    {
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", host(path).c_str());
        ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<struct sockaddr *>(&a),
                         sizeof a),
                  static_cast<ssize_t>(data.size()));
    }

    // The next datagram on `fd` within `ms`, or "<none>".
    static std::string recv_word(int fd, int ms = 1000)
    {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[70000];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    }

    // Runs registry passes until nothing is queued (at most `passes`).
    void pump(int passes = 10)
    {
        for (int i = 0; i < passes; i++)
            ksock_run(&app_.socks, 0);
    }

    // Links the test line to "/tmp/.ippui0" from "/tmp/.ippui_cli0" and
    // returns the controller's socket, with the first message read.
    int link_unix(std::string *first = nullptr)
    {
        int peer = bind_unix("/tmp/.ippui0");
        line_->ui_addr = strdup("/tmp/.ippui0");
        line_->ui_path = strdup("/tmp/.ippui_cli0");
        EXPECT_EQ(line_connect_ui(line_, &app_.socks), 0);
        std::string got = gi_old_ui == 1 ? std::string() : recv_word(peer);
        if (first)
            *first = got;
        return peer;
    }

    std::vector<int> fds_;

    // A heap line whose owner is the test's application record.
    struct line *make_line()
    {
        struct line *l = line_create(reinterpret_cast<struct group *>(&app_));
        EXPECT_NE(l, nullptr);
        lines_.push_back(l);
        return l;
    }

    // Steps with the recording machine from now on.
    void record_events(state_change_fn on_change = nullptr)
    {
        line_state_handle = recording_handle(on_change);
    }

private:
    std::vector<struct line *> lines_;
};

// A call on the stack with a dialog whose remote URI comes from `to` (a To
// header value such as "\"Ann\" <sip:123@host>") and a Call-ID.
struct test_call {
    struct call call;
    osip_dialog_t *dialog = nullptr;

    explicit test_call(const char *to = nullptr, const char *call_id = "cid-1")
    {
        memset(&call, 0, sizeof call);
        call_init(&call, nullptr);
        if (to) {
            dialog = static_cast<osip_dialog_t *>(calloc(1, sizeof *dialog));
            osip_to_init(&dialog->remote_uri);
            osip_to_parse(dialog->remote_uri, to);
            dialog->call_id = strdup(call_id);
            call.dialog = dialog;
        }
    }
    ~test_call()
    {
        if (dialog) {
            osip_to_free(dialog->remote_uri);
            free(dialog->call_id);
            free(dialog);
        }
    }
    test_call(const test_call &) = delete;
    test_call &operator=(const test_call &) = delete;
};

} // namespace linetest

#endif
