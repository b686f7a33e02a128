// The studio's rules that need no running services: how `up` reads its
// options and environment, the state file, whose processes count as ours,
// and what the UI host answers to each request.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>

#include "commands/studio/run.hpp"
#include "commands/studio/state.hpp"
#include "commands/studio/ui_server.hpp"
#include "run.hpp"
#include "scoped_env.hpp"
#include "sys/process.hpp"
#include "sys/socket_server.hpp"

namespace fs = std::filesystem;
namespace studio = cli::commands::studio;
namespace ui_server = cli::commands::studio_ui_server;
using testsupport::ScopedEnv;

namespace {

// A complete record whose fields agree one for one with kSampleText below. The tests compare the
// two in both directions, so a change to either needs the same change in the other.
studio::StudioState sample_state() {
    studio::StudioState s;
    s.host = "127.0.0.1";
    s.ui_port = 41001;
    s.server_port = 41002;
    s.agent_port = 41003;
    s.ui_pid = 101;
    s.server_pid = 102;
    // The largest 32-bit value, which must survive writing and reading; one more is refused
    // further down.
    s.agent_pid = 4294967295u;
    s.agent_token = "tok";
    // Zero means the token has no end, so the expiry shown to the UI is null.
    s.token_ttl = 0;
    s.started_at_epoch = 1700000000;
    s.connections_file = "/home/u/.olvy/studio.json";
    return s;
}

// Compared byte for byte with what is written: key order, two-space indentation and the missing
// final line feed all count.
const char* const kSampleText = R"({
  "host": "127.0.0.1",
  "ui_port": 41001,
  "server_port": 41002,
  "agent_port": 41003,
  "ui_pid": 101,
  "server_pid": 102,
  "agent_pid": 4294967295,
  "agent_token": "tok",
  "token_ttl": 0,
  "started_at_epoch": 1700000000,
  "connections_file": "/home/u/.olvy/studio.json"
})";

}  // namespace

TEST(StudioUp, EnvironmentValues) {
    ScopedEnv env;
    // Blanks around the number, one plus sign and leading zeros are accepted, so "0080" gives 80.
    // Anything else, including an empty value or 65536, gives no value and no error.
    const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
        {"abc", std::nullopt}, {" 5000 ", 5000}, {"+80", 80},           {"+", std::nullopt}, {"65536", std::nullopt},
        {"-1", std::nullopt},  {"", std::nullopt}, {"0", 0},             {"0080", 80},        {"1 2", std::nullopt},
    };
    for (const auto& [value, want] : ports) {
        env.set("OLVY_STUDIO_UI_PORT", value);
        EXPECT_EQ(studio::env_u16("OLVY_STUDIO_UI_PORT"), want) << value;
    }
    // The first three bytes are an em space in UTF-8, so trimming covers Unicode blanks and not
    // just ASCII ones.
    env.set("OLVY_STUDIO_UI_HOST", "\xe2\x80\x83 localhost\t");
    EXPECT_EQ(studio::env_string("OLVY_STUDIO_UI_HOST"), std::optional<std::string>("localhost"));
    // A value that is not UTF-8 is treated like an unset variable.
    env.set("OLVY_STUDIO_UI_HOST", "\xff");
    EXPECT_EQ(studio::env_string("OLVY_STUDIO_UI_HOST"), std::nullopt);
    env.unset("OLVY_STUDIO_UI_HOST");
    EXPECT_EQ(studio::env_string("OLVY_STUDIO_UI_HOST"), std::nullopt);

    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true}, {" LOCALHOST ", true}, {"localhost.", false}, {"127.0.0.2", false},
        {"::1", false},      {"0.0.0.0", false},    {"", false},
    };
    for (const auto& [host, want] : hosts) EXPECT_EQ(studio::is_localhost_host(host), want) << host;
}

TEST(StudioUp, HostChecksInOrder) {
    struct Row {
        std::optional<std::string> option;
        // Null leaves the variable unset, which differs from setting it to an empty string.
        const char* ui_env;
        const char* server_env;
        const char* agent_env;
        std::string want;  // the host, or the error
    };
    const Row rows[] = {
        {std::nullopt, nullptr, nullptr, nullptr, "127.0.0.1"},
        {"LOCALHOST", nullptr, nullptr, nullptr, "LOCALHOST"},
        {" 127.0.0.1", nullptr, nullptr, nullptr, " 127.0.0.1"},
        {std::nullopt, " localhost ", nullptr, nullptr, "localhost"},
        {"localhost", "example.com", nullptr, nullptr, "localhost"},
        {"0.0.0.0", nullptr, "example.com", nullptr, "invalid host: ui host must be localhost only"},
        {std::nullopt, nullptr, "example.com", "10.0.0.1", "invalid host: server host must be localhost only"},
        {std::nullopt, nullptr, nullptr, "10.0.0.1", "invalid host: db agent host must be localhost only"},
        {std::nullopt, nullptr, "localhost", nullptr, "host mismatch: ui/server/agent hosts must match and be localhost"},
        {"localhost", nullptr, "127.0.0.1", nullptr, "host mismatch: ui/server/agent hosts must match and be localhost"},
        {"Localhost", nullptr, nullptr, "localhost", "host mismatch: ui/server/agent hosts must match and be localhost"},
    };
    for (const auto& row : rows) {
        ScopedEnv env;
        const std::pair<const char*, const char*> vars[] = {{"OLVY_STUDIO_UI_HOST", row.ui_env},
                                                            {"OLVY_STUDIO_SERVER_HOST", row.server_env},
                                                            {"OLVY_STUDIO_DB_AGENT_HOST", row.agent_env}};
        // Unset explicitly, or a value from the surrounding environment could change a row.
        for (const auto& [name, value] : vars) value ? env.set(name, value) : env.unset(name);
        auto got = studio::resolve_host(row.option);
        EXPECT_EQ(got ? got.value() : got.error().chain(), row.want) << row.option.value_or("(none)");
    }
}

TEST(StudioUp, BrowserSwitchAndToken) {
    ScopedEnv env;
    // With the variable gone, the argument alone decides: true is the switch that keeps the
    // browser closed.
    env.unset("OLVY_STUDIO_OPEN_BROWSER");
    EXPECT_TRUE(studio::should_open_browser(false));
    EXPECT_FALSE(studio::should_open_browser(true));
    // The browser stays closed for four whole words, compared after trimming and without case.
    // Everything else opens it, including an empty value and "falsey", which merely starts like
    // one of them.
    const std::pair<const char*, bool> rows[] = {
        {" FALSE ", false}, {"0", false}, {"no", false}, {"Off", false}, {"", true}, {"yes", true}, {"falsey", true},
    };
    for (const auto& [value, open] : rows) {
        env.set("OLVY_STUDIO_OPEN_BROWSER", value);
        EXPECT_EQ(studio::should_open_browser(false), open) << value;
    }

    const std::string a = studio::generate_token(), b = studio::generate_token();
    EXPECT_EQ(a.size(), 32u);
    // The URL-safe Base64 alphabet without the padding sign, so a token needs no escaping in JSON
    // or in a URL.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_GT(studio::current_epoch(), 1700000000u);
}

TEST(StudioUp, PortChoiceSkipsTakenReservedAndZero) {
    // Port 0 asks the system for a free port. The listener has to stay alive to the end of the
    // test, since it is what keeps `busy` taken.
    auto taken = cli::sys::socket_server::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(taken);
    const std::uint16_t busy = taken.value().port();
    std::set<std::uint16_t> reserved;
    // The search goes upwards from the preferred port and enters its choice in `reserved`.
    auto first = studio::choose_port("127.0.0.1", busy, reserved);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_GT(first.value(), busy);
    EXPECT_EQ(reserved.count(first.value()), 1u);
    // Nothing listens on the first choice yet, so a bind would succeed there. Only the reservation
    // keeps a second service from being given the same port.
    auto second = studio::choose_port("127.0.0.1", first.value(), reserved);
    ASSERT_TRUE(second);
    EXPECT_NE(second.value(), first.value());

    std::set<std::uint16_t> none;
    // Port 0 would bind successfully, but to a number the caller does not know, so it must never
    // be the answer.
    auto zero = studio::choose_port("127.0.0.1", 0, none);
    ASSERT_TRUE(zero);
    EXPECT_NE(zero.value(), 0);

    // At the top every try is 65535.
    auto top = cli::sys::socket_server::Listener::bind("127.0.0.1", 65535);
    // When something else holds the port, the last case is skipped; everything above has already
    // been checked.
    if (!top) GTEST_SKIP() << "65535 is in use here";
    std::set<std::uint16_t> empty;
    // The search stays at the highest port and does not wrap round to 0, so it ends in an error
    // naming the preferred port.
    auto full = studio::choose_port("127.0.0.1", 65535, empty);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().chain(), "failed to find a free localhost port near 65535");
}

TEST(StudioUp, SourceTreeLookup) {
    testsupport::TempDir dir(testsupport::trees_base());
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root / "studio" / "ui");
    fs::create_directories(root / "deep" / "er");
    ScopedEnv env;
    // Cleared at the start, because the first server lookup below expects that neither the
    // variable nor a built binary offers one.
    env.unset("OLVY_STUDIO_SERVER_BIN");

    // The current folder belongs to the whole process. The lookups run first and are judged after
    // the switch back, so a failing ASSERT cannot leave later tests inside a temporary folder.
    const fs::path before = fs::current_path();
    fs::current_path(root / "deep" / "er");
    env.set("OLVY_STUDIO_REPO_ROOT", (dir.path() / "elsewhere").string());  // no studio/ there: ignored
    // Starts in tree/deep/er and climbs: neither `er` nor `deep` holds a studio/ folder, but
    // `tree` does.
    auto found = studio::resolve_repo_root();
    fs::current_path(dir.path());
    // Started one level above the tree. The search goes towards the root and does not look into
    // subfolders, so `tree` is not found from here.
    auto missing = studio::resolve_repo_root();
    env.set("OLVY_STUDIO_REPO_ROOT", root.string());
    // The current folder is still outside the tree, so this answer can come only from the
    // variable.
    auto from_env = studio::resolve_repo_root();
    fs::current_path(before);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value().root, root);
    // Above the temporary folder the machine may hold a studio/ of its own:
    // then that is the nearest one, used or refused.
    std::optional<fs::path> outside;
    // Climbs the way the lookup does, from the canonical path. The loop header has no end
    // condition: it stops at the first studio/ or at the root, whose parent is itself.
    for (fs::path up = fs::canonical(dir.path());; up = up.parent_path()) {
        std::error_code ec;
        // The overload with an error code returns false for a folder that cannot be examined,
        // where the other would throw.
        if (fs::exists(up / "studio", ec)) outside = up;
        if (outside || up == up.parent_path()) break;
    }
    if (outside && missing) {
        EXPECT_EQ(missing.value().root, *outside);
    } else if (outside) {
        // Only the start is compared, because the reason for the refusal depends on the machine.
        EXPECT_EQ(missing.error().chain().rfind("refusing the studio tree `" + outside->string() + "`: ", 0), 0u)
            << missing.error().chain();
    } else {
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().chain(), "unable to resolve repository root containing `studio/`");
    }
    EXPECT_EQ(from_env.value().root, root);

    // The tree has studio/ui but no dist entry yet, so the error tells the user what to build.
    EXPECT_EQ(studio::resolve_ui_dir(root).error().chain(),
              "studio ui dist not found; run `bun run build` in studio/ui first");
    testsupport::write_file(root / "studio" / "ui" / "dist", "");  // any kind of entry
    EXPECT_EQ(studio::resolve_ui_dir(root).value(), root / "studio" / "ui" / "dist");

    EXPECT_EQ(studio::resolve_server_bin(root).error().chain(),
              "studio server binary not found; run `make build` in studio/server first");
    const fs::path built = root / "studio" / "server" / "target" / "debug" / "olvy-studio-server";
    fs::create_directories(built.parent_path());
    testsupport::write_file(built, "");
    // A variable naming a path that does not exist is passed over in favour of the built binary,
    // and is not an error.
    env.set("OLVY_STUDIO_SERVER_BIN", (dir.path() / "nowhere").string());
    EXPECT_EQ(studio::resolve_server_bin(root).value(), built);
    // An existing path wins over the built binary. `deep` is a folder, so existence is all that
    // this lookup asks for.
    env.set("OLVY_STUDIO_SERVER_BIN", (root / "deep").string());
    EXPECT_EQ(studio::resolve_server_bin(root).value(), root / "deep");

    env.set("OLVY_STUDIO_CONNECTIONS_FILE", "  /c/studio.json ");
    EXPECT_EQ(studio::connections_file_path(), fs::path("/c/studio.json"));
    // A blank value counts as unset, so the path falls back to the home folder, and without HOME
    // to one relative to the current folder.
    env.set("OLVY_STUDIO_CONNECTIONS_FILE", " ");
    env.set("HOME", "/h");
    EXPECT_EQ(studio::connections_file_path(), fs::path("/h/.olvy/studio.json"));
    env.unset("HOME");
    EXPECT_EQ(studio::connections_file_path(), fs::path(".olvy/studio.json"));
}

TEST(StudioState, FileLayoutAndStrictReading) {
    EXPECT_EQ(studio::state_text(sample_state()), kSampleText);
    auto back = studio::parse_state(kSampleText);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back.value(), sample_state());

    // An array is read by position, in the key order of kSampleText: the three ports are 1 to 3,
    // the three process ids 4 to 6, the lifetime 7 and the start time 8.
    auto positional = studio::parse_state(
        R"(["localhost",1,2,3,4,5,6,"t",7,8,"f"])");
    ASSERT_TRUE(positional) << positional.error().chain();
    EXPECT_EQ(positional.value().host, "localhost");
    EXPECT_EQ(positional.value().connections_file, "f");

    std::string extra = kSampleText;
    // Position 1 is just after the opening brace. A key the record does not know is ignored, even
    // when its value is nested.
    extra.insert(1, R"("note": [1, {"x": null}],)");
    EXPECT_TRUE(studio::parse_state(extra));

    // Makes a copy of the sample with one change. If `from` is not found, replace throws on the
    // invalid position, so a row that no longer fits the sample cannot pass unnoticed with
    // unchanged text.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string text = kSampleText;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // In order: a missing key, a repeated key, a port past 16 bits, a negative id, an id past 32
    // bits, a fraction, null for a string, text after the object, and an array one element short.
    const std::string refused[] = {
        replaced(",\n  \"connections_file\": \"/home/u/.olvy/studio.json\"", ""),
        replaced("\"ui_port\": 41001", "\"ui_port\": 41001, \"ui_port\": 41001"),
        replaced("41001", "65536"),
        replaced("\"ui_pid\": 101", "\"ui_pid\": -1"),
        replaced("4294967295", "4294967296"),
        replaced("\"token_ttl\": 0", "\"token_ttl\": 1.5"),
        replaced("\"tok\"", "null"),
        std::string(kSampleText) + "x",
        R"(["localhost",1,2,3,4,5,6,"t",7,8])",
    };
    for (const auto& text : refused) EXPECT_FALSE(studio::parse_state(text)) << text;

    const std::uint64_t max = UINT64_MAX;
    // A lifetime of 0 yields no expiry at all, rather than one equal to the start.
    EXPECT_EQ(studio::expires_at(100, 0), std::nullopt);
    EXPECT_EQ(studio::expires_at(100, 3600), std::optional<std::uint64_t>(3700));
    // The sum stops at the maximum. Plain unsigned addition would wrap max - 1 + 2 round to 0 and
    // make a fresh token look long expired.
    EXPECT_EQ(studio::expires_at(max - 1, 2), std::optional<std::uint64_t>(max));
    EXPECT_EQ(studio::expires_at(max, max), std::optional<std::uint64_t>(max));
}

// The location is looked up afresh at each call: the state variable first, then the XDG
// configuration folder, and the temporary folder when neither that nor HOME is set. Writing and
// reading go through the same path.
TEST(StudioState, OnePathWrittenPrivately) {
    testsupport::TempDir dir;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
    env.set("TMPDIR", (dir.path() / "tmp").string());
    env.set("OLVY_STUDIO_STATE_PATH", "");  // empty counts as unset
    EXPECT_EQ(studio::state_path(), dir.path() / "config" / "olvy" / "studio-state.json");
    env.unset("OLVY_STUDIO_STATE_PATH");
    EXPECT_EQ(studio::state_path(), dir.path() / "config" / "olvy" / "studio-state.json");
    env.unset("XDG_CONFIG_HOME");
    env.unset("HOME");
    EXPECT_EQ(studio::state_path(), dir.path() / "tmp" / "olvy" / "studio-state.json");
    // Unlike the connections file, this path is not trimmed. The leading blank is kept as part of
    // the name.
    env.set("OLVY_STUDIO_STATE_PATH", " " + (dir.path() / "s.json").string());
    EXPECT_EQ(studio::state_path(), fs::path(" " + (dir.path() / "s.json").string()));

    // Two folder levels are missing, and write_state has to create both.
    const fs::path path = dir.path() / "new" / "deeper" / "state.json";
    env.set("OLVY_STUDIO_STATE_PATH", path.string());
    ASSERT_TRUE(studio::write_state(sample_state()));
    EXPECT_EQ(testsupport::read_file(path), kSampleText);
    // The file holds the agent's token, so only its owner may read it, and the folder created for
    // it is closed to others too.
    EXPECT_EQ(testsupport::file_mode(path), 0600u);
    EXPECT_EQ(testsupport::file_mode(path.parent_path()), 0700u);
    EXPECT_EQ(studio::read_state().value(), sample_state());

    testsupport::write_file(dir.path() / "file", "");
    // A plain file stands where the folder should be, so creating the folder fails before anything
    // is written.
    env.set("OLVY_STUDIO_STATE_PATH", (dir.path() / "file" / "state.json").string());
    auto blocked = studio::write_state(sample_state());
    ASSERT_FALSE(blocked);
    // message() is the outermost text alone; the chain would add the system's reason.
    EXPECT_EQ(blocked.error().message(), "failed to create " + (dir.path() / "file").string());
    auto unread = studio::read_state();
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().message(), "failed to read " + (dir.path() / "file" / "state.json").string());
    // Valid JSON, but without the record's keys, so reading the file succeeds and decoding it
    // fails.
    testsupport::write_file(dir.path() / "bad.json", "{}");
    env.set("OLVY_STUDIO_STATE_PATH", (dir.path() / "bad.json").string());
    EXPECT_EQ(studio::read_state().error().message(), "failed to decode " + (dir.path() / "bad.json").string());
}

// A recorded id is only ours when the process still is the service that
// was started: none of these may be taken for one, nor signalled.
TEST(StudioState, RecordedIdsThatAreNotOurs) {
    // Leads its session, like a service, and was started just now: the
    // clock names nothing.
    auto sleeper = cli::sys::process::spawn_detached("sleep", {"30"});
    ASSERT_TRUE(sleeper);
    const auto pid = static_cast<std::uint32_t>(sleeper.value());
    const std::uint64_t now = studio::current_epoch();
    // 0 and the two values above the signed range are no process ids: as signed numbers they
    // become 0, -1 and a large negative one, and kill would take 0 for the caller's own group and
    // -1 for every process it may signal. The last three are live processes that are not the
    // studio's.
    const std::uint32_t rows[] = {0, 4294967295u, 2147483648u, static_cast<std::uint32_t>(::getpid()), 1, pid};
    for (std::uint32_t row : rows) {
        studio::StudioState s = sample_state();
        // All three services get the same id, so each service's own test has to refuse it.
        s.ui_pid = s.server_pid = s.agent_pid = row;
        s.started_at_epoch = now;
        for (auto service : {studio::Service::Ui, studio::Service::Server, studio::Service::Agent}) {
            EXPECT_FALSE(studio::is_pid_running(s, service)) << row;
            // Must do nothing for these rows. A signal sent to our own id would hit the test
            // program itself.
            studio::stop_pid(s, service);
        }
    }
    // Shows that the sleeper was spared by stop_pid, and that it was refused above while still
    // alive.
    EXPECT_TRUE(cli::sys::process::is_running(sleeper.value()));
    cli::sys::process::kill_and_reap(sleeper.value());

    // The server is known by what `up` put in its environment.
    const studio::StudioState s = sample_state();
    cli::sys::process::DetachedOptions options;
    // The record checked below uses the same port and connections file, since both are taken from
    // `s`.
    options.env = studio::server_environment(s.server_port, s.connections_file);
    auto server = cli::sys::process::spawn_detached("sleep", {"30"}, options);
    ASSERT_TRUE(server);
    // The spawn returns once the child has begun its exec, a moment before
    // the kernel shows the new environment.
    const fs::path environment_file = "/proc/" + std::to_string(server.value()) + "/environ";
    // Waits at most 2000 times 5 ms, about ten seconds. If the environment is still empty then,
    // the loop just ends and the server check below fails.
    for (int i = 0; i < 2000 && testsupport::read_file(environment_file).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    studio::StudioState recorded = s;
    recorded.ui_pid = recorded.server_pid = recorded.agent_pid = static_cast<std::uint32_t>(server.value());
    // The command is still `sleep`, so nothing marks it as the UI host or the agent; the
    // environment speaks for the server alone.
    EXPECT_FALSE(studio::is_pid_running(recorded, studio::Service::Ui));
    EXPECT_FALSE(studio::is_pid_running(recorded, studio::Service::Agent));
    // Accepted although the recorded start time is the sample's and not that of this process, so
    // the environment is what counts here.
    EXPECT_TRUE(studio::is_pid_running(recorded, studio::Service::Server));
    recorded.connections_file += ".other";
    EXPECT_FALSE(studio::is_pid_running(recorded, studio::Service::Server));
    // Restored first, so that the next refusal is due to the port alone: 41003 where the process
    // was given 41002.
    recorded.connections_file = s.connections_file;
    recorded.server_port = static_cast<std::uint16_t>(s.server_port + 1);
    EXPECT_FALSE(studio::is_pid_running(recorded, studio::Service::Server));
    cli::sys::process::kill_and_reap(server.value());
}

// Builds a small site in a temporary folder, together with things just outside it that must not be
// served. Each test gets a fresh fixture, and chooses through one of the three callbacks what the
// lookup of the client's owner will answer.
class UiHostAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        ui = dir.path() / "dist";
        fs::create_directories(ui / "sub");
        fs::create_directories(ui / "bare");
        // A sibling whose name begins with `dist`: comparing paths as plain text would take it for
        // part of the site.
        fs::create_directories(dir.path() / "dist2");
        testsupport::write_file(ui / "index.html", "<root/>");
        testsupport::write_file(ui / "app.js", "js");
        testsupport::write_file(ui / "pic.PNG", "png");
        // The percent sign is literally in this name. Next to "x y.css" it shows whether request
        // paths are decoded.
        testsupport::write_file(ui / "a%20b.css", "pct");
        testsupport::write_file(ui / "x y.css", "space");
        testsupport::write_file(ui / ".hidden", "h");
        testsupport::write_file(ui / "sub" / "index.html", "<sub/>");
        testsupport::write_file(dir.path() / "secret.txt", "secret");
        testsupport::write_file(dir.path() / "dist2" / "page.html", "beside");
        // The link lies inside the site but points outside, so checking the name alone would let
        // it through.
        fs::create_symlink(dir.path() / "secret.txt", ui / "escape.txt");
    }
    testsupport::TempDir dir;
    fs::path ui;
    // Who asks is looked up for the runtime settings alone.
    std::function<bool()> not_asked = [] {
        // ADD_FAILURE marks the test as failed without stopping it, so the remaining rows still
        // run.
        ADD_FAILURE() << "the client's owner was looked up for a file";
        return false;
    };
    std::function<bool()> the_operator = [] { return true; };
    std::function<bool()> another_user = [] { return false; };
};

// A path that names no servable file gets the top index page with status 200, which lets the UI
// handle its own routes. The same answer covers attempts to leave the folder, so the body is what
// tells them from a real hit.
TEST_F(UiHostAnswers, FilesByRequestLine) {
    const char* html = "text/html; charset=utf-8";
    struct Row {
        // Rows containing a NUL give their length explicitly, because a string built from the bare
        // literal would end there.
        std::string request;
        std::uint16_t status;
        std::string type;
        std::string body;
        bool head_only = false;
    };
    // Leading slashes collapse, and a query or fragment is cut off. Nothing is percent-decoded:
    // `/a%20b.css` finds the file of that literal name, while `/x%20y.css` misses "x y.css". A
    // folder answers with its own index, or with the top one if it has none. A bare "GET" asks for
    // the top page, and methods are case-sensitive.
    const Row rows[] = {
        {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, html, "<root/>"},
        {"GET ///app.js?v=1#x HTTP/1.1\r\n\r\n", 200, "application/javascript; charset=utf-8", "js"},
        {"GET\t/app.js", 200, "application/javascript; charset=utf-8", "js"},
        {"GET /client/route HTTP/1.1", 200, html, "<root/>"},
        {"GET /../secret.txt HTTP/1.1", 200, html, "<root/>"},
        {"GET /escape.txt HTTP/1.1", 200, html, "<root/>"},
        {"GET /../dist2/page.html HTTP/1.1", 200, html, "<root/>"},
        {"GET /sub HTTP/1.1", 200, html, "<sub/>"},
        {"GET /sub/?q HTTP/1.1", 200, html, "<sub/>"},
        {"GET /bare/ HTTP/1.1", 200, html, "<root/>"},
        {"GET /a%20b.css HTTP/1.1", 200, "text/css; charset=utf-8", "pct"},
        {"GET /x%20y.css HTTP/1.1", 200, html, "<root/>"},
        {"GET /pic.PNG HTTP/1.1", 200, "application/octet-stream", "png"},
        {"GET /.hidden HTTP/1.1", 200, "application/octet-stream", "h"},
        {"GET", 200, html, "<root/>"},
        // A NUL ends the name the system sees, so "/" and "/sub" would be
        // looked up for ever deeper names.
        {std::string("GET //\0\0\x7f\xff!Z\n", 13), 200, html, "<root/>"},
        {std::string("GET /sub\0/app.js HTTP/1.1", 25), 200, html, "<root/>"},
        {"HEAD /app.js HTTP/1.1", 200, "application/javascript; charset=utf-8", "js", true},
        {"POST / HTTP/1.1", 405, "text/plain; charset=utf-8", "method_not_allowed"},
        {"get / HTTP/1.1", 405, "text/plain; charset=utf-8", "method_not_allowed"},
        {"\r\n", 405, "text/plain; charset=utf-8", "method_not_allowed"},
    };
    for (const auto& row : rows) {
        auto r = ui_server::respond(row.request, ui, not_asked);
        EXPECT_EQ(r.status, row.status) << row.request;
        EXPECT_EQ(r.content_type, row.type) << row.request;
        EXPECT_EQ(r.body, row.body) << row.request;
        // A HEAD answer still carries the body and only sets this flag, so leaving the body out
        // falls to whoever sends the answer.
        EXPECT_EQ(r.head_only, row.head_only) << row.request;
    }

    // With no index page there is nothing to fall back on, and this is the case that yields 404.
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    auto missing = ui_server::respond("GET /app.js HTTP/1.1", empty, not_asked);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.content_type, html);
    EXPECT_EQ(missing.body, "not_found");

    // The third argument is the body's length; "not_found" has 9 bytes.
    EXPECT_EQ(ui_server::response_head(404, html, 9),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
              "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    // 32 characters reach just past the reason, so the carriage return proves that nothing follows
    // it.
    EXPECT_EQ(ui_server::response_head(405, "t", 0).substr(0, 32), "HTTP/1.1 405 Method Not Allowed\r");
    // A status without a reason of its own is sent as OK.
    EXPECT_EQ(ui_server::response_head(201, "t", 0).substr(0, 17), "HTTP/1.1 201 OK\r\n");
}

TEST_F(UiHostAnswers, ContentTypesByLastExtension) {
    // The type depends on the name alone, so these files need not exist. Only the last extension
    // counts, in lower case: "a.js.map" is JSON and "a.HTML" is unknown. ".html" is a hidden file
    // without an extension, and a name that is not UTF-8 gets the general type as well.
    const std::pair<const char*, const char*> rows[] = {
        {"a.html", "text/html; charset=utf-8"},      {"a.min.js", "application/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},        {"a.json", "application/json; charset=utf-8"},
        {"a.js.map", "application/json; charset=utf-8"}, {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},                      {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},                    {"a.woff2", "font/woff2"},
        {"a.HTML", "application/octet-stream"},      {"README", "application/octet-stream"},
        {".html", "application/octet-stream"},       {"a.", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"},    {"\xff.html", "application/octet-stream"},
    };
    for (const auto& [name, type] : rows) EXPECT_EQ(ui_server::content_type_for(ui / name), type) << name;
}

TEST_F(UiHostAnswers, RuntimeSettingsFromTheStateFile) {
    ScopedEnv env;
    const fs::path state = dir.path() / "state.json";
    env.set("OLVY_STUDIO_STATE_PATH", state.string());
    // The state file does not exist yet, which gives an empty object and not an error.
    EXPECT_EQ(ui_server::respond("GET /__olvy_runtime.json HTTP/1.1", ui, the_operator).body, "{}");

    testsupport::write_file(state, kSampleText);
    // Keys are in alphabetical order without blanks. The process ids and the connections file are
    // left out, and the expiry is null because the lifetime is 0.
    const std::string runtime =
        R"({"agent_port":41003,"agent_token":"tok","expires_at_epoch":null,"host":"127.0.0.1",)"
        R"("server_port":41002,"started_at_epoch":1700000000,"token_ttl":0,"ui_port":41001})";
    // The query is dropped before the path is compared, so this still reaches the settings and not
    // the index page.
    auto r = ui_server::respond("GET /__olvy_runtime.json?x=1 HTTP/1.1", ui, the_operator);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, runtime);
    // Another user's client is told nothing, as if there were no studio.
    for (const char* method : {"GET", "HEAD"}) {
        // Status and type are the same as for the operator, so only the body differs.
        auto theirs = ui_server::respond(std::string(method) + " /__olvy_runtime.json HTTP/1.1", ui, another_user);
        EXPECT_EQ(theirs.status, 200) << method;
        EXPECT_EQ(theirs.content_type, "application/json; charset=utf-8") << method;
        EXPECT_EQ(theirs.body, "{}") << method;
    }

    // Only its seven keys are needed; each is read afresh.
    testsupport::write_file(state, R"({"host":"localhost","ui_port":1,"server_port":2,"agent_port":3,)"
                                   R"("agent_token":"t","started_at_epoch":100,"token_ttl":3600})");
    // The expiry is 100 + 3600 = 3700. parse_state would refuse this file for its missing ids, so
    // the settings are read by a looser rule.
    EXPECT_EQ(ui_server::runtime_json(),
              R"({"agent_port":3,"agent_token":"t","expires_at_epoch":3700,"host":"localhost","server_port":2,)"
              R"("started_at_epoch":100,"token_ttl":3600,"ui_port":1})");
    // A missing token, a port past 16 bits, text that is not JSON, and a byte that is not UTF-8.
    const char* unusable[] = {
        R"({"host":"h","ui_port":1,"server_port":2,"agent_port":3,"started_at_epoch":1,"token_ttl":0})",
        R"({"host":"h","ui_port":70000,"server_port":2,"agent_port":3,"agent_token":"t","started_at_epoch":1,"token_ttl":0})",
        "not json",
        "\xff",
    };
    for (const char* text : unusable) {
        testsupport::write_file(state, text);
        // One unusable value empties the whole answer; the usable keys are not passed on alone.
        EXPECT_EQ(ui_server::runtime_json(), "{}") << text;
    }
}
