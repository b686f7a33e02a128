/*
 * Opens one blocking TCP connection to a literal address and moves raw bytes over it. The
 * constructor tries once and records whether it worked instead of throwing. Closing or resetting
 * sets the descriptor to -1, after which reading returns an empty string at once and reports no
 * close by the peer.
 */
#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

Client::Client(int port, const std::string& host) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Both views lie over the same zeroed storage, which is large enough for either family.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        ADD_FAILURE() << "not an address literal: " << host;
        return;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

Client::~Client() { close(); }

void Client::send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would by default end
        // the whole test process.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void Client::end_sending() { ::shutdown(fd_, SHUT_WR); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Client::reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

std::string Client::read_all(bool& closed, std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    std::string out;
    char buf[4096];
    closed = false;
    auto until = Clock::now() + bound;
    while (fd_ >= 0 && Clock::now() < until) {
        pollfd p{fd_, POLLIN, 0};
        // Short waits let the loop look at the overall deadline again.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A reset counts as closed just like an orderly end.
        if (n <= 0) {
            closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string Client::exchange(const std::string& request) {
    send(request);
    bool closed = false;
    std::string got = read_all(closed);
    EXPECT_TRUE(closed) << request;
    return got;
}

}  // namespace testsupport
