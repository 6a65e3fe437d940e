// cryptpeer: the far end of a signalling cipher for the system tests. A UDP
// peer that deciphers every datagram with the cipher operations of sip-agent
// and its own wire framing, prints what it read, and answers every request
// but ACK with a 200, enciphered the same way. Keys and tables come from the
// store under $GW_ROOT, as the agent takes them.
//
//   cryptpeer --listen HOST:PORT --cipher NAME [--rc4-key TEXT]
//             [--et263-type N] [--et263-depth N] [--account NUMBER:PASSWORD]...
//             [--expires SECONDS]
//   cryptpeer --cipher NAME [options above] --encode FILE
//
// NAME: fast, rc4, et263, vos, avs, n2c, ecm or none. Each datagram is
// printed as it crossed the wire ("RAW <hex>"), then as read: "RECV <length>
// <source>", the text, and a line "----", or "UNREADABLE <length> <source>"
// when the cipher refuses it. Passwords and keys are never printed. With
// --encode it writes the wire form of FILE's bytes to standard output and
// ends (seeds for the fuzz targets).
#include "crypt/crypt.h"
#include "runtime/options.h"
#include "sip/sipstack.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#define PEER_DATAGRAM_MAX 65535 // [bytes]
#define PEER_POLL_MS 200        // [ms] how often the stop flag is looked at

// One cipher's framing: encode a text for the wire, decode a datagram into
// its text; false when the cipher refuses it.
struct peer_cipher {
    const char *name;
    int *option;
    bool (*encode)(std::string &data);
    bool (*decode)(std::string &data);
};

static std::map<std::string, std::string> peer_accounts; // number -> password
static volatile sig_atomic_t peer_stop;

static const char *peer_passwd(void *, const char *id)
{
    auto it = peer_accounts.find(id);
    return it == peer_accounts.end() ? nullptr : it->second.c_str();
}

static void peer_on_signal(int)
{
    peer_stop = 1;
}

// --- framing per cipher ---------------------------------------------------------

// Runs an operation that may replace its buffer (VOS, avs, N2C).
static bool replace_with(int (*op)(char **, int), std::string &data)
{
    char *buf = (char *)malloc(data.size() + 1);
    if (buf == nullptr)
        return false;
    memcpy(buf, data.data(), data.size());
    int n = op(&buf, (int)data.size());
    if (n > 0)
        data.assign(buf, (size_t)n);
    free(buf);
    return n > 0;
}

static std::string until_nul(const std::string &data)
{
    return data.substr(0, strnlen(data.data(), data.size()));
}

static bool none_code(std::string &)
{
    return true;
}

// P spaces, the text and a NUL, P = 8 - ((length + 1) mod 8).
static bool fast_encode(std::string &data)
{
    data = std::string(8 - (data.size() + 1) % 8, ' ') + data + std::string(1, '\0');
    return fast_encrypt((const unsigned char *)data.data(), (int)data.size(),
                        (unsigned char *)&data[0]) == 0;
}

static bool fast_decode(std::string &data)
{
    if (data.size() <= 7)
        return true;
    if (fast_decrypt((const unsigned char *)data.data(), (int)data.size(),
                     (unsigned char *)&data[0]) != 0)
        return false;
    size_t first = data.find_first_not_of(' ');
    data = first == std::string::npos ? std::string() : data.substr(first);
    if (!data.empty() && data.back() == '\0')
        data.pop_back();
    return true;
}

static bool rc4_code(std::string &data)
{
    struct rc4_ctx ctx;
    rc4_setup(&ctx, (const unsigned char *)gs_rc4_key, (int)strlen(gs_rc4_key));
    rc4_crypt(&ctx, (unsigned char *)&data[0], (int)data.size());
    return true;
}

static bool et263_code(std::string &data)
{
    et263_crypt(&data[0], (int)data.size());
    return true;
}

static bool vos_encode(std::string &data)
{
    return replace_with(vos_encrypt, data);
}

static bool vos_decode(std::string &data)
{
    std::string before = data;
    vos_decrypt(&data[0], (int)data.size());
    bool opened = data != before;
    data = until_nul(data);
    return opened;
}

static bool avs_encode(std::string &data)
{
    return replace_with(avs_encrypt, data);
}

static bool avs_decode(std::string &data)
{
    if (avs_decrypt(&data[0], (int)data.size()) != 1)
        return false;
    data.resize(data.size() - AVS_HEADER_LEN);
    return true;
}

static bool n2c_encode(std::string &data)
{
    return replace_with(n2c_encrypt, data);
}

static bool n2c_decode(std::string &data)
{
    int n = n2c_decrypt(&data[0], (int)data.size());
    if (n < 0)
        return false;
    data.resize((size_t)n);
    return true;
}

static bool ecm_code(std::string &data)
{
    ecm_decrypt(&data[0], (int)data.size());
    return true;
}

static bool ecm_encode(std::string &data)
{
    ecm_encrypt(&data[0], (int)data.size());
    return true;
}

static int peer_no_option;

// name, option, encode, decode
static const struct peer_cipher peer_ciphers[] = {
    {"none", &peer_no_option, none_code, none_code},
    {"fast", &gi_fast_crypt, fast_encode, fast_decode},
    {"rc4", &gi_rc4_crypt, rc4_code, rc4_code},
    {"et263", &gi_et263_crypt, et263_code, et263_code},
    {"vos", &gi_vos_crypt, vos_encode, vos_decode},
    {"avs", &gi_avs_crypt, avs_encode, avs_decode},
    {"n2c", &gi_n2c_crypt, n2c_encode, n2c_decode},
    {"ecm", &gi_ecm_crypt, ecm_encode, ecm_code},
};

// --- the answer -------------------------------------------------------------------

static bool header_is(const std::string &line, const char *full, const char *compact)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    return strcasecmp(name.c_str(), full) == 0 || strcasecmp(name.c_str(), compact) == 0;
}

// The 200 to a request: its Via, From, To (tagged), Call-ID and CSeq, and for
// a REGISTER its Contact with the granted expiry.
static std::string answer_200(const std::string &request, int expires)
{
    std::string out = "SIP/2.0 200 OK\r\n";
    bool is_register = request.compare(0, 9, "REGISTER ") == 0;
    size_t pos = request.find("\r\n");
    while (pos != std::string::npos) {
        size_t next = request.find("\r\n", pos + 2);
        if (next == std::string::npos || next == pos + 2)
            break;
        std::string line = request.substr(pos + 2, next - pos - 2);
        pos = next;
        if (header_is(line, "Via", "v") || header_is(line, "From", "f") ||
            header_is(line, "Call-ID", "i") || header_is(line, "CSeq", "CSeq")) {
            out += line + "\r\n";
        } else if (header_is(line, "To", "t")) {
            out += line + (line.find(";tag=") == std::string::npos ? ";tag=cryptpeer" : "") +
                   "\r\n";
        } else if (is_register && header_is(line, "Contact", "m")) {
            size_t semi = line.find(";expires=");
            out += (semi == std::string::npos ? line : line.substr(0, semi)) +
                   ";expires=" + std::to_string(expires) + "\r\n";
        }
    }
    if (is_register)
        out += "Expires: " + std::to_string(expires) + "\r\n";
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

// --- start-up and loop --------------------------------------------------------------

static int parse_host_port(const char *text, struct sockaddr_in *addr)
{
    const char *colon = strrchr(text, ':');
    if (colon == nullptr)
        return -1;
    std::string host(text, (size_t)(colon - text));
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons((uint16_t)atoi(colon + 1));
    return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1 ? 0 : -1;
}

static void usage(void)
{
    fprintf(stderr, "usage: cryptpeer --listen HOST:PORT --cipher NAME [--rc4-key TEXT]\n"
                    "                 [--et263-type N] [--et263-depth N]\n"
                    "                 [--account NUMBER:PASSWORD]... [--expires SECONDS]\n");
    exit(2);
}

static int encode_to_stdout(const struct peer_cipher *cipher, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        perror("cryptpeer: encode");
        return 1;
    }
    std::string data;
    int c;
    while ((c = fgetc(f)) != EOF)
        data.push_back((char)c);
    fclose(f);
    bool ok = cipher->encode(data);
    fwrite(data.data(), 1, data.size(), stdout);
    crypt_release();
    return ok ? 0 : 1;
}

static void serve(int fd, const struct peer_cipher *cipher, int expires)
{
    std::vector<char> buf(PEER_DATAGRAM_MAX + 1);
    while (!peer_stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, PEER_POLL_MS) <= 0)
            continue;
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd, buf.data(), PEER_DATAGRAM_MAX, 0, (struct sockaddr *)&from,
                             &from_len);
        if (n < 0)
            continue;
        char source[INET_ADDRSTRLEN + 8];
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
        snprintf(source, sizeof(source), "%s:%d", addr, ntohs(from.sin_port));
        std::string data(buf.data(), (size_t)n);
        printf("RAW ");
        for (char c : data)
            printf("%02x", (unsigned char)c);
        printf("\n");
        if (!cipher->decode(data)) {
            printf("UNREADABLE %zd %s\n", n, source);
            fflush(stdout);
            continue;
        }
        printf("RECV %zu %s\n%s\n----\n", data.size(), source, until_nul(data).c_str());
        fflush(stdout);
        if (data.compare(0, 8, "SIP/2.0 ") == 0 || data.compare(0, 4, "ACK ") == 0 ||
            data.find("\r\n") == std::string::npos)
            continue;
        std::string reply = answer_200(data, expires);
        if (!cipher->encode(reply)) {
            printf("UNSENDABLE 200 %s\n", source);
            fflush(stdout);
            continue;
        }
        sendto(fd, reply.data(), reply.size(), 0, (struct sockaddr *)&from, from_len);
        printf("SENT 200 %s\n", source);
        fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    const char *listen_at = nullptr;
    const char *cipher_name = nullptr;
    const char *encode_file = nullptr;
    int expires = 60;
    options_set_defaults();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        const char *arg = argv[i + 1];
        if (opt == "--listen") {
            listen_at = arg;
        } else if (opt == "--cipher") {
            cipher_name = arg;
        } else if (opt == "--rc4-key") {
            gs_rc4_key = strdup(arg);
        } else if (opt == "--et263-type") {
            gi_et263_crypt_t = atoi(arg);
        } else if (opt == "--et263-depth") {
            gi_et263_crypt_l = atoi(arg);
        } else if (opt == "--encode") {
            encode_file = arg;
        } else if (opt == "--expires") {
            expires = atoi(arg);
        } else if (opt == "--account") {
            const char *colon = strchr(arg, ':');
            if (colon == nullptr)
                usage();
            peer_accounts[std::string(arg, (size_t)(colon - arg))] = colon + 1;
        } else {
            usage();
        }
    }
    const struct peer_cipher *cipher = nullptr;
    for (const auto &c : peer_ciphers)
        if (cipher_name != nullptr && strcmp(c.name, cipher_name) == 0)
            cipher = &c;
    struct sockaddr_in addr;
    if (cipher == nullptr ||
        (encode_file == nullptr && (listen_at == nullptr || parse_host_port(listen_at, &addr) != 0)))
        usage();

    parser_init();
    *cipher->option = 1;
    vos_set_passwd_lookup(peer_passwd, nullptr);
    crypt_init();
    if (encode_file != nullptr)
        return encode_to_stdout(cipher, encode_file);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        perror("cryptpeer: bind");
        return 1;
    }
    signal(SIGTERM, peer_on_signal);
    signal(SIGINT, peer_on_signal);
    printf("LISTENING %s %s\n", listen_at, cipher->name);
    fflush(stdout);
    serve(fd, cipher, expires);
    close(fd);
    crypt_release();
    return 0;
}
