// A PostgreSQL server that lets every client in and then says nothing more:
// it answers the startup message as a server that needs no password would
// (AuthenticationOk, a few ParameterStatus, BackendKeyData, ReadyForQuery),
// takes the first query and never answers it, holding the connection until
// the client ends it or the stub is dropped. A database behind a stalled
// link looks like this to a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace testsupport {

class SilentPostgres {
public:
    // Listens on a free port of 127.0.0.1.
    SilentPostgres();
    ~SilentPostgres();
    SilentPostgres(const SilentPostgres&) = delete;
    SilentPostgres& operator=(const SilentPostgres&) = delete;

    std::uint16_t port() const { return port_; }
    // Whether `count` queries have come (and gone unanswered) within `bound`.
    bool queries_reach(int count, std::chrono::milliseconds bound);
    // Whether `count` clients have ended their connections within `bound`.
    bool clients_ended_reach(int count, std::chrono::milliseconds bound);

private:
    void loop();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    int queries_ = 0;
    int ended_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
