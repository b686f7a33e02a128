// The small TCP server behind our local HTTP listeners (sign-in callback,
// database agent, studio UI host): the listener, one connection, and the
// loop that serves them side by side. It only moves bytes: each caller reads
// the request (sys/http_request) and builds its reply byte for byte. It
// listens on loopback addresses only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

#include "error.hpp"

namespace cli::sys::socket_server {

using Clock = std::chrono::steady_clock;

// Where a request read may stop early.
enum class ReadUntil {
    RequestLine,  // the first line feed has arrived
    HeaderEnd,    // the blank line after the headers ("\r\n\r\n") has arrived
    FirstBytes,   // anything at all has arrived: what one read of the socket gives
    ByteCap,      // max_bytes have arrived (or the peer's end, or the deadline)
};

struct ReadLimits {
    Clock::time_point deadline;  // the read never waits past this
    std::size_t max_bytes = 8192;
    ReadUntil until = ReadUntil::RequestLine;
};

// One socket address, as the resolver gives it or an end of a connection.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
    // In 127.0.0.0/8 or ::1 (an IPv4-mapped loopback included).
    bool is_loopback() const;
};

// Whether the request of a connection judged aside is still wanted. Work
// that changes something (a file) holds it just before it commits: false
// once `serve` has given the connection up (its judge_wait over, or its
// room needed), and the work then changes nothing, so that a connection
// closed unanswered keeps meaning nothing done; once held, `serve` keeps the
// connection for the verdict, however late, so that the peer learns what
// was done. A request not judged aside is always wanted.
class Wanted {
public:
    // Marks the request as one judged aside, not yet given up.
    static Wanted open();
    // True when the connection is (now) kept for the verdict.
    bool hold() const;
    // For `serve`: gives the connection up unless it is held; true when given up.
    bool give_up() const;
    bool held() const;
    // Given up already: work that has not begun to write need not begin.
    bool was_given_up() const;

private:
    std::shared_ptr<std::atomic<int>> state_;
};

struct Received {
    enum class End {
        Complete,  // the `until` mark arrived
        Full,      // max_bytes arrived first
        Closed,    // the peer ended its side first
        TimedOut,  // the deadline came first
        Failed,    // a read error (see error_text); bytes holds what came before
    };
    std::string bytes;
    End end = End::Complete;
    std::string error_text;
    // The connection's two ends, as `serve` accepted it: the client's, and
    // ours (the listener's address).
    Address peer;
    Address local;
    Wanted wanted;
};

// The most threads a local service judges its requests on. Each runs one
// child at a time, and the table of children a terminating signal reaches
// (sys/process) has room for all of them.
inline constexpr std::size_t kServiceJudges = 128;

// How `serve` treats each connection.
struct ServeLimits {
    std::chrono::milliseconds request_wait{3000};  // from its accept until its request is judged
    std::size_t max_bytes = 8192;
    ReadUntil until = ReadUntil::HeaderEnd;
    // When set, decides in place of `until` whether the bytes so far (never
    // none) are a whole request.
    std::function<bool(std::string_view)> whole;
    std::chrono::milliseconds reply_wait{3000};  // for the reply to go out
    // Past it the oldest idle connection is closed, else (judging aside) the
    // oldest one being judged.
    std::size_t max_open = 64;
    // Each whole request is judged on a thread of its own while the loop goes
    // on with the other connections, so a slow judge holds up no one else;
    // `judge` must then be safe to call on several threads at once.
    bool judge_aside = false;
    // Judging aside: a request still without its verdict after this is
    // closed unanswered, and the verdict dropped when it comes; one whose
    // judge holds it (Wanted) waits for its verdict.
    std::chrono::milliseconds judge_wait{60000};
    // Judging aside: threads at most. Past them a request waits for one to
    // come free, within its judge_wait.
    std::size_t max_judges = kServiceJudges;
    // A failed accept (no descriptor left, say) stops the taking of
    // connections for a pause that grows from 10 ms to 1 s while failures go
    // on, instead of ending `serve` with the error.
    bool outlast_accept_failures = false;
};

// What the caller makes of one request: the bytes to send back (none: the
// connection is closed without a reply), and whether this reply is the
// last one the server gives.
struct Served {
    std::optional<std::string> reply;
    bool last = false;
};

// Waits until `fd` is ready for `events` (poll's flags) or `deadline`
// passes: the events poll reported (an error or hang-up among them), 0 at
// the deadline, -1 when poll fails (errno set). Interruptions go on waiting.
int wait_ready(int fd, short events, Clock::time_point deadline);

// One connection, ours to read and write with time bounds. Dropping it
// closes it at once.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Reads what arrives until the `until` mark, max_bytes, the peer's end or
    // the deadline, whichever comes first.
    Received read_request(const ReadLimits& limits);
    // Sends every byte, waiting at most until the deadline.
    Status write_all(std::string_view bytes, Clock::time_point deadline);

private:
    int fd_ = -1;
};

// The addresses the system's resolver gives for `host` and `port`, in its
// order, host and port passed separately (so "::1" is a host). A host in
// brackets ("[::1]") is taken without them. Errors carry the resolver's text.
CliResult<std::vector<Address>> resolve(const std::string& host, std::uint16_t port);

class Listener {
public:
    // Listens on `host` (an IPv4 address in 127.0.0.0/8, "::1" or
    // "localhost") at `port`; port 0 takes a free one. The host goes through
    // the resolver, and the first of its loopback addresses that binds is
    // used, so "localhost" listens where a client resolving it connects.
    // An address off this machine is refused. Bind errors carry the
    // system's reason.
    static CliResult<Listener> bind(const std::string& host, std::uint16_t port);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // The port actually bound.
    std::uint16_t port() const { return port_; }

    // Waits at most `wait` for a connection (0: only takes one already
    // pending); nullopt when none came. Connections the peer dropped while
    // queued and interrupted waits count as none.
    CliResult<std::optional<Connection>> accept_within(std::chrono::milliseconds wait);
    // Waits as long as it takes.
    CliResult<Connection> accept();

    void close();

private:
    friend CliResult<bool> serve(Listener&, const ServeLimits&, Clock::time_point,
                                 const std::function<Served(const Received&)>&, std::chrono::milliseconds,
                                 const std::function<void()>&);
    Listener(int fd, std::uint16_t port, const Address& address) : fd_(fd), port_(port), address_(address) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
    Address address_;  // as bound, port included
};

// Serves the listener's connections side by side on the calling thread, so
// that no idle or slow peer holds up the others: each connection has its own
// time bounds, and past `max_open` the oldest idle one (or one being judged
// aside) is closed. Each
// request goes to `judge` once it is whole (as `Connection::read_request`
// would end it: its mark, full, the peer's end or its own time bound); a
// read error or a request without a single byte is closed unanswered. Once
// its reply is out, our side is shut and what the peer still sends is read
// and dropped for a moment, so that unread request bytes cannot reset the
// connection before the peer has read the reply. Returns true once a `last`
// reply has gone out (or its time ran out), false when `deadline` came
// first (time_point::max() serves for good), once the judges at work have
// returned. `between` runs before every wait, which lasts at most `tick`.
CliResult<bool> serve(Listener& listener, const ServeLimits& limits, Clock::time_point deadline,
                      const std::function<Served(const Received&)>& judge, std::chrono::milliseconds tick,
                      const std::function<void()>& between = {});

// The limits of the long-running local services (the database agent, the
// studio UI host): each connection has 5 s to send its request, 60 s to be
// judged and 5 s to take its reply, 8192 bytes of a request are read at
// most, 64 connections may be open at once, requests are judged aside on at
// most 128 threads, and a failing accept only pauses. Requests end at their
// blank line after the headers.
ServeLimits service_limits();

// `serve` until the process ends; returns only when waiting itself fails.
Status serve_for_good(Listener& listener, const ServeLimits& limits,
                      const std::function<Served(const Received&)>& judge);

}  // namespace cli::sys::socket_server
