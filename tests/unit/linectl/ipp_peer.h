// sip-agent's end of a line's link for the protocol tests: a datagram socket
// bound to "/tmp/.ippui_cli%d" under the test root that sends words to
// linectl's "/tmp/.ippui%d" and collects what linectl sends back.
#ifndef TESTS_LINECTL_IPP_PEER_H
#define TESTS_LINECTL_IPP_PEER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ipp_peer {
public:
    // Binds "/tmp/.ippui_cli<index>" (or `path` when given) under `root`.
    ipp_peer(const std::string &root, int index, const char *path = nullptr);
    ~ipp_peer();
    bool ok() const { return fd >= 0; }
    // Sends raw bytes to linectl's socket of the line.
    bool send_raw(const std::string &bytes);
    // Every datagram waiting now, in order.
    std::vector<std::string> take();
    // Datagrams taken so far with their arrival time [ms, monotonic] as the
    // framework loop ran; collect() reads what is waiting into it.
    void collect();
    std::vector<std::pair<int64_t, std::string>> got;
    // Removes the bound socket file and closes the socket.
    void close_now();

private:
    std::string root_;
    std::string own_;
    int index_;
    int fd = -1;
};

#endif
