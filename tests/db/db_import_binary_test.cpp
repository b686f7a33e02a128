// `db import --from-detect` through the real binary: the connections file it
// creates, merges into and leaves alone, and the selection prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "db_local_fixture.hpp"
#include "json.hpp"
#include "pty.hpp"

namespace {

namespace fs = std::filesystem;
using cli::JsonValue;

// Reserves two ports with no listener and has the fake docker report a redis container on the
// first and a postgres container on the second. The tests run the real binary against a
// connections file in the sandbox and compare its output, exit code and the file itself. The order
// of the two containers matters: redis is expected first both in the saved file and in the prompt.
class DbImportPort5432 : public dbtest::LocalDatabases {
protected:
    void SetUp() override {
        dbtest::LocalDatabases::SetUp();
        // GTEST_SKIP in the base SetUp returns only from that function, so without this check the
        // setup would go on although the ports could not be held.
        if (IsSkipped()) return;
        // The ports differ from run to run, so every id, name and message that contains one has to
        // be built from these members and not written out.
        cache_ = dbtest::closed();
        pg_ = dbtest::closed();
        // A postgres container without secrets has no database: it is saved
        // as its "postgres" database.
        docker_.set_ps("r1|redis:7|cache|127.0.0.1:" + cache_ + "->6379/tcp\n" +  //
                       "p1|postgres:16|pg|127.0.0.1:" + pg_ + "->5432/tcp\n");
    }

    // Whole seconds, because the tests compare this with the seconds that a new group's id
    // carries.
    static std::uint64_t now() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    }

    // The file with every connection id replaced by "conn-ID", after
    // checking its form.
    std::string file_with_ids_masked() const {
        std::string text = testsupport::read_file(connections_file());
        // An id that is not "conn-" plus exactly 16 of these characters is left unmasked, so the
        // caller's comparison with the expected text then fails. That is how the form gets
        // checked.
        static const std::regex id(R"("id": "conn-[A-Za-z0-9_-]{16}")");
        return std::regex_replace(text, id, R"("id": "conn-ID")");
    }

    // One connection as the file shows it, indentation included. `port` and `group_id` are pasted
    // in unquoted, so a group id must arrive with its own quotes, as "\"grp-x\"" does.
    std::string connection(const std::string& driver, const std::string& port, const std::string& database,
                           const std::string& group_id) const {
        const std::string name = driver + " 127.0.0.1:" + port + (database.empty() ? "" : "/" + database);
        return "    {\n      \"id\": \"conn-ID\",\n      \"name\": \"" + name +
               "\",\n      \"params\": {\n        \"driver\": \"" + driver +
               "\",\n        \"host\": \"127.0.0.1\",\n        \"port\": " + port +
               ",\n        \"username\": null,\n        \"password\": null,\n        \"database\": \"" + database +
               "\",\n        \"ssl_mode\": null,\n        \"ssh_enabled\": false,\n        \"ssh_connection_id\": null,\n"
               "        \"ssh_host\": null,\n        \"ssh_port\": null,\n        \"ssh_user\": null,\n"
               "        \"ssh_password\": null,\n        \"ssh_key_file\": null,\n        \"ssh_key_passphrase\": null,\n"
               "        \"save_in_keychain\": false,\n        \"connection_id\": null\n      },\n      \"group_id\": " +
               group_id + ",\n      \"sort_order\": null\n    }";
    }

    // Candidate ids are "docker-", the container's name, "-" and the published port.
    std::string cache_id() const { return "docker-cache-" + cache_; }

    std::string cache_;
    std::string pg_;
};

// The iterator's order is unspecified. That does no harm while callers compare with a list of one
// name, which shows that no helper file stayed behind.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Tells a replaced file from one rewritten in place: the content may be equal, but a new file put
// at the same path has another inode.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

TEST_F(DbImportPort5432, CreatesTheFileThenSkipsWhatItHolds) {
    // The run stamps the new group's id with a second the test cannot know, so the clock is read
    // on both sides of it. Both limits are inclusive, since everything may happen within one
    // second.
    const std::uint64_t before = now();
    // The blanks around the name must vanish from both the stored name, "Team A", and the id,
    // which starts with "grp-team-a-".
    auto first = run({"db", "import", "--from-detect", "--all", "--group", "  Team A "});
    const std::uint64_t after = now();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, "imported: 2\nupdated: 0\nskipped: 0\nconnections_file: " + connections_file().string() + "\n");

    std::string text = file_with_ids_masked();
    // The matches point into `text`, so it must stay unchanged for as long as `seconds` is read.
    std::smatch seconds;
    ASSERT_TRUE(std::regex_search(text, seconds, std::regex("grp-team-a-([0-9]+)")));
    const std::uint64_t stamp = std::stoull(seconds[1]);
    EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
    const std::string group = "grp-team-a-" + seconds[1].str();
    // Comparing the raw text and not parsed JSON also fixes the order of the keys, the two-space
    // indent, the explicit nulls and the absence of a final newline.
    EXPECT_EQ(text, "{\n  \"groups\": [\n    {\n      \"id\": \"" + group +
                        "\",\n      \"name\": \"Team A\",\n      \"collapsed\": false,\n      \"sort_order\": 0\n    }\n"
                        "  ],\n  \"connections\": [\n" +
                        connection("redis", cache_, "", "\"" + group + "\"") + ",\n" +
                        connection("postgres", pg_, "postgres", "\"" + group + "\"") + "\n  ]\n}");
    // The file has fields for passwords and key passphrases, so only its owner may read it, and
    // the folder created for it is closed to others too.
    EXPECT_EQ(testsupport::file_mode(connections_file()), 0600u);
    EXPECT_EQ(testsupport::file_mode(connections_file().parent_path()), 0700u);

    // The same candidates again, the group named with other blanks: nothing
    // changes but the file is written anew.
    const std::string bytes = testsupport::read_file(connections_file());
    // Taken before the second run, because equal bytes alone could not show whether the file was
    // written again.
    const ino_t inode = inode_of(connections_file());
    // The trailing tab is trimmed, so the name matches the stored group. The report must then
    // carry the first run's group id, even if the clock has moved on to another second.
    auto again = run({"--output", "json", "db", "import", "--from-detect", "--all", "--group", "Team A\t"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, JsonValue({{"imported", 0},
                                    {"updated", 0},
                                    {"skipped", 2},
                                    {"group_id", group},
                                    {"connections_file", connections_file().string()}})
                                 .dump(2) +
                             "\n");
    EXPECT_EQ(testsupport::read_file(connections_file()), bytes);
    EXPECT_NE(inode_of(connections_file()), inode);
    // The new file took the old one's place without leaving a temporary or lock file beside it.
    EXPECT_EQ(folder_entries(connections_file().parent_path()), std::vector<std::string>{"connections.json"});
}

TEST_F(DbImportPort5432, OverwriteReplacesAMatchInPlace) {
    // The second entry matches the redis candidate although its driver is spelled "Redis" and its
    // database is an empty array. The first has another driver and port and must come through as a
    // bystander.
    const std::string start = R"({"groups":[{"id":"grp-x","name":"X","sort_order":3}],"connections":[
        {"id":"conn-other","name":"other","params":{"driver":"mysql","host":"127.0.0.1","port":1,"database":""}},
        {"id":"conn-keep","name":"old","group_id":"grp-x","sort_order":7,"params":{"driver":"Redis","host":"127.0.0.1",
         "port":)" + cache_ + R"(,"database":[],"ssl_mode":"require","ssh_enabled":true,"ssh_port":22,"connection_id":"k"}}]})";
    fs::create_directories(connections_file().parent_path());
    testsupport::write_file(connections_file(), start);

    // No --group is given, which is why the entry's old group is expected to be cleared below and
    // not kept.
    auto r = run({"db", "import", "--from-detect", "--id", cache_id(), "--overwrite"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "imported: 0\nupdated: 1\nskipped: 0\nconnections_file: " + connections_file().string() + "\n");
    const JsonValue file = JsonValue::parse(testsupport::read_file(connections_file()));
    // Still two entries in the same order: the match was replaced where it stood, neither appended
    // nor moved.
    ASSERT_EQ(file["connections"].size(), 2u);
    EXPECT_EQ(file["connections"][0]["id"], "conn-other");
    const JsonValue& kept = file["connections"][1];
    // An overwrite keeps the id and the sort order. The name, the group and the parameters checked
    // below come from the candidate, so the old SSL and SSH settings must be gone.
    EXPECT_EQ(kept["id"], "conn-keep");
    EXPECT_EQ(kept["sort_order"], 7);
    EXPECT_EQ(kept["group_id"], nullptr);
    EXPECT_EQ(kept["name"], "redis 127.0.0.1:" + cache_);
    EXPECT_EQ(kept["params"]["database"], "");
    EXPECT_EQ(kept["params"]["ssl_mode"], nullptr);
    EXPECT_EQ(kept["params"]["ssh_enabled"], false);
    EXPECT_EQ(kept["params"]["ssh_port"], nullptr);
    EXPECT_EQ(kept["params"]["connection_id"], nullptr);
    // The group stays although no connection refers to it any longer, and the missing "collapsed"
    // is written out as false.
    EXPECT_EQ(file["groups"], JsonValue::parse(R"([{"id":"grp-x","name":"X","collapsed":false,"sort_order":3}])"));
}

TEST_F(DbImportPort5432, NewGroupIdTakesTheFirstFreeSuffix) {
    // Every id the new group could get in the next half minute is taken.
    const std::uint64_t from = now();
    std::string groups;
    // With `from` at 1000, the ids grp-demo-1000 to grp-demo-1029 are taken, so the run collides
    // in whichever of those seconds it starts. The names all differ from "Demo", so none of these
    // groups can be picked as the one asked for.
    for (std::uint64_t t = from; t < from + 30; ++t)
        groups += std::string(groups.empty() ? "" : ",") + R"({"id":"grp-demo-)" + std::to_string(t) +
                  R"(","name":"Other )" + std::to_string(t) + R"(","sort_order":-9})";
    fs::create_directories(connections_file().parent_path());
    // There is no "connections" key at all, and the import must treat that as an empty list.
    testsupport::write_file(connections_file(), R"({"groups":[)" + groups + "]}");

    auto r = run({"--output", "json", "db", "import", "--from-detect", "--id", cache_id(), "--group", "Demo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const JsonValue out = JsonValue::parse(r.out);
    const std::string id = out["group_id"].get<std::string>();
    // The bare id counts as the first, so the suffix starts at 2: with grp-demo-1000 taken, the
    // new group becomes grp-demo-1000-2.
    EXPECT_TRUE(std::regex_match(id, std::regex("grp-demo-[0-9]+-2"))) << id;
    const JsonValue file = JsonValue::parse(testsupport::read_file(connections_file()));
    // The new group goes to the end of the list with a sort order one above the highest present:
    // all the others have -9, so it gets -8.
    EXPECT_EQ(file["groups"].back(), JsonValue::parse(R"({"id":")" + id + R"(","name":"Demo","collapsed":false,"sort_order":-8})"));
    EXPECT_EQ(file["connections"][0]["group_id"], id);
}

TEST_F(DbImportPort5432, BareArrayIsReadAndWrittenBackAsAnObject) {
    fs::create_directories(connections_file().parent_path());
    // The root is a plain array of connections, and "unknown" and "extra" are keys the program
    // does not keep. "REDIS" still matches the redis candidate.
    testsupport::write_file(connections_file(),
                            R"([{"id":"conn-old","name":"mine","unknown":{"a":[1]},"params":{"driver":"REDIS",)"
                            R"("host":"127.0.0.1","port":)" + cache_ + R"(,"database":"","extra":true}}])");
    // Naming the same candidate twice selects it once, so the report says one skipped and not two.
    auto r = run({"db", "import", "--from-detect", "--id", cache_id(), "--id", cache_id()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "imported: 0\nupdated: 0\nskipped: 1\nconnections_file: " + connections_file().string() + "\n");
    // Even when its only candidate is skipped, the run rewrites the file in its own form: the root
    // becomes an object and the two foreign keys are dropped. Flags the entry never had are
    // written as null, whereas a newly imported connection gets false.
    EXPECT_EQ(testsupport::read_file(connections_file()),
              "{\n  \"groups\": [],\n  \"connections\": [\n    {\n      \"id\": \"conn-old\",\n      \"name\": \"mine\",\n"
              "      \"params\": {\n        \"driver\": \"REDIS\",\n        \"host\": \"127.0.0.1\",\n        \"port\": " +
                  cache_ +
                  ",\n        \"username\": null,\n        \"password\": null,\n        \"database\": \"\",\n"
                  "        \"ssl_mode\": null,\n        \"ssh_enabled\": null,\n        \"ssh_connection_id\": null,\n"
                  "        \"ssh_host\": null,\n        \"ssh_port\": null,\n        \"ssh_user\": null,\n"
                  "        \"ssh_password\": null,\n        \"ssh_key_file\": null,\n        \"ssh_key_passphrase\": null,\n"
                  "        \"save_in_keychain\": null,\n        \"connection_id\": null\n      },\n"
                  "      \"group_id\": null,\n      \"sort_order\": null\n    }\n  ]\n}");
}

TEST_F(DbImportPort5432, FilesItCannotReadAreLeftAsTheyAre) {
    const std::string path = connections_file().string();
    struct Case {
        const char* name;
        std::string content;
        std::string cause;
    };
    // Positions count from 1 and point at the last character read. In the repeated key, column 38
    // is the closing quote of the second "groups"; in the port case, column 61 is the last digit
    // of 70000, which exceeds the 16-bit maximum of 65535. Bytes that are not UTF-8 count as a
    // failure to read, not to parse.
    const Case cases[] = {
        {"empty", "", "failed to parse " + path + ": unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"byte-order mark", "\xEF\xBB\xBF[]", "failed to parse " + path + ": expected value at line 1 column 1"},
        {"a key twice", R"({"groups":[],"connections":[],"groups":[]})",
         "failed to parse " + path + ": duplicate field `groups` at line 1 column 38"},
        {"trailing text", "[]\n[]", "failed to parse " + path + ": trailing characters at line 2 column 1"},
        {"port 70000", R"([{"id":"c","name":"n","params":{"driver":"redis","port":70000,"database":""}}])",
         "failed to parse " + path + ": invalid value: integer `70000`, expected u16 at line 1 column 61"},
        {"not UTF-8", "[\"\xC0\"]", "failed to read " + path + ": stream did not contain valid UTF-8"},
    };
    fs::create_directories(connections_file().parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(connections_file(), c.content);
        auto r = run({"db", "import", "--from-detect", "--all"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + c.cause + "\n");
        // A file that could not be understood must survive byte for byte, as writing a fresh one
        // over it would lose the user's connections.
        EXPECT_EQ(testsupport::read_file(connections_file()), c.content);
    }

    // A link that cannot be followed is no missing file: nothing is written.
    fs::remove(connections_file());
    // The link's target is its own name, relative to its own folder, so following it goes round in
    // circles until the system gives up with ELOOP, number 40 on Linux.
    fs::create_symlink(connections_file().filename(), connections_file());
    auto loop = run({"db", "import", "--from-detect", "--all"});
    EXPECT_EQ(loop.exit_code, 1);
    EXPECT_EQ(loop.err, "error: failed to read " + path + ": Too many levels of symbolic links (os error 40)\n");
    // is_symlink looks at the link itself and does not follow it, so it works on this loop.
    EXPECT_TRUE(fs::is_symlink(connections_file()));
    EXPECT_EQ(folder_entries(connections_file().parent_path()), std::vector<std::string>{"connections.json"});
}

TEST_F(DbImportPort5432, LinkedFileIsWrittenThrough) {
    const fs::path target = sandbox_.home() / "elsewhere" / "real.json";
    fs::create_directories(target.parent_path());
    testsupport::write_file(target, "[]");
    // Starts out readable by everyone, so that 0600 afterwards shows the import tightened the mode
    // of the link's target.
    fs::permissions(target, fs::perms(0644));
    fs::create_directories(connections_file().parent_path());
    fs::create_symlink(target, connections_file());

    auto r = run({"db", "import", "--from-detect", "--id", cache_id()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Replacing the path itself would have turned the link into an ordinary file and left the
    // target stale.
    EXPECT_TRUE(fs::is_symlink(connections_file()));
    EXPECT_EQ(testsupport::file_mode(target), 0600u);
    EXPECT_EQ(JsonValue::parse(testsupport::read_file(target))["connections"].size(), 1u);
    // Any helper file would have been left next to the real file, so that is the folder to look
    // in.
    EXPECT_EQ(folder_entries(target.parent_path()), std::vector<std::string>{"real.json"});
}

TEST_F(DbImportPort5432, RefusalsTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case ends with nothing selected, for a different reason. The third one's id has the
    // right name and port but in capitals, which shows that ids are matched with regard to case.
    const Case cases[] = {
        {{"db", "import", "--all"}, "error: `olvy db import` currently supports only `--from-detect` mode\n"},
        {{"db", "import", "--from-detect", "--non-interactive"}, "error: no candidates selected for import\n"},
        {{"db", "import", "--from-detect", "--id", "DOCKER-CACHE-" + cache_}, "error: no candidates selected for import\n"},
        // Standard error is a pipe here, so there is no prompt to show.
        {{"db", "import", "--from-detect"},
         "error: failed to read interactive selection: failed to show prompt: standard error is not a terminal\n"},
    };
    for (const Case& c : cases) {
        // The last argument differs from case to case, so it serves as the label in a failure
        // message.
        SCOPED_TRACE(c.args.back());
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Not even the folder may exist: a refused import must not prepare a place for a file it
        // will not write.
        EXPECT_FALSE(fs::exists(connections_file().parent_path()));
    }
    // Without --from-detect nothing was even discovered.
    EXPECT_EQ(docker_.invocations().size(), 3u);
}

TEST_F(DbImportPort5432, PromptTicksCandidatesOrIsCancelled) {
    const std::string mysql = dbtest::closed();
    // Replaces the list from SetUp and adds a third candidate, so that the test can pass over the
    // one in the middle.
    docker_.set_ps("r1|redis:7|cache|127.0.0.1:" + cache_ + "->6379/tcp\n" +  //
                   "p1|postgres:16|pg|127.0.0.1:" + pg_ + "->5432/tcp\n" +   //
                   "m1|mysql:8|store|127.0.0.1:" + mysql + "->3306/tcp\n");
    testsupport::PtyOptions pty;
    // The session needs the same environment as run(), or it would miss the fake docker and the
    // sandbox's connections file.
    pty.env = options_.env;
    pty.unset_env = options_.unset_env;

    {
        testsupport::PtySession session(sandbox_, testsupport::olvy_binary(), {"db", "import", "--from-detect"}, pty);
        ASSERT_TRUE(session.wait_for("Select local databases to import"));
        // The mysql candidate is the last in the list, so once it shows, the rows the keys move
        // over have been drawn.
        ASSERT_TRUE(session.wait_for("127.0.0.1:" + mysql + " [mysql] (docker-store-" + mysql + ")"));
        // Ticks the first row, moves down two and ticks the third. Postgres in between stays
        // unticked and must be absent from the file.
        session.send(" ");
        session.send(testsupport::keys::kDown);
        session.send(testsupport::keys::kDown);
        session.send(" ");
        session.send(testsupport::keys::kEnter);
        ASSERT_TRUE(session.wait_for("imported: 2"));
        EXPECT_EQ(session.wait_exit(), 0);
        const JsonValue file = JsonValue::parse(testsupport::read_file(connections_file()));
        ASSERT_EQ(file["connections"].size(), 2u);
        EXPECT_EQ(file["connections"][0]["name"], "redis 127.0.0.1:" + cache_);
        EXPECT_EQ(file["connections"][1]["name"], "mysql 127.0.0.1:" + mysql);
    }
    const std::string bytes = testsupport::read_file(connections_file());
    {
        testsupport::PtySession session(sandbox_, testsupport::olvy_binary(), {"db", "import", "--from-detect"}, pty);
        ASSERT_TRUE(session.wait_for("Select local databases to import"));
        // Something is ticked before Escape, to show that cancelling discards the ticks and ends
        // like an empty selection.
        session.send(" ");
        session.send(testsupport::keys::kEscape);
        ASSERT_TRUE(session.wait_for("error: no candidates selected for import"));
        EXPECT_EQ(session.wait_exit(), 1);
        // The prompt reads single keys and so changes the terminal's mode. It must be put back on
        // the cancelled path as well.
        EXPECT_TRUE(session.terminal_cooked());
    }
    EXPECT_EQ(testsupport::read_file(connections_file()), bytes);
}

// A terminal a crashed program left non-blocking: the picker waits for the
// keys as on any other.
TEST_F(DbImportPort5432, ThePromptWaitsForKeysOnANonBlockingTerminal) {
    testsupport::PtyOptions pty;
    pty.env = options_.env;
    pty.unset_env = options_.unset_env;
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        // Without this the second pass would find the redis entry from the first and report it as
        // skipped. Removing a file that does not exist, as on the first pass, is no error.
        fs::remove(connections_file());
        pty.nonblocking = nonblocking;
        testsupport::PtySession session(sandbox_, testsupport::olvy_binary(), {"db", "import", "--from-detect"}, pty);
        ASSERT_TRUE(session.wait_for("Select local databases to import")) << session.plain_output();
        ASSERT_TRUE(session.wait_for("(docker-pg-" + pg_ + ")")) << session.plain_output();
        // The cursor starts on the first row, so this single tick selects redis, the entry checked
        // below.
        session.send(" ");
        session.send(testsupport::keys::kEnter);
        EXPECT_TRUE(session.wait_for("imported: 1")) << session.plain_output();
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_TRUE(session.terminal_cooked());
        const JsonValue file = JsonValue::parse(testsupport::read_file(connections_file()));
        ASSERT_EQ(file["connections"].size(), 1u);
        EXPECT_EQ(file["connections"][0]["name"], "redis 127.0.0.1:" + cache_);
    }
}

// Twelve runs at once, each importing a server of its own: each says it
// imported one, and the file holds all twelve, however their reads and
// writes interleave.
TEST_F(DbImportPort5432, TwelveRunsAtOnceKeepAllTwelve) {
    // Ports 20200 to 20211, with candidate ids from docker-cache0-20200 to docker-cache11-20211.
    const dbtest::Containers servers = dbtest::redis_containers(20200, 12);
    docker_.set_ps(servers.ps);
    std::vector<std::unique_ptr<testsupport::LiveRun>> runs;
    // All the runs are started before any is waited for. Waiting inside this loop would run them
    // one after another and test nothing about concurrent writes.
    for (const std::string& id : servers.ids)
        runs.push_back(std::make_unique<testsupport::LiveRun>(
            sandbox_,
            std::vector<std::string>{"--output", "json", "db", "import", "--from-detect", "--id", id, "--group", "Team"},
            options_));
    // A set, so that equal ids collapse: a size of 1 at the end means that every run reported the
    // same group.
    std::set<std::string> group_ids;
    for (auto& run : runs) {
        testsupport::RunResult r = run->wait(std::chrono::seconds(60));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto report = JsonValue::parse(r.out);
        EXPECT_EQ(report["imported"], 1) << r.out;
        EXPECT_EQ(report["skipped"], 0) << r.out;
        group_ids.insert(report["group_id"].get<std::string>());
    }
    auto saved = JsonValue::parse(testsupport::read_file(connections_file()));
    std::vector<int> ports;
    for (const auto& c : saved["connections"]) ports.push_back(c["params"]["port"].get<int>());
    // The order in the file depends on which run wrote first, so only the sorted ports can be
    // compared. An update lost to another run would show up as a missing port.
    std::sort(ports.begin(), ports.end());
    std::vector<int> expected(12);
    for (int i = 0; i < 12; ++i) expected[i] = 20200 + i;
    EXPECT_EQ(ports, expected);
    // The group the first run made is the one the others found.
    EXPECT_EQ(saved["groups"].size(), 1u);
    EXPECT_EQ(group_ids.size(), 1u);
    EXPECT_EQ(folder_entries(connections_file().parent_path()), std::vector<std::string>{"connections.json"});
}

}  // namespace
