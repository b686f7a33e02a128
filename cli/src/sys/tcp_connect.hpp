// Outgoing TCP connections with a bound on how long the connect may take:
// reachability probes of local ports and small loopback clients. Nothing
// here resolves names; callers that accept a host name resolve it first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "error.hpp"
#include "sys/socket_server.hpp"

namespace cli::sys::tcp_connect {

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Reads host and port as a socket address: an IPv4 literal ("127.0.0.1") or
// a bracketed IPv6 literal ("[::1]"). Anything else, a host name or an
// unbracketed IPv6 address included, gives nullopt.
std::optional<Endpoint> parse_literal(const std::string& host, std::uint16_t port);

// Connects within `timeout`. The connection is non-blocking, like accepted
// ones. Errors carry the system's reason, or "connection timed out".
CliResult<socket_server::Connection> connect_within(const Endpoint& endpoint, std::chrono::milliseconds timeout);

// Whether a connection to the literal address opens within `timeout`; it is
// closed at once and nothing is sent. A host that is not a literal gives
// false without any traffic.
bool connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace cli::sys::tcp_connect
