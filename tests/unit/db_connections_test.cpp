// The connections file: its location, what its reader takes and refuses,
// the exact bytes written, and how an import merges into it.
#include "commands/db/connections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/db/import.hpp"
#include "run.hpp"
#include "scoped_env.hpp"
#include "sys/atomic_file.hpp"

namespace fs = std::filesystem;
using namespace cli::commands::db;

namespace {

// The database is raw JSON text, so a caller can pass a quoted string, a list, null or a number;
// extra has to bring its own leading comma. The error columns expected below count the bytes of
// this text, so changing a fixed field here moves them.
std::string params_text(const std::string& database = R"("shop")", const std::string& extra = "") {
    return R"({"driver":"postgres","host":"127.0.0.1","port":5432,"database":)" + database + extra + "}";
}

// Wraps params into one saved connection. The 35 bytes before params are part of the columns
// expected below, and extra again starts with a comma.
std::string connection_text(const std::string& params, const std::string& extra = "") {
    return R"({"id":"conn-1","name":"n","params":)" + params + extra + "}";
}

// Compares the whole error chain, position included. The text may be an object with groups and
// connections, either of which may be missing, or a bare array of connections.
TEST(ConnectionsFileReader, ReadsBothFormsAndRefusesWhatIsNotExact) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: read
    };
    const std::string conn = connection_text(params_text());
    // The columns point just past the offending value. For the null database that is 1 byte for
    // "[", 35 up to params, 63 up to the database value and 4 for null: 103. A fault inside the
    // object form is instead reported as the array's complaint about a map at column 1, while
    // broken JSON and repeated keys keep their own message and position. A null sort_order is fine
    // on a connection but refused on a group.
    const Case cases[] = {
        {"empty array", "[]", nullptr},
        {"empty object", "{}", nullptr},
        {"object form", R"({"groups":[{"id":"g","name":"G"}],"connections":[)" + conn + "]}", nullptr},
        {"bare array of connections", "[" + conn + "]", nullptr},
        {"empty text", "", "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"white space only", " \n\t", "unexpected end of input; expected '[', '{', or a literal at line 2 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        {"further text", "{} {}", "trailing characters at line 1 column 4"},
        {"a key twice", R"({"groups":[],"groups":[]})", "duplicate field `groups` at line 1 column 21"},
        // The object form failed, so the cause is the bare array's.
        {"connection without database", R"({"connections":[{"id":"c","name":"n","params":{"driver":"postgres"}}]})",
         "invalid type: map, expected a sequence at line 1 column 1"},
        {"database null", "[" + connection_text(params_text("null")) + "]",
         "data did not match any variant of untagged enum LocalDatabaseSelection at line 1 column 103"},
        {"database a number", "[" + connection_text(params_text("1")) + "]",
         "data did not match any variant of untagged enum LocalDatabaseSelection at line 1 column 100"},
        {"database a list holding a number", "[" + connection_text(params_text(R"(["a",1])")) + "]",
         "data did not match any variant of untagged enum LocalDatabaseSelection at line 1 column 106"},
        {"port 70000", "[" + connection_text(R"({"driver":"d","port":70000,"database":""})") + "]",
         "invalid value: integer `70000`, expected u16 at line 1 column 62"},
        {"port as a string", "[" + connection_text(R"({"driver":"d","port":"5432","database":""})") + "]",
         "invalid type: string \"5432\", expected u16 at line 1 column 63"},
        {"ssh port past the top", "[" + connection_text(R"({"driver":"d","ssh_port":65536,"database":""})") + "]",
         "invalid value: integer `65536`, expected u16 at line 1 column 66"},
        {"driver null", "[" + connection_text(R"({"driver":null,"database":""})") + "]",
         "invalid type: null, expected a string at line 1 column 50"},
        {"group collapsed null", R"({"groups":[{"id":"g","name":"G","collapsed":null}]})", "invalid type: map, expected a sequence at line 1 column 1"},
        {"group sort order null", R"({"groups":[{"id":"g","name":"G","sort_order":null}]})", "invalid type: map, expected a sequence at line 1 column 1"},
        {"groups null", R"({"groups":null})", "invalid type: map, expected a sequence at line 1 column 1"},
        {"connection sort order null", "[" + connection_text(params_text(), R"(,"sort_order":null)") + "]", nullptr},
        {"connection sort order past i32", "[" + connection_text(params_text(), R"(,"sort_order":2147483648)") + "]",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 130"},
        {"unknown keys anywhere", R"({"v":2,"groups":[{"id":"g","name":"G","x":[]}],"connections":[)" +
                                      connection_text(params_text(R"("a")", R"(,"extra":{"y":1})"), R"(,"z":null)") + "]}",
         nullptr},
        {"a key twice among unknown ones", R"({"groups":[],"x":1,"x":1})", "duplicate field `x` at line 1 column 22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_connections_file(c.text);
        // A text that reads becomes "(read)", so a wrongly accepted row shows up as a plain
        // difference from the expected message.
        EXPECT_EQ(parsed ? std::string("(read)") : parsed.error().chain(), c.error ? c.error : "(read)");
    }
}

// A group without sort_order or collapsed gets 0 and false, whereas a connection's missing values
// stay unset, so that they can be told from values given in the file.
TEST(ConnectionsFileReader, FillsDefaultsAndKeepsDatabaseForms) {
    auto file = parse_connections_file(R"({"groups":[{"id":"g","name":"G"}],"connections":[)" +
                                       connection_text(params_text(R"(["a","b"])")) + "," +
                                       connection_text(R"({"driver":"redis","database":""})") + "]}");
    ASSERT_TRUE(file.ok()) << file.error().chain();
    ASSERT_EQ(file->groups.size(), 1u);
    EXPECT_EQ(file->groups[0].sort_order, 0);
    EXPECT_FALSE(file->groups[0].collapsed);
    ASSERT_EQ(file->connections.size(), 2u);
    // The selection remembers which form it was read from: a list stays a list, and the empty
    // string below stays a string and does not become an empty list or an unset value.
    EXPECT_EQ(file->connections[0].params.database, LocalDatabaseSelection(std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(file->connections[1].params.database, LocalDatabaseSelection(std::string()));
    EXPECT_FALSE(file->connections[1].sort_order.has_value());
    EXPECT_FALSE(file->connections[1].params.host.has_value());
    EXPECT_FALSE(file->connections[1].params.port.has_value());

    // The bare array has no place for groups, so the result has none.
    auto bare = parse_connections_file("[" + connection_text(params_text()) + "]");
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->groups.empty());
    EXPECT_EQ(bare->connections.size(), 1u);
}

// One connection with many fields set and one with hardly any show the whole layout: field order,
// two-space indentation, and null for each unset field where a key could have been left out.
TEST(ConnectionsFileWriter, WritesTheExactLayoutAndReadsItBack) {
    LocalConnectionsFile file;
    file.groups.push_back({"grp-demo-1", "Demo", true, -3});
    LocalConnectionParams full;
    full.driver = "postgres";
    full.host = "127.0.0.1";
    full.port = 5432;
    full.username = "user";
    full.password = "pa\"ss\x01\xC3\xA9";
    full.database = std::vector<std::string>{"a", "b"};
    full.ssl_mode = "require";
    full.ssh_enabled = true;
    full.ssh_port = 22;
    full.save_in_keychain = false;
    file.connections.push_back({"conn-a", "postgres 127.0.0.1:5432/a", full, "grp-demo-1", 4});
    LocalConnectionParams bare;
    bare.driver = "redis";
    // An empty string, not an unset value: it is written as "" while the unset fields around it
    // become null.
    bare.database = std::string();
    file.connections.push_back({"conn-b", "redis", bare, std::nullopt, std::nullopt});

    const std::string text = render_connections_file(file);
    EXPECT_EQ(text, R"({
  "groups": [
    {
      "id": "grp-demo-1",
      "name": "Demo",
      "collapsed": true,
      "sort_order": -3
    }
  ],
  "connections": [
    {
      "id": "conn-a",
      "name": "postgres 127.0.0.1:5432/a",
      "params": {
        "driver": "postgres",
        "host": "127.0.0.1",
        "port": 5432,
        "username": "user",
        "password": "pa\"ss\u0001é",
        "database": [
          "a",
          "b"
        ],
        "ssl_mode": "require",
        "ssh_enabled": true,
        "ssh_connection_id": null,
        "ssh_host": null,
        "ssh_port": 22,
        "ssh_user": null,
        "ssh_password": null,
        "ssh_key_file": null,
        "ssh_key_passphrase": null,
        "save_in_keychain": false,
        "connection_id": null
      },
      "group_id": "grp-demo-1",
      "sort_order": 4
    },
    {
      "id": "conn-b",
      "name": "redis",
      "params": {
        "driver": "redis",
        "host": null,
        "port": null,
        "username": null,
        "password": null,
        "database": "",
        "ssl_mode": null,
        "ssh_enabled": null,
        "ssh_connection_id": null,
        "ssh_host": null,
        "ssh_port": null,
        "ssh_user": null,
        "ssh_password": null,
        "ssh_key_file": null,
        "ssh_key_passphrase": null,
        "save_in_keychain": null,
        "connection_id": null
      },
      "group_id": null,
      "sort_order": null
    }
  ]
})");
    // Equality of the whole structure shows that the nulls come back as unset, the list as a list
    // and the escaped password as its original bytes.
    auto back = parse_connections_file(text);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(*back, file);
    // Empty lists stay on one line, and the text ends at the closing brace without a newline. The
    // tests on disk below compare files with this same text.
    EXPECT_EQ(render_connections_file(LocalConnectionsFile{}), "{\n  \"groups\": [],\n  \"connections\": []\n}");
}

// STUDIO_CONNECTIONS_FILE comes first, then .olvy/studio.json under HOME, then the same path
// relative to the working directory.
TEST(ConnectionsFileLocation, EnvironmentThenHomeThenRelative) {
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> home;
        std::string expected;
    };
    // The variable is trimmed before use and counts as unset when nothing is left or when it is
    // not valid UTF-8. Trimming takes Unicode white space too: the row with U+00A0, a no-break
    // space, falls through to HOME. An empty HOME is treated like a missing one and does not give
    // /.olvy/studio.json.
    const Case cases[] = {
        {"variable, trimmed", std::string(" \t/tmp/x/studio.json \n"), std::string("/h"), "/tmp/x/studio.json"},
        {"variable of blanks", std::string(" \u00a0 "), std::string("/h"), "/h/.olvy/studio.json"},
        {"variable not UTF-8", std::string("/tmp/\xFF"), std::string("/h"), "/h/.olvy/studio.json"},
        {"variable unset", std::nullopt, std::string("/h"), "/h/.olvy/studio.json"},
        {"home empty", std::nullopt, std::string(""), ".olvy/studio.json"},
        {"home unset", std::nullopt, std::nullopt, ".olvy/studio.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnv env;
        // Both variables are either set or removed in every row, so the values of the environment
        // the tests run in cannot leak into a result.
        if (c.variable) env.set("STUDIO_CONNECTIONS_FILE", *c.variable);
        else env.unset("STUDIO_CONNECTIONS_FILE");
        if (c.home) env.set("HOME", *c.home);
        else env.unset("HOME");
        EXPECT_EQ(studio_connections_path().string(), c.expected);
    }
}

// A path where no file can exist reads as an empty file, so a first run needs no setup. Any other
// failure has to be an error; taken as empty, it would let the next save replace connections that
// merely could not be read.
TEST(ConnectionsFileOnDisk, OnlyAMissingFileIsEmptyAndFailuresNameThePath) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "studio.json";
    struct Case {
        const char* name;
        // Builds the row's file, folder or link and returns the path to read. It runs inside the
        // loop, just before the read.
        std::function<fs::path()> make;
        std::string error;  // "": read as empty
    };
    // A regular file in the middle of the path gives "Not a directory" from the system, yet it
    // counts as missing, since nothing can lie below it. A folder in the file's own place does
    // not. The numbers 21 and 40 are those of Linux.
    const Case cases[] = {
        {"missing", [&] { return dir.path() / "missing.json"; }, ""},
        {"a file on the way", [&] {
             testsupport::write_file(dir.path() / "plain", "x");
             return dir.path() / "plain" / "studio.json";
         }, ""},
        {"a folder", [&] {
             fs::create_directory(dir.path() / "folder");
             return dir.path() / "folder";
         }, "failed to read {}: Is a directory (os error 21)"},
        {"a link loop", [&] {
             // A link that points to itself, so resolving it does not end until the system gives
             // up.
             fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
             return dir.path() / "loop";
         }, "failed to read {}: Too many levels of symbolic links (os error 40)"},
        {"not UTF-8", [&] {
             testsupport::write_file(file, "[\"\xFF\"]");
             return file;
         }, "failed to read {}: stream did not contain valid UTF-8"},
        {"not JSON", [&] {
             testsupport::write_file(dir.path() / "bad.json", "{");
             return dir.path() / "bad.json";
         }, "failed to parse {}: unexpected end of input; expected string literal at line 1 column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make();
        auto read = read_connections_file(path);
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << read.error().chain();
            EXPECT_EQ(*read, LocalConnectionsFile{});
        } else {
            // The temporary folder's name is known only at run time, so the expected text carries
            // {} where the path goes.
            std::string expected = c.error;
            expected.replace(expected.find("{}"), 2, path.string());
            EXPECT_EQ(read ? "(read)" : read.error().chain(), expected);
        }
    }
}

TEST(ConnectionsFileOnDisk, WriteFailuresNameTheFolderOrTheFileAndKeepTheOldOne) {
    testsupport::TempDir dir;
    // Makes a change that replaces the whole content, whatever was read before. The content is
    // captured by copy because the returned function outlives the argument, which is often a
    // temporary.
    auto set_to = [](const LocalConnectionsFile& content) {
        return [content](LocalConnectionsFile& file) -> cli::Status {
            file = content;
            return cli::ok();
        };
    };
    testsupport::write_file(dir.path() / "plain", "x");
    // "plain" is a regular file, so the folder plain/sub cannot be made. The message names that
    // folder and not the connections file, because the failure comes before any write.
    auto blocked = save_connections_file(dir.path() / "plain" / "sub" / "studio.json", set_to({}));
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().chain(), "failed to create " + (dir.path() / "plain" / "sub").string() + ": Not a directory (os error 20)");

    const fs::path path = dir.path() / "new" / "studio.json";
    // The folder "new" does not exist yet; saving creates it.
    ASSERT_TRUE(save_connections_file(path, set_to({})).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Passwords are written to this file as plain text, so only the owner may read it, and only
    // the owner may enter the folder made for it. The mask drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Makes the following write fail as if the disk were full.
    cli::sys::set_atomic_write_fault([] { return std::optional<std::string>("No space left on device (os error 28)"); });
    LocalConnectionsFile changed;
    changed.groups.push_back({"g", "G", false, 0});
    auto failed = save_connections_file(path, set_to(changed));
    // Cleared before the assertions: ASSERT_FALSE leaves the test when it fails, and a fault still
    // set would then break later writes in the same process.
    cli::sys::set_atomic_write_fault(nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(), "failed to write " + path.string() + ": No space left on device (os error 28)");
    // The file still holds the empty content of the first save, so the failed write has not
    // touched it.
    EXPECT_EQ(testsupport::read_file(path), render_connections_file({}));

    // A change that fails, or a file that does not read, writes nothing.
    auto refused = save_connections_file(path, [](LocalConnectionsFile& file) -> cli::Status {
        file.groups.push_back({"g", "G", false, 0});
        return cli::CliError("no");
    });
    // The change's own error comes back as it is, with no path or prefix added. The group it had
    // already pushed was only in memory and is dropped.
    EXPECT_EQ(refused ? "(saved)" : refused.error().chain(), "no");
    EXPECT_EQ(testsupport::read_file(path), render_connections_file({}));
    testsupport::write_file(path, "{");
    // Saving reads the current file first, so one that does not parse stops the save even though
    // this change would have replaced everything. The broken text stays for its owner to repair.
    auto unreadable = save_connections_file(path, set_to(changed));
    EXPECT_EQ(unreadable ? "(saved)" : unreadable.error().chain(),
              "failed to parse " + path.string() + ": unexpected end of input; expected string literal at line 1 column 1");
    EXPECT_EQ(testsupport::read_file(path), "{");
    // Nothing is left beside the file.
    std::vector<std::string> names;
    // Lists the folder after one good save and three failed ones, so a temporary file left by any
    // of them would show up here.
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"studio.json"});
}

// Threads of one process (the agent's requests) wait for each other like runs do.
TEST(ConnectionsFileOnDisk, ChangesMadeAtOnceAreAllKept) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "studio.json";
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        // The path can be taken by reference because the threads are joined before it goes away.
        // The index has to be copied, as the loop changes it while threads are still running.
        threads.emplace_back([&path, i] {
            auto saved = save_connections_file(path, [i](LocalConnectionsFile& file) -> cli::Status {
                LocalSavedConnection c;
                c.id = "c" + std::to_string(i);
                c.name = c.id;
                c.params.driver = "redis";
                c.params.database = std::string();
                // Appends to the content just read, not to a copy made before the save, so what
                // other threads have written stays in.
                file.connections.push_back(c);
                // Long enough for every other thread to read the file meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return cli::ok();
            });
            EXPECT_TRUE(saved.ok()) << saved.error().chain();
        });
    }
    for (auto& t : threads) t.join();
    auto read = read_connections_file(path);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    // A set counts distinct ids, so a connection lost and another stored twice could not add up to
    // 12 unnoticed.
    std::set<std::string> ids;
    for (const auto& c : read->connections) ids.insert(c.id);
    EXPECT_EQ(ids.size(), 12u);
}

// The identity is driver, host, port and database joined by "|" and decides whether two
// connections are the same. Only ASCII letters are lowered, so HÖST becomes hÖst; a missing
// database leaves its last field empty but keeps the separator.
TEST(ImportIdentity, LowersAsciiOnlyAndReadsSavedConnectionsLikeCandidates) {
    EXPECT_EQ(candidate_identity("Postgres", "LocalHost", 5432, std::string("Shop")), "postgres|localhost|5432|shop");
    EXPECT_EQ(candidate_identity("redis", "127.0.0.1", 6379, std::nullopt), "redis|127.0.0.1|6379|");
    EXPECT_EQ(candidate_identity("PG", "HÖST", 0, std::string("ÉA")), "pg|hÖst|0|Éa");

    struct Case {
        const char* name;
        std::string params;
        std::string identity;
    };
    // A saved connection is brought to the same form as a candidate: a list counts by its first
    // item, an empty list as no database, a null host as empty and a null port as 0. Without these
    // rules an import would add such connections again.
    const Case cases[] = {
        {"string database", R"({"driver":"Postgres","host":"H","port":1,"database":"DB"})", "postgres|h|1|db"},
        {"list database", R"({"driver":"p","host":"h","port":1,"database":["First","second"]})", "p|h|1|first"},
        {"empty list", R"({"driver":"p","host":"h","port":1,"database":[]})", "p|h|1|"},
        {"null host and port", R"({"driver":"p","host":null,"port":null,"database":"d"})", "p||0|d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = parse_connections_file("[" + connection_text(c.params) + "]");
        ASSERT_TRUE(file.ok()) << file.error().chain();
        EXPECT_EQ(saved_identity(file->connections[0].params), c.identity);
    }
}

TEST(ImportGroupSlug, KeepsAsciiLettersAndDigitsAndDashesTheRest) {
    // Each character other than an ASCII letter or digit becomes one dash, and dashes at the ends
    // are then cut off. "  a  b  " turns into "--a--b--" and then "a--b": inner runs are not
    // merged. The two bytes of É count as one character, as does an invalid byte. The last name is
    // split into two literals because the compiler would otherwise read the b as part of the hex
    // escape.
    const std::pair<const char*, const char*> cases[] = {
        {"Demo", "demo"},
        {"My Team 2", "my-team-2"},
        {"  a  b  ", "a--b"},
        {"--x--", "x"},
        {"Café Ω", "caf"},
        {"ÉA", "a"},
        {"aÉb", "a-b"},
        {"é", ""},
        {"!!", ""},
        {"a\xFF"
         "b",
         "a-b"},
    };
    for (const auto& [name, slug] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(group_slug(name), slug);
    }
}

// Builds a candidate whose identity comes from the same host and database as its params. The
// params keep the letter case given, while the identity is lowered. The port is fixed at 5432.
ImportEntry entry(const std::string& host, const std::string& database, const std::string& name = "new name") {
    LocalConnectionParams params;
    params.driver = "postgres";
    params.host = host;
    params.port = 5432;
    params.database = database;
    params.ssh_enabled = false;
    params.save_in_keychain = false;
    return {candidate_identity("postgres", host, 5432, database), name, params};
}

// The file as it stands after the merge, together with the counts and group id reported for it.
struct Merge {
    LocalConnectionsFile file;
    ImportReport report;
};

Merge merge(const std::string& start, const std::vector<ImportEntry>& entries, std::optional<std::string> group,
            bool overwrite) {
    auto file = parse_connections_file(start);
    // An ASSERT cannot be used here, since it returns without a value and this function has to
    // return a Merge.
    EXPECT_TRUE(file.ok()) << file.error().chain();
    int n = 0;
    Merge out{*file, {}};
    // The fixed time and the counter make new ids predictable: groups are named from 1700000000,
    // and connections are conn-1, conn-2 and so on in the order in which they are added.
    out.report = merge_import(out.file, entries, group, overwrite, 1700000000, [&] { return "conn-" + std::to_string(++n); });
    return out;
}

const std::string kSaved = R"({"groups":[{"id":"g-old","name":"Old","sort_order":-5},{"id":"g-x","name":"X","sort_order":-3}],
  "connections":[{"id":"c-old","name":"old","params":{"driver":"postgres","host":"127.0.0.1","port":5432,
  "database":"shop","ssl_mode":"require","ssh_enabled":true,"connection_id":"k"},"group_id":"g-old","sort_order":9}]})";

// No entries are passed, so the group is found or made even when there is nothing to import into
// it.
TEST(ImportMerge, GroupsAreFoundByExactNameOrAppended) {
    struct Case {
        const char* name;
        std::optional<std::string> group;
        std::optional<std::string> id;
        size_t groups;
        std::int32_t last_sort_order;
    };
    // The name is trimmed and then compared exactly: "  Old" finds g-old, while "old" makes a new
    // group. A new one gets the highest sort order plus one, here -3 + 1 = -2. "**" has an empty
    // slug, which leaves two dashes in a row in grp--1700000000.
    const Case cases[] = {
        {"no group", std::nullopt, std::nullopt, 2, -3},
        {"blank group", std::string(" \t "), std::nullopt, 2, -3},
        {"existing, trimmed", std::string("  Old\n"), std::string("g-old"), 2, -3},
        {"case differs", std::string("old"), std::string("grp-old-1700000000"), 3, -2},
        {"no letters or digits", std::string("**"), std::string("grp--1700000000"), 3, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Merge m = merge(kSaved, {}, c.group, false);
        EXPECT_EQ(m.report.group_id, c.id);
        ASSERT_EQ(m.file.groups.size(), c.groups);
        EXPECT_EQ(m.file.groups.back().sort_order, c.last_sort_order);
        EXPECT_FALSE(m.file.groups.back().collapsed);
    }

    Merge first = merge("[]", {}, std::string(" Demo "), false);
    ASSERT_EQ(first.file.groups.size(), 1u);
    // With no groups to follow, the first one starts at 0, and its name is stored trimmed.
    EXPECT_EQ(first.file.groups[0], (LocalConnectionGroup{"grp-demo-1700000000", "Demo", false, 0}));
}

TEST(ImportMerge, NewGroupIdsAndSortOrdersNeverCollide) {
    // Both the plain id and the one ending in -2 are taken, so the new group ends in -3. Groups
    // that differ in name can share a slug and a second, so the id has to be checked against those
    // present.
    Merge m = merge(R"({"groups":[{"id":"grp-a-1700000000","name":"A 1","sort_order":2147483647},
                                  {"id":"grp-a-1700000000-2","name":"A 2"}]})",
                    {}, std::string("A"), false);
    ASSERT_EQ(m.file.groups.size(), 3u);
    EXPECT_EQ(m.file.groups[2].id, "grp-a-1700000000-3");
    // One more than this would overflow the 32-bit sort order, so the new group stops at the top
    // and shares the value of the first.
    EXPECT_EQ(m.file.groups[2].sort_order, 2147483647);

    // The highest order present is the lowest possible number, and the new group still gets that
    // plus one.
    Merge low = merge(R"({"groups":[{"id":"a","name":"a","sort_order":-2147483648}]})", {}, std::string("b"), false);
    EXPECT_EQ(low.file.groups[1].sort_order, -2147483647);
}

TEST(ImportMerge, MatchesAreSkippedOrReplacedInPlaceAndTheRestAppended) {
    // Same server as saved, with its host in other letter case.
    const ImportEntry known = entry("127.0.0.1", "SHOP");
    // The saved database is "shop" and known has "SHOP", which gives the same identity. This one
    // matches nothing saved and is passed twice below, so its second copy can only match the
    // first, added in the same merge.
    const ImportEntry fresh = entry("127.0.0.1", "inventory");

    // The known entry is skipped, the first fresh one imported and its copy skipped: 1 imported, 0
    // updated, 2 skipped.
    Merge skip = merge(kSaved, {known, fresh, fresh}, std::string("New"), false);
    EXPECT_EQ((std::vector<std::uint64_t>{skip.report.imported, skip.report.updated, skip.report.skipped}),
              (std::vector<std::uint64_t>{1, 0, 2}));
    ASSERT_EQ(skip.file.connections.size(), 2u);
    EXPECT_EQ(skip.file.connections[0].group_id, "g-old");  // a skipped one keeps its group
    EXPECT_EQ(skip.file.connections[0].params.ssl_mode, "require");
    EXPECT_EQ(skip.file.connections[1],
              (LocalSavedConnection{"conn-1", "new name", fresh.params, std::string("grp-new-1700000000"), std::nullopt}));

    // With overwrite the two matches count as updates: known replaces c-old, and the second fresh
    // replaces the one just added. That gives 1 imported, 2 updated, 0 skipped, and still only two
    // connections.
    Merge replace = merge(kSaved, {known, fresh, fresh}, std::nullopt, true);
    EXPECT_EQ((std::vector<std::uint64_t>{replace.report.imported, replace.report.updated, replace.report.skipped}),
              (std::vector<std::uint64_t>{1, 2, 0}));
    ASSERT_EQ(replace.file.connections.size(), 2u);
    // A replaced connection keeps its id, its place in the list and its sort order 9. Name, params
    // and group come from the import, so with no group chosen it leaves g-old, and its ssl_mode is
    // gone as well.
    EXPECT_EQ(replace.file.connections[0],
              (LocalSavedConnection{"c-old", "new name", known.params, std::nullopt, 9}));
    // The second copy was written over conn-1 without using up another id.
    EXPECT_EQ(replace.file.connections[1].id, "conn-1");
}

TEST(ImportMerge, SavedListsAndNullsMatchByTheirIdentity) {
    const std::string saved = R"([{"id":"a","name":"a","params":{"driver":"postgres","host":null,"port":null,"database":"d"}},
                                  {"id":"b","name":"b","params":{"driver":"postgres","host":"h","port":5432,"database":["x","y"]}}])";
    ImportEntry empty_host = entry("", "d");
    // entry() builds the identity with port 5432, while the saved connection has a null port that
    // counts as 0. The identity is set anew so that both are "postgres||0|d".
    empty_host.identity = candidate_identity("postgres", "", 0, std::string("d"));
    // The first two match a and b and are skipped. "y" is only the second item of b's list and
    // takes no part in its identity, and "h" with "d" differs from a in host and port, so these
    // two are imported.
    Merge m = merge(saved, {empty_host, entry("h", "x"), entry("h", "y"), entry("h", "d")}, std::nullopt, false);
    EXPECT_EQ(m.report.skipped, 2u);
    EXPECT_EQ(m.report.imported, 2u);
}

}  // namespace
