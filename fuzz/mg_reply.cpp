// Fuzzes the decoding of media-daemon replies: the first byte picks the
// reply kind the client would be reading, the rest is the reply payload.
// Every decoder must stay within the bytes given and free what it made.
#include "mg/mg_proto.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

static void decode_gateway(const uint8_t *p, int n)
{
    struct mg_info info;
    memset(&info, 0, sizeof info);
    info.ndev = MG_MAX_DEVICES;
    decode_media_gateway_info(p, n, &info);
    // what was kept must encode again within bounds
    uint8_t out[4096];
    encode_media_gateway_info(&info, out, sizeof out);
    mg_info_free(&info);
}

static void decode_channel(const uint8_t *p, int n)
{
    struct channel_info ci;
    memset(&ci, 0, sizeof ci);
    if (decode_channel_info(p, n, &ci) < 0)
        return;
    struct channel_info copy;
    if (channel_info_copy(&copy, &ci) == 0)
        channel_info_free(&copy);
    uint8_t out[128];
    encode_channel_info(&ci, out, sizeof out);
    channel_info_free(&ci);
}

static void decode_device(const uint8_t *p, int n)
{
    struct device_info dev;
    memset(&dev, 0, sizeof dev);
    dev.nfmt = MG_MAX_FORMATS;
    decode_device_info(p, n, &dev);
    device_info_free(&dev);
}

// The reply as it crosses a connection, read with a small capacity.
static void frame(const uint8_t *p, int n)
{
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) < 0)
        return;
    int saved = mg_io_timeout_ms;
    mg_io_timeout_ms = 0; // whatever is not there yet counts as missing
    if (write(fd[1], p, (size_t)n) == n) {
        close(fd[1]);
        uint8_t buf[64];
        while (mgcli_recv_packet(fd[0], buf, sizeof buf) >= 0) {
        }
    } else {
        close(fd[1]);
    }
    close(fd[0]);
    mg_io_timeout_ms = saved;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const uint8_t *p = data + 1;
    int n = (int)size - 1;
    switch (data[0] % 6) {
    case 0: decode_gateway(p, n); break;                          // hello reply
    case 1: decode_channel(p, n); break;                          // open reply
    case 2: if (n >= 4) decode_channel(p + 4, n - 4); break;      // set reply after the id
    case 3: decode_device(p, n); break;
    case 4: mg_log_refusal(p, n); break;
    case 5: frame(p, n); break;
    }
    return 0;
}
