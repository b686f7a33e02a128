// `studio up` through the built program: its three services, what it
// records and prints, the browser, the UI build, a failed start, and the
// page in a headless browser.
#include <fcntl.h>
#include <functional>
#include <future>
#include <grp.h>
#include <pwd.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "acl_bytes.hpp"
#include "other_user.hpp"
#include "studio_fixture.hpp"

using namespace studio_test;

namespace {

// Every `up` starts a database agent through `olvy db agent run`. In a tree
// where that command is still a placeholder it says so at once, and nothing
// here can come up; a real agent keeps serving until it is stopped.
bool agent_is_placeholder(const Sandbox& sb) {
    RunOptions o;
    o.time_limit = 500ms;
    RunResult r = sb.run({"db", "agent", "run", "--host", "127.0.0.1", "--port", std::to_string(testsupport::closed_port()),
                          "--token", "t", "--token-ttl", "0", "--started-at-epoch", "0"},
                         o);
    return !r.timed_out && r.err == "error: `db agent run` is not available yet\n";
}

class StudioUp : public Studio {
protected:
    void SetUp() override {
        Studio::SetUp();
        if (agent_is_placeholder(sb)) GTEST_SKIP() << "`olvy db agent run` is not built in this tree";
    }

    // That `up` (with `--output json`) used the tree whose server leaves
    // `ran` when it runs, or, given the error, refused it and ran nothing.
    void expect_up(const RunResult& up, const fs::path& ran, const std::optional<std::string>& refused) {
        if (!refused) {
            const JsonValue printed = parse(up.out);
            EXPECT_EQ(up.exit_code, 0) << up.err;
            EXPECT_EQ(printed.is_object() ? printed.value("status", "") : "", "running") << up.out;
            EXPECT_TRUE(fs::exists(ran));
            EXPECT_EQ(down().exit_code, 0);
            return;
        }
        EXPECT_EQ(up.exit_code, 1);
        EXPECT_EQ(up.err, *refused);
        EXPECT_EQ(up.out, "");
        EXPECT_FALSE(fs::exists(ran));
        if (up.exit_code == 0) down();
    }
};

}  // namespace

TEST_F(StudioUp, UpStatusAndDownThroughTheProgram) {
    // One container the agent finds, whatever else runs on this machine.
    testsupport::FakeDocker docker;
    docker.set_ps("r1|redis:7|cache|0.0.0.0:16379->6379/tcp\n");
    RunOptions with_docker = options();
    docker.install(with_docker);
    RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), with_docker);
    ASSERT_FALSE(up.timed_out) << "a service kept standard output open";
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.err, "");
    JsonValue out = parse(up.out);
    ASSERT_TRUE(out.is_object()) << up.out;
    const std::string host = "http://127.0.0.1:";
    EXPECT_EQ(out["status"], "running");
    EXPECT_EQ(out["ui_url"], host + std::to_string(ui_port));
    EXPECT_EQ(out["server_url"], host + std::to_string(server_port) + "/api");
    EXPECT_EQ(out["agent_url"], host + std::to_string(agent_port));
    EXPECT_EQ(out["connections_file"], connections.string());
    EXPECT_TRUE(out["expires_at_epoch"].is_null());
    EXPECT_EQ(out["security_banner"],
              "Localhost-only Studio runtime. Keep token private and run `olvy studio down` when done.");
    const std::string token = out.value("agent_token", "");
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(out.size(), 8u);

    // The record: its layout, kept private.
    const std::string text = testsupport::read_file(state);
    JsonValue recorded = parse(text);
    ASSERT_TRUE(recorded.is_object()) << text;
    const pid_t ui = recorded["ui_pid"], server = recorded["server_pid"], agent = recorded["agent_pid"];
    const std::uint64_t started = recorded["started_at_epoch"];
    EXPECT_EQ(text, "{\n  \"host\": \"127.0.0.1\",\n  \"ui_port\": " + std::to_string(ui_port) +
                        ",\n  \"server_port\": " + std::to_string(server_port) +
                        ",\n  \"agent_port\": " + std::to_string(agent_port) + ",\n  \"ui_pid\": " +
                        std::to_string(ui) + ",\n  \"server_pid\": " + std::to_string(server) +
                        ",\n  \"agent_pid\": " + std::to_string(agent) + ",\n  \"agent_token\": \"" + token +
                        "\",\n  \"token_ttl\": 0,\n  \"started_at_epoch\": " + std::to_string(started) +
                        ",\n  \"connections_file\": \"" + connections.string() + "\"\n}");
    EXPECT_EQ(testsupport::file_mode(state), 0600u);

    // How each service was started.
    auto server_env = proc_list(server, "environ");
    EXPECT_TRUE(holds(server_env, "STUDIO_PORT=" + std::to_string(server_port)));
    EXPECT_TRUE(holds(server_env, "STUDIO_CONNECTIONS_FILE=" + connections.string()));
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(server) / "fd" / std::to_string(fd)), "/dev/null");
    EXPECT_EQ(proc_list(server, "cmdline").size(), 1u);
    auto ui_args = proc_list(ui, "cmdline");
    ui_args.erase(ui_args.begin());
    EXPECT_EQ(ui_args, (std::vector<std::string>{"studio", "run-ui", "--host", "127.0.0.1", "--port",
                                                 std::to_string(ui_port), "--ui-dir",
                                                 (root / "studio" / "ui" / "dist").string()}));
    // Any local user may read a command line: the token is not on it.
    auto agent_args = proc_list(agent, "cmdline");
    agent_args.erase(agent_args.begin());
    EXPECT_EQ(agent_args, (std::vector<std::string>{"db", "agent", "run", "--host", "127.0.0.1", "--port",
                                                    std::to_string(agent_port), "--token-ttl", "0",
                                                    "--started-at-epoch", std::to_string(started)}));
    for (pid_t pid : {ui, server, agent})
        EXPECT_EQ(testsupport::read_proc_file(fs::path("/proc") / std::to_string(pid) / "cmdline").find(token),
                  std::string::npos);
    EXPECT_TRUE(holds(proc_list(agent, "environ"), "STUDIO_CONNECTIONS_FILE=" + connections.string()));

    // The page's settings carry the token the agent takes.
    Client runtime(ui_port);
    std::string answer = runtime.exchange("GET /__olvy_runtime.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    JsonValue settings = parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(settings.value("agent_token", ""), token) << answer;
    EXPECT_EQ(settings["agent_port"], agent_port);
    Client health(agent_port);
    std::string refused = health.exchange("GET /v1/local-db/candidates HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
    Client candidates(agent_port);
    std::string listed = candidates.exchange("GET /v1/local-db/candidates HTTP/1.1\r\nHost: localhost\r\n"
                                             "Authorization: Bearer " + token + "\r\n\r\n");
    EXPECT_EQ(listed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << listed;
    EXPECT_NE(listed.find("\"id\":\"docker-cache-16379\""), std::string::npos) << listed;

    // What the page imports through the agent lands where the server reads.
    const std::string body = R"({"ids":["docker-cache-16379"]})";
    Client import(agent_port);
    std::string imported = import.exchange("POST /v1/local-db/import HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                           token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(imported.find("\"imported\":1"), std::string::npos) << imported;
    Client saved(server_port);
    std::string served = saved.exchange("GET /api/connections HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(served.find("16379"), std::string::npos) << served;

    // Status in both modes.
    RunResult status = sb.run({"studio", "status"}, options());
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out, "status: running\nui_url: " + host + std::to_string(ui_port) + "\nserver_url: " + host +
                              std::to_string(server_port) + "/api\nagent_url: " + host + std::to_string(agent_port) +
                              "\nconnections_file: " + connections.string() + "\n");
    JsonValue status_json = parse(sb.run({"studio", "status", "--output", "json"}, options()).out);
    EXPECT_EQ(status_json.size(), 13u);
    EXPECT_EQ(status_json["status"], "running");
    EXPECT_EQ(status_json["agent_token"], token);
    EXPECT_EQ(status_json["ui_pid"], ui);
    for (const char* alive : {"ui_alive", "server_alive", "agent_alive"}) EXPECT_EQ(status_json[alive], true);

    // A second up finds it, whatever ports it asks for.
    RunResult again = sb.run({"studio", "up", "--ui-port", "1", "--no-open-browser"}, options());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "status: already_running\nui_url: " + host + std::to_string(ui_port) + "\nserver_url: " +
                             host + std::to_string(server_port) + "/api\nagent_url: " + host +
                             std::to_string(agent_port) + "\n");

    RunResult stopped = down();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "status: stopped\n");
    EXPECT_EQ(stopped.err, "");
    EXPECT_FALSE(fs::exists(state));
    for (pid_t pid : {ui, server, agent}) EXPECT_TRUE(gone(pid)) << pid;
    for (int port : {ui_port, server_port, agent_port}) EXPECT_FALSE(accepts(port)) << port;
}

TEST_F(StudioUp, BrowserOpensOnceUnlessSwitchedOff) {
    // xdg-open when BROWSER is unset; it records what it was given.
    const fs::path bin = sb.home() / "bin";
    fs::create_directories(bin);
    const fs::path log = sb.home() / "opened.log";
    testsupport::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$#:$1\" >> '" + log.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    RunOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    o.unset_env = {"BROWSER"};

    RunResult up = sb.run(up_args(), o);
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.err, "");
    const std::string ui = "http://127.0.0.1:" + std::to_string(ui_port);
    EXPECT_EQ(up.out, "status: running\nui_url: " + ui + "\nserver_url: http://127.0.0.1:" +
                          std::to_string(server_port) + "/api\nagent_url: http://127.0.0.1:" +
                          std::to_string(agent_port) + "\nagent_token: [REDACTED]\nconnections_file: " +
                          connections.string() + "\nsecurity_banner: localhost-only runtime; stop with `olvy studio down`\n");
    for (int i = 0; i < 100 && !fs::exists(log); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(testsupport::read_file(log), "1:" + ui + "\n");
    ASSERT_EQ(down().exit_code, 0);

    // Switched off by the variable, whatever its case and blanks; a lifetime
    // gives the token an expiry.
    fs::remove(log);
    o.env["OLVY_STUDIO_OPEN_BROWSER"] = " FALSE ";
    RunResult quiet = sb.run(up_args({"--output", "json", "--token-ttl", "3600"}), o);
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    JsonValue out = parse(quiet.out);
    JsonValue recorded = parse(testsupport::read_file(state));
    EXPECT_EQ(recorded["token_ttl"], 3600);
    EXPECT_EQ(out["expires_at_epoch"], recorded["started_at_epoch"].get<std::uint64_t>() + 3600);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(log));
    ASSERT_EQ(down().exit_code, 0);
}

TEST_F(StudioUp, BuildsTheMissingUiThenComesUp) {
    fs::remove_all(root / "studio" / "ui" / "dist");
    const fs::path bin = sb.home() / "bin";
    fs::create_directories(bin);
    // The build's report goes to standard error; only our JSON is on standard output.
    testsupport::write_file(bin / "bun", "#!/bin/sh\necho \"$PWD: bun $*\"\nmkdir dist && echo '<p>built</p>' > dist/index.html\n");
    fs::permissions(bin / "bun", fs::perms::owner_all);
    RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}),
                          options({{"PATH", bin.string() + ":" + std::getenv("PATH")}}));
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(up.err, (root / "studio" / "ui").string() + ": bun run build\n");
    EXPECT_EQ(parse(up.out)["status"], "running");
    Client page(ui_port);
    std::string answer = page.exchange("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "<p>built</p>\n");
    ASSERT_EQ(down().exit_code, 0);
}

TEST_F(StudioUp, FailedUpLeavesNoServiceAndTakenPortsMoveOn) {
    // The state cannot be written: everything this run started is stopped.
    testsupport::write_file(sb.home() / "blocker", "");
    RunOptions blocked = options({{"OLVY_STUDIO_STATE_PATH", (sb.home() / "blocker" / "state.json").string()}});
    RunResult failed = sb.run(up_args({"--no-open-browser"}), blocked);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "error: failed to create " + (sb.home() / "blocker").string() + ": File exists (os error 17)\n");
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(marker.processes().empty());

    auto taken = cli::sys::socket_server::Listener::bind("127.0.0.1", static_cast<std::uint16_t>(ui_port));
    ASSERT_TRUE(taken);
    RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), options());
    ASSERT_EQ(up.exit_code, 0) << up.err;
    const std::string ui_url = parse(up.out)["ui_url"];
    EXPECT_NE(ui_url, "http://127.0.0.1:" + std::to_string(ui_port));
    EXPECT_GT(std::stoi(ui_url.substr(ui_url.rfind(':') + 1)), ui_port);
    ASSERT_EQ(down().exit_code, 0);
}

TEST_F(StudioUp, HeadlessChromiumShowsTheAgentsCandidates) {
    const auto chromium = find_on_path("chromium");
    if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh optional installs it)";
    testsupport::FakeDocker docker;
    docker.set_ps("r1|redis:7|cache|0.0.0.0:16379->6379/tcp\n");
    RunOptions with_docker = options();
    docker.install(with_docker);
    RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), with_docker);
    ASSERT_EQ(up.exit_code, 0) << up.err;
    const std::string ui_url = parse(up.out)["ui_url"];

    // Its own child in a process group of its own, with a new profile.
    const fs::path profile = sb.home() / "chromium-profile";
    fs::create_directories(profile);
    ChildProcess browser(sb, marker,
                         {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                          "--disable-background-networking", "--disable-component-update", "--disable-sync",
                          "--user-data-dir=" + profile.string(), "--virtual-time-budget=10000", "--dump-dom",
                          ui_url + "/"},
                         {}, *chromium);
    const pid_t group = browser.pid();
    for (int i = 0; i < 600 && !browser.ended(); ++i) std::this_thread::sleep_for(100ms);
    ::kill(-group, SIGKILL);
    browser.stop();
    for (int i = 0; i < 500 && !group_members(group).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(group_members(group).empty());

    // The page read its settings, asked the agent with the token (a
    // cross-origin request, so after a preflight) and the server.
    const std::string dom = browser.out();
    EXPECT_NE(dom.find("id=\"status\" data-state=\"ready\""), std::string::npos) << dom << browser.err();
    EXPECT_NE(dom.find("<li data-id=\"docker-cache-16379\">docker-cache-16379 (redis on 127.0.0.1:16379)</li>"),
              std::string::npos)
        << dom;
    ASSERT_EQ(down().out, "status: stopped\n");
}

namespace {

// The port of an "http://host:port" address.
int studio_port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The agent token the UI host at `port` hands to the page.
std::string runtime_token_at(int port) {
    Client c(port);
    const std::string answer = c.exchange("GET /__olvy_runtime.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return "";
    return parse(answer.substr(body + 4)).value("agent_token", "");
}

const char* const kStudioWaiting = "waiting for another `studio up` or `studio down` to finish\n";

}  // namespace

TEST_F(StudioUp, ConcurrentUpsBringUpOneStudioAndDownLeavesNothing) {
    RunOptions o = options();
    o.time_limit = 180s;  // the later ones wait for the first
    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(std::async(std::launch::async,
                                  [&] { return sb.run(up_args({"--output", "json", "--no-open-browser"}), o); }));
    std::vector<JsonValue> outputs;
    for (auto& run : runs) {
        RunResult r = run.get();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.err.empty() || r.err == kStudioWaiting) << r.err;
        outputs.push_back(parse(r.out));
    }
    int running = 0;
    for (const JsonValue& out : outputs) {
        if (out["status"] != "running") continue;
        ++running;
        // What it printed is what it runs: its UI hands out its own token.
        EXPECT_EQ(runtime_token_at(studio_port_of(out["ui_url"])), out["agent_token"]);
    }
    EXPECT_EQ(running, 1);
    for (const JsonValue& out : outputs) {
        EXPECT_TRUE(out["status"] == "running" || out["status"] == "already_running") << out.dump();
        EXPECT_EQ(out["ui_url"], "http://127.0.0.1:" + std::to_string(ui_port));
    }
    EXPECT_EQ(marker.processes().size(), 3u);

    RunResult stopped = down();
    EXPECT_EQ(stopped.out, "status: stopped\n");
    EXPECT_TRUE(marker.processes().empty());
    for (int port : {ui_port, server_port, agent_port}) EXPECT_FALSE(accepts(port)) << port;
}

TEST_F(StudioUp, UpOverADegradedStudioStopsWhatIsStillItsOwn) {
    RunResult first = sb.run(up_args({"--output", "json", "--no-open-browser"}), options());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const JsonValue old = parse(testsupport::read_file(state));
    const pid_t old_ui = old["ui_pid"], old_server = old["server_pid"], old_agent = old["agent_pid"];

    // The UI host died, and the system gave its id to another program.
    ::kill(old_ui, SIGKILL);
    for (int i = 0; i < 500 && !gone(old_ui); ++i) std::this_thread::sleep_for(10ms);
    ChildProcess bystander(sb, marker, {"600"}, {}, "/bin/sleep");
    std::string text = testsupport::read_file(state);
    const std::string ui_entry = "\"ui_pid\": " + std::to_string(old_ui);
    text.replace(text.find(ui_entry), ui_entry.size(), "\"ui_pid\": " + std::to_string(bystander.pid()));
    testsupport::write_file(state, text);
    EXPECT_EQ(parse(sb.run({"studio", "status", "--output", "json"}, options()).out)["status"], "degraded");

    RunResult second = sb.run(up_args({"--output", "json", "--no-open-browser"}), options());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const JsonValue out = parse(second.out);
    EXPECT_EQ(out["status"], "running");
    // Its own ports again: what was left of the old studio went first.
    EXPECT_EQ(out["ui_url"], "http://127.0.0.1:" + std::to_string(ui_port));
    EXPECT_EQ(out["server_url"], "http://127.0.0.1:" + std::to_string(server_port) + "/api");
    EXPECT_EQ(runtime_token_at(ui_port), out["agent_token"]);
    for (pid_t pid : {old_server, old_agent}) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_FALSE(bystander.ended());
    const JsonValue recorded = parse(testsupport::read_file(state));
    EXPECT_NE(recorded["server_pid"], old_server);
    EXPECT_EQ(recorded["agent_token"], out["agent_token"]);

    EXPECT_EQ(down().out, "status: stopped\n");
    EXPECT_FALSE(bystander.ended());
    EXPECT_EQ(marker.processes(), std::vector<pid_t>{bystander.pid()});
}

TEST_F(StudioUp, ServerThatListensFromAWorkerIsStoppedWithIt) {
    // A server whose listener is a child of the started program.
    const fs::path script = sb.home() / "server.sh";
    testsupport::write_file(script, std::string("#!/bin/sh\n'") + OLVY_STUDIO_SERVER + "' &\nwait\n");
    fs::permissions(script, fs::perms::owner_all);
    RunOptions o = options({{"OLVY_STUDIO_SERVER_BIN", script.string()}});
    RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(parse(up.out)["status"], "running");
    const pid_t server = parse(testsupport::read_file(state))["server_pid"];
    EXPECT_EQ(group_members(server).size(), 2u);
    RunResult status = sb.run({"studio", "status", "--output", "json"}, o);
    EXPECT_EQ(parse(status.out)["server_alive"], true) << status.out;

    EXPECT_EQ(sb.run({"studio", "down"}, o).out, "status: stopped\n");
    EXPECT_TRUE(group_members(server).empty());
    EXPECT_FALSE(accepts(server_port));
    EXPECT_TRUE(marker.processes().empty());
}

namespace {

// An `up` run beside the test whose server takes far longer to listen than
// `up` waits for it: it tells a file it has started, then sleeps.
class StudioUpInterrupted : public StudioUp {
protected:
    void SetUp() override {
        StudioUp::SetUp();
        if (IsSkipped()) return;
        started = sb.home() / "server-started";
        const fs::path script = sb.home() / "slow-server.sh";
        testsupport::write_file(script, "#!/bin/sh\n: > '" + started.string() + "'\nsleep 600\nexec '" +
                                            OLVY_STUDIO_SERVER + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        slow = options({{"OLVY_STUDIO_SERVER_BIN", script.string()}});
    }

    // Until the server has started and the UI host, started after it, takes
    // connections: `up` has started all three and waits for the server.
    bool waiting_for_the_server(ChildProcess& up) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (up.ended()) return false;
            if (fs::exists(started) && accepts(ui_port)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static std::optional<int> end_of(ChildProcess& run) {
        std::optional<int> status;
        for (int i = 0; i < 3000 && !(status = run.ended()); ++i) std::this_thread::sleep_for(10ms);
        return status;
    }

    bool nothing_marked_left() const {
        for (int i = 0; i < 500 && !marker.processes().empty(); ++i) std::this_thread::sleep_for(10ms);
        return marker.processes().empty();
    }

    fs::path started;
    RunOptions slow;
};

}  // namespace

// Ctrl-C, a closed terminal, a SIGTERM or Ctrl-\ while `up` waits for its
// services: what it started goes with it, and it ends by that signal.
TEST_F(StudioUpInterrupted, SignalDuringTheWaitLeavesNothing) {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(sig);
        fs::remove(started);
        ChildProcess up(sb, marker, up_args({"--no-open-browser"}), slow);
        ASSERT_TRUE(waiting_for_the_server(up)) << up.err();
        ASSERT_EQ(::kill(up.pid(), sig), 0);
        const std::optional<int> status = end_of(up);
        ASSERT_TRUE(status.has_value()) << "up did not end";
        EXPECT_EQ(*status, 128 + sig) << up.err();
        EXPECT_EQ(up.out(), "");
        EXPECT_TRUE(nothing_marked_left()) << marker.processes().size() << " process(es) left";
        EXPECT_FALSE(fs::exists(state));
        marker.kill_all();
    }
}

// `kill -9` leaves no chance to clean up, but the services are recorded from
// their start: status sees them, and down stops every process of their
// sessions.
TEST_F(StudioUpInterrupted, DownStopsWhatAKilledUpLeft) {
    ChildProcess up(sb, marker, up_args({"--no-open-browser"}), slow);
    ASSERT_TRUE(waiting_for_the_server(up)) << up.err();
    ASSERT_EQ(::kill(up.pid(), SIGKILL), 0);
    ASSERT_EQ(end_of(up).value_or(-1), 128 + SIGKILL);

    ASSERT_TRUE(fs::exists(state)) << "the started services are not recorded";
    const JsonValue recorded = parse(testsupport::read_file(state));
    std::vector<pid_t> sessions;
    for (const char* key : {"ui_pid", "server_pid", "agent_pid"}) sessions.push_back(recorded[key].get<pid_t>());
    const JsonValue status = parse(sb.run({"studio", "status", "--output", "json"}, slow).out);
    EXPECT_EQ(status["status"], "degraded");
    EXPECT_EQ(status["ui_alive"], true);
    EXPECT_EQ(status["server_alive"], false);

    RunResult stopped = sb.run({"studio", "down"}, slow);
    EXPECT_EQ(stopped.out, "status: stopped\n");
    EXPECT_EQ(stopped.err, "");
    EXPECT_FALSE(fs::exists(state));
    for (pid_t session : sessions) EXPECT_TRUE(session_members(session).empty()) << session;
    EXPECT_TRUE(nothing_marked_left());
}

// A server that never listens and whose helper leads a group of its own in
// the server's session (as a child run with a time-out does). An `up` cut
// short by Ctrl-C, SIGTERM, a closed terminal, Ctrl-\ or its readiness
// time-out
// stops every process of each service's session, and only then removes
// the record: the witness notes what still ran when the record went.
TEST_F(StudioUpInterrupted, ACutShortUpTakesBackWholeSessionsBeforeItsRecord) {
    const fs::path script = sb.home() / "server-with-helper.sh";
    testsupport::write_file(script, std::string("#!/bin/sh\n'") + OLVY_OWN_GROUP + "' sleep 600 &\n: > '" +
                                        started.string() + "'\nexec sleep 600\n");
    fs::permissions(script, fs::perms::owner_all);
    RunOptions o = options({{"OLVY_STUDIO_SERVER_BIN", script.string()}});
    const fs::path report = sb.home() / "at-removal";
    std::vector<std::string> witnessed = {state.string(), report.string(),
                                          std::string(ChildMarker::kVariable) + "=" + marker.value(), OLVY_BINARY};
    for (const std::string& arg : up_args({"--no-open-browser"})) witnessed.push_back(arg);
    struct Case {
        const char* name;
        int signal;  // 0: none, `up` gives up waiting
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, 130, ""},
        {"SIGTERM", SIGTERM, 143, ""},
        {"SIGHUP", SIGHUP, 129, ""},
        {"SIGQUIT", SIGQUIT, 131, ""},
        {"readiness time-out", 0, 1,
         "error: service did not become ready on 127.0.0.1:" + std::to_string(server_port) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(started);
        fs::remove(report);
        ChildProcess up(sb, marker, witnessed, o, OLVY_REMOVAL_WITNESS);
        ASSERT_TRUE(waiting_for_the_server(up)) << up.err();
        const pid_t server = parse(testsupport::read_file(state))["server_pid"];
        const auto helper_leads_its_group = [&] {
            for (pid_t member : session_members(server))
                if (member != server && testsupport::process_ids(member).value_or(testsupport::ProcessIds{}).group == member)
                    return true;
            return false;
        };
        for (int i = 0; i < 3000 && !helper_leads_its_group(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(helper_leads_its_group());
        if (c.signal != 0) {
            ASSERT_EQ(::kill(up.pid(), c.signal), 0);
        }
        const std::optional<int> status = end_of(up);
        ASSERT_TRUE(status.has_value()) << "up did not end";
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(up.err(), c.err);
        EXPECT_EQ(up.out(), "");
        EXPECT_FALSE(fs::exists(state));
        EXPECT_EQ(testsupport::read_file(report), "\n") << "still running when the record went";
        EXPECT_TRUE(session_members(server).empty());
        EXPECT_TRUE(nothing_marked_left()) << marker.processes().size() << " process(es) left";
        marker.kill_all();
    }
}

// The signals the operator left ignored (`nohup`, a script's background
// job) stay ignored in the build tools, which the closed terminal's SIGHUP
// then does not end; the ones olvy ignores only for itself (SIGPIPE) do not.
// A supervisor that ignores SIGCHLD does not make a build that succeeded
// count as failed. The fake `bun` notes what it ignores, then sends itself
// each signal the case names.
TEST_F(StudioUp, BuildToolsKeepTheSignalsTheOperatorLeftIgnored) {
    fs::remove_all(root / "studio" / "ui" / "dist");
    const fs::path bin = sb.home() / "bin", noted = sb.home() / "ignored";
    fs::create_directories(bin);
    testsupport::write_file(bin / "bun", "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > '" +
                                             noted.string() + "'\nfor s in $SEND; do kill -s $s $$; done\n"
                                             "mkdir dist && echo '<p>built</p>' > dist/index.html\n");
    fs::permissions(bin / "bun", fs::perms::owner_all);
    const auto mask = [](std::vector<int> signals) {
        unsigned long long bits = 0;
        for (int sig : signals) bits |= 1ull << (sig - 1);
        return bits;
    };
    struct Case {
        const char* name;
        std::vector<int> started_ignored;
        const char* sent;
        unsigned long long tool_ignores;
    };
    const Case cases[] = {
        {"nothing ignored", {}, "", 0},
        {"nohup", {SIGHUP}, "HUP", mask({SIGHUP})},
        {"a script's background job", {SIGINT, SIGQUIT}, "INT QUIT", mask({SIGINT, SIGQUIT})},
        {"a supervisor ignoring SIGCHLD", {SIGCHLD}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "studio" / "ui" / "dist");
        fs::remove(noted);
        RunOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"SEND", c.sent}});
        o.ignored_signals = c.started_ignored;
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        EXPECT_EQ(up.exit_code, 0) << up.err;
        const JsonValue printed = parse(up.out);
        EXPECT_EQ(printed.is_object() ? printed.value("status", "") : "", "running") << up.out;
        const std::string seen = testsupport::read_file(noted);
        ASSERT_FALSE(seen.empty()) << "the build did not run";
        // The standard signals; the C library keeps its own real-time ones.
        // A build, a background job to the terminal, ignores its stops too.
        EXPECT_EQ(std::stoull(seen, nullptr, 16) & 0x7fffffffull, c.tool_ignores | mask({SIGTTIN, SIGTTOU})) << seen;
        if (up.exit_code == 0) {
            EXPECT_EQ(down().exit_code, 0);
        }
    }
}

// A terminating signal that reaches `up` while it builds stops the build's
// whole process group before `up` ends by it: the step the build tool
// started (which outlasts the tool, ignoring the signal) goes too, whether
// the signal came to `up` alone or, as from the terminal, to its group.
TEST_F(StudioUpInterrupted, SignalDuringABuildStopsWhatTheBuildStarted) {
    const fs::path bin = sb.home() / "bin", server = root / "studio" / "server";
    fs::create_directories(bin);
    const fs::path step_pid = server / "step.pid";
    testsupport::write_file(bin / "make", "#!/bin/sh\nsh -c 'trap \"\" INT TERM HUP QUIT; echo $$ > step.pid.new; "
                                          "mv step.pid.new step.pid; exec sleep 60' &\nwait\n");
    fs::permissions(bin / "make", fs::perms::owner_all);
    RunOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    o.env.erase("OLVY_STUDIO_SERVER_BIN");
    struct Case {
        const char* name;
        int signal;
        bool to_group;
    };
    const Case cases[] = {
        {"SIGTERM to up alone", SIGTERM, false},
        {"SIGHUP to up alone", SIGHUP, false},
        {"Ctrl-C at the terminal", SIGINT, true},
        {"Ctrl-\\ at the terminal", SIGQUIT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(step_pid);
        ChildProcess up(sb, marker, up_args({"--no-open-browser"}), o);
        for (int i = 0; i < 3000 && !fs::exists(step_pid) && !up.ended(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(step_pid)) << "the build's step never began: " << up.err();
        const pid_t step = std::stoi(testsupport::read_file(step_pid));
        // ChildProcess makes `up` lead its own session and group, as a shell
        // makes a foreground job the terminal's group.
        ASSERT_EQ(::kill(c.to_group ? -up.pid() : up.pid(), c.signal), 0);
        const std::optional<int> status = end_of(up);
        ASSERT_TRUE(status.has_value()) << "up did not end";
        EXPECT_EQ(*status, 128 + c.signal) << up.err();
        // Killed, it may wait for a core before it is gone.
        for (int i = 0; i < 500 && !gone(step); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone(step)) << "the build's step outlived up";
        EXPECT_EQ(up.out(), "");
        EXPECT_FALSE(fs::exists(state));
        EXPECT_TRUE(nothing_marked_left()) << marker.processes().size() << " process(es) left";
        marker.kill_all();
    }
}

// A recorded server's session holds a process `down` may not signal: a
// member that was root's before its session's leader became the operator
// (as a child of `sudo` is). `down`, run by the operator, passes over it,
// stops the rest and names it; its result and exit code stay the same.
TEST_F(Studio, DownPassesOverAMemberItMayNotStopAndNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the session two users";
    const uid_t op = testsupport::kOtherUid;
    testsupport::TempDir shared;
    fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = shared.path() / "operator";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), op, op), 0);
    fs::permissions(home, fs::perms::owner_all);
    const fs::path record = home / "studio-state.json";
    const std::string connections_file = (home / "studio.json").string();

    // The server's session: its leader, once the operator's, runs `sleep`
    // with what `up` gives a server; one member stayed root's, another is
    // the operator's own. Each leads a group of its own.
    std::vector<std::string> env_strings = {"STUDIO_PORT=" + std::to_string(server_port),
                                            "STUDIO_CONNECTIONS_FILE=" + connections_file,
                                            std::string(ChildMarker::kVariable) + "=" + marker.value()};
    std::vector<std::string> argv_strings = {"sleep", "600"};
    auto envp = testsupport::exec_array(env_strings);
    auto argv = testsupport::exec_array(argv_strings);
    int ids[2];
    ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        ::setsid();
        pid_t members[2];
        for (int i = 0; i < 2; ++i) {
            if (i == 1 && (::setgroups(0, nullptr) != 0 || ::setgid(op) != 0 || ::setuid(op) != 0)) ::_exit(126);
            members[i] = ::fork();
            if (members[i] == 0) {
                ::setpgid(0, 0);
                for (;;) ::pause();
            }
        }
        if (::write(ids[1], members, sizeof members) != sizeof members) ::_exit(125);
        ::execve("/bin/sleep", argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ids[1]);
    pid_t members[2] = {0, 0};
    const bool told = ::read(ids[0], members, sizeof members) == sizeof members;
    ::close(ids[0]);
    const pid_t roots = members[0], operators = members[1];
    auto cleanup = [&] {
        for (pid_t pid : {roots, operators, leader})
            if (pid > 0) ::kill(pid, SIGKILL);
        ::waitpid(leader, nullptr, 0);
    };
    if (!told) cleanup();
    ASSERT_TRUE(told);
    // Until the leader runs `sleep` as the operator.
    for (int i = 0; i < 2000 && proc_list(leader, "cmdline") != argv_strings; ++i) std::this_thread::sleep_for(5ms);
    testsupport::write_file(record, "{\"host\": \"127.0.0.1\", \"ui_port\": " + std::to_string(ui_port) +
                                        ", \"server_port\": " + std::to_string(server_port) +
                                        ", \"agent_port\": " + std::to_string(agent_port) +
                                        ", \"ui_pid\": 0, \"server_pid\": " + std::to_string(leader) +
                                        ", \"agent_pid\": 0, \"agent_token\": \"t\", \"token_ttl\": 0, "
                                        "\"started_at_epoch\": 0, \"connections_file\": \"" +
                                        connections_file + "\"}");
    ASSERT_EQ(::chown(record.c_str(), op, op), 0);

    RunOptions o = options({{"OLVY_STUDIO_STATE_PATH", record.string()},
                            {"HOME", home.string()},
                            {"XDG_CONFIG_HOME", home.string()},
                            {"XDG_RUNTIME_DIR", home.string()},
                            {"TMPDIR", home.string()}});
    o.cwd = home;
    const auto down = testsupport::run_as_user(op, [&] {
        const RunResult r = sb.run({"studio", "down"}, o);
        return std::to_string(r.exit_code) + "\n" + r.out + "\x1f" + r.err;
    }, 30s);
    const bool leader_gone = gone(leader), operators_gone = gone(operators), roots_gone = gone(roots);
    cleanup();
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(*down, "0\nstatus: stopped\n\x1fwarning: could not stop pid " + std::to_string(roots) +
                         ": operation not permitted (os error 1)\n");
    EXPECT_TRUE(leader_gone);
    EXPECT_TRUE(operators_gone);
    EXPECT_FALSE(roots_gone);
    EXPECT_FALSE(fs::exists(record));
}

// The record written before the wait goes again when the wait fails, with
// every service it named.
TEST_F(StudioUp, ServerThatEndsAtOnceFailsTheUpAndLeavesNoRecord) {
    const fs::path script = sb.home() / "failing-server.sh";
    testsupport::write_file(script, "#!/bin/sh\nexit 3\n");
    fs::permissions(script, fs::perms::owner_all);
    RunResult up = sb.run(up_args({"--no-open-browser"}), options({{"OLVY_STUDIO_SERVER_BIN", script.string()}}));
    EXPECT_EQ(up.exit_code, 1);
    EXPECT_EQ(up.out, "");
    EXPECT_EQ(up.err, "error: service did not become ready on 127.0.0.1:" + std::to_string(server_port) + "\n");
    EXPECT_FALSE(fs::exists(state));
    EXPECT_TRUE(marker.processes().empty());
    EXPECT_EQ(down().out, "status: stopped\ndetail: no_runtime_state\n");
}

namespace {

// The error of an `up` that refuses the tree at `root` for `fault`.
std::string refusal(const fs::path& root, const std::string& fault) {
    return "error: refusing the studio tree `" + root.string() + "`: " + fault +
           "; to use it anyway, set `OLVY_STUDIO_REPO_ROOT=" + root.string() + "`\n";
}

// A studio tree in `dir` whose server program leaves `ran` when it runs,
// then serves; the UI files are there already.
void plant_studio(const fs::path& dir, const fs::path& ran) {
    const fs::path bin = dir / "studio" / "server" / "target" / "debug";
    fs::create_directories(bin);
    fs::create_directories(dir / "studio" / "ui" / "dist");
    testsupport::write_file(dir / "studio" / "ui" / "dist" / "index.html", "<p>" + ran.filename().string() + "</p>\n");
    testsupport::write_file(bin / "olvy-studio-server",
                            "#!/bin/sh\n: > '" + ran.string() + "'\nexec '" + OLVY_STUDIO_SERVER + "'\n");
    fs::permissions(bin / "olvy-studio-server", fs::perms::owner_all);
}

// The primary group of the other user: one that user holds.
gid_t other_users_group() {
    const passwd* entry = ::getpwuid(testsupport::kOtherUid);
    return entry != nullptr ? entry->pw_gid : testsupport::kOtherUid;
}

}  // namespace

// `up` runs the server and the build tools of the studio/ it finds and
// serves its page where the agent's token is handed out. The nearest
// studio/ is the one meant: when another user could have put it there or
// change it, or anything on the way to it from `/`, `up` refuses it with one
// error and never climbs on to another one (each case has an accepted
// studio/ of ours just above, never used). A sticky folder open to all
// will not do either: others may add there what the build tools look for in
// every folder above their own. One that only we (and root) can change is
// used, also through a link of ours, and for root under sudo in the
// invoking user's own tree.
TEST_F(StudioUp, WalkUpRefusesTheNearestStudioAnotherUserCouldChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const auto other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p; };
    const auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
    const auto quoted = [](const fs::path& p) { return std::string("`") + p.native() + "`"; };
    // `team` holds our accepted studio/ and `holder`; `elsewhere` is beside them.
    struct Where {
        fs::path team, holder, elsewhere;
    };
    // The holder's studio/ moved elsewhere, a link of ours in its place.
    const auto link_elsewhere = [](const Where& w) {
        fs::rename(w.holder / "studio", w.elsewhere / "studio");
        fs::create_symlink(w.elsewhere / "studio", w.holder / "studio");
    };
    struct Case {
        const char* name;
        std::function<void(const Where&)> plant;
        // The fault `up` names; empty when the tree is used.
        std::function<std::string(const Where&)> fault;
        std::map<std::string, std::string> env = {};
    };
    const Case cases[] = {
        {"owned by another user", [&](const Where& w) { other(w.holder / "studio"); },
         [&](const Where& w) { return quoted(w.holder / "studio") + " belongs to uid 65534"; }},
        {"writable by others", [&](const Where& w) { mode(w.holder / "studio", 0777); },
         [&](const Where& w) { return quoted(w.holder / "studio") + " is writable by others"; }},
        {"writable by a group another user has",
         [&](const Where& w) {
             mode(w.holder / "studio", 0775);
             ASSERT_EQ(::chown((w.holder / "studio").c_str(), 0, other_users_group()), 0);
         },
         [&](const Where& w) {
             return quoted(w.holder / "studio") + " is writable by group " + std::to_string(other_users_group()) +
                    ", which is not yours alone";
         }},
        {"in a folder others may write to", [&](const Where& w) { mode(w.holder, 0777); },
         [&](const Where& w) { return quoted(w.holder) + " is writable by others"; }},
        {"in a folder another user owns", [&](const Where& w) { other(w.holder); },
         [&](const Where& w) { return quoted(w.holder) + " belongs to uid 65534"; }},
        {"below a folder others may write to, not sticky", [&](const Where& w) { mode(w.team, 0777); },
         [&](const Where& w) { return quoted(w.team) + " is writable by others"; }},
        {"a chain another user owns",
         [&](const Where& w) {
             for (const fs::path& p : {w.team, w.holder, w.holder / "studio"}) other(p);
         },
         [&](const Where& w) { return quoted(w.team) + " belongs to uid 65534"; }},
        {"another user's link to ours",
         [&](const Where& w) {
             fs::rename(w.holder / "studio", w.holder / "real");
             fs::create_symlink(w.holder / "real", w.holder / "studio");
             other(w.holder / "studio");
         },
         [&](const Where& w) { return quoted(w.holder / "studio") + " belongs to uid 65534"; }},
        {"our link to another user's",
         [&](const Where& w) {
             link_elsewhere(w);
             other(w.elsewhere / "studio");
         },
         [&](const Where& w) {
             return quoted(w.elsewhere / "studio") + " belongs to uid 65534 (reached by the link " +
                    quoted(w.holder / "studio") + ")";
         }},
        {"our link into a folder others may write to",
         [&](const Where& w) {
             link_elsewhere(w);
             mode(w.elsewhere, 0777);
         },
         [&](const Where& w) {
             return quoted(w.elsewhere) + " is writable by others (reached by the link " + quoted(w.holder / "studio") +
                    ")";
         }},
        {"ours in a sticky folder others may write to", [&](const Where& w) { mode(w.holder, 01777); },
         [&](const Where& w) { return quoted(w.holder) + " is writable by others"; }},
        {"our link to ours elsewhere", [&](const Where& w) { link_elsewhere(w); },
         [](const Where&) { return std::string(); }},
        {"the invoking user's chain, for root under sudo",
         [&](const Where& w) {
             for (const fs::path& p : {w.team, w.holder, w.holder / "studio"}) other(p);
         },
         [](const Where&) { return std::string(); }, {{"SUDO_UID", "65534"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        const Where w{tree.path() / ("team-" + id), tree.path() / ("team-" + id) / "proj",
                      tree.path() / ("elsewhere-" + id)};
        const fs::path ran = sb.home() / ("server-ran-" + id), outer_ran = sb.home() / ("outer-server-ran-" + id);
        plant_studio(w.team, outer_ran);
        plant_studio(w.holder, ran);
        fs::create_directories(w.elsewhere);
        fs::create_directories(w.holder / "work" / "deeper");
        c.plant(w);
        if (HasFatalFailure()) return;

        RunOptions o = options(c.env);
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = w.holder / "work" / "deeper";
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        const std::string fault = c.fault(w);
        expect_up(up, ran, fault.empty() ? std::nullopt : std::optional(refusal(w.holder, fault)));
        EXPECT_FALSE(fs::exists(outer_ran));
        EXPECT_TRUE(marker.processes().empty());
    }
}

// With no studio/ at all on the way up, the walk says so.
TEST_F(StudioUp, WalkUpWithoutAnyStudioSaysSo) {
    const fs::path base = fs::canonical(tree.path());
    for (fs::path up = base;; up = up.parent_path()) {
        std::error_code ec;
        if (fs::exists(up / "studio", ec) || ec)
            GTEST_SKIP() << (up / "studio").string() << " is on the way up from the test's folder";
        if (up == up.parent_path()) break;
    }
    fs::create_directories(base / "empty" / "deeper");
    RunOptions o = options();
    o.cwd = base / "empty" / "deeper";
    RunResult up = sb.run(up_args({"--no-open-browser"}), o);
    EXPECT_EQ(up.exit_code, 1);
    EXPECT_EQ(up.err, "error: unable to resolve repository root containing `studio/`\n");
    EXPECT_EQ(up.out, "");
}

namespace {

// Runs olvy in a mount namespace of its own whose user and group databases
// and name-service configuration are the test's, so that what `up` makes of
// a group depends on nothing of this machine's. The modules of the directory
// services the tests name load, from a folder of the test's own; no other
// source's does, unless this machine has it.
class StagedAccounts {
public:
    // Why it cannot be done here; nullopt when it can.
    std::optional<std::string> unavailable(const Sandbox& sb) {
        if (::geteuid() != 0) return "a mount namespace needs root";
        unshare_ = find_on_path("unshare").value_or("");
        if (unshare_.empty() || !find_on_path("mount")) return "unshare or mount is not installed";
        for (const char* file : {"/etc/group", "/etc/passwd", "/etc/nsswitch.conf"})
            if (!fs::exists(file)) return std::string(file) + " is missing, so nothing can be mounted over it";
        if (sb.run_binary(unshare_, {"-m", "true"}, {}).exit_code != 0) return "mount namespaces are not available here";
        return std::nullopt;
    }

    RunResult run(const Sandbox& sb, const std::string& group, const std::string& passwd, const std::string& nsswitch,
                  const std::vector<std::string>& args, RunOptions o) const {
        testsupport::write_file(files_.path() / "group", group);
        testsupport::write_file(files_.path() / "passwd", passwd);
        testsupport::write_file(files_.path() / "nsswitch.conf", nsswitch);
        const fs::path modules = files_.path() / "modules";
        if (!fs::exists(modules)) {
            fs::create_directory(modules);
            for (const char* source : {"sss", "ldap", "winbind", "mymachines"})
                fs::copy_file(OLVY_NSS_STUB, modules / ("libnss_" + std::string(source) + ".so.2"));
        }
        o.env["LD_LIBRARY_PATH"] = modules.string();
        std::vector<std::string> wrapped = {
            "-m", "--propagation", "private", "/bin/sh", "-c",
            "mount --bind \"$1\" /etc/group && mount --bind \"$2\" /etc/passwd && "
            "mount --bind \"$3\" /etc/nsswitch.conf && shift 3 && exec \"$@\"",
            "sh", (files_.path() / "group").string(), (files_.path() / "passwd").string(),
            (files_.path() / "nsswitch.conf").string(), OLVY_BINARY};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return sb.run_binary(unshare_, wrapped, std::move(o));
    }

private:
    std::string unshare_;
    testsupport::TempDir files_;
};

}  // namespace

// A checkout made with umask 002, the default where each user has a group of
// their own, is group-writable: ours when no other user may hold that group,
// refused when one may or when the user database cannot say, with the reason
// that holds. The switch is read as the C library reads it, and a listing cut
// short by an entry too long to read leaves the group unjudged.
TEST_F(StudioUp, ACheckoutMadeWithUmask002IsOursWhenItsGroupIsOurs) {
    StagedAccounts accounts;
    if (auto why = accounts.unavailable(sb)) GTEST_SKIP() << "cannot stage the user database: " << *why;
    if (::getegid() != 0) GTEST_SKIP() << "the table stages root's group, gid 0";
    const std::string users = "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n";
    const std::string groups = "root:x:0:\nnogroup:x:65534:\n";
    const std::string files = "passwd: files\ngroup: files\n";
    // An entry past the 16 MiB a read of one may take.
    const std::string huge(std::size_t{17} << 20, 'a');
    const std::string shared = "which is not yours alone";
    const auto cannot_list = [](const std::string& source) {
        return "and `" + source + "` in /etc/nsswitch.conf cannot list who is in it";
    };
    struct Case {
        const char* name;
        std::string group, passwd, nsswitch;
        std::string reason;  // empty when the checkout is used
    };
    const Case cases[] = {
        {"root's group is root's alone", groups, users, files, ""},
        {"root's group lists another user", "root:x:0:nobody\nnogroup:x:65534:\n", users, files, shared},
        {"another user's primary group is root's", groups,
         "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:0:nobody:/:/bin/false\n", files, shared},
        {"a source that may hold users no listing shows", groups, users, "passwd: files ldap\ngroup: files ldap\n",
         cannot_list("ldap")},
        {"a group source that cannot list its members", groups, users, "passwd: files\ngroup: files sss\n",
         cannot_list("sss")},
        {"listed twice, the last line lists all", groups, users, "passwd: files\ngroup: sss\ngroup: files\n", ""},
        {"actions in two brackets, the second ending the line", groups, users,
         "passwd: files\ngroup: files [!UNAVAIL=return] [NOTFOUND=return]\n", ""},
        {"sources whose modules are not installed, and dns, which answers for hosts alone", groups, users,
         "passwd: files nosuchsource\ngroup: files dns nosuchsource\n", ""},
        {"listed twice, the last line cannot list", groups, users, "passwd: files\ngroup: files\ngroup: winbind\n",
         cannot_list("winbind")},
        {"memberships asked of a source that cannot list", groups, users,
         "passwd: files\ngroup: files\ninitgroups: files mymachines\n", cannot_list("mymachines")},
        {"compat fills `+` lines from a source that cannot list", groups, users + "+::::::\n",
         "passwd: compat\npasswd_compat: sss\ngroup: files\n", cannot_list("sss")},
        {"a group entry too long to read, then one listing another user in root's group",
         "root:x:0:\nbig:x:4242:" + huge + "\nroot:x:0:nobody\nnogroup:x:65534:\n", users, files,
         "and who is in it is unknown: an entry of the group database is over 16 MiB"},
        {"a user entry too long to read, then another user whose primary group is root's", groups,
         "root:x:0:0:root:/root:/bin/sh\nbig:x:4242:4242:" + huge + ":/:/bin/false\nnobody:x:65534:0::/:/bin/false\n",
         files, "and who is in it is unknown: an entry of the user database is over 16 MiB"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path checkout = tree.path() / ("checkout-" + std::to_string(++n));
        const fs::path ran = sb.home() / ("server-ran-" + std::to_string(n));
        const mode_t before = ::umask(002);
        plant_studio(checkout, ran);
        fs::create_directories(checkout / "work");
        ::umask(before);
        ASSERT_EQ(fs::status(checkout / "studio").permissions(), fs::perms(0775));

        RunOptions o = options();
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = checkout / "work";
        RunResult up = accounts.run(sb, c.group, c.passwd, c.nsswitch, up_args({"--output", "json", "--no-open-browser"}), o);
        expect_up(up, ran,
                  c.reason.empty() ? std::nullopt
                                   : std::optional(refusal(checkout, "`" + checkout.string() +
                                                                         "` is writable by group 0, " + c.reason)));
        EXPECT_TRUE(marker.processes().empty());
    }
}

// The way out a refusal suggests, pasted into a shell, sets exactly the
// refused folder, whatever its name holds, and runs nothing. Plain quotes
// cannot hold what the error line would not print as itself, so those
// names are for a shell that reads $'...'.
TEST_F(StudioUp, TheWayOutPastedIntoAShellSetsExactlyTheRefusedFolder) {
    struct Case {
        std::string name;
        bool plain_sh;
    };
    const Case cases[] = {
        {"my proj $(touch ran-dollar) `touch ran-backquote` it's \"q\" \\;touch ran-semicolon\nline two", true},
        {"esc \x1b[1mbold \xff\xfe", false},
    };
    std::vector<std::string> shells;
    for (const char* shell : {"sh", "bash"})
        if (auto path = find_on_path(shell)) shells.push_back(*path);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path checkout = tree.path() / (std::to_string(++n) + c.name);
        const fs::path ran = sb.home() / ("server-ran-" + std::to_string(n));
        plant_studio(checkout, ran);
        ASSERT_EQ(::chmod((checkout / "studio").c_str(), 0777), 0);
        RunOptions o = options();
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = checkout;
        RunResult up = sb.run(up_args({"--no-open-browser"}), o);
        EXPECT_EQ(up.exit_code, 1);
        // What the operator copies: between "set `" and the closing "`".
        const std::string lead = "; to use it anyway, set `";
        const std::size_t from = up.err.rfind(lead);
        ASSERT_NE(from, std::string::npos) << up.err;
        ASSERT_EQ(up.err.substr(up.err.size() - 2), "`\n") << up.err;
        const std::string pasted = up.err.substr(from + lead.size(), up.err.size() - 2 - (from + lead.size()));
        EXPECT_EQ(pasted.rfind("OLVY_STUDIO_REPO_ROOT=", 0), 0u) << pasted;
        for (const std::string& shell : shells) {
            if (!c.plain_sh && shell.find("bash") == std::string::npos) continue;
            SCOPED_TRACE(shell);
            testsupport::TempDir cwd;
            RunOptions in_shell;
            in_shell.cwd = cwd.path();
            RunResult r = sb.run_binary(shell, {"-c", pasted + "\nprintf %s \"$OLVY_STUDIO_REPO_ROOT\""}, in_shell);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, checkout.string());
            EXPECT_TRUE(fs::is_empty(cwd.path())) << "the pasted text ran something";
        }
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_TRUE(marker.processes().empty());
    }
}

// A project in a team folder that another user may write to: during a slow
// UI build that user could rename the project away and put theirs in its
// place, whose server `up` would then run as us. Refused before any build.
TEST_F(StudioUp, ATreeBelowAFolderOthersMayWriteToIsRefusedBeforeItsBuild) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    const fs::path team = tree.path() / "team", project = team / "proj";
    const fs::path ran = sb.home() / "server-ran", theirs_ran = sb.home() / "their-server-ran";
    plant_studio(project, ran);
    fs::remove_all(project / "studio" / "ui" / "dist");
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    const fs::path bin = sb.home() / "bin", building = sb.home() / "building", go = sb.home() / "go";
    fs::create_directories(bin);
    testsupport::write_file(bin / "bun", "#!/bin/sh\n: > '" + building.string() + "'\nwhile [ ! -e '" + go.string() +
                                             "' ]; do sleep 0.05; done\nmkdir dist && : > dist/index.html\n");
    fs::permissions(bin / "bun", fs::perms::owner_all);
    RunOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    o.env.erase("OLVY_STUDIO_SERVER_BIN");
    o.cwd = project;
    ChildProcess up(sb, marker, up_args({"--no-open-browser"}), o);
    std::optional<int> status;
    for (int i = 0; i < 3000 && !fs::exists(building) && !(status = up.ended()); ++i) std::this_thread::sleep_for(10ms);
    if (fs::exists(building)) {
        // The other user's move, while the build runs.
        const auto swapped = testsupport::run_as_user(testsupport::kOtherUid, [&] {
            std::error_code ec;
            fs::rename(project, team / "moved", ec);
            if (ec) return "rename: " + ec.message();
            plant_studio(project, theirs_ran);
            return std::string("swapped");
        });
        EXPECT_EQ(swapped.value_or("failed"), "swapped");
    }
    testsupport::write_file(go, "");
    for (int i = 0; i < 6000 && !status; ++i) {
        status = up.ended();
        if (!status) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(status.has_value()) << "up did not end";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(up.err(), refusal(project, "`" + team.string() + "` is writable by others"));
    EXPECT_FALSE(fs::exists(building)) << "the build ran";
    EXPECT_FALSE(fs::exists(theirs_ran)) << "their server ran";
    EXPECT_FALSE(fs::exists(ran));
    if (*status == 0) down();
    EXPECT_TRUE(marker.processes().empty());
}

// The agent's state has a lock of its own: a `studio up` busy building its
// server under its lock keeps no `db agent start` waiting, though both
// state files are in the configuration folder.
TEST_F(StudioUp, AnAgentStartsWhileAnUpBuildsUnderItsLock) {
    const fs::path server = root / "studio" / "server";
    testsupport::write_file(server / "Makefile",
                            "build:\n\ttouch started\n\twhile [ ! -e release ]; do sleep 0.05; done\n"
                            "\tmkdir -p target/debug && cp '" + std::string(OLVY_STUDIO_SERVER) +
                                "' target/debug/olvy-studio-server\n");
    RunOptions o = options({{"OLVY_STUDIO_REPO_ROOT", root.string()}});
    o.env.erase("OLVY_STUDIO_SERVER_BIN");
    o.env.erase("OLVY_STUDIO_STATE_PATH");
    o.time_limit = 120s;
    testsupport::LiveRun up(sb, up_args({"--output", "json", "--no-open-browser"}), o);
    for (int i = 0; i < 6000 && !fs::exists(server / "started"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(server / "started")) << "make build never began";

    RunOptions agent = o;
    agent.time_limit = 30s;  // the build goes on until the test lets it
    const std::string port = std::to_string(testsupport::closed_port());
    RunResult start = sb.run({"--output", "json", "db", "agent", "start", "--port", port}, agent);
    testsupport::write_file(server / "release", "");
    EXPECT_FALSE(start.timed_out);
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.err, "");
    EXPECT_EQ(parse(start.out).value("status", ""), "running") << start.out;

    RunResult came_up = up.wait(120s);
    EXPECT_EQ(came_up.exit_code, 0) << came_up.err;
    EXPECT_EQ(parse(came_up.out).value("status", ""), "running") << came_up.out;
    EXPECT_EQ(sb.run({"studio", "down"}, o).out, "status: stopped\n");
    EXPECT_EQ(sb.run({"db", "agent", "stop"}, o).exit_code, 0);
    EXPECT_TRUE(marker.processes().empty());
}

namespace {

void give_to_other(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0) << p; }

void set_mode(const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }

std::string in_backticks(const fs::path& p) {
    std::string quoted = "`";
    quoted += p.native();
    quoted += '`';
    return quoted;
}

// An access ACL letting the other user write, as the kernel keeps it;
// false where the file system keeps none.
bool let_other_write(const fs::path& p) {
    using Acl = cli::sys::AclEntry;
    const std::string value = testsupport::acl_bytes({{Acl::UserObj, 7, testsupport::kAclNoId},
                                                      {Acl::User, 7, testsupport::kOtherUid},
                                                      {Acl::GroupObj, 5, testsupport::kAclNoId},
                                                      {Acl::Mask, 7, testsupport::kAclNoId},
                                                      {Acl::Other, 5, testsupport::kAclNoId}});
    return ::setxattr(p.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Everything from `dir` down given to the other user, links themselves.
void give_all_to_other(const fs::path& dir) {
    give_to_other(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) give_to_other(e.path());
}

}  // namespace

// `up` builds in studio/ui and studio/server, runs the program below
// studio/server and serves studio/ui/dist, all by path: every entry below
// studio/ must be one no other user can change, or the tree is refused
// before anything runs, its build tools included.
TEST_F(StudioUp, EveryEntryBelowStudioIsJudgedBeforeAnythingRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    struct Case {
        const char* name;
        // Plants the case in the checkout; the fault `up` names, empty when
        // the tree is used.
        std::function<std::string(const fs::path& checkout, const fs::path& built)> plant;
        std::map<std::string, std::string> env = {};
    };
    const auto server = [](const fs::path& c) { return c / "studio" / "server"; };
    const Case cases[] = {
        {"a build folder another user owns, as a container's build leaves it",
         [&](const fs::path& c, const fs::path&) {
             give_to_other(server(c) / "target");
             return in_backticks(server(c) / "target") + " belongs to uid 65534";
         }},
        {"the program's folder open to all, the program replaced by another user",
         [&](const fs::path& c, const fs::path& built) {
             const fs::path debug = server(c) / "target" / "debug";
             set_mode(debug, 0777);
             const auto replaced = testsupport::run_as_user(testsupport::kOtherUid, [&] {
                 testsupport::write_file(debug / "theirs", "#!/bin/sh\n: > '" + built.string() + "'\n");
                 fs::permissions(debug / "theirs", fs::perms::owner_all);
                 std::error_code ec;
                 fs::rename(debug / "theirs", debug / "olvy-studio-server", ec);
                 return ec ? "rename: " + ec.message() : std::string("replaced");
             });
             EXPECT_EQ(replaced.value_or("failed"), "replaced");
             return in_backticks(debug) + " is writable by others";
         }},
        {"studio/server a link into another user's folder",
         [&](const fs::path& c, const fs::path&) {
             const fs::path theirs = c.parent_path() / (c.filename().string() + "-theirs");
             fs::create_directories(theirs);
             fs::rename(server(c), theirs / "server");
             fs::create_symlink(theirs / "server", server(c));
             give_to_other(theirs);
             return in_backticks(theirs) + " belongs to uid 65534 (reached by the link " + in_backticks(server(c)) + ")";
         }},
        {"the server's Makefile another user owns, its recipe never run",
         [&](const fs::path& c, const fs::path& built) {
             fs::remove_all(server(c) / "target");
             testsupport::write_file(server(c) / "Makefile", "build:\n\t: > '" + built.string() + "'\n");
             give_to_other(server(c) / "Makefile");
             return in_backticks(server(c) / "Makefile") + " belongs to uid 65534";
         }},
        {"the UI files another user owns",
         [&](const fs::path& c, const fs::path&) {
             give_to_other(c / "studio" / "ui" / "dist");
             return in_backticks(c / "studio" / "ui" / "dist") + " belongs to uid 65534";
         }},
        {"a tree of ours", [](const fs::path&, const fs::path&) { return std::string(); }},
        {"the invoking user's tree with what root built in it, for root under sudo",
         [&](const fs::path& c, const fs::path&) {
             give_all_to_other(c);
             EXPECT_EQ(::lchown((server(c) / "target").c_str(), 0, 0), 0);
             return std::string();
         },
         {{"SUDO_UID", "65534"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        const fs::path checkout = tree.path() / ("checkout-" + id);
        const fs::path ran = sb.home() / ("server-ran-" + id), built = sb.home() / ("built-" + id);
        plant_studio(checkout, ran);
        fs::create_directories(checkout / "work");
        const std::string fault = c.plant(checkout, built);
        if (HasFatalFailure()) return;

        RunOptions o = options(c.env);
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = checkout / "work";
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        expect_up(up, ran, fault.empty() ? std::nullopt : std::optional(refusal(checkout, fault)));
        EXPECT_FALSE(fs::exists(built));
        EXPECT_TRUE(marker.processes().empty());
    }
}

// With an access ACL the mode's group bits are its mask, and a named user
// shows in the mode not at all: a checkout, or a team folder of root's above
// it, that another user may write to by ACL is refused.
TEST_F(StudioUp, AnAclLettingAnotherUserWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "judging a tree as root's needs root";
    {
        testsupport::TempDir probe(testsupport::trees_base());
        if (!let_other_write(probe.path())) GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
    }
    int n = 0;
    for (const bool on_team_folder : {false, true}) {
        SCOPED_TRACE(on_team_folder ? "on a team folder of root's" : "on the checkout");
        const std::string id = std::to_string(++n);
        const fs::path team = tree.path() / ("team-" + id), checkout = team / "proj";
        const fs::path ran = sb.home() / ("server-ran-" + id);
        plant_studio(checkout, ran);
        const fs::path shared = on_team_folder ? team : checkout;
        ASSERT_TRUE(let_other_write(shared));
        RunOptions o = options();
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = checkout;
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        expect_up(up, ran, refusal(checkout, in_backticks(shared) + " is writable by uid 65534"));
        EXPECT_TRUE(marker.processes().empty());
    }
}

// A bind mount is an entry like any other: another user's folder mounted on
// studio/server is theirs.
TEST_F(StudioUp, AnotherUsersFolderBoundOnStudioServerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const auto unshare = find_on_path("unshare");
    if (!unshare || !find_on_path("mount") || sb.run_binary(*unshare, {"-m", "true"}, {}).exit_code != 0)
        GTEST_SKIP() << "mount namespaces are not available here";
    const fs::path checkout = tree.path() / "checkout", ran = sb.home() / "server-ran";
    const fs::path theirs = tree.path() / "theirs", their_ran = sb.home() / "their-server-ran";
    plant_studio(checkout, ran);
    plant_studio(theirs, their_ran);
    give_to_other(theirs / "studio" / "server");
    RunOptions o = options();
    o.env.erase("OLVY_STUDIO_SERVER_BIN");
    o.cwd = checkout;
    std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                                     (theirs / "studio" / "server").string(), (checkout / "studio" / "server").string(),
                                     OLVY_BINARY};
    for (const std::string& a : up_args({"--output", "json", "--no-open-browser"})) args.push_back(a);
    RunResult up = sb.run_binary(*unshare, args, o);
    EXPECT_EQ(up.exit_code, 1);
    EXPECT_EQ(up.err, refusal(checkout, in_backticks(checkout / "studio" / "server") + " belongs to uid 65534"));
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(their_ran));
    if (up.exit_code == 0) down();
    EXPECT_TRUE(marker.processes().empty());
}

// What the builds leave (studio/ui/dist, studio/server/target, anything in
// the tree) is judged again before it is served, run or read by the next
// build; ordinary builds still come up.
TEST_F(StudioUp, WhatTheBuildsLeaveIsJudgedBeforeItIsRunOrServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    struct Case {
        const char* name;
        const char* ui_build_after;      // shell run after the UI build made dist/
        const char* server_build_after;  // after the server build made target/debug/
        std::function<std::string(const fs::path& checkout)> fault;
    };
    const Case cases[] = {
        {"the UI files left to another user", "chown -R 65534:65534 dist", ":",
         [](const fs::path& c) { return in_backticks(c / "studio" / "ui" / "dist") + " belongs to uid 65534"; }},
        {"the program's folder left open to all", ":", "chmod 0777 target/debug",
         [](const fs::path& c) { return in_backticks(c / "studio" / "server" / "target" / "debug") + " is writable by others"; }},
        {"a folder open to all left beside studio/, where the next build looks", "mkdir -m 0777 ../../.cache", ":",
         [](const fs::path& c) { return in_backticks(c / ".cache") + " is writable by others"; }},
        {"ordinary builds", ":", ":", [](const fs::path&) { return std::string(); }},
    };
    const fs::path bin = sb.home() / "bin";
    fs::create_directories(bin);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        const fs::path checkout = tree.path() / ("checkout-" + id), ran = sb.home() / ("server-ran-" + id);
        plant_studio(checkout, ran);
        const fs::path program = sb.home() / ("program-" + id);
        fs::rename(checkout / "studio" / "server" / "target" / "debug" / "olvy-studio-server", program);
        fs::remove_all(checkout / "studio" / "server" / "target");
        fs::remove_all(checkout / "studio" / "ui" / "dist");
        testsupport::write_file(bin / "bun", std::string("#!/bin/sh\nmkdir dist && echo '<p>built</p>' > dist/index.html && ") +
                                                 c.ui_build_after + "\n");
        testsupport::write_file(bin / "make", "#!/bin/sh\nmkdir -p target/debug && cp '" + program.string() +
                                                  "' target/debug/olvy-studio-server && " + c.server_build_after + "\n");
        for (const char* tool : {"bun", "make"}) fs::permissions(bin / tool, fs::perms::owner_all);
        RunOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = checkout;
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        const std::string fault = c.fault(checkout);
        expect_up(up, ran, fault.empty() ? std::nullopt : std::optional(refusal(checkout, fault)));
        EXPECT_TRUE(marker.processes().empty());
    }
}

// The nearest `studio` entry is the one meant whatever it is: one that
// cannot be followed is refused, and the walk never climbs on to an outer
// checkout's.
TEST_F(StudioUp, ANearestStudioThatCannotBeFollowedEndsTheWalk) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    struct Case {
        const char* name;
        std::function<std::string(const fs::path& holder)> plant;
    };
    const Case cases[] = {
        {"a dangling link",
         [](const fs::path& h) {
             fs::create_symlink(h / "gone", h / "studio");
             return in_backticks(h / "gone") + " cannot be inspected: No such file or directory (os error 2)";
         }},
        {"a link to itself",
         [](const fs::path& h) {
             fs::create_symlink("studio", h / "studio");
             return in_backticks(h / "studio") + " cannot be inspected: Too many levels of symbolic links (os error 40)";
         }},
        {"a link into another user's closed folder",
         [](const fs::path& h) {
             const fs::path closed = h.parent_path() / (h.filename().string() + "-closed");
             fs::create_directories(closed / "studio");
             set_mode(closed, 0700);
             give_to_other(closed);
             fs::create_symlink(closed / "studio", h / "studio");
             return in_backticks(closed) + " belongs to uid 65534 (reached by the link " + in_backticks(h / "studio") +
                    ")";
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        const fs::path outer = tree.path() / ("outer-" + id), holder = outer / "proj";
        const fs::path outer_ran = sb.home() / ("outer-server-ran-" + id);
        plant_studio(outer, outer_ran);
        fs::create_directories(holder / "work");
        const std::string fault = c.plant(holder);
        if (HasFatalFailure()) return;
        RunOptions o = options();
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = holder / "work";
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        expect_up(up, outer_ran, refusal(holder, fault));
    }
}

// OLVY_STUDIO_REPO_ROOT is taken as the operator names it, once: named
// through a link in a shared folder, the link's owner re-pointing it while
// the studio runs changes nothing it serves.
TEST_F(StudioUp, TheNamedRootIsResolvedOnceAtStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    const fs::path ours = tree.path() / "ours", theirs = tree.path() / "theirs", shared = tree.path() / "shared";
    const fs::path ran = sb.home() / "server-ran", their_ran = sb.home() / "their-server-ran";
    plant_studio(ours, ran);
    plant_studio(theirs, their_ran);
    give_all_to_other(theirs);
    fs::create_directories(shared);
    set_mode(shared, 01777);
    give_to_other(shared);
    fs::create_symlink(ours, shared / "proj");
    give_to_other(shared / "proj");

    RunOptions o = options({{"OLVY_STUDIO_REPO_ROOT", (shared / "proj").string()}});
    o.env.erase("OLVY_STUDIO_SERVER_BIN");
    RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_TRUE(fs::exists(ran));
    const JsonValue recorded = parse(testsupport::read_file(state));
    const pid_t ui = recorded.is_object() ? recorded.value("ui_pid", 0) : 0;
    EXPECT_EQ(proc_list(ui, "cmdline").back(), (fs::canonical(ours) / "studio" / "ui" / "dist").string());

    const auto repointed = testsupport::run_as_user(testsupport::kOtherUid, [&] {
        std::error_code ec;
        fs::remove(shared / "proj", ec);
        if (!ec) fs::create_symlink(theirs, shared / "proj", ec);
        return ec ? ec.message() : std::string("repointed");
    });
    EXPECT_EQ(repointed.value_or("failed"), "repointed");
    Client page(ui_port);
    const std::string answer = page.exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "<p>server-ran</p>\n");
    EXPECT_FALSE(fs::exists(their_ran));
    EXPECT_EQ(down().exit_code, 0);
}

namespace {

// A stand-in for `bun` that looks for `node` as `bun run` does, in the
// node_modules/.bin of its folder and of every folder above it up to `/`,
// and runs the first it finds; then it makes dist/.
const char* const kBunLookingUpNode =
    "#!/bin/sh\n"
    "d=$PWD\n"
    "while :; do\n"
    "  if [ -x \"$d/node_modules/.bin/node\" ]; then \"$d/node_modules/.bin/node\"; break; fi\n"
    "  [ \"$d\" = / ] && break\n"
    "  d=$(dirname \"$d\")\n"
    "done\n"
    "mkdir dist && echo '<p>built</p>' > dist/index.html\n";

// A `node` in `dir`/node_modules/.bin that leaves `ran` when it runs.
std::string plant_node(const fs::path& dir, const fs::path& ran) {
    std::error_code ec;
    fs::create_directories(dir / "node_modules" / ".bin", ec);
    const fs::path node = dir / "node_modules" / ".bin" / "node";
    testsupport::write_file(node, "#!/bin/sh\n: > '" + ran.string() + "'\n");
    fs::permissions(node, fs::perms(0755), ec);
    return ec ? ec.message() : "planted";
}

}  // namespace

// The UI build looks for its programs in every folder above studio/ui, as
// `bun run` and `npm run` do: another user's `node` in the repo root beside
// studio/, or in a sticky folder open to all above the tree, would run as
// us. Such a tree is refused before the build; our own `node` there runs.
TEST_F(StudioUp, WhatTheBuildsLookUpAboveStudioIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    set_mode(tree.path(), 0755);
    const fs::path bin = sb.home() / "bin";
    fs::create_directories(bin);
    testsupport::write_file(bin / "bun", kBunLookingUpNode);
    fs::permissions(bin / "bun", fs::perms::owner_all);
    struct Case {
        const char* name;
        // Plants the case in `base` and returns the checkout and the fault
        // `up` names, empty when the tree is used.
        std::function<std::pair<fs::path, std::string>(const fs::path& base, const fs::path& node_ran)> plant;
    };
    const Case cases[] = {
        {"another user's node in a sticky folder open to all above the tree",
         [](const fs::path& base, const fs::path& node_ran) {
             const fs::path shared = base / "shared";
             fs::create_directories(shared / "shop");
             set_mode(shared, 01777);
             const auto planted = testsupport::run_as_user(testsupport::kOtherUid, [&] { return plant_node(shared, node_ran); });
             EXPECT_EQ(planted.value_or("failed"), "planted");
             return std::pair(shared / "shop", in_backticks(shared) + " is writable by others");
         }},
        {"another user's node_modules beside studio/",
         [](const fs::path& base, const fs::path& node_ran) {
             EXPECT_EQ(plant_node(base / "shop", node_ran), "planted");
             give_all_to_other(base / "shop" / "node_modules");
             return std::pair(base / "shop", in_backticks(base / "shop" / "node_modules") + " belongs to uid 65534");
         }},
        {"our own node_modules beside studio/",
         [](const fs::path& base, const fs::path& node_ran) {
             EXPECT_EQ(plant_node(base / "shop", node_ran), "planted");
             return std::pair(base / "shop", std::string());
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        const fs::path base = tree.path() / ("case-" + id);
        const fs::path ran = sb.home() / ("server-ran-" + id), node_ran = sb.home() / ("node-ran-" + id);
        fs::create_directories(base / "shop");
        const auto [checkout, fault] = c.plant(base, node_ran);
        plant_studio(checkout, ran);
        fs::remove_all(checkout / "studio" / "ui" / "dist");
        if (HasFatalFailure()) return;
        RunOptions o = options({{"PATH", bin.string() + ":" + std::getenv("PATH")}});
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = checkout;
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        expect_up(up, ran, fault.empty() ? std::nullopt : std::optional(refusal(checkout, fault)));
        EXPECT_EQ(fs::exists(node_ran), fault.empty()) << "whose node ran";
        EXPECT_EQ(fs::exists(checkout / "studio" / "ui" / "dist"), fault.empty()) << "the UI build ran";
        EXPECT_TRUE(marker.processes().empty());
    }
}

// Entries that hold nothing run or served: a link that leads nowhere (an
// editor's lock, a package manager's link to a package not installed, a
// test's fixture that loops) in folders only we may write, a link to the
// null device, a database server's socket open to all. Used. A FIFO open to
// all feeds whoever reads it, and a link to a missing name, or a loop, in a
// folder others may change lets them make where it leads: refused, the link
// named.
TEST_F(StudioUp, LinksToNothingDevicesAndSocketsAreJudgedByWhatOthersCouldChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "judging a tree as root's needs root";
    struct Case {
        const char* name;
        // Plants the case in the checkout, `base` beside it; the fault `up`
        // names, empty when the tree is used.
        std::function<std::string(const fs::path& checkout, const fs::path& base)> plant;
    };
    const auto server = [](const fs::path& c) { return c / "studio" / "server"; };
    const Case cases[] = {
        {"an editor's lock beside the file it edits",
         [](const fs::path& c, const fs::path&) {
             fs::create_symlink("root@host.12345:1765700000", c / "studio" / "ui" / "dist" / ".#index.html");
             return std::string();
         }},
        {"a package's program, the package not installed",
         [](const fs::path& c, const fs::path&) {
             const fs::path programs = c / "studio" / "ui" / "node_modules" / ".bin";
             fs::create_directories(programs);
             fs::create_symlink("../vite/bin/vite.js", programs / "vite");
             return std::string();
         }},
        {"a log thrown away to the null device",
         [&](const fs::path& c, const fs::path&) {
             fs::create_symlink("/dev/null", server(c) / "server.log");
             return std::string();
         }},
        {"a database server's socket, open to all",
         [&](const fs::path& c, const fs::path&) {
             const std::string path = (server(c) / ".s.PGSQL.5432").string();
             EXPECT_TRUE(testsupport::make_unix_socket(path)) << path << ": " << std::strerror(errno);
             set_mode(path, 0777);
             return std::string();
         }},
        {"a FIFO open to all",
         [&](const fs::path& c, const fs::path&) {
             EXPECT_EQ(::mkfifo((server(c) / "feed").c_str(), 0600), 0);
             set_mode(server(c) / "feed", 0666);
             return in_backticks(server(c) / "feed") + " is writable by others";
         }},
        {"a link to a missing name in a sticky folder open to all",
         [](const fs::path& c, const fs::path& base) {
             fs::create_directories(base / "drop");
             set_mode(base / "drop", 01777);
             fs::create_symlink(base / "drop" / "cache", c / "studio" / "ui" / "cache");
             return in_backticks(base / "drop") + " is writable by others (reached by the link `" +
                    (c / "studio" / "ui" / "cache").string() + "`)";
         }},
        {"a link to itself in the repo root",
         [](const fs::path& c, const fs::path&) {
             fs::create_symlink("loop", c / "loop");
             return std::string();
         }},
        {"two links to each other in studio/ui",
         [](const fs::path& c, const fs::path&) {
             fs::create_symlink("b", c / "studio" / "ui" / "a");
             fs::create_symlink("a", c / "studio" / "ui" / "b");
             return std::string();
         }},
        {"a loop through our own folder outside the tree",
         [](const fs::path& c, const fs::path& base) {
             fs::create_directories(base / "fixtures");
             fs::create_symlink("b", base / "fixtures" / "a");
             fs::create_symlink("a", base / "fixtures" / "b");
             fs::create_symlink(base / "fixtures" / "a", c / "studio" / "ui" / "fixture");
             return std::string();
         }},
        {"a loop through a sticky folder open to all",
         [](const fs::path& c, const fs::path& base) {
             fs::create_directories(base / "drop");
             set_mode(base / "drop", 01777);
             fs::create_symlink("loop", base / "drop" / "loop");
             fs::create_symlink(base / "drop" / "loop", c / "studio" / "ui" / "cache");
             return in_backticks(base / "drop") + " is writable by others (reached by the link `" +
                    (c / "studio" / "ui" / "cache").string() + "`)";
         }},
        {"a loop through another user's folder, by their link",
         [&](const fs::path& c, const fs::path& base) {
             fs::create_directories(base / "theirs");
             fs::create_symlink("loop", base / "theirs" / "loop");
             give_to_other(base / "theirs" / "loop");
             give_to_other(base / "theirs");
             fs::create_symlink(base / "theirs" / "loop", server(c) / "cache");
             return in_backticks(base / "theirs") + " belongs to uid 65534 (reached by the link `" +
                    (server(c) / "cache").string() + "`)";
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        const fs::path base = tree.path() / ("case-" + id), checkout = base / "shop";
        const fs::path ran = sb.home() / ("server-ran-" + id);
        plant_studio(checkout, ran);
        const std::string fault = c.plant(checkout, base);
        if (HasFatalFailure()) return;
        RunOptions o = options();
        o.env.erase("OLVY_STUDIO_SERVER_BIN");
        o.cwd = checkout;
        RunResult up = sb.run(up_args({"--output", "json", "--no-open-browser"}), o);
        expect_up(up, ran, fault.empty() ? std::nullopt : std::optional(refusal(checkout, fault)));
        EXPECT_TRUE(marker.processes().empty());
    }
}
