/*
 * Carries HTTP bytes over one socket so that waiting ends early when the server stops or the
 * connection is aborted. Reads fill a small buffer with one recv and hand it out in pieces,
 * recording what was handed out; writes loop until everything is sent. Both wait in wait_for,
 * which polls in short slices and checks the shared stop flag between them. begin_request empties
 * the record, so it has to run before the first read of a new request.
 */
#include "connection.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace platform_sim {
namespace {

thread_local Connection* current_connection = nullptr;

// Short slices so that a stopping server is noticed quickly.
constexpr std::chrono::milliseconds kSlice{10};

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps the caller's value.
void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

}  // namespace

// The stop flag is held by reference, so it must outlive the connection. Nothing in the class
// closes sock; that stays with the caller.
Connection::Connection(socket_t sock, const std::atomic<bool>& stopping, std::chrono::milliseconds read_timeout,
                       std::chrono::milliseconds write_timeout)
    : sock_(sock), stopping_(stopping), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

Connection* Connection::current() { return current_connection; }
void Connection::set_current(Connection* connection) { current_connection = connection; }

// The deadline is fixed once, so interrupted or sliced polls do not extend it: 25 ms becomes polls
// of about 10, 10 and the rest. False covers timeout, stop, abort and poll failure alike, and a
// zero timeout gives false without polling.
bool Connection::wait_for(short events, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!aborted_ && !stopping_.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{sock_, events, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (ready > 0) return true;  // readiness, hang-up or error: the next call reports which
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// Buffered bytes count first, because poll sees only what is still in the socket.
bool Connection::is_readable() const { return begin_ < end_ || wait_for(POLLIN, read_timeout_); }

bool Connection::is_writable() const { return !aborted_ && wait_for(POLLOUT, write_timeout_); }

// Returns 0 when the peer has closed its end and -1 on abort, stop, timeout or a socket error.
ssize_t Connection::read(char* ptr, size_t size) {
    if (aborted_) return -1;
    if (begin_ == end_) {
        if (!wait_for(POLLIN, read_timeout_)) return -1;
        ssize_t got;
        do {
            got = ::recv(sock_, buffer_, sizeof buffer_, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return got;
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
    }
    auto count = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, count);
    // Only bytes handed out are recorded. If one recv also brought the start of a following
    // request, that part stays in the buffer and out of this request's record.
    consumed_.append(buffer_ + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
}

// Gives the full size or -1, never a partial count; some bytes may already have gone out before a
// -1. The timeout applies to each wait, not to the whole write.
ssize_t Connection::write(const char* ptr, size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (aborted_ || !wait_for(POLLOUT, write_timeout_)) return -1;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        auto sent = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        done += static_cast<std::size_t>(sent);
    }
    return static_cast<ssize_t>(size);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
}

// Reads nothing itself; a request already sitting in the buffer makes it return at once.
bool Connection::await_next_request(std::chrono::milliseconds keep_alive) {
    return begin_ < end_ || wait_for(POLLIN, keep_alive);
}

bool Connection::peer_gone() const {
    if (aborted_) return true;
    pollfd pfd{sock_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&pfd, 1, 0) <= 0) return false;
    if (pfd.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
    // Peeking leaves the byte in the socket for the next read; a result of 0 means end of stream.
    char byte;
    return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The flag makes later reads and writes fail. shutdown ends traffic both ways but leaves the
// descriptor open.
void Connection::abort() {
    aborted_ = true;
    ::shutdown(sock_, SHUT_RDWR);
}

}  // namespace platform_sim
