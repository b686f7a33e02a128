// A machine whose databases the test decides: the five ports discovery
// probes are held (a connection there is refused until the test forwards one
// to a fixture cluster) and the fake `docker` is first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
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
