// mgsim_wire: the daemon's side of the media-gateway protocol, written apart
// from the client's codec so that each checks the other: reading requests,
// building replies, and the JSON form in which mgsim records what it read.
#ifndef GW_TOOLS_MGSIM_WIRE_H
#define GW_TOOLS_MGSIM_WIRE_H

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> wire_bytes;

struct sim_addr {
    bool present = false;
    uint32_t ip = 0;   // network order, as on the wire
    uint16_t port = 0; // host order
};

struct sim_fmt {
    std::string name;
    uint8_t pt = 0;
    uint32_t rate = 0;
    uint32_t clock = 0;
    uint16_t frame_bytes = 0;
    uint16_t frame_samples = 0;
    uint16_t fpp = 0;
    uint16_t duration = 0;
};

struct sim_channel {
    uint32_t id = 0;
    uint32_t word1 = 0;
    uint8_t mode = 0;
    sim_addr addr[4];
    bool has_fmt = false;
    sim_fmt fmt;
};

// What a request carried, for the record and for the answer.
struct sim_request {
    int code = -1;
    bool ok = false;        // false: malformed; `error` says why
    std::string error;
    uint32_t id = 0;        // channel id (set, enable, close, event)
    int mode = 0;           // enable
    sim_channel ch;         // open, set
    int ev_type = 0;        // event
    wire_bytes data;        // event data
    std::string name, value; // session attribute
};

sim_request wire_read_request(const uint8_t *p, size_t n);
std::string wire_request_json(const sim_request &req, const uint8_t *p, size_t n);

void wire_put_channel(wire_bytes &out, const sim_channel &ch);
void wire_put_fmt(wire_bytes &out, const sim_fmt &f);
void wire_put_le32(wire_bytes &out, uint32_t v);
void wire_put_le16(wire_bytes &out, uint32_t v);
void wire_put_name(wire_bytes &out, const std::string &name);

std::string json_text(const std::string &s);
std::string json_channel(const sim_channel &ch);
std::string hex_of(const uint8_t *p, size_t n);
// Reads a hex text ("" or "-" is empty); false when it is not hex.
bool bytes_of_hex(const std::string &hex, wire_bytes &out);

#endif
