// The local database agent over real sockets: `olvy db agent run` as the
// test's own child on a free loopback port, exact request bytes in, whole
// responses compared byte for byte. Discovery inside the agent sees the fake
// `docker` and a 5432 held by the test; enumeration reaches the fixture
// cluster. Every address is a loopback one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "children.hpp"
#include "commands/db/agent.hpp"
#include "db_local_fixture.hpp"
#include "fake_docker.hpp"
#include "pg_fixture.hpp"
#include "ports.hpp"
#include "raw_client.hpp"
#include "run.hpp"
#include "scoped_env.hpp"
#include "silent_postgres.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Client;

// Begins with a hyphen: the run command takes it as --token's value all the same.
const std::string kToken = "-agentTokenForTheSocketTests_0123";
const std::string kAuth = "Authorization: Bearer " + kToken + "\r\n";

std::string response(int status, const std::string& reason, const std::string& body, const std::string& origin = "*") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nAccess-Control-Allow-Origin: " + origin +
           "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: Authorization, "
           "Content-Type, DNT, User-Agent, Sec-CH-UA, Sec-CH-UA-Mobile, Sec-CH-UA-Platform, Referer\r\n"
           "Access-Control-Max-Age: 600\r\nVary: Origin\r\nConnection: close\r\n\r\n" +
           body;
}

const std::string kPreflight = response(204, "No Content", "{\"ok\":true}");
const std::string kUnauthorized = response(401, "Unauthorized", "{\"error\":\"unauthorized\"}");
const std::string kNotFound = response(404, "Not Found", "{\"error\":\"not_found\"}");
const std::string kHealthy = response(200, "OK", "{\"expired\":false,\"expires_at_epoch\":null,\"status\":\"ok\"}");
const std::string kTrue = response(200, "OK", "{\"ok\":true}");
const std::string kFalse = response(200, "OK", "{\"ok\":false}");

std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string post(const std::string& target, const std::string& body, const std::string& headers = kAuth) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::uint64_t now_epoch() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Holds 5432 (refused) so that what the agent discovers is only what the
// fake docker lists; starts agents as the test's children.
class DbAgentPort5432 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        port5432_ = testsupport::PortForward::hold(5432, &why);
        if (!port5432_) GTEST_SKIP() << "skipped: " << why;
        connections_ = sandbox_.home() / "studio" / "connections.json";
    }

    // An agent on a free port; its port, or 0 when it did not come up.
    int start_agent(std::uint64_t token_ttl = 0, std::uint64_t started_at = now_epoch(),
                    const std::string& host = "127.0.0.1", bool allow_secrets_read = false) {
        const int port = testsupport::closed_port();
        std::vector<std::string> args{"db", "agent", "run", "--host", host, "--port", std::to_string(port), "--token",
                                      kToken, "--token-ttl", std::to_string(token_ttl), "--started-at-epoch",
                                      std::to_string(started_at)};
        if (allow_secrets_read) args.push_back("--allow-secrets-read");
        agents_.push_back(std::make_unique<testsupport::ChildProcess>(sandbox_, marker_, args, run_options()));
        const std::string literal = host == "localhost" ? "127.0.0.1" : host;
        if (!agents_.back()->wait_accepting(port, literal)) {
            ADD_FAILURE() << "the agent did not come up: " << agents_.back()->err();
            return 0;
        }
        return port;
    }

    // What the agent and `db import` runs are given: the fake docker and the
    // test's connections file.
    testsupport::RunOptions run_options() const {
        testsupport::RunOptions options;
        docker_.install(options);
        options.env["STUDIO_CONNECTIONS_FILE"] = connections_.string();
        return options;
    }

    testsupport::Sandbox sandbox_;
    testsupport::ChildMarker marker_;
    testsupport::FakeDocker docker_;
    std::unique_ptr<testsupport::PortForward> port5432_;
    fs::path connections_;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> agents_;
};

TEST_F(DbAgentPort5432, AnswersByteForByte) {
    const int port = start_agent();
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(port);
    // One container, published on the agent's own port so that a test of it
    // connects.
    docker_.set_ps("r1|redis:7|cache|127.0.0.1:" + p + "->6379/tcp\n");
    const std::string id = "docker-cache-" + p;
    const std::string candidates = response(
        200, "OK",
        "{\"candidates\":[{\"confidence\":0.9,\"connectable\":true,\"database\":null,\"driver\":\"redis\","
        "\"granularity\":\"instance\",\"host\":\"127.0.0.1\",\"id\":\"" + id + "\",\"instance_id\":\"" + id +
            "\",\"origin\":\"docker\",\"password_state\":\"required_or_unknown\",\"port\":" + p +
            ",\"source_ref\":\"container:cache\",\"username\":null}],\"count\":1}");

    struct Case {
        const char* name;
        std::string request;
        std::string expected;  // empty: closed without a byte
    };
    const std::vector<Case> cases = {
        {"preflight", "OPTIONS /v1/local-db/import HTTP/1.1\r\n\r\n", kPreflight},
        {"preflight with origin", "OPTIONS /anything HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n",
         response(204, "No Content", "{\"ok\":true}", "http://localhost:5173")},
        {"health", get("/v1/health"), kHealthy},
        {"health, query ignored", get("/v1/health?x=1"), kHealthy},
        {"no token", get("/v1/local-db/candidates"), kUnauthorized},
        {"scheme in lower case", get("/v1/local-db/candidates", "Authorization: bearer " + kToken + "\r\n"),
         kUnauthorized},
        {"a prefix of the token", get("/v1/local-db/candidates", "Authorization: Bearer " + kToken.substr(0, 31) + "\r\n"),
         kUnauthorized},
        {"token and one more", get("/v1/local-db/candidates", "Authorization: Bearer " + kToken + "x\r\n"),
         kUnauthorized},
        {"a blank before the colon", get("/v1/local-db/candidates", "Authorization : Bearer " + kToken + "\r\n"),
         kUnauthorized},
        {"last authorization wins, wrong",
         get("/v1/local-db/candidates", kAuth + "Authorization: Bearer nope\r\n"), kUnauthorized},
        {"candidates", get("/v1/local-db/candidates", kAuth), candidates},
        {"candidates, query ignored, lower-case name, last one wins, blanks trimmed",
         get("/v1/local-db/candidates?x=1", "Authorization: Bearer nope\r\nauthorization: Bearer " + kToken + " \t\r\n"),
         candidates},
        {"head of health", "HEAD /v1/health HTTP/1.1\r\n" + kAuth + "\r\n", kNotFound},
        {"trailing slash", get("/v1/local-db/candidates/", kAuth), kNotFound},
        {"capitalised segment", get("/V1/local-db/candidates", kAuth), kNotFound},
        {"get on a post route", get("/v1/local-db/test", kAuth), kNotFound},
        {"cut in the health path, no token", "GET /v1/heal", kUnauthorized},
        {"test by port", post("/v1/local-db/test", "{\"port\":" + p + "}"), kTrue},
        {"test by name", post("/v1/local-db/test", "{\"host\":\"localhost\",\"port\":" + p + "}"), kFalse},
        {"test by id, its address ignored",
         post("/v1/local-db/test", "{\"id\":\"" + id + "\",\"host\":\"127.0.0.1\",\"port\":1}"), kTrue},
        {"test, lower-case header, trailing blanks, last one wins",
         post("/v1/local-db/test", "{\"port\":" + p + "}",
              "Authorization: Bearer nope\r\nauthorization: Bearer " + kToken + "  \r\n"),
         kTrue},
        {"test by an unknown id", post("/v1/local-db/test", "{\"id\":\"nope\",\"port\":" + p + "}"), ""},
        {"test without id or port", post("/v1/local-db/test", "{\"host\":\"127.0.0.1\"}"), ""},
        {"bad JSON", post("/v1/local-db/test", "{\"port\":"), ""},
        {"port out of range", post("/v1/local-db/test", "{\"port\":65536}"), ""},
        {"null for a field with a default", post("/v1/local-db/import", "{\"all\":null}"), ""},
        {"foreign host", "GET /v1/health HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n\r\n", ""},
        {"foreign host, preflight", "OPTIONS / HTTP/1.1\r\nHost: rebound.example\r\n\r\n", ""},
        {"loopback host forms", "GET /v1/health HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\n\r\n", kHealthy},
        {"loopback host forms, IPv6", "GET /v1/health HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", kHealthy},
        // HTTP refuses a second Host line, whichever comes last.
        {"two hosts, loopback last", "GET /v1/health HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n", ""},
        {"two hosts, foreign last", "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", ""},
        {"two loopback hosts", "OPTIONS / HTTP/1.1\r\nHost: localhost\r\nHost: 127.0.0.1\r\n\r\n", ""},
        // A bare CR would end a line of the answer's head that echoes it.
        {"a bare CR in the origin",
         "OPTIONS / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://a\rX-Injected: 1\r\n\r\n", ""},
        {"a bare CR in another line", "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r2\r\n\r\n", ""},
        // A folded line: a reader that unfolds it sees "localhost evil.example".
        {"a host folded with a space", "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n evil.example\r\n\r\n", ""},
        {"a host folded with a tab", "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\tevil.example\r\n\r\n", ""},
        {"a NUL in the host", std::string("GET /v1/health HTTP/1.1\r\nHost: localhost\0.evil.example\r\n\r\n", 58), ""},
        {"one host, localhost", "GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n", kHealthy},
        {"a plain origin, echoed", "OPTIONS / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5173\r\n\r\n",
         response(204, "No Content", "{\"ok\":true}", "http://localhost:5173")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.exchange(c.request), c.expected);
    }
    EXPECT_EQ(kHealthy.substr(kHealthy.size() - 55), "{\"expired\":false,\"expires_at_epoch\":null,\"status\":\"ok\"}");
}

TEST_F(DbAgentPort5432, EnumeratesTheDatabasesOfAServer) {
    const auto cluster = testsupport::pg_cluster("main");
    ASSERT_TRUE(cluster) << "run through ctest";
    const int port = start_agent();
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(cluster->port);
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/enumerate", "{\"host\":\"127.0.0.1\",\"port\":" + p +
                                                                       ",\"username\":\"" + cluster->superuser + "\"}")),
              response(200, "OK",
                       "{\"count\":2,\"databases\":[\"app\",\"shop\"],\"host\":\"127.0.0.1\",\"port\":" + p + "}"));
    // A server that is not there: closed without an answer.
    const int closed = testsupport::closed_port();
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/enumerate",
                                         "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(closed) + "}")),
              "");
}

TEST_F(DbAgentPort5432, BodyThatFollowsItsHeadIsWaitedFor) {
    const int port = start_agent();
    ASSERT_NE(port, 0);
    const std::string body = "{\"port\":" + std::to_string(port) + "}";
    const std::string request = post("/v1/local-db/test", body);
    Client client(port);
    client.send(request.substr(0, request.size() - body.size()));
    std::this_thread::sleep_for(300ms);
    client.send(body);
    bool closed = false;
    EXPECT_EQ(client.read_all(closed), kTrue);
    EXPECT_TRUE(closed);
}

TEST_F(DbAgentPort5432, ExpiredToken) {
    const std::uint64_t started = now_epoch() - 70;
    const int port = start_agent(60, started);
    ASSERT_NE(port, 0);
    EXPECT_EQ(Client(port).exchange("OPTIONS /v1/local-db/candidates HTTP/1.1\r\n\r\n"), kPreflight);
    EXPECT_EQ(Client(port).exchange(get("/v1/health")),
              response(200, "OK",
                       "{\"expired\":true,\"expires_at_epoch\":" + std::to_string(started + 60) +
                           ",\"status\":\"token_expired\"}"));
    const std::string expired = response(401, "Unauthorized", "{\"error\":\"token_expired\"}");
    EXPECT_EQ(Client(port).exchange(get("/v1/local-db/candidates", kAuth)), expired);
    EXPECT_EQ(Client(port).exchange(get("/v1/nothing")), expired);
}

TEST_F(DbAgentPort5432, NoClientHoldsTheAgent) {
    const int port = start_agent();
    ASSERT_NE(port, 0);
    // Clients that leave before their answer, one of them with a reset.
    for (int i = 0; i < 3; ++i) {
        Client early(port);
        early.send(get("/v1/local-db/candidates", kAuth));
    }
    {
        Client reset(port);
        reset.send(post("/v1/local-db/test", "{\"port\":1}"));
        reset.reset();
    }
    EXPECT_EQ(Client(port).exchange(get("/v1/health")), kHealthy);

    // Clients that connect and say nothing (a browser's spare sockets, any
    // local process) hold up no one: one after the other, at 5 s each,
    // these would keep the health answer back for over a minute.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const auto start = Clock::now();
    Client behind(port);
    behind.send(get("/v1/health"));
    bool closed = false;
    EXPECT_EQ(behind.read_all(closed, 30s), kHealthy);
    EXPECT_LT(Clock::now() - start, 8s);
    // Each is still let go after its own time.
    for (auto& c : idle) {
        EXPECT_EQ(c->read_all(closed, 15s), "");
        EXPECT_TRUE(closed);
    }
}

// A request that takes its time (here a discovery whose docker never
// answers) holds up no other: the health check behind it is answered first.
TEST_F(DbAgentPort5432, SlowRequestHoldsUpNoOther) {
    docker_.hang("ps");
    const int port = start_agent();
    ASSERT_NE(port, 0);
    Client slow(port);
    slow.send(get("/v1/local-db/candidates", kAuth));
    std::this_thread::sleep_for(300ms);
    Client quick(port);
    quick.send(get("/v1/health"));
    bool closed = false;
    EXPECT_EQ(quick.read_all(closed, 30s), kHealthy);
    // docker's 10 s are not over yet; then the list comes, without it.
    EXPECT_EQ(slow.read_all(closed, 200ms), "");
    EXPECT_FALSE(closed) << "the slow request was given up";
    const std::string listed = slow.read_all(closed, 30s);
    EXPECT_EQ(listed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << listed;
    EXPECT_NE(listed.find("{\"candidates\":["), std::string::npos) << listed;
}

// Enumerate requests for a database that lets the agent in and then never
// answers (more of them than the agent keeps connections open) leave it
// hearing: the health check is answered while they hang, and each of them
// ends, without an answer, once its query's bound is over.
TEST_F(DbAgentPort5432, SilentDatabaseLeavesTheAgentHearing) {
    testsupport::SilentPostgres silent;
    const int port = start_agent();
    ASSERT_NE(port, 0);
    const std::string body = "{\"port\":" + std::to_string(silent.port()) + "}";
    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < 70; ++i) {
        stuck.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(stuck.back()->connected()) << i;
        stuck.back()->send(post("/v1/local-db/enumerate", body));
    }
    ASSERT_TRUE(silent.queries_reach(64, 30s)) << "the requests never reached the database";

    Client health(port);
    health.send(get("/v1/health"));
    bool closed = false;
    ASSERT_EQ(health.read_all(closed, 30s), kHealthy);
    for (auto& c : stuck) {
        EXPECT_EQ(c->read_all(closed, 30s), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(silent.clients_ended_reach(70, 30s)) << "the agent kept database connections open";
    EXPECT_EQ(Client(port).exchange(get("/v1/health")), kHealthy);
}

TEST_F(DbAgentPort5432, ImportIntoTheConnectionsFile) {
    const int port = start_agent();
    ASSERT_NE(port, 0);
    docker_.set_ps("r1|redis:7|cache|127.0.0.1:16379->6379/tcp\n");
    const std::string none = response(400, "Bad Request", "{\"error\":\"no_candidates_selected\"}");

    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/import", "{\"ids\":[\"nope\"]}")), none);
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/import", "{}")), none);
    EXPECT_FALSE(fs::exists(connections_));

    const std::string report = "{\"connections_file\":\"" + connections_.string() +
                               "\",\"group_id\":null,\"imported\":1,\"skipped\":0,\"updated\":0}";
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/import", "{\"all\":true}")), response(200, "OK", report));
    ASSERT_TRUE(fs::exists(connections_));
    const std::string saved = testsupport::read_file(connections_);
    EXPECT_NE(saved.find("\"port\": 16379"), std::string::npos) << saved;

    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/import", "{\"ids\":[]}")), none);
    EXPECT_EQ(testsupport::read_file(connections_), saved);
    const std::string again = "{\"connections_file\":\"" + connections_.string() +
                              "\",\"group_id\":null,\"imported\":0,\"skipped\":1,\"updated\":0}";
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/import", "{\"ids\":[\"docker-cache-16379\"]}")),
              response(200, "OK", again));
}

// Imports through the agent (its requests now run side by side) and through
// `db import` runs, all at the same moment, into one connections file:
// each is planned on the file as it is under the lock, so none is lost.
TEST_F(DbAgentPort5432, ImportsAtOnceFromTheAgentAndFromRunsAreAllKept) {
    const dbtest::Containers servers = dbtest::redis_containers(20100, 12);
    const std::vector<std::string>& ids = servers.ids;
    docker_.set_ps(servers.ps);
    const int port = start_agent();
    ASSERT_NE(port, 0);

    std::vector<std::string> replies(6);
    std::vector<std::thread> posts;
    std::vector<std::unique_ptr<testsupport::LiveRun>> runs;
    for (int i = 0; i < 6; ++i)
        posts.emplace_back([&, i] {
            replies[i] = Client(port).exchange(post("/v1/local-db/import", "{\"ids\":[\"" + ids[i] + "\"]}"));
        });
    for (int i = 6; i < 12; ++i)
        runs.push_back(std::make_unique<testsupport::LiveRun>(
            sandbox_, std::vector<std::string>{"db", "import", "--from-detect", "--id", ids[i]}, run_options()));
    for (auto& t : posts) t.join();
    for (const std::string& reply : replies) EXPECT_NE(reply.find("\"imported\":1,"), std::string::npos) << reply;
    for (auto& run : runs) {
        testsupport::RunResult r = run->wait(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("imported: 1\n", 0), 0u) << r.out;
    }
    const std::string saved = testsupport::read_file(connections_);
    for (int i = 0; i < 12; ++i)
        EXPECT_NE(saved.find("\"port\": " + std::to_string(20100 + i) + ","), std::string::npos) << i << "\n" << saved;
}

// The password read from a container's environment opens its own server,
// and is not handed to another address that a request names with the
// candidate's id (a page could name any server it likes).
TEST_F(DbAgentPort5432, StoredPasswordGoesOnlyWhereItWasFound) {
    const auto cluster = testsupport::pg_cluster("main");
    ASSERT_TRUE(cluster) << "run through ctest";
    const std::string p = std::to_string(cluster->port);
    docker_.set_ps("a1|postgres:16|pg|127.0.0.1:" + p + "->5432/tcp\n");
    docker_.set_inspect("a1", std::string("POSTGRES_USER=") + testsupport::kPgPasswordRole +
                                  "\nPOSTGRES_PASSWORD=" + testsupport::kPgPassword + "\n");
    const int port = start_agent(0, now_epoch(), "127.0.0.1", true);
    ASSERT_NE(port, 0);
    const std::string id = "\"id\":\"docker-pg-" + p + "\"";

    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/enumerate", "{" + id + "}")),
              response(200, "OK",
                       "{\"count\":2,\"databases\":[\"app\",\"shop\"],\"host\":\"127.0.0.1\",\"port\":" + p + "}"));

    dbtest::PasswordTrap trap;
    const std::string elsewhere = std::to_string(trap.port());
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/enumerate", "{" + id + ",\"port\":" + elsewhere + "}")), "");
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/enumerate",
                                         "{" + id + ",\"host\":\"127.0.0.1\",\"port\":" + elsewhere + "}")),
              "");
    EXPECT_EQ(trap.startups(), 2) << "the other address was not reached";
    EXPECT_EQ(trap.after_the_question().find(testsupport::kPgPassword), std::string::npos) << trap.after_the_question();

    // A password the request gives itself goes where the request says.
    EXPECT_EQ(Client(port).exchange(post("/v1/local-db/enumerate",
                                         "{" + id + ",\"port\":" + elsewhere + ",\"password\":\"given-by-the-page\"}")),
              "");
    EXPECT_NE(trap.after_the_question().find("given-by-the-page"), std::string::npos) << trap.after_the_question();
    EXPECT_EQ(trap.after_the_question().find(testsupport::kPgPassword), std::string::npos);
}

// The agent's own serving in this process, with the bound of a request
// made short where a test may set it.
class DbAgentServePort5432 : public dbtest::LocalDatabases {};

// An import whose discovery outlasts its request's bound (a `docker
// inspect` that takes 3 s, a bound of 1 s) is closed unanswered, and then
// writes nothing: no answer keeps meaning nothing imported. Within its
// bound the same import is answered and saved.
TEST_F(DbAgentServePort5432, AnImportGivenUpWritesNothing) {
    namespace db = cli::commands::db;
    namespace net = cli::sys::socket_server;
    testsupport::ScopedEnv env;
    docker_.install(env);
    env.set("STUDIO_CONNECTIONS_FILE", connections_file().string());
    const std::string published = dbtest::closed();
    const std::string id = "docker-cache-" + published;
    docker_.set_ps("r1|redis:7|cache|0.0.0.0:" + published + "->6379/tcp\n");
    docker_.set_inspect("r1", "MYSQL_ROOT_PASSWORD=cache-secret\n");
    docker_.delay_inspect("r1", 3);
    db::DbAgentRunCommand options;
    options.host = "127.0.0.1";
    options.token = kToken;
    options.started_at_epoch = now_epoch();
    const std::string request =
        post("/v1/local-db/import", "{\"ids\":[\"" + id + "\"],\"allow_secrets_read\":true}");

    struct Row {
        const char* what;
        std::chrono::milliseconds judge_wait;
        bool answered;
    };
    const Row rows[] = {{"given up", 1000ms, false}, {"within its bound", 30000ms, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(connections_file());
        const std::size_t calls_before = docker_.invocations().size();
        auto listener = net::Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error().message();
        net::ServeLimits limits = net::service_limits();
        limits.whole = db::agent_request_whole;
        limits.judge_wait = row.judge_wait;
        // Served until the answer is out, else for 6 s, and then until the
        // judge has returned.
        std::thread serving([&] {
            (void)net::serve(*listener, limits, Clock::now() + 6s,
                             [&](const net::Received& r) {
                                 net::Served served = db::judge_agent_request(r, options);
                                 served.last = true;
                                 return served;
                             },
                             50ms);
        });
        Client client(listener->port());
        client.send(request);
        bool closed = false;
        const std::string reply = client.read_all(closed, 20s);
        serving.join();
        EXPECT_TRUE(closed);
        EXPECT_EQ(docker_.invocations().size(), calls_before + 2) << "ps and inspect";
        if (row.answered) {
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
            EXPECT_NE(reply.find("\"imported\":1"), std::string::npos) << reply;
            EXPECT_NE(testsupport::read_file(connections_file()).find("cache-secret"), std::string::npos);
        } else {
            EXPECT_EQ(reply, "");
            EXPECT_FALSE(fs::exists(connections_file())) << testsupport::read_file(connections_file());
            EXPECT_FALSE(fs::exists(connections_file().parent_path()));
        }
    }
}

}  // namespace
