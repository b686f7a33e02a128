// A machine whose databases the test decides: the five ports discovery
// probes are held (a connection there is refused until the test forwards one
// to a fixture cluster) and the fake `docker` is first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_docker.hpp"
#include "pg_fixture.hpp"
#include "ports.hpp"
#include "run.hpp"

namespace dbtest {

class LocalDatabases : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint16_t port : {5432, 3306, 3307, 6379, 27017}) {
            std::string why;
            auto held = testsupport::PortForward::hold(port, &why);
            if (!held) GTEST_SKIP() << "skipped: port " << port << ": " << why;
            held_[port] = std::move(held);
        }
        docker_.install(options_);
        options_.env["STUDIO_CONNECTIONS_FILE"] = connections_file().string();
    }

    // Lets `port` answer as the fixture cluster of that name.
    void serve(std::uint16_t port, const char* cluster) {
        auto c = testsupport::pg_cluster(cluster);
        ASSERT_TRUE(c) << "the " << cluster << " cluster is not running (run through ctest)";
        held_.at(port)->forward_to(c->port);
    }

    std::filesystem::path connections_file() const { return sandbox_.home() / "studio" / "connections.json"; }

    testsupport::RunResult run(const std::vector<std::string>& args) const { return sandbox_.run(args, options_); }

    testsupport::Sandbox sandbox_;
    testsupport::FakeDocker docker_;
    testsupport::RunOptions options_;
    std::map<std::uint16_t, std::unique_ptr<testsupport::PortForward>> held_;
};

// A loopback port that accepts connections for as long as it lives.
class Listening {
public:
    Listening() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        port_ = ntohs(addr.sin_port);
    }
    ~Listening() { ::close(fd_); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

inline std::string closed() { return std::to_string(testsupport::closed_port()); }

// A PostgreSQL server as far as a client's first steps: it takes the startup
// message, asks for the password in clear, and keeps whatever the client
// sends after that until it leaves. Nobody is ever let in.
class PasswordTrap {
public:
    PasswordTrap() {
        if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
        thread_ = std::thread([this] { serve(); });
    }
    ~PasswordTrap() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : stop_) ::close(fd);
    }
    PasswordTrap(const PasswordTrap&) = delete;
    PasswordTrap& operator=(const PasswordTrap&) = delete;

    std::uint16_t port() const { return listening_.port(); }
    int startups() const { return startups_; }
    // Everything clients sent after being asked for their password.
    std::string after_the_question() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return after_;
    }

private:
    // Bytes until `want` are there, the client leaves, or 5 s pass.
    static std::string read_some(int fd, std::size_t want) {
        std::string out;
        char buf[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < want && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    void serve() {
        while (true) {
            pollfd fds[2] = {{listening_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return;
            const int client = ::accept4(listening_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const std::string length = read_some(client, 4);
            if (length.size() == 4) {
                const std::size_t total = (static_cast<unsigned char>(length[0]) << 24u) |
                                          (static_cast<unsigned char>(length[1]) << 16u) |
                                          (static_cast<unsigned char>(length[2]) << 8u) |
                                          static_cast<unsigned char>(length[3]);
                if (total >= 8 && total < 10000 && read_some(client, total - 4).size() == total - 4) {
                    ++startups_;
                    // AuthenticationCleartextPassword.
                    const char question[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
                    (void)!::send(client, question, sizeof question, MSG_NOSIGNAL);
                    // The password message whole, by its length, so it is
                    // kept before the client can give up and be answered.
                    std::string answer = read_some(client, 5);
                    if (answer.size() == 5) {
                        const std::size_t size = (static_cast<unsigned char>(answer[1]) << 24u) |
                                                 (static_cast<unsigned char>(answer[2]) << 16u) |
                                                 (static_cast<unsigned char>(answer[3]) << 8u) |
                                                 static_cast<unsigned char>(answer[4]);
                        if (size >= 4 && size < 10000) answer += read_some(client, size - 4);
                    }
                    std::lock_guard<std::mutex> hold(mutex_);
                    after_ += answer;
                }
            }
            ::close(client);
        }
    }

    Listening listening_;
    int stop_[2] = {-1, -1};
    std::atomic<int> startups_{0};
    mutable std::mutex mutex_;
    std::string after_;
    std::thread thread_;
};

// `count` redis containers for the fake docker's `ps`, published on
// consecutive ports from `first_port` (where nothing need listen), and
// their candidate ids.
struct Containers {
    std::string ps;
    std::vector<std::string> ids;
};

inline Containers redis_containers(int first_port, int count) {
    Containers made;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::string published = std::to_string(first_port + i);
        made.ps += "r" + n + "|redis:7|cache" + n + "|127.0.0.1:" + published + "->6379/tcp\n";
        made.ids.push_back("docker-cache" + n + "-" + published);
    }
    return made;
}

}  // namespace dbtest
