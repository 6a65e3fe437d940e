// Fuzz target: one datagram through the whole receive path of the SIP
// transport (decipher, spam filter, STUN filter, parse, re-send filters,
// transaction matching) over a real loopback socket. The first byte picks
// the options: bit 0 spam filter, bit 1 fast cipher, bit 2 STUN server.
#include "app/app.h"
#include "net/net_int.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct app *g_app;
struct ksock *g_sock;
int g_peer = -1;
struct sockaddr_in g_addr;

int bound_socket(struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)addr, sizeof(*addr));
    socklen_t len = sizeof(*addr);
    getsockname(fd, (struct sockaddr *)addr, &len);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

void setup()
{
    app_bind_seams();
    gs_buffer = (char *)calloc(1, GS_BUFFER_SIZE);
    g_app = (struct app *)calloc(1, sizeof(struct app));
    obj_header_init(&g_app->hdr, "app", nullptr, nullptr);
    phone_init(&g_app->phone, g_app);
    klist_init(&g_app->socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    ktimer_init(&g_app->timers, nullptr);
    int fd = bound_socket(&g_addr);
    struct sockaddr_in peer;
    g_peer = bound_socket(&peer);
    g_app->phone.sock = fd;
    ksock_register(&g_app->socks, fd, transport_on_writable, transport_on_readable,
                   transport_on_error, g_app);
    g_sock = ksock_find(&g_app->socks, fd);
    transport_compile_spam();
}

void drop_transactions(osip_list_t *list, osip_t *osip)
{
    while (osip_list_size(list) > 0) {
        osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(list, 0);
        osip_remove_transaction(osip, tr);
        osip_transaction_free2(tr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_app == nullptr)
        setup();
    if (size < 1)
        return 0;
    gi_spam_filter = data[0] & 1;
    gi_fast_crypt = (data[0] >> 1) & 1;
    gi_is_stun = (data[0] >> 2) & 1;
    data++;
    size--;
    if (size > 65000)
        size = 65000;
    if (sendto(g_peer, data, size, 0, (struct sockaddr *)&g_addr, sizeof(g_addr)) < 0)
        return 0;
    transport_recv(g_sock);
    osip_t *osip = g_app->phone.sip_stack;
    osip_transaction_loop(osip);
    drop_transactions(&osip->osip_ict_transactions, osip);
    drop_transactions(&osip->osip_ist_transactions, osip);
    drop_transactions(&osip->osip_nict_transactions, osip);
    drop_transactions(&osip->osip_nist_transactions, osip);
    return 0;
}
