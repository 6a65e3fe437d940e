/*
 * Drives the socket registry one ksock_run pass at a time over real loopback sockets. The
 * callbacks append tags to a shared event list, so a case can check which ran and in what order.
 * Data to send is queued on a socket's send_list and leaves when the writable callback pops it; a
 * socket is retired by setting its fd to -1 and its record is freed later by the registry. The
 * last part puts a resolver in front of the queue, so that a datagram can wait for an address.
 */
#include "runtime/ksock.h"

#include "net/resolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What the callbacks saw, in order: "<tag>:r", "<tag>:w", "<tag>:e".
std::vector<std::string> events;

// Passed as the user pointer of a socket, it names the socket in the event list and tells on_read
// what else to do.
struct peer {
    const char *tag;
    int close_on_read; // the readable callback retires its socket
    klist *register_into; // the readable callback registers `late_fd` here
    int late_fd;
};

// Valid only for sockets registered with a peer. unregister_self stores a registry in the same
// field and must not come through here.
peer *user_of(ksock *sock)
{
    return static_cast<peer *>(sock->user);
}

void on_read(ksock *sock)
{
    peer *p = user_of(sock);
    events.push_back(std::string(p->tag) + ":r");
    // The datagram has to be taken out, or poll would report the socket as readable again on the
    // next pass.
    char buf[2048];
    (void)recv(sock->fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (p->close_on_read) {
        close(sock->fd);
        // The -1 marks the record as retired. The callback must not free it, because the registry
        // is still working on it in this pass.
        sock->fd = -1;
    }
    if (p->register_into != nullptr) {
        // The same peer serves as user of the new socket, so events of both sockets carry one tag.
        ksock_register(p->register_into, p->late_fd, nullptr, on_read, nullptr, p);
        // Cleared so that a later read event does not register the descriptor a second time.
        p->register_into = nullptr;
    }
}

// The writer contract: one queued datagram per writable event.
void on_write(ksock *sock)
{
    events.push_back(std::string(user_of(sock)->tag) + ":w");
    // Popping hands the buffer over, so from here this function has to destroy it, whether or not
    // it gets sent.
    send_buf *buf = static_cast<send_buf *>(klist_pop(&sock->send_list));
    if (buf == nullptr)
        return;
    // The readable callback of the same pass may have retired the socket; the datagram is then
    // dropped but still freed.
    if (sock->fd >= 0)
        (void)sendto(sock->fd, buf->data, static_cast<size_t>(buf->len), 0, buf->addr,
                     static_cast<socklen_t>(buf->addr_len));
    send_buf_destroy(buf);
}

void on_error(ksock *sock)
{
    events.push_back(std::string(user_of(sock)->tag) + ":e");
}

// A UDP socket bound to 127.0.0.1 on a port of its own.
int udp_socket(sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the initialiser, so bind picks a free one and getsockname below reads
    // it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (addr != nullptr)
        *addr = a;
    return fd;
}

class ksock_fixture : public ::testing::Test {
protected:
    klist reg;
    std::vector<int> fds;
    void SetUp() override
    {
        events.clear();
        // Ascending order by ksock_cmp is what makes a pass serve small descriptors first.
        ASSERT_EQ(klist_init(&reg, KLIST_ASCENDING, ksock_destroy, ksock_cmp), 0);
    }
    void TearDown() override
    {
        // The records go before their descriptors are closed, so the registry never holds a number
        // that is no longer open.
        klist_destroy(&reg);
        for (int fd : fds)
            close(fd);
    }
    int udp(sockaddr_in *addr = nullptr)
    {
        int fd = udp_socket(addr);
        // Kept for TearDown to close. A socket that its own callback closes must not be listed
        // here, since its number would be closed twice.
        fds.push_back(fd);
        return fd;
    }
    void send_to(int from, const sockaddr_in &to, const char *text)
    {
        sendto(from, text, strlen(text), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }
    std::string recv_text(int fd)
    {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        // A negative result means nothing was waiting, and the marker keeps that apart from an
        // empty datagram.
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    }
};

TEST_F(ksock_fixture, writability_is_asked_only_while_the_queue_holds_data)
{
    sockaddr_in dst;
    int rx = udp(&dst);
    int tx = udp();
    peer p{"tx", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, tx, on_write, on_read, on_error, &p), 0);

    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_TRUE(events.empty()); // an idle UDP socket is writable, but not asked

    // The call only queues; the datagram leaves in the next pass, when the writable event runs
    // on_write.
    ASSERT_EQ(ksock_sendto(&reg, tx, "one", 3, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)), 0);
    ASSERT_EQ(ksock_run(&reg, 100), 0);
    EXPECT_EQ(events, std::vector<std::string>({"tx:w"}));
    EXPECT_EQ(recv_text(rx), "one");

    events.clear();
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    // on_write emptied the queue, so the registry has stopped asking whether the socket is
    // writable.
    EXPECT_TRUE(events.empty());
}

TEST_F(ksock_fixture, queued_datagrams_leave_in_order_one_per_pass)
{
    sockaddr_in dst;
    int rx = udp(&dst);
    int tx = udp();
    peer p{"tx", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, tx, on_write, on_read, on_error, &p), 0);
    char text[8];
    for (const char *t : {"d1", "d2", "d3"}) {
        strcpy(text, t);
        ASSERT_EQ(ksock_sendto(&reg, tx, text, 2, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)), 0);
        // Overwriting the source before any pass runs would turn the received text into XX if only
        // the pointer had been kept.
        strcpy(text, "XX"); // the registry keeps its own copy
    }
    for (const char *want : {"d1", "d2", "d3"}) {
        ASSERT_EQ(ksock_run(&reg, 100), 0);
        EXPECT_EQ(recv_text(rx), want);
        // The second read finds nothing, which proves that the pass sent a single datagram
        // although more were queued.
        EXPECT_EQ(recv_text(rx), "<none>");
    }
}

TEST_F(ksock_fixture, readable_runs_before_writable_and_small_descriptors_first)
{
    sockaddr_in a_addr, b_addr;
    // Opened before b, so it gets the smaller number, as the system hands out the lowest free
    // descriptor.
    int a = udp(&a_addr);
    int b = udp(&b_addr);
    int other = udp();
    peer pa{"a", 0, nullptr, -1}, pb{"b", 0, nullptr, -1};
    // Registered high descriptor first: the registry keeps descriptor order.
    ASSERT_EQ(ksock_register(&reg, b, on_write, on_read, on_error, &pb), 0);
    ASSERT_EQ(ksock_register(&reg, a, on_write, on_read, on_error, &pa), 0);
    send_to(other, a_addr, "x");
    send_to(other, b_addr, "y");
    ksock_sendto(&reg, a, "q", 1, reinterpret_cast<sockaddr *>(&b_addr), sizeof(b_addr));
    // Gives the loopback datagrams time to arrive, so that both sockets are readable when the pass
    // polls.
    usleep(10000);
    ASSERT_EQ(ksock_run(&reg, 100), 0);
    // Socket a has input and a queued datagram, so it reads and then writes before b gets its
    // turn.
    EXPECT_EQ(events, std::vector<std::string>({"a:r", "a:w", "b:r"}));
}

TEST_F(ksock_fixture, retired_by_its_reader_still_gets_its_error_callback)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    write(sv[1], "bye", 3);
    close(sv[1]); // readable and hung up in the same pass
    // With close_on_read set, the reader closes sv[0] and stores -1 before the hang-up is handled.
    peer p{"s", 1, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, sv[0], on_write, on_read, on_error, &p), 0);
    ASSERT_EQ(ksock_run(&reg, 100), 0);
    // The poll result was taken before the reader ran, so the hang-up is still delivered to the
    // retired record, which must therefore outlive the read callback.
    EXPECT_EQ(events, std::vector<std::string>({"s:r", "s:e"}));
    EXPECT_EQ(reg.count, 0); // freed at the end of the pass
}

TEST_F(ksock_fixture, one_retired_socket_is_freed_per_pass)
{
    sockaddr_in a_addr, b_addr;
    // Opened directly and not through udp(), because the read callbacks close both sockets
    // themselves.
    int a = socket(AF_INET, SOCK_DGRAM, 0);
    int b = socket(AF_INET, SOCK_DGRAM, 0);
    int other = udp();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(a, reinterpret_cast<sockaddr *>(&any), sizeof(any));
    bind(b, reinterpret_cast<sockaddr *>(&any), sizeof(any));
    socklen_t len = sizeof(a_addr);
    getsockname(a, reinterpret_cast<sockaddr *>(&a_addr), &len);
    len = sizeof(b_addr);
    getsockname(b, reinterpret_cast<sockaddr *>(&b_addr), &len);
    peer pa{"a", 1, nullptr, -1}, pb{"b", 1, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, a, nullptr, on_read, on_error, &pa), 0);
    ASSERT_EQ(ksock_register(&reg, b, nullptr, on_read, on_error, &pb), 0);
    send_to(other, a_addr, "x");
    send_to(other, b_addr, "y");
    usleep(10000);
    ASSERT_EQ(ksock_run(&reg, 100), 0); // both close themselves
    // Both readers ran in this pass, yet the count went from 2 to 1; the second retired record
    // stays for the next pass.
    EXPECT_EQ(reg.count, 1);
    // No input is needed: a pass with nothing to report still frees a retired record.
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_EQ(reg.count, 0);
}

TEST_F(ksock_fixture, socket_registered_during_a_pass_waits_for_the_next)
{
    sockaddr_in a_addr, b_addr;
    int a = udp(&a_addr);
    int b = udp(&b_addr);
    int other = udp();
    // On its first read, a registers b with the same peer.
    peer pa{"a", 0, &reg, b};
    pa.late_fd = b;
    ASSERT_EQ(ksock_register(&reg, a, nullptr, on_read, on_error, &pa), 0);
    send_to(other, a_addr, "x");
    send_to(other, b_addr, "y"); // b is readable already
    usleep(10000);
    ASSERT_EQ(ksock_run(&reg, 100), 0);
    // The set of sockets to poll is fixed when the pass begins, so b is registered by now but not
    // served, although its datagram has arrived.
    EXPECT_EQ(events, std::vector<std::string>({"a:r"}));
    EXPECT_EQ(reg.count, 2);
    events.clear();
    ASSERT_EQ(ksock_run(&reg, 100), 0);
    // The datagram of a was read in the first pass, so this event comes from b under the shared
    // tag.
    EXPECT_EQ(events, std::vector<std::string>({"a:r"})); // registered with pa as user
}

TEST_F(ksock_fixture, descriptor_that_is_not_open_is_an_error_once)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    close(fd); // the number is not open now: poll reports POLLNVAL
    peer p{"n", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, fd, on_write, on_read, on_error, &p), 0);
    ASSERT_EQ(ksock_run(&reg, 100), 0);
    EXPECT_EQ(events, std::vector<std::string>({"n:e"}));
    // Freeing the record matters, because poll would otherwise return at once with the same error
    // on every pass.
    EXPECT_EQ(reg.count, 0); // retired and freed, not polled again
    events.clear();
    ASSERT_EQ(ksock_run(&reg, 0), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(ksock_fixture, queuing_to_an_unknown_descriptor_fails)
{
    EXPECT_EQ(ksock_sendto(&reg, 12345, "x", 1, nullptr, 0), -1);
    EXPECT_EQ(ksock_send(&reg, 12345, "x", 1), -1);
    EXPECT_EQ(ksock_dns_sendto(&reg, 12345, "x", 1, "example.org", 5060, nullptr, nullptr), -1);
    // A descriptor of -1 marks retired records, so it must not count as a socket to send on.
    EXPECT_EQ(ksock_sendto(&reg, -1, "x", 1, nullptr, 0), -1);
}

// The registry asks the caller's lookup and keeps to its one completion: a
// failed lookup drops the datagram, one that cannot start frees it at once.
static int refusing_lookup(void *, const char *, void *, ksock_resolved_fn)
{
    // Returns without calling the completion, so the datagram stays with the registry, which has
    // to free it.
    return -1;
}

static int failing_lookup(void *, const char *host, void *arg, ksock_resolved_fn done)
{
    EXPECT_STREQ(host, "nowhere.example");
    // A nonzero first argument reports failure. The completion runs before the lookup returns,
    // which the registry has to allow for.
    return done(1, 0, arg);
}

static int answering_lookup(void *context, const char *, void *arg, ksock_resolved_fn done)
{
    // The context is whatever the sender passed along, here a pointer to an address in network
    // byte order.
    return done(0, *static_cast<uint32_t *>(context), arg);
}

TEST_F(ksock_fixture, name_lookup_is_the_callers)
{
    int tx = udp();
    peer p{"tx", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, tx, on_write, on_read, on_error, &p), 0);
    ksock *sock = ksock_find(&reg, tx);
    // Having no lookup at all is treated like a failed one: the call answers 0 and the datagram is
    // dropped.
    EXPECT_EQ(ksock_dns_sendto(&reg, tx, "a", 1, "nowhere.example", 5060, nullptr, nullptr), 0);
    EXPECT_EQ(ksock_dns_sendto(&reg, tx, "b", 1, "nowhere.example", 5060, refusing_lookup, nullptr), 0);
    EXPECT_EQ(ksock_dns_sendto(&reg, tx, "c", 1, "nowhere.example", 5060, failing_lookup, nullptr), 0);
    // All three calls answered 0 but queued nothing, so a return of 0 does not promise that the
    // datagram will be sent.
    EXPECT_EQ(sock->send_list.count, 0);
    uint32_t addr = htonl(0x0a000007);
    EXPECT_EQ(ksock_dns_sendto(&reg, tx, "d", 1, "known.example", 5062, answering_lookup, &addr), 0);
    ASSERT_EQ(sock->send_list.count, 1);
    send_buf *buf = static_cast<send_buf *>(klist_first(&sock->send_list));
    const sockaddr_in *to = reinterpret_cast<const sockaddr_in *>(buf->addr);
    EXPECT_EQ(ntohl(to->sin_addr.s_addr), 0x0a000007u);
    EXPECT_EQ(ntohs(to->sin_port), 5062);
    EXPECT_EQ(std::string(buf->data, 1), "d");
}

TEST_F(ksock_fixture, send_without_destination_queues_a_copy)
{
    int tx = udp();
    peer p{"tx", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, tx, nullptr, on_read, on_error, &p), 0);
    ASSERT_EQ(ksock_send(&reg, tx, "abc", 3), 0);
    ksock *sock = ksock_find(&reg, tx);
    ASSERT_NE(sock, nullptr);
    send_buf *buf = static_cast<send_buf *>(klist_first(&sock->send_list));
    ASSERT_NE(buf, nullptr);
    // A null address tells the writer that no destination was given for this datagram.
    EXPECT_EQ(buf->addr, nullptr);
    EXPECT_EQ(std::string(buf->data, 3), "abc");
    // The completion of a lookup gets just the buffer, so the owner is how it finds the queue to
    // join.
    EXPECT_EQ(buf->hdr.owner, sock);
}

TEST_F(ksock_fixture, lookup_completion_queues_or_drops)
{
    int tx = udp();
    peer p{"tx", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, tx, nullptr, on_read, on_error, &p), 0);
    ksock *sock = ksock_find(&reg, tx);
    // Builds a datagram as it stands during a lookup: the port is known, the address still zero.
    // Data and address are on the heap because the buffer's destroy function frees them.
    auto waiting = [&]() {
        send_buf *buf = send_buf_create(sock);
        buf->data = strdup("dgram");
        buf->len = 5;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5060);
        buf->addr = static_cast<sockaddr *>(malloc(sizeof(to)));
        memcpy(buf->addr, &to, sizeof(to));
        buf->addr_len = sizeof(to);
        return buf;
    };
    EXPECT_EQ(send_buf_resolv(1, 0, waiting()), 0); // failed: dropped (ASan checks the free)
    EXPECT_EQ(sock->send_list.count, 0);
    EXPECT_EQ(send_buf_resolv(0, htonl(0x7f000005), waiting()), 0);
    ASSERT_EQ(sock->send_list.count, 1);
    send_buf *buf = static_cast<send_buf *>(klist_first(&sock->send_list));
    const sockaddr_in *to = reinterpret_cast<const sockaddr_in *>(buf->addr);
    EXPECT_EQ(ntohl(to->sin_addr.s_addr), 0x7f000005u);
    EXPECT_EQ(ntohs(to->sin_port), 5060);
}

void unregister_self(ksock *sock)
{
    events.push_back("u");
    // Runs from inside ksock_run, so the record must stay valid after this call returns to the
    // registry.
    ksock_unregister(static_cast<klist *>(sock->user), sock->fd);
}

TEST_F(ksock_fixture, unregister_during_a_pass_only_retires)
{
    sockaddr_in a_addr;
    int a = udp(&a_addr);
    int other = udp();
    // The user pointer is the registry itself here, which is what the callback needs to unregister
    // its socket.
    ASSERT_EQ(ksock_register(&reg, a, nullptr, unregister_self, nullptr, &reg), 0);
    send_to(other, a_addr, "x");
    usleep(10000);
    ASSERT_EQ(ksock_run(&reg, 100), 0);
    EXPECT_EQ(events, std::vector<std::string>({"u"}));
    // The retired record is gone once the pass has ended.
    EXPECT_EQ(reg.count, 0);
    // Outside a pass it deletes at once.
    ASSERT_EQ(ksock_register(&reg, a, nullptr, unregister_self, nullptr, &reg), 0);
    EXPECT_EQ(ksock_unregister(&reg, a), 0);
    EXPECT_EQ(reg.count, 0);
}

TEST(ksock, records_follow_the_header_convention)
{
    ksock *sock = ksock_create(nullptr);
    ASSERT_NE(sock, nullptr);
    // The magic value records where the object lives: a created one is on the heap and is freed by
    // destroy, an initialised one is in the caller's storage.
    EXPECT_EQ(sock->hdr.magic, OBJ_MAGIC_CREATE);
    EXPECT_STREQ(sock->hdr.type, "ksock");
    // Queued datagrams are freed unsent with their socket.
    send_buf *buf = send_buf_create(sock);
    buf->data = strdup("x");
    // The queue owns the buffer from here, so it must not be destroyed separately.
    klist_push_back(&sock->send_list, buf);
    EXPECT_EQ(ksock_destroy(sock), 0);
    EXPECT_EQ(ksock_destroy(nullptr), -1);

    ksock inner;
    ASSERT_EQ(ksock_init(&inner, nullptr), 0);
    EXPECT_EQ(inner.hdr.magic, OBJ_MAGIC_INIT);
    EXPECT_EQ(ksock_destroy(&inner), 0); // not freed: lives on the stack

    recv_buf *rb = recv_buf_create(nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_STREQ(rb->hdr.type, "recv_buf");
    EXPECT_EQ(recv_buf_destroy(rb), 0);
}

TEST(ksock, cmp_by_descriptor)
{
    ksock a, b;
    ksock_init(&a, nullptr);
    ksock_init(&b, nullptr);
    a.fd = 3;
    b.fd = 7;
    // The sign follows the descriptor numbers: 3 before 7 gives -1, and the swapped call gives 1.
    EXPECT_EQ(ksock_cmp(&a, &b), -1);
    EXPECT_EQ(ksock_cmp(&b, &a), 1);
    b.fd = 3;
    EXPECT_EQ(ksock_cmp(&a, &b), 0);
}


// --- datagrams to a host name ---------------------------------------------------

// A resolver started on a private root whose hosts file knows one name.
class ksock_dns : public ksock_fixture {
protected:
    std::string root;
    resolver res;
    void SetUp() override
    {
        // The registry has to be ready first, because the resolver below is given a pointer to it.
        ksock_fixture::SetUp();
        char tmpl[] = "/tmp/gwk.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/etc").c_str(), 0755);
        write_file("/etc/hosts", "10.1.2.3 sipserver\n");
        write_file("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        // Set before the resolver starts, so that the /etc paths passed to it lead to the files
        // written above.
        setenv("GW_ROOT", root.c_str(), 1);
        ASSERT_EQ(resolver_init(&res, nullptr), 0);
        res.socks = &reg;
        ASSERT_EQ(resolver_start(&res, "/etc/resolv.conf", "/etc/hosts"), 0);
    }
    void TearDown() override
    {
        // Pending lookups hold their datagram; a destroyed resolver does not
        // call back, so the test frees them.
        for (void *w = klist_first(&res.pending); w != nullptr; w = klist_next(&res.pending, w))
            send_buf_destroy(static_cast<wait_item *>(w)->user);
        // The resolver points at the registry, so it goes before the base class destroys that.
        resolver_destroy(&res);
        if (res.fd >= 0)
            close(res.fd);
        unsetenv("GW_ROOT");
        std::string cmd = "rm -rf " + root;
        (void)system(cmd.c_str());
        ksock_fixture::TearDown();
    }
    void write_file(const std::string &path, const char *text)
    {
        FILE *f = fopen((root + path).c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
};

TEST_F(ksock_dns, known_host_is_queued_at_once)
{
    int tx = udp();
    peer p{"tx", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, tx, on_write, on_read, on_error, &p), 0);
    ASSERT_EQ(ksock_dns_sendto(&reg, tx, "hello", 5, "sipserver", 5070, resolver_send_lookup, &res), 0);
    ksock *sock = ksock_find(&reg, tx);
    // No pass has run: the name is in the hosts file, so the lookup completes inside the send
    // call.
    ASSERT_EQ(sock->send_list.count, 1);
    send_buf *buf = static_cast<send_buf *>(klist_first(&sock->send_list));
    ASSERT_EQ(buf->addr_len, 16);
    const sockaddr_in *to = reinterpret_cast<const sockaddr_in *>(buf->addr);
    EXPECT_EQ(to->sin_family, AF_INET);
    EXPECT_EQ(ntohl(to->sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(ntohs(to->sin_port), 5070);
    EXPECT_EQ(std::string(buf->data, 5), "hello");
}

TEST_F(ksock_dns, unknown_host_waits_for_the_lookup)
{
    int tx = udp();
    peer p{"tx", 0, nullptr, -1};
    ASSERT_EQ(ksock_register(&reg, tx, on_write, on_read, on_error, &p), 0);
    ASSERT_EQ(ksock_dns_sendto(&reg, tx, "hello", 5, "elsewhere.example", 5060,
                               resolver_send_lookup, &res),
              0);
    ksock *sock = ksock_find(&reg, tx);
    EXPECT_EQ(sock->send_list.count, 0); // nothing queued before the answer
    // The call answered 0, but the datagram is held by the resolver's wait item until an answer
    // comes.
    ASSERT_EQ(res.pending.count, 1);
    wait_item *w = static_cast<wait_item *>(klist_first(&res.pending));
    send_buf *buf = static_cast<send_buf *>(w->user);
    EXPECT_EQ(buf->hdr.owner, sock);
    // The answer arrives: the datagram joins its socket's queue.
    w->user = nullptr;
    // The wait item lets go of the buffer first, because the send queue owns it after this call
    // and TearDown would otherwise free it again.
    EXPECT_EQ(send_buf_resolv(0, htonl(0x0a000009), buf), 0);
    ASSERT_EQ(sock->send_list.count, 1);
    const sockaddr_in *to = reinterpret_cast<const sockaddr_in *>(
        static_cast<send_buf *>(klist_first(&sock->send_list))->addr);
    EXPECT_EQ(ntohl(to->sin_addr.s_addr), 0x0a000009u);
    // The port was stored when the datagram was created and survives the wait; only the address
    // came with the answer.
    EXPECT_EQ(ntohs(to->sin_port), 5060);
}

} // namespace
