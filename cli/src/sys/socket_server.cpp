#include "sys/socket_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// How long and how much a closing connection is read and dropped, so that
// unread request bytes cannot reset it before the peer has the reply.
constexpr std::chrono::milliseconds kLingerFor{500};
constexpr size_t kLingerBytes = 256 * 1024;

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
    auto until = Clock::now() + kLingerFor;
    size_t dropped = 0;
    char buf[4096];
    while (dropped < kLingerBytes) {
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

// ---------------------------------------------------------------- side by side

namespace {

// One connection of `serve`, at one of the stages every connection goes
// through, each with its own time bound.
struct Peer {
    enum class Stage { Reading, Writing, Lingering };

    int fd = -1;
    Stage stage = Stage::Reading;
    Clock::time_point until;
    Received request;
    std::string reply;
    size_t sent = 0;
    size_t dropped = 0;
    bool last = false;

    Peer(int socket, Clock::time_point bound) : fd(socket), until(bound) {}
    Peer(Peer&& other) noexcept { *this = std::move(other); }
    Peer& operator=(Peer&& other) noexcept {
        if (this != &other) {
            close_fd(fd);
            fd = std::exchange(other.fd, -1);
            stage = other.stage;
            until = other.until;
            request = std::move(other.request);
            reply = std::move(other.reply);
            sent = other.sent;
            dropped = other.dropped;
            last = other.last;
        }
        return *this;
    }
    ~Peer() { close_fd(fd); }

    bool open() const { return fd >= 0; }
    bool idle() const { return stage != Stage::Writing; }

    // Reads what has arrived; true once the request is whole by the limits.
    bool read_some(const ServeLimits& limits) {
        char buf[4096];
        while (true) {
            if (reached(request.bytes, limits.until)) {
                request.end = Received::End::Complete;
                return true;
            }
            if (request.bytes.size() >= limits.max_bytes) {
                request.end = Received::End::Full;
                return true;
            }
            ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limits.max_bytes - request.bytes.size()), 0);
            if (n > 0) {
                request.bytes.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                request.end = Received::End::Closed;
                return true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;
            } else if (errno != EINTR) {
                request.end = Received::End::Failed;
                request.error_text = errno_text(errno);
                return true;
            }
        }
    }

    // Sends what the socket takes; once all is out, our side is shut and the
    // connection lingers.
    void write_some() {
        while (sent < reply.size()) {
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                close_fd(fd);
                return;
            }
        }
        ::shutdown(fd, SHUT_WR);
        stage = Stage::Lingering;
        until = Clock::now() + kLingerFor;
    }

    // Drops what the peer still sends until it ends its side.
    void drain() {
        char buf[4096];
        while (dropped < kLingerBytes) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                dropped += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close_fd(fd);
    }
};

}  // namespace

CliResult<bool> serve(Listener& listener, const ServeLimits& limits, Clock::time_point deadline,
                      const std::function<Served(const Received&)>& judge, std::chrono::milliseconds tick,
                      const std::function<void()>& between) {
    if (listener.fd_ < 0) return CliError("the listener is closed");
    std::vector<Peer> peers;  // in the order they were accepted
    bool finishing = false;   // a last reply is on its way: nothing more is taken
    bool finished = false;

    auto close_peer = [&](Peer& p) {
        close_fd(p.fd);
        if (p.last) finished = true;
    };
    // A whole request: judged, then answered or closed.
    auto answer = [&](Peer& p) {
        // Once the last reply is chosen, no other request is judged.
        if (finishing || p.request.end == Received::End::Failed || p.request.bytes.empty()) return close_peer(p);
        Served served = judge(p.request);
        if (!served.reply) return close_peer(p);
        p.stage = Peer::Stage::Writing;
        p.reply = std::move(*served.reply);
        p.until = Clock::now() + limits.reply_wait;
        p.last = served.last;
        if (served.last) finishing = true;
        p.write_some();
        if (!p.open()) close_peer(p);
    };

    while (true) {
        if (finishing) {
            for (auto& p : peers)
                if (p.open() && p.stage == Peer::Stage::Reading) close_peer(p);
        }
        std::erase_if(peers, [](const Peer& p) { return !p.open(); });
        if (finished) return true;
        auto now = Clock::now();
        if (!finishing && now >= deadline) return false;

        if (between) between();

        // One wait for everything: the listener while there is room (or an
        // idle connection to make room), and every connection's next step.
        const bool taking = !finishing && (peers.size() < limits.max_open ||
                                           std::any_of(peers.begin(), peers.end(), [](const Peer& p) { return p.idle(); }));
        std::vector<pollfd> fds;
        fds.reserve(peers.size() + 1);
        fds.push_back(pollfd{taking ? listener.fd_ : -1, POLLIN, 0});
        Clock::time_point wake = now + tick;
        if (!finishing) wake = std::min(wake, deadline);
        for (const auto& p : peers) {
            fds.push_back(pollfd{p.fd, static_cast<short>(p.stage == Peer::Stage::Writing ? POLLOUT : POLLIN), 0});
            wake = std::min(wake, p.until);
        }
        int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), millis_until(wake));
        if (ready < 0 && errno != EINTR) return CliError(errno_text(errno));

        now = Clock::now();
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& p = peers[i];
            const short got = ready > 0 ? fds[i + 1].revents : 0;
            if (got != 0) {
                switch (p.stage) {
                    case Peer::Stage::Reading:
                        if (p.read_some(limits)) answer(p);
                        break;
                    case Peer::Stage::Writing:
                        p.write_some();
                        if (!p.open()) close_peer(p);
                        break;
                    case Peer::Stage::Lingering:
                        p.drain();
                        if (!p.open()) close_peer(p);
                        break;
                }
            }
            if (p.open() && now >= p.until) {
                if (p.stage == Peer::Stage::Reading) {
                    p.request.end = Received::End::TimedOut;
                    answer(p);
                } else {
                    close_peer(p);
                }
            }
        }

        if (ready <= 0 || finishing || (fds[0].revents & POLLIN) == 0) continue;
        // Every connection already waiting is taken now; past the limit the
        // oldest idle one makes room.
        while (!finishing) {
            int c = ::accept4(listener.fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return CliError(errno_text(errno));
            }
            std::erase_if(peers, [](const Peer& p) { return !p.open(); });
            peers.emplace_back(c, Clock::now() + limits.request_wait);
            if (peers.size() > limits.max_open) {
                // The new one itself when every other is busy replying.
                auto oldest = std::find_if(peers.begin(), peers.end(), [](const Peer& p) { return p.idle(); });
                const bool itself = oldest + 1 == peers.end();
                close_peer(*oldest);
                peers.erase(oldest);
                if (itself) continue;
            }
            // Its request may be there already.
            Peer& p = peers.back();
            if (p.read_some(limits)) answer(p);
        }
    }
}

std::string request_line(std::string_view bytes) {
    auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return lossy_utf8(line);
}

}  // namespace cli::sys::socket_server
