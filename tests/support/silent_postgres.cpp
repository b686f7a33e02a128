/*
 * Speaks just enough of the PostgreSQL wire protocol to bring clients through login, then swallows
 * their queries. One background thread polls the listener, the client sockets and a stop pipe
 * together; received bytes gather in each session until take() can cut whole messages from them.
 * The thread reports to the test through two counters under a mutex, and a condition variable
 * wakes the waiting methods when either grows.
 */
#include "silent_postgres.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

namespace {

// The protocol sends integers in network byte order, so 77 goes out as the bytes 00 00 00 4d.
void put_int32(std::string& out, std::uint32_t value) {
    const std::uint32_t net = htonl(value);
    out.append(reinterpret_cast<const char*>(&net), 4);
}

// The caller checks first that four bytes exist from `at`; memcpy copes with an unaligned offset
// such as 1.
std::uint32_t int32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t net = 0;
    std::memcpy(&net, bytes.data() + at, 4);
    return ntohl(net);
}

// A typed backend message: its type byte, its length (itself included) and its body.
std::string message(char type, const std::string& body) {
    std::string out(1, type);
    // The length leaves out the type byte: the one-byte body "I" gives 5, in a message of six
    // bytes.
    put_int32(out, static_cast<std::uint32_t>(body.size() + 4));
    return out + body;
}

std::string logged_in() {
    std::string out = message('R', std::string(4, '\0'));  // AuthenticationOk
    for (auto [name, value] : {std::pair{"server_version", "16.0"}, {"server_encoding", "UTF8"},
                               {"client_encoding", "UTF8"}, {"DateStyle", "ISO, MDY"},
                               {"standard_conforming_strings", "on"}, {"integer_datetimes", "on"}})
        out += message('S', std::string(name) + '\0' + value + '\0');
    std::string key;
    put_int32(key, 4242);
    put_int32(key, 77);
    out += message('K', key);
    return out + message('Z', "I");
}

constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssRequest = 80877104;

struct Session {
    int fd = -1;
    std::string in;
    bool in_use = false;  // logged in
    bool silent = false;  // its query came
};

void send_all(int fd, const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
        // MSG_NOSIGNAL makes a write to a client that has left return an error; a SIGPIPE would
        // end the test process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Takes what the client sent so far; true when a query has come.
bool take(Session& s) {
    while (!s.silent) {
        if (!s.in_use) {
            // Before login a message has no type byte: it starts with its length, which counts
            // itself, and a four-byte code.
            if (s.in.size() < 8) return false;
            const std::uint32_t length = int32_at(s.in, 0);
            if (s.in.size() < length) return false;
            const std::uint32_t code = int32_at(s.in, 4);
            s.in.erase(0, length);
            if (code == kSslRequest || code == kGssRequest) {
                // After this refusal the client may send a plain startup message on the same
                // connection, so the session stays in its first state.
                send_all(s.fd, "N");  // neither is spoken here
                continue;
            }
            send_all(s.fd, logged_in());
            s.in_use = true;
            continue;
        }
        if (s.in.size() < 5) return false;
        // The type byte comes on top of the length: a length of 9 takes 10 bytes from the buffer.
        const std::uint32_t length = int32_at(s.in, 1);
        if (s.in.size() < 1 + static_cast<std::size_t>(length)) return false;
        const char type = s.in[0];
        s.in.erase(0, 1 + length);
        // Only a simple query ends the loop; a message of another type is dropped without a reply.
        if (type == 'Q') {
            s.silent = true;
            return true;
        }
    }
    return false;
}

}  // namespace

SilentPostgres::SilentPostgres() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero, so the kernel picks a free one, which getsockname() reads back below.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 256) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "the silent server cannot listen: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

SilentPostgres::~SilentPostgres() {
    // Closing the writing end wakes the poll in loop() through a hang-up on stop_[0]. The join
    // comes before the other descriptors are closed because the thread still uses them.
    if (stop_[1] >= 0) ::close(stop_[1]);
    if (thread_.joinable()) thread_.join();
    if (stop_[0] >= 0) ::close(stop_[0]);
    ::close(listener_);
}

bool SilentPostgres::queries_reach(int count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, bound, [&] { return queries_ >= count; });
}

bool SilentPostgres::clients_ended_reach(int count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, bound, [&] { return ended_ >= count; });
}

void SilentPostgres::loop() {
    std::vector<Session> sessions;
    while (true) {
        // Session i sits at index i + 2. Sessions are removed and added only after the pass over
        // them, so this mapping holds for the whole round.
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& s : sessions) fds.push_back({s.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (fds[i + 2].revents == 0) continue;
            Session& s = sessions[i];
            char buf[4096];
            ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(s.fd);
                // Only marked here, since erasing the session now would shift those still to be
                // visited.
                s.fd = -1;
                std::lock_guard<std::mutex> hold(mutex_);
                ++ended_;
                changed_.notify_all();
                continue;
            }
            if (s.silent) continue;  // what follows the query is left unanswered too
            s.in.append(buf, static_cast<std::size_t>(n));
            if (take(s)) {
                std::lock_guard<std::mutex> hold(mutex_);
                ++queries_;
                changed_.notify_all();
            }
        }
        std::erase_if(sessions, [](const Session& s) { return s.fd < 0; });
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) sessions.emplace_back().fd = c;
        }
    }
    for (auto& s : sessions) ::close(s.fd);
}

}  // namespace testsupport
