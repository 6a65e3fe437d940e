// Shared by the decipher fuzz targets (fuzz/decipher_*.cpp): one datagram
// through the receive path of the SIP transport with one cipher on, over a
// real loopback socket: decipher, the filters, the parse and transaction
// matching, as a datagram from the network takes it. Each target names its
// option and, for VOS, the accounts know the number 100 (password "secret").
#ifndef GW_FUZZ_DECIPHER_FUZZ_H
#define GW_FUZZ_DECIPHER_FUZZ_H

#include "crypt/crypt.h"
#include "net/net_int.h"
#include "net/transport.h"
#include "app/app.h"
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

namespace decipher_fuzz {

inline struct app *g_app;
inline struct ksock *g_sock;
inline int g_peer = -1;
inline struct sockaddr_in g_addr;

inline const char *passwd(void *, const char *id)
{
    return strcmp(id, "100") == 0 ? "secret" : nullptr;
}

inline int bound_socket(struct sockaddr_in *addr)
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

inline void setup(int *option)
{
    sip_adapt_silence_trace();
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
    *option = 1;
    vos_set_passwd_lookup(passwd, nullptr);
    crypt_init();
}

inline void drop_transactions(osip_list_t *list, osip_t *osip)
{
    while (osip_list_size(list) > 0) {
        osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(list, 0);
        osip_remove_transaction(osip, tr);
        osip_transaction_free2(tr);
    }
}

inline int run(int *option, const uint8_t *data, size_t size)
{
    if (g_app == nullptr)
        setup(option);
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

} // namespace decipher_fuzz

#endif
