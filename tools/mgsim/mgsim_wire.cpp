#include "mgsim_wire.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

static uint32_t le32_at(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint16_t le16_at(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static std::string name_at(const uint8_t *p)
{
    return std::string((const char *)p, strnlen((const char *)p, 32));
}

// A channel record of 33 bytes, or 84 with a format.
static bool read_channel(const uint8_t *p, size_t n, sim_channel &ch, std::string &err)
{
    if (n < 33) {
        err = "channel information shorter than 33 bytes";
        return false;
    }
    if (n != 33 && n < 84) {
        err = "format cut short";
        return false;
    }
    ch.id = le32_at(p);
    ch.word1 = le32_at(p + 4);
    ch.mode = p[8];
    for (int i = 0; i < 4; i++) {
        const uint8_t *a = p + 9 + 6 * i;
        sim_addr &sa = ch.addr[i];
        static const uint8_t zero[6] = {0};
        sa.present = memcmp(a, zero, 6) != 0;
        memcpy(&sa.ip, a, 4);
        sa.port = (uint16_t)((a[4] << 8) | a[5]);
    }
    ch.has_fmt = n >= 84;
    if (ch.has_fmt) {
        const uint8_t *f = p + 33;
        ch.fmt.name = name_at(f);
        ch.fmt.pt = f[32];
        ch.fmt.rate = le32_at(f + 33);
        ch.fmt.clock = le32_at(f + 38);
        ch.fmt.frame_bytes = le16_at(f + 42);
        ch.fmt.frame_samples = le16_at(f + 44);
        ch.fmt.fpp = le16_at(f + 46);
        ch.fmt.duration = le16_at(f + 48);
    }
    return true;
}

sim_request wire_read_request(const uint8_t *p, size_t n)
{
    sim_request r;
    if (n == 0) {
        r.error = "empty request";
        return r;
    }
    r.code = p[0];
    const uint8_t *b = p + 1;
    size_t len = n - 1;
    switch (r.code) {
    case 1:
        r.ok = true;
        break;
    case 3:
        r.ok = read_channel(b, len, r.ch, r.error);
        break;
    case 5:
        if (len < 4) {
            r.error = "no channel id";
            break;
        }
        r.id = le32_at(b);
        r.ok = read_channel(b + 4, len - 4, r.ch, r.error);
        break;
    case 7:
        if (len < 5) {
            r.error = "enable shorter than 6 bytes";
            break;
        }
        r.id = le32_at(b);
        r.mode = b[4];
        r.ok = true;
        break;
    case 9:
        if (len < 4) {
            r.error = "close shorter than 5 bytes";
            break;
        }
        r.id = le32_at(b);
        r.ok = true;
        break;
    case 13: {
        if (len < 7) {
            r.error = "event shorter than 8 bytes";
            break;
        }
        r.ev_type = b[0];
        r.id = le32_at(b + 1);
        size_t dlen = le16_at(b + 5);
        if (7 + dlen > len) {
            r.error = "event data cut short";
            break;
        }
        r.data.assign(b + 7, b + 7 + dlen);
        r.ok = true;
        break;
    }
    case 15: {
        if (len < 1 || 1 + (size_t)b[0] + 1 > len) {
            r.error = "attribute name cut short";
            break;
        }
        size_t nl = b[0];
        size_t vl = b[1 + nl];
        if (2 + nl + vl > len) {
            r.error = "attribute value cut short";
            break;
        }
        r.name.assign((const char *)b + 1, nl);
        r.value.assign((const char *)b + 2 + nl, vl);
        r.ok = true;
        break;
    }
    default:
        r.error = "unknown request " + std::to_string(r.code);
        break;
    }
    return r;
}

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

std::string hex_of(const uint8_t *p, size_t n)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

bool bytes_of_hex(const std::string &hex, wire_bytes &out)
{
    out.clear();
    if (hex == "-")
        return true;
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v;
        if (!isxdigit((unsigned char)hex[i]) || !isxdigit((unsigned char)hex[i + 1]) ||
            sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1)
            return false;
        out.push_back((uint8_t)v);
    }
    return true;
}

static std::string json_addr(const sim_addr &a)
{
    if (!a.present)
        return "null";
    struct in_addr ia;
    ia.s_addr = a.ip;
    return "\"" + std::string(inet_ntoa(ia)) + ":" + std::to_string(a.port) + "\"";
}

std::string json_channel(const sim_channel &ch)
{
    std::string s = "{\"id\": " + std::to_string(ch.id) + ", \"word1\": " + std::to_string(ch.word1) +
                    ", \"mode\": " + std::to_string(ch.mode) + ", \"addr\": [";
    for (int i = 0; i < 4; i++)
        s += (i ? ", " : "") + json_addr(ch.addr[i]);
    s += "], \"fmt\": ";
    if (!ch.has_fmt)
        return s + "null}";
    const sim_fmt &f = ch.fmt;
    s += "{\"name\": " + json_text(f.name) + ", \"pt\": " + std::to_string(f.pt) +
         ", \"rate\": " + std::to_string(f.rate) + ", \"clock\": " + std::to_string(f.clock) +
         ", \"frame_bytes\": " + std::to_string(f.frame_bytes) +
         ", \"frame_samples\": " + std::to_string(f.frame_samples) +
         ", \"fpp\": " + std::to_string(f.fpp) + ", \"duration\": " + std::to_string(f.duration) + "}";
    return s + "}";
}

static const char *request_name(int code)
{
    switch (code) {
    case 1: return "info";
    case 3: return "open_channel";
    case 5: return "set_channel_info";
    case 7: return "set_channel_enable";
    case 9: return "close_channel";
    case 13: return "send_event";
    case 15: return "set_session_attr";
    default: return "unknown";
    }
}

std::string wire_request_json(const sim_request &r, const uint8_t *p, size_t n)
{
    std::string s = "\"code\": " + std::to_string(r.code) + ", \"req\": \"" + request_name(r.code) +
                    "\", \"len\": " + std::to_string(n);
    if (!r.ok)
        return s + ", \"error\": " + json_text(r.error) + ", \"hex\": \"" + hex_of(p, n) + "\"";
    switch (r.code) {
    case 3:
        s += ", \"ci\": " + json_channel(r.ch);
        break;
    case 5:
        s += ", \"id\": " + std::to_string(r.id) + ", \"ci\": " + json_channel(r.ch);
        break;
    case 7:
        s += ", \"id\": " + std::to_string(r.id) + ", \"mode\": " + std::to_string(r.mode);
        break;
    case 9:
        s += ", \"id\": " + std::to_string(r.id);
        break;
    case 13:
        s += ", \"type\": " + std::to_string(r.ev_type) + ", \"id\": " + std::to_string(r.id) +
             ", \"data\": \"" + hex_of(r.data.data(), r.data.size()) + "\"";
        break;
    case 15:
        s += ", \"name\": " + json_text(r.name) + ", \"value\": " + json_text(r.value);
        break;
    default:
        break;
    }
    return s;
}

void wire_put_le32(wire_bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(v >> (8 * i)));
}

void wire_put_le16(wire_bytes &out, uint32_t v)
{
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void wire_put_name(wire_bytes &out, const std::string &name)
{
    for (size_t i = 0; i < 32; i++)
        out.push_back(i < name.size() ? (uint8_t)name[i] : 0);
}

void wire_put_fmt(wire_bytes &out, const sim_fmt &f)
{
    wire_put_name(out, f.name);
    out.push_back(f.pt);
    wire_put_le32(out, f.rate);
    out.push_back(0);
    wire_put_le32(out, f.clock);
    wire_put_le16(out, f.frame_bytes);
    wire_put_le16(out, f.frame_samples);
    wire_put_le16(out, f.fpp);
    wire_put_le16(out, f.duration);
    out.push_back(0);
}

void wire_put_channel(wire_bytes &out, const sim_channel &ch)
{
    wire_put_le32(out, ch.id);
    wire_put_le32(out, ch.word1);
    out.push_back(ch.mode);
    for (int i = 0; i < 4; i++) {
        const sim_addr &a = ch.addr[i];
        uint8_t b[6] = {0};
        if (a.present) {
            memcpy(b, &a.ip, 4);
            b[4] = (uint8_t)(a.port >> 8);
            b[5] = (uint8_t)a.port;
        }
        out.insert(out.end(), b, b + 6);
    }
    if (ch.has_fmt)
        wire_put_fmt(out, ch.fmt);
}
