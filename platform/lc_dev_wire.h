// lc_dev_wire: the packets between the host device layer (platform/lc_dev)
// and tools/linesim. Every packet is one sequenced-packet message; numbers are
// little-endian. Both sides include this header so they stay in step.
//
//   client -> sim, request connection
//     'O' open:   [0]='O' [1]=role 0 [4..7]=flags
//     'I' ioctl:  [0]='I' [4..7]=request [8..11]=sequence [12..13]=arg length
//                 [14]=1 when an argument is given, then the argument bytes
//     'W' write:  [0]='W' [4..7]=sequence, then the data
//   sim -> client, request connection
//     'o' opened: [0]='o' [4..7]=result [8..11]=errno [12..15]=session id
//     'i' answer: [0]='i' [4..7]=sequence [8..11]=result [12..15]=errno
//                 [16..17]=arg length, then the argument as written back
//     'w' answer: [0]='w' [4..7]=sequence [8..11]=result [12..15]=errno
//   client -> sim, event connection
//     'A' attach: [0]='A' [1]=role 1 [4..7]=session id
//   sim -> client, event connection
//     'a' attached: [0]='a' [12..15]=session id (once, before any event)
//     'E' event:  [0]='E' then the 128-byte event record
//     'X' fail:   [0]='X' [4..7]=errno: the next read fails with it
#ifndef GW_PLATFORM_LC_DEV_WIRE_H
#define GW_PLATFORM_LC_DEV_WIRE_H

#include <cstddef>
#include <cstdint>

enum {
    LC_WIRE_HDR = 20,      // bytes before an argument or data
    LC_WIRE_MAX_ARG = 256, // largest argument record [bytes]
    LC_WIRE_MAX = 1024     // largest packet [bytes]
};

static inline void lc_wire_put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static inline uint32_t lc_wire_get32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void lc_wire_put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static inline uint16_t lc_wire_get16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

#endif
