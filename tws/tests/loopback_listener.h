#pragma once

// A listening socket on a free loopback port, for the scripted peers the
// tests put where a gateway would be.

#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrel::tws::testing {

struct LoopbackListener {
    int fd = -1;
    int port = 0;
};

inline LoopbackListener listen_on_loopback() {
    LoopbackListener out;
    out.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(out.fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    out.port = ntohs(addr.sin_port);
    return out;
}

}  // namespace kestrel::tws::testing
