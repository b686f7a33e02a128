#include "sys/tcp_table.hpp"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "sys/read_file.hpp"

namespace cli::sys::tcp_table {

namespace {

// The kernel prints an address as 32-bit words in the machine's own byte
// order, so reading each word back as a number and storing it restores the
// bytes.
bool read_address(std::string_view hex, unsigned char* bytes) {
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        std::uint32_t value = 0;
        for (char c : hex.substr(word * 8, 8)) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return false;
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        std::memcpy(bytes + word * 4, &value, 4);
    }
    return true;
}

// An end as IPv6 bytes and a port, an IPv4 address in its mapped form, so
// that an IPv6 socket's view of an IPv4 peer compares alike.
struct End {
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const End&) const = default;
};

std::array<unsigned char, 16> mapped(int family, const unsigned char* bytes) {
    std::array<unsigned char, 16> out{};
    if (family == AF_INET6) {
        std::memcpy(out.data(), bytes, 16);
    } else {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, bytes, 4);
    }
    return out;
}

std::optional<End> end_of(const socket_server::Address& address) {
    if (address.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address.get());
        return End{mapped(AF_INET, reinterpret_cast<const unsigned char*>(&v4->sin_addr)), ntohs(v4->sin_port)};
    }
    if (address.family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.get());
        return End{mapped(AF_INET6, v6->sin6_addr.s6_addr), ntohs(v6->sin6_port)};
    }
    return std::nullopt;
}

}  // namespace

std::vector<Row> parse(std::string_view text, int family) {
    std::vector<Row> out;
    const std::size_t hex_length = family == AF_INET ? 8 : 32;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        char local[40] = {}, remote[40] = {};
        unsigned local_port = 0, remote_port = 0, state = 0, uid = 0;
        unsigned long long inode = 0;
        // sl local:port remote:port st tx:rx tr:when retransmits uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %39[0-9A-F]:%x %39[0-9A-F]:%x %x %*s %*s %*s %u %*s %llu", local,
                        &local_port, remote, &remote_port, &state, &uid, &inode) != 7)
            continue;
        if (std::strlen(local) != hex_length || std::strlen(remote) != hex_length || local_port > 0xFFFF ||
            remote_port > 0xFFFF)
            continue;
        Row row;
        row.family = family;
        row.local_port = static_cast<std::uint16_t>(local_port);
        row.remote_port = static_cast<std::uint16_t>(remote_port);
        row.state = state;
        row.uid = uid;
        row.inode = inode;
        if (read_address(local, row.local.data()) && read_address(remote, row.remote.data())) out.push_back(row);
    }
    return out;
}

std::vector<Row> read_both() {
    std::vector<Row> out;
    for (const auto& [file, family] : {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
        std::string text;
        if (read_whole_file(file, text)) continue;
        std::vector<Row> rows = parse(text, family);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

std::optional<std::uint32_t> peer_owner(const socket_server::Address& peer, const socket_server::Address& us) {
    const auto their_end = end_of(peer);
    const auto our_end = end_of(us);
    if (!their_end || !our_end) return std::nullopt;
    for (const Row& row : read_both()) {
        if (End{mapped(row.family, row.local.data()), row.local_port} != *their_end ||
            End{mapped(row.family, row.remote.data()), row.remote_port} != *our_end)
            continue;
        // A four-tuple names one connection; an end no process holds any
        // more tells no owner.
        if (row.inode == 0) return std::nullopt;
        return row.uid;
    }
    return std::nullopt;
}

}  // namespace cli::sys::tcp_table
