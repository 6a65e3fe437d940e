#include "mg/mgcli.h"

#include "mg/mg_conn.h"
#include "runtime/klog.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Keep in the order of struct mgcli_ops.
const struct mgcli_ops mgcli_ops = {
    mgcli_release,
    mgcli_getopt,
    mgcli_setopt,
    mgcli_query,
    mgcli_getinfo,
    mgcli_create_session,
    mgcli_close_session,
    mgcli_get_session_info,
    mgcli_open_channel,
    mgcli_close_channel,
    mgcli_get_channel_info,
    mgcli_set_channel_info,
    mgcli_set_channel_enable,
    mgcli_send_event,
    mgcli_set_session_attr,
};

// One request and its reply on a connection. The reply length (at least 1,
// so the code is there), or -1. A connection whose exchange broke off (write
// failed, time-out, end of stream, a reply cut short) can no longer tell
// which reply belongs to which request, so the session's connection is closed
// then and its later requests fail at once.
static int exchange(struct mg_session *ses, int fd, const uint8_t *req, int len,
                    uint8_t *reply, int cap)
{
    if (fd < 0) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    if (mgcli_send_packet(fd, req, len) < 0) {
        kwarn("sock=%d", fd);
        goto broken;
    }
    {
        int n = mgcli_recv_packet(fd, reply, cap);
        if (n < 0)
            goto broken;
        if (n == 0) {
            kwarn("empty reply (sock=%d)", fd);
            return -1;
        }
        return n;
    }
broken:
    if (ses && ses->fd >= 0) {
        close(ses->fd);
        ses->fd = -1;
    }
    return -1;
}

static void log_refused(const uint8_t *reply, int n)
{
    kwarn("refused with code %d", reply[0]);
    mg_log_refusal(reply, n);
}

// One built request (`len` from its builder, -1 when it did not fit) and the
// check that the daemon took it: a reply answers with the request's code + 1,
// anything else is a refusal and is logged. The reply length, or -1.
static int request(struct mg_session *ses, int fd, const uint8_t *req, int len,
                   uint8_t *reply, int cap)
{
    if (len < 0)
        return -1;
    int n = exchange(ses, fd, req, len, reply, cap);
    if (n < 0)
        return -1;
    if (reply[0] != req[0] + 1) {
        log_refused(reply, n);
        return -1;
    }
    return n;
}

// The channel record of a reply, decoded from byte `at` on; null (logged)
// when the reply holds none.
static struct channel_info *reply_channel(const uint8_t *reply, int n, int at)
{
    struct channel_info *got = (struct channel_info *)calloc(1, sizeof *got);
    if (!got || n < at || decode_channel_info(reply + at, n - at, got) < 0) {
        free(got);
        kwarn("FUNCTION FAILED");
        return nullptr;
    }
    return got;
}

static struct mg_session *session_at(struct mgcli *cli, int ses)
{
    if (!cli || ses < 0 || ses >= MGCLI_MAX_SESSIONS || !cli->sessions[ses])
        return nullptr;
    return cli->sessions[ses];
}

// The session `ses` of a request; null, logged, when there is none.
static struct mg_session *session_used(struct mgcli *cli, int ses)
{
    struct mg_session *s = session_at(cli, ses);
    if (!s)
        kwarn("FUNCTION FAILED");
    return s;
}

// A built request on the session's connection whose reply holds nothing to
// keep: 0 when the daemon took it, else -1.
static int session_request(struct mg_session *s, const uint8_t *req, int len)
{
    uint8_t reply[MG_REPLY_BUF];
    return request(s, s->fd, req, len, reply, sizeof reply) < 0 ? -1 : 0;
}

// A built request whose reply holds a channel record from byte `at` on: the
// record decoded, or null.
static struct channel_info *session_channel_request(struct mg_session *s, const uint8_t *req,
                                                    int len, int at)
{
    uint8_t reply[MG_REPLY_BUF];
    int n = request(s, s->fd, req, len, reply, sizeof reply);
    return n < 0 ? nullptr : reply_channel(reply, n, at);
}

static int find_channel(struct mg_session *s, uint32_t id)
{
    for (int i = 0; i < s->table.nch; i++)
        if (s->table.ch[i] && s->table.ch[i]->channel_id == id)
            return i;
    return -1;
}

static void free_channel(struct channel_info *ci)
{
    channel_info_free(ci);
    free(ci);
}

// ---- client ---------------------------------------------------------------

int mgcli_init(struct mgcli *cli, const char *addr)
{
    uint8_t req[MG_REQ_BUF];
    uint8_t reply[MG_HELLO_BUF];
    int n, len;
    if (!cli || !addr)
        return -1;
    klog("mg_addr: %s", addr);
    cli->fd = mg_connect(addr, nullptr);
    if (cli->fd < 0)
        return -1;
    klog("mg_addr: %s  socket=%d", addr, cli->fd);
    memset(req, 0, sizeof req);
    len = mg_build_info(req, sizeof req);
    n = request(nullptr, cli->fd, req, len, reply, sizeof reply);
    if (n < 0)
        goto fail;
    cli->info = (struct mg_info *)calloc(1, sizeof *cli->info);
    if (!cli->info)
        goto fail;
    cli->info->ndev = MG_MAX_DEVICES;
    if (decode_media_gateway_info(reply + 1, n - 1, cli->info) < 0) {
        kwarn("undecodable gateway information (%d bytes)", n - 1);
        goto fail;
    }
    cli->addr = strdup(addr);
    if (!cli->addr)
        goto fail;
    klog("type: %s", cli->info->name);
    klog("ndev: %d", cli->info->ndev);
    for (int d = 0; d < cli->info->ndev; d++) {
        struct device_info *dev = cli->info->dev[d];
        klog("%s", dev->name);
        for (int f = 0; f < dev->nfmt; f++)
            klog("%d.%s", f, dev->fmt[f]->name);
    }
    return 0;
fail:
    close(cli->fd);
    cli->fd = -1;
    return -1;
}

struct mgcli *create_mgcli(const char *addr)
{
    struct mgcli *cli = (struct mgcli *)calloc(1, sizeof *cli);
    if (!cli) {
        kwarn("FUNCTION FAILED");
        return nullptr;
    }
    cli->ops = &mgcli_ops;
    cli->fd = -1;
    if (mgcli_init(cli, addr) < 0) {
        mgcli_release(cli);
        kwarn("FUNCTION FAILED");
        return nullptr;
    }
    return cli;
}

void mgcli_release(struct mgcli *cli)
{
    if (!cli)
        return;
    for (int i = 0; i < MGCLI_MAX_SESSIONS; i++)
        if (cli->sessions[i])
            mgcli_close_session(cli, i);
    if (cli->info) {
        mg_info_free(cli->info);
        free(cli->info);
    }
    if (cli->fd >= 0)
        close(cli->fd);
    free(cli->addr);
    free(cli);
}

int mgcli_getopt(struct mgcli *, int, void *)
{
    return -1;
}

int mgcli_setopt(struct mgcli *, int, void *)
{
    return -1;
}

int mgcli_query(struct mgcli *, int, void *)
{
    return 0;
}

struct mg_info *mgcli_getinfo(struct mgcli *cli)
{
    return cli ? cli->info : nullptr;
}

// ---- sessions -----------------------------------------------------------------

int mgcli_create_session(struct mgcli *cli, int value)
{
    if (!cli) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < MGCLI_MAX_SESSIONS && slot < 0; i++)
        if (!cli->sessions[i])
            slot = i;
    if (slot < 0) {
        kwarn("no free session (all %d in use)", MGCLI_MAX_SESSIONS);
        return -1;
    }
    int fd = mg_connect(cli->addr, nullptr);
    if (fd < 0)
        return -1;
    struct mg_session *s = (struct mg_session *)calloc(1, sizeof *s);
    if (!s) {
        close(fd);
        kwarn("FUNCTION FAILED");
        return -1;
    }
    s->client = cli;
    s->fd = fd;
    s->value = value;
    s->table.ses_id = slot;
    cli->sessions[slot] = s;
    return slot;
}

int mgcli_close_session(struct mgcli *cli, int ses)
{
    struct mg_session *s = session_at(cli, ses);
    if (!s) {
        kwarn("no session %d", ses);
        return -1;
    }
    if (s->fd >= 0)
        close(s->fd);
    for (int i = 0; i < s->table.nch; i++)
        free_channel(s->table.ch[i]);
    free(s);
    cli->sessions[ses] = nullptr;
    return 0;
}

struct mg_session *mgcli_get_session(struct mgcli *cli, int ses)
{
    struct mg_session *s = session_at(cli, ses);
    if (!s) {
        kwarn("no session %d", ses);
        return nullptr;
    }
    klog("session: %d channels: %d", ses, s->table.nch);
    return s;
}

struct mg_channel_table *mgcli_get_session_info(struct mgcli *cli, int ses)
{
    struct mg_session *s = mgcli_get_session(cli, ses);
    return s ? &s->table : nullptr;
}

// ---- channels -----------------------------------------------------------------

int mgcli_open_channel(struct mgcli *cli, int ses, struct channel_info *ci, int)
{
    uint8_t req[MG_REQ_BUF] = {};
    struct mg_session *s = session_at(cli, ses);
    if (!s || !ci) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    if (s->table.nch >= MGCLI_MAX_CHANNELS) {
        kwarn("session %d has %d channels already", ses, s->table.nch);
        return -1;
    }
    int len = mg_build_open_channel(req, sizeof req, ci);
    struct channel_info *got = session_channel_request(s, req, len, 1);
    if (!got)
        return -1;
    s->table.ch[s->table.nch++] = got;
    return (int)got->channel_id;
}

int mgcli_close_channel(struct mgcli *cli, int ses, uint32_t id)
{
    uint8_t req[MG_REQ_BUF] = {};
    struct mg_session *s = session_used(cli, ses);
    if (!s)
        return -1;
    int idx = find_channel(s, id);
    if (idx < 0)
        return -1;
    int len = mg_build_close_channel(req, sizeof req, id);
    if (session_request(s, req, len) < 0)
        return -1;
    klog("channel_id: %d", (int)id);
    free_channel(s->table.ch[idx]);
    for (int i = idx; i + 1 < s->table.nch; i++)
        s->table.ch[i] = s->table.ch[i + 1];
    s->table.ch[--s->table.nch] = nullptr;
    return 0;
}

struct channel_info *mgcli_get_channel_info(struct mgcli *cli, int ses, uint32_t id)
{
    struct mg_session *s = session_used(cli, ses);
    if (!s)
        return nullptr;
    int idx = find_channel(s, id);
    return idx < 0 ? nullptr : s->table.ch[idx];
}

int mgcli_set_channel_info(struct mgcli *cli, int ses, uint32_t id, struct channel_info *ci)
{
    uint8_t req[MG_REQ_BUF] = {};
    struct mg_session *s = session_at(cli, ses);
    if (!s || !ci) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    int idx = find_channel(s, id);
    if (idx < 0) {
        kwarn("no channel %u in session %d", id, ses);
        return -1;
    }
    int len = mg_build_set_channel_info(req, sizeof req, id, ci);
    struct channel_info *got = session_channel_request(s, req, len, 5);
    if (!got)
        return -1;
    free_channel(s->table.ch[idx]);
    s->table.ch[idx] = got;
    return 0;
}

int mgcli_set_channel_enable(struct mgcli *cli, int ses, uint32_t id, int mode)
{
    uint8_t req[MG_REQ_BUF] = {};
    struct mg_session *s = session_used(cli, ses);
    if (!s)
        return -1;
    int len = mg_build_set_channel_enable(req, sizeof req, id, mode);
    return session_request(s, req, len);
}

int mgcli_send_event(struct mgcli *cli, struct mg_event *ev)
{
    uint8_t req[MG_REQ_BUF] = {};
    struct mg_session *s = ev ? session_at(cli, ev->ses_id) : nullptr;
    if (!s) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    int len = mg_build_send_event(req, sizeof req, ev);
    return session_request(s, req, len);
}

int mgcli_set_session_attr(struct mgcli *cli, int ses, const char *name, const char *value)
{
    uint8_t req[MG_REQ_BUF] = {};
    klog("name=%s value=%s", name ? name : "(null)", value ? value : "(null)");
    struct mg_session *s = mgcli_get_session(cli, ses);
    int len = s ? mg_build_set_session_attr(req, sizeof req, name, value) : -1;
    if (!s || session_request(s, req, len) < 0) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    return 0;
}

// ---- wrappers for a client that may be absent -----------------------------------

struct mg_info *mg_getinfo(struct mgcli *cli)
{
    return cli ? cli->ops->getinfo(cli) : nullptr;
}

int mg_create_session(struct mgcli *cli, int value)
{
    return cli ? cli->ops->create_session(cli, value) : -1;
}

int mg_close_session(struct mgcli *cli, int ses)
{
    return cli ? cli->ops->close_session(cli, ses) : -1;
}

int mg_open_channel(struct mgcli *cli, int ses, struct channel_info *ci, int value)
{
    return cli ? cli->ops->open_channel(cli, ses, ci, value) : -1;
}

int mg_close_channel(struct mgcli *cli, int ses, uint32_t id)
{
    return cli ? cli->ops->close_channel(cli, ses, id) : -1;
}

struct channel_info *mg_get_channel_info(struct mgcli *cli, int ses, uint32_t id)
{
    return cli ? cli->ops->get_channel_info(cli, ses, id) : nullptr;
}

int mg_set_channel_info(struct mgcli *cli, int ses, uint32_t id, struct channel_info *ci)
{
    return cli ? cli->ops->set_channel_info(cli, ses, id, ci) : -1;
}

int mg_set_channel_enable(struct mgcli *cli, int ses, uint32_t id, int mode)
{
    return cli ? cli->ops->set_channel_enable(cli, ses, id, mode) : -1;
}

int mg_send_event(struct mgcli *cli, struct mg_event *ev)
{
    return cli ? cli->ops->send_event(cli, ev) : -1;
}

int mg_set_session_attr(struct mgcli *cli, int ses, const char *name, const char *value)
{
    return cli ? cli->ops->set_session_attr(cli, ses, name, value) : -1;
}
