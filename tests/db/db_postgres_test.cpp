// Listing the databases of real PostgreSQL clusters (the CTest fixtures),
// on their own ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/db/postgres.hpp"
#include "pg_fixture.hpp"
#include "ports.hpp"
#include "run.hpp"
#include "scoped_env.hpp"
#include "silent_postgres.hpp"

namespace {

using cli::commands::db_postgres::enumerate_databases;
using cli::commands::db_postgres::PostgresEnumerationInput;
using Names = std::vector<std::string>;

// An ASSERT cannot be used in a function that returns a value, so a missing cluster is recorded as
// a failure and a default PgCluster is returned. Callers check its port before going on.
testsupport::PgCluster cluster(const char* name) {
    auto c = testsupport::pg_cluster(name);
    if (!c) ADD_FAILURE() << "the " << name << " cluster is not running (run through ctest)";
    return c.value_or(testsupport::PgCluster{});
}

// Sets only the address, which leaves user, password and database as the caller's omissions for
// the enumeration to fill in.
PostgresEnumerationInput at(const testsupport::PgCluster& c) {
    PostgresEnumerationInput in;
    in.host = "127.0.0.1";
    in.port = c.port;
    return in;
}

// The outermost message of a failed connect. In the error's chain, ": " and the cause follow it.
const std::string kConnectFailed = "failed to connect to postgres instance";

TEST(DbEnumeration, ListsEachClustersDatabases) {
    const auto main = cluster("main");
    const auto names = cluster("names");
    const auto admin = cluster("admin");
    ASSERT_TRUE(main.port && names.port && admin.port);

    struct Case {
        const char* what;
        PostgresEnumerationInput input;
        Names expected;
    };
    // Takes the input by value, so every case alters its own copy and none affects the next.
    auto with = [](PostgresEnumerationInput in, auto change) {
        change(in);
        return in;
    };
    // Listed in byte order, as the result must be: a space sorts before capitals and capitals
    // before small letters, so " spaced " comes first and "MyDB" ahead of "a b".
    const Names awkward = {" spaced ", "MyDB", "a b", "a.b", "caf\xC3\xA9", "k=v", "my app.db", "postgresql://h/x"};
    // The database connected to does not narrow the list: connecting to "shop" still yields both
    // names. In the last case an empty list is a success, not an error.
    const std::vector<Case> cases = {
        {"defaults", at(main), {"app", "shop"}},
        {"a name is resolved", with(at(main), [](auto& in) { in.host = "localhost"; }), {"app", "shop"}},
        {"blank user and database mean postgres",
         with(at(main), [](auto& in) { in.username = " "; in.database = "\t"; in.password = ""; }), {"app", "shop"}},
        {"user and database trimmed",
         with(at(main), [](auto& in) { in.username = " postgres\n"; in.database = " shop "; }), {"app", "shop"}},
        {"names kept as they are, in name order", at(names), awkward},
        // Neither "=" nor a URI turns a database name into settings.
        {"a database named k=v", with(at(names), [](auto& in) { in.database = "k=v"; }), awkward},
        {"a database named like a URI", with(at(names), [](auto& in) { in.database = "postgresql://h/x"; }), awkward},
        {"only the server's own databases", with(at(admin), [](auto& in) { in.username = "admin"; }), {}},
    };
    for (const auto& c : cases) {
        auto got = enumerate_databases(c.input);
        // Has to be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(got) << c.what << ": " << got.error().chain();
        EXPECT_EQ(*got, c.expected) << c.what;
    }
}

TEST(DbEnumeration, ConnectFailures) {
    const auto main = cluster("main");
    const auto admin = cluster("admin");
    ASSERT_TRUE(main.port && admin.port);
    testsupport::ScopedEnv env;
    // None of these may stand in for what the caller left out.
    env.set("PGPASSWORD", testsupport::kPgPassword);
    // libpq falls back on these variables for parameters it is not given. If PGPASSWORD were
    // picked up, the case without a password would connect and the test would fail.
    env.set("PGUSER", "postgres");
    env.set("PGDATABASE", "app");
    env.set("PGCONNECT_TIMEOUT", "30");
    // Nor may a password file, named or in its usual place.
    testsupport::TempDir dir;
    // Each line matches any host, port and database for the password role. The mode must be 0600,
    // because libpq ignores a password file that others can read, and the check would then prove
    // nothing.
    for (const char* name : {"pgpass", ".pgpass"}) {
        const auto passfile = dir.path() / name;
        testsupport::write_file(passfile, std::string("*:*:*:") + testsupport::kPgPasswordRole + ":" +
                                              testsupport::kPgPassword + "\n");
        ::chmod(passfile.c_str(), 0600);
    }
    env.set("PGPASSFILE", (dir.path() / "pgpass").string());
    env.set("HOME", dir.path().string());

    struct Case {
        const char* what;
        PostgresEnumerationInput input;
        const char* detail;  // in libpq's message
    };
    // Keeps an absent password (nullopt) apart from an empty one, since both must fail for want of
    // a password.
    auto role = [&](std::optional<std::string> user, std::optional<std::string> password) {
        PostgresEnumerationInput in = at(main);
        in.username = std::move(user);
        in.password = std::move(password);
        return in;
    };
    PostgresEnumerationInput missing_db = at(main);
    missing_db.database = "nope";
    // Left unchanged: the user defaults to "postgres", a role this cluster lacks.
    PostgresEnumerationInput not_superuser = at(admin);
    const int closed = testsupport::closed_port();
    PostgresEnumerationInput refused = at(main);
    refused.port = static_cast<std::uint16_t>(closed);
    const std::vector<Case> cases = {
        {"no password", role(testsupport::kPgPasswordRole, std::nullopt), "password"},
        {"empty password", role(testsupport::kPgPasswordRole, ""), "password"},
        {"password not trimmed", role(testsupport::kPgPasswordRole, std::string(" ") + testsupport::kPgPassword),
         "password authentication failed"},
        {"no role postgres", not_superuser, "postgres"},
        {"no such database", missing_db, "nope"},
        {"nothing listens", refused, "refused"},
    };
    for (const auto& c : cases) {
        auto got = enumerate_databases(c.input);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), kConnectFailed) << c.what;
        const std::string chain = got.error().chain();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(chain.rfind(kConnectFailed + ": ", 0), 0u) << chain;
        EXPECT_NE(chain.find(c.detail), std::string::npos) << c.what << ": " << chain;
        // libpq ends its messages with a newline, which has to be trimmed before the text goes
        // into an error chain.
        EXPECT_NE(chain.back(), '\n') << c.what;
    }
    // It was set at the top of this test, so finding it gone shows that the enumeration takes it
    // out of the process's environment.
    EXPECT_EQ(std::getenv("PGPASSWORD"), nullptr);

    // The role's own password, trimmed user: it works.
    auto ok = enumerate_databases(role(std::string(" ") + testsupport::kPgPasswordRole + " ", testsupport::kPgPassword));
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(*ok, (Names{"app", "shop"}));
}

// A listener whose accept queue is full never answers a connect.
TEST(DbEnumeration, UnreachableServerFailsAfterTwoSeconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // On Linux a backlog of 0 still leaves room for one finished connection. Nothing ever accepts
    // here, so the connects below fill the queue and a later one gets no answer instead of a
    // refusal.
    ASSERT_EQ(::listen(fd, 0), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because the second connect may never complete and would otherwise hang the
        // test itself.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Kept open until the end, so that they go on occupying the queue during the call.
        queued.push_back(c);
    }
    ::usleep(50000);

    PostgresEnumerationInput in;
    in.host = "127.0.0.1";
    in.port = ntohs(a.sin_port);
    const auto start = std::chrono::steady_clock::now();
    auto got = enumerate_databases(in);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kConnectFailed);
    // The lower bound shows that the call waited for its timeout and did not fail at once, with
    // some slack below two seconds. The upper one is wide, to allow for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(60));
    for (int c : queued) ::close(c);
    ::close(fd);
}

// A server that lets us in and then never answers the query (a database
// behind a link that stalled) costs the query's bound, not the caller's
// thread for good; the connection is then ended on our side.
TEST(DbEnumeration, ServerSilentAfterTheLoginFailsWithinItsBound) {
    PostgresEnumerationInput in;
    in.host = "127.0.0.1";
    // A future can be waited on with a limit, which a thread's join does not offer.
    std::promise<cli::CliResult<Names>> outcome;
    auto got = outcome.get_future();
    // Declared outside the block so that the server is destroyed before the join. If the call
    // never timed out, losing the server is what would let the thread finish.
    std::thread caller;
    {
        testsupport::SilentPostgres silent;
        in.port = silent.port();
        const auto start = std::chrono::steady_clock::now();
        caller = std::thread([&] { outcome.set_value(enumerate_databases(in)); });
        // From here to the join the checks are EXPECTs: an ASSERT would return with the thread
        // still joinable, and destroying it would end the whole test program.
        EXPECT_TRUE(silent.queries_reach(1, std::chrono::seconds(30))) << "the query never came";
        const bool ended = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "still waiting for the answer";
        // get() would block without limit if the call had not finished.
        if (ended) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
            const auto result = got.get();
            // An unexpected success is turned into a text of its own, so it shows up as a readable
            // mismatch.
            EXPECT_EQ(result ? "(databases listed)" : result.error().chain(),
                      "the server did not answer the query within 2 s");
            EXPECT_TRUE(silent.clients_ended_reach(1, std::chrono::seconds(30))) << "the connection was kept";
        }
    }  // the server gone, a call still waiting ends too
    caller.join();
}

}  // namespace
