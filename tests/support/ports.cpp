#include "ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// Whether `port` (0: any) binds on `host`; the number bound, else -1.
int bind_once(const char* host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof addr;
    const bool bound = ::inet_pton(AF_INET, host, &addr.sin_addr) == 1 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    return bound ? ntohs(addr.sin_port) : -1;
}

// The first port the system hands out for outgoing connections.
int first_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low ? low : 0;
}

}  // namespace

// Below the system's range for outgoing connections where there is room:
// a port from that range may be taken as the local end of any connection
// that another test opens meanwhile, and a test that binds it again later
// would find it busy.
int closed_port(const char* host) {
    constexpr int kLowest = 10000;
    const int below = first_ephemeral_port();
    if (below - kLowest >= 1000) {
        thread_local std::mt19937 pick{std::random_device{}()};
        std::uniform_int_distribution<int> in_room(kLowest, below - 1);
        for (int attempt = 0; attempt < 50; ++attempt)
            if (const int port = bind_once(host, in_room(pick)); port > 0) return port;
    }
    return bind_once(host, 0);
}

std::string free_port() {
    const int port = closed_port();
    if (port <= 0) ADD_FAILURE() << "no free port";
    return std::to_string(port);
}

}  // namespace testsupport
