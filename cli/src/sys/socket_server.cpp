#include "sys/socket_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::sys::socket_server {

namespace {

// Milliseconds left until the deadline, rounded up so a wait never ends
// just short of it; 0 once it has passed.
int millis_until(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Waits for `events` on fd; 1 ready, 0 time-out, -1 error (errno set).
int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    while (true) {
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) return 0;
        return n;
    }
}

bool reached(const std::string& bytes, ReadUntil until) {
    switch (until) {
        case ReadUntil::RequestLine: return bytes.find('\n') != std::string::npos;
        case ReadUntil::HeaderEnd: return bytes.find("\r\n\r\n") != std::string::npos;
        case ReadUntil::FirstBytes: return !bytes.empty();
        case ReadUntil::ByteCap: return false;
    }
    return false;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// How long and how much a closing connection is read and dropped, so that
// unread request bytes cannot reset it before the peer has the reply.
constexpr std::chrono::milliseconds kLingerFor{500};
constexpr size_t kLingerBytes = 256 * 1024;

}  // namespace

int wait_ready(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    while (true) {
        int n = ::poll(&p, 1, millis_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n > 0) return p.revents;
        if (Clock::now() >= deadline) return 0;
    }
}

namespace {
enum : int { kWantedOpen, kWantedHeld, kWantedGivenUp };
}  // namespace

Wanted Wanted::open() {
    Wanted wanted;
    wanted.state_ = std::make_shared<std::atomic<int>>(kWantedOpen);
    return wanted;
}

bool Wanted::hold() const {
    if (!state_) return true;
    int was = kWantedOpen;
    return state_->compare_exchange_strong(was, kWantedHeld) || was == kWantedHeld;
}

bool Wanted::give_up() const {
    if (!state_) return true;
    int was = kWantedOpen;
    return state_->compare_exchange_strong(was, kWantedGivenUp) || was == kWantedGivenUp;
}

bool Wanted::held() const { return state_ && state_->load() == kWantedHeld; }

bool Wanted::was_given_up() const { return state_ && state_->load() == kWantedGivenUp; }

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Connection::~Connection() { close_fd(fd_); }

Received Connection::read_request(const ReadLimits& limits) {
    Received r;
    char buf[8192];
    while (true) {
        if (reached(r.bytes, limits.until)) {
            r.end = Received::End::Complete;
            return r;
        }
        if (r.bytes.size() >= limits.max_bytes) {
            r.end = Received::End::Full;
            return r;
        }
        if (Clock::now() >= limits.deadline) {
            r.end = Received::End::TimedOut;
            return r;
        }
        int ready = wait_for(fd_, POLLIN, millis_until(limits.deadline));
        if (ready < 0) {
            r.end = Received::End::Failed;
            r.error_text = errno_text(errno);
            return r;
        }
        if (ready == 0) continue;
        size_t room = std::min(sizeof buf, limits.max_bytes - r.bytes.size());
        ssize_t n = ::recv(fd_, buf, room, 0);
        if (n > 0) {
            r.bytes.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            r.end = Received::End::Closed;
            return r;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            r.end = Received::End::Failed;
            r.error_text = errno_text(errno);
            return r;
        }
    }
}

Status Connection::write_all(std::string_view bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return CliError(errno_text(errno));
        if (Clock::now() >= deadline) return CliError("timed out writing the reply");
        if (wait_for(fd_, POLLOUT, millis_until(deadline)) < 0) return CliError(errno_text(errno));
    }
    return ok();
}

bool Address::is_loopback() const {
    if (storage.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (storage.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

CliResult<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        std::string text = rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
        return CliError(std::move(text));
    }
    std::vector<Address> out;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    ::freeaddrinfo(found);
    return out;
}

CliResult<Listener> Listener::bind(const std::string& host, std::uint16_t port) {
    const CliError off_machine("`" + host + "` is not a loopback address");
    if (!url::is_loopback_host(host)) return off_machine;
    auto addresses = resolve(host, port);
    if (!addresses) return std::move(addresses).error();

    std::optional<CliError> failure;
    for (const Address& address : *addresses) {
        // A name can resolve anywhere; only this machine's addresses count.
        if (!address.is_loopback()) continue;
        int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            failure = CliError(errno_text(errno));
            continue;
        }
        // Lets a new listener take the port while connections of an earlier
        // one linger in TIME_WAIT; a port another process listens on stays
        // refused.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (address.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            failure = CliError(errno_text(errno));
            ::close(fd);
            continue;
        }
        Address bound;
        bound.length = sizeof bound.storage;
        std::uint16_t actual = port;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) == 0) {
            actual = bound.family() == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound.storage)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound.storage)->sin_port);
        } else {
            bound = address;
        }
        return Listener(fd, actual, bound);
    }
    return failure ? std::move(*failure) : off_machine;
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_), address_(other.address_) {
    other.fd_ = -1;
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        address_ = other.address_;
        other.fd_ = -1;
    }
    return *this;
}

Listener::~Listener() { close_fd(fd_); }

void Listener::close() { close_fd(fd_); }

CliResult<std::optional<Connection>> Listener::accept_within(std::chrono::milliseconds wait) {
    if (fd_ < 0) return CliError("the listener is closed");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait.count() > 0) {
        int ready = wait_for(fd_, POLLIN, static_cast<int>(wait.count()));
        if (ready < 0) return CliError(errno_text(errno));
        if (ready == 0) return std::optional<Connection>();
        c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (c >= 0) return std::optional<Connection>(Connection(c));
    switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO: return std::optional<Connection>();
        default: return CliError(errno_text(errno));
    }
}

CliResult<Connection> Listener::accept() {
    while (true) {
        auto got = accept_within(std::chrono::milliseconds(1000000));
        if (!got) return std::move(got).error();
        if (got.value()) return std::move(*got.value());
    }
}

// ---------------------------------------------------------------- side by side

namespace {

// Whether the bytes so far are a whole request by the limits.
bool request_whole(const ServeLimits& limits, const std::string& bytes) {
    if (limits.whole) return !bytes.empty() && limits.whole(bytes);
    return reached(bytes, limits.until);
}

// One connection of `serve`, at one of the stages every connection goes
// through, each with its own time bound.
struct Peer {
    enum class Stage { Reading, Judging, Writing, Lingering };

    int fd = -1;
    std::uint64_t serial = 0;  // names it to a judge working aside
    Stage stage = Stage::Reading;
    Clock::time_point until;
    Received request;
    std::string reply;
    size_t sent = 0;
    size_t dropped = 0;
    bool last = false;

    Peer(int socket, std::uint64_t number, Clock::time_point bound, const Address& peer, const Address& local)
        : fd(socket), serial(number), until(bound) {
        request.peer = peer;
        request.local = local;
    }
    Peer(Peer&& other) noexcept { *this = std::move(other); }
    Peer& operator=(Peer&& other) noexcept {
        if (this != &other) {
            close_fd(fd);
            fd = std::exchange(other.fd, -1);
            serial = other.serial;
            stage = other.stage;
            until = other.until;
            request = std::move(other.request);
            reply = std::move(other.reply);
            sent = other.sent;
            dropped = other.dropped;
            last = other.last;
        }
        return *this;
    }
    ~Peer() { close_fd(fd); }

    bool open() const { return fd >= 0; }
    // What is closed first to make room: nothing is owed to it yet, or any more.
    bool idle() const { return stage == Stage::Reading || stage == Stage::Lingering; }
    // What may be closed to make room: all but a reply on its way, or owed
    // for work its judge has committed to.
    bool closable() const { return stage != Stage::Writing && !(stage == Stage::Judging && request.wanted.held()); }
    short events() const {
        switch (stage) {
            case Stage::Judging: return 0;
            case Stage::Writing: return POLLOUT;
            default: return POLLIN;
        }
    }

    // Reads what has arrived; true once the request is whole by the limits.
    bool read_some(const ServeLimits& limits) {
        char buf[4096];
        while (true) {
            if (request_whole(limits, request.bytes)) {
                request.end = Received::End::Complete;
                return true;
            }
            if (request.bytes.size() >= limits.max_bytes) {
                request.end = Received::End::Full;
                return true;
            }
            ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limits.max_bytes - request.bytes.size()), 0);
            if (n > 0) {
                request.bytes.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                request.end = Received::End::Closed;
                return true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;
            } else if (errno != EINTR) {
                request.end = Received::End::Failed;
                request.error_text = errno_text(errno);
                return true;
            }
        }
    }

    // Sends what the socket takes; once all is out, our side is shut and the
    // connection lingers.
    void write_some() {
        while (sent < reply.size()) {
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                close_fd(fd);
                return;
            }
        }
        ::shutdown(fd, SHUT_WR);
        stage = Stage::Lingering;
        until = Clock::now() + kLingerFor;
    }

    // Drops what the peer still sends until it ends its side.
    void drain() {
        char buf[4096];
        while (dropped < kLingerBytes) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                dropped += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close_fd(fd);
    }
};

// The judges at work beside the loop, on threads kept for the next request:
// starting a thread for each one cost more than answering it. A request
// that finds every thread busy gets a new one, so none waits behind a slow
// one, up to a limit: judges that hang (their connections long given up)
// must not take every thread the process may have. Past it, requests wait
// for a free thread. Each verdict is handed back under the mutex and wakes
// the loop through a pipe. Going out of scope drops the requests still
// waiting and waits for those being judged.
class AsideJudges {
public:
    using Verdict = std::pair<std::uint64_t, std::optional<Served>>;

    explicit AsideJudges(std::size_t max_threads) : max_threads_(max_threads) {}
    AsideJudges(const AsideJudges&) = delete;
    AsideJudges& operator=(const AsideJudges&) = delete;
    ~AsideJudges() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        more_.notify_all();
        for (std::thread& worker : workers_) worker.join();
        close_fd(wake_[0]);
        close_fd(wake_[1]);
    }

    Status open() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return CliError(errno_text(errno));
        return ok();
    }
    int wake_fd() const { return wake_[0]; }

    // False when the request cannot be taken: it is then not judged.
    bool start(std::uint64_t serial, Received request, const std::function<Served(const Received&)>& judge) {
        std::lock_guard<std::mutex> hold(mutex_);
        judge_ = &judge;
        jobs_.emplace_back(serial, std::move(request));
        if (jobs_.size() > idle_ && workers_.size() < max_threads_) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (...) {
                // It may wait for a busy thread, but not for none.
                if (workers_.empty()) {
                    jobs_.pop_back();
                    return false;
                }
            }
        }
        more_.notify_one();
        return true;
    }

    // The request is no longer wanted: not judged if it still waits.
    void cancel(std::uint64_t serial) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::erase_if(jobs_, [serial](const auto& job) { return job.first == serial; });
    }

    // The verdicts handed back since the last call.
    std::vector<Verdict> collect() {
        char buf[256];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        std::vector<Verdict> out;
        std::lock_guard<std::mutex> hold(mutex_);
        out.swap(done_);
        return out;
    }

private:
    void work() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (true) {
            ++idle_;
            more_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto [serial, request] = std::move(jobs_.front());
            jobs_.pop_front();
            const auto* judge = judge_;
            hold.unlock();
            std::optional<Served> verdict;
            // Whatever one request breaks stays with its connection.
            try {
                verdict = (*judge)(request);
            } catch (...) {
                verdict.reset();
            }
            hold.lock();
            done_.emplace_back(serial, std::move(verdict));
            const char one = 1;
            // A full pipe already wakes the loop.
            (void)!::write(wake_[1], &one, 1);
        }
    }

    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable more_;
    const std::function<Served(const Received&)>* judge_ = nullptr;
    std::deque<std::pair<std::uint64_t, Received>> jobs_;
    std::vector<std::thread> workers_;  // started by the loop, joined at the end
    const std::size_t max_threads_;
    std::size_t idle_ = 0;              // workers waiting for a request
    bool stopping_ = false;
    std::vector<Verdict> done_;
};

constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

}  // namespace

CliResult<bool> serve(Listener& listener, const ServeLimits& limits, Clock::time_point deadline,
                      const std::function<Served(const Received&)>& judge, std::chrono::milliseconds tick,
                      const std::function<void()>& between) {
    if (listener.fd_ < 0) return CliError("the listener is closed");
    AsideJudges aside(std::max<std::size_t>(limits.max_judges, 1));
    if (limits.judge_aside) OLVY_TRY(aside.open());
    std::vector<Peer> peers;  // in the order they were accepted
    std::uint64_t accepted = 0;
    bool finishing = false;   // a last reply is on its way: nothing more is taken
    bool finished = false;
    Clock::time_point accept_again{};  // while accepting fails, not before this
    std::chrono::milliseconds accept_pause = kFirstAcceptPause;

    auto close_peer = [&](Peer& p) {
        close_fd(p.fd);
        if (p.last) finished = true;
    };
    // Closed before its verdict, which is then dropped when it comes; false
    // for one whose judge holds it, which stays open for its verdict.
    auto give_up = [&](Peer& p) {
        if (p.stage == Peer::Stage::Judging) {
            if (!p.request.wanted.give_up()) return false;
            aside.cancel(p.serial);
        }
        close_peer(p);
        return true;
    };
    // Whatever is still being judged when serving ends is no longer wanted.
    auto end_serving = [&](bool result) {
        for (auto& p : peers)
            if (p.open() && p.stage == Peer::Stage::Judging) (void)p.request.wanted.give_up();
        return result;
    };
    // A verdict: the reply sent, or the connection closed without one.
    auto deliver = [&](Peer& p, Served served) {
        if (!served.reply) return close_peer(p);
        p.stage = Peer::Stage::Writing;
        p.reply = std::move(*served.reply);
        p.until = Clock::now() + limits.reply_wait;
        p.last = served.last;
        if (served.last) finishing = true;
        p.write_some();
        if (!p.open()) close_peer(p);
    };
    // A whole request: judged, then answered or closed.
    auto answer = [&](Peer& p) {
        // Once the last reply is chosen, no other request is judged.
        if (finishing || p.request.end == Received::End::Failed || p.request.bytes.empty()) return close_peer(p);
        if (!limits.judge_aside) return deliver(p, judge(p.request));
        p.stage = Peer::Stage::Judging;
        p.until = Clock::now() + limits.judge_wait;
        p.request.wanted = Wanted::open();
        if (!aside.start(p.serial, p.request, judge)) close_peer(p);
    };

    while (true) {
        if (finishing) {
            for (auto& p : peers)
                if (p.open() && p.stage == Peer::Stage::Reading) close_peer(p);
        }
        std::erase_if(peers, [](const Peer& p) { return !p.open(); });
        if (finished) return end_serving(true);
        auto now = Clock::now();
        if (!finishing && now >= deadline) return end_serving(false);

        if (between) between();

        // One wait for everything: the listener while there is room (or a
        // connection that may be closed to make room), the judges aside, and
        // every connection's next step.
        const bool taking = !finishing && now >= accept_again &&
                            (peers.size() < limits.max_open ||
                             std::any_of(peers.begin(), peers.end(), [](const Peer& p) { return p.closable(); }));
        std::vector<pollfd> fds;
        fds.reserve(peers.size() + 2);
        fds.push_back(pollfd{taking ? listener.fd_ : -1, POLLIN, 0});
        fds.push_back(pollfd{aside.wake_fd(), POLLIN, 0});
        Clock::time_point wake = now + tick;
        if (!finishing) wake = std::min(wake, deadline);
        if (now < accept_again) wake = std::min(wake, accept_again);
        for (const auto& p : peers) {
            fds.push_back(pollfd{p.events() ? p.fd : -1, p.events(), 0});
            wake = std::min(wake, p.until);
        }
        int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), millis_until(wake));
        if (ready < 0 && errno != EINTR) {
            const int err = errno;
            end_serving(false);
            return CliError(errno_text(err));
        }

        now = Clock::now();
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& p = peers[i];
            const short got = ready > 0 ? fds[i + 2].revents : 0;
            if (got != 0) {
                switch (p.stage) {
                    case Peer::Stage::Reading:
                        if (p.read_some(limits)) answer(p);
                        break;
                    case Peer::Stage::Judging: break;
                    case Peer::Stage::Writing:
                        p.write_some();
                        if (!p.open()) close_peer(p);
                        break;
                    case Peer::Stage::Lingering:
                        p.drain();
                        if (!p.open()) close_peer(p);
                        break;
                }
            }
            if (p.open() && now >= p.until) {
                if (p.stage == Peer::Stage::Reading) {
                    p.request.end = Received::End::TimedOut;
                    answer(p);
                } else if (!give_up(p)) {
                    // Held: its verdict wakes the loop when it comes.
                    p.until = Clock::time_point::max();
                }
            }
        }

        if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
            for (auto& [serial, served] : aside.collect()) {
                auto p = std::find_if(peers.begin(), peers.end(), [serial = serial](const Peer& q) { return q.serial == serial; });
                if (p == peers.end() || !p->open()) continue;
                if (finishing || !served) {
                    close_peer(*p);
                } else {
                    deliver(*p, std::move(*served));
                }
            }
        }

        if (ready <= 0 || finishing || (fds[0].revents & POLLIN) == 0) continue;
        // Every connection already waiting is taken now; past the limit the
        // oldest idle one makes room, else the oldest one being judged.
        while (!finishing) {
            Address from;
            from.length = sizeof from.storage;
            int c = ::accept4(listener.fd_, reinterpret_cast<sockaddr*>(&from.storage), &from.length,
                              SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (!limits.outlast_accept_failures) {
                    const int err = errno;
                    end_serving(false);
                    return CliError(errno_text(err));
                }
                accept_again = Clock::now() + accept_pause;
                accept_pause = std::min(accept_pause * 2, kLongestAcceptPause);
                break;
            }
            accept_pause = kFirstAcceptPause;
            std::erase_if(peers, [](const Peer& p) { return !p.open(); });
            peers.emplace_back(c, ++accepted, Clock::now() + limits.request_wait, from, listener.address_);
            if (peers.size() > limits.max_open) {
                // The new one itself when every other has a reply on its way.
                const auto others = peers.end() - 1;
                auto oldest = std::find_if(peers.begin(), others, [](const Peer& p) { return p.idle(); });
                if (oldest == others)
                    oldest = std::find_if(peers.begin(), others, [](const Peer& p) { return p.closable(); });
                const bool itself = oldest == others;
                if (!give_up(*oldest)) {
                    // Its judge held it a moment ago: the new one goes instead.
                    close_peer(peers.back());
                    peers.pop_back();
                    continue;
                }
                peers.erase(oldest);
                if (itself) continue;
            }
            // Its request may be there already.
            Peer& p = peers.back();
            if (p.read_some(limits)) answer(p);
        }
    }
}

ServeLimits service_limits() {
    ServeLimits limits;
    limits.request_wait = std::chrono::seconds(5);
    limits.max_bytes = 8192;
    limits.until = ReadUntil::HeaderEnd;
    limits.reply_wait = std::chrono::seconds(5);
    constexpr std::size_t kOpen = 64;
    limits.max_open = kOpen;
    limits.judge_aside = true;
    // Longer than any of our requests takes to judge (a discovery gives each
    // docker command up to 10 s); a judge that hangs keeps no slot for good.
    limits.judge_wait = std::chrono::seconds(60);
    // A judge for every open connection, and as many again still held by
    // judges whose connections were given up.
    static_assert(kServiceJudges == 2 * kOpen);
    limits.max_judges = kServiceJudges;
    limits.outlast_accept_failures = true;
    return limits;
}

Status serve_for_good(Listener& listener, const ServeLimits& limits,
                      const std::function<Served(const Received&)>& judge) {
    // Nothing runs between waits; the tick only bounds each one.
    auto served = serve(listener, limits, Clock::time_point::max(), judge, std::chrono::seconds(1));
    if (!served) return std::move(served).error();
    return ok();
}

}  // namespace cli::sys::socket_server
