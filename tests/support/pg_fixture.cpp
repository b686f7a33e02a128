/*
 * Reads a cluster's port and superuser from a fixture file, and relays loopback connections to a
 * port chosen later. hold() reserves the port and forward_to() starts one accepting thread, which
 * starts a pump thread for each connection. The threads share a stop pipe that the destructor
 * closes to end them.
 */
#include "pg_fixture.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

std::optional<PgCluster> pg_cluster(const std::string& name) {
    std::ifstream in(std::string(OLVY_PG_FIXTURES) + "/" + name + ".env");
    PgCluster c;
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests for a prefix: "PORT=5432" matches and substr(5) leaves
        // "5432". Port 0 means no such line was found, which is also the outcome for a missing
        // file.
        if (line.rfind("PORT=", 0) == 0) c.port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        if (line.rfind("SUPERUSER=", 0) == 0) c.superuser = line.substr(10);
    }
    if (c.port == 0) return std::nullopt;
    return c;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// Binds without listening, so nobody else can take the port while connections to it are still
// refused until forward_to().
std::unique_ptr<PortForward> PortForward::hold(std::uint16_t port, std::string* why) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // A connection of an earlier test in TIME_WAIT must not keep us out.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (why) *why = "127.0.0.1:" + std::to_string(port) + " is taken (" + std::strerror(errno) + ")";
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<PortForward>(new PortForward(fd));
}

void PortForward::forward_to(std::uint16_t target) {
    // Set before the thread starts, because the pumps read it without a lock.
    target_ = target;
    if (::listen(fd_, 16) != 0) return;
    acceptor_ = std::thread([this] { accept_loop(); });
}

PortForward::PortForward(int fd) : fd_(fd) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

PortForward::~PortForward() {
    // Nothing is ever written to or read from this pipe; closing its write end raises a hang-up
    // that stays visible to all the polling threads.
    if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);  // wakes every loop
    // The acceptor ends first, so no pump can be added while the list is being joined.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : pumps_) t.join();
    }
    if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
    ::close(fd_);
}

void PortForward::accept_loop() {
    while (true) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        // An interrupted poll leaves no events set and comes through here to poll again.
        if (!(p[0].revents & POLLIN)) continue;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        pumps_.emplace_back([this, client] { pump(client); });
    }
}

// Copies both ways until either side ends or the forward is dropped.
void PortForward::pump(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    // When the target refuses, the client's connection is closed as well, so it sees an end rather
    // than a hang.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        return;
    }
    char buf[16384];
    bool open = true;
    while (open) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
        if (p[2].revents) break;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors count too; the read below then returns 0 or less and closes both
            // sides.
            if (!p[i].revents) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                open = false;
                break;
            }
            int to = i == 0 ? server : client;
            for (ssize_t done = 0; done < n;) {
                // send may accept only part of the buffer. MSG_NOSIGNAL turns a closed peer into
                // an error return, where SIGPIPE would by default end the test process.
                ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                done += w;
            }
        }
    }
    ::close(server);
    ::close(client);
}

}  // namespace testsupport
