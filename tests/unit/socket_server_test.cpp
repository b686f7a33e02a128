#include "sys/socket_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace net = cli::sys::socket_server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The other end: a plain blocking client socket.
class Peer {
public:
    explicit Peer(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() { close(); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    void end_sending() { ::shutdown(fd_, SHUT_WR); }
    // Drops the connection with a reset instead of an orderly end.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Everything until the server ends the connection; `clean` tells whether
    // it ended with an orderly close rather than a reset or a time-out.
    std::string read_to_end(bool& clean, std::chrono::milliseconds bound = 3000ms) {
        std::string out;
        char buf[4096];
        auto until = Clock::now() + bound;
        clean = false;
        while (Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            clean = n == 0;
            break;
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

net::Listener listen_any() {
    auto l = net::Listener::bind("127.0.0.1", 0);
    EXPECT_TRUE(l.ok()) << (l ? "" : l.error().message());
    return std::move(l).value();
}

net::Connection accept_one(net::Listener& listener) {
    auto c = listener.accept_within(2000ms);
    EXPECT_TRUE(c.ok() && c.value().has_value());
    return std::move(*c.value());
}

}  // namespace

TEST(SocketServer, BindsLoopbackOnlyAndReportsTheRealPort) {
    auto listener = listen_any();
    EXPECT_NE(listener.port(), 0);

    // A port someone already listens on is refused with the system's reason.
    auto again = net::Listener::bind("127.0.0.1", listener.port());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "Address already in use (os error 98)");

    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "LocalHost"}) {
        auto l = net::Listener::bind(host, 0);
        EXPECT_TRUE(l.ok()) << host;
    }
    // Nothing here is ever bound, let alone contacted.
    for (const char* host : {"0.0.0.0", "::", "", "128.0.0.1", "127.0.0.1.5", "1270.0.0.1", "db.internal",
                             "localhost.", "127.0.0.1 "}) {
        auto l = net::Listener::bind(host, 0);
        ASSERT_FALSE(l.ok()) << host;
        std::string expected = "`";
        expected += host;
        expected += "` is not a loopback address";
        EXPECT_EQ(l.error().message(), expected);
    }
}

TEST(SocketServer, AcceptWaitsAtMostTheGivenTime) {
    auto listener = listen_any();
    auto start = Clock::now();
    auto none = listener.accept_within(200ms);
    auto took = Clock::now() - start;
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2000ms);

    auto pending_none = listener.accept_within(0ms);
    ASSERT_TRUE(pending_none.ok());
    EXPECT_FALSE(pending_none.value().has_value());

    Peer peer(listener.port());
    ASSERT_TRUE(peer.connected());
    auto one = listener.accept_within(2000ms);
    ASSERT_TRUE(one.ok());
    EXPECT_TRUE(one.value().has_value());

    // A closed listener reports an error rather than waiting forever.
    listener.close();
    EXPECT_FALSE(listener.accept_within(10ms).ok());
}

TEST(SocketServer, ReadStopsAtTheMarkTheSizeTheEndOrTheDeadline) {
    using End = net::Received::End;
    struct Case {
        const char* name;
        std::string sent;
        bool end_sending;  // the peer shuts its side after sending
        net::ReadUntil until;
        std::size_t max_bytes;
        End end;
        std::string bytes;  // what the read gives back
    };
    const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"request line", head, false, net::ReadUntil::RequestLine, 8192, End::Complete, head},
        {"header end", head, false, net::ReadUntil::HeaderEnd, 8192, End::Complete, head},
        {"headers never end", "GET /a HTTP/1.1\r\nHost: x\r\n", false, net::ReadUntil::HeaderEnd, 8192,
         End::TimedOut, "GET /a HTTP/1.1\r\nHost: x\r\n"},
        {"no line feed, then end", "GET /callback?x", true, net::ReadUntil::RequestLine, 8192, End::Closed,
         "GET /callback?x"},
        {"nothing, then end", "", true, net::ReadUntil::RequestLine, 8192, End::Closed, ""},
        {"idle", "", false, net::ReadUntil::RequestLine, 8192, End::TimedOut, ""},
        {"longer than the cap", std::string(10000, 'a'), false, net::ReadUntil::RequestLine, 8192, End::Full,
         std::string(8192, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = listen_any();
        Peer peer(listener.port());
        if (!c.sent.empty()) peer.send(c.sent);
        if (c.end_sending) peer.end_sending();
        auto connection = accept_one(listener);
        auto start = Clock::now();
        auto got = connection.read_request({Clock::now() + 300ms, c.max_bytes, c.until});
        auto took = Clock::now() - start;
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.bytes, c.bytes);
        if (c.end == End::TimedOut) EXPECT_GE(took, 290ms);
        else EXPECT_LT(took, 290ms);
    }
}

TEST(SocketServer, ReadOfAResetConnectionFails) {
    auto listener = listen_any();
    Peer peer(listener.port());
    auto connection = accept_one(listener);
    peer.reset();
    auto got = connection.read_request({Clock::now() + 1000ms, 8192, net::ReadUntil::RequestLine});
    EXPECT_EQ(got.end, net::Received::End::Failed);
    EXPECT_EQ(got.error_text, "Connection reset by peer (os error 104)");
}

TEST(SocketServer, ReplyArrivesWholeAndEndsCleanlyThoughTheRequestWasNotReadToTheEnd) {
    auto listener = listen_any();
    Peer peer(listener.port());
    peer.send("GET /x HTTP/1.1\r\n");
    auto connection = accept_one(listener);
    auto got = connection.read_request({Clock::now() + 1000ms, 8192, net::ReadUntil::RequestLine});
    ASSERT_EQ(got.end, net::Received::End::Complete);

    // Headers the server never reads: closing over them must not reset the
    // connection, or the peer may lose the reply.
    peer.send("X-Filler: " + std::string(60000, 'f') + "\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ASSERT_TRUE(connection.write_all(reply, Clock::now() + 1000ms).ok());
    std::thread closer([&] { connection.close_after_reply(); });
    bool clean = false;
    EXPECT_EQ(peer.read_to_end(clean), reply);
    EXPECT_TRUE(clean);
    peer.close();
    closer.join();
}

TEST(SocketServer, RequestLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET /x HTTP/1.1\r\nHost: y\r\n\r\n", "GET /x HTTP/1.1"},
        {"GET /x HTTP/1.1\nHost: y", "GET /x HTTP/1.1"},
        {"no line feed\r", "no line feed\r"},
        {"a\r\r\nb", "a\r"},
        {"\r\nGET / HTTP/1.1", ""},
        {"", ""},
        {"GET /\xff\xfe HTTP/1.1\r\n", "GET /\xEF\xBF\xBD\xEF\xBF\xBD HTTP/1.1"},
    };
    for (const auto& [bytes, line] : cases) EXPECT_EQ(net::request_line(bytes), line) << bytes;
}
