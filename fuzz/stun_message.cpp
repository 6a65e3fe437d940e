// Fuzzes the STUN decoder with whole datagrams. A message that decodes is
// encoded again and decoded once more: what the encoder writes must decode,
// and to the same addresses.
#include "net/stun.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The decoder reports every refused datagram on standard output: send it
// to /dev/null once, so the fuzz logs hold only the fuzzer's own lines.
static void fuzz_quiet_stdout(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        fflush(stdout);
        dup2(fd, 1);
        close(fd);
    }
}

static int same_address(int has_a, const StunAddress4 &a, int has_b, const StunAddress4 &b)
{
    return has_a == has_b && (!has_a || (a.port == b.port && a.addr == b.addr));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_stdout();
    if (size > 65535)
        return 0;
    StunMsg msg;
    if (stunParseMessage((const char *)data, (unsigned int)size, &msg, size % 2) != 1)
        return 0;
    // Only attributes the encoder knows are written again.
    msg.hasMessageIntegrity = 0;
    static char buf[70000];
    unsigned int len = stunEncodeMessage(&msg, buf, sizeof(buf), nullptr, 0);
    if (len == 0)
        return 0;
    StunMsg again;
    if (stunParseMessage(buf, len, &again, 0) != 1)
        abort();
    if (again.msgHdr.msgType != msg.msgHdr.msgType ||
        memcmp(again.msgHdr.id, msg.msgHdr.id, STUN_ID_SIZE) != 0 ||
        !same_address(msg.hasMappedAddress, msg.mappedAddress, again.hasMappedAddress,
                      again.mappedAddress) ||
        !same_address(msg.hasSourceAddress, msg.sourceAddress, again.hasSourceAddress,
                      again.sourceAddress) ||
        !same_address(msg.hasReflectedFrom, msg.reflectedFrom, again.hasReflectedFrom,
                      again.reflectedFrom))
        abort();
    return 0;
}
