/*
 * Answers HTTP requests on a loopback address from queued scripted answers, or from the routes
 * over an in-memory world when no script matches. The connection loop records the bytes of a
 * request, the handler rebuilds a Request from them, logs it, picks an Answer and passes it to the
 * delivery step, which may delay, stream, hold open or drop it. One mutex guards scripts and log,
 * and its condition variable wakes both waiting callers and sleeping deliveries. The constructor
 * returns once the accept loop runs; the destructor raises the stop flag before it ends that loop.
 */
#include "platform_sim/sim.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "connection.hpp"
#include "control.hpp"
#include "routes.hpp"

namespace platform_sim {
namespace {

// A connection keeps its worker for its whole keep-alive life, so eight streams held open leave a
// ninth connection waiting.
constexpr int kWorkers = 8;
// The pieces of a burst: what a server writes at once to a fast reader.
constexpr size_t kBurstPieceBytes = 64 * 1024;

// Blanks inside the text stay: "  a b " has first 2 and last 4, so three characters, "a b", come
// back. Text of blanks alone gives an empty string.
std::string trim_blanks(const std::string& text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Method, target and headers from the bytes of the request as received.
Request parse_head(const std::string& raw) {
    Request request;
    // Without a blank line the search gives npos, and substr then takes all the bytes as the head.
    auto head_end = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, head_end);
    std::size_t start = 0;
    bool first = true;
    while (start < head.size()) {
        auto end = head.find('\n', start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        // Lines are cut at the newline and lose a trailing carriage return here, so both line
        // endings parse alike.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (first) {
            first = false;
            // The first and the last space bound the target, so "GET /a b HTTP/1.1" keeps "/a b"
            // whole. With a single space both positions are equal and the target stays empty.
            auto sp1 = line.find(' ');
            auto sp2 = line.rfind(' ');
            request.method = line.substr(0, sp1);
            if (sp1 != std::string::npos && sp2 > sp1) request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
    }
    return request;
}

// httplib's own connection loop, with a connection that records what it
// reads and can be dropped by a handler.
class RecordingHttpServer final : public httplib::Server {
public:
    explicit RecordingHttpServer(const std::atomic<bool>& stopping) : stopping_(stopping) {}

private:
    // Runs on a pool worker and owns the socket until it closes it. It serves requests one after
    // another until the keep-alive count or idle time runs out, the server stops, or a request
    // ends the connection.
    bool process_and_close_socket(socket_t sock) override {
        Connection connection(sock, stopping_, std::chrono::seconds(read_timeout_sec_),
                              std::chrono::seconds(write_timeout_sec_));
        auto remaining = keep_alive_max_count_;
        bool ok = false;
        while (svr_sock_ != INVALID_SOCKET && !stopping_.load() && remaining > 0 &&
               connection.await_next_request(std::chrono::seconds(keep_alive_timeout_sec_))) {
            connection.begin_request();
            bool closed = false;
            // The handler gets no connection argument from httplib; it finds this one through
            // Connection::current(), so the pointer must be set before the request is processed
            // and cleared after it.
            Connection::set_current(&connection);
            // The sim never compresses: a compressed stream would hold lines back.
            ok = process_request(connection, remaining == 1, closed,
                                 [](httplib::Request& req) { req.headers.erase("Accept-Encoding"); });
            Connection::set_current(nullptr);
            // An aborted connection must not be reused even when process_request reports success.
            if (!ok || closed || connection.aborted()) break;
            --remaining;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    // Refers to a flag owned by Impl, which declares it before the server so that it is destroyed
    // after it.
    const std::atomic<bool>& stopping_;
};

}  // namespace

// The flag changes under the lock, so a waiter cannot check it, miss the notification and then
// sleep. Later waits return at once.
void StreamGate::open() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

// Returns the state of the gate when the wait ends, so false means the timeout passed with the
// gate still closed. Callers use short timeouts in a loop to look at other stop conditions in
// between.
bool StreamGate::wait_open(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, timeout, [this] { return open_; });
}

// Adds the newline itself. The pause is served before the line is sent, not after it.
StreamChunk line_chunk(std::string line, std::chrono::milliseconds pause) {
    StreamChunk chunk;
    chunk.bytes = std::move(line) + "\n";
    chunk.pause = pause;
    return chunk;
}

// The first match in list order wins when a header is repeated, and names are compared through
// iequals.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// Cuts the query: "/v1/apps?limit=2" gives "/v1/apps". Without a question mark npos keeps the
// whole target.
std::string Request::path() const { return target.substr(0, target.find('?')); }

// The state behind Server, on the heap so that the handlers and the accept thread can hold a plain
// pointer to it. Server's destructor joins the thread before this is freed.
struct Server::Impl {
    std::atomic<bool> stopping{false};
    RecordingHttpServer http{stopping};
    World world;
    Routes routes = all_routes();
    int port = 0;
    std::string base_url;
    std::thread thread;

    mutable std::mutex mutex;  // scripts and log
    // Signals both a longer log and a stop, so waiters of different kinds share it and notify_all
    // is needed.
    mutable std::condition_variable changed;
    // Keyed by method, a space and the path without its query. Answers leave a queue in the order
    // they were added, and an emptied queue stays in the map.
    std::map<std::string, std::deque<Answer>> scripts;
    std::vector<Request> log;

    // Sleeps unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds duration) const {
        // No time to sleep still means the stop flag is read, so callers can use the result in the
        // same way.
        if (duration.count() <= 0) return !stopping.load();
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the predicate's value, hence the negation. A notification for a new
        // request wakes this wait too, but the predicate sends it back to sleep for the rest of
        // the time.
        return !changed.wait_for(lock, duration, [this] { return stopping.load(); });
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Connection* connection = Connection::current();
        // The recorded bytes keep the order of the headers, which httplib's own map of them loses.
        // The parsed request of httplib is used below only when no method could be read.
        Request request = connection != nullptr ? parse_head(connection->consumed()) : Request{};
        if (request.method.empty()) {
            request.method = req.method;
            request.target = req.target;
            for (const auto& [key, value] : req.headers) request.headers.emplace_back(key, value);
        }
        // parse_head stops at the blank line, so the body comes from httplib.
        request.body = req.body;
        request.received_at = std::chrono::steady_clock::now();

        // Control orders leave before the log and the script lookup, so they neither count as
        // requests nor use up a scripted answer.
        if (is_control_request(request)) {
            deliver(control(request), res, connection);
            return;
        }

        std::optional<Answer> scripted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Logging and taking the script share one lock, so whoever sees a request in the log
            // also sees its script gone from the pending count.
            log.push_back(request);
            auto queue = scripts.find(request.method + " " + request.path());
            if (queue != scripts.end() && !queue->second.empty()) {
                scripted = std::move(queue->second.front());
                queue->second.pop_front();
            }
        }
        changed.notify_all();

        Answer answer;
        if (scripted) {
            answer = std::move(*scripted);
        } else {
            // A failure in a route becomes a 500 answer, so it is audited and delivered like other
            // answers.
            try {
                answer = world.with([&](WorldState& state) { return routes.answer(state, request, base_url); });
            } catch (const std::exception& e) {
                answer = error_reply(500, "internal", std::string("platform failure: ") + e.what());
            }
        }
        // Scripted answers are audited as well, and before delivery, so a reply that is later
        // dropped still leaves its status in the audit.
        world.with([&](WorldState& state) { state.record_audit(request, answer.status); });
        deliver(std::move(answer), res, connection);
    }

    // Carries out the order; not recorded, so tests see only olvy's requests.
    Answer control(const Request& request) {
        auto order = read_control_order(request);
        // The order holds one of several kinds. Each branch returns, so a ControlOrder must be
        // what remains at the end, or std::get throws.
        if (auto* refusal = std::get_if<Answer>(&order)) return std::move(*refusal);
        if (auto* seed = std::get_if<SeedAuditOrder>(&order)) {
            world.with([&](WorldState& state) { state.seed_audit_events(seed->count); });
            return control_accepted(*seed);
        }
        if (auto* burst = std::get_if<LogBurstOrder>(&order)) {
            world.with([&](WorldState& state) { state.set_log_burst(burst->lines); });
            return control_accepted(*burst);
        }
        if (auto* shape = std::get_if<AuditShapeOrder>(&order)) {
            world.with([&](WorldState& state) {
                (shape->part == AuditShapeOrder::Part::EventNumbers ? state.audit_event_numbers
                                                                     : state.audit_answer_arrays) = shape->count;
            });
            return control_accepted(*shape);
        }
        auto& accepted = std::get<ControlOrder>(order);
        // The acknowledgement is built first because the answer is moved out of the order below.
        Answer reply = control_accepted(accepted);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Orders of this kind script GET requests only, and queue behind answers that
            // Server::script added for the same path.
            scripts["GET " + accepted.path].push_back(std::move(accepted.answer));
        }
        changed.notify_all();
        return reply;
    }

    // The server stops, or the client of this thread's connection left.
    bool should_give_up() const {
        Connection* connection = Connection::current();
        return stopping.load() || (connection != nullptr && connection->peer_gone());
    }

    // Writes a streamed body; false when it has to stop early.
    bool stream(const Answer& plan, httplib::DataSink& sink) const {
        auto send = [&](const std::string& bytes) { return sink.write(bytes.data(), bytes.size()); };
        for (std::size_t i = 0; i < plan.stream_lines.size(); ++i) {
            // The interval lies between lines: three lines at 100 ms go out at about 0, 100 and
            // 200 ms.
            if (i > 0 && !pause(plan.line_interval)) return false;
            if (!send(plan.stream_lines[i] + "\n")) return false;
        }
        for (const auto& chunk : plan.stream_chunks) {
            // The chunk's own pause runs first, then the gate. The gate is polled in 10 ms slices
            // so that a stop or a departed client ends the wait soon.
            if (!pause(chunk.pause)) return false;
            while (chunk.gate && !chunk.gate->wait_open(std::chrono::milliseconds(10)))
                if (should_give_up()) return false;
            if (!send(chunk.bytes)) return false;
        }
        if (plan.endless_line) {
            for (std::uint64_t n = 0;; ++n) {
                if (!pause(plan.line_interval)) return false;
                if (!send(plan.endless_line(n) + "\n")) return false;
            }
        }
        if (plan.hold_open) {
            while (!should_give_up()) pause(std::chrono::milliseconds(10));
            // Returning false drops the connection without the closing chunk, so the client never
            // sees a complete body.
            return false;
        }
        return true;
    }

    // The checks below run in order of precedence: a drop, a raw reply, a burst, an endless body,
    // a stream, a delayed body, then a plain body. An answer with several of these set uses the
    // first.
    void deliver(Answer answer, httplib::Response& res, Connection* connection) {
        // The delay is served before a drop as well, and a stop during the delay also drops the
        // connection.
        if (!pause(answer.delay) || answer.close_without_answer) {
            if (connection != nullptr) connection->abort();
            return;
        }
        if (!answer.raw_reply.empty()) {
            if (connection != nullptr) {
                // The raw bytes bypass httplib's formatting, and the connection ends after them.
                connection->write(answer.raw_reply.data(), answer.raw_reply.size());
                connection->abort();
            }
            return;
        }
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);

        if (answer.burst_body) {
            // httplib calls the provider after this function has returned and `answer` is gone, so
            // the lambda must keep the body alive itself.
            auto body = std::move(answer.burst_body);
            res.set_chunked_content_provider(answer.content_type, [this, body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // `offset` counts the bytes already written. A body of 150000 bytes goes out as
                // 65536, 65536 and 18928, and the next call finds the end and finishes.
                const size_t piece = std::min(kBurstPieceBytes, body->size() - offset);
                return !stopping.load() && sink.write(body->data() + offset, piece);
            });
        } else if (!answer.endless_body.empty()) {
            // The same piece is written on every call and done() is never called, so the body ends
            // only with a stop or a failed write.
            auto piece = std::make_shared<std::string>(std::move(answer.endless_body));
            res.set_chunked_content_provider(answer.content_type, [this, piece](size_t, httplib::DataSink& sink) {
                return !stopping.load() && sink.write(piece->data(), piece->size());
            });
        } else if (answer.streams()) {
            // The answer is moved into the plan, so the content type below has to be read from the
            // plan.
            auto plan = std::make_shared<Answer>(std::move(answer));
            // The whole body in one call: every piece is its own chunk, and
            // returning false drops the connection.
            res.set_chunked_content_provider(plan->content_type, [this, plan](size_t, httplib::DataSink& sink) {
                if (!stream(*plan, sink)) return false;
                sink.done();
                return true;
            });
        } else if (answer.body_delay.count() > 0 && !answer.body.empty()) {
            auto body = std::make_shared<std::string>(std::move(answer.body));
            auto body_delay = answer.body_delay;
            res.set_content_provider(body->size(), answer.content_type,
                                     [this, body, body_delay](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // The status and headers, with the full length, are
                                         // already out at offset 0, so only the body is late.
                                         // Later calls must not wait again.
                                         if (offset == 0 && !pause(body_delay)) return false;
                                         return sink.write(body->data() + offset, length);
                                     });
        } else {
            res.set_content(answer.body, answer.content_type);
        }
    }
};

Server::Server() : Server("127.0.0.1", 0) {}

// Port 0 asks for any free port; port() then tells which one was bound.
Server::Server(int port) : Server("127.0.0.1", port) {}

Server::Server(const std::string& host, int port) : impl_(std::make_unique<Impl>()) {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        throw std::runtime_error("the stand-in listens on loopback only, not " + host);
    auto& http = impl_->http;
    // httplib takes ownership of the pool and deletes it.
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // httplib's default adds SO_REUSEPORT, which lets a second server share
    // the port and steal half the connections. Restarts only need REUSEADDR.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    // A dot would not match a line break, which a decoded path can contain.
    const std::string any = R"([\s\S]*)";
    http.Get(any, handler);
    http.Post(any, handler);
    http.Put(any, handler);
    http.Patch(any, handler);
    http.Delete(any, handler);
    http.Options(any, handler);

    int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    // Port and base URL are set before the thread starts, because handlers read the URL without a
    // lock.
    impl_->port = bound;
    impl_->base_url = "http://" + host + ":" + std::to_string(bound);

    impl_->thread = std::thread([impl = impl_.get()] { impl->http.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; wait for it so that the
    // destructor can always end it.
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Server::~Server() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex so that pause() cannot test the flag, miss the notification and
        // sleep on. Sleepers are woken before the join, which waits for the workers to finish.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

std::string Server::base_url() const { return impl_->base_url; }

// The path must carry no query, since requests are looked up without theirs. Two answers for one
// key serve two requests, and a third falls through to the routes.
void Server::script(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scripts[method + " " + path].push_back(std::move(answer));
}

std::size_t Server::pending_scripts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::size_t count = 0;
    for (const auto& [key, queue] : impl_->scripts) count += queue.size();
    return count;
}

std::vector<Request> Server::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

// Clears the log only; pending scripts stay. wait_for_requests counts from zero again afterwards.
void Server::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->log.clear();
}

// `count` is the total length of the log, not the number of new arrivals, so a log that is already
// long enough returns true at once.
bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

World& Server::world() { return impl_->world; }

// Each call opens a session of its own, so revoking that session leaves other tokens alone. A
// lifetime of zero gives a token that has already expired.
std::string Server::issue_access_token(const std::string& user_id, const std::vector<std::string>& scopes,
                                       std::chrono::seconds lifetime) {
    return impl_->world.with([&](WorldState& s) {
        auto session_id = s.open_session(user_id, "test").id;
        return s.issue_token(TokenKind::Access, user_id, session_id, scopes, lifetime);
    });
}

std::string Server::issue_refresh_token(const std::string& user_id, std::chrono::seconds lifetime) {
    return impl_->world.with([&](WorldState& s) {
        auto session_id = s.open_session(user_id, "test").id;
        return s.issue_token(TokenKind::Refresh, user_id, session_id, default_scopes(), lifetime);
    });
}

// Both tokens belong to one new session and end together when it is revoked.
TokenPair Server::issue_tokens(const std::string& user_id) {
    return impl_->world.with([&](WorldState& s) {
        auto session_id = s.open_session(user_id, "test").id;
        return s.issue_pair(user_id, session_id, default_scopes());
    });
}

}  // namespace platform_sim
