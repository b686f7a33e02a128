// Bounded outgoing connects: which texts are addresses, and how long a
// connect may take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ports.hpp"
#include "sys/tcp_connect.hpp"

namespace {

namespace tcp = cli::sys::tcp_connect;
using namespace std::chrono_literals;

// A listening socket on a free loopback port; `backlog` 0 and two
// unaccepted connections fill its queue, so a further connect is never
// answered.
struct Listening {
    // Stays -1 when the socket could not be bound or listened on, so tests check it before using
    // `port`.
    int fd = -1;
    int family = AF_INET;
    std::uint16_t port = 0;
    // Client ends kept open until the destructor, because closing them early could free room in
    // the queue.
    std::vector<int> queued;

    explicit Listening(int fam = AF_INET, int backlog = 16) : family(fam) {
        fd = ::socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind picks a free one; the branches below fill in just the
        // family and the loopback address.
        sockaddr_storage s{};
        socklen_t len = 0;
        if (fam == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0 || ::listen(fd, backlog) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        // getsockname has overwritten `s` with the bound address, which now holds the chosen port
        // in network byte order.
        port = ntohs(fam == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
    // Fills the accept queue with connections nobody accepts.
    void fill_queue() {
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, so connect returns at once even when the full queue leaves it
            // unanswered. Its result is ignored, since a connect still in progress is expected
            // here.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            queued.push_back(c);
        }
        ::usleep(50000);  // let the handshakes settle
    }
    ~Listening() {
        for (int c : queued) ::close(c);
        if (fd >= 0) ::close(fd);
    }
};

// An IPv6 address counts as a literal inside both brackets, an IPv4 one without them. Spaces, an
// appended port, a scope suffix, an octet above 255 and the short form 127.1, which inet_aton
// would take, must all give no value.
TEST(TcpConnect, OnlyLiteralAddressesAreRead) {
    struct Case {
        const char* host;
        bool literal;
    } cases[] = {
        {"127.0.0.1", true},     {"10.1.2.3", true},   {"[::1]", true},        {"[fe80::1]", true},
        {"localhost", false},    {"::1", false},       {"[::1", false},        {"::1]", false},
        {"[127.0.0.1]", false},  {"", false},          {" 127.0.0.1", false},  {"127.0.0.1 ", false},
        {"127.1", false},        {"127.0.0.1:5432", false}, {"[fe80::1%lo]", false}, {"256.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tcp::parse_literal(c.host, 5432).has_value(), c.literal) << c.host;

    auto v6 = tcp::parse_literal("[::1]", 443);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->address.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&v6->address)->sin6_port), 443);
    // Port 0 is no parse error; the text alone decides whether there is a value.
    auto v4 = tcp::parse_literal("127.0.0.1", 0);
    ASSERT_TRUE(v4);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&v4->address)->sin_port), 0);
}

TEST(TcpConnect, ConnectsToListenersOnly) {
    // Nothing calls accept: the kernel completes the handshake while the backlog has room, which
    // is enough for a connect to succeed.
    Listening v4;
    ASSERT_GE(v4.fd, 0);
    EXPECT_TRUE(tcp::connects("127.0.0.1", v4.port, 350ms));
    // Names are never looked up, so the listener is not reached this way.
    EXPECT_FALSE(tcp::connects("localhost", v4.port, 350ms));

    Listening v6(AF_INET6);
    // A machine without IPv6 loopback leaves fd at -1, and these checks are skipped rather than
    // failed.
    if (v6.fd >= 0) {
        EXPECT_TRUE(tcp::connects("[::1]", v6.port, 350ms));
        EXPECT_FALSE(tcp::connects("::1", v6.port, 350ms));
    }

    const int closed = testsupport::closed_port();
    // Checked before the cast below, which would turn -1 into port 65535.
    ASSERT_GT(closed, 0);
    auto refused = tcp::connect_within(*tcp::parse_literal("127.0.0.1", static_cast<std::uint16_t>(closed)), 350ms);
    ASSERT_FALSE(refused);
    // The text tells an immediate refusal from a timeout, which would also leave `refused` without
    // a value.
    EXPECT_NE(refused.error().chain().find("refused"), std::string::npos) << refused.error().chain();
}

TEST(TcpConnect, GivesUpAtTheBound) {
    Listening full(AF_INET, 0);
    ASSERT_GE(full.fd, 0);
    full.fill_queue();
    const auto start = std::chrono::steady_clock::now();
    auto r = tcp::connect_within(*tcp::parse_literal("127.0.0.1", full.port), 350ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "connection timed out");
    // The lower bound allows 10 ms of slack under the 350 ms limit. The upper one is loose for
    // busy machines, yet far below the roughly two minutes Linux retries an unanswered connect by
    // default.
    EXPECT_GE(took, 340ms);
    EXPECT_LT(took, 20s);
}

}  // namespace
