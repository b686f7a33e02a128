// The stand-in platform itself: scripting, recording, timing of answers, and
// the state rules of the world that other tests lean on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"
#include "platform_sim/token.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform_sim::Answer;
using platform_sim::Server;
using Clock = std::chrono::steady_clock;

// Connects to the sim on 127.0.0.1.
int connect_to(int port) {
    // The caller owns the returned descriptor and closes it; -1 means there is no connection and
    // nothing to close.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With this limit a recv on a silent connection fails after three seconds instead of blocking
    // for good.
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends bytes exactly as given and reads until the server closes (or 3 s).
std::string raw_exchange(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reading stops when recv gives 0 (the server closed) or a negative value (the limit ran out).
    // A request without "Connection: close" can therefore cost the full three seconds, and
    // whatever came before is still returned.
    std::string reply;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return reply;
}

// Without an answer the body is null and the location empty; a body that is not JSON is a
// discarded value.
struct SimReply {
    int status = 0;  // 0 when no answer came
    Json body;
    std::string location;
};

// Without a token no Authorization header is sent at all, and without a body a POST carries an
// empty one. A GET ignores the body argument.
SimReply call(const Server& server, const std::string& method, const std::string& path,
           const std::optional<std::string>& token = std::nullopt, const std::optional<Json>& body = std::nullopt) {
    httplib::Client client(server.base_url());
    client.set_read_timeout(3, 0);
    httplib::Headers headers;
    if (token) headers.emplace("Authorization", "Bearer " + *token);
    auto result = method == "GET" ? client.Get(path, headers)
                                  : client.Post(path, headers, body ? body->dump() : std::string(), "application/json");
    SimReply reply;
    if (!result) return reply;
    reply.status = result->status;
    reply.body = Json::parse(result->body, nullptr, false);
    // The client does not follow redirects by default, so a 302 and its Location are seen here as
    // sent.
    reply.location = result->get_header_value("Location");
    return reply;
}

// The placeholders separate a reply without an error member from one whose error has no code.
std::string error_code(const SimReply& reply) {
    if (!reply.body.is_object() || !reply.body.contains("error")) return "<no envelope>";
    return reply.body["error"].value("code", "<no code>");
}

// --- scripting and recording -------------------------------------------------

TEST(PlatformSimScript, QueuedAnswersAreUsedOnceInOrderThenTheWorldAnswers) {
    Server server;
    server.script("GET", "/v1/me", platform_sim::json_answer(503, R"({"n":1})"));
    server.script("GET", "/v1/me", platform_sim::json_answer(200, R"({"n":2})"));
    server.script("POST", "/v1/me", platform_sim::json_answer(418, "{}"));  // another method: its own queue
    EXPECT_EQ(server.pending_scripts(), 3u);

    // The query string plays no part in finding the script: this request takes the answer queued
    // for the bare path.
    auto first = call(server, "GET", "/v1/me?ignored=query");
    auto second = call(server, "GET", "/v1/me");
    auto third = call(server, "GET", "/v1/me");

    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, Json({{"n", 1}}));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, Json({{"n", 2}}));
    // No token was sent, so the world's own answer is a 401, which cannot be mistaken for a
    // scripted one.
    EXPECT_EQ(third.status, 401) << "the world answers once the queue is empty";
    EXPECT_EQ(error_code(third), "unauthorized");
    // The answer queued for POST is still waiting, as only GETs were made.
    EXPECT_EQ(server.pending_scripts(), 1u);
}

TEST(PlatformSimScript, RecordsRawTargetHeadersInSentOrderAndBody) {
    Server server;
    // The keys are out of alphabetical order on purpose of the check below: parsing and writing
    // the body again would sort them and no longer match.
    std::string body = R"({"b":1,"a":"x"})";
    // Written to a raw socket, because an HTTP client would add headers of its own and the test
    // compares the complete list.
    auto reply = raw_exchange(server.port(),
                              "POST /v1/things%2Fodd?q=a%20b&q=c HTTP/1.1\r\n"
                              "Host: 127.0.0.1\r\n"
                              "X-Zeta: last-alphabetically\r\n"
                              "x-alpha:   padded value  \r\n"
                              "Authorization: Bearer \r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n"
                              "Connection: close\r\n\r\n" + body);
    // The world has no such path and answers 404, but the request is recorded all the same.
    EXPECT_NE(reply.find(" 404 "), std::string::npos) << reply;

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& request = seen[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/things%2Fodd?q=a%20b&q=c");
    // path() cuts off the query and leaves the percent escapes undecoded.
    EXPECT_EQ(request.path(), "/v1/things%2Fodd");
    EXPECT_EQ(request.body, body);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1"},       {"X-Zeta", "last-alphabetically"},
        {"x-alpha", "padded value"}, {"Authorization", "Bearer"},
        {"Content-Length", "15"},    {"Connection", "close"}};
    // The list keeps the sent order and the case of the names. Blanks around a value are trimmed,
    // so "Bearer " is recorded as "Bearer".
    EXPECT_EQ(request.headers, expected);
    // Looking up a header ignores case, and an absent one gives nullopt, not an empty string.
    EXPECT_EQ(request.header("X-ALPHA"), "padded value");
    EXPECT_EQ(request.header("x-missing"), std::nullopt);

    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST(PlatformSimScript, RequestsSharingOneConnectionAreRecordedApart) {
    Server server;
    // Sent in one write: the second request is already buffered while the
    // first is served.
    auto reply = raw_exchange(server.port(),
                              "POST /v1/auth/refresh HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}"
                              "GET /healthz?probe=1 HTTP/1.1\r\nHost: b\r\nX-Second: yes\r\nConnection: close\r\n\r\n");
    // The empty object lacks a refresh token, hence 400; the health request behind it gets its 200
    // on the same connection, so both replies are in one string.
    EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos);
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/auth/refresh");
    EXPECT_EQ(seen[0].body, "{}");
    // A header of the second request must not show up in the record of the first, although its
    // bytes may already have been read.
    EXPECT_EQ(seen[0].header("X-Second"), std::nullopt);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/healthz?probe=1");
    EXPECT_EQ(seen[1].header("host"), "b");
    // Host, X-Second and Connection: nothing is carried over from the first request, such as its
    // Content-Length.
    EXPECT_EQ(seen[1].headers.size(), 3u);
    EXPECT_EQ(seen[1].body, "");
}

TEST(PlatformSimScript, CloseWithoutAnswerDropsTheConnectionAndTheNextRequestIsServed) {
    Server server;
    Answer drop;
    drop.close_without_answer = true;
    server.script("GET", "/healthz", drop);

    // A raw socket can tell no bytes at all from a broken reply; the client would report both as a
    // failed request.
    auto dropped = raw_exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(dropped, "") << "not a single byte may be answered";

    auto next = call(server, "GET", "/healthz");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, Json({{"status", "ok"}}));
    // The dropped request is recorded too.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PlatformSimScript, StreamedLinesArriveOneByOneEvenWhenTheClientAcceptsGzip) {
    Server server;
    Answer stream;
    stream.content_type = "text/plain";
    stream.stream_lines = {"first", "second", "third"};
    stream.line_interval = 150ms;
    server.script("GET", "/v1/logs/stream", stream);

    httplib::Client client(server.base_url());
    // Each piece is stored with its arrival time, since the test is about when lines come as much
    // as what they say.
    std::vector<std::pair<std::string, Clock::time_point>> chunks;
    auto result = client.Get("/v1/logs/stream", httplib::Headers{{"Accept-Encoding", "gzip, deflate"}},
                             [&](const char* data, size_t size) {
                                 chunks.emplace_back(std::string(data, size), Clock::now());
                                 // Returning true tells the client to go on reading.
                                 return true;
                             });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Transfer-Encoding"), "chunked");
    // The client offers gzip, but the stream has to go out uncompressed; a compressor could hold
    // lines back to fill its buffer.
    EXPECT_EQ(result->get_header_value("Content-Encoding"), "");
    // Three callbacks, one for each line: the lines were not joined on the way.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].first, "first\n");
    EXPECT_EQ(chunks[1].first, "second\n");
    EXPECT_EQ(chunks[2].first, "third\n");
    // The first line is not held back until the stream ends.
    EXPECT_GE(chunks[1].second - chunks[0].second, 100ms);
    // Two intervals of 150 ms make 300 ms; the bounds here and above leave 50 ms for a first line
    // that was read late.
    EXPECT_GE(chunks[2].second - chunks[0].second, 250ms);
}

namespace {

// A GET on a connection of its own whose chunked body is read as it comes.
class RawStream {
public:
    // When the connection fails, fd_ stays -1, nothing is sent, and the first read reports the
    // end.
    RawStream(int port, const std::string& path) : fd_(connect_to(port)) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (fd_ >= 0) ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    // Destroying the reader is how a test makes the client leave in the middle of a stream.
    ~RawStream() { close(); }
    // Can be called again: fd_ is -1 after the first time, so no descriptor is closed twice.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads until `text` has arrived in the raw bytes; false when the
    // connection ends or nothing comes for `quiet`.
    bool read_until(const std::string& text, std::chrono::milliseconds quiet = 3s) {
        // The search covers all bytes received so far, so a text split over two reads is found,
        // and one that has already arrived returns true without reading. Chunk sizes are part of
        // these bytes, so a text that spans two chunks would not match.
        while (received_.find(text) == std::string::npos) {
            if (read_some(quiet) != Got::Bytes) return false;
        }
        return true;
    }
    // Whether anything (bytes or the end) arrives within `wait`.
    bool anything_within(std::chrono::milliseconds wait) { return read_some(wait) != Got::Nothing; }
    const std::string& received() const { return received_; }

private:
    // Nothing means the time ran out with the connection still open; End covers both an orderly
    // close and an error.
    enum class Got { Bytes, End, Nothing };
    // Makes a single recv with its own time limit. The wait must be above zero, since a zero
    // SO_RCVTIMEO means no limit at all.
    Got read_some(std::chrono::milliseconds wait) {
        // The whole wait is first put into tv_usec and then split, seconds before remainder: 3 s
        // is 3000000, giving 3 and 0; 300 ms is 300000, giving 0 and 300000.
        timeval limit{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
        limit.tv_sec = limit.tv_usec / 1000000;
        limit.tv_usec %= 1000000;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        // A timeout also returns a negative value, so it has to be sorted out before the check for
        // the end.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::Nothing;
        if (got <= 0) return Got::End;
        received_.append(buffer, static_cast<size_t>(got));
        return Got::Bytes;
    }
    // -1 when not connected or already closed.
    int fd_;
    std::string received_;
};

}  // namespace

TEST(PlatformSimScript, StreamPiecesArriveAsScriptedWithPausesAndAGate) {
    Server server;
    // Shared by the scripted answer and this test, which opens it later while the server is
    // waiting on it.
    auto gate = std::make_shared<platform_sim::StreamGate>();
    Answer stream;
    // Each piece has its bytes, a pause and an optional gate. The second and third split the two
    // UTF-8 bytes of one letter (C3 A9), so a server that waited for whole characters or whole
    // lines would deliver other pieces.
    stream.stream_chunks = {platform_sim::line_chunk("one"),
                            {"caf\xC3", 0ms, nullptr},
                            {"\xA9\n", 200ms, nullptr},
                            {"held\n", 0ms, gate},
                            {"no line feed", 0ms, nullptr}};
    server.script("GET", "/v1/s", stream);

    httplib::Client client(server.base_url());
    std::vector<std::pair<std::string, Clock::time_point>> chunks;
    // The pause is told from when the request went out: a reader slowed by a
    // busy machine can take the piece before it late, never the one after early.
    const Clock::time_point asked = Clock::now();
    // Get blocks until the body ends, and the body waits for the gate, so the request runs on
    // another thread while this one opens it.
    auto fetched = std::async(std::launch::async, [&] {
        return client.Get("/v1/s", [&](const char* data, size_t size) {
            chunks.emplace_back(std::string(data, size), Clock::now());
            return true;
        });
    });
    ASSERT_TRUE(server.wait_for_requests(1, 30s));
    // Longer than the 200 ms pause, so without the gate the body would normally have ended by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fetched.wait_for(0ms), std::future_status::timeout) << "the gate holds the body";
    // Taken before the gate opens, so a held piece cannot carry an earlier time.
    const Clock::time_point opened = Clock::now();
    gate->open();
    // Waiting for the result also ends the other thread's writes to chunks; the vector is read
    // only after this.
    auto result = fetched.get();
    ASSERT_TRUE(result);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].first, "one\n");
    EXPECT_EQ(chunks[1].first, "caf\xC3");
    EXPECT_EQ(chunks[2].first, "\xA9\n");
    EXPECT_GE(chunks[2].second - asked, 200ms);
    EXPECT_EQ(chunks[3].first, "held\n");
    EXPECT_GE(chunks[3].second, opened);
    EXPECT_EQ(chunks[4].first, "no line feed");
}

TEST(PlatformSimScript, HeldOpenAndEndlessStreamsEndWhenTheClientLeaves) {
    Server server;
    // More streams than the server has workers: each must be given up once
    // its client has gone, or the later ones would never be served.
    for (int i = 0; i < 20; ++i) {
        Answer stream;
        // Even rounds send one line and then keep the body open in silence; odd rounds send
        // numbered lines every 5 ms without end. The server has to notice a departed client in
        // both situations.
        if (i % 2 == 0) {
            stream.stream_chunks = {platform_sim::line_chunk(R"({"terminal":true})")};
            stream.hold_open = true;
        } else {
            stream.endless_line = [](std::uint64_t n) { return "line " + std::to_string(n); };
            stream.line_interval = 5ms;
        }
        // Queued anew in each round on the same path, as each request uses up one answer.
        server.script("GET", "/v1/s", stream);
        // Declared inside the loop, so its destructor closes the connection at the end of the
        // round, before the next stream is asked for.
        RawStream reader(server.port(), "/v1/s");
        if (i % 2 == 0) {
            ASSERT_TRUE(reader.read_until("{\"terminal\":true}\n")) << i;
            // Neither more bytes nor a close may come within 300 ms.
            EXPECT_FALSE(reader.anything_within(300ms)) << "the body stays open";
            // A chunk of size 0 ends a chunked body, so it must not have been sent while the
            // stream is held open.
            EXPECT_EQ(reader.received().find("\r\n0\r\n"), std::string::npos);
        } else {
            ASSERT_TRUE(reader.read_until("line 2\n")) << i;
            // A later number shows that the lines keep coming after the first match.
            ASSERT_TRUE(reader.read_until("line 5\n")) << i;
        }
    }
    // After twenty abandoned streams a plain request must still find a worker.
    EXPECT_EQ(call(server, "GET", "/healthz").status, 200);
}

TEST(PlatformSimScript, SlowBodySendsHeadersFirstAndDelaysDoNotBlockOtherRequests) {
    Server server;
    Answer slow_body = platform_sim::json_answer(200, R"({"late":true})");
    // Holds back only the body, after the headers have gone out; delay, used below, holds back the
    // whole answer.
    slow_body.body_delay = 400ms;
    server.script("GET", "/v1/slow-body", slow_body);
    Answer slow = platform_sim::json_answer(200, "{}");
    slow.delay = 800ms;
    server.script("GET", "/v1/slow", slow);

    auto held = std::async(std::launch::async, [&] { return call(server, "GET", "/v1/slow"); });
    // Makes sure the slow request has reached the server before the health check is sent;
    // otherwise the check could pass without any overlap.
    ASSERT_TRUE(server.wait_for_requests(1, 30s));
    EXPECT_EQ(call(server, "GET", "/healthz").status, 200);
    EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout) << "a delayed answer must not hold up the others";
    EXPECT_EQ(held.get().status, 200);

    // A raw socket shows the headers as soon as they arrive, while the client returns only with
    // the complete answer.
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    std::string request = "GET /v1/slow-body HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    // A default time point stands for "not seen yet".
    Clock::time_point headers_at{}, body_at{};
    char buffer[1024];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        received.append(buffer, static_cast<size_t>(got));
        // The header time is taken once, at the first blank line. If headers and body came
        // together, both times would be nearly equal and the check on the gap would fail.
        if (headers_at == Clock::time_point{} && received.find("\r\n\r\n") != std::string::npos) headers_at = Clock::now();
        if (received.find(R"({"late":true})") != std::string::npos) body_at = Clock::now();
    }
    ::close(fd);
    ASSERT_NE(body_at, Clock::time_point{}) << received;
    // The length of {"late":true} is 13 bytes, and it is announced before the body is sent.
    EXPECT_NE(received.find("Content-Length: 13"), std::string::npos);
    // The delay is 400 ms; 50 ms are allowed for headers that were read late.
    EXPECT_GE(body_at - headers_at, 350ms) << "the headers come first, the body after its delay";
}

TEST(PlatformSimServer, StopsPromptlyWhileAnAnswerIsStillDelayed) {
    // Declared outside the inner block so that the server is destroyed first. The destructor of a
    // future from std::async waits for its task, so inside the block it would wait for the call
    // before the server began to stop.
    std::future<SimReply> pending;
    Clock::time_point stop_started;
    {
        Server server;
        Answer stuck;
        stuck.delay = 30s;
        server.script("GET", "/v1/stuck", stuck);
        pending = std::async(std::launch::async, [&server] { return call(server, "GET", "/v1/stuck"); });
        // The request must have arrived before the block ends. By then the task has also read the
        // base URL from the server, which it holds only by reference.
        ASSERT_TRUE(server.wait_for_requests(1, 30s));
        // The server's destructor runs right after this line, at the end of the block, and is what
        // the test times.
        stop_started = Clock::now();
    }
    // Well below the 30 s delay of the held answer, with ample room for a busy machine.
    EXPECT_LT(Clock::now() - stop_started, 15s) << "waited for the held answer";
    EXPECT_EQ(pending.get().status, 0) << "the held request ends without an answer";
}

TEST(PlatformSimServer, TwoServersGetDistinctFreePortsAndABusyPortIsRefused) {
    Server first;
    Server second;
    EXPECT_NE(first.port(), second.port());
    EXPECT_EQ(first.base_url(), "http://127.0.0.1:" + std::to_string(first.port()));
    // The port is still held by the first server, and the constructor reports this by throwing.
    EXPECT_THROW(Server{first.port()}, std::runtime_error);
}

// --- tokens and the refresh exchange ----------------------------------------

TEST(PlatformSimAuth, IssuedTokensAreUnpaddedJwtsWithIntegerTimesAndScopeText) {
    Server server;
    auto token = server.issue_access_token(platform_sim::kDemoUserId, {"apps.read", "secrets.read"}, 120s);
    // Two dots separate the three parts of a JWT: header, claims and signature.
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << "URL-safe alphabet, no '=' padding: " << token;
    auto claims = platform_sim::jwt_claims(token);
    ASSERT_TRUE(claims);
    // The times have to be JSON integers; neither text nor a fraction passes.
    ASSERT_TRUE((*claims)["iat"].is_number_integer());
    ASSERT_TRUE((*claims)["exp"].is_number_integer());
    // The lifetime asked for is the distance between the two times, so the check does not depend
    // on the current clock.
    EXPECT_EQ((*claims)["exp"].get<long long>() - (*claims)["iat"].get<long long>(), 120);
    // The scopes become one text, joined by single blanks in the order given.
    EXPECT_EQ((*claims)["scope"], "apps.read secrets.read");
    EXPECT_EQ((*claims)["sub"], platform_sim::kDemoUserId);
}

TEST(PlatformSimAuth, RefreshRotatesThePairAndRefusesSpentUnknownAndWrongTokens) {
    Server server;
    auto pair = server.issue_tokens();

    // Sent without a bearer token: the refresh token in the body is enough.
    auto rotated = call(server, "POST", "/v1/auth/refresh", std::nullopt, Json{{"refresh_token", pair.refresh_token}});
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    auto access = rotated.body["access_token"].get<std::string>();
    auto refresh = rotated.body["refresh_token"].get<std::string>();
    EXPECT_NE(access, pair.access_token);
    EXPECT_NE(refresh, pair.refresh_token);
    // The new access token must be accepted by an ordinary route, not merely differ from the old
    // one.
    EXPECT_EQ(call(server, "GET", "/v1/me", access).status, 200);

    struct Case {
        const char* what;
        Json body;
        int status;
        std::string code;
    };
    // A string that is not a live refresh token gets 401, including a valid access token; a body
    // of the wrong shape gets 400.
    std::vector<Case> cases = {
        {"spent refresh token", Json{{"refresh_token", pair.refresh_token}}, 401, "invalid_refresh_token"},
        {"unknown refresh token", Json{{"refresh_token", "not.a.token"}}, 401, "invalid_refresh_token"},
        {"access token offered", Json{{"refresh_token", access}}, 401, "invalid_refresh_token"},
        {"not a string", Json{{"refresh_token", 7}}, 400, "invalid_request"},
        {"member missing", Json::object(), 400, "invalid_request"},
        {"not an object", Json::array(), 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        auto reply = call(server, "POST", "/v1/auth/refresh", std::nullopt, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(error_code(reply), c.code) << c.what;
    }

    // The rotated refresh token still works once.
    EXPECT_EQ(call(server, "POST", "/v1/auth/refresh", std::nullopt, Json{{"refresh_token", refresh}}).status, 200);
    // The exchange just above spent this token, so the same request now fails.
    EXPECT_EQ(call(server, "POST", "/v1/auth/refresh", std::nullopt, Json{{"refresh_token", refresh}}).status, 401);
}

TEST(PlatformSimAuth, BearerIsRefusedWhenMissingUnknownOrExpired) {
    Server server;
    auto token = server.issue_access_token();
    // A negative lifetime gives a token that has already expired when it is issued.
    auto expired = server.issue_access_token(platform_sim::kDemoUserId, platform_sim::default_scopes(), -1s);

    auto me = call(server, "GET", "/v1/me", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.body["user_id"], platform_sim::kDemoUserId);
    EXPECT_EQ(me.body["email"], "demo@example.com");
    EXPECT_EQ(me.body["name"], "Demo Operator");

    // A missing, a forged and an expired token share one code, so the reply does not tell which it
    // was.
    EXPECT_EQ(error_code(call(server, "GET", "/v1/me")), "unauthorized");
    EXPECT_EQ(error_code(call(server, "GET", "/v1/me", "forged.token.here")), "unauthorized");
    EXPECT_EQ(error_code(call(server, "GET", "/v1/me", expired)), "unauthorized");

    // Moves the world's clock instead of sleeping, so the token that worked above expires without
    // a wait.
    server.world().advance_clock(2h);
    auto late = call(server, "GET", "/v1/me", token);
    EXPECT_EQ(late.status, 401) << "an hour-long token is dead two hours on";
}

TEST(PlatformSimAuth, RevokingASessionKillsItsTokensAndRevokeAllSparesTheCaller) {
    Server server;
    // Three sign-ins of the same user, each with a session of its own.
    auto mine = server.issue_tokens();
    auto other = server.issue_tokens();
    auto third = server.issue_tokens();

    auto listed = call(server, "GET", "/v1/auth/sessions", mine.access_token);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["sessions"].size(), 3u);
    // Exactly one session may be marked current, the one whose access token made the request.
    int current = 0;
    for (const auto& session : listed.body["sessions"])
        if (session["current"] == true) {
            ++current;
            EXPECT_EQ(session["session_id"], mine.session_id);
        }
    EXPECT_EQ(current, 1);

    // The id is sent with blanks around it, which the server trims before the lookup.
    auto revoked = call(server, "POST", "/v1/auth/sessions/revoke", mine.access_token,
                        Json{{"session_id", "  " + other.session_id + " "}});
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_EQ(revoked.body["status"], "revoked");
    // Revoking takes effect at once for the access token as well as for the refresh token, though
    // neither has expired.
    EXPECT_EQ(call(server, "GET", "/v1/me", other.access_token).status, 401);
    EXPECT_EQ(call(server, "POST", "/v1/auth/refresh", std::nullopt, Json{{"refresh_token", other.refresh_token}}).status,
              401);
    // A second revocation of the same session finds nothing and does not count as a success.
    EXPECT_EQ(error_code(call(server, "POST", "/v1/auth/sessions/revoke", mine.access_token,
                              Json{{"session_id", other.session_id}})),
              "session_not_found");
    EXPECT_EQ(call(server, "POST", "/v1/auth/sessions/revoke", mine.access_token, Json::object()).status, 400);

    auto all = call(server, "POST", "/v1/auth/sessions/revoke-all", mine.access_token, Json::object());
    ASSERT_EQ(all.status, 200);
    // Only the third session is left to revoke: one was revoked above, and the caller's own is
    // spared.
    EXPECT_EQ(all.body["revoked_count"], 1);
    EXPECT_EQ(call(server, "GET", "/v1/me", third.access_token).status, 401);
    EXPECT_EQ(call(server, "GET", "/v1/me", mine.access_token).status, 200);
}

// --- workspaces and apps -----------------------------------------------------

std::vector<Json> listed_workspaces(const Server& server, const std::string& token) {
    // The status check is an EXPECT, as a gtest ASSERT cannot be used in a function that returns a
    // value.
    auto reply = call(server, "GET", "/v1/workspaces/list", token);
    EXPECT_EQ(reply.status, 200);
    return reply.body["items"].get<std::vector<Json>>();
}

// The pointer leads into the given vector and is valid only as long as that is; nullptr means no
// such workspace. A call on a temporary list must use the result within the same expression.
const Json* find_item(const std::vector<Json>& items, const std::string& id) {
    for (const auto& item : items)
        if (item["workspace_id"] == id) return &item;
    return nullptr;
}

TEST(PlatformSimWorkspaces, CreateRenameTransferAndArchiveShowInTheList) {
    Server server;
    auto token = server.issue_access_token();

    // The name is trimmed to "Acme Prod", and a null slug is accepted.
    auto created = call(server, "POST", "/v1/workspaces/create", token, Json{{"name", "  Acme Prod "}, {"slug", nullptr}});
    ASSERT_EQ(created.status / 100, 2) << created.body;
    auto id = created.body["workspace"]["workspace_id"].get<std::string>();
    EXPECT_EQ(created.body["workspace"]["name"], "Acme Prod");
    EXPECT_EQ(created.body["workspace"]["workspace_status"], "active");

    auto items = listed_workspaces(server, token);
    ASSERT_EQ(items.size(), 2u) << "the seeded workspace and the new one";
    ASSERT_NE(find_item(items, id), nullptr);

    ASSERT_EQ(call(server, "POST", "/v1/workspaces/update", token, Json{{"name", "Acme"}, {"workspace_id", id}}).status,
              200);
    EXPECT_EQ((*find_item(listed_workspaces(server, token), id))["name"], "Acme");

    auto moved = call(server, "POST", "/v1/workspaces/transfer-ownership", token,
                      Json{{"new_owner_user_id", platform_sim::kTeammateUserId}, {"workspace_id", id}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    // Copies the item, because the list it comes from is gone after this statement.
    auto after = *find_item(listed_workspaces(server, token), id);
    EXPECT_EQ(after["owner_user_id"], platform_sim::kTeammateUserId);
    EXPECT_EQ(after["role"], "member") << "the previous owner stays on";

    // Archiving changes the status and does not remove the workspace from its owner's list.
    ASSERT_EQ(call(server, "POST", "/v1/workspaces/archive", token, Json{{"workspace_id", platform_sim::kDemoWorkspaceId}})
                  .status,
              200);
    EXPECT_EQ((*find_item(listed_workspaces(server, token), platform_sim::kDemoWorkspaceId))["workspace_status"],
              "archived");
    // The world's own record has to agree with what the list says.
    EXPECT_EQ(server.world().workspace(platform_sim::kDemoWorkspaceId)->status, "archived");
}

TEST(PlatformSimWorkspaces, RefusedChangesLeaveTheWorldAsItWas) {
    Server server;
    auto token = server.issue_access_token();
    auto stranger = server.world().add_user("x@example.com", "Stranger");
    auto foreign = server.world().add_workspace("Theirs", stranger.id);
    // Archived first, so that the rows on this workspace that expect 409 meet one that can no
    // longer be changed.
    ASSERT_EQ(call(server, "POST", "/v1/workspaces/archive", token, Json{{"workspace_id", platform_sim::kDemoWorkspaceId}})
                  .status,
              200);
    // Taken after the archiving, which is a wanted change and must not count as a difference
    // later.
    auto before = server.world().workspaces();

    struct Case {
        const char* path;
        Json body;
        int status;
    };
    // Blank or absent fields give 400, an unknown or a stranger's workspace gives 404, and an
    // archived one gives 409. The unknown new owner gets 404 although the workspace is archived,
    // so the user is looked up before the status is judged.
    std::vector<Case> cases = {
        {"/v1/workspaces/create", Json{{"name", " \t"}, {"slug", nullptr}}, 400},
        {"/v1/workspaces/create", Json{{"slug", nullptr}}, 400},
        {"/v1/workspaces/update", Json{{"name", "New"}, {"workspace_id", "ws_missing"}}, 404},
        {"/v1/workspaces/update", Json{{"name", "New"}, {"workspace_id", foreign.id}}, 404},
        {"/v1/workspaces/update", Json{{"name", "New"}, {"workspace_id", platform_sim::kDemoWorkspaceId}}, 409},
        {"/v1/workspaces/archive", Json{{"workspace_id", platform_sim::kDemoWorkspaceId}}, 409},
        {"/v1/workspaces/archive", Json::object(), 400},
        {"/v1/workspaces/transfer-ownership",
         Json{{"new_owner_user_id", "usr_nobody"}, {"workspace_id", platform_sim::kDemoWorkspaceId}}, 404},
        {"/v1/workspaces/transfer-ownership",
         Json{{"new_owner_user_id", platform_sim::kTeammateUserId}, {"workspace_id", platform_sim::kDemoWorkspaceId}},
         409},
    };
    for (const auto& c : cases) {
        auto reply = call(server, "POST", c.path, token, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        // Each refusal has to come with an error envelope, whatever its code.
        EXPECT_NE(error_code(reply), "<no envelope>") << c.path;
    }
    auto after = server.world().workspaces();
    // Stops here if the counts differ, as the loop indexes both lists with the same i.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].status, before[i].status);
        EXPECT_EQ(after[i].owner_user_id, before[i].owner_user_id);
    }
    EXPECT_EQ(find_item(listed_workspaces(server, token), foreign.id), nullptr) << "not visible to non-members";
}

TEST(PlatformSimApps, ListPagesTheWorkspacesAppsAndRefusesAStrangersWorkspace) {
    Server server;
    auto token = server.issue_access_token();
    for (const char* name : {"api", "web", "worker"})
        server.world().add_app(platform_sim::kDemoWorkspaceId, name, std::string("APP-") + name);
    auto other = server.world().add_workspace("Other");
    // An app in a second workspace, which must stay out of the page below.
    server.world().add_app(other.id, "elsewhere", "APP-X");

    // Offset 1 skips "api" and limit 2 takes the next two, so "web" and "worker" come back in the
    // order they were added.
    auto page = call(server, "POST", "/v1/apps/list", token,
                     Json{{"limit", 2}, {"offset", 1}, {"workspace_id", platform_sim::kDemoWorkspaceId}});
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_EQ(page.body["items"].size(), 2u);
    EXPECT_EQ(page.body["items"][0]["name"], "web");
    EXPECT_EQ(page.body["items"][0]["code"], "APP-web");
    EXPECT_TRUE(page.body["items"][0]["id"].is_string());
    EXPECT_EQ(page.body["items"][1]["name"], "worker");

    auto stranger = server.world().add_user("s@example.com", "S");
    auto theirs = server.world().add_workspace("Theirs", stranger.id);
    EXPECT_EQ(call(server, "POST", "/v1/apps/list", token, Json{{"limit", 500}, {"offset", 0}, {"workspace_id", theirs.id}})
                  .status,
              404);
    // A negative limit is refused with 400 and is not treated as zero or as no limit.
    EXPECT_EQ(call(server, "POST", "/v1/apps/list", token, Json{{"limit", -1}, {"offset", 0}, {"workspace_id", other.id}})
                  .status,
              400);
}

TEST(PlatformSimLogs, StreamsAKnownAppsLogByItsDecodedPathSegment) {
    Server server;
    auto token = server.issue_access_token();
    server.world().add_app(platform_sim::kDemoWorkspaceId, "odd", "APP-odd");
    server.world().with([](platform_sim::WorldState& s) {
        // The id of the app just added is replaced by one with a plus sign, a slash and a blank,
        // characters that depend on how the path is decoded.
        s.apps.back().id = "a+b/c d";
        return 0;
    });
    auto stranger = server.world().add_user("s@example.com", "S");
    auto theirs = server.world().add_workspace("Theirs", stranger.id);
    server.world().add_app(theirs.id, "hidden", "APP-h");
    const std::string hidden_id = server.world().with([](platform_sim::WorldState& s) { return s.apps.back().id; });

    // "+" in a path is a plus sign, not a blank.
    httplib::Client client(server.base_url());
    std::string body;
    // The slash and the blank are escaped and the plus sign is sent as it is; decoded, the segment
    // is "a+b/c d". Decoding before splitting the path would break it at the slash.
    auto result = client.Get("/v1/apps/logs/a+b%2Fc%20d/stream", httplib::Headers{{"Authorization", "Bearer " + token}},
                             [&](const char* data, size_t size) {
                                 body.append(data, size);
                                 // Returning false ends the download once the wanted line has
                                 // arrived, so the test does not rely on the stream ending. A
                                 // cancelled request counts as failed, and so only the collected
                                 // body is checked.
                                 return body.find("GET / 200") == std::string::npos;
                             });
    // rfind with position 0 matches only at the start, so this is a test for a prefix; the time
    // that follows is left open.
    ASSERT_EQ(body.rfind(R"({"level":"info","msg":"starting a+b/c d","ts":")", 0), 0u) << body;
    EXPECT_NE(body.find(R"("msg":"listening on :8080")"), std::string::npos) << body;

    EXPECT_EQ(call(server, "GET", "/v1/apps/logs/a%2Bb%2Fc%20d/stream", std::nullopt).status, 401);
    // Here "c+d" takes the place of "c d" and names another id, so the app is not found.
    EXPECT_EQ(call(server, "GET", "/v1/apps/logs/a+b%2Fc+d/stream", token).status, 404);
    // The app exists in a stranger's workspace, and the answer is the same 404 as for an unknown
    // one.
    EXPECT_EQ(call(server, "GET", "/v1/apps/logs/" + hidden_id + "/stream", token).status, 404);
    // "%zz" is not a valid escape, so the path itself is refused with 400 before any app could
    // match.
    EXPECT_EQ(call(server, "GET", "/v1/apps/logs/a%zz/stream", token).status, 400);
}

// --- browser sign-in page ----------------------------------------------------

TEST(PlatformSimLogin, RedirectsOnlyToLoopbackAddresses) {
    Server server;
    struct Case {
        std::string redirect_uri;
        bool accepted;
    };
    // Accepted are localhost in any case, addresses that begin with 127, and ::1. The refused rows
    // include names that merely start with a loopback address, one that stands before an "@" and
    // so is user information and not the host, an octet of 256, and a port above 65535.
    std::vector<Case> cases = {
        {"http://127.0.0.1:47812/callback", true},
        {"http://localhost:3000/callback", true},
        {"http://LOCALHOST/callback", true},
        {"http://127.9.8.7:1/cb", true},
        {"http://[::1]:47812/callback", true},
        {"http://evil.example/callback", false},
        {"http://127.0.0.1.evil.example/callback", false},
        {"http://localhost.evil.example/callback", false},
        {"http://127.0.0.1@evil.example/callback", false},
        {"http://10.0.0.1:47812/callback", false},
        {"http://128.0.0.1/callback", false},
        {"http://127.0.0.256/callback", false},
        {"http://[::2]/callback", false},
        {"ftp://127.0.0.1/callback", false},
        {"http://127.0.0.1:99999/callback", false},
        {"/callback", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The address is put in unescaped and last, so nothing follows it in the query.
        auto reply = call(server, "GET", "/cli-login?source=cli&nonce=cli-1&redirect_uri=" + c.redirect_uri);
        if (c.accepted) {
            EXPECT_EQ(reply.status, 302) << c.redirect_uri;
            EXPECT_EQ(reply.location.rfind(c.redirect_uri + "?", 0), 0u) << reply.location;
        } else {
            EXPECT_EQ(reply.status, 400) << c.redirect_uri;
            // A refusal must not carry a Location, or a browser might still be sent there.
            EXPECT_EQ(reply.location, "") << c.redirect_uri;
        }
    }
    auto missing = call(server, "GET", "/cli-login?source=cli&nonce=cli-1");
    EXPECT_EQ(missing.status, 400);
}

TEST(PlatformSimLogin, HandsOverLiveTokensTheBaseUrlAndTheNonceInQueryOrFragment) {
    Server server;
    struct Case {
        std::string page;
        std::string extra;
        bool fragment;
    };
    // A fragment can be asked for by a parameter or by a page of its own; without either the
    // values go into the query.
    std::vector<Case> cases = {
        {"/cli-login", "", false},
        {"/cli-login", "&fragment=1", true},
        {"/cli-login/fragment", "", true},
    };
    for (const auto& [page, extra, fragment] : cases) {
        auto reply = call(server, "GET",
                          page + "?source=cli&nonce=cli-42&redirect_uri=http://127.0.0.1:47812/callback" + extra);
        ASSERT_EQ(reply.status, 302) << page << extra;
        std::string prefix = std::string("http://127.0.0.1:47812/callback") + (fragment ? "#" : "?");
        ASSERT_EQ(reply.location.rfind(prefix, 0), 0u) << reply.location;
        httplib::Params params;
        // With the prefix cut off, query and fragment have the same form, so one parser reads both
        // and undoes the escapes.
        httplib::detail::parse_query_text(reply.location.substr(prefix.size()), params);
        // Params can hold a name more than once, so a count of 1 rules out both a missing and a
        // doubled token.
        ASSERT_EQ(params.count("access_token"), 1u);
        ASSERT_EQ(params.count("refresh_token"), 1u);
        EXPECT_EQ(params.find("api_base_url")->second, server.base_url());
        EXPECT_EQ(params.find("nonce")->second, "cli-42");
        // Both tokens are tried against the server; it is not enough that they are present.
        EXPECT_EQ(call(server, "GET", "/v1/me", params.find("access_token")->second).status, 200);
        EXPECT_EQ(call(server, "POST", "/v1/auth/refresh", std::nullopt,
                       Json{{"refresh_token", params.find("refresh_token")->second}})
                      .status,
                  200);
    }
}

TEST(PlatformSimWorld, UnknownPathsAndWrongMethodsGetEnvelopes) {
    Server server;
    auto token = server.issue_access_token();
    auto unknown = call(server, "GET", "/v1/nothing/here", token);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error_code(unknown), "not_found");
    // The path exists but only for another method, which gives 405 and not the 404 of an unknown
    // path.
    auto wrong = call(server, "POST", "/v1/me", token, Json::object());
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(error_code(wrong), "method_not_allowed");
    EXPECT_EQ(call(server, "GET", "/readyz").body, Json({{"status", "ready"}}));
}

}  // namespace
