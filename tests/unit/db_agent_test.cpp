// The agent's request reading, its request bodies and its state file, apart
// from any socket.
#include "commands/db/agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "children.hpp"
#include "run.hpp"
#include "sys/process.hpp"
#include "sys/service.hpp"

namespace db = cli::commands::db;

// Each row goes through parse_agent_request and all six results are compared, so a request that
// may not be answered still has its parts read: the foreign-host row keeps method GET and path
// /v1/health. Input that stops early is no error either; empty bytes give empty parts and stay
// answerable.
TEST(DbAgentRequest, PartsOfARequest) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string method, path, authorization, origin, body;
        // False in three rows only: a Host naming another machine, and an Origin holding a tab or
        // a bare CR. A request with no Host at all stays answerable.
        bool answerable;
    };
    // The path ends at the question mark, so /v1/local-db/test?x=1 gives /v1/local-db/test, while
    // %20 and .. stay as sent. A header line ends at CRLF, not at a lone CR, so "X-Injected: 1"
    // remains part of the Origin value; echoing that value would carry the CR into the answer's
    // headers.
    const Case cases[] = {
        {"whole request", "POST /v1/local-db/test?x=1 HTTP/1.1\r\nHost: 127.0.0.1:4060\r\nAuthorization: Bearer t\r\n"
                          "Origin: http://localhost:5173\r\n\r\n{\"port\":1}",
         "POST", "/v1/local-db/test", "Bearer t", "http://localhost:5173", "{\"port\":1}", true},
        {"names in any case, last one wins, value case kept",
         "GET / HTTP/1.1\r\nauthorization: Bearer a\r\nAUTHORIZATION:  Bearer B \r\norigin: X\r\n\r\n", "GET", "/",
         "Bearer B", "X", "", true},
        {"a blank before the colon makes no header", "GET / HTTP/1.1\r\nAuthorization : Bearer t\r\n\r\n", "GET", "/",
         "", "", "", true},
        {"headers after the blank line are body", "GET / HTTP/1.1\r\n\r\nAuthorization: Bearer t", "GET", "/", "", "",
         "Authorization: Bearer t", true},
        {"only the first blank line splits", "POST /a HTTP/1.1\r\n\r\nx\r\n\r\ny", "POST", "/a", "", "", "x\r\n\r\ny",
         true},
        {"cut short in the path", "GET /v1/hea", "GET", "/v1/hea", "", "", "", true},
        {"runs of white space, path not decoded", "GET \t /a%20b/../c?q  HTTP/1.1\r\n\r\n", "GET", "/a%20b/../c", "",
         "", "", true},
        {"nothing", "", "", "", "", "", "", true},
        {"invalid UTF-8 replaced", "GET /\xff HTTP/1.1\r\nOrigin: \xfe\r\n\r\n", "GET", "/\xEF\xBF\xBD",
         "", "\xEF\xBF\xBD", "", true},
        {"foreign host", "GET /v1/health HTTP/1.1\r\nHost: rebound.example:4060\r\n\r\n", "GET", "/v1/health", "", "",
         "", false},
        {"a tab inside the Origin to echo", "GET / HTTP/1.1\r\nOrigin: http://a\tb\r\n\r\n", "GET", "/", "",
         "http://a\tb", "", false},
        {"a bare CR in the Origin to echo", "GET / HTTP/1.1\r\nOrigin: http://a\rX-Injected: 1\r\n\r\n", "GET", "/",
         "", "http://a\rX-Injected: 1", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const db::AgentRequest r = db::parse_agent_request(c.bytes);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.authorization, c.authorization);
        EXPECT_EQ(r.origin, c.origin);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.answerable, c.answerable);
    }
}

// The result is the size of the whole request, head plus announced body, or nullopt when there is
// nothing more to wait for. Nullopt therefore covers a complete request, an unfinished head and a
// length that is not a plain number alike.
TEST(DbAgentRequest, BodyAnnouncedByItsLength) {
    // The head is 55 bytes and announces 10 more. With the 4 bytes of the partial body 59 are held
    // and 65 wanted; the 10 bytes of {"port":1} complete it.
    const std::string head = "POST /v1/local-db/test HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const std::string any_case = "POST / HTTP/1.1\r\ncontent-LENGTH:  3 \r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::size_t> wanted;
    };
    // A length too large for 64 bits is still a number, so it is cut to the cap of 8192 and not
    // dropped like "3x" or "-3". With two lengths the later 0 replaces 900, which leaves nothing
    // to wait for.
    const Case cases[] = {
        {"nothing of the body yet", head, head.size() + 10},
        {"part of it", head + "{\"po", head.size() + 10},
        {"all of it", head + "{\"port\":1}", std::nullopt},
        {"more than announced", head + "{\"port\":1}  ", std::nullopt},
        {"no length", "POST / HTTP/1.1\r\n\r\n", std::nullopt},
        {"head not complete", "POST / HTTP/1.1\r\nContent-Length: 10\r\n", std::nullopt},
        {"name in any case", any_case, any_case.size() + 3},
        {"not a number", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n", std::nullopt},
        {"negative", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", std::nullopt},
        {"past the cap", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 8192},
        {"the last one counts", "POST / HTTP/1.1\r\nContent-Length: 900\r\nContent-Length: 0\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db::announced_request_size(c.bytes, 8192), c.wanted);
    }
    // A cap already reached leaves nothing to wait for.
    std::string full = "POST / HTTP/1.1\r\nContent-Length: 9000\r\n\r\n";
    // Pads the request to exactly 8192 bytes, still short of the 9000 announced, so that only the
    // cap can end the wait. One byte less and the answer is 8192 again.
    full.resize(8192, 'x');
    EXPECT_EQ(db::announced_request_size(full, 8192), std::nullopt);
    EXPECT_EQ(db::announced_request_size(full.substr(0, 8191), 8192), 8192u);
}

// A ttl of 0 means no expiry at all, whatever the clock says. Otherwise the expiry is start plus
// ttl, and the token has expired only once now is greater than that.
TEST(DbAgentRequest, TokenLifetime) {
    constexpr std::uint64_t kMax = UINT64_MAX;
    struct Case {
        std::uint64_t started, ttl, now;
        std::optional<std::uint64_t> expiry;
        bool expired;
    };
    // Wrapping would turn 100 + UINT64_MAX into 99 and UINT64_MAX + 1 into 0, and both tokens
    // would count as expired at once. Held at UINT64_MAX, the expiry cannot be passed by any clock
    // value.
    const Case cases[] = {
        {100, 0, kMax, std::nullopt, false},
        {100, 60, 160, 160, false},  // the expiry second itself is still valid
        {100, 60, 161, 160, true},
        {100, kMax, kMax, kMax, false},  // saturates instead of wrapping
        {kMax, 1, kMax, kMax, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.started) + " + " + std::to_string(c.ttl) + " at " + std::to_string(c.now));
        EXPECT_EQ(db::token_expiry(c.started, c.ttl), c.expiry);
        EXPECT_EQ(db::token_expired(c.started, c.ttl, c.now), c.expired);
    }
}

// The readers take a JSON object or an array of the same fields in a fixed order. An array with a
// wrong type in a place is refused just like an object with a wrong type under a key, and so is a
// repeated key.
TEST(DbAgentRequest, Bodies) {
    // Everything that fails here closes the connection without an answer.
    const char* bad_test_bodies[] = {
        "",
        "{",
        "{\"port\":65536}",
        "{\"port\":-1}",
        "{\"port\":\"5432\"}",
        "{\"port\":1.5}",
        "{\"id\":1}",
        "{\"id\":\"a\",\"id\":\"b\"}",
        "{\"port\":1} x",
        "\xEF\xBB\xBF{\"port\":1}",
        "[\"a\",\"b\",1,2]",
    };
    for (const char* body : bad_test_bodies) EXPECT_FALSE(db::read_agent_test_request(body).ok()) << body;

    // White space around the object and unknown keys are accepted, unlike the further text " x"
    // above. A null id reads as unset, and 65535 is the highest port that passes.
    auto test = db::read_agent_test_request(" {\"id\":null,\"host\":\"::1\",\"port\":65535,\"extra\":[1]}\n");
    ASSERT_TRUE(test.ok()) << test.error().message();
    EXPECT_EQ(test->id, std::nullopt);
    EXPECT_EQ(test->host, "::1");
    EXPECT_EQ(test->port, 65535);
    // The positional form: id, host, port.
    auto positional = db::read_agent_test_request("[\"pg\",null,5432]");
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->id, "pg");
    EXPECT_EQ(positional->port, 5432);

    // Fields with a default take no null.
    for (const char* body : {"{\"all\":null}", "{\"ids\":null}", "{\"overwrite\":null}", "{\"allow_secrets_read\":null}",
                             "{\"ids\":\"a\"}", "{\"ids\":[1]}", "{\"all\":1}"})
        EXPECT_FALSE(db::read_agent_import_request(body).ok()) << body;
    // A missing "all" reads as false although an explicit null is refused. The group is optional
    // by type, so for it null and a missing key are both fine.
    auto import = db::read_agent_import_request("{\"ids\":[\"a\",\"b\"],\"group\":null}");
    ASSERT_TRUE(import.ok());
    EXPECT_FALSE(import->all);
    EXPECT_EQ(import->ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(import->group, std::nullopt);
    // The ids stand second and the group third, with the three flags in the other places.
    auto import_positional = db::read_agent_import_request("[true,[],\"G\",true,true]");
    ASSERT_TRUE(import_positional.ok());
    EXPECT_TRUE(import_positional->all && import_positional->overwrite && import_positional->allow_secrets_read);
    EXPECT_EQ(import_positional->group, "G");

    // The positional form of enumerate follows its table: id, host, port,
    // username, password, database.
    auto enumerate = db::read_agent_enumerate_request("[null,\"127.0.0.1\",5432,\"u\",\"p\",\"d\"]");
    ASSERT_TRUE(enumerate.ok()) << enumerate.error().message();
    EXPECT_EQ(enumerate->host, "127.0.0.1");
    EXPECT_EQ(enumerate->port, 5432);
    EXPECT_EQ(enumerate->username, "u");
    EXPECT_EQ(enumerate->database, "d");
    // The port has the same upper bound here as in the test request: 70000 does not fit 16 bits
    // and is refused, not cut down.
    EXPECT_FALSE(db::read_agent_enumerate_request("{\"port\":70000}").ok());
}

TEST(DbAgentState, FileLayoutAndReading) {
    db::DbAgentState state;
    state.pid = 4242;
    state.host = "localhost";
    state.port = 4060;
    state.token = "abc-_";
    // This is 2^64 - 1, which a double cannot hold: it would round to 18446744073709551616. The
    // text below therefore also proves that the number is written and read as an integer.
    state.token_ttl = 18446744073709551615u;
    state.allow_secrets_read = true;
    state.started_at_epoch = 1700000000;
    const std::string text = db::agent_state_text(state);
    EXPECT_EQ(text,
              "{\n  \"pid\": 4242,\n  \"host\": \"localhost\",\n  \"port\": 4060,\n  \"token\": \"abc-_\",\n"
              "  \"token_ttl\": 18446744073709551615,\n  \"allow_secrets_read\": true,\n"
              "  \"started_at_epoch\": 1700000000\n}");
    auto back = db::parse_agent_state(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Rendering the parsed state again covers every field at once, as the text holds all seven.
    EXPECT_EQ(db::agent_state_text(*back), text);

    // One fault per row: started_at_epoch missing, pid one past 32 bits, pid negative, port one
    // past 16 bits, pid given twice, host null. The missing field is not filled with a default.
    const char* refused[] = {
        "{\"pid\":1,\"host\":\"h\",\"port\":1,\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false}",
        "{\"pid\":4294967296,\"host\":\"h\",\"port\":1,\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
        "\"started_at_epoch\":0}",
        "{\"pid\":-1,\"host\":\"h\",\"port\":1,\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
        "\"started_at_epoch\":0}",
        "{\"pid\":1,\"host\":\"h\",\"port\":65536,\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
        "\"started_at_epoch\":0}",
        "{\"pid\":1,\"pid\":2,\"host\":\"h\",\"port\":1,\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
        "\"started_at_epoch\":0}",
        "{\"pid\":1,\"host\":null,\"port\":1,\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
        "\"started_at_epoch\":0}",
    };
    for (const char* body : refused) EXPECT_FALSE(db::parse_agent_state(body).ok()) << body;
    // The largest 32-bit pid is still taken, one below the refused 4294967296, and an unknown key
    // does no harm.
    auto with_extra = db::parse_agent_state(
        "{\"pid\":4294967295,\"host\":\"h\",\"port\":1,\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
        "\"started_at_epoch\":0,\"note\":{}}");
    ASSERT_TRUE(with_extra.ok());
    EXPECT_EQ(with_extra->pid, 4294967295u);
}

// An agent is known by its whole command line: a process showing exactly
// what a starter gave it, as this version or the one that still passed the
// token there did.
TEST(DbAgentIdentity, TheWholeCommandLineNamesIt) {
    // Holds the script that stands in for the agent. The ":" after its sleep matters: a shell may
    // replace itself with the last command it runs, and the process would then show sleep's
    // command line.
    testsupport::TempDir dir;
    // `sh db ...` runs the script "db" and shows the agent's arguments.
    testsupport::write_file(dir.path() / "db", "sleep 600; :\n");
    auto start = [&](std::vector<std::string> args) {
        cli::sys::process::DetachedOptions options;
        // The script is given by its bare name, so sh finds it only when started in this folder.
        options.cwd = dir.path();
        auto pid = cli::sys::process::spawn_detached("sh", args, options);
        EXPECT_TRUE(pid.ok());
        const int id = pid.ok() ? *pid : -1;
        // Until the new process has become sh, /proc can still show the command line it was forked
        // with, and a check made then would fail. The wait is at most 2000 times 5 ms, about 10
        // seconds, and is skipped when the start failed.
        for (int i = 0; i < 2000 && id > 0 && !testsupport::read_proc_file("/proc/" + std::to_string(id) + "/cmdline").starts_with("sh");
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return id;
    };
    std::vector<std::string> now = db::agent_run_arguments("127.0.0.1", 4060, 0, 1700000000, true);
    std::vector<std::string> before = now;
    // Puts the token pair before the eighth argument, where the older form had it. The rest of the
    // line is the same in both forms.
    before.insert(before.begin() + 7, {"--token", "tok"});
    for (const auto& args : {now, before}) {
        const int pid = start(args);
        // A failed start gives -1, and the kill below would then turn into kill(1, SIGKILL), so
        // the test must stop here.
        ASSERT_GT(pid, 0);
        // Asks whether the running process matches an identity built from these values. The ttl is
        // fixed at 0, the value both command lines were made with.
        const auto ours = [&](const std::string& host, std::uint16_t port, const std::string& token,
                              std::uint64_t started, std::optional<bool> secrets) {
            return cli::sys::service::is_ours(static_cast<std::uint64_t>(pid),
                                              db::agent_identity(host, port, token, 0, started, secrets));
        };
        EXPECT_TRUE(ours("127.0.0.1", 4060, "tok", 1700000000, true));
        // An unset secrets flag leaves that argument out of the comparison, while a set one has to
        // agree, as the next line shows.
        EXPECT_TRUE(ours("127.0.0.1", 4060, "tok", 1700000000, std::nullopt));
        EXPECT_FALSE(ours("127.0.0.1", 4060, "tok", 1700000000, false));
        EXPECT_FALSE(ours("127.0.0.1", 4061, "tok", 1700000000, true));
        EXPECT_FALSE(ours("localhost", 4060, "tok", 1700000000, true));
        EXPECT_FALSE(ours("127.0.0.1", 4060, "tok", 1700000001, true));
        // Only an old agent shows a token, and only its own.
        EXPECT_EQ(ours("127.0.0.1", 4060, "other", 1700000000, true), args == now);
        ::kill(-pid, SIGKILL);
        // The negative pid above signals the whole process group, so the sleep started by sh ends
        // with it. This call then collects sh itself, which would otherwise remain as a zombie.
        cli::sys::process::kill_and_reap(pid);
    }
}
