#include "sys/socket_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <cerrno>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "raw_client.hpp"
#include "sys/http_request.hpp"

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
    int fd() const { return fd_; }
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
        EXPECT_EQ(l.error().message(), std::string("`").append(host).append("` is not a loopback address"));
    }
}

TEST(SocketServer, BindsWhereTheResolverSendsClients) {
    struct Case {
        const char* host;
        const char* client;  // an address a client of that name reaches
    };
    const Case cases[] = {
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"127.0.0.7", "127.0.0.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto l = net::Listener::bind(c.host, 0);
        ASSERT_TRUE(l.ok()) << l.error().message();
        EXPECT_TRUE(testsupport::Client(l->port(), c.client).connected());
    }

    // "localhost" listens on the first address a client resolving the name
    // tries; none of its addresses leaves this machine.
    auto addresses = net::resolve("localhost", 4060);
    ASSERT_TRUE(addresses.ok()) << addresses.error().message();
    ASSERT_FALSE(addresses->empty());
    for (const auto& a : *addresses) EXPECT_TRUE(a.is_loopback());
    auto l = net::Listener::bind("localhost", 0);
    ASSERT_TRUE(l.ok());
    const bool v6 = addresses->front().family() == AF_INET6;
    EXPECT_TRUE(testsupport::Client(l->port(), v6 ? "::1" : "127.0.0.1").connected());

    auto v6_only = net::resolve("::1", 5);
    ASSERT_TRUE(v6_only.ok());
    ASSERT_EQ(v6_only->size(), 1u);
    EXPECT_EQ(v6_only->front().family(), AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(v6_only->front().get())->sin6_port), 5);
    EXPECT_FALSE(net::resolve("no-such-host.invalid", 5).ok());
}

TEST(SocketServer, AcceptWaitsAtMostTheGivenTime) {
    auto listener = listen_any();
    auto start = Clock::now();
    auto none = listener.accept_within(200ms);
    auto took = Clock::now() - start;
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 20s);

    auto pending_none = listener.accept_within(0ms);
    ASSERT_TRUE(pending_none.ok());
    EXPECT_FALSE(pending_none.value().has_value());

    Peer peer(listener.port());
    ASSERT_TRUE(peer.connected());
    auto one = listener.accept_within(30s);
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
        {"first bytes", "GET /a", false, net::ReadUntil::FirstBytes, 8192, End::Complete, "GET /a"},
        {"first bytes of a long request", std::string(10000, 'a'), false, net::ReadUntil::FirstBytes, 8192,
         End::Complete, std::string(8192, 'a')},
        {"first bytes, none came", "", true, net::ReadUntil::FirstBytes, 8192, End::Closed, ""},
        // The byte cap alone reads past the header end, up to the body's length.
        {"byte cap", head + "{\"a\":1}tail", false, net::ReadUntil::ByteCap, head.size() + 7, End::Full,
         head + "{\"a\":1}"},
        {"byte cap, body short", head + "{", false, net::ReadUntil::ByteCap, head.size() + 7, End::TimedOut,
         head + "{"},
        {"byte cap, then end", head + "{", true, net::ReadUntil::ByteCap, head.size() + 7, End::Closed, head + "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = listen_any();
        Peer peer(listener.port());
        if (!c.sent.empty()) peer.send(c.sent);
        if (c.end_sending) peer.end_sending();
        auto connection = accept_one(listener);
        // A read that ends by itself is given far longer than it needs.
        const bool times_out = c.end == End::TimedOut;
        auto start = Clock::now();
        auto got = connection.read_request({Clock::now() + (times_out ? 300ms : 30000ms), c.max_bytes, c.until});
        auto took = Clock::now() - start;
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.bytes, c.bytes);
        if (times_out) EXPECT_GE(took, 290ms);
        else EXPECT_LT(took, 20s);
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

// ------------------------------------------------------------ side by side

namespace {

// True once the server has ended the connection (an orderly end or a reset),
// false while it is still open after `bound`.
bool ended_by_server(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Runs `serve` on its own thread with a judge that answers every request
// with "reply:" and its request line, the request for "/last" being the last.
class Serving {
public:
    Serving(net::Listener& listener, net::ServeLimits limits, std::chrono::milliseconds run_for) {
        thread_ = std::thread([this, &listener, limits, run_for] {
            auto judge = [this](const net::Received& r) {
                ++judged_;
                const std::string line = cli::sys::http_request::request_line(r.bytes);
                return net::Served{"reply:" + line, line.starts_with("GET /last ")};
            };
            auto served = net::serve(listener, limits, Clock::now() + run_for, judge, 50ms, [this] { ++ticks_; });
            ok_ = served.ok();
            last_ = served.ok() && served.value();
        });
    }
    ~Serving() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int judged() const { return judged_; }
    int ticks() const { return ticks_; }
    bool ok() const { return ok_; }
    bool ended_with_last() const { return last_; }

private:
    std::thread thread_;
    std::atomic<int> judged_{0};
    std::atomic<int> ticks_{0};
    std::atomic<bool> ok_{false};
    std::atomic<bool> last_{false};
};

}  // namespace

TEST(SocketServerServe, IdleConnectionsNeitherDelayARequestNorPileUp) {
    auto listener = listen_any();
    net::ServeLimits limits;
    limits.request_wait = 10000ms;  // longer than the test: only the limit closes idle connections
    limits.max_open = 64;
    Serving serving(listener, limits, 20000ms);

    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Peer>(listener.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Past 64 open the oldest idle ones make room, in the order they came.
    ASSERT_TRUE(ended_by_server(idle[35]->fd(), 5000ms)) << "the 36th oldest is still open";
    for (int i = 0; i < 36; ++i) EXPECT_TRUE(ended_by_server(idle[i]->fd(), 0ms)) << i;
    for (int i = 36; i < 100; ++i) EXPECT_FALSE(ended_by_server(idle[i]->fd(), 0ms)) << i;

    // A request is answered at once although none of them said a word.
    Peer other(listener.port());
    const auto start = Clock::now();
    other.send("GET /other HTTP/1.1\r\n\r\n");
    bool clean = false;
    EXPECT_EQ(other.read_to_end(clean), "reply:GET /other HTTP/1.1");
    EXPECT_TRUE(clean);
    EXPECT_LT(Clock::now() - start, 5000ms) << "waited for the idle ones";
    // The one that came last made room for itself: the 37th oldest is gone.
    EXPECT_TRUE(ended_by_server(idle[36]->fd(), 0ms));

    Peer last(listener.port());
    last.send("GET /last HTTP/1.1\r\n\r\n");
    EXPECT_EQ(last.read_to_end(clean), "reply:GET /last HTTP/1.1");
    serving.join();
    EXPECT_TRUE(serving.ok());
    EXPECT_TRUE(serving.ended_with_last());
    EXPECT_EQ(serving.judged(), 2);
    // Whatever was still open is closed with the server.
    EXPECT_TRUE(ended_by_server(idle[99]->fd(), 1000ms));
}

TEST(SocketServerServe, EachConnectionKeepsItsOwnBound) {
    auto listener = listen_any();
    net::ServeLimits limits;
    // Bounds wide enough that a busy machine still answers the whole one
    // well within them.
    limits.request_wait = 3000ms;
    Serving serving(listener, limits, 6000ms);

    Peer silent(listener.port());    // nothing ever: closed unanswered at its bound
    Peer partial(listener.port());   // judged on what came by its bound
    partial.send("GET /half HTTP/1.1\r\nHost: x\r\n");
    Peer vanished(listener.port());  // ends its side without a word: closed unanswered
    vanished.end_sending();
    Peer whole(listener.port());     // answered as soon as its headers end
    whole.send("GET /whole HTTP/1.1\r\n\r\n");

    bool clean = false;
    const auto start = Clock::now();
    EXPECT_EQ(whole.read_to_end(clean), "reply:GET /whole HTTP/1.1");
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(vanished.read_to_end(clean), "");
    EXPECT_TRUE(clean);
    EXPECT_EQ(partial.read_to_end(clean, 10000ms), "reply:GET /half HTTP/1.1");
    EXPECT_GE(Clock::now() - start, 1500ms);
    EXPECT_EQ(silent.read_to_end(clean, 10000ms), "");
    EXPECT_TRUE(clean);

    // Without a last reply the server gives up at its deadline.
    serving.join();
    EXPECT_TRUE(serving.ok());
    EXPECT_FALSE(serving.ended_with_last());
    EXPECT_EQ(serving.judged(), 2);
    EXPECT_GE(serving.ticks(), 10) << "the caller's work runs between waits";
}

namespace {

// serve on its own thread until `last` or `run_for`, with the given judge.
class ServeThread {
public:
    ServeThread(net::Listener& listener, net::ServeLimits limits, std::chrono::milliseconds run_for,
                std::function<net::Served(const net::Received&)> judge, std::function<void()> between = {})
        : judge_(std::move(judge)), between_(std::move(between)) {
        thread_ = std::thread([this, &listener, limits, run_for] {
            auto served = net::serve(listener, limits, Clock::now() + run_for, judge_, 20ms, between_);
            ok_ = served.ok();
            error_ = served.ok() ? "" : served.error().message();
        });
    }
    ~ServeThread() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    std::function<net::Served(const net::Received&)> judge_;
    std::function<void()> between_;
    std::thread thread_;
    std::atomic<bool> ok_{false};
    std::string error_;
};

}  // namespace

// A reply arrives whole and ends cleanly though its request was not read to
// the end (past the byte cap: closing over unread bytes must not reset the
// connection before the peer has the reply), and a peer that has its reply
// but keeps its end open holds up no one: the next client is answered at
// once, and what the first sends late is read and dropped, not refused.
TEST(SocketServerServe, RepliesEndCleanlyAndLingerBesideTheNext) {
    auto listener = listen_any();
    ServeThread serving(listener, net::ServeLimits{}, 5000ms, [](const net::Received& r) {
        const std::string line = cli::sys::http_request::request_line(r.bytes);
        return net::Served{"reply:" + line + (r.end == net::Received::End::Full ? " (cut)" : ""), line == "second"};
    });
    Peer first(listener.port());
    first.send("first\r\nX-Filler: " + std::string(60000, 'f') + "\r\n\r\n");
    bool clean = false;
    EXPECT_EQ(first.read_to_end(clean), "reply:first (cut)");
    EXPECT_TRUE(clean);
    first.send(std::string(10000, 'x'));

    Peer next(listener.port());
    next.send("second\r\n\r\n");
    EXPECT_EQ(next.read_to_end(clean, 2000ms), "reply:second");
    EXPECT_TRUE(clean);
    first.close();
    serving.join();
    EXPECT_TRUE(serving.ok()) << serving.error();
}

// Judged aside, a slow request (a discovery taking seconds) holds up neither
// the requests behind it nor the reading of their heads; a request is
// judged only once `whole` says so, and a judge that throws costs only its
// own connection.
TEST(SocketServerServe, SlowJudgesAsideHoldUpNoOtherRequest) {
    auto listener = listen_any();
    net::ServeLimits limits = net::service_limits();
    limits.whole = [](std::string_view bytes) { return bytes.find("END") != std::string_view::npos; };
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> at_once{0};
    std::atomic<int> most_at_once{0};
    ServeThread serving(listener, limits, 15000ms, [&](const net::Received& r) {
        const std::string line = cli::sys::http_request::request_line(r.bytes);
        const int now = ++at_once;
        most_at_once = std::max(most_at_once.load(), now);
        if (line.starts_with("slow")) {
            std::unique_lock<std::mutex> hold(mutex);
            changed.wait_for(hold, 10s, [&] { return released; });
        }
        --at_once;
        if (line.starts_with("throw")) throw std::runtime_error("broken");
        return net::Served{"reply:" + line, line.starts_with("last")};
    });

    std::vector<std::unique_ptr<Peer>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Peer>(listener.port()));
        slow.back()->send("slow " + std::to_string(i) + " END\n");
    }
    Peer split(listener.port());  // its request comes in two parts
    split.send("fast ");
    std::this_thread::sleep_for(100ms);
    split.send("END\n");
    bool clean = false;
    EXPECT_EQ(split.read_to_end(clean, 5000ms), "reply:fast END");
    Peer thrower(listener.port());
    thrower.send("throw END\n");
    EXPECT_EQ(thrower.read_to_end(clean, 5000ms), "");
    EXPECT_TRUE(clean);
    for (auto& s : slow) EXPECT_FALSE(ended_by_server(s->fd(), 0ms)) << "answered before it was released";

    {
        std::lock_guard<std::mutex> hold(mutex);
        released = true;
    }
    changed.notify_all();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slow[i]->read_to_end(clean, 5000ms), "reply:slow " + std::to_string(i) + " END");
    EXPECT_GE(most_at_once.load(), 4) << "the judges did not run side by side";

    Peer last(listener.port());
    last.send("last END\n");
    EXPECT_EQ(last.read_to_end(clean, 5000ms), "reply:last END");
    serving.join();
    EXPECT_TRUE(serving.ok()) << serving.error();
}

namespace {

// Holds the judges of "slow" requests until opened (or 20 s), and records
// what was judged and how many judges ran at once.
class Gate {
public:
    net::Served judge(const net::Received& r) {
        const std::string line = cli::sys::http_request::request_line(r.bytes);
        std::unique_lock<std::mutex> hold(mutex_);
        judged_.push_back(line);
        most_at_once_ = std::max(most_at_once_, ++at_once_);
        changed_.notify_all();
        if (line.starts_with("slow")) changed_.wait_for(hold, 20s, [&] { return open_; });
        --at_once_;
        return net::Served{"reply:" + line, line.starts_with("last")};
    }
    // Whether `count` judges are at work within 10 s.
    bool at_work(int count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, 10s, [&] { return at_once_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> judged() {
        std::lock_guard<std::mutex> hold(mutex_);
        return judged_;
    }
    int most_at_once() {
        std::lock_guard<std::mutex> hold(mutex_);
        return most_at_once_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int at_once_ = 0;
    int most_at_once_ = 0;
    std::vector<std::string> judged_;
};

// `count` connections that each send a request held by the gate.
std::vector<std::unique_ptr<Peer>> slow_requests(std::uint16_t port, int count) {
    std::vector<std::unique_ptr<Peer>> slow;
    for (int i = 0; i < count; ++i) {
        slow.push_back(std::make_unique<Peer>(port));
        slow.back()->send("slow " + std::to_string(i) + " END\n");
    }
    return slow;
}

// The request that ends `serving`, answered; then `serving` has ended well.
void end_serving(std::uint16_t port, ServeThread& serving) {
    Peer last(port);
    last.send("last END\n");
    bool clean = false;
    EXPECT_EQ(last.read_to_end(clean, 15000ms), "reply:last END");
    serving.join();
    EXPECT_TRUE(serving.ok()) << serving.error();
}

net::ServeLimits aside_limits() {
    net::ServeLimits limits = net::service_limits();
    limits.whole = [](std::string_view bytes) { return bytes.find("END") != std::string_view::npos; };
    return limits;
}

}  // namespace

// A request whose judge hangs (a database gone silent) keeps its connection
// only for its bound, and when every connection is being judged a new one
// makes room by closing the oldest: the service never stops taking
// requests. The hung judges' late verdicts are dropped.
TEST(SocketServerServe, JudgedConnectionsEndAtTheirBoundAndMakeRoom) {
    auto listener = listen_any();
    net::ServeLimits limits = aside_limits();
    limits.max_open = 4;
    limits.judge_wait = 2000ms;
    Gate gate;
    ServeThread serving(listener, limits, 40000ms, [&](const net::Received& r) { return gate.judge(r); });

    auto slow = slow_requests(listener.port(), 4);
    ASSERT_TRUE(gate.at_work(4));
    bool clean = false;
    Peer fresh(listener.port());
    fresh.send("fresh END\n");
    EXPECT_EQ(fresh.read_to_end(clean, 15000ms), "reply:fresh END");
    EXPECT_EQ(slow[0]->read_to_end(clean, 15000ms), "") << "the oldest made room";
    EXPECT_TRUE(clean);
    // The judges still hang; their connections end at their bound.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(slow[i]->read_to_end(clean, 15000ms), "") << i;
        EXPECT_TRUE(clean) << i;
    }
    gate.open();
    end_serving(listener.port(), serving);
}

// Work that commits (an import's save) holds its request first. One held
// in time keeps its connection past its bound, and past the room it would
// otherwise give up, until its verdict is out; one given up first (its
// bound over, or its room needed) cannot be held any more, so its work
// does nothing, and its connection ends unanswered.
TEST(SocketServerServe, AHeldRequestIsAnsweredAndAGivenUpOneCannotBeHeld) {
    struct Round {
        const char* what;
        std::chrono::milliseconds judge_wait;
        std::size_t max_open;
        bool fresh;  // a third connection needs the room
    };
    const Round rounds[] = {
        {"its bound over", 3000ms, 64, false},
        {"its room needed", 30000ms, 2, true},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        auto listener = listen_any();
        net::ServeLimits limits = aside_limits();
        limits.judge_wait = round.judge_wait;
        limits.max_open = round.max_open;
        std::mutex mutex;
        std::condition_variable changed;
        bool go = false;
        int waiting = 0;
        std::map<std::string, bool> held;
        ServeThread serving(listener, limits, 60000ms, [&](const net::Received& r) {
            const std::string line = cli::sys::http_request::request_line(r.bytes);
            if (line.starts_with("fresh") || line.starts_with("last")) return net::Served{"reply:" + line, line.starts_with("last")};
            std::unique_lock<std::mutex> hold(mutex);
            // "early" holds at once, "late" only once the test lets it go on.
            if (line.starts_with("early")) held[line] = r.wanted.hold();
            ++waiting;
            changed.notify_all();
            changed.wait_for(hold, 30s, [&] { return go; });
            if (line.starts_with("late")) held[line] = r.wanted.hold();
            return net::Served{"reply:" + line, false};
        });
        Peer early(listener.port());
        early.send("early END\n");
        {
            std::unique_lock<std::mutex> hold(mutex);
            ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return waiting == 1; }));
        }
        Peer late(listener.port());
        late.send("late END\n");
        {
            std::unique_lock<std::mutex> hold(mutex);
            ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return waiting == 2; }));
        }
        bool clean = false;
        if (round.fresh) {
            Peer fresh(listener.port());
            fresh.send("fresh END\n");
            EXPECT_EQ(fresh.read_to_end(clean, 15000ms), "reply:fresh END");
        }
        // Given up, at its bound or for the room; "early", held, stays
        // (past its own bound, which came first).
        EXPECT_EQ(late.read_to_end(clean, 15000ms), "");
        EXPECT_TRUE(clean);
        EXPECT_FALSE(ended_by_server(early.fd(), 0ms)) << "a held request lost its connection";
        {
            std::lock_guard<std::mutex> hold(mutex);
            go = true;
        }
        changed.notify_all();
        EXPECT_EQ(early.read_to_end(clean, 15000ms), "reply:early END");
        EXPECT_TRUE(clean);
        end_serving(listener.port(), serving);
        EXPECT_EQ(held, (std::map<std::string, bool>{{"early END", true}, {"late END", false}}));
    }
}

// Judges are not started without end: past `max_judges` a request waits for
// a thread to come free, and is judged then, or (its bound over first)
// closed unanswered and never judged.
TEST(SocketServerServe, JudgesPastTheirLimitWaitForAFreeThread) {
    for (bool freed_in_time : {true, false}) {
        SCOPED_TRACE(freed_in_time ? "a thread comes free" : "none comes free in time");
        auto listener = listen_any();
        net::ServeLimits limits = aside_limits();
        limits.max_judges = 2;
        limits.judge_wait = freed_in_time ? 20000ms : 1500ms;
        Gate gate;
        ServeThread serving(listener, limits, 40000ms, [&](const net::Received& r) { return gate.judge(r); });

        auto slow = slow_requests(listener.port(), 2);
        ASSERT_TRUE(gate.at_work(2));
        Peer waiting(listener.port());
        waiting.send("waiting END\n");
        bool clean = false;
        if (freed_in_time) {
            std::this_thread::sleep_for(200ms);  // time to reach the queue
            gate.open();
            EXPECT_EQ(waiting.read_to_end(clean, 15000ms), "reply:waiting END");
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(slow[i]->read_to_end(clean, 15000ms), "reply:slow " + std::to_string(i) + " END");
        } else {
            EXPECT_EQ(waiting.read_to_end(clean, 15000ms), "");
            EXPECT_TRUE(clean);
            gate.open();
        }
        end_serving(listener.port(), serving);
        EXPECT_EQ(gate.most_at_once(), 2);
        const auto judged = gate.judged();
        EXPECT_EQ(std::count(judged.begin(), judged.end(), "waiting END"), freed_in_time ? 1 : 0);
    }
}

// Out of descriptors, a service stops taking connections for a while rather
// than spinning or ending, and answers the one that waited once descriptors
// are free again. A sign-in listener gives up on the same failure.
TEST(SocketServerServe, OutlastsAFailingAcceptWithoutSpinning) {
    for (bool outlast : {true, false}) {
        SCOPED_TRACE(outlast ? "outlasted" : "given up");
        auto listener = listen_any();
        net::ServeLimits limits;
        limits.outlast_accept_failures = outlast;
        // The server's thread is started first (a thread cannot be had
        // without descriptors) and held until the test has used them up.
        std::mutex mutex;
        std::condition_variable changed;
        bool exhausted = false;
        std::atomic<int> waits{0};
        ServeThread serving(listener, limits, outlast ? 5000ms : 1000ms,
                            [](const net::Received&) { return net::Served{"reply", true}; },
                            [&] {
                                std::unique_lock<std::mutex> hold(mutex);
                                changed.wait(hold, [&] { return exhausted; });
                                ++waits;
                            });
        Peer waiting(listener.port());
        ASSERT_TRUE(waiting.connected());
        waiting.send("GET / HTTP/1.1\r\n\r\n");

        // No descriptor left for the connection that waits.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        std::vector<int> spare;
        int highest = ::dup(0);
        ::close(highest);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(highest + 8);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
        auto free_spare = [&] {
            for (int fd : spare) ::close(fd);
            spare.clear();
            ::setrlimit(RLIMIT_NOFILE, &saved);
        };
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> hold(mutex);
            exhausted = true;
        }
        changed.notify_all();

        if (!outlast) {
            serving.join();
            free_spare();
            EXPECT_FALSE(serving.ok());
            EXPECT_EQ(serving.error(), "Too many open files (os error 24)");
            continue;
        }
        std::this_thread::sleep_for(500ms);
        const int waits_while_failing = waits;
        free_spare();
        bool clean = false;
        EXPECT_EQ(waiting.read_to_end(clean, 3000ms), "reply");
        serving.join();
        EXPECT_TRUE(serving.ok()) << serving.error();
        // A pause growing to 1 s between attempts, not a busy loop (the
        // 20 ms tick alone allows about 25 waits in 500 ms).
        EXPECT_LT(waits_while_failing, 60);
        EXPECT_LT(Clock::now() - start, 4000ms);
    }
}
