// One accepted connection as the HTTP layer reads it. It keeps the bytes of
// the current request exactly as they arrived (the parsed form loses header
// order and the raw target), can be dropped without an answer, and gives up
// waiting as soon as the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <httplib.h>

namespace platform_sim {

class Connection final : public httplib::Stream {
public:
    Connection(socket_t sock, const std::atomic<bool>& stopping, std::chrono::milliseconds read_timeout,
               std::chrono::milliseconds write_timeout);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock_; }

    // Waits for the first byte of another request on a kept-alive connection.
    bool await_next_request(std::chrono::milliseconds keep_alive);
    void begin_request() { consumed_.clear(); }
    const std::string& consumed() const { return consumed_; }  // bytes of this request so far

    // The client closed its end (or the connection broke); a request it
    // already sent on it does not count as leaving.
    bool peer_gone() const;

    // Closes the connection at once; nothing more is sent.
    void abort();
    bool aborted() const { return aborted_; }

    // The connection whose request this thread is serving, if any.
    static Connection* current();
    static void set_current(Connection* connection);

private:
    bool wait_for(short events, std::chrono::milliseconds timeout) const;

    socket_t sock_;
    const std::atomic<bool>& stopping_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string consumed_;
    bool aborted_ = false;
};

}  // namespace platform_sim
