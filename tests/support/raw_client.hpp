// A plain client connection to one of our loopback listeners: exact bytes
// out, whatever comes back, and when the other side closed.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

class Client {
public:
    // Connects to `host` (an IPv4 or IPv6 literal of this machine) at `port`.
    explicit Client(int port, const std::string& host = "127.0.0.1");
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    // Sends every byte (a failure, such as a reset, is ignored).
    void send(const std::string& bytes);
    void end_sending();
    // Drops the connection without reading what came.
    void close();
    // Drops it with a reset instead of an orderly end.
    void reset();
    // What the listener sends until it closes; `closed` is false on a time-out.
    std::string read_all(bool& closed, std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
    // Sends the request and reads the whole reply, expecting the listener to
    // close after it.
    std::string exchange(const std::string& request);

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace testsupport
