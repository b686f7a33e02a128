// `db detect` and `db doctor` through the real binary, against a fixture
// cluster put on 5432 and containers of the fake `docker`.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "db_local_fixture.hpp"
#include "json.hpp"
#include "silent_postgres.hpp"

namespace {

using cli::JsonValue;
using Ids = std::vector<std::string>;

// The suite adds nothing to LocalDatabases, which supplies serve, run, docker_, options_, held_
// and sandbox_. The separate name lets a GoogleTest filter pick the detect tests without the
// doctor ones.
class DbDetectPort5432 : public dbtest::LocalDatabases {};
class DbDoctorPort5432 : public dbtest::LocalDatabases {};

// Builds the whole candidate expected for one database found by probing 5432. For "app" the id is
// local-postgres-5432-db-app, while instance_id stays local-postgres-5432 for every database of
// the server. The output is compared as dumped text, so an added, missing or renamed field fails
// the test.
JsonValue local_database(const std::string& name) {
    return {{"confidence", 0.82},
            {"connectable", true},
            {"database", name},
            {"driver", "postgres"},
            {"granularity", "database"},
            {"host", "127.0.0.1"},
            {"id", "local-postgres-5432-db-" + name},
            {"instance_id", "local-postgres-5432"},
            {"origin", "local"},
            {"password_state", "required_or_unknown"},
            {"port", 5432},
            {"source_ref", "tcp://127.0.0.1:5432"},
            {"username", nullptr}};
}

// Returns the ids in payload order, so callers check order as well as content. Output that is no
// detect payload comes back as a single made-up id holding the raw text, which makes the caller's
// comparison fail and print what really arrived.
Ids ids_in(const std::string& out) {
    Ids ids;
    // With exceptions off, bad JSON yields a discarded value instead of a throw that would end the
    // test without showing the output.
    const JsonValue doc = JsonValue::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("candidates")) return {"(not a detect payload) " + out};
    for (const auto& c : doc["candidates"]) ids.push_back(c["id"].get<std::string>());
    // Checked here so that each test using this helper also holds count to the real number of
    // candidates.
    EXPECT_EQ(doc["count"], ids.size());
    return ids;
}

TEST_F(DbDetectPort5432, ListsEachDatabaseInEveryOutputMode) {
    serve(5432, "main");
    // The inner braces turn into a JSON array because their elements are objects, not key and
    // value pairs.
    const JsonValue expected = {{"count", 2}, {"candidates", {local_database("app"), local_database("shop")}}};
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // --json prints with an indent of two, jsonl prints the same document on one line, and the
    // plain mode gives only the count and whether secrets may be read.
    const Case cases[] = {
        {{"db", "detect", "--json"}, expected.dump(2) + "\n"},
        // --json wins over the output mode, wherever that stands.
        {{"--output", "jsonl", "db", "detect", "--json"}, expected.dump(2) + "\n"},
        {{"db", "detect", "--json", "--output", "table"}, expected.dump(2) + "\n"},
        {{"db", "detect", "--output", "jsonl"}, expected.dump() + "\n"},
        {{"db", "detect"}, "count: 2\nallow_secrets_read: false\n"},
        {{"db", "detect", "--allow-secrets-read"}, "count: 2\nallow_secrets_read: true\n"},
    };
    for (const Case& c : cases) {
        // The trace shows only the last argument, so the first two cases, both ending in --json,
        // carry the same label.
        SCOPED_TRACE(c.args.back());
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DbDetectPort5432, FiltersByDriverThenOriginExactly) {
    serve(5432, "main");
    // Both containers are published on ports where nothing listens. They must be listed all the
    // same, since detect does not test connections unless asked to.
    const std::string cache = dbtest::closed(), store = dbtest::closed();
    // Each row follows the ps format the program asks for: id, image, name and ports, split by
    // bars.
    docker_.set_ps("r1|redis:7|cache|127.0.0.1:" + cache + "->6379/tcp\n" +  //
                   "m1|mysql:8|store|0.0.0.0:" + store + "->3306/tcp\n");
    const std::string app = "local-postgres-5432-db-app", shop = "local-postgres-5432-db-shop";
    const std::string redis = "docker-cache-" + cache, mysql = "docker-store-" + store;
    struct Case {
        std::vector<std::string> filter;
        Ids ids;
    };
    // The unfiltered row fixes the order: the probed server's databases first, then the containers
    // as ps lists them. A change of case or a leading space matches nothing, and two filters must
    // both hold, so redis with local leaves nothing although each alone finds something.
    const Case cases[] = {
        {{}, {app, shop, redis, mysql}},
        {{"--driver", "postgres"}, {app, shop}},
        {{"--driver", "Postgres"}, {}},
        {{"--driver", " redis"}, {}},
        {{"--origin", "docker"}, {redis, mysql}},
        {{"--origin", "DOCKER"}, {}},
        {{"--driver", "redis", "--origin", "docker"}, {redis}},
        {{"--driver", "redis", "--origin", "local"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"db", "detect", "--json"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        SCOPED_TRACE(::testing::PrintToString(c.filter));
        auto r = run(args);
        // A filter that matches nothing is still a success: the exit code stays 0 with an empty
        // list.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(ids_in(r.out), c.ids);
    }
}

TEST_F(DbDetectPort5432, WithTestConnectsToTheKeptCandidatesOnly) {
    // Must stay in scope until both runs are over, because the second container's port is answered
    // by it.
    dbtest::Listening listening;
    const std::string closed = dbtest::closed(), open = std::to_string(listening.port());
    docker_.set_ps("r1|redis|nothing-there|127.0.0.1:" + closed + "->6379/tcp\n" +  //
                   "r2|redis|listening|127.0.0.1:" + open + "->6379/tcp\n");
    // Collects one flag per candidate, in payload order. Output that does not parse gives an empty
    // vector, which cannot equal the two flags expected below.
    auto connectable = [&](std::vector<std::string> args) {
        auto r = run(args);
        const JsonValue doc = JsonValue::parse(r.out, nullptr, false);
        std::vector<bool> out;
        if (doc.is_discarded()) return out;
        for (const auto& c : doc["candidates"]) out.push_back(c["connectable"].get<bool>());
        return out;
    };
    // Without --with-test both say true, even the closed port, so the flag is a default there and
    // not a measurement. With it the closed one turns false but stays in the list.
    EXPECT_EQ(connectable({"db", "detect", "--json"}), (std::vector<bool>{true, true}));
    EXPECT_EQ(connectable({"db", "detect", "--json", "--with-test"}), (std::vector<bool>{false, true}));
}

TEST_F(DbDetectPort5432, ContainerCredentialsOnlyWhenAllowed) {
    // A closed port keeps the server from being enumerated, so the container itself is
    // candidates[0] and its database field shows what the environment gave.
    const std::string port = dbtest::closed();
    docker_.set_ps("p1|postgres:16|pg|127.0.0.1:" + port + "->5432/tcp\n");
    // The password holds an equals sign on purpose: only the first one on a line separates name
    // from value, so s3cret=yes must come through whole.
    docker_.set_inspect("p1", "POSTGRES_USER=owner\nPOSTGRES_PASSWORD=s3cret=yes\nPOSTGRES_DB=orders\n");

    auto plain = run({"db", "detect", "--json"});
    JsonValue candidate = JsonValue::parse(plain.out)["candidates"][0];
    EXPECT_FALSE(candidate.contains("password"));
    EXPECT_EQ(candidate["username"], nullptr);
    EXPECT_EQ(candidate["database"], nullptr);
    EXPECT_EQ(candidate["password_state"], "required_or_unknown");
    // This has to stand before the second run, which does call inspect and would add it to the
    // same record. The first element of a call is the docker subcommand.
    for (const auto& call : docker_.invocations()) EXPECT_NE(call.at(0), "inspect");

    auto allowed = run({"db", "detect", "--json", "--allow-secrets-read"});
    candidate = JsonValue::parse(allowed.out)["candidates"][0];
    EXPECT_EQ(candidate["password"], "s3cret=yes");
    EXPECT_EQ(candidate["username"], "owner");
    EXPECT_EQ(candidate["database"], "orders");
    EXPECT_EQ(candidate["password_state"], "available_from_container_env");
    EXPECT_EQ(allowed.err, "");
}

// A server on 5432 that lets discovery in and then never answers its query
// costs the query's bound: detect ends and lists the server itself, as for
// any server it cannot enumerate.
TEST_F(DbDetectPort5432, ServerSilentAfterTheLoginIsListedWhole) {
    testsupport::SilentPostgres silent;
    // Port 5432 is already held by the fixture, so the silent server is reached through that
    // forwarder and not by binding the port again.
    held_.at(5432)->forward_to(silent.port());
    testsupport::RunOptions options = options_;
    // Turns an endless wait into timed_out, so a lost bound fails this test instead of blocking
    // the whole suite.
    options.time_limit = std::chrono::seconds(60);
    const auto r = sandbox_.run({"db", "detect", "--json"}, options);
    EXPECT_FALSE(r.timed_out) << "detect still waits for the answer";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The id has no -db- part: it names the server, not one of its databases.
    EXPECT_EQ(ids_in(r.out), Ids{"local-postgres-5432"});
    // No waiting time is needed, since the run is over and its query must have arrived by now.
    // Without this check the test could pass on a login that failed before any query was sent.
    EXPECT_TRUE(silent.queries_reach(1, std::chrono::seconds(0)));
    // The reachability probe's connection and the enumeration's.
    EXPECT_TRUE(silent.clients_ended_reach(2, std::chrono::seconds(30)));
}

// A docker that talks without end is stopped once its output passes the
// cap, and counts as failed, as a time-out does: nothing more is asked of it
// and the memory stays bounded.
TEST_F(DbDetectPort5432, DockerThatTalksWithoutEndIsStoppedAtItsCap) {
    // Kept without a line end so that the same text serves both as a ps row and as the text to
    // flood with.
    const std::string first = "p1|postgres:16|pg|127.0.0.1:" + dbtest::closed() + "->5432/tcp";
    const std::string second = "r1|redis:7|cache|127.0.0.1:" + dbtest::closed() + "->6379/tcp";
    docker_.set_ps(first + "\n" + second + "\n");
    testsupport::RunOptions measured = options_;
    measured.measure_peak_memory = true;
    measured.time_limit = std::chrono::seconds(60);
    // Under AddressSanitizer freed memory sits in a quarantine and would count towards the peak.
    // Setting its size to zero keeps the measurement about the program. The setting is appended,
    // so options already in the environment stay in force.
    const char* asan = std::getenv("ASAN_OPTIONS");
    measured.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    const std::vector<std::string> detect = {"db", "detect", "--allow-secrets-read", "--output", "jsonl"};
    // The same command with a well-behaved docker gives the baseline for memory and the ids to
    // compare with. The assertions after it stop the test early, since the flood cases mean
    // nothing without a good baseline.
    const auto small = sandbox_.run(detect, measured);
    ASSERT_EQ(small.exit_code, 0) << small.err;
    ASSERT_EQ(ids_in(small.out).size(), 2u) << small.out;

    struct Case {
        const char* command;
        Ids ids;                                     // what is still found
        std::vector<std::string> last_invocation;  // the docker calls end with this one
    };
    const Ids both = ids_in(small.out);
    // The ps flood is made from a valid row, yet no candidate is expected: output from a docker
    // stopped at the cap is dropped, not used in part.
    const Case cases[] = {
        {"ps", {}, {"ps", "--format", "{{.ID}}|{{.Image}}|{{.Names}}|{{.Ports}}"}},
        // Both containers are kept without credentials, the second never asked about.
        {"inspect", both, {"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", "p1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A fresh fake for each case keeps its recorded calls and its process id apart from those
        // of the baseline and of the other case.
        testsupport::FakeDocker docker;
        docker.set_ps(first + "\n" + second + "\n");
        docker.flood(c.command, c.command == std::string("ps") ? first : "POSTGRES_PASSWORD=x");
        // Copied from measured, not options_, so that the memory measurement, the time limit and
        // the sanitizer setting apply here too.
        testsupport::RunOptions options = measured;
        docker.install(options);
        const auto r = sandbox_.run(detect, options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ids_in(r.out), c.ids);
        // The allowance is 48 MiB in KiB, or 49152. A baseline peak of 20000 KiB would thus demand
        // less than 69152 here, while a program that kept all the output would go on growing.
        EXPECT_LT(r.max_rss_kib, small.max_rss_kib + 48 * 1024);
        const auto calls = docker.invocations();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.last_invocation);
        const auto pid = docker.hung_pid();
        ASSERT_TRUE(pid.has_value());
        // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still
        // answer, so this also requires that docker was reaped.
        EXPECT_NE(::kill(*pid, 0), 0) << "the flooding docker still runs";
    }
}

// Ctrl-C (or a SIGTERM) while docker runs in its own process group reaches
// docker too: olvy ends by that signal only once docker has ended.
TEST_F(DbDetectPort5432, InterruptEndsTheDockerCallBeforeTheRun) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // Ties the processes of this run together, so the last check can find any of them that is
        // still alive.
        testsupport::ChildMarker marker;
        testsupport::FakeDocker docker;
        docker.hang("ps");
        testsupport::RunOptions options = options_;
        docker.install(options);
        testsupport::ChildProcess olvy(sandbox_, marker, {"db", "detect"}, options);
        std::optional<int> docker_pid;
        // One deadline serves both loops: if docker takes 10 seconds to appear, 20 are left for
        // olvy to end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The signal may go out only once docker is known to run. Sent earlier, it could end olvy
        // before there is a child, and the test would pass without showing anything.
        while (!(docker_pid = docker.hung_pid()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(docker_pid.has_value()) << "docker was never called";
        ASSERT_EQ(::kill(olvy.pid(), sig), 0);
        std::optional<int> status;
        while (!(status = olvy.ended()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(status.has_value()) << "olvy did not end";
        // 128 plus the signal number stands for death by that signal: 130 for SIGINT, 143 for
        // SIGTERM.
        EXPECT_EQ(*status, 128 + sig);
        // Asked once, without a retry, right after olvy has ended. Waiting here would hide a
        // docker that outlives it for a moment.
        EXPECT_NE(::kill(*docker_pid, 0), 0) << "docker still runs";
        EXPECT_TRUE(marker.processes().empty());
    }
}

// The candidate of that id in a detect payload, or null.
JsonValue candidate_in(const std::string& out, const std::string& id) {
    // Callers assert is_object on the result, so both unreadable output and a missing id fail
    // there instead of throwing here.
    const JsonValue doc = JsonValue::parse(out, nullptr, false);
    if (doc.is_discarded() || !doc.contains("candidates")) return nullptr;
    for (const auto& c : doc["candidates"])
        if (c["id"] == id) return c;
    return nullptr;
}

// A container published on another address only leaves its port on
// 127.0.0.1 to whoever takes it (the trap, standing in for another user's
// listener): its environment is not read and no password goes there.
// Published on every address, the port is the container's own. Only a TCP
// entry of the port counts: a udp one on every address lends the tcp one on
// another address no credentials, and a tcp one on every address wins over
// one on another address before it.
TEST_F(DbDetectPort5432, AContainersPasswordGoesOnlyWhereItListens) {
    struct Row {
        const char* what;
        // A function, because the port is known only once the row's own trap is listening.
        std::function<std::string(const std::string& port)> ports;
        bool credentials;
    };
    // Used for the first entry of the last row. If that entry were chosen, the id would carry this
    // port and the lookup by the trap's port would find nothing.
    const std::string elsewhere = dbtest::closed();
    const Row rows[] = {
        {"tcp on another address", [](const std::string& p) { return "10.0.0.5:" + p + "->5432/tcp"; }, false},
        {"tcp on every address", [](const std::string& p) { return "0.0.0.0:" + p + "->5432/tcp"; }, true},
        {"udp on every address, tcp on another",
         [](const std::string& p) { return "0.0.0.0:" + p + "->5432/udp, 10.0.0.5:" + p + "->5432/tcp"; }, false},
        {"tcp on another address, then on every address",
         [&](const std::string& p) { return "10.0.0.5:" + elsewhere + "->5432/tcp, 0.0.0.0:" + p + "->5432/tcp"; },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new trap per row starts its startup count and its captured text from nothing, so the
        // checks below speak of this row alone.
        dbtest::PasswordTrap trap;
        const std::string port = std::to_string(trap.port());
        testsupport::FakeDocker docker;
        testsupport::RunOptions options = options_;
        docker.install(options);
        docker.set_ps("c9|postgres:16|lanpg|" + row.ports(port) + "\n");
        docker.set_inspect("c9", "POSTGRES_USER=olvy\nPOSTGRES_PASSWORD=Container-S3cret\n");

        auto r = sandbox_.run({"--output", "json", "db", "detect", "--allow-secrets-read"}, options);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        const JsonValue c = candidate_in(r.out, "docker-lanpg-" + port);
        ASSERT_TRUE(c.is_object()) << r.out;
        EXPECT_EQ(c["host"], "127.0.0.1");
        EXPECT_EQ(c["confidence"], 0.96);
        EXPECT_EQ(c["password_state"], row.credentials ? "available_from_container_env" : "required_or_unknown");
        EXPECT_EQ(c.contains("password"), row.credentials);
        EXPECT_EQ(c["username"], row.credentials ? JsonValue("olvy") : JsonValue(nullptr));
        // The port is contacted with or without credentials: withholding the password does not
        // mean skipping the enumeration.
        EXPECT_EQ(trap.startups(), 1) << "the enumeration did not reach the port";
        // Checked in both directions. The password must not arrive in the rows without credentials
        // and must arrive in the others, which proves the trap is able to see it.
        EXPECT_EQ(trap.after_the_question().find("Container-S3cret") != std::string::npos, row.credentials)
            << trap.after_the_question();
        // One call is ps alone, two are ps and the inspect of c9.
        EXPECT_EQ(docker.invocations().size(), row.credentials ? 2u : 1u) << "inspect runs only for the listening one";
    }
}

// A `docker inspect` that never answers costs the engine its further
// questions, not the containers `ps` listed: all three stay, none with
// credentials, and no other docker command runs after it.
TEST_F(DbDetectPort5432, AHungInspectCostsCredentialsNotCandidates) {
    const std::string one = dbtest::closed(), two = dbtest::closed(), three = dbtest::closed();
    docker_.set_ps("c1|redis:7|one|0.0.0.0:" + one + "->6379/tcp\n" +      //
                   "c2|mysql:8|two|0.0.0.0:" + two + "->3306/tcp\n" +      //
                   "c3|postgres:16|three|127.0.0.1:" + three + "->5432/tcp\n");
    // The first container hangs, so two more are left that could wrongly be asked about.
    docker_.hang_inspect("c1");
    // c2 and c3 have answers ready: if they were inspected after all, their credentials would show
    // up and fail the checks below.
    docker_.set_inspect("c2", "MYSQL_ROOT_PASSWORD=two-secret\n");
    docker_.set_inspect("c3", "POSTGRES_USER=u\nPOSTGRES_PASSWORD=three-secret\n");
    const auto start = std::chrono::steady_clock::now();
    auto r = run({"--output", "json", "db", "detect", "--allow-secrets-read"});
    // A loose ceiling that only tells giving up from waiting for ever, with room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120)) << "waited for the hung docker";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const Ids ids = {"docker-one-" + one, "docker-two-" + two, "docker-three-" + three};
    EXPECT_EQ(ids_in(r.out), ids);
    for (const std::string& id : ids) {
        const JsonValue c = candidate_in(r.out, id);
        ASSERT_TRUE(c.is_object()) << id;
        EXPECT_EQ(c["password_state"], "required_or_unknown") << id;
        EXPECT_FALSE(c.contains("password")) << id;
        EXPECT_EQ(c["username"], nullptr) << id;
        EXPECT_EQ(c["confidence"], 0.96) << id;
    }
    const auto calls = docker_.invocations();
    // Exactly ps and the one inspect that hung. The size is asserted first because calls[1] is
    // read next.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", "c1"}));
    const auto pid = docker_.hung_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_NE(::kill(*pid, 0), 0) << "the hung docker still runs";
}

TEST_F(DbDoctorPort5432, ReportsDockerAndTheFourPorts) {
    // An empty directory used as the entire PATH, so no docker can be found, not even one
    // installed on the machine.
    testsupport::TempDir nothing;
    // 3307 answers too, yet doctor never asks it.
    serve(5432, "main");
    serve(3307, "main");
    // The setups change the shared options_ and docker_, and each case builds on those before it.
    // The second puts docker back on the PATH that the first emptied, and the fourth undoes the
    // failing exit code of the third, so the order of the cases matters.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::string out;
    };
    const JsonValue checks_ok = JsonValue::array(
        {{{"name", "docker"}, {"status", "ok"}}, {{"name", "local_ports"}, {"status", "ok"}}});
    const Case cases[] = {
        {"no docker on PATH", [&] { options_.env["PATH"] = nothing.path().string(); }, {"db", "doctor"},
         "docker_available: false\nreachable_local_ports: [5432]\n"},
        {"docker answers", [&] { docker_.install(options_); }, {"db", "doctor"},
         "docker_available: true\nreachable_local_ports: [5432]\n"},
        {"docker fails", [&] { docker_.set_version_exit(1); }, {"db", "doctor"},
         "docker_available: false\nreachable_local_ports: [5432]\n"},
        {"json", [&] { docker_.set_version_exit(0); }, {"--output", "json", "db", "doctor"},
         JsonValue{{"docker_available", true}, {"reachable_local_ports", {5432}}, {"checks", checks_ok}}.dump(2) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before run, which reads the options and the fake docker as the setup leaves
        // them.
        c.setup();
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Only `docker version`, once for each run that found docker.
    EXPECT_EQ(docker_.invocations(), std::vector<std::vector<std::string>>(3, std::vector<std::string>{"version"}));
}

TEST_F(DbDoctorPort5432, HangingDockerIsUnavailableAfterItsBound) {
    docker_.hang("version");
    const auto start = std::chrono::steady_clock::now();
    auto r = run({"--output", "jsonl", "db", "doctor"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0);
    // No server was put on a port here, so the list is empty, yet local_ports still reports ok:
    // finding no open port is a result, not a failed check.
    EXPECT_EQ(r.out, R"({"checks":[{"name":"docker","status":"missing_or_unavailable"},{"name":"local_ports","status":"ok"}],)"
                     R"("docker_available":false,"reachable_local_ports":[]})"
                     "\n");
    // The lower limit proves that docker was really waited for and did not simply fail at once.
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(120)) << "waited for the hung docker";
    const auto pid = docker_.hung_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_NE(::kill(*pid, 0), 0) << "the hanging docker still runs";
}

}  // namespace
