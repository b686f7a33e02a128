// Discovery in-process against the fixture clusters, put on the fixed port
// 5432 by a forwarder, and the fake `docker`.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>

#include "commands/db/discovery.hpp"
#include "fake_docker.hpp"
#include "pg_fixture.hpp"
#include "run.hpp"
#include "scoped_env.hpp"
#include "sys/text.hpp"

namespace {

namespace db = cli::commands::db;
using Ids = std::vector<std::string>;

// Keeps order and repeated ids, so a comparison also catches reordering and duplicates.
Ids ids_of(const std::vector<db::DbCandidate>& candidates) {
    Ids ids;
    for (const auto& c : candidates) ids.push_back(c.id);
    return ids;
}

// Returns the first match, or null. The pointer refers into the caller's vector and is good only
// while that vector lives unchanged, so it must not be used on a temporary result.
const db::DbCandidate* find(const std::vector<db::DbCandidate>& candidates, const std::string& id) {
    for (const auto& c : candidates)
        if (c.id == id) return &c;
    return nullptr;
}

// Every test holds 5432 (refused until forward_to) and has the fake
// docker first on PATH, answering nothing until told.
class DiscoveryPort5432 : public ::testing::Test {
protected:
    // The port is taken first: if it cannot be held, the test is skipped with the reason before
    // PATH is touched. Sharing the port with a foreign server would make the results depend on the
    // machine.
    void SetUp() override {
        std::string why;
        port_ = testsupport::PortForward::hold(5432, &why);
        if (!port_) GTEST_SKIP() << "skipped: " << why;
        docker_.install(env_);
    }

    // Puts the fixture cluster of that name on 5432.
    testsupport::PgCluster serve(const char* name) {
        // A missing cluster is recorded with ADD_FAILURE, because the fatal assertions need a
        // function returning void. The test body therefore runs on, with 5432 still refusing
        // connections.
        auto c = testsupport::pg_cluster(name);
        if (!c) {
            ADD_FAILURE() << "the " << name << " cluster is not running (run through ctest)";
            return {};
        }
        port_->forward_to(c->port);
        return *c;
    }

    // Members are destroyed in reverse order: the port is released first, then the fake docker,
    // and the environment that points to it goes last.
    testsupport::ScopedEnv env_;
    testsupport::FakeDocker docker_;
    std::unique_ptr<testsupport::PortForward> port_;
};

TEST_F(DiscoveryPort5432, NothingFound) {
    // No docker on PATH at all.
    testsupport::TempDir empty;
    env_.set("PATH", empty.path().string());
    EXPECT_TRUE(db::discover_candidates(true).empty());
    // A docker whose engine is down.
    env_.set("PATH", docker_.path_value());
    // The row is well formed and published, but the call fails with 1, so its output must not be
    // used.
    docker_.set_ps("c1|postgres|pg|0.0.0.0:1->5432/tcp\n", 1);
    EXPECT_TRUE(db::discover_candidates(true).empty());
    // Only the second discovery reached the fake, and it stopped after ps: a failed listing is
    // followed by no inspect, although secrets were allowed.
    EXPECT_EQ(docker_.invocations().size(), 1u);
}

TEST_F(DiscoveryPort5432, LocalServerBecomesItsDatabases) {
    serve("main");
    auto found = db::discover_candidates(false);
    // Fatal, because found[0] and found[1] are read below. The server has no entry of its own once
    // its databases are listed.
    ASSERT_EQ(ids_of(found), (Ids{"local-postgres-5432-db-app", "local-postgres-5432-db-shop"}));
    for (const auto& c : found) {
        EXPECT_EQ(c.instance_id, "local-postgres-5432");
        EXPECT_EQ(c.granularity, "database");
        EXPECT_EQ(c.origin, "local");
        EXPECT_EQ(c.port, 5432);
        EXPECT_EQ(c.confidence, 0.82);
        EXPECT_EQ(c.source_ref, "tcp://127.0.0.1:5432");
        // Both are optionals and must be unset: connecting with the default user does not put that
        // user into the candidate.
        EXPECT_FALSE(c.username || c.password);
    }
    EXPECT_EQ(found[0].database, "app");
    EXPECT_EQ(found[1].database, "shop");
}

TEST_F(DiscoveryPort5432, ServerThatRefusesTheDefaultUserStays) {
    // This cluster turns the default user away, so its databases cannot be listed.
    serve("admin");
    auto found = db::discover_candidates(false);
    ASSERT_EQ(ids_of(found), (Ids{"local-postgres-5432"}));
    // The full text pins what a server that was not enumerated looks like: granularity is
    // instance, the id has no -db- part, it equals instance_id, and the database falls back to
    // postgres.
    EXPECT_EQ(cli::sys::dump_json(db::candidate_json(found[0])),
              R"({"confidence":0.82,"connectable":true,"database":"postgres","driver":"postgres","granularity":"instance",)"
              R"("host":"127.0.0.1","id":"local-postgres-5432","instance_id":"local-postgres-5432","origin":"local",)"
              R"("password_state":"required_or_unknown","port":5432,"source_ref":"tcp://127.0.0.1:5432","username":null})");
}

TEST_F(DiscoveryPort5432, DatabaseIdsFromAwkwardNames) {
    // Characters that do not fit an id become underscores, so "my app.db" ends as my_app_db, while
    // capitals stay as in MyDB.
    serve("names");
    auto found = db::discover_candidates(false);
    const std::string p = "local-postgres-5432-db-";
    // "a b" and "a.b" share an id and both stay.
    EXPECT_EQ(ids_of(found), (Ids{p + "_spaced_", p + "MyDB", p + "a_b", p + "a_b", p + "caf_", p + "k_v",
                                  p + "my_app_db", p + "postgresql___h_x"}));
    ASSERT_EQ(found.size(), 8u);
    // The id cannot be turned back into a name, so the database field must keep the exact one,
    // spaces included. Only this field tells "a b" from "a.b".
    EXPECT_EQ(found[0].database, " spaced ");
    EXPECT_EQ(found[2].database, "a b");
    EXPECT_EQ(found[3].database, "a.b");
    EXPECT_EQ(found[6].database, "my app.db");
}

// Containers: a PostgreSQL one published on the main cluster's port (so it
// is enumerated too), the rest on ports where nothing listens.
TEST_F(DiscoveryPort5432, Containers) {
    // The cluster is used at its own port and not served on 5432, which goes on refusing. All the
    // candidates below therefore come from docker.
    const auto main = testsupport::pg_cluster("main");
    ASSERT_TRUE(main) << "run through ctest";
    const std::string pg_port = std::to_string(main->port);
    // The rows cover the parsing. a1 is published for IPv4 and IPv6 and ends in a carriage return,
    // yet counts once. a2 publishes no port, a3 is no database image, a5 has too few fields and a6
    // too many, so these four are dropped. a4 shows that the image name is matched without regard
    // to case.
    docker_.set_ps("a1|postgres:16|pg|0.0.0.0:" + pg_port + "->5432/tcp, [::]:" + pg_port + "->5432/tcp\r\n" +
                   "a2|postgres|unpublished|5432/tcp\n"
                   "a3|nginx|web|0.0.0.0:8080->80/tcp\n"
                   "a4|MariaDB:11|maria|0.0.0.0:13306->3306/tcp\n"
                   "a5|mysql|three|fields\n"
                   "a6|mysql|five|0.0.0.0:3->3306/tcp|x\n"
                   "a7|redis:7|cache|127.0.0.1:16379->6379/tcp\n");
    docker_.set_inspect("a1", std::string("POSTGRES_USER=") + testsupport::kPgPasswordRole +
                                  "\nPOSTGRES_PASSWORD=" + testsupport::kPgPassword + "\n");
    docker_.set_inspect("a4", "MYSQL_ROOT_PASSWORD=r\n");
    // a7's inspect fails.

    auto plain = db::discover_candidates(false);
    const std::string p = "docker-pg-" + pg_port;
    EXPECT_EQ(ids_of(plain), (Ids{p + "-db-app", p + "-db-shop", "docker-maria-13306", "docker-cache-16379"}));
    const std::vector<std::string> ps = {"ps", "--format", "{{.ID}}|{{.Image}}|{{.Names}}|{{.Ports}}"};
    // Without leave to read secrets, ps is the only command run.
    EXPECT_EQ(docker_.invocations(), std::vector<std::vector<std::string>>{ps});

    // The record goes on from the first discovery, hence two ps calls in it. Inspect is asked only
    // about a1, a4 and a7, the rows that became candidates.
    auto secret = db::discover_candidates(true);
    // Credentials change what a candidate holds, not which candidates exist. The failed inspect of
    // a7 does not cost it its place either.
    EXPECT_EQ(ids_of(secret), ids_of(plain));
    const std::string format = "{{range .Config.Env}}{{println .}}{{end}}";
    EXPECT_EQ(docker_.invocations(),
              (std::vector<std::vector<std::string>>{ps, ps, {"inspect", "--format", format, "a1"},
                                                     {"inspect", "--format", format, "a4"},
                                                     {"inspect", "--format", format, "a7"}}));
    // The password role, from the container's environment, reached the cluster.
    const auto* app = find(secret, p + "-db-app");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->instance_id, p);
    EXPECT_EQ(app->username, testsupport::kPgPasswordRole);
    EXPECT_EQ(app->password_state, "available_from_container_env");
    EXPECT_EQ(app->source_ref, "container:pg");
    const auto* maria = find(secret, "docker-maria-13306");
    ASSERT_TRUE(maria);
    EXPECT_EQ(maria->driver, "mariadb");
    // The environment names no user, only a root password, and the user root follows from that.
    EXPECT_EQ(maria->username, "root");
    EXPECT_EQ(maria->password, "r");
    const auto* cache = find(secret, "docker-cache-16379");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->confidence, 0.96);
    EXPECT_EQ(cache->password_state, "required_or_unknown");
    EXPECT_FALSE(cache->username || cache->password);
}

// A PostgreSQL container published on 5432 is found twice, by the probe and
// as a container; a second listing of the same container adds nothing.
TEST_F(DiscoveryPort5432, Deduplication) {
    serve("main");
    // The probe and the container reach the same server under different ids, so both sets stay.
    // Without removal of the repeated row, the two docker entries would appear twice.
    docker_.set_ps("b1|postgres|pg|0.0.0.0:5432->5432/tcp\nb1|postgres|pg|0.0.0.0:5432->5432/tcp\n");
    EXPECT_EQ(ids_of(db::discover_candidates(false)),
              (Ids{"local-postgres-5432-db-app", "local-postgres-5432-db-shop", "docker-pg-5432-db-app",
                   "docker-pg-5432-db-shop"}));
}

TEST_F(DiscoveryPort5432, HungDockerIsGivenUp) {
    serve("main");
    docker_.hang("ps");
    const auto start = std::chrono::steady_clock::now();
    auto found = db::discover_candidates(true);
    const auto took = std::chrono::steady_clock::now() - start;
    // Only the containers are lost: what the probe found on 5432 is kept although docker never
    // answered.
    EXPECT_EQ(ids_of(found), (Ids{"local-postgres-5432-db-app", "local-postgres-5432-db-shop"}));
    // At least ten seconds must pass, which shows that the call ran into its time limit instead of
    // failing early.
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(120)) << "waited for the hung docker";
    auto pid = docker_.hung_pid();
    ASSERT_TRUE(pid);
    EXPECT_NE(::kill(*pid, 0), 0);  // killed and reaped
    // The hung ps is neither repeated nor followed by an inspect.
    EXPECT_EQ(docker_.invocations().size(), 1u);
}

TEST_F(DiscoveryPort5432, EnumerationRequestsByCandidate) {
    serve("main");
    docker_.set_ps("m1|mysql|my|0.0.0.0:13306->3306/tcp\n");
    struct Case {
        const char* what;
        // The fields are id, host, username, password, database and port. Empty braces leave one
        // unset, so the candidate's value is used for it.
        db::AgentEnumerateRequest request;
        std::string error;
        std::string database;
        std::uint16_t port = 5432;
        std::optional<std::string> username;
    };
    // In the row where the request wins, the empty username counts as given and comes back as an
    // empty string, not as the unset value of the candidate. Database other and port 6000 replace
    // shop and 5432 in the same way.
    const std::vector<Case> cases = {
        // The server's own id matches its first database through instance_id.
        {"server id", {"local-postgres-5432", {}, {}, {}, {}, {}}, "", "app", 5432, std::nullopt},
        {"database id", {"local-postgres-5432-db-shop", {}, {}, {}, {}, {}}, "", "shop", 5432, std::nullopt},
        {"request fields win", {"local-postgres-5432-db-shop", {}, "", {}, "other", 6000}, "", "other", 6000, ""},
        {"not postgres", {"docker-my-13306", {}, {}, {}, {}, {}}, "enumeration is supported only for postgres candidates", "", 0, std::nullopt},
        {"unknown", {"local-postgres-5433", {}, {}, {}, {}, {}}, "candidate not found", "", 0, std::nullopt},
        {"case-sensitive", {"LOCAL-postgres-5432", {}, {}, {}, {}, {}}, "candidate not found", "", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = db::resolve_postgres_enumeration_input(c.request, false);
        // An empty expected text means that the request should succeed. A failed one holds no
        // value, so the loop moves on before the fields are read.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().chain(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(got) << c.what << ": " << got.error().chain();
        EXPECT_EQ(got->host, "127.0.0.1") << c.what;
        EXPECT_EQ(got->port, c.port) << c.what;
        EXPECT_EQ(got->database, c.database) << c.what;
        EXPECT_EQ(got->username, c.username) << c.what;
    }
}

// A request that names a candidate but another address gets the candidate's
// user and database, never its stored password; a password it gives itself
// is used as given.
TEST_F(DiscoveryPort5432, StoredPasswordOnlyForTheCandidatesOwnAddress) {
    const auto main = testsupport::pg_cluster("main");
    ASSERT_TRUE(main) << "run through ctest";
    // The container is published on the cluster's own port, so discovery can log in with the
    // stored password and list the databases.
    const std::uint16_t port = main->port;
    docker_.set_ps("a1|postgres:16|pg|127.0.0.1:" + std::to_string(port) + "->5432/tcp\n");
    docker_.set_inspect("a1", std::string("POSTGRES_USER=") + testsupport::kPgPasswordRole +
                                  "\nPOSTGRES_PASSWORD=" + testsupport::kPgPassword + "\n");
    const std::string id = "docker-pg-" + std::to_string(port);
    const std::optional<std::string> stored = std::string(testsupport::kPgPassword);
    struct Case {
        const char* what;
        db::AgentEnumerateRequest request;  // id, host, username, password, database, port
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {"its own address", {id, {}, {}, {}, {}, {}}, stored},
        {"its own address, written out", {id, "127.0.0.1", {}, {}, {}, port}, stored},
        {"another port", {id, {}, {}, {}, {}, static_cast<std::uint16_t>(port + 1)}, std::nullopt},
        {"another host", {id, "127.0.0.2", {}, {}, {}, {}}, std::nullopt},
        {"the same machine by another name", {id, "localhost", {}, {}, {}, {}}, std::nullopt},
        {"another port, its own password", {id, {}, {}, "mine", {}, static_cast<std::uint16_t>(port + 1)}, "mine"},
        {"its own address, an empty password", {id, {}, {}, "", {}, {}}, ""},
    };
    for (const auto& c : cases) {
        // Secrets are allowed in every row, so a missing password can only come from the changed
        // address.
        auto got = db::resolve_postgres_enumeration_input(c.request, true);
        ASSERT_TRUE(got) << c.what << ": " << got.error().chain();
        EXPECT_EQ(got->password, c.password) << c.what;
        EXPECT_EQ(got->username, testsupport::kPgPasswordRole) << c.what;
        // The id names the container's server, which matches its first database, app. That and the
        // user stay the same even where the password is withheld.
        EXPECT_EQ(got->database, "app") << c.what;
    }
}

}  // namespace
