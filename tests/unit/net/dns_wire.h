// dns_wire: builds DNS messages byte by byte for the resolver and SRV tests,
// so each test states exactly what crossed the wire.
#ifndef GW_TEST_DNS_WIRE_H
#define GW_TEST_DNS_WIRE_H

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

// An IPv4 address in network order as dotted text, for readable failures.
inline std::string dotted(uint32_t a)
{
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, t, sizeof(t));
    return t;
}

struct dns_wire {
    std::vector<unsigned char> b;

    void u8(int v) { b.push_back((unsigned char)v); }
    void u16(int v)
    {
        u8((v >> 8) & 0xff);
        u8(v & 0xff);
    }
    void u32(uint32_t v)
    {
        u16((int)(v >> 16));
        u16((int)(v & 0xffff));
    }
    // A name as labels, without compression.
    void name(const std::string &n)
    {
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos)
                dot = n.size();
            u8((int)(dot - start));
            for (size_t i = start; i < dot; i++)
                u8(n[i]);
            start = dot + 1;
        }
        u8(0);
    }
    void header(int id, int flags, int qd, int an, int ns, int ar)
    {
        u16(id);
        u16(flags);
        u16(qd);
        u16(an);
        u16(ns);
        u16(ar);
    }
    void question(const std::string &n, int type, int cls = 1)
    {
        name(n);
        u16(type);
        u16(cls);
    }
    // A record with its fixed part; the data follows with `data`.
    void rr(const std::string &n, int type, int cls, int rdlen)
    {
        name(n);
        u16(type);
        u16(cls);
        u32(300);
        u16(rdlen);
    }
    void a(const std::string &n, const unsigned char ip[4], int cls = 1)
    {
        rr(n, 1, cls, 4);
        for (int i = 0; i < 4; i++)
            u8(ip[i]);
    }
    void cname(const std::string &n, const std::string &target)
    {
        dns_wire t;
        t.name(target);
        rr(n, 5, 1, (int)t.b.size());
        b.insert(b.end(), t.b.begin(), t.b.end());
    }
    void srv(const std::string &n, int prio, int weight, int port, const std::string &target)
    {
        dns_wire t;
        t.name(target);
        rr(n, 33, 1, 6 + (int)t.b.size());
        u16(prio);
        u16(weight);
        u16(port);
        b.insert(b.end(), t.b.begin(), t.b.end());
    }
    const unsigned char *data() const { return b.data(); }
    int len() const { return (int)b.size(); }
};

#endif
