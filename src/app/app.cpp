// app: the start-up of the application record and the main loop.
#include "app/app.h"

#include "crypt/crypt.h"
#include "gw_clock.h"
#include "line/line.h"
#include "line/line_ui.h"
#include "net/relay.h"
#include "net/transport.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/line_ops.h"
#include "sip/phone_net.h"
#include "sip/phone_vos.h"
#include "sip/sip_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#define APP_ADDR_RETRY_S 2      // [s] pause between server-address attempts
#define APP_RELAY_ATTEMPTS 5    // binds tried on one relay server
#define APP_RELAY_TIMEOUT 110   // relay last error: the server timed out
#define APP_RELAY_HOST_MAX 256  // [bytes] one entry of the relay-server list
#define APP_POLL_MAX_MS INT_MAX // [ms] longest poll time-out


static const char *text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

static void relay_addr_prepare(struct sockaddr_in *addr, int port)
{
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
}

// Up to APP_RELAY_ATTEMPTS binds on the server at `addr`; the bound client,
// or null. *fatal is set when a client cannot even be created.
static struct relay *relay_try_server(const struct cmd_config *config,
                                      const struct sockaddr_in *addr, int *fatal)
{
    for (int attempt = 0; attempt < APP_RELAY_ATTEMPTS; attempt++) {
        struct relay *relay = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (relay == nullptr) {
            kwarn("cannot create relay socket");
            *fatal = 1;
            return nullptr;
        }
        relay_setopt(relay, RELAY_OPT_SERVER, addr);
        relay_setopt(relay, RELAY_OPT_USER, config->relay_user);
        relay_setopt(relay, RELAY_OPT_PASSWD, config->relay_passwd);
        relay_setopt(relay, RELAY_OPT_ENCRYPT, &config->relay_encrypt);
        relay_setopt(relay, RELAY_OPT_UDP_EXT1, &config->relay_udp_ext1);
        relay_setopt(relay, RELAY_OPT_BIND_EXT1, &config->relay_bind_ext1);
        struct sockaddr_in local;
        relay_addr_prepare(&local, 0);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (relay_bind(relay, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) == 0)
            return relay;
        int err = relay_get_last_error(relay);
        relay_close(relay);
        // A server that timed out is not tried again.
        if (err == APP_RELAY_TIMEOUT)
            break;
    }
    return nullptr;
}

// Start-up step 8: the relay tunnel through the first server of the list
// that can be bound. Returns 0 with the phone's relay set, -1 when a client
// cannot be created; ends the process when no server can be bound.
static int app_relay_init(struct app *app, const struct cmd_config *config)
{
    klog(KLOG_RED "use relay server" KLOG_END);
    struct sockaddr_in addr;
    const char *cursor = config->relay_server;
    struct relay *bound = nullptr;
    for (;;) {
        // Every entry starts from the prepared address: no port of an
        // earlier entry carries over.
        relay_addr_prepare(&addr, config->relay_port);
        int rc = get_next_relay_server_addr(&cursor, &addr);
        if (rc == 0)
            break;
        if (rc < 0)
            continue;
        klog("trying relay server: %s:%d", inet_ntoa(addr.sin_addr), ntohs(addr.sin_port));
        int fatal = 0;
        bound = relay_try_server(config, &addr, &fatal);
        if (fatal)
            return -1;
        if (bound != nullptr)
            break;
    }
    if (bound == nullptr) {
        kwarn("cannot bind relay socket!");
        exit(-1);
    }
    app->phone.relay = bound;
    return 0;
}

int get_next_relay_server_addr(const char **cursor, struct sockaddr_in *addr)
{
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0' || addr == nullptr)
        return 0;
    const char *entry = *cursor;
    const char *comma = strchr(entry, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - entry) : strlen(entry);
    *cursor = comma != nullptr ? comma + 1 : entry + len;

    char host[APP_RELAY_HOST_MAX];
    if (len >= sizeof(host)) {
        kwarn("cannot relove relay server name");
        return -1;
    }
    memcpy(host, entry, len);
    host[len] = '\0';
    char *colon = strchr(host, ':');
    if (colon != nullptr)
        *colon = '\0';
    struct hostent *he = gethostbyname(host);
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) {
        kwarn("cannot relove relay server name");
        return -1;
    }
    // The entry's port (decimal, taken modulo 65536) is written only with
    // its address, so a name that fails leaves the prepared port alone.
    if (colon != nullptr)
        addr->sin_port = htons(static_cast<uint16_t>(strtol(colon + 1, nullptr, 10)));
    memcpy(&addr->sin_addr, he->h_addr_list[0], sizeof(addr->sin_addr));
    return 1;
}

void p2p_send_dumy_login_state(struct app *app)
{
    if (app == nullptr || gi_p2p != 2 || gi_gateway != 0)
        return;
    struct line *line = phone_first_line(&app->phone);
    if (line != nullptr)
        line_ui_cmd(line, "SVRD2");
}

void app_bind_seams(void)
{
    sip_set_line_ops(&line_machine_ops);
    transport_set_ops(&phone_transport_ops);
}

// The start-up, step by step. Each failure logs once and returns -1 at once,
// leaving the earlier steps in place:
//   0 the seams and the line tables of the "mode",
//   1 scratch buffer, 2 the record, 3 phone, 4 resolver, 5 socket registry,
//   6 resolver files, 7 timer list, 8 relay tunnel (only with a relay-server
//   list), 9 configuration, 10 server address (retried), 11 settings log and cipher settings,
//   12 SIP socket and line links, 13 periodic timers, 14 peer-to-peer login
//   word, 15 resolver socket, 16 spam pattern, 17 done.
int app_init(struct app *app, struct cmd_config *config)
{
    if (app == nullptr || config == nullptr)
        return -1;
    app_bind_seams();
    line_use_mode_tables(gi_mode_tables);
    if (gs_buffer == nullptr)
        gs_buffer = static_cast<char *>(malloc(GS_BUFFER_SIZE));
    if (gs_buffer == nullptr) {
        kwarn("malloc fail: %m");
        return -1;
    }
    memset(gs_buffer, 0, GS_BUFFER_SIZE);

    memset(app, 0, sizeof(*app));
    app->hdr.type = "app";
    app->hdr.owner = nullptr;

    if (phone_init(&app->phone, app) != 0) {
        kwarn("phone init error!");
        return -1;
    }
    if (resolver_init(&app->resolver, app) != 0) {
        kwarn("resolver init error!");
        return -1;
    }
    if (klist_init(&app->socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp) != 0) {
        kwarn("klist init error!");
        ktimer_destroy(&app->timers);
        phone_destroy(&app->phone);
        return -1;
    }
    if (resolver_start(&app->resolver, "/etc/resolv.conf", "/etc/hosts") != 0) {
        kwarn("resolver start error!");
        return -1;
    }
    if (ktimer_init(&app->timers, nullptr) != 0) {
        kwarn("timer init error!");
        phone_destroy(&app->phone);
        return -1;
    }

    // The relay settings always come from the command line.
    if (config->relay_server != nullptr && app_relay_init(app, config) != 0)
        return -1;

    int rc = gi_syscfg_type != 0 ? phone_set_config_from_syscfg(&app->phone)
                                 : phone_set_config(&app->phone, config);
    if (rc != 0) {
        kwarn("app init error!");
        return -1;
    }

    // A stop signal ends the retries (it cuts the sleep short).
    while (!app_stopping() && (rc = phone_set_addr(&app->phone, &app->resolver)) != 0) {
        kwarn("set addr error!");
        if (rc == -2 || app_stopping()) // no server configured, or told to end
            return -1;
        klog_flush();
        sleep(APP_ADDR_RETRY_S);
    }
    if (app_stopping())
        return -1;

    // The server and client addresses as the phone settled them, the rest as
    // given on the command line. Passwords are never logged.
    klog("Server = %s", text_or_empty(app->phone.registrar));
    klog("Domain = %s", text_or_empty(config->domain));
    klog("Proxy Server = %s", text_or_empty(config->proxy));
    klog("Stun Server = %s", text_or_empty(config->stun_server));
    klog("Dial Digits = %s", text_or_empty(config->number[0]));
    klog("UI = %s", text_or_empty(config->ui));
    klog("MG = %s", text_or_empty(config->mg));
    klog("Client = %s", text_or_empty(app->phone.public_addr));
    klog("User Name = %s", text_or_empty(config->login[0]));
    klog("Display = %s", text_or_empty(config->display[0]));
    vos_set_passwd_lookup(phone_vos_passwd, &app->phone);
    crypt_init();

    phone_create_socket(&app->phone, &app->socks);
    phone_set_timer(&app->phone, &app->timers);
    p2p_send_dumy_login_state(app);
    ksock_register(&app->socks, app->resolver.fd, resolv_send, resolv_recv, resolv_error,
                   &app->resolver);

    // Compiled whether or not the filter is on.
    transport_compile_spam();
    return 0;
}

// The SIP stack reports 365 days when no transaction has a timer pending;
// the poll time-out never exceeds APP_POLL_MAX_MS and is never negative.
int app_poll_timeout(struct app *app)
{
    int64_t t = APP_POLL_MAX_MS;
    if (app->phone.osip != nullptr) {
        struct timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = 0;
        osip_timers_gettimeout(app->phone.osip, &tv);
        int64_t sec = tv.tv_sec < 0 ? 0 : static_cast<int64_t>(tv.tv_sec);
        int64_t usec = tv.tv_usec < 0 ? 0 : static_cast<int64_t>(tv.tv_usec);
        if (sec > APP_POLL_MAX_MS / 1000)
            t = APP_POLL_MAX_MS;
        else
            t = sec * 1000 + usec / 1000;
        if (t > APP_POLL_MAX_MS)
            t = APP_POLL_MAX_MS;
    }
    int64_t k = ktimer_get_timeout(&app->timers);
    if (k >= 0 && k < t)
        t = k;
    return static_cast<int>(t);
}

// 1 when a transaction of the stack holds events not yet executed: one
// created or given an event after step 1 of the turn (by a stack callback, a
// resolver completion), which must leave before the loop sleeps.
static int app_stack_events_pending(osip_t *osip)
{
    osip_list_t *kinds[] = {&osip->osip_ict_transactions, &osip->osip_nict_transactions,
                            &osip->osip_ist_transactions, &osip->osip_nist_transactions};
    for (osip_list_t *list : kinds) {
        osip_list_iterator_t it;
        auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it));
        while (osip_list_iterator_has_elem(it)) {
            if (tr->transactionff != nullptr && osip_fifo_size(tr->transactionff) > 0)
                return 1;
            tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it));
        }
    }
    return 0;
}

// One turn of the main loop, strictly in this order:
//   0 the test clock's step, when a test steps it (host only),
//   1 queued events of the four transaction kinds (ict, nict, ist, nist),
//   2-3 poll time-out from the stack's next timer and the timer list,
//   4 resolver maintenance, 5 free one ended transaction, and give the
//     heap back to the system once a burst of transactions has ended,
//   6 the time-out becomes 0 while a transaction holds events that steps
//     1-5 queued (a request re-sent with credentials from a stack
//     callback), so they run in step 1 of the next turn at once; the log
//     of the turn is written out,
//   7 one poll over the registered sockets and their callbacks,
//   8 the stack's timer scans (ict, ist, nict, nist: not the order of 1),
//   9 the due timers of the timer list, each at most once.
// Events queued by steps 7-9 run in step 1 of the next turn, before it sleeps.
void app_run_once(struct app *app)
{
    gw_clock_refresh();
    osip_t *osip = app->phone.osip;
    if (osip != nullptr)
        osip_transaction_loop(osip);
    int timeout = gw_clock_wait_ms(app_poll_timeout(app));
    resolver_run(&app->resolver);
    phone_trans_remove(&app->phone);
    phone_trim_memory(&app->phone);
    osip = app->phone.osip;
    if (osip != nullptr && app_stack_events_pending(osip))
        timeout = 0;
    klog_flush();
    ksock_run(&app->socks, timeout);
    osip = app->phone.osip;
    if (osip != nullptr) {
        osip_timers_ict_execute(osip);
        osip_timers_ist_execute(osip);
        osip_timers_nict_execute(osip);
        osip_timers_nist_execute(osip);
    }
    ktimer_run(&app->timers);
}

// --- stopping on a signal -------------------------------------------------

// SIGTERM and SIGINT ask the program to end. The handler only notes it and
// wakes the poll through a pipe that the socket registry watches; the loop
// ends after its turn, and main frees the record on its normal exit path.
static volatile sig_atomic_t app_stop_requested;
static int app_stop_pipe[2] = {-1, -1};

static void app_on_stop_signal(int)
{
    int saved = errno;
    app_stop_requested = 1;
    if (app_stop_pipe[1] >= 0) {
        ssize_t n = write(app_stop_pipe[1], "", 1);
        (void)n; // a full pipe has woken the poll already
    }
    errno = saved;
}

static void app_stop_pipe_recv(struct ksock *sock)
{
    char drain[64];
    while (read(sock->fd, drain, sizeof(drain)) > 0) {
    }
}

static void app_stop_pipe_error(struct ksock *)
{
}

int app_catch_stop_signals(void)
{
    if (app_stop_pipe[0] < 0 && pipe2(app_stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        kwarn("pipe error:%s", strerror(errno));
        return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = app_on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // no SA_RESTART: a start-up sleep or wait ends at once
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
        kwarn("sigaction error:%s", strerror(errno));
        return -1;
    }
    return 0;
}

int app_stopping(void)
{
    return app_stop_requested != 0;
}

int app_run(struct app *app)
{
    if (app == nullptr)
        return -1;
    if (app_stop_pipe[0] >= 0)
        ksock_register(&app->socks, app_stop_pipe[0], nullptr, app_stop_pipe_recv,
                       app_stop_pipe_error, app);
    while (!app_stopping())
        app_run_once(app);
    klog("stop signal: ending");
    return 0;
}

void loop(void)
{
    klog_flush();
    while (!app_stopping())
        poll(nullptr, 0, -1);
}

// Every live transaction of the stack is ended as the loop ends them: the
// records forget it, then it is freed.
static void app_end_transactions(struct phone *phone)
{
    osip_t *osip = phone->osip;
    if (osip == nullptr)
        return;
    osip_list_t *kinds[] = {&osip->osip_ict_transactions, &osip->osip_nict_transactions,
                            &osip->osip_ist_transactions, &osip->osip_nist_transactions};
    for (osip_list_t *list : kinds) {
        osip_list_iterator_t it;
        auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it));
        while (osip_list_iterator_has_elem(it)) {
            phone_trans_finished(phone, tr);
            tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it));
        }
    }
    while (phone->finished_trans.count > 0)
        phone_trans_remove(phone);
}

// Lookups still pending end as failed, so the datagrams waiting for them
// are dropped by their own completion (at most the lookups there were: one
// started by a completion now is left to resolver_destroy).
static void app_fail_lookups(struct resolver *resolver)
{
    for (int left = resolver->pending.count; left > 0; left--) {
        auto *item = static_cast<struct wait_item *>(klist_pop(&resolver->pending));
        if (item == nullptr)
            break;
        item->callback(1, 0, item->user);
        wait_item_destroy(item);
    }
}

void app_destroy(struct app *app)
{
    if (app == nullptr)
        return;
    app_fail_lookups(&app->resolver);
    app_end_transactions(&app->phone);
    phone_destroy(&app->phone);
    if (app->phone.osip != nullptr)
        osip_release(app->phone.osip);
    app->phone.osip = app->phone.sip_stack = nullptr;
    resolver_destroy(&app->resolver);
    ktimer_destroy(&app->timers);
    klist_destroy(&app->socks);
    transport_free_spam();
    free(gs_buffer);
    gs_buffer = nullptr;
    if (app_stop_pipe[0] >= 0) {
        close(app_stop_pipe[0]);
        close(app_stop_pipe[1]);
        app_stop_pipe[0] = app_stop_pipe[1] = -1;
    }
    klog_flush();
}
