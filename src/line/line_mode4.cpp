// line_mode4: the rows and handlers of "mode" 4: a flash in CONNECTED goes
// to the far end as a SIP INFO and the line stays CONNECTED; when the far
// end then takes the call back (lne_retrieve), the call ends and the line
// waits on hook in IDLE-IN-HELD, where the next incoming call is answered
// at once without ringing. That call must come from the account's own
// servers, or name the call just ended (Replaces, Referred-By): any other
// INVITE rings the phone as in IDLE, so a stranger cannot open the
// microphone of a phone put down. REFERRING has rows but nothing enters it.
// The other states run the default rows (line.cpp picks them).
#include "line/line.h"
#include "line/line_int.h"

#include "app/app.h"
#include "net/resolver.h"
#include "runtime/klog.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/group.h"
#include "sip/phone.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define HOST_SIZE 128 // bytes of a server's host text, NUL included

// What the line keeps of the call that a take-back ended.
struct line_taken_back {
    char *call_id;
    char *local_tag;
    char *remote_tag;
    char *remote_user; // user part of the far end's URI, or null
    char *remote_host; // host of the far end's URI, or null
};

// ---------------------------------------------------------------------------
// Tables

// event, handler, next state. The lne_local_timeout row rings a call that
// may not be answered at once (mode4_ring_timer, right after its lne_call_in
// was refused).
const struct state_op mode4_idle_in_held_state_op_array[] = {
    {lue_hook_on, on_idle_lue_hook_on, LS_DIAL},
    {lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {lne_call_in, mode4_on_idle_in_held_lne_call_in, LS_CONNECTED},
    {lne_local_ring, on_idle_lne_local_ring, LS_CT_FAILED},
    {lne_connect, on_idle_lne_connect, LS_IDLE},
    {lue_logout, on_idle_lue_logout, LS_LOGOUT},
    {lne_retrieve, on_idle_lne_retrieve, LS_RETRIEVING},
    {lne_local_timeout, mode4_on_idle_in_held_ring, LS_RINGING},
    {0, nullptr, 0},
};

// No transition of any table enters REFERRING.
const struct state_op mode4_refer_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, LS_IDLE},
    {lue_input, on_mode4_refer_lue_input, LS_REFERRING},
    {lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {lne_call_end, on_connected_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
};

const struct state_op mode4_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, LS_IDLE},
    {lue_input, on_connected_lue_input, LS_CONNECTED},
    {lne_call_end, on_connected_lne_call_end, LS_CALL_END},
    {lue_hold, on_connected_lue_hold, LS_HOLDING},
    {lue_hook_flash, on_mode4_connected_lue_hook_flash, LS_CONNECTED},
    {lne_held, on_connected_lne_held, LS_HELD},
    {lne_retrieve, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD},
    {lne_refresh, on_connected_lne_refresh, LS_CONNECTED},
    {0, nullptr, 0},
};

// ---------------------------------------------------------------------------
// What a take-back leaves for the next INVITE

static char *copy_or_null(const char *text)
{
    return text ? strdup(text) : nullptr;
}

void line_mode4_forget(struct line *line)
{
    struct line_taken_back *kept = line->taken_back;
    if (!kept)
        return;
    free(kept->call_id);
    free(kept->local_tag);
    free(kept->remote_tag);
    free(kept->remote_user);
    free(kept->remote_host);
    free(kept);
    line->taken_back = nullptr;
}

// Keeps the dialog of the call about to end. Without a dialog (or memory)
// nothing is kept, and only the account's servers are answered at once.
static void keep_taken_back(struct line *line, struct call *call)
{
    line_mode4_forget(line);
    osip_dialog_t *dialog = call ? call->dialog : nullptr;
    if (!dialog || !dialog->call_id || !dialog->local_tag || !dialog->remote_tag)
        return;
    struct line_taken_back *kept =
        static_cast<struct line_taken_back *>(calloc(1, sizeof *kept));
    if (!kept) {
        kwarn("malloc fail: %m");
        return;
    }
    kept->call_id = strdup(dialog->call_id);
    kept->local_tag = strdup(dialog->local_tag);
    kept->remote_tag = strdup(dialog->remote_tag);
    osip_uri_t *url = dialog->remote_uri ? dialog->remote_uri->url : nullptr;
    if (url) {
        kept->remote_user = copy_or_null(url->username);
        kept->remote_host = copy_or_null(url->host);
    }
    line->taken_back = kept;
    if (!kept->call_id || !kept->local_tag || !kept->remote_tag) {
        kwarn("malloc fail: %m");
        line_mode4_forget(line);
    }
}

// 1 when the sender "a.b.c.d:port" is the server "host[:port]": the same
// address (a name is taken from the resolver's cache) and, when the server
// text names a port, that port.
static int source_is_server(struct app *app, const char *source, const char *server)
{
    if (!server || !*server || !source)
        return 0;
    char host[HOST_SIZE];
    snprintf(host, sizeof host, "%s", server);
    char *colon = strchr(host, ':');
    const char *port = nullptr;
    if (colon) {
        *colon = '\0';
        port = colon + 1;
    }
    struct in_addr addr;
    if (inet_pton(AF_INET, host, &addr) != 1) {
        addr.s_addr = resolver_lookup(&app->resolver, host);
        if (addr.s_addr == 0)
            return 0;
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
    const char *source_port = strrchr(source, ':');
    if (!source_port)
        return 0;
    size_t len = static_cast<size_t>(source_port - source);
    if (len != strlen(dotted) || strncmp(source, dotted, len) != 0)
        return 0;
    return !port || atoi(port) == atoi(source_port + 1);
}

// 1 when the INVITE came from the proxy, registrar or outbound proxy of the
// call's account (the line's account when the call has none).
static int from_account_server(struct line *line, struct call *call)
{
    struct app *app = static_cast<struct app *>(obj_find_parent(line, "app"));
    struct alias *alias = call->alias ? call->alias : line->cur_alias;
    if (!app || !alias)
        return 0;
    const char *source = app->last_source;
    return source_is_server(app, source, alias->proxy) ||
           source_is_server(app, source, alias->registrar) ||
           source_is_server(app, source, alias->s_outbound_proxy);
}

// 1 when the INVITE's Replaces names the call just ended (exact Call-ID and
// both tags), or its Referred-By names that call's far end.
static int names_taken_back(struct line *line, osip_message_t *invite)
{
    struct line_taken_back *kept = line->taken_back;
    if (!kept || !invite)
        return 0;
    osip_header_t *header = nullptr;
    if (osip_message_header_get_byname(invite, "replaces", 0, &header) >= 0 && header &&
        header->hvalue) {
        osip_dialog_t dialog;
        memset(&dialog, 0, sizeof dialog);
        dialog.call_id = kept->call_id;
        dialog.local_tag = kept->local_tag;
        dialog.remote_tag = kept->remote_tag;
        if (replaces_match_dialog(header->hvalue, &dialog))
            return 1;
    }
    header = nullptr;
    if (!kept->remote_user || !kept->remote_host ||
        osip_message_header_get_byname(invite, "referred-by", 0, &header) < 0 || !header ||
        !header->hvalue)
        return 0;
    osip_from_t *by = nullptr;
    int match = 0;
    if (osip_from_init(&by) == 0 && osip_from_parse(by, header->hvalue) == 0 && by->url &&
        by->url->username && by->url->host)
        match = strcmp(by->url->username, kept->remote_user) == 0 &&
                strcasecmp(by->url->host, kept->remote_host) == 0;
    osip_from_free(by);
    return match;
}

// ---------------------------------------------------------------------------
// CONNECTED

int on_mode4_connected_lue_hook_flash(void *arg)
{
    struct line *line = as_line(arg);
    return line_phone->flashhook(line_phone_of(line), line);
}

// The far end took the call back after a flash. During a transfer set-up
// (a call held for it) the attended transfer; otherwise the call ends and
// the line waits in IDLE-IN-HELD for the call the far end gives back.
int mode4_on_connected_lne_retrieve(void *arg)
{
    struct line *line = as_line(arg);
    if (line->transfer_mode == 1 && line->pending_calls.count > 0)
        return on_mode2_connected_lue_transfer(line);
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    keep_taken_back(line, call);
    return line_phone->bye(line_phone_of(line), call);
}

// ---------------------------------------------------------------------------
// IDLE-IN-HELD

// The next call after a take-back. One from the account's servers, or one
// naming the call just ended, is answered at once (CONNECTED). Any other is
// refused here and rung right after, as in IDLE (mode4_ring_timer).
int mode4_on_idle_in_held_lne_call_in(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    osip_message_t *invite = call->inv_trans ? call->inv_trans->orig_request : nullptr;
    int answer = from_account_server(line, call) || names_taken_back(line, invite);
    line_mode4_forget(line);
    if (!answer) {
        struct app *app = static_cast<struct app *>(obj_find_parent(line, "app"));
        klog("INVITE from %s rings the line: neither a server of the account nor the call "
             "taken back", app ? app->last_source : "?");
        line_timer_arm(line, 0, mode4_ring_timer);
        return -1;
    }
    return line_phone->connect(line_phone_of(line), line);
}

int mode4_ring_timer(void *arg)
{
    line_raise_event(as_line(arg), lne_local_timeout);
    return 0;
}

int mode4_on_idle_in_held_ring(void *arg)
{
    struct line *line = as_line(arg);
    if (!line->cur_call)
        return -1;
    return on_idle_lne_call_in(line);
}

// ---------------------------------------------------------------------------
// REFERRING

int on_mode4_refer_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    if (line_take_dial_number(line, 1) != 0)
        return -1;
    struct phone *phone = line_phone_of(line);
    if (line->cur_call)
        line_phone->refer(phone, line->cur_call, line->dial_number, nullptr,
                          phone ? phone->proxy : nullptr);
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_ui_cmd(line, "display REFERING");
    }
    return 0;
}
