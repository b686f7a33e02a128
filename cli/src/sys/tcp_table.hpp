// The system's TCP sockets as /proc/net/tcp and /proc/net/tcp6 list them:
// which process holds which listener, and whose socket is at the other end
// of a loopback connection. The kernel writes these files; they are read
// afresh on every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sys/socket_server.hpp"

namespace cli::sys::tcp_table {

// One line of either file.
struct Row {
    int family = 0;  // AF_INET for tcp, AF_INET6 for tcp6
    // As the kernel holds them: an IPv4 address in the first 4 bytes.
    std::array<unsigned char, 16> local{};
    std::uint16_t local_port = 0;
    std::array<unsigned char, 16> remote{};
    std::uint16_t remote_port = 0;
    unsigned state = 0;
    std::uint32_t uid = 0;
    // 0 when no process holds the socket any more (a closed end lingering
    // in the kernel, whose uid column then says nothing).
    std::uint64_t inode = 0;
};

constexpr unsigned kListening = 0x0A;

// The rows of one file's text; a line that does not read as a row (the
// heading) is skipped.
std::vector<Row> parse(std::string_view text, int family);

// The rows of both files, of those that could be read.
std::vector<Row> read_both();

// The owner of the socket at the far end of a loopback connection we hold:
// the uid of the one row whose local end is `peer` and whose remote end is
// `us`, an IPv4 end and its IPv4-mapped IPv6 form counting as the same.
// nullopt when no process holds such a socket or the files cannot be read.
std::optional<std::uint32_t> peer_owner(const socket_server::Address& peer, const socket_server::Address& us);

}  // namespace cli::sys::tcp_table
