#include "line/line_mg.h"

#include "app/app.h"
#include "line/line_int.h"
#include "line/line_sdp.h"
#include "mg/mg_conn.h"
#include "runtime/klog.h"
#include "sip/call.h"
#include "sip/ct_session.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#define WATCH_READ_MAX 65535 // bytes read and dropped per readable event

static struct app *line_app(struct line *line)
{
    return static_cast<struct app *>(obj_find_parent(line, "app"));
}

// Closes the watch connection and marks its registry entry retired, so the
// registry stops polling it and frees it after the pass.
static void retire_watch(struct line *line, struct ksock *sock)
{
    struct app *app = line_app(line);
    if (!sock && app && line->mg_fd >= 0)
        sock = ksock_find(&app->socks, line->mg_fd);
    if (sock && sock->fd >= 0)
        sock->fd = -1;
    if (line->mg_fd >= 0)
        close(line->mg_fd);
    line->mg_fd = -1;
}

static int forget_session(void *element, void *)
{
    struct call *call = static_cast<struct call *>(element);
    if (call)
        call->ses_id = -1;
    return 0;
}

static int forget_transfer_sessions(void *element, void *)
{
    struct ct_session *ct = static_cast<struct ct_session *>(element);
    if (ct && ct->first_call)
        ct->first_call->ses_id = -1;
    if (ct && ct->second_call)
        ct->second_call->ses_id = -1;
    return 0;
}

// The old client's sessions end with it; a call must not keep an index that
// the new client would give to another call's session. Keep in step with
// the places a line holds calls: cur_call, pending_calls, ct_sessions.
static void release_client(struct line *line)
{
    if (!line->mg_client)
        return;
    if (line->cur_call)
        line->cur_call->ses_id = -1;
    klist_do(&line->pending_calls, nullptr, forget_session);
    klist_do(&line->ct_sessions, nullptr, forget_transfer_sessions);
    mgcli_release(line->mg_client);
    line->mg_client = nullptr;
    line->gateway_info = nullptr;
}

int create_mg_socket(const char *addr, int type)
{
    if (type != SOCK_STREAM) {
        kwarn("socket create error:%s", strerror(EPROTOTYPE));
        return -1;
    }
    return mg_connect(addr, LINE_MG_WATCH_PATH);
}

int line_connect_mg(void *record, void *timers)
{
    struct line *line = static_cast<struct line *>(record);
    struct ktimer *list = static_cast<struct ktimer *>(timers);
    if (!line || !list)
        return 0;
    // One relink timer per line, however often the link is started.
    ktimer_reset(list, line_connect_mg_timer, line);
    if (ktimer_set(list, LINE_MG_RELINK_MS, line_connect_mg_timer, line) < 0)
        kwarn("set timer error!");
    return 0;
}

// A failed try is tried again LINE_MG_RELINK_MS after it ended, however long
// it waited on the daemon: the timer is armed anew from now, and the running
// one ends.
static int relink_later(struct line *line, struct app *app)
{
    line_connect_mg(line, &app->timers);
    return 0;
}

int line_connect_mg_timer(void *record)
{
    struct line *line = static_cast<struct line *>(record);
    struct app *app = line_app(line);
    if (!line || !app) {
        kwarn("FUNCTION FAILED");
        return 0;
    }
    if (line->mg_fd >= 0)
        retire_watch(line, nullptr);
    line->mg_fd = create_mg_socket(line->mg_addr, SOCK_STREAM);
    if (line->mg_fd < 0) {
        kwarn("mg connect error!");
        return relink_later(line, app);
    }
    if (ksock_register(&app->socks, line->mg_fd, mg_trans_send, mg_trans_recv, mg_trans_error,
                       line) < 0) {
        kwarn("mg connect error!");
        retire_watch(line, nullptr);
        return relink_later(line, app);
    }
    release_client(line);
    line->mg_client = create_mgcli(line->mg_addr);
    if (!line->mg_client) {
        kwarn("mg client create error!");
        retire_watch(line, nullptr);
        return relink_later(line, app);
    }
    line->gateway_info = mg_getinfo(line->mg_client);
    line_media_init(line);
    return 0;
}

void mg_trans_send(struct ksock *)
{
    // Nothing is ever queued on the watch connection.
}

// The daemon went away: retire the watch and link again in 1000 ms. The
// client stays until that link replaces it.
static void watch_lost(struct ksock *sock)
{
    struct line *line = static_cast<struct line *>(sock->user);
    kwarn("restart mg....");
    if (line && line->mg_fd == sock->fd) {
        retire_watch(line, sock);
    } else {
        close(sock->fd);
        sock->fd = -1;
    }
    struct app *app = line ? line_app(line) : nullptr;
    if (app)
        line_connect_mg(line, &app->timers);
}

void mg_trans_recv(struct ksock *sock)
{
    if (!sock || sock->fd < 0)
        return;
    char local[256];
    char *buf = gs_buffer ? gs_buffer : local;
    size_t cap = gs_buffer ? WATCH_READ_MAX : sizeof local;
    ssize_t n;
    do {
        n = recv(sock->fd, buf, cap, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        return;
    watch_lost(sock);
}

void mg_trans_error(struct ksock *sock)
{
    if (!sock || sock->fd < 0)
        return;
    watch_lost(sock);
}

void line_disconnect_mg(struct line *line)
{
    if (!line)
        return;
    struct app *app = line_app(line);
    if (app)
        ktimer_reset(&app->timers, line_connect_mg_timer, line);
    retire_watch(line, nullptr);
    release_client(line);
}
