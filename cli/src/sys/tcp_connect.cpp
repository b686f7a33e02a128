/*
 * Turns address literals into socket addresses and opens TCP connections to them under a time
 * limit. parse_literal fills an Endpoint, connect_within starts a non-blocking connect on it and
 * polls until it settles or the deadline passes. connects chains the two and keeps just the
 * outcome, dropping the reason for a failure.
 */
#include "sys/tcp_connect.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include "sys/text.hpp"

namespace cli::sys::tcp_connect {

namespace {

CliError os_error(int err) {
    return CliError(errno_text(err));
}

}  // namespace

std::optional<Endpoint> parse_literal(const std::string& host, std::uint16_t port) {
    Endpoint e;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton takes no zone, so "[fe80::1%eth0]" is refused here too.
        std::string inner = host.substr(1, host.size() - 2);
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.address);
        if (::inet_pton(AF_INET6, inner.c_str(), &a->sin6_addr) != 1) return std::nullopt;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        // The storage is larger than either address type, so the length tells connect how much of
        // it to read.
        e.length = sizeof(sockaddr_in6);
        return e;
    }
    // inet_pton takes only the four-part dotted decimal form, which is the
    // one socket address literals allow ("127.1" is not one).
    auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    e.length = sizeof(sockaddr_in);
    return e;
}

CliResult<socket_server::Connection> connect_within(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    int fd = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return os_error(errno);
    socket_server::Connection connection(fd);  // closes fd on every return below
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0)
        return connection;
    // On a non-blocking socket EINPROGRESS means the handshake goes on in the background; any
    // other errno is final.
    if (errno != EINPROGRESS) return os_error(errno);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on a zero wait. The fixed
        // deadline keeps interrupted polls from extending the timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return CliError("connection timed out");
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) return CliError("connection timed out");
        int err = 0;
        socklen_t len = sizeof(err);
        // Poll also wakes for a connect that failed, so readiness alone proves nothing; SO_ERROR
        // holds the outcome, 0 for success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
        if (err != 0) return os_error(err);
        return connection;
    }
}

bool connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    std::optional<Endpoint> endpoint = parse_literal(host, port);
    if (!endpoint) return false;
    return connect_within(*endpoint, timeout).ok();
}

}  // namespace cli::sys::tcp_connect
