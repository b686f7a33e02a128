#include "sys/socket_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::sys::socket_server {

namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Milliseconds left until the deadline, rounded up so a wait never ends
// just short of it; 0 once it has passed.
int millis_until(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for `events` on fd; 1 ready, 0 time-out, -1 error (errno set).
int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    while (true) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) return 0;
        return n;
    }
}

bool reached(const std::string& bytes, ReadUntil until) {
    switch (until) {
        case ReadUntil::RequestLine: return bytes.find('\n') != std::string::npos;
        case ReadUntil::HeaderEnd: return bytes.find("\r\n\r\n") != std::string::npos;
    }
    return false;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Connection::~Connection() { close_fd(fd_); }

Received Connection::read_request(const ReadLimits& limits) {
    Received r;
    char buf[4096];
    while (true) {
        if (reached(r.bytes, limits.until)) {
            r.end = Received::End::Complete;
            return r;
        }
        if (r.bytes.size() >= limits.max_bytes) {
            r.end = Received::End::Full;
            return r;
        }
        if (Clock::now() >= limits.deadline) {
            r.end = Received::End::TimedOut;
            return r;
        }
        int ready = wait_for(fd_, POLLIN, millis_until(limits.deadline));
        if (ready < 0) {
            r.end = Received::End::Failed;
            r.error_text = errno_text(errno);
            return r;
        }
        if (ready == 0) continue;
        size_t room = std::min(sizeof buf, limits.max_bytes - r.bytes.size());
        ssize_t n = ::recv(fd_, buf, room, 0);
        if (n > 0) {
            r.bytes.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            r.end = Received::End::Closed;
            return r;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            r.end = Received::End::Failed;
            r.error_text = errno_text(errno);
            return r;
        }
    }
}

Status Connection::write_all(std::string_view bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return CliError(errno_text(errno));
        if (Clock::now() >= deadline) return CliError("timed out writing the reply");
        if (wait_for(fd_, POLLOUT, millis_until(deadline)) < 0) return CliError(errno_text(errno));
    }
    return ok();
}

void Connection::close_after_reply() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    // A peer that read the reply closes soon; one that does not is not
    // waited for long.
    auto until = Clock::now() + std::chrono::milliseconds(500);
    size_t dropped = 0;
    char buf[4096];
    while (dropped < 256 * 1024) {
        int ready = wait_for(fd_, POLLIN, millis_until(until));
        if (ready <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        dropped += static_cast<size_t>(n);
    }
    close_fd(fd_);
}

CliResult<Listener> Listener::bind(const std::string& host, std::uint16_t port) {
    if (!url::is_loopback_host(host)) return CliError("`" + host + "` is not a loopback address");
    std::string h = ascii_lower(host);
    bool v6 = h == "::1" || h == "[::1]";

    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return CliError(errno_text(errno));
    // Lets a new listener take the port while connections of an earlier one
    // linger in TIME_WAIT; a port another process listens on stays refused.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (h == "localhost") {
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else if (::inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1) {
            ::close(fd);
            return CliError("`" + host + "` is not a loopback address");
        }
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return CliError(errno_text(err));
    }

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    std::uint16_t actual = port;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    return Listener(fd, actual);
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

Listener::~Listener() { close_fd(fd_); }

void Listener::close() { close_fd(fd_); }

CliResult<std::optional<Connection>> Listener::accept_within(std::chrono::milliseconds wait) {
    if (fd_ < 0) return CliError("the listener is closed");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait.count() > 0) {
        int ready = wait_for(fd_, POLLIN, static_cast<int>(wait.count()));
        if (ready < 0) return CliError(errno_text(errno));
        if (ready == 0) return std::optional<Connection>();
        c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (c >= 0) return std::optional<Connection>(Connection(c));
    switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO: return std::optional<Connection>();
        default: return CliError(errno_text(errno));
    }
}

CliResult<Connection> Listener::accept() {
    while (true) {
        auto got = accept_within(std::chrono::milliseconds(1000000));
        if (!got) return std::move(got).error();
        if (got.value()) return std::move(*got.value());
    }
}

std::string request_line(std::string_view bytes) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return lossy_utf8(line);
}

}  // namespace cli::sys::socket_server
