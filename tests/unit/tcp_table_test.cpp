/*
 * Checks the parsing of the kernel's TCP socket tables and the lookup of the user who owns the far
 * end of a connection. The parsing test builds table text from readable addresses and compares the
 * resulting rows with the same addresses in binary form, so it needs no real sockets. The lookup
 * test opens loopback connections within this process and expects its own effective user as their
 * owner. Both ends have to stay open until the lookup is done, because it relies on the kernel's
 * live rows.
 */
#include "sys/tcp_table.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcp_table = cli::sys::tcp_table;
using cli::sys::socket_server::Address;

namespace {

// An address as the kernel prints it: 32-bit words in this machine's order.
std::string kernel_hex(const char* literal) {
    // IPv4 is tried first and gives one word, IPv6 gives four. A text that is neither records a
    // test failure, but a string is still returned.
    unsigned char bytes[16] = {};
    const bool v4 = ::inet_pton(AF_INET, literal, bytes) == 1;
    if (!v4 && ::inet_pton(AF_INET6, literal, bytes) != 1) ADD_FAILURE() << literal;
    std::string out;
    for (int word = 0; word < (v4 ? 1 : 4); ++word) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + word * 4, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", value);
        out += text;
    }
    return out;
}

// Network-order bytes, unlike kernel_hex. An IPv4 address fills the first four and leaves the
// other twelve zero, and parsed rows must match that padding too, as whole arrays are compared.
std::array<unsigned char, 16> bytes_of(const char* literal) {
    std::array<unsigned char, 16> out{};
    if (::inet_pton(AF_INET, literal, out.data()) != 1) ::inet_pton(AF_INET6, literal, out.data());
    return out;
}

std::string row_text(int sl, const char* local, unsigned local_port, const char* remote, unsigned remote_port,
                     unsigned state, unsigned uid, unsigned long long inode) {
    char text[512];
    // Ports and state are printed in hexadecimal, uid and inode in decimal: port 43117 becomes
    // A86D. The kernel_hex temporaries live until the call ends, so their c_str pointers stay
    // valid.
    std::snprintf(text, sizeof text,
                  "%4d: %s:%04X %s:%04X %02X 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  sl, kernel_hex(local).c_str(), local_port, kernel_hex(remote).c_str(), remote_port, state, uid, inode);
    return text;
}

}  // namespace

TEST(TcpTable, ReadsRowsOfBothFiles) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
        row_text(0, "127.0.0.1", 43117, "0.0.0.0", 0, 0x0A, 0, 1001) +
        row_text(1, "127.0.0.1", 50000, "127.0.0.1", 43117, 0x01, 65534, 1002) +
        // A closed end lingering in the kernel: no inode, no owner.
        row_text(2, "127.0.0.1", 50001, "127.0.0.1", 43117, 0x06, 0, 0) +
        "   3: 0100007F:ZZZZ garbage\n" + "   4: 0100007F00:1F90 00000000:0000 0A\n";
    const auto rows = tcp_table::parse(v4, AF_INET);
    // Five rows go in and three come out: the row with a non-hex port and the one with a ten-digit
    // address are dropped without losing the others. ASSERT stops the test before a missing row is
    // indexed.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].family, AF_INET);
    EXPECT_EQ(rows[0].local, bytes_of("127.0.0.1"));
    EXPECT_EQ(rows[0].local_port, 43117);
    EXPECT_EQ(rows[0].remote, bytes_of("0.0.0.0"));
    EXPECT_EQ(rows[0].state, tcp_table::kListening);
    EXPECT_EQ(rows[0].inode, 1001u);
    EXPECT_EQ(rows[1].local_port, 50000);
    EXPECT_EQ(rows[1].remote, bytes_of("127.0.0.1"));
    EXPECT_EQ(rows[1].remote_port, 43117);
    EXPECT_EQ(rows[1].state, 1u);
    EXPECT_EQ(rows[1].uid, 65534u);
    EXPECT_EQ(rows[2].inode, 0u);

    const std::string v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n" +
        row_text(0, "::1", 43117, "::", 0, 0x0A, 1000, 2001) +
        row_text(1, "::ffff:127.0.0.1", 50002, "::ffff:127.0.0.1", 43117, 0x01, 1000, 2002) +
        // An IPv4 address where the file has IPv6 ones.
        row_text(2, "127.0.0.1", 50003, "127.0.0.1", 43117, 0x01, 1000, 2003);
    const auto rows6 = tcp_table::parse(v6, AF_INET6);
    // The third row's addresses have 8 hex digits where an IPv6 table needs 32, so it is skipped.
    ASSERT_EQ(rows6.size(), 2u);
    EXPECT_EQ(rows6[0].family, AF_INET6);
    EXPECT_EQ(rows6[0].local, bytes_of("::1"));
    EXPECT_EQ(rows6[0].uid, 1000u);
    // A mapped address is kept in its full 16-byte form, not reduced to IPv4.
    EXPECT_EQ(rows6[1].local, bytes_of("::ffff:127.0.0.1"));
    EXPECT_EQ(rows6[1].remote, bytes_of("::ffff:127.0.0.1"));
    EXPECT_EQ(rows6[1].local_port, 50002);
    EXPECT_EQ(rows6[1].inode, 2002u);

    EXPECT_TRUE(tcp_table::parse("", AF_INET).empty());
    EXPECT_TRUE(tcp_table::parse("no line feed at all", AF_INET6).empty());
}

namespace {

Address local_of(int fd) {
    Address a;
    // getsockname reads the length as the room available and then overwrites it with the size of
    // the address.
    a.length = sizeof a.storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
    return a;
}

}  // namespace

// The owner of a connection's far end, from the kernel's own rows: an IPv4
// client, and an IPv6 one reaching the IPv4 listener at its mapped address.
TEST(TcpTable, PeerOwnerOfALiveConnection) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const Address ours = local_of(listener);
    const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(ours.get())->sin_port);

    for (const char* from : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(from);
        // A colon appears in the IPv6 text alone, so it selects the socket family.
        const bool v6 = std::strchr(from, ':') != nullptr;
        const int client = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 && v6) continue;  // no IPv6 sockets on this machine
        ASSERT_GE(client, 0);
        sockaddr_storage to{};
        socklen_t to_length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, from, &a->sin6_addr);
            to_length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, from, &a->sin_addr);
            to_length = sizeof *a;
        }
        // This blocking connect returns before accept is called, since the backlog of 4 has room;
        // one thread can therefore play both ends.
        if (::connect(client, reinterpret_cast<sockaddr*>(&to), to_length) != 0) {
            ::close(client);
            // An IPv6 socket may exist while mapped addresses are unusable, so that case is
            // skipped; an IPv4 failure is a real one.
            if (v6) continue;
            FAIL() << "connect failed";
        }
        Address peer;
        peer.length = sizeof peer.storage;
        // The listener is an IPv4 socket, so `peer` arrives as an IPv4 address even for the IPv6
        // client, whose own row is in the IPv6 table under mapped addresses. The lookup has to
        // bridge the two forms.
        const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(tcp_table::peer_owner(peer, ours), ::geteuid());
        // An end of no connection to us has no owner.
        Address stranger = peer;
        // Flipping the lowest bit of the port gives a neighbour that always differs and still fits
        // 16 bits: 50000 becomes 50001, and 50001 becomes 50000. The address is unchanged, so the
        // port alone must rule out a match.
        auto* stranger_port = stranger.family() == AF_INET6 ? &reinterpret_cast<sockaddr_in6*>(&stranger.storage)->sin6_port
                                 : &reinterpret_cast<sockaddr_in*>(&stranger.storage)->sin_port;
        *stranger_port = htons(static_cast<std::uint16_t>(ntohs(*stranger_port) ^ 1));
        EXPECT_EQ(tcp_table::peer_owner(stranger, ours), std::nullopt);
        ::close(accepted);
        ::close(client);
    }
    ::close(listener);
}
