// Discovery's readers of `docker` output, candidate ids and their JSON
// form, deduplication, and enumerate requests that name no candidate.
#include <gtest/gtest.h>

#include "commands/db/discovery.hpp"
#include "sys/text.hpp"

namespace {

namespace db = cli::commands::db;
using cli::JsonValue;

// The cases fix how text is cut into lines: a final newline adds no empty line, a blank line in
// the middle stays, and one carriage return goes before the newline, so "b\r\r\n" reads as "b\r".
TEST(DbDiscoveryReaders, OutputLines) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(db::output_lines(""), Lines{});
    EXPECT_EQ(db::output_lines("a\n"), Lines{"a"});
    EXPECT_EQ(db::output_lines("a\r\nb"), (Lines{"a", "b"}));
    EXPECT_EQ(db::output_lines("a\n\nb\r\r\n"), (Lines{"a", "", "b\r"}));
    // A byte that is not UTF-8 is expected back as U+FFFD, and the "|" after it survives, so one
    // bad name does not cost the line its field separators.
    EXPECT_EQ(db::output_lines("\xff|x\n"), Lines{"\xEF\xBF\xBD|x"});
}

// A line is read when it has exactly three bars. "|||" therefore gives four empty fields, while
// two bars or four give no value at all, even though the first fields look usable.
TEST(DbDiscoveryReaders, ContainerLines) {
    // The table pairs a raw line with the record expected from it, where std::nullopt stands for a
    // refused line. The first literal of the second row is split after its hex escapes, so that
    // the "c" of "c2" is not taken as another hex digit.
    struct Case {
        const char* line;
        std::optional<db::ContainerLine> read;
    } cases[] = {
        {"c1|postgres:16|pg|0.0.0.0:1->5432/tcp", db::ContainerLine{"c1", "postgres:16", "pg", "0.0.0.0:1->5432/tcp"}},
        // Unicode white space around fields goes; the image is lower-cased.
        {"\xE2\x80\x83" "c2 | MariaDB:11\t|  my db |", db::ContainerLine{"c2", "mariadb:11", "my db", ""}},
        {"|||", db::ContainerLine{"", "", "", ""}},
        {"c1|postgres|pg", std::nullopt},
        {"c1|postgres|pg|1->5432/tcp|extra", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = db::parse_container_line(c.line);
        // After this check both sides agree on whether there is a record, so past the `continue`
        // both `got` and `c.read` can be dereferenced.
        ASSERT_EQ(got.has_value(), c.read.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->id, c.read->id);
        EXPECT_EQ(got->image, c.read->image);
        EXPECT_EQ(got->name, c.read->name);
        EXPECT_EQ(got->ports, c.read->ports);
    }
}

TEST(DbDiscoveryReaders, PublishedPorts) {
    using Published = std::optional<db::PublishedPort>;
    // Wraps the pair in the optional that the lookup returns, so a row can hold either a port or
    // std::nullopt and both compare directly. The host is kept as Docker prints it, with the
    // brackets of "[::]" and the bare "::" as two different texts.
    auto on = [](std::uint16_t port, const char* host) { return Published(db::PublishedPort{port, host}); };
    struct Case {
        const char* ports;
        std::uint16_t inside;
        Published published;
    } cases[] = {
        {"0.0.0.0:15432->5432/tcp, [::]:15432->5432/tcp", 5432, on(15432, "0.0.0.0")},
        {"[::]:15432->5432/tcp", 5432, on(15432, "[::]")},
        {":::15432->5432/tcp", 5432, on(15432, "::")},
        {"15432->5432/tcp", 5432, on(15432, "")},
        {"10.0.0.5:25433->5432/tcp", 5432, on(25433, "10.0.0.5")},
        {"[::1]:25433->5432/tcp", 5432, on(25433, "[::1]")},
        {"0.0.0.0:+7->5432/tcp", 5432, on(7, "0.0.0.0")},
        {"0.0.0.0:0->5432/tcp", 5432, on(0, "0.0.0.0")},
        {"0.0.0.0:65535->5432/tcp", 5432, on(65535, "0.0.0.0")},
        {"5432/tcp", 5432, std::nullopt},
        {"0.0.0.0:8080->80/tcp", 5432, std::nullopt},
        {"0.0.0.0:15432->15432/tcp", 5432, std::nullopt},
        {"0.0.0.0:15432->5432", 5432, std::nullopt},
        {"0.0.0.0:65536->5432/tcp", 5432, std::nullopt},
        {"0.0.0.0:->5432/tcp, 127.0.0.1:x1->5432/tcp, 0.0.0.0:-1->5432/tcp, 127.0.0.1:2->5432/tcp", 5432,
         on(2, "127.0.0.1")},
        {"0.0.0.0:1->5432/tcp,0.0.0.0:2->5432/tcp", 5432, on(1, "0.0.0.0")},
        {"0.0.0.0:33060->33060/tcp, 0.0.0.0:3306->3306/tcp", 3306, on(3306, "0.0.0.0")},
        // Only a TCP entry counts; of those, the first that 127.0.0.1
        // reaches, else the first.
        {" 0.0.0.0:9->5432/udp ", 5432, std::nullopt},
        {"0.0.0.0:1->5432/udp, [::]:1->5432/sctp", 5432, std::nullopt},
        {"0.0.0.0:1->5432/tcp6, 0.0.0.0:2->5432/tcp/x", 5432, std::nullopt},
        {"0.0.0.0:1->5432/udp, 10.0.0.5:2->5432/tcp", 5432, on(2, "10.0.0.5")},
        {"0.0.0.0:1->5432/udp, 0.0.0.0:2->5432/tcp", 5432, on(2, "0.0.0.0")},
        {"10.0.0.5:1->5432/tcp, 0.0.0.0:2->5432/tcp", 5432, on(2, "0.0.0.0")},
        {"[::1]:1->5432/tcp, 127.0.0.2:2->5432/tcp, 127.0.0.1:3->5432/tcp, 0.0.0.0:4->5432/tcp", 5432,
         on(3, "127.0.0.1")},
        {"10.0.0.5:1->5432/tcp, 127.0.0.2:2->5432/tcp, 0.0.0.0:3->5432/udp", 5432, on(1, "10.0.0.5")},
        {"0.0.0.0:x->5432/tcp, 10.0.0.5:2->5432/tcp", 5432, on(2, "10.0.0.5")},
        {"10.0.0.5:1->6379/tcp, 0.0.0.0:2->5432/tcp", 6379, on(1, "10.0.0.5")},
        {"", 5432, std::nullopt},
    };
    // Rows have no names, so the ports text itself is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(db::published_port(c.ports, c.inside), c.published) << c.ports;
}

// Credentials are read only for a container that holds its port on
// 127.0.0.1, where discovery connects: every address or that one.
TEST(DbDiscoveryReaders, CredentialsFollowOnlyWildcardAnd127001) {
    struct Case {
        const char* host;
        bool follow;
    } cases[] = {
        {"", true},           {"0.0.0.0", true},       {"[::]", true},       {"::", true},
        {"127.0.0.1", true},  {"127.0.0.2", false},    {"127.255.0.9", false}, {"[::1]", false},
        {"10.0.0.5", false},  {"192.168.1.20", false}, {"[fe80::1]", false},  {"[2001:db8::5]", false},
        {"0.0.0.1", false},   {"128.0.0.1", false},    {"127.1", false},      {"[::ffff:10.0.0.5]", false},
        {" 0.0.0.0", false},  {"0.0.0.0.0", false},
    };
    // The brackets in the message make an empty host or a leading blank visible in a failure.
    for (const auto& c : cases) EXPECT_EQ(db::credentials_follow(c.host), c.follow) << "[" << c.host << "]";
}

// A line is cut at its first "=", so "A=b=c" sets "A" and not "A=b". The later "A=later" then
// replaces that value. Blanks around names and values stay, a line without "=" is skipped, and an
// empty name or an empty value is still an entry.
TEST(DbDiscoveryReaders, Environment) {
    auto env = db::parse_environment("A=b=c\nNOEQUALS\n B = x \nA=later\n=empty name\r\nE=\n");
    // Comparing whole maps also proves that no extra name was made, such as "NOEQUALS" or "A=b".
    const std::map<std::string, std::string> expected = {{"A", "later"}, {" B ", " x "}, {"", "empty name"}, {"E", ""}};
    EXPECT_EQ(env, expected);
}

// Containers with a scripted `inspect`: the image table, credentials by
// precedence, and the end of the list after an engine that hung.
TEST(DbDiscoveryReaders, ContainerCandidates) {
    // Six containers should give five candidates, since nginx matches no driver. The image of c3
    // names both MariaDB and MySQL and must still yield a single MySQL candidate.
    const std::string ps =
        "c1|postgres:16|pg|0.0.0.0:15432->5432/tcp\n"
        "c2|mysql:8|my|0.0.0.0:13306->3306/tcp\n"
        "c3|bitnami/mariadb-mysql|both|0.0.0.0:23306->3306/tcp\n"
        "c4|redis|cache|0.0.0.0:16379->6379/tcp\n"
        "c5|mongo:7|docs|0.0.0.0:27018->27017/tcp\n"
        "c6|nginx|web|0.0.0.0:8080->80/tcp\n";
    // The environments mix in variables that must lose or be ignored: c1 carries a MySQL root
    // password beside its Postgres one, and c2 has a user password as well as a root password. c5
    // is left out, so its inspect returns a default result with no text to read.
    const std::map<std::string, std::string> envs = {
        {"c1", "POSTGRES_USER=pgu\nPOSTGRES_DB=appdb\nPOSTGRES_PASSWORD=pgp\nMYSQL_ROOT_PASSWORD=r\n"},
        {"c2", "MYSQL_USER=app\nMYSQL_PASSWORD=userpw\nMYSQL_ROOT_PASSWORD=rootpw\n"},
        {"c3", "MYSQL_ROOT_PASSWORD=\n"},
        {"c4", "MYSQL_PASSWORD=only\n"},
    };
    std::vector<std::string> asked;
    // The id is recorded before the lookup, so `asked` shows the order and number of inspects,
    // including those that find no environment.
    auto inspect = [&](const std::string& id) {
        asked.push_back(id);
        db::Inspected r;
        auto it = envs.find(id);
        if (it != envs.end()) r.out = it->second;
        return r;
    };

    // With the flag false the callback must not run. The candidates are then built from the `ps`
    // text alone, with the lower confidence and no credentials.
    auto without = db::container_candidates(ps, false, inspect);
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(without.size(), 5u);
    for (const auto& c : without) {
        EXPECT_EQ(c.confidence, 0.9);
        // One check covers three optionals: the expression is true as soon as any of them holds a
        // value, an empty string included.
        EXPECT_FALSE(c.username || c.password || c.database);
        EXPECT_EQ(c.password_state, "required_or_unknown");
    }

    auto with = db::container_candidates(ps, true, inspect);
    // `asked` was still empty before this call, so the list belongs to it alone. c6 is missing
    // because a container that makes no candidate is not inspected.
    EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
    // Ids are built from the container name and the host port, as in "docker-pg-15432". For MySQL
    // the root password wins over the user's, yet the named user stays, which gives "app" with
    // "rootpw". Without a user the row expects "root". An empty root password counts as found, so
    // c3 has password "" and the same state as the others that have one.
    struct Row {
        const char* id;
        const char* driver;
        std::uint16_t port;
        std::optional<std::string> user, password, database;
        const char* password_state;
    } rows[] = {
        {"docker-pg-15432", "postgres", 15432, "pgu", "pgp", "appdb", "available_from_container_env"},
        {"docker-my-13306", "mysql", 13306, "app", "rootpw", std::nullopt, "available_from_container_env"},
        {"docker-both-23306", "mysql", 23306, "root", "", std::nullopt, "available_from_container_env"},
        {"docker-cache-16379", "redis", 16379, std::nullopt, "only", std::nullopt, "available_from_container_env"},
        {"docker-docs-27018", "mongodb", 27018, std::nullopt, std::nullopt, std::nullopt, "required_or_unknown"},
    };
    // The loop indexes `rows` by the position in `with`, so a different size has to stop the test
    // here. The same positions also pin that the candidates keep the order of the `ps` lines.
    ASSERT_EQ(with.size(), std::size(rows));
    for (size_t i = 0; i < with.size(); ++i) {
        const auto& c = with[i];
        const auto& r = rows[i];
        EXPECT_EQ(c.id, r.id);
        EXPECT_EQ(c.instance_id, r.id);
        EXPECT_EQ(c.driver, r.driver);
        EXPECT_EQ(c.port, r.port);
        EXPECT_EQ(c.username, r.user) << r.id;
        EXPECT_EQ(c.password, r.password) << r.id;
        EXPECT_EQ(c.database, r.database) << r.id;
        EXPECT_EQ(c.password_state, std::string(r.password_state)) << r.id;
        // This holds for "docker-docs-27018" too, which has no credentials: the higher confidence
        // follows from asking for them, not from finding any.
        EXPECT_EQ(c.confidence, 0.96);
        EXPECT_EQ(c.origin, "docker");
        EXPECT_EQ(c.host, "127.0.0.1");
        EXPECT_EQ(c.granularity, "instance");
        EXPECT_TRUE(c.connectable);
    }
    EXPECT_EQ(with[0].source_ref, "container:pg");

    // The second inspect hangs: nothing after it is asked, yet every
    // container stays listed, those from it on without credentials.
    asked.clear();
    auto hung = db::container_candidates(ps, true, [&](const std::string& id) {
        asked.push_back(id);
        db::Inspected r;
        // Only the flag marks the hang; the output stays empty. The other ids answer as before, so
        // c3 and c4 would have credentials to show if they were asked.
        if (id == "c2") r.cut_short = true;
        else r.out = envs.count(id) ? envs.at(id) : "";
        return r;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c2"}));
    ASSERT_EQ(hung.size(), std::size(rows));
    // What was read before the hang is kept, so c1 still has its password.
    EXPECT_EQ(hung[0].password, "pgp");
    // Starts at 1 because the candidate at 0 was inspected in time and is checked above.
    for (size_t i = 1; i < hung.size(); ++i) {
        EXPECT_EQ(hung[i].id, rows[i].id);
        EXPECT_FALSE(hung[i].username || hung[i].password || hung[i].database) << rows[i].id;
        EXPECT_EQ(hung[i].password_state, "required_or_unknown") << rows[i].id;
        EXPECT_EQ(hung[i].confidence, 0.96);
    }
}

// A container published on another address only, another loopback one
// included, is listed as one whose inspect failed: nothing is read from its
// environment. A udp entry of the port publishes nothing.
TEST(DbDiscoveryReaders, ContainerOnAnotherAddressKeepsItsCredentials) {
    const std::string ps =
        "c1|postgres:16|lan|10.0.0.5:25433->5432/tcp\n"
        "c2|postgres:16|loop|127.0.0.2:25434->5432/tcp\n"
        "c3|postgres:16|any|0.0.0.0:25435->5432/tcp, [::]:25435->5432/tcp\n"
        "c4|postgres:16|lan-first|10.0.0.5:25436->5432/tcp, 0.0.0.0:25437->5432/tcp\n"
        "c5|postgres:16|udp-first|0.0.0.0:25438->5432/udp, 10.0.0.5:25439->5432/tcp\n"
        "c6|postgres:16|udp-only|0.0.0.0:25440->5432/udp\n";
    std::vector<std::string> asked;
    // Any id gets the same full environment, so a candidate without credentials shows that the
    // container was not read, not that it had nothing to offer.
    auto found = db::container_candidates(ps, true, [&](const std::string& id) {
        asked.push_back(id);
        db::Inspected r;
        r.out = "POSTGRES_USER=u\nPOSTGRES_PASSWORD=Container-S3cret\nPOSTGRES_DB=d\n";
        return r;
    });
    // The address is checked before the inspect: the environments of c1, c2 and c5 are never
    // fetched, rather than fetched and dropped.
    EXPECT_EQ(asked, (std::vector<std::string>{"c3", "c4"}));
    struct Row {
        const char* id;
        bool credentials;
    } rows[] = {
        {"docker-lan-25433", false},
        {"docker-loop-25434", false},
        {"docker-any-25435", true},
        {"docker-lan-first-25437", true},
        {"docker-udp-first-25439", false},
    };
    ASSERT_EQ(found.size(), std::size(rows));
    for (size_t i = 0; i < found.size(); ++i) {
        const auto& c = found[i];
        EXPECT_EQ(c.id, rows[i].id);
        // The candidate's host does not repeat the published address, even for the container on
        // 10.0.0.5.
        EXPECT_EQ(c.host, "127.0.0.1");
        EXPECT_EQ(c.confidence, 0.96);
        EXPECT_EQ(c.password, rows[i].credentials ? std::optional<std::string>("Container-S3cret") : std::nullopt) << c.id;
        EXPECT_EQ(c.username.has_value(), rows[i].credentials) << c.id;
        EXPECT_EQ(c.database.has_value(), rows[i].credentials) << c.id;
        EXPECT_EQ(c.password_state, rows[i].credentials ? "available_from_container_env" : "required_or_unknown") << c.id;
    }
}

// A slug keeps ASCII letters, digits, "-" and "_", with their case, and puts one "_" for any other
// character. It counts characters and not bytes: the four bytes of the emoji become a single "_".
// An empty name becomes "default". Different names can share a slug, as "a b" and "a.b" do, so a
// slug alone does not identify a database.
TEST(DbDiscoveryReaders, DatabaseSlugs) {
    // The last literal is split because "\xffa" would be read as one hex escape.
    struct Case {
        const char* name;
        const char* slug;
    } cases[] = {
        {"app", "app"},       {"my app.db", "my_app_db"}, {"MyDB", "MyDB"},   {"caf\xC3\xA9", "caf_"},
        {"a b", "a_b"},       {"a.b", "a_b"},             {"", "default"},    {"x-y_z", "x-y_z"},
        {" spaced ", "_spaced_"}, {"k=v", "k_v"},         {"\xF0\x9F\x90\x98", "_"}, {"\xff" "a", "_a"},
    };
    for (const auto& c : cases) EXPECT_EQ(db::database_slug(c.name), c.slug) << c.name;
}

// Fills in what the deduplication and JSON tests need and leaves the rest at the defaults of the
// type. The JSON test relies on that: its `connectable` is true without being set.
db::DbCandidate candidate(std::string id, std::string driver, std::string origin, std::uint16_t port,
                          std::optional<std::string> database) {
    db::DbCandidate c;
    c.id = std::move(id);
    // Copied from the field and not from the parameter, which has been moved from by now.
    c.instance_id = c.id;
    c.driver = std::move(driver);
    c.origin = std::move(origin);
    c.host = "127.0.0.1";
    c.port = port;
    c.database = std::move(database);
    return c;
}

// The candidate's id is not part of the key. "later" is dropped although its id is new, while the
// two "x-db-a_b" entries both stay because their databases differ. Origin is part of it, so a
// local and a Docker find on the same port are both listed.
TEST(DbDiscovery, DedupeKeepsTheFirstOfEqualKeys) {
    std::vector<db::DbCandidate> in = {
        candidate("local-postgres-5432", "postgres", "local", 5432, "postgres"),
        candidate("docker-pg-5432", "postgres", "docker", 5432, "postgres"),  // another origin
        candidate("later", "postgres", "local", 5432, "postgres"),            // same key
        candidate("x-db-a_b", "postgres", "local", 1, "a b"),
        candidate("x-db-a_b", "postgres", "local", 1, "a.b"),  // same id, other database
        candidate("r1", "redis", "local", 6379, std::nullopt),
        candidate("r2", "redis", "local", 6379, std::string()),  // absent and empty are one key
    };
    std::vector<std::string> kept;
    // "-" stands for an absent database, so "r1/-" shows that the entry without one was kept, and
    // not the later one with an empty string.
    for (const auto& c : db::dedupe_candidates(in)) kept.push_back(c.id + "/" + c.database.value_or("-"));
    EXPECT_EQ(kept, (std::vector<std::string>{"local-postgres-5432/postgres", "docker-pg-5432/postgres",
                                              "x-db-a_b/a b", "x-db-a_b/a.b", "r1/-"}));
}

TEST(DbDiscovery, CandidateJson) {
    db::DbCandidate c = candidate("local-postgres-5432", "postgres", "local", 5432, "postgres");
    c.granularity = "instance";
    c.password_state = "required_or_unknown";
    c.confidence = 0.82;
    c.source_ref = "tcp://127.0.0.1:5432";
    // The exact text pins the sorted key order and the two ways of showing absence: a missing
    // username is written as null, but a missing password leaves out its key.
    EXPECT_EQ(cli::sys::dump_json(db::candidate_json(c)),
              R"({"confidence":0.82,"connectable":true,"database":"postgres","driver":"postgres","granularity":"instance",)"
              R"("host":"127.0.0.1","id":"local-postgres-5432","instance_id":"local-postgres-5432","origin":"local",)"
              R"("password_state":"required_or_unknown","port":5432,"source_ref":"tcp://127.0.0.1:5432","username":null})");

    c.database.reset();
    c.source_ref.reset();
    c.password = "";
    c.confidence = 0.96;
    c.connectable = false;
    JsonValue j = db::candidate_json(c);
    // The text above has 13 keys; the password makes 14. An empty password is a value and is
    // written as such.
    EXPECT_EQ(j.size(), 14u);
    EXPECT_EQ(j["password"], "");
    EXPECT_TRUE(j["database"].is_null());
    EXPECT_TRUE(j["source_ref"].is_null());
    // Checked as text so that the number keeps its short decimal form and does not grow digits
    // from its binary value.
    EXPECT_EQ(cli::sys::dump_json(j["confidence"]), "0.96");
    c.confidence = 0.9;
    EXPECT_EQ(cli::sys::dump_json(db::candidate_json(c)["confidence"]), "0.9");
}

TEST(DbEnumerationRequest, WithoutAnId) {
    db::AgentEnumerateRequest only_port;
    only_port.port = 5433;
    auto input = db::resolve_postgres_enumeration_input(only_port, false);
    ASSERT_TRUE(input) << input.error().chain();
    EXPECT_EQ(input->host, "127.0.0.1");
    EXPECT_EQ(input->port, 5433);
    EXPECT_FALSE(input->username || input->password || input->database);

    // The values are positional and follow the field order of the request, beginning with the
    // absent id. Port 0 counts as given, and the blanks and the empty password must come through
    // untouched.
    db::AgentEnumerateRequest full{std::nullopt, "localhost", " u ", "", " d", 0};
    input = db::resolve_postgres_enumeration_input(full, true);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->host, "localhost");
    EXPECT_EQ(input->port, 0);
    EXPECT_EQ(input->username, " u ");
    EXPECT_EQ(input->password, "");
    EXPECT_EQ(input->database, " d");

    db::AgentEnumerateRequest no_port;
    no_port.host = "127.0.0.1";
    auto missing = db::resolve_postgres_enumeration_input(no_port, false);
    // The error may be read only once the result is known to have failed.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "`port` is required when `id` is not provided");
}

}  // namespace
