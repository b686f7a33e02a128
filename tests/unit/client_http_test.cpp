// The API client against the stand-in platform: what goes on the wire, the
// retry loop, transport failures, the trace, and line streaming.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client.hpp"
#include "client_error.hpp"
#include "platform_sim/sim.hpp"
#include "ports.hpp"
#include "run.hpp"
#include "state.hpp"
#include "sys/text.hpp"

namespace {

using cli::JsonValue;
using testsupport::closed_port;
using cli::client::ApiClient;
using platform_sim::Answer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The steady clock does not jump when the system time is set, and the cast cuts off fractions:
// 999.9 ms reads as 999. Lower bounds on elapsed times in the tests below therefore sit a little
// under the nominal wait, such as 195 for 200 ms or 950 for 1 s.
long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The names and values of the headers the client adds, in the order sent.
std::vector<std::pair<std::string, std::string>> context_headers(const platform_sim::Request& r) {
    // Walks the headers in the order the request holds them and compares names exactly, letter
    // case included. Comparing the result with a fixed list therefore checks spelling, values,
    // order and the absence of the other known names in one go.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : r.headers) {
        for (const char* known : {"x-request-id", "x-correlation-id", "x-workspace-id", "x-locale",
                                  "x-idempotency-key", "Authorization"})
            if (name == known) out.emplace_back(name, value);
    }
    return out;
}

// Answers every connection on 127.0.0.1 with the same bytes, then closes it.
class RawServer {
public:
    // The constructor binds and listens before it starts the thread, so a client may connect as
    // soon as the object exists: early connections wait in the listen queue until the thread
    // accepts them.
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which lets the system choose a free one;
        // parallel test runs then do not compete for a fixed port.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        // The chosen port is known only after the bind, so it is read back here before base_url()
        // can hand it out.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread works on this object's members through the captured pointer, so the object
        // has to outlive the thread; the destructor joins it for that reason.
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // A failed accept is the usual way out of the loop: shutting down the listening
                // socket wakes a blocked accept with an error.
                if (c < 0) return;
                // A connection that slips in while the destructor runs is closed without a reply
                // and is not counted.
                if (stopping_) {
                    ::close(c);
                    return;
                }
                // One read of at most 4096 bytes is enough, because the request's content is not
                // looked at. Reading something first means the reply does not go out before the
                // client has begun to send.
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                // Counted before the reply goes out, so a client that has seen the reply is
                // already included when the test asks for connections().
                ++connections_;
                (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~RawServer() {
        // The flag is set before the socket is shut down, so a thread that wakes with a connection
        // in hand already sees that it has to stop.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The join must come before the members go away, since the thread uses them; destroying a
        // std::thread that is still joinable would end the whole program.
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }

private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test's thread while the accept loop reads it.
    std::atomic<bool> stopping_{false};
    // Atomic for the same reason the other way round: the accept loop writes and the test reads.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Returns a reference into the given error, so the error must outlive its use. When there is no
// HTTP error, it records a test failure and returns a static default object, so callers can go on
// to compare fields without touching a null pointer.
const cli::client_error::HttpError& http_error_of(const cli::CliError& error) {
    static const cli::client_error::HttpError none{};
    EXPECT_NE(error.http_error(), nullptr) << error.chain();
    return error.http_error() ? *error.http_error() : none;
}

// gtest builds a new fixture for every test, so the simulated platform, the temporary directory
// and the arguments start fresh each time. A test first adjusts args and scripts answers, then
// calls client(), sends, and finally inspects sim.requests() or trace_lines(). Changes to args
// matter only for clients built afterwards.
class ClientHttp : public testing::Test {
protected:
    void SetUp() override {
        // libcurl honours proxy variables; loopback must never go through one.
        ::setenv("no_proxy", "*", 1);
        args.workspace = "ws_1";
        // Retries count the attempts after the first: 0 means one request, 2 means up to three.
        // Tests that look at retrying raise it themselves.
        args.retries = 0;
        args.timeout_secs = 5;
    }

    // Builds a new client from the current args. An empty base stands for the simulated platform;
    // tests that need a closed port, a raw server or an odd spelling pass their own.
    ApiClient client(const std::string& base = "") {
        cli::config::ProfileConfig profile;
        profile.api_base_url = base.empty() ? sim.base_url() : base;
        profile.api_version = "v1";
        // Deliberately unlike the ws_1 of the arguments, so a workspace taken from the profile by
        // mistake would show up in the header checks.
        profile.workspace = "ws_from_profile";
        auto built = ApiClient::from_profile(args, profile);
        EXPECT_TRUE(built.ok());
        return std::move(built).value();
    }

    // Splits the trace file into one JSON value per line and relies on each record ending in a
    // line feed. With "{}\n{}\n", start goes 0, 3, 6; the feeds are found at 2 and 5, and 6 is the
    // size, so the loop stops with two records. Text that is not JSON makes the parse throw.
    std::vector<JsonValue> trace_lines() const {
        std::vector<JsonValue> out;
        std::string text = testsupport::read_file(trace_file());
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            out.push_back(JsonValue::parse(text.substr(start, nl - start)));
            start = nl + 1;
        }
        return out;
    }
    // The trace is appended to, also across several clients of one test, so a test that counts the
    // records of a single step removes this file first.
    std::filesystem::path trace_file() const { return dir.path() / "trace.jsonl"; }

    platform_sim::Server sim;
    testsupport::TempDir dir;
    cli::CliArgs args;
};

// ------------------------------------------------------------ on the wire

TEST_F(ClientHttp, GetSendsContextHeadersInOrder) {
    // Sets the optional context values that the fixture leaves out, so that the list compared
    // below holds all of the context headers at once.
    args.request_id = "req-1";
    args.correlation_id = "corr-1";
    args.locale = "fr-CA";
    sim.script("GET", "/v1/me", platform_sim::json_answer(200, R"({"user_id":"u1"})"));
    auto got = client().get("/me", std::string("tok"));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(*got, JsonValue::parse(R"({"user_id":"u1"})"));

    auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1/me");
    // The helper also looks for x-idempotency-key, so an exact match here shows that a GET without
    // a key does not send that header.
    EXPECT_EQ(context_headers(reqs[0]), (std::vector<std::pair<std::string, std::string>>{
                                            {"x-request-id", "req-1"},
                                            {"x-correlation-id", "corr-1"},
                                            {"x-workspace-id", "ws_1"},
                                            {"x-locale", "fr-CA"},
                                            {"Authorization", "Bearer tok"}}));
    EXPECT_EQ(reqs[0].header("User-Agent"), std::nullopt);
}

// A value with a carriage return or line feed costs the whole header: it is neither trimmed nor
// split. A tab is legal inside a header value, so the correlation id goes out as it is, and the
// headers around the dropped one are still sent.
TEST_F(ClientHttp, ControlBytesDropOnlyTheirHeaderAndCannotInject) {
    args.request_id = "a\r\nx-injected: yes";
    args.correlation_id = "tab\tok";
    sim.script("GET", "/v1/me", platform_sim::json_answer(200, "{}"));
    ASSERT_TRUE(client().get("/me", std::nullopt).ok());
    // at() throws when no request was recorded, which fails the test instead of reading past the
    // end of the vector.
    auto r = sim.requests().at(0);
    EXPECT_EQ(r.header("x-request-id"), std::nullopt);
    EXPECT_EQ(r.header("x-injected"), std::nullopt);
    EXPECT_EQ(r.header("x-correlation-id"), "tab\tok");
    EXPECT_EQ(r.header("x-workspace-id"), "ws_1");
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

// A value of blanks is not the same as an absent one: the header is sent, with an empty value. The
// four calls cover a GET, a POST, a request outside the version prefix and a stream, so the ways
// to send must share this rule.
TEST_F(ClientHttp, BlankValuesAreSentEmptyByEveryOperation) {
    args.request_id = " ";
    args.correlation_id = " \t ";
    args.workspace = "\t";
    sim.script("GET", "/v1/me", platform_sim::json_answer(200, "{}"));
    sim.script("POST", "/v1/things/create", platform_sim::json_answer(200, "{}"));
    Answer lines;
    lines.content_type = "text/plain";
    lines.body = "one\n";
    sim.script("GET", "/v1/logs/s", lines);
    ApiClient c = client();
    ASSERT_TRUE(c.get("/me", std::nullopt).ok());
    ASSERT_TRUE(c.post_json("/things/create", JsonValue::object(), std::nullopt).ok());
    // No answer is scripted for this path, so the test relies on the simulated platform answering
    // /healthz by itself.
    ASSERT_TRUE(c.get_root("/healthz", std::nullopt).ok());
    ASSERT_TRUE(c.with_workspace_id(std::string("  ")).get_stream("/logs/s", std::nullopt).ok());
    auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // An optional that holds "" means present but empty; a header that was not sent compares as
    // nullopt and would fail here.
    const std::optional<std::string> empty("");
    for (const auto& r : reqs) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.header("x-request-id"), empty);
        EXPECT_EQ(r.header("x-correlation-id"), empty);
        EXPECT_EQ(r.header("x-workspace-id"), empty);
    }
}

TEST_F(ClientHttp, PostSendsCompactSortedJsonWithoutExpect) {
    // Keys are given out of order at both levels, zeta before alpha and b before a, so the
    // expected text shows the sorting. The 3000 characters make the body large, since libcurl can
    // add an Expect header to larger POST bodies on its own and then wait for a go-ahead.
    JsonValue body = {{"zeta", std::string(3000, 'x')}, {"alpha", nullptr}, {"mid", {{"b", 1}, {"a", true}}}};
    sim.script("POST", "/v1/things/create", platform_sim::json_answer(200, R"({"ok":true})"));
    // The path has no leading slash here, yet the target must come out with exactly one between
    // the version and the path.
    auto got = client().post_json("things/create", body, std::string(""));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    auto r = sim.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/things/create");
    EXPECT_EQ(r.body, R"({"alpha":null,"mid":{"a":true,"b":1},"zeta":")" + std::string(3000, 'x') + "\"}");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    // An empty token still sends the scheme (the trailing blank is not part of a header value).
    EXPECT_EQ(r.header("Authorization"), "Bearer");
    // The key header is taken from the body's idempotency_key field; this body has none, so no
    // header may appear.
    EXPECT_EQ(r.header("x-idempotency-key"), std::nullopt);
}

TEST_F(ClientHttp, GetRootUsesNoVersionAndCopiesChangeOnlyTheWorkspace) {
    // The two extra slashes at the end of the base must vanish, or the target would read
    // "///healthz".
    ApiClient first = client(sim.base_url() + "//");
    ASSERT_TRUE(first.get_root("/healthz", std::nullopt).ok());
    // nullopt removes the workspace header from the copy. The original is used again after it, to
    // show that the two do not share the setting.
    ApiClient copy = first.with_workspace_id(std::nullopt);
    // One script answers one request, so two requests to the same path need two of them.
    sim.script("GET", "/v1/a", platform_sim::json_answer(200, "{}"));
    sim.script("GET", "/v1/a", platform_sim::json_answer(200, "{}"));
    ASSERT_TRUE(copy.get("/a", std::nullopt).ok());
    ASSERT_TRUE(first.get("/a", std::nullopt).ok());
    auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/healthz");
    EXPECT_EQ(reqs[1].header("x-workspace-id"), std::nullopt);
    EXPECT_EQ(reqs[2].header("x-workspace-id"), "ws_1");
}

TEST_F(ClientHttp, LocaleFromLangAndWorkspaceFromTheProjectFileNotTheProfile) {
    // The working directory and LANG belong to the whole process, so both are saved here and put
    // back before the first request goes out.
    const auto previous_dir = std::filesystem::current_path();
    const char* previous_lang = std::getenv("LANG");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved_lang = previous_lang ? previous_lang : "";
    testsupport::write_file(dir.path() / "olvy.toml", "workspace = \"  ws_project \"\n");
    std::filesystem::current_path(dir.path());
    ::setenv("LANG", "de_DE.UTF-8", 1);
    // Removes the fixture's ws_1, so the workspace has to come from the project file or be
    // missing.
    args.workspace.reset();
    ApiClient from_file = client();
    // A number where a string belongs makes the entry unusable. The client is still built, sends
    // no workspace header, and does not fall back to the profile's ws_from_profile.
    testsupport::write_file(dir.path() / "olvy.toml", "workspace = 1\n");
    ApiClient broken_file = client();
    // The clients are built by now and must have read the directory and LANG already: the requests
    // below go out after both were restored and still carry the old values.
    std::filesystem::current_path(previous_dir);
    if (previous_lang) ::setenv("LANG", saved_lang.c_str(), 1); else ::unsetenv("LANG");

    sim.script("GET", "/v1/x", platform_sim::json_answer(200, "{}"));
    sim.script("GET", "/v1/x", platform_sim::json_answer(200, "{}"));
    ASSERT_TRUE(from_file.get("/x", std::nullopt).ok());
    ASSERT_TRUE(broken_file.get("/x", std::nullopt).ok());
    auto reqs = sim.requests();
    // The encoding suffix is cut off and the underscore becomes a hyphen: de_DE.UTF-8 gives de-DE.
    EXPECT_EQ(reqs.at(0).header("x-locale"), "de-DE");
    EXPECT_EQ(reqs.at(0).header("x-workspace-id"), "ws_project");
    EXPECT_EQ(reqs.at(1).header("x-workspace-id"), std::nullopt);
}

TEST_F(ClientHttp, BodiesBecomeJsonValues) {
    struct Case {
        int status;
        std::string body;
        JsonValue expected;
    };
    // An empty body becomes an empty JSON string, not null, whatever the success status. Text that
    // does not parse is kept as a string. The single byte e9 is not valid UTF-8 and is replaced by
    // U+FFFD, the bytes EF BF BD; the object around it still parses, and plain text gets the same
    // replacement.
    const Case cases[] = {
        {200, "", JsonValue("")},
        {204, "", JsonValue("")},
        {200, "plain text", JsonValue("plain text")},
        {200, "{\"msg\":\"caf\xe9\"}", JsonValue{{"msg", "caf\xEF\xBF\xBD"}}},
        {200, "not json \xff", JsonValue("not json \xEF\xBF\xBD")},
    };
    for (const Case& c : cases) {
        Answer a;
        a.status = c.status;
        a.body = c.body;
        sim.script("GET", "/v1/b", a);
        auto got = client().get("/b", std::nullopt);
        ASSERT_TRUE(got.ok()) << c.body;
        EXPECT_EQ(*got, c.expected) << c.body;
    }
}

TEST_F(ClientHttp, ErrorResponsesCarryTheHttpError) {
    struct Case {
        int status;
        std::string body;
        std::string shown;
    };
    // Where the body is an object with known error fields, the text names service and code, with
    // "unknown" for the one that is missing, and ends with the message. Other bodies are shown as
    // compact JSON: "[1, 2]" becomes [1,2], plain text gets quotes, and an empty body shows as a
    // pair of quotes.
    const Case cases[] = {
        {404, R"({"error":{"code":"app_not_found","message":"no such app"}})",
         "not found: verify identifier and active profile context (status 404, service unknown, code "
         "app_not_found): no such app"},
        {500, "Bad Gateway", "request failed (status 500): \"Bad Gateway\""},
        {401, R"({"source":"auth","error_message":"expired"})",
         "unauthorized: run `olvy auth login` (status 401, service auth, code unknown): expired"},
        {409, "[1, 2]", "conflict: resource state prevents this operation (status 409): [1,2]"},
        {400, "", "request failed (status 400): \"\""},
    };
    for (const Case& c : cases) {
        sim.script("POST", "/v1/apps/get", platform_sim::json_answer(c.status, c.body));
        auto got = client().post_json("/apps/get", JsonValue::object(), std::nullopt);
        ASSERT_FALSE(got.ok()) << c.body;
        EXPECT_EQ(http_error_of(got.error()).status, c.status);
        EXPECT_EQ(got.error().chain(), c.shown);
    }
}

// ------------------------------------------------------------ retries

TEST_F(ClientHttp, GetRetriesTransientStatusesWithGrowingWaits) {
    // Two retries make three attempts with two waits between them. The waits are at least 200 and
    // 400 ms, so the second is twice the first.
    args.retries = 2;
    args.trace_dump_file = trace_file().string();
    for (int i = 0; i < 3; ++i) sim.script("GET", "/v1/me", platform_sim::json_answer(503, R"({"n":1})"));
    auto got = client().get("/me", std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(http_error_of(got.error()).status, 503);
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Measures from one arrival at the platform to the next, so the time spent answering counts
    // along with the wait. Index i + 1 must exist, which the size check above ensures for 0 and 1.
    auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(requests[i + 1].received_at -
                                                                     requests[i].received_at)
            .count();
    };
    // Lower bounds only: a busy machine makes waits longer, never shorter.
    EXPECT_GE(gap(0), 200);
    EXPECT_GE(gap(1), 400);

    auto records = trace_lines();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const JsonValue& r = records[i];
        // The exact count matters: attempt, status, outcome, details, method, url and elapsed_ms
        // make seven, so a new field in the trace fails here until the test knows about it.
        EXPECT_EQ(r.size(), 7u);
        // Attempts are numbered from 1, while the loop counts from 0.
        EXPECT_EQ(r["attempt"], i + 1);
        EXPECT_EQ(r["status"], 503);
        EXPECT_EQ(r["outcome"], "response");
        EXPECT_EQ(r["details"], nullptr);
        EXPECT_EQ(r["method"], "GET");
        EXPECT_EQ(r["url"], sim.base_url() + "/v1/me");
        EXPECT_TRUE(r["elapsed_ms"].is_number_unsigned());
    }
}

TEST_F(ClientHttp, WhatIsRetried) {
    struct Case {
        const char* title;
        std::uint32_t retries;
        bool post;
        JsonValue body;
        std::vector<int> statuses;  // scripted, in order
        size_t attempts;
        int final_status;
        // nullopt demands that the key header is absent, not merely empty.
        std::optional<std::string> key_header;
    };
    // A POST is repeated only when its body holds a non-blank string as idempotency_key; the
    // header gets it trimmed, " k1 \t" as k1. In the last row one retry allows two attempts: 500
    // and then 504, so 504 is the result and the scripted 200 stays unused. The first row shows
    // that not every 5xx status is retried.
    const Case cases[] = {
        {"GET 501 is final", 2, false, nullptr, {501, 200}, 1, 501, std::nullopt},
        {"GET 408 then 200", 1, false, nullptr, {408, 200}, 2, 200, std::nullopt},
        {"no retries allowed", 0, false, nullptr, {503, 200}, 1, 503, std::nullopt},
        {"POST with a key", 2, true, {{"idempotency_key", " k1 \t"}}, {429, 200}, 2, 200, std::string("k1")},
        {"POST without a key", 2, true, {{"name", "x"}}, {429, 200}, 1, 429, std::nullopt},
        {"POST with a blank key", 2, true, {{"idempotency_key", "  "}}, {503, 200}, 1, 503, std::nullopt},
        {"POST with a non-string key", 2, true, {{"idempotency_key", 7}}, {502, 200}, 1, 502, std::nullopt},
        {"POST key runs out of attempts", 1, true, {{"idempotency_key", "k"}}, {500, 504, 200}, 2, 504, std::string("k")},
    };
    for (const Case& c : cases) {
        // The recorded requests add up over the cases, so they are cleared before the attempts of
        // this one are counted.
        sim.clear_requests();
        args.retries = c.retries;
        const char* method = c.post ? "POST" : "GET";
        for (int s : c.statuses) sim.script(method, "/v1/r", platform_sim::json_answer(s, R"({"s":1})"));
        // Built after args.retries was set, since the client takes its arguments when it is built.
        ApiClient api = client();
        auto got = c.post ? api.post_json("/r", c.body, std::nullopt) : api.get("/r", std::nullopt);
        auto reqs = sim.requests();
        EXPECT_EQ(reqs.size(), c.attempts) << c.title;
        if (c.final_status == 200)
            EXPECT_TRUE(got.ok()) << c.title;
        else if (!got.ok())
            EXPECT_EQ(http_error_of(got.error()).status, c.final_status) << c.title;
        else
            ADD_FAILURE() << c.title << ": succeeded";
        for (const auto& r : reqs) {
            EXPECT_EQ(r.header("x-idempotency-key"), c.key_header) << c.title;
            if (c.post) {
                // The body goes out unchanged on every attempt: the key stays in it, untrimmed,
                // although the header carries the trimmed form.
                EXPECT_EQ(r.body, cli::sys::dump_json(c.body)) << c.title;
            }
        }
        // Drain what the case did not use.
        while (sim.pending_scripts() > 0) {
            // The cases share one path, so an unused answer, such as the 200 of the first case,
            // would be served to the next case's first request. One round may use up several
            // answers when the GET retries, hence the loop on the count left.
            if (c.post)
                (void)api.post_json("/r", JsonValue::object(), std::nullopt);
            else
                (void)api.get("/r", std::nullopt);
        }
    }
}

// ------------------------------------------------------------ transport failures

TEST_F(ClientHttp, RefusedConnectionsGetTheGatewayHints) {
    struct Case {
        const char* host;
        const char* hint;
    };
    const Case cases[] = {
        {"127.0.0.1", "dependency unavailable: failed to connect to local gateway; verify API base URL and run "
                      "`docker compose -f infra/docker-compose.dev.yml up -d`: "},
        {"127.0.0.2", "dependency unavailable: failed to connect to gateway; verify API base URL and upstream "
                      "availability: "},
    };
    args.retries = 1;
    args.verbose = true;
    for (const Case& c : cases) {
        const int port = closed_port(c.host);
        ASSERT_GT(port, 0) << c.host;
        const std::string base = std::string("http://") + c.host + ":" + std::to_string(port);
        // No assertion that returns from the test may stand between the capture and its end:
        // standard error would stay captured for whatever runs next. The checks therefore follow
        // once the text has been taken.
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        auto got = client(base).get("/me", std::string("secret-token"));
        const auto took = ms_since(start);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(got.ok()) << c.host;
        EXPECT_EQ(got.error().http_error(), nullptr);
        // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix
        // test. The text after the prefix comes from the transport layer and is not pinned down.
        EXPECT_EQ(got.error().chain().rfind(c.hint, 0), 0u) << got.error().chain();
        EXPECT_GT(got.error().chain().size(), std::string(c.hint).size()) << "the client's own text is missing";
        EXPECT_GE(took, 195) << "one back-off wait between the two attempts";

        // Two error records on standard error; never the token.
        EXPECT_EQ(err.find("secret-token"), std::string::npos);
        // One retry means two records. The second is located by searching from one past the first,
        // and its attempt number must be 2.
        size_t first = err.find("trace: ");
        size_t second = err.find("trace: ", first + 1);
        ASSERT_NE(second, std::string::npos) << err;
        // "trace: " is 7 characters long, so the JSON starts at second + 7 and runs up to the line
        // feed. With second at 100 and the line feed at 180, it starts at 107 and is 73 characters
        // long.
        JsonValue rec = JsonValue::parse(err.substr(second + 7, err.find('\n', second) - second - 7));
        EXPECT_EQ(rec["attempt"], 2);
        EXPECT_EQ(rec["outcome"], "error");
        EXPECT_EQ(rec["status"], nullptr);
        EXPECT_TRUE(rec["details"].is_string());
        EXPECT_FALSE(rec["details"].get<std::string>().empty());
        EXPECT_EQ(rec["url"], base + "/v1/me");
    }
}

TEST_F(ClientHttp, SlowAnswerTimesOut) {
    args.timeout_secs = 1;
    Answer slow = platform_sim::json_answer(200, "{}");
    // Far beyond the 1 s time-out. The upper bound of 20 s below lies between the two, so it holds
    // on a slow machine and still fails if the client sat out the delay.
    slow.delay = 30s;
    sim.script("GET", "/v1/slow", slow);
    const auto start = Clock::now();
    auto got = client().get("/slow", std::nullopt);
    const auto took = ms_since(start);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain().rfind(
                  "request timed out; consider increasing --timeout and verify upstream response latency: ", 0),
              0u)
        << got.error().chain();
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 20000) << "waited for the answer";
}

TEST_F(ClientHttp, ConnectionClosedWithoutAnswerIsRetriedAsARequestFailure) {
    args.retries = 1;
    // The connection is accepted and then dropped, which counts neither as refused nor as timed
    // out. It has its own message and is still retried, so the one allowed retry needs a second
    // script.
    Answer drop;
    drop.close_without_answer = true;
    sim.script("GET", "/v1/drop", drop);
    sim.script("GET", "/v1/drop", drop);
    auto got = client().get("/drop", std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(sim.requests().size(), 2u);
    EXPECT_EQ(got.error().chain().rfind("request construction failed; verify request context and configuration: ", 0),
              0u)
        << got.error().chain();
}

TEST_F(ClientHttp, BodyThatFailsAfterTheStatus) {
    args.timeout_secs = 1;
    args.retries = 1;
    args.trace_dump_file = trace_file().string();
    // A success whose body stalls past the time-out is a time-out, retried
    // as one.
    Answer late_ok = platform_sim::json_answer(200, R"({"never":"seen"})");
    // The status arrives at once, but the body comes half a second after the 1 s time-out, so the
    // failure falls between the two.
    late_ok.body_delay = 1500ms;
    sim.script("GET", "/v1/late", late_ok);
    sim.script("GET", "/v1/late", late_ok);
    auto got = client().get("/late", std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().http_error(), nullptr);
    EXPECT_EQ(got.error().chain().rfind(
                  "request timed out; consider increasing --timeout and verify upstream response latency: ", 0),
              0u)
        << got.error().chain();

    // The status decides the retry; the final error holds the empty body.
    Answer late_busy = platform_sim::json_answer(503, R"({"never":"seen"})");
    late_busy.body_delay = 1500ms;
    sim.script("GET", "/v1/busy", late_busy);
    sim.script("GET", "/v1/busy", late_busy);
    auto busy = client().get("/busy", std::nullopt);
    ASSERT_FALSE(busy.ok());
    // The status that did arrive wins over the failure to read the body: the caller gets an HTTP
    // error, where the success above became a time-out.
    EXPECT_EQ(http_error_of(busy.error()).status, 503);
    EXPECT_EQ(http_error_of(busy.error()).body, JsonValue(""));

    auto records = trace_lines();
    // Two requests with two attempts each. i % 2 + 1 gives 1, 2, 1, 2, because the numbering
    // starts again with every request.
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        EXPECT_EQ(r["attempt"], i % 2 + 1);
        // The elapsed time covers the wait for the body, not just the time to the status line,
        // which came early.
        EXPECT_GE(r["elapsed_ms"].get<long long>(), 950);
        if (i < 2) {
            EXPECT_EQ(r["outcome"], "error");
            EXPECT_EQ(r["status"], nullptr);
            EXPECT_TRUE(r["details"].is_string());
        } else {
            // The trace follows the same split: with a 503 the attempt counts as a response
            // although its body was lost, while the stalled 200 counts as an error without a
            // status.
            EXPECT_EQ(r["outcome"], "response");
            EXPECT_EQ(r["status"], 503);
            EXPECT_EQ(r["details"], nullptr);
        }
    }
}

TEST_F(ClientHttp, BodiesAreReadUpToTheirCap) {
    // 64 shifted by 20 bits is 67,108,864 bytes, or 64 MiB. The cap is inclusive: a body of
    // exactly this size is accepted and one more byte is refused.
    constexpr size_t kCap = size_t{64} << 20;
    // 64 MiB through the sanitizers on a busy machine: the time-out only
    // guards against a hang.
    args.timeout_secs = 240;
    // Sent as plain text of one repeated letter, which does not parse as JSON, so an accepted body
    // comes back as a string whose length can be compared.
    auto text = [](int status, size_t size) {
        Answer a;
        a.status = status;
        a.content_type = "text/plain";
        a.body = std::string(size, 'x');
        return a;
    };
    sim.script("GET", "/v1/fits", text(200, kCap));
    auto fits = client().get("/fits", std::nullopt);
    ASSERT_TRUE(fits.ok()) << fits.error().chain();
    ASSERT_TRUE(fits->is_string());
    EXPECT_EQ(fits->get_ref<const std::string&>().size(), kCap);

    // One byte more: a success is a body failure that names the cap, never
    // retried; a refusal's status stands, its body counted as empty.
    const std::string over_cap =
        "response decode failed; verify gateway response envelope: response body is larger than 64 MiB";
    sim.script("GET", "/v1/over", text(200, kCap + 1));
    auto over = client().get("/over", std::nullopt);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().chain(), over_cap);
    EXPECT_TRUE(cli::client::body_over_cap(over.error()));
    EXPECT_EQ(sim.requests().size(), 2u);
    sim.script("GET", "/v1/refused", text(403, kCap + 1));
    auto refused = client().get("/refused", std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(http_error_of(refused.error()).status, 403);
    EXPECT_EQ(http_error_of(refused.error()).body, JsonValue(""));

    // A body without end stops at the cap, long before the time-out.
    Answer endless;
    endless.endless_body = std::string(65536, ' ');
    sim.script("GET", "/v1/endless", endless);
    const auto start = Clock::now();
    auto got = client().get("/endless", std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), over_cap);
    // Half of the 240 s time-out, so passing means the cap ended the read and not the clock.
    EXPECT_LT(ms_since(start), 120000);
}

TEST_F(ClientHttp, ReplyThatIsNotHttpIsARetriedRequestFailure) {
    args.retries = 1;
    args.trace_dump_file = trace_file().string();
    // The first reply has no HTTP status line at all; the second has one whose status is not a
    // number.
    for (const char* reply : {"hello there\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n"}) {
        SCOPED_TRACE(reply);
        // Each round expects exactly two records, so the previous round's file must go. Removing a
        // file that does not exist is no error, which covers the first round.
        std::filesystem::remove(trace_file());
        RawServer raw(reply);
        auto got = client(raw.base_url()).get("/me", std::nullopt);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().http_error(), nullptr);
        EXPECT_EQ(
            got.error().chain().rfind("request construction failed; verify request context and configuration: ", 0), 0u)
            << got.error().chain();
        // The server hangs up after each reply, so every attempt needs a connection of its own and
        // the count equals the number of attempts.
        EXPECT_EQ(raw.connections(), 2);
        auto records = trace_lines();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1]["outcome"], "error");
        EXPECT_EQ(records[1]["attempt"], 2);
    }
}

// ------------------------------------------------------------ redirects and URLs

Answer redirect_to(int status, const std::string& location) {
    Answer a;
    a.status = status;
    // The location goes out as given, so callers can pass a path, a full URL, one without a
    // scheme, or text with control bytes.
    a.headers = {{"Location", location}};
    return a;
}

TEST_F(ClientHttp, RedirectsAreFollowedUpToTen) {
    // Retries are allowed here so that the checks for a single request further down mean
    // something: a GET that failed in a retryable way would be sent three times.
    args.retries = 2;
    args.trace_dump_file = trace_file().string();

    // Followed: the answer is the target's; one attempt, one record.
    sim.script("GET", "/v1/old", redirect_to(302, "/v1/new"));
    sim.script("GET", "/v1/new", platform_sim::json_answer(200, R"({"moved":true})"));
    auto moved = client().get("/old", std::string("tok"));
    ASSERT_TRUE(moved.ok()) << moved.error().chain();
    EXPECT_EQ(*moved, JsonValue::parse(R"({"moved":true})"));
    auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/v1/new");
    EXPECT_EQ(reqs[1].header("x-workspace-id"), "ws_1");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok") << "same host and port";
    auto records = trace_lines();
    ASSERT_EQ(records.size(), 1u);
    // The record joins both ends of the chain: the status is that of the final answer, the URL
    // that of the original request.
    EXPECT_EQ(records[0]["status"], 200);
    EXPECT_EQ(records[0]["url"], sim.base_url() + "/v1/old");

    // A 307 keeps the method and the body.
    sim.clear_requests();
    sim.script("POST", "/v1/a/create", redirect_to(307, "/v1/b/create"));
    sim.script("POST", "/v1/b/create", platform_sim::json_answer(200, "{}"));
    ASSERT_TRUE(client().post_json("/a/create", JsonValue{{"k", 1}}, std::nullopt).ok());
    reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, R"({"k":1})");

    // An eleventh redirect is a failure of its own class: not retried.
    sim.clear_requests();
    std::filesystem::remove(trace_file());
    // The first request and ten followed redirects make eleven requests. The eleventh answer is
    // one more redirect and goes over the limit, so all eleven scripts are used up.
    for (int i = 0; i < 11; ++i) sim.script("GET", "/v1/loop", redirect_to(302, "/v1/loop"));
    auto looped = client().get("/loop", std::nullopt);
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error().http_error(), nullptr);
    EXPECT_EQ(looped.error().chain().rfind("request failed: ", 0), 0u) << looped.error().chain();
    EXPECT_EQ(sim.requests().size(), 11u);
    EXPECT_EQ(sim.pending_scripts(), 0u);
    records = trace_lines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "error");

    // Another port is another origin: not followed, and not retried.
    sim.clear_requests();
    const std::string other = "http://127.0.0.1:" + std::to_string(closed_port("127.0.0.1"));
    // Three answers stand ready, enough for both allowed retries, yet only one request may arrive.
    for (int i = 0; i < 3; ++i) sim.script("GET", "/v1/gone", redirect_to(301, other + "/v1/x"));
    auto gone = client().get("/gone", std::nullopt);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().http_error(), nullptr) << "the 301 is not the answer";
    EXPECT_EQ(gone.error().chain(), "request failed: redirect to " + other + " refused: only redirects within " +
                                        sim.base_url() + " are followed");
    EXPECT_EQ(sim.requests().size(), 1u);

    // Only web addresses are followed.
    sim.clear_requests();
    sim.script("GET", "/v1/file", redirect_to(302, "file:///etc/passwd"));
    auto file = client().get("/file", std::nullopt);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().chain().rfind("request failed: ", 0), 0u) << file.error().chain();

    // A 3xx without a place to go is the answer.
    Answer bare;
    // With no Location header there is nothing to follow, so the 3xx status is reported like any
    // other status that is not a success.
    bare.status = 304;
    sim.script("GET", "/v1/same", bare);
    auto same = client().get("/same", std::nullopt);
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(http_error_of(same.error()).status, 304);
}

// A POST moved by 301 or 302 would go on as a GET without its body, and
// that GET's answer would pass for the write's: such a move fails the
// request, names where it pointed, and is neither followed nor retried.
// What keeps the method (307, 308) or asks for a GET of a result (303) is
// followed, and a GET follows them all.
TEST_F(ClientHttp, ARedirectIsFollowedOnlyWhereItKeepsTheRequestsMeaning) {
    args.retries = 2;
    args.trace_dump_file = trace_file().string();
    // The body carries an idempotency key, so a retry would be allowed for this POST. That it is
    // sent once shows that the refused move itself rules out the retry.
    const std::string body = R"({"app_id":"a1","idempotency_key":"k1"})";
    struct Row {
        const char* method;
        int status;
        std::string location;
        std::string followed_method;  // empty: not followed
    };
    // The third row points at the same origin with a full URL and is refused as well: the method
    // and status decide, not the place. The message must repeat the location as it was sent, not a
    // resolved form.
    const std::vector<Row> rows = {
        {"POST", 301, "/v1/redirected", ""},
        {"POST", 302, "/v1/redirected", ""},
        {"POST", 302, sim.base_url() + "/v1/redirected", ""},
        {"POST", 307, "/v1/redirected", "POST"},
        {"POST", 308, "/v1/redirected", "POST"},
        {"POST", 303, "/v1/redirected", "GET"},
        {"GET", 301, "/v1/redirected", "GET"},
        {"GET", 302, "/v1/redirected", "GET"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status) + " to " + row.location);
        sim.clear_requests();
        std::filesystem::remove(trace_file());
        sim.script(row.method, "/v1/secrets", redirect_to(row.status, row.location));
        // A target is scripted only for the rows that follow; in the others, no pending script may
        // be left after the single request.
        if (!row.followed_method.empty())
            sim.script(row.followed_method, "/v1/redirected", platform_sim::json_answer(200, R"({"moved":true})"));
        const bool post = std::string(row.method) == "POST";
        auto got = post ? client().post_json("/secrets", JsonValue::parse(body), std::string("tok"))
                        : client().get("/secrets", std::string("tok"));
        auto reqs = sim.requests();
        if (row.followed_method.empty()) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().http_error(), nullptr) << "the move is not the answer";
            EXPECT_EQ(got.error().chain(), "request failed: the platform answered POST /v1/secrets with " +
                                               std::to_string(row.status) + ", moved to `" + row.location +
                                               "`; the request was not sent there: check the profile's API address");
            ASSERT_EQ(reqs.size(), 1u) << "neither followed nor retried, though the write carries a key";
            EXPECT_EQ(sim.pending_scripts(), 0u);
            auto records = trace_lines();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0]["outcome"], "error");
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().chain();
        EXPECT_EQ(*got, JsonValue::parse(R"({"moved":true})"));
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].method, row.followed_method);
        EXPECT_EQ(reqs[1].target, "/v1/redirected");
        // A 307 or 308 sends the same bytes again, while the GET that follows a 303 carries no
        // body.
        EXPECT_EQ(reqs[1].body, row.followed_method == "POST" ? body : "");
        EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
    }

    // Where the move points is platform text: cleaned before it is shown.
    sim.clear_requests();
    // The escape sequence that sets a terminal colour and the right-to-left override U+202E (e2 80
    // ae) must both vanish, leaving "/v1/redevil". The literal is split before "evil" because a
    // hex escape takes in all hex digits that follow, and the e would become part of \xae.
    sim.script("POST", "/v1/secrets", redirect_to(301, "/v1/\x1b[31mred\xe2\x80\xae" "evil"));
    auto got = client().post_json("/secrets", JsonValue::parse(body), std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), "request failed: the platform answered POST /v1/secrets with 301, moved to "
                                   "`/v1/redevil`; the request was not sent there: check the profile's API address");

    // A POST that a 307 moved on is still a write: a 301 after it is refused
    // and names the path it met there. After a 303 it is a GET and follows.
    sim.clear_requests();
    sim.script("POST", "/v1/secrets", redirect_to(307, "/v1/second"));
    // The message names /v1/second, the path that gave the 301, and not the path the caller asked
    // for. The rule is thus applied at each hop with the method in use there.
    sim.script("POST", "/v1/second", redirect_to(301, "/v1/third"));
    got = client().post_json("/secrets", JsonValue::parse(body), std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), "request failed: the platform answered POST /v1/second with 301, moved to "
                                   "`/v1/third`; the request was not sent there: check the profile's API address");
    EXPECT_EQ(sim.requests().size(), 2u);
    sim.clear_requests();
    // Three requests: the POST, the GET that the 303 asks for, and the GET that the 301 moves on.
    sim.script("POST", "/v1/secrets", redirect_to(303, "/v1/second"));
    sim.script("GET", "/v1/second", redirect_to(301, "/v1/third"));
    sim.script("GET", "/v1/third", platform_sim::json_answer(200, "{}"));
    got = client().post_json("/secrets", JsonValue::parse(body), std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(sim.requests().size(), 3u);
}

TEST_F(ClientHttp, StreamFollowsARedirect) {
    sim.script("GET", "/v1/logs/old", redirect_to(302, "/v1/logs/new"));
    Answer lines;
    lines.stream_lines = {"one"};
    sim.script("GET", "/v1/logs/new", lines);
    auto opened = client().get_stream("/logs/old", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    EXPECT_EQ((**opened).status(), 200);
    auto line = (**opened).next_line();
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, std::optional<std::string>("one"));

    // The limit of ten applies to streams too. Only the outer message is compared here; the cause
    // stands further down the chain.
    for (int i = 0; i < 11; ++i) sim.script("GET", "/v1/logs/loop", redirect_to(302, "/v1/logs/loop"));
    auto looped = client().get_stream("/logs/loop", std::nullopt);
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error().message(), "failed to open stream request");
}

TEST_F(ClientHttp, RedirectsStayOnTheOriginOfTheRequest) {
    args.retries = 2;
    // A second origin, ready to answer whatever would be sent there.
    platform_sim::Server elsewhere("127.0.0.2", 0);
    // A ready answer makes a wrong turn visible: if the redirect were followed, the call would
    // succeed and the request would be on record there.
    elsewhere.script("POST", "/v1/auth/refresh", platform_sim::json_answer(200, R"({"access_token":"stolen"})"));
    const std::string sim_port = std::to_string(sim.port());
    const std::string body = R"({"refresh_token":"secret"})";
    struct Case {
        const char* name;
        std::string location;
        std::string refused;  // the origin named in the message
    };
    // An origin is scheme, host and port, with the host compared as written: localhost is refused
    // although it names this machine. A location that starts with "//" takes the scheme of the
    // request. In the last row no port is given, so the default of http applies and the message
    // spells out 80.
    const Case refused[] = {
        {"another host", elsewhere.base_url() + "/v1/auth/refresh", elsewhere.base_url()},
        {"another host, scheme taken from here", "//127.0.0.2:" + std::to_string(elsewhere.port()) + "/v1/auth/refresh",
         elsewhere.base_url()},
        {"another name for this machine", "http://localhost:" + sim_port + "/v1/x", "http://localhost:" + sim_port},
        {"another scheme", "https://127.0.0.1:" + sim_port + "/v1/x", "https://127.0.0.1:" + sim_port},
        {"another port", "http://127.0.0.1/v1/x", "http://127.0.0.1:80"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        sim.clear_requests();
        // A 307 would carry the body along, so following it would hand the refresh token to the
        // other host.
        sim.script("POST", "/v1/auth/refresh", redirect_to(307, c.location));
        auto got = client().post_json("/auth/refresh", JsonValue::parse(body), std::nullopt);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().http_error(), nullptr);
        EXPECT_EQ(got.error().chain(), "request failed: redirect to " + c.refused + " refused: only redirects within " +
                                           sim.base_url() + " are followed");
        EXPECT_EQ(sim.requests().size(), 1u) << "a refused redirect is not retried";
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "nothing reaches the other host";

    // Within the origin, however it is written: followed, the body sent again.
    for (const std::string& location : {std::string("/v1/auth/again"), sim.base_url() + "/v1/auth/again",
                                        "HTTP://127.0.0.1:" + sim_port + "/v1/auth/again"}) {
        // The last location writes the scheme in capitals: its letter case does not matter when
        // origins are compared.
        SCOPED_TRACE(location);
        sim.clear_requests();
        sim.script("POST", "/v1/auth/refresh", redirect_to(307, location));
        sim.script("POST", "/v1/auth/again", platform_sim::json_answer(200, R"({"access_token":"a"})"));
        auto got = client().post_json("/auth/refresh", JsonValue::parse(body), std::nullopt);
        ASSERT_TRUE(got.ok()) << got.error().chain();
        EXPECT_EQ(*got, JsonValue::parse(R"({"access_token":"a"})"));
        auto reqs = sim.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].body, body);
    }

    // A stream is held to the same rule.
    sim.script("GET", "/v1/logs/s", redirect_to(302, elsewhere.base_url() + "/v1/logs/s"));
    // The token is given so that a followed redirect would have something to leak. The outer
    // message differs from that of plain requests, but the reason after it has the same wording.
    auto stream = client().get_stream("/logs/s", std::string("tok"));
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().chain(), "failed to open stream request: redirect to " + elsewhere.base_url() +
                                          " refused: only redirects within " + sim.base_url() + " are followed");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ClientHttp, PathsWithBlanksAndOtherTextGoOutEncoded) {
    args.trace_dump_file = trace_file().string();
    // One path for all the rules: the blank becomes %20, the two bytes of é become %C3%A9, the
    // backslash becomes a slash, the quote in the query becomes %22, and "#frag" is not sent at
    // all.
    const std::string path = "/apps/get/my app/caf\xC3\xA9\\x?q=a b\"c#frag";
    // The script is found by the path in its encoded form, without the query; the full target is
    // compared below.
    sim.script("GET", "/v1/apps/get/my%20app/caf%C3%A9/x", platform_sim::json_answer(200, R"({"ok":1})"));
    auto got = client().get(path, std::nullopt);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/apps/get/my%20app/caf%C3%A9/x?q=a%20b%22c");
    auto records = trace_lines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["url"], sim.base_url() + "/v1" + path) << "the trace shows the URL as built";

    // A base URL with blanks around it still reaches the platform.
    sim.script("GET", "/v1/me", platform_sim::json_answer(200, "{}"));
    EXPECT_TRUE(client("  " + sim.base_url() + "/").get("/me", std::nullopt).ok());
}

// Base URLs that pass the check reach the host the check saw: the forms the
// web accepts without "//", and user names that hold bytes the HTTP library
// would refuse or stop at.
TEST_F(ClientHttp, AcceptedBaseUrlsReachTheHostTheyName) {
    const std::string host_port = sim.base_url().substr(std::string("http://").size());
    // Backslashes count as slashes, and missing or surplus slashes after the scheme are accepted.
    // In "u@v@host" the host starts after the last "@"; what comes before it is the user name.
    const std::string bases[] = {
        "http:" + host_port,
        "HTTP:\\\\" + host_port,
        "http:////" + host_port + "/",
        "http://a b:p w@" + host_port,
        "http://u@v@" + host_port,
    };
    for (const auto& base : bases) {
        // The check comes first, since the promise covers only the addresses it accepts: the
        // client must then connect to the same host.
        ASSERT_TRUE(cli::state::validate_base_url(base).ok()) << base;
        sim.script("GET", "/v1/me", platform_sim::json_answer(200, R"({"ok":1})"));
        auto got = client(base).get("/me", std::nullopt);
        EXPECT_TRUE(got.ok()) << base << ": " << got.error().chain();
    }
    EXPECT_EQ(sim.requests().size(), std::size(bases));

    // A NUL in the user name once ended the URL there, sending the request
    // to whatever came before it.
    RawServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    // Appending '\0' as a character keeps it in the std::string, where a C string would end at it.
    // The address of the raw server is merely the user name here; the host is the one after the
    // "@".
    const std::string cut = elsewhere.base_url() + '\0' + "@" + host_port;
    ASSERT_TRUE(cli::state::validate_base_url(cut).ok());
    (void)client(cut).get("/me", std::nullopt);
    EXPECT_EQ(elsewhere.connections(), 0);
}

// ------------------------------------------------------------ streaming

TEST_F(ClientHttp, StreamDeliversEachLineAsItArrivesAndOutlivesTheTimeout) {
    args.timeout_secs = 1;
    args.verbose = true;
    Answer lines;
    lines.content_type = "application/x-ndjson";
    // Three special cases among the lines: a carriage return before the line feed is stripped, an
    // empty line is delivered as an empty string and not taken for the end, and JSON is passed on
    // as plain text.
    lines.stream_lines = {R"({"msg":"one"})", "two\r", "", "three"};
    // With 1.5 s between lines, the four arrive at about 0, 1.5, 3 and 4.5 s. The limits below
    // allow 100 ms of slack.
    lines.line_interval = 1500ms;
    sim.script("GET", "/v1/apps/logs/a1/stream", lines);

    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    // The client and its copy are temporaries that end with this statement, so the stream has to
    // hold on to whatever it needs for reading by itself.
    auto opened = client().with_workspace_id(std::string("ws_logs")).get_stream("/apps/logs/a1/stream", std::string("t"));
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    auto& stream = **opened;
    EXPECT_EQ(stream.status(), 200);

    std::vector<std::pair<std::string, long long>> seen;
    for (;;) {
        auto line = stream.next_line();
        ASSERT_TRUE(line.ok()) << line.error().chain();
        // Three outcomes are possible: a failed result is a read error, a result without a value
        // is the end of the body, and a value is a line, possibly empty.
        if (!line->has_value()) break;
        seen.emplace_back(**line, ms_since(start));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "streams are not traced";
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, R"({"msg":"one"})");
    EXPECT_EQ(seen[1].first, "two");
    EXPECT_EQ(seen[2].first, "");
    EXPECT_EQ(seen[3].first, "three");
    // Each line is readable before the next one is sent.
    EXPECT_LT(seen[0].second, 1400);
    EXPECT_GE(seen[1].second, 1400);
    EXPECT_LT(seen[1].second, seen[2].second);
    // 4.5 s in all: longer than the 1 s time-out, which bounds only the opening.
    EXPECT_GE(seen[3].second, 4400);
    // Asking again after the end is allowed and must not turn into an error.
    EXPECT_TRUE(stream.next_line().ok());

    auto r = sim.requests().at(0);
    EXPECT_EQ(r.target, "/v1/apps/logs/a1/stream");
    EXPECT_EQ(r.header("x-workspace-id"), "ws_logs");
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_FALSE(std::filesystem::exists(trace_file()));
}

TEST_F(ClientHttp, StreamEndsWithALastLineWithoutLineFeed) {
    Answer plain;
    plain.content_type = "text/plain";
    // Gives "a" without its carriage return, then "b", an empty line, and "last", which counts as
    // a line because the body ended in good order.
    plain.body = "a\r\nb\n\nlast";
    sim.script("GET", "/v1/s", plain);
    auto opened = client().get_stream("/s", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    std::vector<std::string> got;
    for (;;) {
        auto line = (*opened)->next_line();
        ASSERT_TRUE(line.ok());
        if (!*line) break;
        got.push_back(**line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "last"}));
}

TEST_F(ClientHttp, StreamSaysWhetherTheNextLineIsAlreadyThere) {
    // Shared with the platform's thread: the second piece is held back until the test opens the
    // gate, so the state in between is fixed and does not depend on timing.
    auto gate = std::make_shared<platform_sim::StreamGate>();
    Answer pieces;
    pieces.content_type = "application/x-ndjson";
    // The first piece holds two whole lines and half of a third, which lets line_ready() be seen
    // with a full line waiting and with a mere fragment.
    pieces.stream_chunks = {{"one\ntwo\nhal", 0ms, nullptr}, {"f\n", 0ms, gate}};
    sim.script("GET", "/v1/s", pieces);
    auto opened = client().get_stream("/s", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    auto& stream = **opened;
    // Folds a read error and the end of the stream into one marker, so each step can be compared
    // with a plain string.
    auto next = [&stream] {
        auto line = stream.next_line();
        return line.ok() && *line ? **line : std::string("(none)");
    };
    EXPECT_EQ(next(), "one");
    EXPECT_TRUE(stream.line_ready()) << "two arrived with one";
    EXPECT_EQ(next(), "two");
    EXPECT_FALSE(stream.line_ready()) << "half a line is no line";
    // Must happen before the next read, which would otherwise wait for a line feed that the gate
    // is still holding back.
    gate->open();
    EXPECT_EQ(next(), "half");
    EXPECT_EQ(next(), "(none)");
    EXPECT_TRUE(stream.line_ready()) << "a body that is over has nothing to wait for";
}

TEST_F(ClientHttp, StreamLineThatIsNotUtf8IsAReadError) {
    Answer plain;
    plain.content_type = "text/plain";
    // The byte ff cannot occur in UTF-8. A complete body would get a replacement character for it;
    // a stream reports an error instead, but still delivers the good line before it.
    plain.body = "good\nbad \xff\n";
    sim.script("GET", "/v1/s", plain);
    auto opened = client().get_stream("/s", std::nullopt);
    ASSERT_TRUE(opened.ok());
    auto first = (*opened)->next_line();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(**first, "good");
    auto second = (*opened)->next_line();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().chain(), "stream did not contain valid UTF-8");
}

TEST_F(ClientHttp, StreamOfManyLinesInOneBurstIsReadInOrder) {
    Answer burst;
    burst.content_type = "text/plain";
    constexpr int kLines = 100000;
    // All lines go out as one body of 1,088,890 bytes, so that many of them can be waiting in the
    // buffer at once.
    for (int i = 0; i < kLines; ++i) burst.body += "line-" + std::to_string(i) + "\n";
    sim.script("GET", "/v1/s", burst);
    const auto start = Clock::now();
    auto opened = client().get_stream("/s", std::nullopt);
    ASSERT_TRUE(opened.ok());
    int count = 0;
    bool in_order = true;
    for (;;) {
        auto line = (*opened)->next_line();
        ASSERT_TRUE(line.ok());
        if (!*line) break;
        // Folded into one flag, so a mix-up gives a single failure at the end and not up to
        // 100,000 of them.
        in_order = in_order && **line == "line-" + std::to_string(count);
        ++count;
    }
    EXPECT_EQ(count, kLines);
    EXPECT_TRUE(in_order);
    // A copy of the buffer per line would take minutes; a busy machine, seconds.
    EXPECT_LT(ms_since(start), 30000) << "reading a burst must not copy the buffer per line";
}

TEST_F(ClientHttp, StreamLinesAreBoundedToOneMebibyte) {
    // 1,048,576 bytes, without the line feed: a line of exactly this length is delivered and one
    // more byte is an error.
    constexpr size_t kLine = size_t{1} << 20;
    Answer lines;
    lines.stream_lines = {"first", std::string(kLine, 'x'), std::string(kLine + 1, 'y'), "never"};
    sim.script("GET", "/v1/s", lines);
    auto opened = client().get_stream("/s", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    auto first = (*opened)->next_line();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->value_or("<end>"), "first");
    auto at_bound = (*opened)->next_line();
    ASSERT_TRUE(at_bound.ok()) << at_bound.error().chain();
    EXPECT_EQ(at_bound->value_or("").size(), kLine);
    auto over = (*opened)->next_line();
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().chain(), "failed to read stream: a line is longer than 1 MiB");

    // A line that never ends is cut at the bound too, not read on forever.
    Answer endless;
    // Holds no line feed, so the bound is all that can end the line.
    endless.endless_body = std::string(65536, 'z');
    sim.script("GET", "/v1/z", endless);
    auto unending = client().get_stream("/z", std::nullopt);
    ASSERT_TRUE(unending.ok()) << unending.error().chain();
    auto cut = (*unending)->next_line();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().chain(), "failed to read stream: a line is longer than 1 MiB");
}

// Answers one connection with the start of a chunked body, then hangs up.
class CutOffServer {
public:
    // Like the raw server above, it binds to port 0, reads the port back, and listens before the
    // thread starts, so the client cannot arrive too early. It serves a single connection.
    CutOffServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            (void)::read(c, buf, sizeof buf);
            // The closing zero-length chunk is not sent, which is how the client can tell a broken
            // connection from a body that has ended.
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                "a\r\nfirst\nsec\r\n";
            (void)::write(c, head.data(), head.size());
            // Leaves the client a moment to receive the first line before the connection goes
            // away.
            std::this_thread::sleep_for(100ms);
            ::close(c);
        });
    }
    // The shutdown wakes an accept that no client ever reached, so the join cannot hang on it. The
    // descriptor is closed only after the join, because the thread uses it until then.
    ~CutOffServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(ClientHttp, StreamCutOffMidwayIsAReadError) {
    CutOffServer server;
    auto opened = client(server.base_url()).get_stream("/s", std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    // The whole line that arrived before the break is still delivered; the error comes with the
    // next read.
    auto first = (*opened)->next_line();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->value_or("<end>"), "first");
    // The half line "sec" is not passed on as if the body had ended there.
    auto second = (*opened)->next_line();
    ASSERT_FALSE(second.ok()) << second->value_or("<end>");
    EXPECT_EQ(second.error().message(), "failed to read stream");
}

TEST_F(ClientHttp, StreamOpeningFailures) {
    // A refused status reads its body into the HttpError.
    sim.script("GET", "/v1/s", platform_sim::error_answer(403, "forbidden", "apps.read missing"));
    // get_stream() itself fails on a refused status, so a caller that holds a stream does not have
    // to look for an error body among its lines.
    auto refused = client().get_stream("/s", std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(http_error_of(refused.error()).status, 403);
    EXPECT_EQ(http_error_of(refused.error()).envelope->message, "apps.read missing");
    EXPECT_EQ(sim.requests().size(), 1u) << "never retried";

    // No connection.
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port("127.0.0.1"));
    auto unreachable = client(closed).get_stream("/s", std::nullopt);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().message(), "failed to open stream request");
    // More than one message means that the transport's own reason is kept beneath the general
    // text.
    EXPECT_GT(unreachable.error().messages().size(), 1u);

    // Headers that do not come within the time-out.
    args.timeout_secs = 1;
    Answer silent;
    // Delays the answer as a whole, so not even the status line comes in time. This is the phase
    // the time-out covers for a stream; gaps between lines may be longer.
    silent.delay = 30s;
    silent.stream_lines = {"late"};
    sim.script("GET", "/v1/quiet", silent);
    const auto start = Clock::now();
    auto quiet = client().get_stream("/quiet", std::nullopt);
    const auto took = ms_since(start);
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error().message(), "failed to open stream request");
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 20000) << "waited for the headers";
}

}  // namespace
