/*
 * Translates between the media daemon's byte layout and the program's records, and moves packets
 * over a stream socket. A request is built into a caller's buffer by an mg_build function, and
 * mgcli_send_packet puts its length in front; mgcli_recv_packet strips the length from a reply,
 * whose body the decoders can then read. Numbers are little-endian, while IP addresses and ports
 * keep network order. Decoders allocate the names, formats and addresses they return, and the
 * matching free functions release them. Both packet functions bound a whole exchange by
 * mg_io_timeout_ms.
 */
#include "mg/mg_proto.h"

#include "gw_clock.h"
#include "runtime/klog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// The limit covers one whole packet, sent or received, not each system call. mg_connect uses the
// same value for its connect.
int mg_io_timeout_ms = 2000; // [ms]

// Device kinds by their wire number 1 to 4; keep in step with the decoder.
static const char *const device_kinds[] = {"audio", "video", "input", "data"};

// Keeps only the low 16 bits: 0x1234 is stored as 34 12.
static void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint16_t get_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static uint32_t get_le32(const uint8_t *p)
{
    // Each byte is widened before shifting, since a top byte of 0x80 or more would not fit a
    // signed int after a shift by 24.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

// A name field: copied up to its first NUL, never beyond its 32 bytes.
static char *name_from_wire(const uint8_t *src)
{
    // The field may fill all its bytes without a NUL, so the search is bounded and the copy adds
    // its own.
    size_t n = strnlen((const char *)src, MG_NAME_LEN);
    char *name = (char *)malloc(n + 1);
    if (!name)
        return nullptr;
    memcpy(name, src, n);
    name[n] = '\0';
    return name;
}

// Clears the 32 bytes and copies the name; 32 characters or more are cut to
// 32 and then carry no terminator.
static void name_to_wire(uint8_t *dst, const char *name)
{
    memset(dst, 0, MG_NAME_LEN);
    if (name)
        memcpy(dst, name, strnlen(name, MG_NAME_LEN));
}

// ---- framing ---------------------------------------------------------------

// Waits until fd is ready for `events` or the exchange's time is up.
// 0 ready, -1 time-out or error (logged).
static int wait_fd(int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        int64_t left = deadline_ms - gw_monotonic_ms();
        if (left <= 0) {
            kwarn("no answer from the media daemon within %d ms (sock=%d)", mg_io_timeout_ms, fd);
            return -1;
        }
        struct pollfd p = {fd, events, 0};
        klog_flush(); // the whole program waits on the daemon
        int n = poll(&p, 1, (int)left);
        // An error or hang-up also counts as ready; the send or recv that follows then reports the
        // cause.
        if (n > 0)
            return 0;
        // A signal or an expired poll goes round again, and the check at the top decides whether
        // time is left.
        if (n < 0 && errno != EINTR) {
            kwarn("poll error:%s", strerror(errno));
            return -1;
        }
    }
}

// The payload is limited to 65535 bytes because its length travels in 16 bits. Returns the payload
// length without the two length bytes, so an empty packet gives 0. After a failure part of the
// packet may already be sent.
int mgcli_send_packet(int fd, const void *payload, int len)
{
    if (fd < 0 || len < 0 || len > 65535 || (len > 0 && !payload)) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    uint8_t head[2];
    put_le16(head, (uint32_t)len);
    // Length and payload are offered in one call, without copying them into a joint buffer.
    struct iovec iov[2] = {{head, 2}, {const_cast<void *>(payload), (size_t)len}};
    int idx = 0;
    int64_t deadline = gw_monotonic_ms() + mg_io_timeout_ms;
    while (idx < 2) {
        // Steps over an empty payload, which would otherwise leave the loop with nothing to send.
        if (iov[idx].iov_len == 0) {
            idx++;
            continue;
        }
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov[idx];
        msg.msg_iovlen = 2 - idx;
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
        // program. MSG_DONTWAIT keeps even a blocking socket from waiting here, so only wait_fd
        // waits, under the deadline.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait_fd(fd, POLLOUT, deadline) < 0)
                    return -1;
                continue;
            }
            kwarn("send error:%s", strerror(errno));
            return -1;
        }
        // The socket may take only part. For a payload of 100, a result of 60 covers the 2 length
        // bytes and 58 of the payload, and the next round sends the other 42.
        while (n > 0 && idx < 2) {
            size_t step = (size_t)n < iov[idx].iov_len ? (size_t)n : iov[idx].iov_len;
            iov[idx].iov_base = (uint8_t *)iov[idx].iov_base + step;
            iov[idx].iov_len -= step;
            n -= (ssize_t)step;
            if (iov[idx].iov_len == 0)
                idx++;
        }
    }
    return len;
}

// Reads exactly len bytes into dst (or drops them when dst is null).
// 0 done, -1 on end of stream, error or time-out.
static int read_exact(int fd, uint8_t *dst, int len, int64_t deadline)
{
    uint8_t sink[256];
    int got = 0;
    while (got < len) {
        uint8_t *to = dst ? dst + got : sink;
        // Never asks for more than is still missing, so bytes of the following packet stay in the
        // socket. Dropped data passes through the sink at most 256 bytes at a time.
        int want = dst ? len - got : (len - got < (int)sizeof sink ? len - got : (int)sizeof sink);
        ssize_t n = recv(fd, to, (size_t)want, MSG_DONTWAIT);
        if (n > 0) {
            got += (int)n;
            continue;
        }
        // With data still wanted, 0 means the peer has closed. len 0 never gets here because the
        // loop does not run.
        if (n == 0) {
            kwarn("media daemon closed the connection (sock=%d)", fd);
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_fd(fd, POLLIN, deadline) < 0)
                return -1;
            continue;
        }
        kwarn("recv error:%s", strerror(errno));
        return -1;
    }
    return 0;
}

// One deadline covers the length, the kept part and the dropped tail. A 300-byte reply read into
// 256 bytes returns 256 and drops 44; the return value does not show the cut. After -1 the stream
// may stand in the middle of a packet, so its next bytes need not be a length.
int mgcli_recv_packet(int fd, void *buf, int cap)
{
    if (fd < 0 || cap < 0 || (cap > 0 && !buf)) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    int64_t deadline = gw_monotonic_ms() + mg_io_timeout_ms;
    uint8_t head[2];
    if (read_exact(fd, head, 2, deadline) < 0)
        return -1;
    int len = get_le16(head);
    int keep = len < cap ? len : cap;
    if (read_exact(fd, (uint8_t *)buf, keep, deadline) < 0)
        return -1;
    // The tail beyond the capacity is read and dropped so that the next
    // reply on this connection starts at its length bytes.
    if (len > keep && read_exact(fd, nullptr, len - keep, deadline) < 0)
        return -1;
    return keep;
}

// ---- media format ------------------------------------------------------------

int encode_media_fmt(const struct media_fmt *fmt, uint8_t *dst, int cap)
{
    if (!fmt || !dst || cap < MG_FMT_LEN) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    memset(dst, 0, MG_NAME_LEN);
    if (!fmt->name) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    name_to_wire(dst, fmt->name);
    // The fixed offsets here must stay in step with decode_media_fmt.
    dst[32] = fmt->payload_type;
    put_le32(dst + 33, fmt->rate);
    put_le32(dst + 38, fmt->clock);
    put_le16(dst + 42, fmt->frame_bytes);
    put_le16(dst + 44, fmt->frame_samples);
    put_le16(dst + 46, fmt->frames_per_packet);
    put_le16(dst + 48, fmt->frame_duration);
    return MG_FMT_LEN;
}

// Overwrites fmt without freeing an earlier name, and gives it a new one for media_fmt_free to
// release. On failure fmt is left untouched, so there is nothing to free.
int decode_media_fmt(const uint8_t *src, int len, struct media_fmt *fmt)
{
    if (!src || !fmt || len < MG_FMT_LEN)
        return -1;
    char *name = name_from_wire(src);
    if (!name)
        return -1;
    memset(fmt, 0, sizeof *fmt);
    fmt->name = name;
    fmt->payload_type = src[32];
    fmt->rate = get_le32(src + 33);
    fmt->clock = get_le32(src + 38);
    fmt->frame_bytes = get_le16(src + 42);
    fmt->frame_samples = get_le16(src + 44);
    fmt->frames_per_packet = get_le16(src + 46);
    fmt->frame_duration = get_le16(src + 48);
    return MG_FMT_LEN;
}

// The name is duplicated before anything is assigned, so a failure leaves dst as it was. A name
// dst already held is not freed.
int media_fmt_copy(struct media_fmt *dst, const struct media_fmt *src)
{
    if (!dst || !src)
        return -1;
    char *name = nullptr;
    if (src->name && !(name = strdup(src->name)))
        return -1;
    *dst = *src;
    dst->name = name;
    return 0;
}

// Returns 0 for a match and -1 otherwise, without any ordering. Equal payload types suffice, so
// "g729" and "g729a", both 18, match. Type 255 never matches by number and leaves the decision to
// the names.
int media_fmt_compare(const struct media_fmt *a, const struct media_fmt *b)
{
    if (!a || !b)
        return -1;
    if (a->payload_type != 255 && a->payload_type == b->payload_type)
        return 0;
    if (a->name && b->name && strcmp(a->name, b->name) == 0)
        return 0;
    return -1;
}

// Frees the name but not the record itself. Clearing the pointer makes a second call harmless.
void media_fmt_free(struct media_fmt *fmt)
{
    if (!fmt)
        return;
    free(fmt->name);
    fmt->name = nullptr;
}

// ---- address -------------------------------------------------------------

int encode_sin(const struct sockaddr_in *sin, uint8_t *dst)
{
    if (!dst)
        return -1;
    memset(dst, 0, MG_SIN_LEN);
    // A missing address is sent as all zeros, which decode_sin turns back into null.
    if (!sin)
        return MG_SIN_LEN;
    if (sin->sin_family != AF_INET)
        return -1;
    // Address and port are already in network order, so their bytes are copied unchanged.
    memcpy(dst, &sin->sin_addr.s_addr, 4);
    memcpy(dst + 4, &sin->sin_port, 2);
    return MG_SIN_LEN;
}

struct sockaddr_in *decode_sin(const uint8_t *src)
{
    static const uint8_t zero[MG_SIN_LEN] = {0};
    if (!src || memcmp(src, zero, MG_SIN_LEN) == 0)
        return nullptr;
    struct sockaddr_in *sin = (struct sockaddr_in *)calloc(1, sizeof *sin);
    if (!sin)
        return nullptr;
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr.s_addr, src, 4);
    memcpy(&sin->sin_port, src + 4, 2);
    return sin;
}

// ---- channel information -----------------------------------------------------

int encode_channel_info(const struct channel_info *ci, uint8_t *dst, int cap)
{
    if (!ci || !dst || cap < MG_CHANNEL_LEN) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    put_le32(dst, ci->channel_id);
    put_le32(dst + 4, ci->word1);
    dst[8] = ci->mode;
    for (int i = 0; i < 4; i++) {
        if (encode_sin(ci->addr[i], dst + 9 + MG_SIN_LEN * i) < 0) {
            kwarn("FUNCTION FAILED");
            return -1;
        }
    }
    // The format is optional and has no flag of its own; the receiver tells its presence from the
    // length alone.
    if (!ci->fmt)
        return MG_CHANNEL_LEN;
    if (encode_media_fmt(ci->fmt, dst + MG_CHANNEL_LEN, cap - MG_CHANNEL_LEN) < 0)
        return -1;
    return MG_CHANNEL_LEN + MG_FMT_LEN;
}

int decode_channel_info(const uint8_t *src, int len, struct channel_info *ci)
{
    if (!src || !ci || len < MG_CHANNEL_LEN)
        return -1;
    // Decoded into a local record so that *ci changes only on success. Whatever *ci owned before
    // is overwritten, not freed.
    struct channel_info out;
    memset(&out, 0, sizeof out);
    out.channel_id = get_le32(src);
    out.word1 = get_le32(src + 4);
    out.mode = src[8];
    int used = MG_CHANNEL_LEN;
    // Any byte beyond the fixed part announces a format, so a tail too short for a whole one fails
    // the decoding.
    if (len > MG_CHANNEL_LEN) {
        out.fmt = (struct media_fmt *)calloc(1, sizeof *out.fmt);
        if (!out.fmt || decode_media_fmt(src + MG_CHANNEL_LEN, len - MG_CHANNEL_LEN, out.fmt) < 0) {
            // Freeing the record is enough, because a failed decode_media_fmt leaves no name in
            // it.
            free(out.fmt);
            return -1;
        }
        used += MG_FMT_LEN;
    }
    // Addresses come last, so the failure exit above has none of them to release.
    for (int i = 0; i < 4; i++)
        out.addr[i] = decode_sin(src + 9 + MG_SIN_LEN * i);
    *ci = out;
    return used;
}

// Makes a deep copy: addresses, format and format name are new allocations. dst is replaced only
// on success, and anything it owned must be released beforehand.
int channel_info_copy(struct channel_info *dst, const struct channel_info *src)
{
    if (!dst || !src)
        return -1;
    struct channel_info out;
    // The zeroed pointers let channel_info_free clean up a half-made copy at any step.
    memset(&out, 0, sizeof out);
    out.channel_id = src->channel_id;
    out.word1 = src->word1;
    out.mode = src->mode;
    for (int i = 0; i < 4; i++) {
        if (!src->addr[i])
            continue;
        out.addr[i] = (struct sockaddr_in *)malloc(sizeof *out.addr[i]);
        if (!out.addr[i]) {
            channel_info_free(&out);
            return -1;
        }
        *out.addr[i] = *src->addr[i];
    }
    if (src->fmt) {
        out.fmt = (struct media_fmt *)calloc(1, sizeof *out.fmt);
        if (!out.fmt || media_fmt_copy(out.fmt, src->fmt) < 0) {
            channel_info_free(&out);
            return -1;
        }
    }
    *dst = out;
    return 0;
}

// Releases what the record points to, not the record, and clears the pointers so that it may be
// called again.
void channel_info_free(struct channel_info *ci)
{
    if (!ci)
        return;
    for (int i = 0; i < 4; i++) {
        free(ci->addr[i]);
        ci->addr[i] = nullptr;
    }
    if (ci->fmt) {
        media_fmt_free(ci->fmt);
        free(ci->fmt);
        ci->fmt = nullptr;
    }
}

// ---- device and gateway information ------------------------------------------

int encode_device_info(const struct device_info *dev, uint8_t *dst, int cap)
{
    if (!dev || !dst || cap < MG_DEVICE_LEN || !dev->kind) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    // 0 marks a kind that is not in the table; otherwise the wire number is the index plus one, so
    // "video" gives 2.
    int kind = 0;
    for (int i = 0; i < 4; i++)
        if (strcmp(dev->kind, device_kinds[i]) == 0)
            kind = i + 1;
    if (!kind || dev->nfmt < 0 || dev->nfmt > MG_MAX_FORMATS) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    dst[0] = (uint8_t)kind;
    name_to_wire(dst + 1, dev->name);
    dst[33] = (uint8_t)dev->nfmt;
    int used = MG_DEVICE_LEN;
    for (int i = 0; i < dev->nfmt; i++) {
        // The remaining space shrinks with each format, and encode_media_fmt refuses when it falls
        // below MG_FMT_LEN.
        int n = encode_media_fmt(dev->fmt[i], dst + used, cap - used);
        if (n < 0)
            return -1;
        used += n;
    }
    return used;
}

// dev->nfmt is an input as well: it must hold the number of formats wanted before the call, and
// afterwards holds the number decoded. With 0 only the kind and name are read.
int decode_device_info(const uint8_t *src, int len, struct device_info *dev)
{
    if (!src || !dev || len < MG_DEVICE_LEN || src[0] < 1 || src[0] > 4)
        return -1;
    // The count given is the capacity; it never exceeds the slots the record has.
    int cap = dev->nfmt < 0 ? 0 : (dev->nfmt > MG_MAX_FORMATS ? MG_MAX_FORMATS : dev->nfmt);
    int want = src[33] < cap ? src[33] : cap;
    // Must follow the reading of the capacity, which it wipes. Pointers held by dev are lost, so a
    // used record has to be freed first.
    memset(dev, 0, sizeof *dev);
    // Points into the static table, which is why device_info_free leaves kind alone.
    dev->kind = device_kinds[src[0] - 1];
    dev->name = name_from_wire(src + 1);
    if (!dev->name)
        return -1;
    int used = MG_DEVICE_LEN;
    for (int i = 0; i < want; i++) {
        struct media_fmt *fmt = (struct media_fmt *)calloc(1, sizeof *fmt);
        if (!fmt || decode_media_fmt(src + used, len - used, fmt) < 0) {
            free(fmt);
            // Formats decoded so far stay in the record, so after a failure the caller still has
            // to call device_info_free.
            dev->nfmt = i;
            return -1;
        }
        dev->fmt[i] = fmt;
        dev->nfmt = i + 1;
        used += MG_FMT_LEN;
    }
    return used;
}

void device_info_free(struct device_info *dev)
{
    if (!dev)
        return;
    free(dev->name);
    dev->name = nullptr;
    // Visits every slot instead of trusting nfmt, so unused slots must be null. Formats must be
    // heap records of their own, as decode_device_info makes them.
    for (int i = 0; i < MG_MAX_FORMATS + 1; i++) {
        if (dev->fmt[i]) {
            media_fmt_free(dev->fmt[i]);
            free(dev->fmt[i]);
            dev->fmt[i] = nullptr;
        }
    }
    dev->nfmt = 0;
}

int encode_media_gateway_info(const struct mg_info *info, uint8_t *dst, int cap)
{
    if (!info || !dst || cap < MG_GATEWAY_LEN || info->ndev < 0 || info->ndev > MG_MAX_DEVICES) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    name_to_wire(dst, info->name);
    put_le16(dst + 33, info->word);
    dst[34] = (uint8_t)info->ndev;
    int used = MG_GATEWAY_LEN;
    for (int i = 0; i < info->ndev; i++) {
        // Devices are packed one after another without padding; each begins where the previous one
        // ended.
        int n = encode_device_info(info->dev[i], dst + used, cap - used);
        if (n < 0)
            return -1;
        used += n;
    }
    return used;
}

// As with a device, info->ndev gives the number of devices wanted on entry and the number decoded
// on return. After a failure, release the partial result with mg_info_free.
int decode_media_gateway_info(const uint8_t *src, int len, struct mg_info *info)
{
    if (!src || !info || len < MG_GATEWAY_LEN)
        return -1;
    int cap = info->ndev < 0 ? 0 : (info->ndev > MG_MAX_DEVICES ? MG_MAX_DEVICES : info->ndev);
    int want = src[34] < cap ? src[34] : cap;
    memset(info, 0, sizeof *info);
    info->name = name_from_wire(src);
    if (!info->name)
        return -1;
    info->word = get_le16(src + 33);
    int used = MG_GATEWAY_LEN;
    for (int i = 0; i < want; i++) {
        struct device_info *dev = (struct device_info *)calloc(1, sizeof *dev);
        if (!dev)
            return -1;
        // Sets the capacity that decode_device_info reads; the zero left by calloc would make it
        // skip the formats.
        dev->nfmt = MG_MAX_FORMATS;
        int n = decode_device_info(src + used, len - used, dev);
        if (n < 0) {
            // This device is not yet in info, so mg_info_free would miss it and it is released
            // here.
            device_info_free(dev);
            free(dev);
            return -1;
        }
        info->dev[i] = dev;
        info->ndev = i + 1;
        used += n;
    }
    return used;
}

// Frees the devices through their slots, not by ndev, and leaves the record itself to its owner.
void mg_info_free(struct mg_info *info)
{
    if (!info)
        return;
    free(info->name);
    info->name = nullptr;
    for (int i = 0; i < MG_MAX_DEVICES; i++) {
        if (info->dev[i]) {
            device_info_free(info->dev[i]);
            free(info->dev[i]);
            info->dev[i] = nullptr;
        }
    }
    info->ndev = 0;
}

// ---- requests --------------------------------------------------------------

int mg_build_info(uint8_t *dst, int cap)
{
    // The mg_build functions return the number of bytes written, ready to be the length given to
    // mgcli_send_packet, or -1 when the buffer is too small.
    if (!dst || cap < 1)
        return -1;
    dst[0] = mg_req_info;
    return 1;
}

int mg_build_open_channel(uint8_t *dst, int cap, const struct channel_info *ci)
{
    if (!dst || cap < 1)
        return -1;
    dst[0] = mg_req_open_channel;
    // A null ci is refused by the encoder, so it needs no test here.
    int n = encode_channel_info(ci, dst + 1, cap - 1);
    return n < 0 ? -1 : 1 + n;
}

// The id in the request head and the channel_id inside ci are both sent, and nothing here compares
// them.
int mg_build_set_channel_info(uint8_t *dst, int cap, uint32_t id, const struct channel_info *ci)
{
    if (!dst || cap < 5)
        return -1;
    dst[0] = mg_req_set_channel_info;
    put_le32(dst + 1, id);
    int n = encode_channel_info(ci, dst + 5, cap - 5);
    return n < 0 ? -1 : 5 + n;
}

int mg_build_set_channel_enable(uint8_t *dst, int cap, uint32_t id, int mode)
{
    if (!dst || cap < 6)
        return -1;
    dst[0] = mg_req_set_channel_enable;
    put_le32(dst + 1, id);
    // Only the low 8 bits of mode are sent.
    dst[5] = (uint8_t)mode;
    return 6;
}

int mg_build_close_channel(uint8_t *dst, int cap, uint32_t id)
{
    if (!dst || cap < 5)
        return -1;
    dst[0] = mg_req_close_channel;
    put_le32(dst + 1, id);
    return 5;
}

int mg_build_send_event(uint8_t *dst, int cap, const struct mg_event *ev)
{
    // The head takes 8 bytes: request, type, a 4-byte channel id and a 2-byte length. An event
    // with 4 data bytes therefore needs 12. Null data is accepted only with length 0.
    if (!dst || !ev || (ev->len > 0 && !ev->data) || 8 + (int)ev->len > cap) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    dst[0] = mg_req_send_event;
    dst[1] = ev->type;
    put_le32(dst + 2, ev->channel_id);
    put_le16(dst + 6, ev->len);
    if (ev->len)
        memcpy(dst + 8, ev->data, ev->len);
    return 8 + ev->len;
}

int mg_build_set_session_attr(uint8_t *dst, int cap, const char *name, const char *value)
{
    if (!dst || !name || !value) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    size_t n = strlen(name), m = strlen(value);
    // Each string follows a one-byte length and has no NUL, hence the limit of 255. Name "abc" and
    // value "5" take 3 + 3 + 1 = 7 bytes.
    if (n > 255 || m > 255 || 3 + n + m > (size_t)cap) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    dst[0] = mg_req_set_session_attr;
    dst[1] = (uint8_t)n;
    memcpy(dst + 2, name, n);
    dst[2 + n] = (uint8_t)m;
    memcpy(dst + 3 + n, value, m);
    return (int)(3 + n + m);
}

void mg_log_refusal(const uint8_t *reply, int len)
{
    if (!reply || len < 1) {
        kwarn("empty reply");
        return;
    }
    const char *text = (const char *)reply + 1;
    // The text after the first byte need not end in a NUL, so both the search and the print are
    // bounded by the reply's length. A one-byte reply prints an empty line.
    int n = (int)strnlen(text, (size_t)(len - 1));
    fprintf(stderr, "%.*s\n", n, text);
}
