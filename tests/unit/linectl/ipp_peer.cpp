#include "ipp_peer.h"

#include "gw_clock.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ipp_peer::ipp_peer(const std::string &root, int index, const char *path) : root_(root), index_(index)
{
    char sys[108];
    snprintf(sys, sizeof(sys), "/tmp/.ippui_cli%d", index);
    own_ = root + (path ? path : sys);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", own_.c_str());
    unlink(own_.c_str());
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        fd = -1;
    }
}

ipp_peer::~ipp_peer()
{
    close_now();
}

void ipp_peer::close_now()
{
    if (fd >= 0) {
        close(fd);
        unlink(own_.c_str());
    }
    fd = -1;
}

bool ipp_peer::send_raw(const std::string &bytes)
{
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/tmp/.ippui%d", root_.c_str(), index_);
    return sendto(fd, bytes.data(), bytes.size(), 0, (struct sockaddr *)&sa, sizeof(sa)) == (ssize_t)bytes.size();
}

std::vector<std::string> ipp_peer::take()
{
    collect();
    std::vector<std::string> out;
    for (auto &g : got)
        out.push_back(g.second);
    got.clear();
    return out;
}

void ipp_peer::collect()
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            break;
        got.emplace_back(gw_monotonic_ms(), std::string(buf, (size_t)n));
    }
}
