// The PostgreSQL clusters that CTest starts for the database tests
// (scripts/pg-cluster.sh, fixtures in tests/CMakeLists.txt), and a way to
// put one of them on another loopback port, such as the fixed 5432 that
// discovery probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct PgCluster {
    std::uint16_t port = 0;
    std::string superuser;
};

// The running fixture cluster of that name ("main", "names", "admin"), or
// nullopt when its state file is missing (the test runs outside CTest).
std::optional<PgCluster> pg_cluster(const std::string& name);

// The one role of the "main" cluster that must give its password.
inline constexpr const char* kPgPasswordRole = "olvy_pw";
inline constexpr const char* kPgPassword = "pw-for-olvy";

// Holds a port on 127.0.0.1: bound without listening, so a connect there
// is refused, until forward_to makes it pass every connection on to
// another loopback port.
class PortForward {
public:
    // Null when the port is taken, with the reason in `why`.
    static std::unique_ptr<PortForward> hold(std::uint16_t port, std::string* why);
    // Starts listening; once only.
    void forward_to(std::uint16_t target);
    ~PortForward();
    PortForward(const PortForward&) = delete;
    PortForward& operator=(const PortForward&) = delete;

private:
    explicit PortForward(int fd);
    void accept_loop();
    void pump(int client);

    int fd_ = -1;
    std::uint16_t target_ = 0;
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

}  // namespace testsupport
