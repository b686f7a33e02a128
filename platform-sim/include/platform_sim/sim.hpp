// A stand-in for the hosted platform API, served over HTTP on 127.0.0.1.
//
// Every request is recorded as received. A test may queue answers per
// method and path; a queued answer is used once, in order, before the
// in-memory world answers. The API lives under /v1/..., health under /healthz
// and /readyz, and the browser sign-in page under /cli-login: it takes
// `redirect_uri` (loopback only), `nonce` and `source`, and sends the browser
// back with `access_token`, `refresh_token`, `api_base_url` and `nonce` in
// the query, or in the fragment with `fragment=1` or at /cli-login/fragment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_sim/world.hpp"

namespace platform_sim {

struct Request {
    std::string method;
    std::string target;  // raw path + query as received, not decoded
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, names as sent
    std::string body;
    std::chrono::steady_clock::time_point received_at;  // when its body had arrived

    std::optional<std::string> header(std::string_view name) const;  // first match, case-insensitive
    std::string path() const;                                         // target without its query
};

// Holds a streamed body at one point until the test opens it; shared by the
// test and the answer it was put into.
class StreamGate {
public:
    void open();
    // True once open; waits at most `timeout` for that.
    bool wait_open(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = false;
};

// One piece of a chunked body, sent as one chunk exactly as it is.
struct StreamChunk {
    std::string bytes;
    std::chrono::milliseconds pause{0};  // waited before it is sent
    std::shared_ptr<StreamGate> gate;    // when set, also waited for (after the pause)
};

// A piece holding `line` and a line feed.
StreamChunk line_chunk(std::string line, std::chrono::milliseconds pause = std::chrono::milliseconds(0));

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool close_without_answer = false;   // drop the connection (after `delay`)
    // When not empty: these bytes and nothing else go out (after `delay`),
    // then the connection closes; an answer as a broken server writes it,
    // with a length it does not keep or a chunk cut short.
    std::string raw_reply;
    std::chrono::milliseconds body_delay{0};  // headers sent, then the body after this
    // When not empty: a chunked body, one line (a line feed added) each
    // `line_interval`, the first at once.
    std::vector<std::string> stream_lines;
    std::chrono::milliseconds line_interval{0};
    // A chunked body too (after `stream_lines` when both are given).
    std::vector<StreamChunk> stream_chunks;
    // When set the body never ends by itself: after the pieces above, line n
    // (from 0, a line feed added) after each `line_interval`, while the
    // client reads.
    std::function<std::string(std::uint64_t)> endless_line;
    // After the last piece the body stays unfinished and the connection open
    // until the client leaves or the server stops.
    bool hold_open = false;

    bool streams() const { return !stream_lines.empty() || !stream_chunks.empty() || endless_line || hold_open; }

    // When not empty: a chunked body of this text over and over, without
    // end, until the client goes away.
    std::string endless_body;
    // When set: a chunked body of this text, in pieces as large as a fast
    // server sends, as quickly as the client takes them.
    std::shared_ptr<const std::string> burst_body;
};

// Convenience builders.
Answer json_answer(int status, const std::string& json_text);
// {"error":{"code":...,"message":...}}
Answer error_answer(int status, const std::string& code, const std::string& message);

class Server {
public:
    Server();                  // binds 127.0.0.1 on a free port and serves on background threads
    explicit Server(int port); // 0 = a free port; throws std::runtime_error when it cannot bind
    // On another loopback address (127.0.0.0/8 only), for a second origin.
    Server(const std::string& host, int port);
    ~Server();                 // stops, wakes any delayed answer and joins every thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    std::string base_url() const;  // "http://<host>:<port>", the host 127.0.0.1 unless given

    // `path` is the path as the client sends it, without the query, e.g.
    // "/v1/me" or "/healthz".
    void script(const std::string& method, const std::string& path, Answer answer);
    std::size_t pending_scripts() const;  // answers queued and not yet used

    std::vector<Request> requests() const;  // every request received, in order
    void clear_requests();
    // Waits until at least `count` requests were received; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    World& world();

    // Tokens the world accepts, each pair in a session of its own.
    std::string issue_access_token(const std::string& user_id = kDemoUserId,
                                   const std::vector<std::string>& scopes = default_scopes(),
                                   std::chrono::seconds lifetime = kAccessTokenLifetime);
    std::string issue_refresh_token(const std::string& user_id = kDemoUserId,
                                    std::chrono::seconds lifetime = kRefreshTokenLifetime);
    TokenPair issue_tokens(const std::string& user_id = kDemoUserId);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform_sim
