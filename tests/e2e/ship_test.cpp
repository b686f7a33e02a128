// `olvy ship` through the real binary, against the stand-in platform and a
// real git repository (a bare remote on a local path and its clone): the
// whole road, the first run from piped answers, how workspace, app and
// environment are settled, the project file kept in step, and the failures.
// Unless a row is about waiting, the first polls are final and nothing sleeps.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sys/file.h>
#include <thread>
#include <toml++/toml.h>
#include <unistd.h>

#include "client_error.hpp"
#include "git_repo.hpp"
#include "json.hpp"
#include "other_user.hpp"
#include "platform_sim/sim.hpp"
#include "pty.hpp"
#include "run.hpp"

using namespace testsupport;
using cli::JsonValue;
using platform_sim::Answer;
using platform_sim::json_answer;
using platform_sim::Request;

namespace fs = std::filesystem;

namespace {

// The app that `fresh_platform` puts into the demo workspace. Some expected bodies and messages
// below spell it out as `shop-api`, and others spell the workspace as `ws_demo`, so a new value
// here or for `kWorkspace` has to be carried into those literals too.
const std::string kAppId = "shop-api";
const std::string kWorkspace = platform_sim::kDemoWorkspaceId;

// The exact bytes `ship` writes for a project file without other keys: workspace, app,
// environment, in that order, one line each. It serves both as the expected result and as the
// committed starting file, where equal values mean that the run has nothing to rewrite. The values
// go in unescaped, so they must not hold quotes or backslashes.
std::string project_file(const std::string& workspace, const std::string& app, const std::string& environment) {
    return "workspace = \"" + workspace + "\"\napp = \"" + app + "\"\nenvironment = \"" + environment + "\"\n";
}

// The text between `before` and the next `after`, or "".
std::string between(const std::string& text, const std::string& before, char after) {
    // The search for `after` starts behind `before`, so the two may be the same character. For
    // "creating app `shop-1a2b`" with "creating app `" and '`' the result is "shop-1a2b"; a
    // missing closing mark gives "" just as a missing opening one does.
    size_t start = text.find(before);
    if (start == std::string::npos) return "";
    start += before.size();
    size_t end = text.find(after, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

class Ship : public testing::Test {
protected:
    // The platform comes first because the profile needs its address and token. The `elsewhere`
    // folder has to exist before any run, since `ship_in` uses it as the working directory when a
    // row names none.
    void SetUp() override {
        fresh_platform();
        fs::create_directories(elsewhere());
    }

    // A new stand-in (no scripts, no requests, nothing created) with the
    // demo workspace's app shop-api, and the profile pointed at it.
    void fresh_platform() {
        // The new server is built before the old one is destroyed, and the profile still names the
        // old address until `write_profile` runs. References obtained from `sim()` earlier dangle
        // after this line, and scripts queued on the old server are gone, so a row queues its
        // answers after this call.
        server = std::make_unique<platform_sim::Server>();
        // Must come before `write_profile`, which copies the member into the profile. A token left
        // from the former server would be stored otherwise.
        token = sim().issue_access_token();
        write_profile("workspace = \"" + kWorkspace + "\"\n");
        seed_app(kWorkspace, kAppId);
    }
    // Const, yet it hands out a mutable server, so that the const helpers below can read the
    // requests. The reference is good until the next `fresh_platform`.
    platform_sim::Server& sim() const { return *server; }

    // The active default profile, signed in as the demo user; `extra` adds lines.
    void write_profile(const std::string& extra, bool with_token = true) {
        // The profile's table is opened last, so whatever `extra` appends falls into
        // `[profiles.default]`. It must therefore consist of whole lines ending in a line feed.
        // With `with_token` false the key is left out altogether, not stored empty.
        std::string text = "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + sim().base_url() + "\"\n";
        if (with_token) text += "access_token = \"" + token + "\"\n";
        sandbox.write_cli_toml(text + extra);
    }

    // Puts the app straight into the world's state instead of asking for it over HTTP, so the
    // seeding leaves no trace in `requests()` and tests can demand that the list is empty. The
    // workspace is not checked here.
    void seed_app(const std::string& workspace, const std::string& id) {
        sim().world().with([&](platform_sim::WorldState& s) {
            platform_sim::App app;
            app.id = id;
            app.name = id;
            app.code = id;
            app.workspace_id = workspace;
            s.apps.push_back(app);
            // `with` passes on what the callback returns, as the counting callbacks further down
            // use it; here the value has no meaning and is dropped.
            return 0;
        });
    }

    // Logs, build status and deploy status end at their first poll.
    void finish_at_once(const std::string& deploy_state = R"({"deployment":{"state":"succeeded"}})") {
        // Queues one answer for each of the three polls, enough for one run. Answers queued
        // earlier for the same path are served first, so a test that wants a refusal or a
        // `running` state before the end scripts that first and calls this last. Two runs need two
        // calls.
        sim().script("POST", "/v1/builder/logs/query", json_answer(200, R"({"items":[]})"));
        sim().script("POST", "/v1/build/status", json_answer(200, R"({"status":"completed"})"));
        sim().script("POST", "/v1/deploy/status/query", json_answer(200, deploy_state));
    }

    // Lies beside the clone, not in it, and starts without an olvy.toml. A run from here with
    // `--source-path` therefore shows that the source folder, and not the working directory,
    // supplies the project's values.
    fs::path elsewhere() const { return git.root() / "elsewhere"; }

    // olvy [globals] ship --poll-secs 0 [args], with the git world's
    // environment, from an empty folder unless `options` names one.
    RunResult ship(const std::vector<std::string>& args, RunOptions options = {},
                   const std::vector<std::string>& globals = {}) {
        return ship_in(git, args, std::move(options), globals);
    }
    // The same with the environment of a row's own git world.
    RunResult ship_in(const GitWorld& world, const std::vector<std::string>& args, RunOptions options = {},
                      const std::vector<std::string>& globals = {}) {
        // The git world's variables are added to the row's own options, so a row may set a
        // variable or a time limit and still get git's environment. The options were taken by
        // value, and the caller's copy stays as it was.
        world.apply(options);
        if (!options.cwd) options.cwd = elsewhere();
        // Global options have to stand before the command, so the order is fixed: `--retries 0`,
        // the row's globals, `ship --poll-secs 0`, then the row's arguments, as in `--retries 0
        // --app other ship --poll-secs 0 --app shop-api`. Without retries a scripted refusal is
        // met once, and the requests a test counts are those the command itself meant to send.
        std::vector<std::string> full = {"--retries", "0"};
        full.insert(full.end(), globals.begin(), globals.end());
        full.insert(full.end(), {"ship", "--poll-secs", "0"});
        full.insert(full.end(), args.begin(), args.end());
        return sandbox.run(full, std::move(options));
    }

    // The requests to one path in the order received, as copies that outlive `clear_requests`.
    // `path` is given without `/v1`, unlike the full paths that `paths()` returns and that
    // `script` expects.
    std::vector<Request> sent(const std::string& path) const {
        std::vector<Request> out;
        for (auto& r : sim().requests())
            if (r.path() == "/v1" + path) out.push_back(r);
        return out;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (auto& r : sim().requests()) out.push_back(r.path());
        return out;
    }

    // A string member of the first request's JSON body sent to `path`.
    std::string body_member(const std::string& path, const std::string& key) const {
        // Reads the first request only, so a test with several runs or rows clears the requests in
        // between or starts a fresh platform. A missing request or member yields a text such as
        // `<no /build/start>`, which matches no expected value and shows in the failure what was
        // absent.
        auto requests = sent(path);
        if (requests.empty()) return "<no " + path + ">";
        // The last argument turns parse exceptions off: a body that is not JSON gives a discarded
        // value, which is no object and so ends in the placeholder below instead of aborting the
        // test.
        JsonValue body = JsonValue::parse(requests.front().body, nullptr, false);
        if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "<no " + key + ">";
        return body[key].get<std::string>();
    }

    std::string head(const fs::path& repo) const { return sys_trim(git.git_ok(repo, {"rev-parse", "HEAD"})); }
    // Names `main` explicitly, so the answer does not depend on which branch the repository has
    // checked out; the bare remote can be asked the same way as the clone.
    std::string last_subject(const fs::path& repo) const {
        return sys_trim(git.git_ok(repo, {"log", "-1", "--format=%s", "main"}));
    }
    // Strips the line end git puts after its output, and nothing else. Blanks stay, so a subject
    // or id with stray blanks still fails its comparison.
    static std::string sys_trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    // The lines from "building" to the address, as a run with first polls
    // final prints them.
    std::string road(const std::string& app, const std::string& sha, const std::string& environment) const {
        // The ids are chosen by the platform, so they are taken from the polls the run sent. Call
        // this after the run and before the requests are cleared; a run that printed one id and
        // polled another then fails. The commit is cut twice: 0123456789abcdef appears as
        // 0123456789ab in the building line and as 0123456 in the image tag.
        const std::string build_id = body_member("/build/status", "build_id");
        const std::string deployment_id = body_member("/deploy/status/query", "deployment_id");
        return "building " + app + " (" + sha.substr(0, 12) + ")\n" + "build_id: " + build_id +
               "\nbuild: completed\nbuild complete: " + app + ":" + sha.substr(0, 7) + "\ndeploying to " +
               environment + "\ndeployment_id: " + deployment_id + "\nyour app is running at: https://" + app +
               ".apps.olvy.example\n";
    }

    // Every request of the run carried the bearer token and the workspace.
    void expect_context(const std::string& bearer, const std::string& workspace) const {
        for (const auto& r : sim().requests()) {
            EXPECT_EQ(r.header("authorization").value_or(""), "Bearer " + bearer) << r.target;
            EXPECT_EQ(r.header("x-workspace-id").value_or("<none>"), workspace) << r.target;
        }
    }

    // Behind a pointer because `fresh_platform` replaces the server in the middle of a test, while
    // the sandbox and the git world next to it live as long as the fixture.
    std::unique_ptr<platform_sim::Server> server;
    Sandbox sandbox;
    GitWorld git;
    // The access token issued by the current server and stored in the profile. Tests compare it
    // with the bearer header, so it changes together with the server.
    std::string token;
};

// ---------------------------------------------------------------- the whole road

TEST_F(Ship, FreshCloneGoesAllTheWayThenASecondRunChangesNothing) {
    git.clone_with_one_commit();
    const fs::path src = git.src();
    finish_at_once();

    RunResult r = ship({"--source-path", src.string(), "--app", kAppId});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The project file is committed and pushed before the commit id is read.
    const std::string sha = head(src);
    // The whole of standard output is compared: with `--app` given there is no `using app` line,
    // and the write of the project file is reported before the build starts. `environment` falls
    // back to `prod`, as neither the options, the file nor the profile name one.
    EXPECT_EQ(r.out, "wrote: " + (src / "olvy.toml").string() + "\n" + road(kAppId, sha, "prod"));
    EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, kAppId, "prod"));
    EXPECT_EQ(last_subject(git.remote()), "chore: add olvy.toml");
    EXPECT_EQ(head(git.remote()), sha);
    // Nothing of the run's own is left in the work tree.
    EXPECT_EQ(git.git_ok(src, {"status", "--porcelain", "--ignored"}), "");

    // The complete list of requests, in order. The logs are asked for before the status, the
    // deployment starts after the build has ended, and the address printed last comes from
    // `/v1/apps/show`. A second poll or an extra lookup would show up here.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/build/start", "/v1/builder/logs/query", "/v1/build/status",
                                                 "/v1/deploy/start", "/v1/deploy/status/query", "/v1/apps/show"}));
    expect_context(token, kWorkspace);
    const std::string build_id = body_member("/build/status", "build_id");
    const std::string deployment_id = body_member("/deploy/status/query", "deployment_id");
    // Bodies are compared as text, with their keys in alphabetical order and without blanks. For a
    // clone the build gets the remote's address in `git_url`; a folder without git is sent as
    // `source_path` instead, as a later test shows.
    EXPECT_EQ(sent("/build/start")[0].body,
              R"({"app_id":"shop-api","git_sha":")" + sha + R"(","git_url":")" + git.remote().string() + "\"}");
    EXPECT_EQ(sent("/builder/logs/query")[0].body, R"({"build_id":")" + build_id + R"(","limit":200})");
    EXPECT_EQ(sent("/build/status")[0].body, R"({"build_id":")" + build_id + "\"}");
    EXPECT_EQ(sent("/deploy/status/query")[0].body, R"({"deployment_id":")" + deployment_id + "\"}");
    EXPECT_EQ(sent("/apps/show")[0].body, R"({"app_id":"shop-api","workspace_id":"ws_demo"})");

    // The key differs from run to run, so its form is checked by a pattern and the value found is
    // then used to build the expected body. That forces the header and the body to carry the same
    // key.
    const Request deploy = sent("/deploy/start").at(0);
    const std::string key = deploy.header("x-idempotency-key").value_or("");
    EXPECT_TRUE(std::regex_match(key, std::regex("cli:ship:[0-9]+"))) << key;
    // The image is the tag of the finished build, with the commit cut to seven characters.
    // `release_command` and `runtime` go out as null, not left out, so dropping either from the
    // body would fail this line.
    EXPECT_EQ(deploy.body, R"({"app_id":"shop-api","billable":false,"environment":"prod","git_sha":")" + sha +
                               R"(","idempotency_key":")" + key + R"(","image":"shop-api:)" + sha.substr(0, 7) +
                               R"(","max_surge":1,"max_unavailable":1,"release_command":null,"runtime":null,)"
                               R"("strategy":"rolling","workspace_id":"ws_demo"})");
    // The key belongs to the start of the deployment alone; on a poll or on the build start it
    // would be a mistake.
    for (const auto& other : sim().requests())
        if (other.path() != "/v1/deploy/start") {
            EXPECT_FALSE(other.header("x-idempotency-key")) << other.target;
        }

    // From inside the source, without --app: the file names the app, is in
    // step and is neither rewritten nor committed; JSON mode prints the same
    // plain lines.
    const auto remote_before = git.commits(git.remote(), "main");
    // Drops the first run's requests, so that `body_member` and `road` pick up the ids of the
    // second run. The polls' answers were used up and are queued again.
    sim().clear_requests();
    finish_at_once();
    RunOptions inside;
    inside.cwd = src;
    RunResult again = ship({"--output", "json"}, inside);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "");
    // The `using app` line appears because the app came from the file. No `wrote:` line may
    // follow: the three values match, so the file stays untouched and the remote keeps its
    // commits.
    EXPECT_EQ(again.out, "using app `shop-api` (environment: prod)\n" + road(kAppId, sha, "prod"));
    EXPECT_EQ(again.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(git.commits(git.remote(), "main"), remote_before);
    EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, kAppId, "prod"));
    EXPECT_EQ(body_member("/build/start", "git_url"), git.remote().string());
    // A new key per run lets the same commit be deployed again; with the old one the platform
    // could take the second start for a repeat of the first.
    EXPECT_NE(sent("/deploy/start").at(0).header("x-idempotency-key"), key);
}

TEST_F(Ship, TheWorldsOwnBuildAndDeploymentAreFollowedToTheAddress) {
    git.clone_with_one_commit();
    RunResult r = ship({"--source-path", git.src().string(), "--app", kAppId});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Log lines oldest first, each status once, spinners erased before the
    // next line.
    const std::string sha = head(git.src());
    // Pieces are searched one by one, as the lines between them are not fixed. The fourth spans
    // several lines on purpose: it demands that the last log line, the final status, the image and
    // the start of the deployment follow each other with nothing in between.
    for (const std::string& piece :
         {std::string("[setup] fetching source\n"), std::string("build: queued\n"), std::string("build: running\n"),
          std::string("[package] image pushed\nbuild: completed\nbuild complete: shop-api:") + sha.substr(0, 7) +
              "\ndeploying to prod\n",
          std::string("\r\x1b[2Kyour app is running at: https://shop-api.apps.olvy.example\n")})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n---\n" << r.out;
    EXPECT_EQ(r.out.find("heartbeat"), std::string::npos);
    // The count is taken from the world's state, not from the output: one ship must leave exactly
    // one release behind.
    auto latest = sim().world().with([](platform_sim::WorldState& s) { return s.releases.size(); });
    EXPECT_EQ(latest, 1u);
}

// `ship | head -n 1`: the reader leaves while the run waits on the platform
// after its first line. The rest of the lines are dropped, the run still
// goes on to the deployment, and only its outcome makes the exit code.
TEST_F(Ship, AReaderThatLeavesAfterTheFirstLineDoesNotStopTheRun) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string held;         // the request whose answer waits until the reader has left
        std::string held_answer;
        std::string app;          // deployed, and named by the project file
    };
    const std::vector<Row> rows = {
        {"an existing app, held at the first build poll", {"--app", kAppId}, "/v1/builder/logs/query",
         R"({"items":[]})", kAppId},
        {"a first run, held at the creation", {}, "/v1/apps/create", R"({"app_id":"shop-7"})", "shop-7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GitWorld world;
        world.clone_with_one_commit();
        const fs::path src = world.src();
        fresh_platform();
        // The scripted creation answer adds nothing to the world, so the id it names has to be
        // seeded or the later requests would meet an unknown app. The first row has no use for it.
        seed_app(kWorkspace, "shop-7");
        // The gate holds back the only chunk of the held answer. The run has to wait there, which
        // gives the test a fixed point at which to close the reader's end; without it the run
        // could finish before the output is closed and prove nothing.
        auto gate = std::make_shared<platform_sim::StreamGate>();
        Answer held;
        held.stream_chunks = {{row.held_answer, std::chrono::milliseconds(0), gate}};
        sim().script("POST", row.held, held);
        sim().script("POST", "/v1/build/status", json_answer(200, R"({"status":"completed"})"));
        sim().script("POST", "/v1/deploy/status/query", json_answer(200, R"({"deployment":{"state":"succeeded"}})"));

        RunOptions options;
        world.apply(options);
        options.cwd = src;
        std::vector<std::string> args = {"--retries", "0", "ship", "--poll-secs", "0", "--environment", "prod"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // Started without waiting for its end, since the test has to act while the process runs.
        // The steps below must keep their order: read a line, close the output, then open the
        // gate, so that the remaining lines meet a reader that has gone.
        LiveRun run(sandbox, args, options);
        const std::optional<std::string> first = run.read_line(std::chrono::seconds(20));
        run.close_output();
        gate->open();
        const RunResult r = run.wait(std::chrono::seconds(30));
        EXPECT_TRUE(first.has_value());
        // Exit code 0 with nothing on standard error rules out both a death by SIGPIPE and an
        // error message about the lost output. The checks that follow show that the work was still
        // done, down to the pushed project file.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(body_member("/deploy/start", "app_id"), row.app);
        EXPECT_EQ(body_member("/deploy/start", "environment"), "prod");
        EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, row.app, "prod"));
        EXPECT_EQ(sys_trim(world.git_ok(world.remote(), {"log", "-1", "--format=%s", "main"})), "chore: add olvy.toml");
    }
}

// ---------------------------------------------------------------- first run

TEST_F(Ship, FirstRunAsksCreatesWritesCommitsAndDeploys) {
    // One first run: the answers typed, what the run should ask, and which id should end up in the
    // project file. The printed name has a random suffix, so a row gives its base and the loop
    // checks the rest by pattern.
    struct Row {
        const char* what;
        std::optional<std::string> answers;  // standard input; the null device when absent
        std::vector<std::string> extra;
        bool package_json;
        std::optional<std::string> create_answer;  // the world answers when absent
        std::string prompts;                       // what precedes "creating app"
        std::string base;                          // the printed name before its suffix
        std::string environment;
        std::optional<std::string> answered_id;  // the id the platform answers with
        bool answered_late = false;  // through a non-blocking input, after a pause
    };
    const std::string keep_src = "app name (press enter to keep \"src\"): ";
    const std::string keep_prod = "environment (press enter to keep \"prod\"): ";
    // Names are turned into ids: `@team/shop-api` becomes `team-shop-api` and `My Shop` becomes
    // `my-shop`. The first row types a single line feed for two questions; the second question
    // meets the end of the input and keeps `prod`, like both questions in the row without any
    // input.
    const std::vector<Row> rows = {
        {"enter on a scoped package, id answered as app.id", "\n", {}, true, R"({"app":{"id":"shop-7"}})",
         "detected stack: node\napp name (press enter to keep \"@team/shop-api\"): " + keep_prod, "team-shop-api",
         "prod", "shop-7"},
        {"a name and an environment", "My Shop\nstaging\n", {}, false, std::nullopt, keep_src + keep_prod, "my-shop",
         "staging", std::nullopt},
        {"ship's own --environment asks no environment", "\n", {"--environment", "qa"}, false, std::nullopt, keep_src,
         "src", "qa", std::nullopt},
        {"end of input takes the defaults", std::nullopt, {}, false, std::nullopt, keep_src + keep_prod, "src", "prod",
         std::nullopt},
        {"a non-blocking input answered after a pause is waited for", "My Shop\nstaging\n", {}, false, std::nullopt,
         keep_src + keep_prod, "my-shop", "staging", std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GitWorld world;
        world.clone_with_one_commit();
        const fs::path src = world.src();
        if (row.package_json) write_file(src / "package.json", R"({"name":"@team/shop-api","private":true})");
        fresh_platform();
        // The scripted answer stands in for the world's own creation, so the app it names is
        // seeded by hand. That id differs from the printed one, which shows that the run goes on
        // with the platform's id and not with its own proposal.
        if (row.create_answer) {
            sim().script("POST", "/v1/apps/create", json_answer(200, *row.create_answer));
            seed_app(kWorkspace, *row.answered_id);
        }
        finish_at_once();

        RunOptions options;
        world.apply(options);
        options.stdin_text = row.answers;
        // Input on this descriptor arrives after the first question has been printed. A read that
        // finds nothing yet must not pass for the end of the input: the defaults `src` and `prod`
        // would then win over `My Shop` and `staging`, and the expected output would not match.
        if (row.answered_late) options.stdin_nonblocking_after_output = keep_src;
        options.cwd = src;
        std::vector<std::string> full = {"--retries", "0", "ship", "--poll-secs", "0"};
        full.insert(full.end(), row.extra.begin(), row.extra.end());
        RunResult r = sandbox.run(full, options);
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        EXPECT_EQ(r.err, "");

        // The suffix of four hex digits cannot be known in advance, so the name is read back from
        // the output, checked against the base, and then used for the expected request and lines.
        const std::string printed = between(r.out, "creating app `", '`');
        EXPECT_TRUE(std::regex_match(printed, std::regex(row.base + "-[0-9a-f]{4}"))) << printed;
        const std::string app = row.answered_id.value_or(printed);
        const std::string sha = sys_trim(world.git_ok(src, {"rev-parse", "HEAD"}));
        // The questions run straight into each other and into `creating app`, because on a pipe
        // nobody echoes the Enter that ends an answer. `app_id:` shows the platform's id, for
        // example `shop-7` after a printed `team-shop-api-` and its suffix.
        EXPECT_EQ(r.out, row.prompts + "creating app `" + printed + "`\napp_id: " + app + "\nwrote: " +
                             (src / "olvy.toml").string() + "\n" + road(app, sha, row.environment));

        // The name printed is the id created (once, never re-authenticated).
        auto created = sent("/apps/create");
        // Exactly one creation, since a repeated one could leave a second app behind.
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].body, R"({"app_id":")" + printed +
                                       R"(","expected_version":null,"idempotency_key":null,"workspace_id":"ws_demo"})");
        expect_context(token, kWorkspace);
        EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, app, row.environment));
        // The clone's first commit and the one for olvy.toml. Another commit, or one that stayed
        // in the clone, changes this number.
        EXPECT_EQ(world.commits(world.remote(), "main").size(), 2u);
        EXPECT_EQ(sys_trim(world.git_ok(world.remote(), {"log", "-1", "--format=%s", "main"})), "chore: add olvy.toml");
        EXPECT_EQ(body_member("/build/start", "app_id"), app);
        EXPECT_EQ(body_member("/deploy/start", "environment"), row.environment);
        // When the world itself answered, the app must be in its list under the printed name. With
        // a scripted answer the world was not asked, so there is nothing to look up.
        if (!row.create_answer) {
            auto listed = sim().world().with([&](platform_sim::WorldState& s) {
                for (const auto& a : s.apps)
                    if (a.id == printed) return true;
                return false;
            });
            EXPECT_TRUE(listed) << printed;
        }
    }
}

TEST_F(Ship, FirstRunFailuresComeBeforeOrAtTheCreation) {
    git.clone_with_one_commit();
    const fs::path src = git.src();
    RunOptions options;
    options.cwd = src;

    // Standard output that cannot be written: the prompt fails, nothing is sent.
    RunOptions full_disk = options;
    // Each write to `/dev/full` fails with ENOSPC. A question does not end in a line feed, so it
    // has to be flushed to be seen, and that flush is where the failure must surface; ignoring it
    // would leave the run waiting for an answer to a question nobody saw.
    full_disk.stdout_file = "/dev/full";
    RunResult flush = ship({}, full_disk);
    EXPECT_EQ(flush.exit_code, 1);
    EXPECT_EQ(flush.err, "error: stdout flush: No space left on device (os error 28)\n");
    EXPECT_TRUE(sent("/apps/create").empty());

    // Standard input closed: the first question gets no answer, and stays
    // unanswered rather than reading from whatever the run opened.
    RunOptions no_input = options;
    // `run_redirected` is called directly, so the git environment that `ship` would add has to be
    // applied here. The shell's `<&-` closes descriptor 0, and reading it gives EBADF, which is
    // not the same as the end of input that takes the defaults.
    git.apply(no_input);
    RunResult closed = sandbox.run_redirected("<&-", {"--retries", "0", "ship", "--poll-secs", "0"}, no_input);
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_EQ(closed.err, "error: failed to read input: Bad file descriptor (os error 9)\n");
    EXPECT_TRUE(sent("/apps/create").empty());

    // A refusal names the permission; a 401 is not re-authenticated.
    struct Row {
        int status;
        int exit_code;
        bool permission_line;
    };
    // The status decides the exit code: 403 gives 1, 401 gives 10, 409 gives 13. The hint about
    // the permission belongs to the 403 alone.
    for (const Row& row : {Row{403, 1, true}, Row{401, 10, false}, Row{409, 13, false}}) {
        sim().clear_requests();
        sim().script("POST", "/v1/apps/create", platform_sim::error_answer(row.status, "refused", "not now"));
        RunResult r = ship({}, options);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.status << r.err;
        EXPECT_EQ(r.err.find("\nrequired permission: deploy.write\n") != std::string::npos, row.permission_line)
            << r.err;
        // One request and nothing after it: no token refresh, no second creation and no build for
        // an app that was not made. The project file is written after a successful creation, so it
        // must be absent as well.
        EXPECT_EQ(paths(), std::vector<std::string>{"/v1/apps/create"}) << row.status;
        EXPECT_FALSE(fs::exists(src / "olvy.toml"));
    }
}

// The manifest's name is offered only from a file of the folder: one linked
// out of it (a private file of the operator's) counts as absent, and the
// stack comes from the other manifests.
TEST_F(Ship, AManifestIsReadOnlyInsideTheFolder) {
    // The name inside the file outside the project folder. It is searched for in both output
    // streams and in every request body, so a leak is found wherever it turns up.
    const std::string secret = "operators-private-name";
    struct Row {
        const char* what;
        std::function<void(const fs::path& dir)> make;
        std::string prompts;  // what precedes "creating app"
        std::string base;     // the printed name before its suffix
    };
    // The linked file counts when it lies in the folder, and is passed over when it does not. With
    // nothing else to go by, the folder's name `proj` is offered and no stack is printed; with a
    // Cargo.toml beside it, the stack is rust and the crate's name is offered.
    const std::vector<Row> rows = {
        {"a package.json of the folder",
         [](const fs::path& dir) { write_file(dir / "package.json", R"({"name":"team-shop"})"); },
         "detected stack: node\napp name (press enter to keep \"team-shop\"): ", "team-shop"},
        {"a package.json linked within the folder",
         [](const fs::path& dir) {
             fs::create_directories(dir / "web");
             write_file(dir / "web" / "package.json", R"({"name":"web-shop"})");
             fs::create_symlink("web/package.json", dir / "package.json");
         },
         "detected stack: node\napp name (press enter to keep \"web-shop\"): ", "web-shop"},
        {"a package.json linked out of the folder",
         [](const fs::path& dir) { fs::create_symlink("../secret.json", dir / "package.json"); },
         "app name (press enter to keep \"proj\"): ", "proj"},
        {"a package.json linked out, beside a Cargo.toml",
         [](const fs::path& dir) {
             fs::create_symlink("../secret.json", dir / "package.json");
             write_file(dir / "Cargo.toml", "[package]\nname = \"crate-shop\"\n");
         },
         "detected stack: rust\napp name (press enter to keep \"crate-shop\"): ", "crate-shop"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a folder of its own outside the clone. The source is always called `proj`,
        // which keeps the fallback name predictable, and `secret.json` lies one level up, where
        // the links `../secret.json` lead.
        TempDir top(git.root());
        const fs::path dir = top.path() / "proj";
        fs::create_directories(dir);
        write_file(top.path() / "secret.json", "{\"name\":\"" + secret + "\"}");
        // Readable by the owner, who is also the user running `ship`. The system would allow the
        // read, so the refusal has to come from the program's own check.
        fs::permissions(top.path() / "secret.json", fs::perms::owner_read | fs::perms::owner_write);
        row.make(dir);
        fresh_platform();
        finish_at_once();

        RunOptions options;
        // One empty line is enough: `--environment` is given, so the name is the only question.
        options.stdin_text = "\n";
        RunResult r = ship({"--source-path", dir.string(), "--environment", "prod"}, options);
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        EXPECT_EQ(r.err, "");
        const std::string printed = between(r.out, "creating app `", '`');
        EXPECT_TRUE(std::regex_match(printed, std::regex(row.base + "-[0-9a-f]{4}"))) << printed;
        // The output must begin with the expected questions. That also catches a stack line in the
        // third row, where the manifest counts as absent and no other one exists.
        EXPECT_EQ(r.out.rfind(row.prompts + "creating app `", 0), 0u) << r.out;
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
        for (const auto& request : sim().requests())
            EXPECT_EQ(request.body.find(secret), std::string::npos) << request.target << request.body;
    }
}

// What the first run left in the source folder that is no file of the
// operator's: a temporary copy of olvy.toml.
std::vector<std::string> temporary_files(const fs::path& dir) {
    // Recognises the copies by `.tmp-` in their name and looks at the folder itself, not below it.
    // Besides proving that nothing was left behind, it tells a later test that a run has reached
    // the folder's lock.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            found.push_back(entry.path().filename().string());
    return found;
}

// A script that ships two environments side by side from a fresh folder,
// against a create that takes a while: one app is created, olvy.toml names
// it, and both environments get it.
TEST_F(Ship, TwoFirstRunsAtOnceMakeOneApp) {
    const fs::path plain = git.root() / "plain";  // no git: nothing else for the two runs to share
    fs::create_directories(plain);
    // Two different answers are queued, so a second creation would be visible as `shop-two` and
    // not only by the count. Both ids are seeded, which lets such a run get as far as the checks.
    // The delay of two seconds keeps one run inside its creation while the other arrives at the
    // lock.
    for (const std::string id : {"shop-one", "shop-two"}) {
        seed_app(kWorkspace, id);
        Answer slow = json_answer(200, R"({"app_id":")" + id + "\"}");
        slow.delay = std::chrono::seconds(2);
        sim().script("POST", "/v1/apps/create", slow);
    }
    // Called twice because each of the two runs uses up one answer per poll.
    finish_at_once();
    finish_at_once();

    auto first_run = [&](const std::string& environment) {
        // The lambda copies `environment`: the parameter refers to a temporary made from the
        // literal, which is gone once `first_run` returns, while the thread may not even have
        // started.
        return std::async(std::launch::async, [this, plain, environment] {
            RunOptions options;
            options.cwd = plain;
            return ship({"--environment", environment}, options);
        });
    };
    auto staging = first_run("staging");
    auto prod = first_run("prod");
    // Both results are collected before the first check, so no run is still going when the
    // requests are counted.
    const RunResult runs[] = {staging.get(), prod.get()};

    ASSERT_EQ(sent("/apps/create").size(), 1u);
    const std::string waiting = "waiting for another `ship` of this folder to create its app\n";
    int created = 0;
    // Which run wins is up to the scheduler, so both are held to the same rules and told apart by
    // their output: one creates the app, the other finds it. The counter then demands exactly one
    // creator.
    for (const auto& [r, environment] : {std::pair{runs[0], "staging"}, std::pair{runs[1], "prod"}}) {
        SCOPED_TRACE(environment);
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        // The later run says why it waits, when it does, then ships the app
        // the earlier one named, as a run that found it there would.
        EXPECT_TRUE(r.err.empty() || r.err == waiting) << r.err;
        if (r.out.find("creating app `") != std::string::npos) {
            ++created;
            EXPECT_NE(r.out.find("app_id: shop-one\n"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("using app `shop-one` (environment: " + std::string(environment) + ")\n"),
                      std::string::npos)
                << r.out;
        }
    }
    EXPECT_EQ(created, 1);
    // Only the app is compared. The file's environment depends on which run wrote last, so either
    // value is right.
    EXPECT_EQ(toml::parse(read_file(plain / "olvy.toml"))["app"].value_or(std::string()), "shop-one");
    EXPECT_TRUE(temporary_files(plain).empty());

    // A multiset ignores the order of the two deployments but still notices if the same
    // environment was deployed twice.
    std::multiset<std::string> deployed;
    for (const auto& request : sent("/deploy/start")) {
        const JsonValue body = JsonValue::parse(request.body);
        EXPECT_EQ(body["app_id"], "shop-one");
        deployed.insert(body["environment"].get<std::string>());
    }
    EXPECT_EQ(deployed, (std::multiset<std::string>{"prod", "staging"}));
    for (const auto& request : sent("/build/start")) EXPECT_EQ(JsonValue::parse(request.body)["app_id"], "shop-one");
}

// A first run that had to wait for the folder's lock reads olvy.toml again
// once it has it: an app named there meanwhile is shipped, not created
// again, unless it is another workspace's.
TEST_F(Ship, AFirstRunTakesTheAppNamedWhileItWaited) {
    struct Row {
        const char* what;
        std::string named;  // what the other run writes while this one waits
        int exit_code;
        std::string out;  // a line of it
        std::string error;
    };
    // The file in the first row says `staging` while the run asks for `prod`, so its app is taken
    // but not its environment. In the second row neither workspace can be preferred, so the run
    // stops and names both.
    const std::vector<Row> rows = {
        {"this workspace's app is shipped to this run's environment", project_file(kWorkspace, kAppId, "staging"), 0,
         "using app `shop-api` (environment: prod)\n", ""},
        {"another workspace's app ends the run", project_file("ws_other", "their-app", "prod"), 1, "",
         "error: another run named app `their-app` of workspace `ws_other` in olvy.toml meanwhile, and this run is "
         "for workspace `ws_demo`: rerun `olvy ship` to ship it\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fresh_platform();
        finish_at_once();
        TempDir plain(git.root());
        // The test plays the other run by locking the folder itself. A `flock` lock belongs to the
        // open file and lasts until its last descriptor is closed, so O_CLOEXEC matters: a started
        // `olvy` that inherited the descriptor would hold the lock beyond the `close` below and
        // block itself.
        const int folder = ::open(plain.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_EQ(::flock(folder, LOCK_EX), 0);
        // Runs in a thread, because this one has to write the file and let go of the lock while
        // the process waits.
        auto run = std::async(std::launch::async, [this, &plain] {
            RunOptions options;
            options.cwd = plain.path();
            return ship({"--environment", "prod"}, options);
        });
        // The room made for olvy.toml shows the run is past its questions,
        // at the lock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the sign and not for a fixed time, which would be too short on a slow machine.
        // After 20 seconds the loop gives up, so a run that does not reach the lock ends in a
        // failed check and not in a hanging test.
        while (temporary_files(plain.path()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Written while the lock is still held. If the lock were released first, the run could
        // look at the folder before the file is there and create an app of its own.
        write_file(plain.path() / "olvy.toml", row.named);
        ::close(folder);
        const RunResult r = run.get();

        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        const std::string waiting = "waiting for another `ship` of this folder to create its app\n";
        // The notice comes after a second of waiting, so whether it appears depends on the timing;
        // the error itself must match exactly. The row without an expected output line has ""
        // there, which is found in every text.
        EXPECT_TRUE(r.err == row.error || r.err == waiting + row.error) << r.err;
        EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("creating app"), std::string::npos) << r.out;
        EXPECT_TRUE(sent("/apps/create").empty());
        EXPECT_TRUE(temporary_files(plain.path()).empty());
        // The named app is deployed to this run's environment, and the file is then brought in
        // step with it: `staging` becomes `prod`.
        if (row.exit_code == 0) {
            EXPECT_EQ(body_member("/deploy/start", "app_id"), kAppId);
            EXPECT_EQ(body_member("/deploy/start", "environment"), "prod");
            EXPECT_EQ(read_file(plain.path() / "olvy.toml"), project_file(kWorkspace, kAppId, "prod"));
        } else {
            // A refusal must cost nothing: no request was sent, and the other run's file is kept
            // byte for byte.
            EXPECT_TRUE(sim().requests().empty());
            EXPECT_EQ(read_file(plain.path() / "olvy.toml"), row.named);
        }
    }
}

// A first run waits for the folder's lock before it creates anything: at
// most as long as a save waits, saying so after a second, and a time-out
// costs no app and leaves nothing in the folder.
TEST_F(Ship, AFirstRunThatCannotHaveTheFoldersLockCreatesNothing) {
    git.clone_with_one_commit();
    const fs::path src = git.src();
    // Same thread, same descriptor, held until the run is over. O_CLOEXEC again keeps the lock out
    // of the started process.
    const int folder = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);  // as another run's, for the whole wait
    RunOptions options;
    options.cwd = src;
    // Well above the ten seconds the program waits for the lock, so the run ends by its own
    // time-out and its message can be checked, not by the harness cutting it off.
    options.time_limit = std::chrono::seconds(60);
    RunResult r = ship({"--environment", "prod"}, options);
    ::close(folder);

    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "waiting for another `ship` of this folder to create its app\n"
                     "error: failed to write olvy.toml: timed out after 10 s waiting for another run to release "
                     "`olvy.toml`\n");
    EXPECT_EQ(r.out.find("creating app"), std::string::npos) << r.out;
    // The lock is sought before the creation. In the other order the app would already exist on
    // the platform when the time-out comes, with no project file to name it.
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_FALSE(fs::exists(src / "olvy.toml"));
    EXPECT_TRUE(temporary_files(src).empty());
}

// Ctrl-C at the terminal or a SIGTERM while the app is being created ends
// the run by that signal, and the room made for olvy.toml goes with it.
TEST_F(Ship, AFirstRunEndedByASignalLeavesNoTemporaryFile) {
    git.clone_with_one_commit();
    const fs::path src = git.src();
    struct Row {
        const char* what;
        int signal;
        bool from_the_keyboard;
    };
    // Two ways to the same end: Ctrl-C is typed, and the terminal turns it into SIGINT; SIGTERM is
    // sent straight to the process. Neither may skip the removal of the temporary file.
    for (const Row& row : {Row{"Ctrl-C", SIGINT, true}, Row{"SIGTERM", SIGTERM, false}}) {
        SCOPED_TRACE(row.what);
        sim().clear_requests();
        Answer slow = json_answer(200, R"({"app_id":"shop-late"})");
        // Far longer than the test needs, so the signal is certain to arrive while the creation is
        // unanswered.
        slow.delay = std::chrono::seconds(30);
        sim().script("POST", "/v1/apps/create", slow);

        RunOptions run_options;
        // The git world fills `RunOptions`, while a terminal session takes `PtyOptions`, so the
        // variables to set and to unset are carried over by hand.
        git.apply(run_options);
        PtyOptions options;
        options.env = run_options.env;
        options.unset_env = run_options.unset_env;
        options.cwd = src;
        PtySession s(sandbox, olvy_binary(),
                     {"--retries", "0", "ship", "--poll-secs", "0", "--environment", "prod"}, options);
        ASSERT_TRUE(s.wait_for("app name (press enter to keep \"src\"): ")) << s.plain_output();
        s.send(keys::kEnter);
        ASSERT_TRUE(s.wait_for("creating app `")) << s.plain_output();
        // The `creating app` line alone does not show that the request is on its way. Waiting for
        // its arrival makes sure the signal hits the run during the creation and not before it.
        ASSERT_TRUE(sim().wait_for_requests(1, std::chrono::seconds(10)));
        ASSERT_EQ(paths(), std::vector<std::string>{"/v1/apps/create"});

        if (row.from_the_keyboard)
            s.send(keys::kCtrlC);
        else
            ASSERT_EQ(::kill(s.pid(), row.signal), 0);
        // -1 stands for a process that did not exit by itself; the signal is read separately. A
        // run that caught the signal, cleaned up and then returned an ordinary exit code would
        // fail here.
        EXPECT_EQ(s.wait_exit(), -1) << s.plain_output();
        EXPECT_EQ(s.signal(), row.signal);
        EXPECT_TRUE(temporary_files(src).empty()) << testing::PrintToString(temporary_files(src));
        EXPECT_FALSE(fs::exists(src / "olvy.toml"));
        // The clone is as it was: no temporary copy, no project file, nothing staged. The second
        // row depends on this, since it starts another first run in the same folder.
        EXPECT_EQ(git.git_ok(src, {"status", "--porcelain"}), "");
    }
}

// ---------------------------------------------------------------- app, environment, workspace

TEST_F(Ship, AppAndEnvironmentAreSettledInTheirOrder) {
    // Each row gives the places a value may come from (the file, the profile, the global and the
    // command's own options) and the outcome. `rewritten` ties three checks together: the `wrote:`
    // line, one new commit on the remote, and the file's final bytes.
    struct Row {
        const char* what;
        std::string file;  // the source's committed olvy.toml; none when empty
        std::string profile_environment;  // a line for the profile, or ""
        std::vector<std::string> globals;
        std::vector<std::string> args;
        std::string first_line;  // "" when the run starts with the write or the building line
        std::string app;
        std::string environment;
        bool rewritten;
        bool deployment = false;  // the deploy start is answered by a script (the world refuses a blank environment)
    };
    // The app comes from `ship --app`, then the global one, then the file; the environment from
    // `ship --environment`, then the file, the profile and at last `prod`. Blanks in the file are
    // trimmed for use and do not count as a difference, but the profile's value is taken as
    // stored: "  qa " keeps its blanks and "" does not fall back to `prod`.
    const std::vector<Row> rows = {
        {"ship's --app beats the global one; the global --environment is ignored", "", "",
         {"--app", "other", "--environment", "staging"}, {"--app", kAppId}, "", kAppId, "prod", true},
        {"the global --app counts as given", "", "", {"--app", kAppId}, {}, "", kAppId, "prod", true},
        {"--app beats the file and prints no using-app line", project_file(kWorkspace, "other", "prod"), "", {},
         {"--app", kAppId}, "", kAppId, "prod", true},
        {"file values with blanks around them are in step",
         "workspace = \" ws_demo \"\napp = \"  shop-api\"\nenvironment = \"  staging \"\n", "", {}, {},
         "using app `shop-api` (environment: staging)\n", kAppId, "staging", false},
        {"a difference in letter case rewrites", project_file(kWorkspace, "Shop-API", "prod"), "", {},
         {"--app", kAppId}, "", kAppId, "prod", true},
        {"the profile's environment as stored", "", "environment = \"  qa \"\n", {}, {"--app", kAppId}, "", kAppId,
         "  qa ", true},
        {"an empty stored environment is used, not prod", "", "environment = \"\"\n", {}, {"--app", kAppId}, "",
         kAppId, "", true, true},
        {"the file's environment beats the profile's",
         "workspace = \"ws_demo\"\napp = \"shop-api\"\nenvironment = \"dev\"\n", "environment = \"qa\"\n", {}, {},
         "using app `shop-api` (environment: dev)\n", kAppId, "dev", false},
        {"ship's --environment beats the file's", project_file(kWorkspace, kAppId, "dev"), "", {},
         {"--environment", "prod"}, "using app `shop-api` (environment: prod)\n", kAppId, "prod", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GitWorld world;
        world.clone_with_one_commit();
        const fs::path src = world.src();
        // Committed and pushed before the run, so the clone and the remote agree and a later
        // difference in the number of commits is the run's own doing.
        if (!row.file.empty()) {
            write_file(src / "olvy.toml", row.file);
            world.git_ok(src, {"add", "olvy.toml"});
            world.git_ok(src, {"commit", "-q", "-m", "pin"});
            world.git_ok(src, {"push", "-q"});
        }
        fresh_platform();
        // `fresh_platform` has just written a profile for the new address; it is written again
        // with the row's line in it, and the order cannot be turned round.
        write_profile("workspace = \"" + kWorkspace + "\"\n" + row.profile_environment);
        const auto before = world.commits(world.remote(), "main");
        // The blanks around the id are part of the answer. `road` takes the id from the status
        // query, so the printed id and the polled one have to be the same text, however the blanks
        // are treated.
        if (row.deployment) sim().script("POST", "/v1/deploy/start", json_answer(200, R"({"deployment_id":" dep-x "})"));
        finish_at_once();

        RunOptions options;
        world.apply(options);
        options.cwd = elsewhere();
        std::vector<std::string> full = {"--retries", "0"};
        full.insert(full.end(), row.globals.begin(), row.globals.end());
        full.insert(full.end(), {"ship", "--poll-secs", "0", "--source-path", src.string()});
        full.insert(full.end(), row.args.begin(), row.args.end());
        RunResult r = sandbox.run(full, options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");

        const std::string sha = sys_trim(world.git_ok(src, {"rev-parse", "HEAD"}));
        // An untouched file must also leave no line in the output, so the expected text has the
        // `wrote:` line only where a rewrite is due.
        const std::string wrote = row.rewritten ? "wrote: " + (src / "olvy.toml").string() + "\n" : "";
        EXPECT_EQ(r.out, row.first_line + wrote + road(row.app, sha, row.environment));
        EXPECT_EQ(body_member("/deploy/start", "environment"), row.environment);
        const auto after = world.commits(world.remote(), "main");
        // One commit more after a rewrite and none otherwise, which also rules out an empty commit
        // for a file that was already in step.
        EXPECT_EQ(after.size(), before.size() + (row.rewritten ? 1 : 0));
        if (row.rewritten)
            EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, row.app, row.environment));
        else
            EXPECT_EQ(read_file(src / "olvy.toml"), row.file);
    }
}

// Three workspaces compete here: the source project's, the working directory's and the profile's.
// The source's must win in the header and in the bodies alike.
TEST_F(Ship, TheSourceProjectsWorkspaceComesFirst) {
    auto one = sim().world().add_workspace("One");
    seed_app(one.id, kAppId);
    git.clone_with_one_commit();
    const fs::path src = git.src();
    // Names the new workspace together with the app and environment the run will use, so the file
    // counts as in step; a rewrite would mean that one of the values came from somewhere else.
    const std::string pinned = project_file(one.id, kAppId, "prod");
    write_file(src / "olvy.toml", pinned);
    git.git_ok(src, {"add", "olvy.toml"});
    git.git_ok(src, {"commit", "-q", "-m", "pin"});
    git.git_ok(src, {"push", "-q"});
    const auto before = git.commits(git.remote(), "main");

    // Run from a project of its own, which names another workspace.
    const fs::path outer = git.root() / "outer";
    fs::create_directories(outer);
    write_file(outer / "olvy.toml", project_file("ws_other", "elsewhere-app", "dev"));
    finish_at_once();
    RunOptions options;
    options.cwd = outer;
    RunResult r = ship({"--source-path", src.string()}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "using app `shop-api` (environment: prod)\n" + road(kAppId, head(src), "prod"));
    // Checks the whole run, not just the start: a request sent before the source's file was read
    // would still carry the profile's workspace.
    expect_context(token, one.id);
    EXPECT_EQ(body_member("/deploy/start", "workspace_id"), one.id);
    EXPECT_EQ(body_member("/apps/show", "workspace_id"), one.id);
    EXPECT_EQ(read_file(src / "olvy.toml"), pinned);
    EXPECT_EQ(git.commits(git.remote(), "main"), before);
    EXPECT_EQ(read_file(outer / "olvy.toml"), project_file("ws_other", "elsewhere-app", "dev"));
}

TEST_F(Ship, ContextFailuresComeFirst) {
    // A token only in the environment does not pass the frame's check.
    write_profile("workspace = \"ws_demo\"\n", false);
    // The variable holds a token the platform would accept, so the refusal shows that the check
    // looks at the profile. That no output appears puts the check ahead of the first printed line.
    RunOptions with_env;
    with_env.env["OLVY_ACCESS_TOKEN"] = token;
    RunResult no_profile_token = ship({"--app", kAppId}, with_env);
    EXPECT_EQ(no_profile_token.exit_code, 1);
    EXPECT_EQ(no_profile_token.out, "");
    EXPECT_EQ(no_profile_token.err, "error: authorization required: run `olvy auth login`\n");

    // No workspace anywhere, off a console: the picker fails before the
    // source path is looked at.
    write_profile("");
    // Two things are wrong with this command line, no workspace and a missing folder, and the
    // error tells which check runs first. It also has an exit code of its own, 2 instead of 1.
    RunResult no_workspace = ship({"--app", kAppId, "--source-path", (git.root() / "missing").string()});
    EXPECT_EQ(no_workspace.exit_code, 2);
    EXPECT_EQ(no_workspace.out, "");
    EXPECT_EQ(no_workspace.err, "error: workspace id is required; provide --workspace or set `workspace` in olvy.toml\n");
    EXPECT_TRUE(sim().requests().empty());

    // Then the source path, exactly as given.
    write_profile("workspace = \"ws_demo\"\n");
    write_file(git.root() / "a-file", "x");
    // A path that leads nowhere and a path to a plain file get the same message, with the path
    // repeated as it was typed.
    for (const std::string& given : {(git.root() / "missing").string(), (git.root() / "a-file").string()}) {
        RunResult r = ship({"--app", kAppId, "--source-path", given});
        EXPECT_EQ(r.exit_code, 1) << given;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: source path does not exist or is not a directory: " + given + "\n");
    }
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_FALSE(fs::exists(elsewhere() / "olvy.toml"));

    // Without --source-path the current directory is the source; one that
    // is gone cannot be.
    const fs::path gone = git.root() / "gone";
    fs::create_directories(gone);
    RunOptions options;
    git.apply(options);
    options.cwd = gone;
    // The folder has to vanish after the process has entered it, so a shell started there removes
    // it and then replaces itself with `olvy`. After `-c` and the script, the next argument
    // becomes `$0`, the binary, and the rest become `$@`, its arguments.
    RunResult r = sandbox.run_binary(
        "/bin/sh", {"-c", "rmdir \"$PWD\" && exec \"$0\" \"$@\"", olvy_binary(), "--retries", "0", "ship", "--app", kAppId},
        options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: failed to read current directory: No such file or directory (os error 2)\n");
    EXPECT_TRUE(sim().requests().empty());
}

// ---------------------------------------------------------------- project file and git

TEST_F(Ship, ARewriteKeepsOtherKeysAndCommitsTheProjectFileAlone) {
    struct Row {
        const char* what;
        std::string pinned_keys;  // the fixed keys of the committed file
        std::vector<std::string> args;
        std::string environment;
    };
    // Both rows force a rewrite in their own way: a missing key in the file, or an option that
    // differs from it. Without a rewrite there would be no commit to examine.
    const std::vector<Row> rows = {
        {"no workspace in the file", "app = \"shop-api\"\nenvironment = \"prod\"\n", {}, "prod"},
        {"another environment", project_file(kWorkspace, kAppId, "prod"), {"--environment", "staging"}, "staging"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GitWorld world;
        world.clone_with_one_commit();
        const fs::path src = world.src();
        // The `addons` entry is a key `ship` does not manage. It stands after the fixed keys
        // because in TOML a plain key written behind a table header would belong to that table.
        write_file(src / "olvy.toml", row.pinned_keys + "\n[[addons]]\nkind = \"postgres\"\nname = \"db\"\n");
        world.git_ok(src, {"add", "olvy.toml"});
        world.git_ok(src, {"commit", "-q", "-m", "pin"});
        world.git_ok(src, {"push", "-q"});
        // Work of the operator's own, staged but not for this commit.
        write_file(src / "notes.txt", "wip\n");
        world.git_ok(src, {"add", "notes.txt"});
        fresh_platform();
        finish_at_once();

        RunOptions options;
        world.apply(options);
        options.cwd = elsewhere();
        std::vector<std::string> full = {"--retries", "0", "ship", "--poll-secs", "0", "--source-path", src.string()};
        full.insert(full.end(), row.args.begin(), row.args.end());
        RunResult r = sandbox.run(full, options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("wrote: " + (src / "olvy.toml").string() + "\n"), std::string::npos) << r.out;

        const std::string text = read_file(src / "olvy.toml");
        // The three managed keys must come first and match to the byte. What follows may be laid
        // out anew by the rewrite, so it is parsed and compared by value.
        EXPECT_EQ(text.rfind(project_file(kWorkspace, kAppId, row.environment), 0), 0u) << text;
        toml::table parsed;
        // A file that is no longer valid TOML is reported with its text, which an exception
        // escaping the test would not show.
        try {
            parsed = toml::parse(text);
        } catch (const toml::parse_error& e) {
            FAIL() << e.what() << "\n" << text;
        }
        EXPECT_EQ(parsed["addons"][0]["name"].value_or(std::string()), "db") << text;
        EXPECT_EQ(parsed["addons"][0]["kind"].value_or(std::string()), "postgres") << text;

        // These four look at the commit from different sides: its subject, the files it changed,
        // the files in its tree, and what is still staged. A plain `git commit` of the whole index
        // would have taken `notes.txt` along and failed the last three.
        EXPECT_EQ(sys_trim(world.git_ok(world.remote(), {"log", "-1", "--format=%s", "main"})), "chore: add olvy.toml");
        EXPECT_EQ(world.git_ok(world.remote(), {"show", "--name-only", "--format=", "main"}), "olvy.toml\n");
        EXPECT_EQ(world.git_ok(world.remote(), {"ls-tree", "-r", "--name-only", "main"}), "README\nolvy.toml\n");
        EXPECT_EQ(world.git_ok(src, {"diff", "--cached", "--name-only"}), "notes.txt\n");
        // The build must name the commit that holds the rewritten file, not the one that was there
        // when the run began.
        EXPECT_EQ(body_member("/build/start", "git_sha"), sys_trim(world.git_ok(src, {"rev-parse", "HEAD"})));
    }
}

TEST_F(Ship, RefusedCommitsAndPushesAreReportedAndTheRunGoesOn) {
    struct Row {
        const char* what;
        std::string hook;  // "pre-commit" in the clone or "pre-receive" on the remote
        std::string warning;
        bool committed;
    };
    const std::vector<Row> rows = {
        {"a refused commit", "pre-commit",
         "warning: could not commit olvy.toml (`git commit` failed); commit and push it yourself\n", false},
        {"a refused push", "pre-receive",
         "warning: could not push the olvy.toml commit (`git push` failed); run `git push` yourself\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        GitWorld world;
        world.clone_with_one_commit();
        const fs::path src = world.src();
        // The hook's place depends on its side: `pre-commit` runs in the clone, whose repository
        // is its `.git` folder, and `pre-receive` on the bare remote, which is the repository
        // itself. With `exit 1` either one makes git refuse.
        GitWorld::add_hook(row.hook == "pre-commit" ? src / ".git" : world.remote(), row.hook, "exit 1\n");
        const auto before = world.commits(world.remote(), "main");
        fresh_platform();
        finish_at_once();
        RunOptions options;
        world.apply(options);
        options.cwd = elsewhere();
        RunResult r = sandbox.run({"--retries", "0", "ship", "--poll-secs", "0", "--source-path", src.string(), "--app",
                                   kAppId},
                                  options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, row.warning);
        // The build names the commit that is there.
        const std::string sha = sys_trim(world.git_ok(src, {"rev-parse", "HEAD"}));
        // Before the run the clone and the remote stood at the same commit. A refused commit
        // leaves HEAD there, so the two are equal; a refused push leaves the new commit in the
        // clone, so they differ.
        EXPECT_EQ(sha != before.front(), row.committed);
        EXPECT_EQ(r.out, "wrote: " + (src / "olvy.toml").string() + "\n" + road(kAppId, sha, "prod"));
        // In both cases nothing reached the remote, while the file in the work tree has its new
        // content. The warning tells the operator which step is left to do.
        EXPECT_EQ(world.commits(world.remote(), "main"), before);
        EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, kAppId, "prod"));
    }
}

// Through a link within its folder, the file the link leads to is what the
// rewrite changed, and what the commit records: the build's commit holds
// the app it deploys. A file git passes over without a word (inside a
// nested clone) is said, and nothing is committed.
TEST_F(Ship, TheFileALinkedProjectFileLeadsToIsCommitted) {
    struct Row {
        const char* what;
        std::string file;  // what olvy.toml is or leads to
        bool nested;       // the file's folder is a repository of its own
        std::string warning;
    };
    // The link's target is relative to the source folder. In the nested case the outer repository
    // knows the link but not the file behind it, so its index has nothing to record.
    const std::vector<Row> rows = {
        {"a plain file", "olvy.toml", false, ""},
        {"a link to deploy/olvy.toml", "deploy/olvy.toml", false, ""},
        {"a link into a nested clone", "sub/olvy.toml", true,
         "warning: could not commit olvy.toml (`git add` failed: `sub/olvy.toml` is not part of this repository); "
         "commit and push it yourself\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GitWorld world;
        world.clone_with_one_commit();
        const fs::path src = world.src();
        // For a plain file this is the source folder itself and the next line does nothing; for
        // the links it is `deploy` or `sub`.
        const fs::path folder = (src / row.file).parent_path();
        fs::create_directories(folder);
        if (row.nested) world.git_ok(folder, {"init", "-q"});
        // The old app differs from the `--app` of the run, so every row needs a rewrite.
        write_file(src / row.file, project_file(kWorkspace, "old-api", "prod"));
        if (row.nested) {
            world.git_ok(folder, {"add", "olvy.toml"});
            // Gives the nested repository a commit of its own, so that the end of the test can
            // show that neither its history nor its recorded file was touched.
            world.git_ok(folder, {"commit", "-q", "-m", "pin"});
        }
        if (row.file != "olvy.toml") fs::create_symlink(row.file, src / "olvy.toml");
        world.git_ok(src, {"add", "olvy.toml"});
        // Left out for the nested row, where adding everything would also record the inner
        // repository in the outer one, and the file would no longer be the plain unknown path this
        // row is about.
        if (!row.nested) world.git_ok(src, {"add", "-A"});
        world.git_ok(src, {"commit", "-q", "-m", "pin"});
        world.git_ok(src, {"push", "-q"});
        const auto before = world.commits(src, "HEAD");
        const std::string nested_before = row.nested ? world.git_ok(folder, {"rev-parse", "HEAD"}) : "";
        fresh_platform();
        finish_at_once();

        RunResult r = ship_in(world, {"--source-path", src.string(), "--app", kAppId});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, row.warning);
        EXPECT_EQ(read_file(src / row.file), project_file(kWorkspace, kAppId, "prod"));
        const std::string sha = sys_trim(world.git_ok(src, {"rev-parse", "HEAD"}));
        EXPECT_EQ(body_member("/build/start", "git_sha"), sha);
        // The link must still be a link with the same target. Replacing it by a rename would leave
        // the real file with the old app.
        if (row.file != "olvy.toml") {
            EXPECT_EQ(fs::read_symlink(src / "olvy.toml"), row.file);
        }
        // Nothing is committed anywhere: both histories stand still, and the inner HEAD still
        // holds `old-api` although the file on disk already names the new app.
        if (row.nested) {
            EXPECT_EQ(world.commits(src, "HEAD"), before);
            EXPECT_EQ(world.commits(world.remote(), "main"), before);
            EXPECT_EQ(world.git_ok(folder, {"rev-parse", "HEAD"}), nested_before);
            EXPECT_EQ(world.git_ok(folder, {"show", "HEAD:olvy.toml"}), project_file(kWorkspace, "old-api", "prod"));
            continue;
        }
        // Asked for by the path of the real file, because git stores a link as the text of its
        // target and would show that for `olvy.toml`.
        EXPECT_EQ(world.git_ok(src, {"show", "HEAD:" + row.file}), project_file(kWorkspace, kAppId, "prod"));
        EXPECT_EQ(world.git_ok(world.remote(), {"show", "main:" + row.file}), project_file(kWorkspace, kAppId, "prod"));
        EXPECT_EQ(sys_trim(world.git_ok(src, {"log", "-1", "--format=%s"})), "chore: add olvy.toml");
        EXPECT_EQ(world.git_ok(src, {"status", "--porcelain"}), "");
    }
}

// A repository git will not work in (another user's, shipped as root
// without sudo) gets the file written but not committed, and the run says
// so with git's reason; root's own repository is committed as usual.
TEST_F(Ship, ARepositoryGitRefusesIsReportedWithGitsReason) {
    // Only root may give files away, so an ordinary user cannot set the second row up.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's repository needs root";
    struct Row {
        const char* what;
        bool others;
    };
    for (const Row& row : {Row{"root's own repository", false}, Row{"another user's repository", true}}) {
        SCOPED_TRACE(row.what);
        GitWorld world;
        world.clone_with_one_commit();
        const fs::path src = world.src();
        const auto before = world.commits(world.remote(), "main");
        if (row.others) {
            // `lchown` changes a link itself and not what it leads to. The iterator yields what
            // lies in the folder but not the folder, which therefore needs a call of its own
            // afterwards.
            for (const auto& entry : fs::recursive_directory_iterator(src))
                ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUid, kOtherUid), 0) << entry.path();
            ASSERT_EQ(::lchown(src.c_str(), kOtherUid, kOtherUid), 0);
        }
        fresh_platform();
        finish_at_once();

        RunOptions options;
        // Root named by sudo may use the invoking user's repositories.
        for (const char* variable : {"SUDO_UID", "SUDO_GID", "SUDO_USER"}) options.unset_env.push_back(variable);
        RunResult r = ship_in(world, {"--source-path", src.string(), "--app", kAppId}, options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, kAppId, "prod"));
        // The build line right after `wrote:` shows that the run went on although git refused; its
        // commit id is left open, as the test is not about that.
        EXPECT_EQ(r.out.rfind("wrote: " + (src / "olvy.toml").string() + "\nbuilding shop-api (", 0), 0u) << r.out;
        if (row.others) {
            // The text in the brackets is git's own reason for turning down a repository that
            // belongs to another user. The advice to commit by hand stays the same as for a
            // refused hook.
            EXPECT_EQ(r.err, "warning: could not commit olvy.toml (`git add` failed: detected dubious ownership in "
                             "repository at '" + src.string() + "'); commit and push it yourself\n");
            EXPECT_EQ(world.commits(world.remote(), "main"), before);
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(world.commits(world.remote(), "main").size(), before.size() + 1);
            EXPECT_EQ(world.git_ok(world.remote(), {"show", "main:olvy.toml"}), project_file(kWorkspace, kAppId, "prod"));
        }
    }
}

// A push that leaves a process behind holding git's output (a credential
// daemon, an SSH master) is over when git is, and the run goes on.
TEST_F(Ship, APushIsOverWhenGitEndsThoughWhatItLeftHoldsItsOutput) {
    git.clone_with_one_commit();
    const fs::path src = git.src();
    const fs::path pid_file = git.root() / "lingering.pid";
    // The background `sleep` inherits the hook's output streams and keeps them open for 120
    // seconds, longer than the run's limit of 60. Waiting for the end of git's output instead of
    // git's exit would therefore end in the time-out. The process id goes to a file so that the
    // test can stop the process.
    GitWorld::add_hook(src / ".git", "pre-push", "sleep 120 </dev/null &\necho $! > '" + pid_file.string() + "'\n");
    finish_at_once();
    RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    RunResult r = ship({"--source-path", src.string(), "--app", kAppId}, options);
    const std::string lingering = read_file(pid_file);
    // Checked before the number is parsed, since `std::stoi` throws on an empty text. The
    // lingering process is killed ahead of the remaining checks, so that a failed one does not
    // leave it running.
    ASSERT_FALSE(lingering.empty()) << "the hook did not run";
    ::kill(std::stoi(lingering), SIGKILL);
    EXPECT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string sha = head(src);
    // The push itself must have succeeded, and not merely have been given up.
    EXPECT_EQ(git.commits(git.remote(), "main").front(), sha);
    EXPECT_EQ(r.out, "wrote: " + (src / "olvy.toml").string() + "\n" + road(kAppId, sha, "prod"));
}

TEST_F(Ship, AnEmptyAppCountsAsGiven) {
    git.clone_with_one_commit();
    const fs::path src = git.src();
    write_file(src / "olvy.toml", project_file(kWorkspace, kAppId, "prod"));
    RunResult r = ship({"--source-path", src.string(), "--app", ""});
    // No first run and no using-app line: the empty id goes to the platform,
    // which refuses it.
    EXPECT_EQ(r.exit_code, 1);
    // The two blanks after `building` surround the empty app name. The empty id also replaces
    // `shop-api` in the project file before the platform has had its say, as the last check
    // confirms.
    EXPECT_EQ(r.out.rfind("wrote: " + (src / "olvy.toml").string() + "\nbuilding  (", 0), 0u) << r.out;
    EXPECT_TRUE(sent("/apps/create").empty());
    EXPECT_EQ(body_member("/build/start", "app_id"), "");
    EXPECT_EQ(read_file(src / "olvy.toml"), project_file(kWorkspace, "", "prod"));
}

TEST_F(Ship, APlainFolderIsSentAsItsPathWithTheClockAsCommit) {
    const fs::path plain = git.root() / "plain";
    fs::create_directories(plain);
    finish_at_once();
    RunOptions options;
    options.cwd = plain;
    RunResult r = ship({"--source-path", ".", "--app", kAppId}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The id is made up during the run, so it is read from the request and then expected in the
    // output. The pattern allows twelve characters, five zeros and seven hex digits, so the
    // twelve-character cut in the building line shows it whole.
    const std::string sha = body_member("/build/start", "git_sha");
    EXPECT_TRUE(std::regex_match(sha, std::regex("00000[0-9a-f]{7}"))) << sha;
    // The path goes out as typed, `.`, and takes the place of `git_url`. The `wrote:` line keeps
    // the same form, `./olvy.toml`.
    EXPECT_EQ(sent("/build/start").at(0).body,
              R"({"app_id":"shop-api","git_sha":")" + sha + R"(","source_path":"."})");
    EXPECT_EQ(r.out, "wrote: ./olvy.toml\n" + road(kAppId, sha, "prod"));
    EXPECT_EQ(read_file(plain / "olvy.toml"), project_file(kWorkspace, kAppId, "prod"));

    // Without --source-path the folder goes out as the absolute path it is.
    sim().clear_requests();
    finish_at_once();
    RunResult again = ship({}, options);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // `canonical` resolves links on the way to the temporary folder, as the working directory a
    // process reads back is free of them; a plain comparison could fail where that folder lies
    // behind a link.
    EXPECT_EQ(body_member("/build/start", "source_path"), fs::canonical(plain).string());
}

TEST_F(Ship, AGivenCommitIdIsSentWholeAndShownCutAtACharacter) {
    git.clone_with_one_commit();
    struct Row {
        std::string given;
        std::string shown;
    };
    // The building line shows at most twelve bytes. `abc` is shorter and stays whole. In the last
    // row the é takes up bytes 12 and 13, so a cut at twelve would split it; the display stops at
    // eleven, while the requests still carry the id in full.
    for (const Row& row : {Row{"abc", "abc"}, Row{"0123456789abcdef", "0123456789ab"},
                           Row{"0123456789a\xc3\xa9xyz", "0123456789a"}}) {
        sim().clear_requests();
        finish_at_once();
        RunResult r = ship({"--source-path", git.src().string(), "--app", kAppId, "--git-sha", row.given});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("building shop-api (" + row.shown + ")\n"), std::string::npos) << r.out;
        EXPECT_EQ(body_member("/build/start", "git_sha"), row.given);
        EXPECT_EQ(body_member("/deploy/start", "git_sha"), row.given);
    }
}

// ---------------------------------------------------------------- failures

TEST_F(Ship, FailuresEndTheRunWithTheirMessage) {
    const std::string refused_500 = R"({"error":{"code":"boom","message":"log store down"}})";
    // The expected words come from the client's own parser, so these rows check how `ship` frames
    // a platform error and do not break when the wording of such errors changes.
    const std::string log_failure =
        cli::client_error::parse_response(500, refused_500).error().message();
    // `scripts` are answered in their order before those of `finish_at_once`. Their paths go
    // without `/v1`, while those in `not_sent` carry it. An empty `err` means that the text is not
    // compared, and `out_tail` is the end of the output, not the whole.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, Answer>> scripts;
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // exact; "{build}" and "{deployment}" stand for the ids
        std::string out_tail;
        std::vector<std::string> not_sent;
    };
    auto answer = [](int status, const std::string& body) { return json_answer(status, body); };
    // The same answer several times in a row, for polls that have to see a state more than once.
    auto repeat = [](const std::string& path, const Answer& a, int times) {
        std::vector<std::pair<std::string, Answer>> out;
        for (int i = 0; i < times; ++i) out.push_back({path, a});
        return out;
    };
    // The first list is taken by value and extended. The order matters between answers for the
    // same path, not between those for different ones.
    auto join = [](std::vector<std::pair<std::string, Answer>> a, const std::vector<std::pair<std::string, Answer>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto running = answer(200, R"({"status":"running"})");
    // The rows that wait queue a limited number of answers, and the successful ones follow them: a
    // run that ignored its time-out or went on after the sixth 503 would end well and fail the
    // row. Escapes and line feeds vanish from the platform's words, so `no\x1b[31mpe` is shown as
    // `nope` and `b-1\nerror: ...` stays on one line.
    const std::vector<Row> rows = {
        {"a failed build after a failing log query",
         {{"/builder/logs/query", answer(500, refused_500)},
          {"/build/status", answer(200, R"({"status":"failed","error_message":"compile error"})")}},
         {}, 1, "log query failed: " + log_failure + "\nerror: build failed: compile error\n", "build: failed\n",
         {"/v1/deploy/start"}},
        {"a refused log query keeps the permission hint on a line of its own, the escape gone",
         {{"/builder/logs/query", platform_sim::error_answer(403, "forbidden", "no\x1b[31mpe")},
          {"/build/status", answer(200, R"({"status":"failed","error_message":"compile error"})")}},
         {}, 1,
         "log query failed: " +
             cli::client_error::parse_response(403, R"({"error":{"code":"forbidden","message":"nope"}})")
                 .error()
                 .message() +
             "\nrequired permission: deploy.read\nerror: build failed: compile error\n",
         "build: failed\n", {"/v1/deploy/start"}},
        {"a failed deployment",
         {{"/deploy/status/query",
           answer(200, R"({"deployment":{"state":"failed","history":[{"reason":"crash loop"}]}})")}},
         {}, 1, "error: crash loop\n",
         "your app is not running\n  reason: crash loop\n  inspect logs: olvy logs --app-id shop-api\n", {"/v1/apps/show"}},
        {"six transient failures while polling the deployment",
         repeat("/deploy/status/query", platform_sim::error_answer(503, "busy", "try later"), 6), {}, 1,
         "error: deploy status polling exceeded transient retry budget for deployment `{deployment}` (last_error: " +
             cli::client_error::parse_response(503, R"({"error":{"code":"busy","message":"try later"}})")
                 .error()
                 .message() +
             ")\n",
         "\r\x1b[2K", {"/v1/apps/show"}},
        {"a build that outlasts --build-timeout-secs",
         join(repeat("/builder/logs/query", answer(200, R"({"items":[]})"), 3), repeat("/build/status", running, 3)),
         {"--build-timeout-secs", "1"}, 1,
         "error: build `{build}` did not finish within 1 seconds (--build-timeout-secs)\n", "\r\x1b[2K",
         {"/v1/deploy/start"}},
        {"a deployment that outlasts --deploy-wait-timeout-secs",
         repeat("/deploy/status/query", answer(200, R"({"deployment":{"state":"pending"}})"), 3),
         {"--deploy-wait-timeout-secs", "1"}, 1,
         "error: deployment `{deployment}` did not finish within 1 seconds (--deploy-wait-timeout-secs)\n",
         "\r\x1b[2K", {"/v1/apps/show"}},
        // The platform's ids join those errors cleaned: a line feed in one
        // cannot forge an error line of its own.
        {"a build id with a line feed that outlasts --build-timeout-secs",
         join({{"/build/start", answer(200, R"({"build_id":"b-1\nerror: session expired","image_tag":"shop-api:1"})")}},
              join(repeat("/builder/logs/query", answer(200, R"({"items":[]})"), 3), repeat("/build/status", running, 3))),
         {"--build-timeout-secs", "1"}, 1,
         "error: build `b-1error: session expired` did not finish within 1 seconds (--build-timeout-secs)\n",
         "\r\x1b[2K", {"/v1/deploy/start"}},
        {"a deployment id with a line feed that outlasts --deploy-wait-timeout-secs",
         join({{"/deploy/start", answer(200, R"({"deployment_id":"d-1\nerror: session expired"})")}},
              repeat("/deploy/status/query", answer(200, R"({"deployment":{"state":"pending"}})"), 3)),
         {"--deploy-wait-timeout-secs", "1"}, 1,
         "error: deployment `d-1error: session expired` did not finish within 1 seconds "
         "(--deploy-wait-timeout-secs)\n",
         "\r\x1b[2K", {"/v1/apps/show"}},
        {"a deployment id with a line feed whose status cannot be read",
         {{"/deploy/start", answer(200, R"({"deployment_id":"d-1\nerror: session expired"})")},
          {"/deploy/status/query", platform_sim::error_answer(404, "not_found", "gone")}},
         {}, 1,
         "error: deploy status polling failed for deployment `d-1error: session expired`: " +
             cli::client_error::parse_response(404, R"({"error":{"code":"not_found","message":"gone"}})")
                 .error()
                 .message() +
             "\n",
         "", {"/v1/apps/show"}},
        {"a build status that cannot be read clears the spinner first",
         join(join(repeat("/build/status", running, 1),
                   {{"/build/status", platform_sim::error_answer(404, "build_not_found", "gone")}}),
              repeat("/builder/logs/query", answer(200, R"({"items":[]})"), 2)),
         {}, 12, "", "\r\x1b[2K", {"/v1/deploy/start"}},
        {"a build id that is a number",
         {{"/build/start", answer(200, R"({"build_id":7,"image_tag":"shop-api:1"})")}}, {}, 1,
         "error: build/start response missing build_id\n", "", {"/v1/build/status"}},
        {"a build start answered with text", {{"/build/start", answer(200, R"(accepted)")}}, {}, 1,
         "error: build/start response missing build_id\n", "", {"/v1/build/status"}},
        {"an image tag that is missing", {{"/build/start", answer(200, R"({"build_id":"b-1"})")}}, {}, 1,
         "error: build/start response missing image_tag\n", "", {"/v1/build/status"}},
        {"a blank deployment id", {{"/deploy/start", answer(200, R"({"deployment_id":" \t "})")}}, {}, 1,
         "error: deploy/start response missing deployment_id\n", "deploying to prod\n", {"/v1/deploy/status/query"}},
        {"a refused build start names the permission",
         {{"/build/start", platform_sim::error_answer(403, "forbidden", "no builds for you")}}, {}, 1,
         "error: " + cli::client_error::parse_response(403, R"({"error":{"code":"forbidden","message":"no builds for you"}})")
                         .error()
                         .message() +
             "\nrequired permission: deploy.write\n",
         "", {"/v1/build/status"}},
    };
    // One clone serves all rows. The first run writes and commits the project file and the later
    // ones find it in step, so the start of the output differs between rows and only its end is
    // compared.
    git.clone_with_one_commit();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh_platform();
        // Queued before `finish_at_once`, so the row's failures are met first.
        for (const auto& [path, a] : row.scripts) sim().script("POST", "/v1" + path, a);
        finish_at_once();
        std::vector<std::string> args = {"--source-path", git.src().string(), "--app", kAppId};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult r = ship(args);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        if (!row.err.empty()) {
            std::string want = row.err;
            // The ids exist only after the run, so they are filled in here, taken from the polls
            // it sent. 7 and 12 are the lengths of the two placeholders. An error that names
            // another id than the one polled does not match.
            if (auto at = want.find("{build}"); at != std::string::npos)
                want.replace(at, 7, body_member("/build/status", "build_id"));
            if (auto at = want.find("{deployment}"); at != std::string::npos)
                want.replace(at, 12, body_member("/deploy/status/query", "deployment_id"));
            EXPECT_EQ(r.err, want);
        }
        EXPECT_GE(r.out.size(), row.out_tail.size());
        // `substr` throws when it starts beyond the end, which the `min` prevents when the output
        // is shorter than expected. An empty tail compares "" with "" and so accepts any output.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), row.out_tail.size())), row.out_tail) << r.out;
        // The leading `/v1` is cut off, since `sent` puts it back. A failed step must not be
        // followed by the next one, such as a deployment after a failed build.
        for (const auto& path : row.not_sent) EXPECT_TRUE(sent(path.substr(3)).empty()) << path;
    }
}

// ---------------------------------------------------------------- re-authentication

TEST_F(Ship, Only401sOfTheBuildAndDeployRequestsAreReauthenticated) {
    git.clone_with_one_commit();
    struct Row {
        std::string path;
        int refusals;  // 401s in a row
        int exit_code;
        size_t sends;
        std::string address;
    };
    const std::string running_at = "https://shop-api.apps.olvy.example";
    // A single 401 is answered by sending the request again, so the path is seen twice and the run
    // succeeds. The lookup of the address is the exception: it is sent once, and its failure costs
    // the address but not the run. Two refusals in a row end the run, with 10 for the build's
    // status and 1 for the deployment's.
    const std::vector<Row> rows = {
        {"/build/start", 1, 0, 2, running_at},
        {"/builder/logs/query", 1, 0, 2, running_at},
        {"/deploy/start", 1, 0, 2, running_at},
        {"/deploy/status/query", 1, 0, 2, running_at},
        {"/apps/show", 1, 0, 1, "https://unknown"},
        // A second 401 after the re-authentication is the answer.
        {"/build/status", 2, 10, 2, ""},
        {"/deploy/status/query", 2, 1, 2, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + " x" + std::to_string(row.refusals));
        fresh_platform();
        // The refusals go in ahead of the final answers, so with one refusal the repeated request
        // is the one that succeeds.
        for (int i = 0; i < row.refusals; ++i)
            sim().script("POST", "/v1" + row.path, platform_sim::error_answer(401, "expired", "token expired"));
        finish_at_once();
        RunResult r = ship({"--source-path", git.src().string(), "--app", kAppId});
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_EQ(sent(row.path).size(), row.sends);
        if (!row.address.empty()) {
            EXPECT_NE(r.out.find("your app is running at: " + row.address + "\n"), std::string::npos) << r.out;
        }
        // A token that is not near its expiry is sent again as it is.
        EXPECT_TRUE(sent("/auth/refresh").empty());
        auto resent = sent(row.path);
        // The repeated request must be the same to the byte. For the start of a deployment that
        // includes the idempotency key, by which the platform can recognise the repeat.
        if (resent.size() == 2) {
            EXPECT_EQ(resent[0].body, resent[1].body);
        }
    }
}

// The platform's clock is set back by 3585 seconds, which leaves a token of one hour about 15
// seconds of real time. Such a token counts as near its expiry when the 401 comes, so it is
// exchanged and not sent again as in the test above.
TEST_F(Ship, ARefreshAfterA401ServesEveryLaterRequest) {
    git.clone_with_one_commit();
    // Tokens the platform issues from now on expire within 30 s, so each
    // re-authentication really refreshes.
    sim().world().advance_clock(std::chrono::seconds(-(3600 - 15)));
    const std::string refresh = sim().issue_refresh_token();
    // The stored expiry lies ten seconds in the past, so the run has to refresh before its first
    // request. Together with the refresh after the 401 that makes the two expected below.
    write_profile("workspace = \"ws_demo\"\nrefresh_token = \"" + refresh + "\"\naccess_token_expires_at = " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() -
                                 10) +
                  "\n");
    sim().script("POST", "/v1/build/status", platform_sim::error_answer(401, "expired", "token expired"));
    finish_at_once();
    RunResult r = ship({"--source-path", git.src().string(), "--app", kAppId});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    auto requests = sim().requests();
    ASSERT_EQ(sent("/auth/refresh").size(), 2u);
    std::string first_token;
    std::string last_token;
    size_t status_seen = 0;
    bool after_401 = false;
    // Splits the requests at the first build status, the one that is refused. The flag is set
    // after that request has been compared, so it still counts with the earlier ones; from the
    // next request on, a single new token must be used throughout.
    for (const auto& req : requests) {
        if (req.path() == "/v1/auth/refresh") continue;
        const std::string bearer = req.header("authorization").value_or("");
        if (!after_401) {
            if (first_token.empty()) first_token = bearer;
            EXPECT_EQ(bearer, first_token) << req.target;
        } else {
            if (last_token.empty()) last_token = bearer;
            EXPECT_EQ(bearer, last_token) << req.target;
        }
        if (req.path() == "/v1/build/status" && ++status_seen == 1) after_401 = true;
    }
    EXPECT_NE(first_token, last_token);
    // The profile's original token was expired and must not have gone out at all.
    EXPECT_NE(first_token, "Bearer " + token);
    EXPECT_EQ(sent("/apps/show").at(0).header("authorization"), last_token);
    const std::string saved = sandbox.read_cli_toml().value_or("");
    // The newest token must also be stored, or the next command would start from an outdated one.
    // `substr(7)` removes "Bearer " in front of it.
    EXPECT_NE(saved.find("access_token = \"" + last_token.substr(7) + "\""), std::string::npos) << saved;
}

// ---------------------------------------------------------------- colour

// ---------------------------------------------------------------- what a repository holds

// A cloned repository's olvy.toml may be a link; ship rewrites only a file
// inside the repository's folder and outside the clone's `.git`, and says so
// before anything is sent.
TEST_F(Ship, AProjectFileLinkedOutOfItsFolderIsRefusedBeforeAnyRequest) {
    git.clone_with_one_commit();
    // The error prints resolved paths, so the folder, the configuration and the other file are
    // resolved here too. Otherwise the texts would differ where the temporary folder lies behind a
    // link.
    const fs::path src = fs::canonical(git.src());
    const fs::path link = src / "olvy.toml";
    const fs::path config = fs::canonical(sandbox.cli_toml());
    const std::string config_before = read_file(config);
    const fs::path team = fs::canonical(elsewhere()) / "team.toml";
    const std::string team_before = "# the team's settings\nregion = \"eu\"\n";
    write_file(team, team_before);
    struct Row {
        const char* what;
        fs::path holds;     // what the link holds
        fs::path leads_to;  // the file it names
        std::vector<std::string> args;
        bool from_source;  // run in the source folder, else with --source-path
        std::string where = "outside the folder that holds it";
    };
    // The clone's own files lie in the folder but are not the repository's.
    const fs::path exclude = src / ".git" / "info" / "exclude";
    ASSERT_TRUE(fs::is_regular_file(exclude));
    const std::string exclude_before = read_file(exclude);
    const std::string in_git = "inside the `.git` folder of the folder that holds it";
    // The links cover absolute and relative targets, existing files and files that a write would
    // create, and runs with and without first-run questions. The last two stay inside the folder
    // and are refused for being in `.git`, with a reason of their own.
    const std::vector<Row> rows = {
        {"the user's configuration, on a first run", config, config, {}, true},
        {"the user's configuration, with --app", config, config, {"--app", kAppId, "--source-path", src.string()},
         false},
        {"another file, by a relative link", fs::relative(team, src), team, {"--app", kAppId}, true},
        {"a file not there yet", "../new.toml", src.parent_path() / "new.toml", {"--source-path", src.string()},
         false},
        {"git's exclude list, on a first run", ".git/info/exclude", exclude, {}, true, in_git},
        {"a hook not there yet", ".git/hooks/post-commit", src / ".git" / "hooks" / "post-commit",
         {"--app", kAppId, "--source-path", src.string()}, false, in_git},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Removes the link of the row before, not the file it leads to. Creating a link fails when
        // the name is taken, so this cannot be left out.
        fs::remove(link);
        fs::create_symlink(row.holds, link);
        sim().clear_requests();
        RunOptions options;
        if (row.from_source) options.cwd = src;
        RunResult r = ship(row.args, options);
        EXPECT_EQ(r.exit_code, 1);
        // Empty output means that even the first question was not asked: the link is examined
        // before the operator is troubled.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: `" + link.string() + "` is a symbolic link to `" + row.leads_to.string() +
                             "`, " + row.where + "; replace the link with a file\n");
        EXPECT_TRUE(sim().requests().empty()) << paths().front();
        // All the possible targets are checked in each row, so a write that went to the wrong one
        // is noticed as well. The files that did not exist must not have been created through the
        // link.
        EXPECT_EQ(read_file(exclude), exclude_before);
        EXPECT_FALSE(fs::exists(src / ".git" / "hooks" / "post-commit"));
        EXPECT_EQ(read_file(config), config_before);
        EXPECT_EQ(read_file(team), team_before);
        EXPECT_FALSE(fs::exists(src.parent_path() / "new.toml"));
        EXPECT_EQ(fs::read_symlink(link), row.holds);
        EXPECT_EQ(git.commits(git.remote(), "main").size(), 1u);
    }

    // A link within the folder is followed: the file it names is kept in step.
    fs::remove(link);
    fs::create_directory(src / "deploy");
    // Workspace and environment are missing, so a rewrite is due. The result equals the three
    // plain lines, so the comment in the old file is not carried over.
    write_file(src / "deploy" / "olvy.toml", "# ours\napp = \"" + kAppId + "\"\n");
    fs::create_symlink("deploy/olvy.toml", link);
    finish_at_once();
    RunResult within = ship({"--source-path", src.string()});
    ASSERT_EQ(within.exit_code, 0) << within.err;
    // The message names the link, the path the operator knows, while the content is written to the
    // file behind it.
    EXPECT_NE(within.out.find("wrote: " + link.string() + "\n"), std::string::npos) << within.out;
    EXPECT_EQ(read_file(src / "deploy" / "olvy.toml"), project_file(kWorkspace, kAppId, "prod"));
    EXPECT_EQ(fs::read_symlink(link), "deploy/olvy.toml");
}

// What the repository names (its package, its folder, its project file's
// environment) reaches the terminal cleaned like the platform's words; the
// values themselves are used as found.
TEST_F(Ship, TheRepositorysWordsReachTheTerminalCleaned) {
    struct Row {
        const char* what;
        std::function<fs::path()> make;  // the source folder
        std::string shown;               // what the terminal must show
        std::optional<std::string> sent_app;  // the created app's id, a pattern
    };
    // Mixes what could disturb a terminal: an escape sequence for the window title, a bell, a
    // backspace, a line break and a character that reverses the writing direction. The JSON and
    // TOML texts in the rows spell such characters as escapes.
    const std::string name = "\x1b]0;owned\x07shop\bX\r\nY\u202e" "evil";
    // On the terminal the control characters vanish and the rest closes up: `]0;ownedshopXYevil`.
    // The app id is made from the raw name, so what was removed there becomes a dash here, and the
    // line break only one: `0-owned-shop-x-y-evil`, with the leading bracket gone.
    const std::vector<Row> rows = {
        {"a package name, offered at the first run",
         [&] {
             const fs::path dir = elsewhere() / "pkg";
             fs::create_directories(dir);
             write_file(dir / "package.json", R"({"name":"\u001b]0;owned\u0007shop\bX\r\nY\u202eevil"})");
             return dir;
         },
         "app name (press enter to keep \"]0;ownedshopXYevil\"): ", "0-owned-shop-x-y-evil-[0-9a-f]{4}"},
        {"a folder name, offered at the first run",
         [&] {
             const fs::path dir = elsewhere() / name;
             fs::create_directories(dir);
             return dir;
         },
         "app name (press enter to keep \"]0;ownedshopXYevil\"): ", "0-owned-shop-x-y-evil-[0-9a-f]{4}"},
        {"the project file's environment",
         [&] {
             git.clone_with_one_commit();
             write_file(git.src() / "olvy.toml", "workspace = \"" + kWorkspace + "\"\napp = \"" + kAppId +
                                                     "\"\nenvironment = \"st\\u001b]0;x\\u0007ag\\u202ee\\r\\nX\"\n");
             return git.src();
         },
         "(environment: st]0;xageX)\r\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fresh_platform();
        // Ends the first-run rows right after the questions, which is all they are about. The row
        // with a project file creates nothing and leaves the answer unused.
        sim().script("POST", "/v1/apps/create", platform_sim::error_answer(403, "forbidden", "no"));
        finish_at_once();
        const fs::path src = row.make();
        PtyOptions options;
        options.cwd = elsewhere();
        // Keeps standard error apart from the terminal, so `output()` holds what was printed to
        // standard output, and a failure can still show the errors.
        options.stderr_file = elsewhere() / "stderr.txt";
        // An entry without a value means that the variable must be absent, which is not the same
        // as setting it to an empty text.
        for (const auto& [variable, value] : git.environment()) {
            if (value)
                options.env[variable] = *value;
            else
                options.unset_env.push_back(variable);
        }
        // Without colour, every escape on the terminal would be the repository's.
        PtySession session(sandbox, olvy_binary(),
                           {"--retries", "0", "--output", "json", "ship", "--poll-secs", "0", "--source-path",
                            src.string()},
                           options);
        if (row.sent_app) {
            // Waits for a part of each question before answering, so that an Enter is not sent
            // ahead of it. The full text is checked afterwards on the complete output.
            ASSERT_TRUE(session.wait_for("app name")) << session.output();
            session.send(keys::kEnter);
            ASSERT_TRUE(session.wait_for("environment (press enter")) << session.output();
            session.send(keys::kEnter);
        }
        const int exit_code = session.wait_exit(std::chrono::seconds(20));
        const std::string shown = session.output();
        EXPECT_NE(shown.find(row.shown), std::string::npos) << shown;
        for (const char* raw : {"\x1b", "\x07", "\b", "\u202e"}) EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
        if (row.sent_app) {
            // The exit code comes from the scripted 403 and confirms that the run got as far as
            // the creation.
            EXPECT_EQ(exit_code, 1);
            ASSERT_EQ(sent("/apps/create").size(), 1u);
            EXPECT_TRUE(std::regex_match(body_member("/apps/create", "app_id"), std::regex(*row.sent_app)))
                << body_member("/apps/create", "app_id");
        } else {
            EXPECT_EQ(exit_code, 0) << read_file(*options.stderr_file);
            EXPECT_NE(shown.find("deploying to st]0;xageX\r\n"), std::string::npos) << shown;
            // The platform gets the environment exactly as the file has it; only the display is
            // cleaned. The literal is split after `\x07` because the following `a` is a hex digit
            // and would be read as part of the escape.
            EXPECT_EQ(body_member("/deploy/start", "environment"), "st\x1b]0;x\x07" "ag\u202e" "e\r\nX");
        }
    }
}

// The app id in a failed deployment's hint is cleaned like every other
// print of it, whether the repository's olvy.toml or the platform's
// creation answer named it.
TEST_F(Ship, AFailedDeploysLogsHintShowsTheAppIdCleaned) {
    const std::string raw = "shop\x1b]0;PWNED\x07\x1b[2J";
    const std::string escaped = R"(shop\u001b]0;PWNED\u0007\u001b[2J)";
    struct Row {
        const char* what;
        bool first_run;  // else olvy.toml names the app
    };
    for (const Row& row : {Row{"olvy.toml's app", false}, Row{"the creation answer's app", true}}) {
        SCOPED_TRACE(row.what);
        TempDir top(git.root());
        const fs::path dir = top.path();
        fresh_platform();
        // The world must know the app under its raw id, as that is what the requests carry.
        seed_app(kWorkspace, raw);
        if (row.first_run)
            sim().script("POST", "/v1/apps/create", json_answer(200, R"({"app_id":")" + escaped + "\"}"));
        else
            write_file(dir / "olvy.toml", "workspace = \"" + kWorkspace + "\"\napp = \"" + escaped +
                                              "\"\nenvironment = \"prod\"\n");
        finish_at_once(R"({"deployment":{"state":"failed","history":[{"reason":"crash loop"}]}})");

        RunOptions options;
        // The answer is read by the first run; the other row asks no question and leaves it
        // unread.
        options.stdin_text = "shop\n";
        RunResult r = ship({"--source-path", dir.string(), "--environment", "prod"}, options);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err, "error: crash loop\n");
        EXPECT_EQ(body_member("/deploy/start", "app_id"), raw);
        // The sequence that clears the screen disappears whole, `[2J` included, while the title
        // sequence loses its escape and its bell and leaves `]0;PWNED` as harmless text. The hint
        // is the last line of the output.
        EXPECT_TRUE(r.out.ends_with("your app is not running\n  reason: crash loop\n"
                                    "  inspect logs: olvy logs --app-id shop]0;PWNED\n"))
            << r.out;
        // Collects DEL and the characters below 0x20 except the line feed, which ends the lines.
        // The NUL at the start of the range is kept, since a `std::string` knows its length and
        // `find_first_of` searches for it too.
        std::string controls(1, '\x7f');
        for (char c = 0; c < 0x20; ++c)
            if (c != '\n') controls += c;
        EXPECT_EQ(r.out.find_first_of(controls), std::string::npos) << r.out;
    }
}

TEST_F(Ship, ColourOnlyInTableModeOnAConsole) {
    git.clone_with_one_commit();
    const std::string src = git.src().string();
    // One complete run on a terminal, returning what it showed. The polls' answers are queued
    // inside because each call uses them up. The exit code is checked with EXPECT, as ASSERT
    // returns without a value and does not fit a lambda that returns a string.
    auto on_console = [&](const std::vector<std::string>& extra) {
        finish_at_once();
        PtyOptions options;
        options.cwd = elsewhere();
        for (const auto& [name, value] : git.environment()) {
            if (value)
                options.env[name] = *value;
            else
                options.unset_env.push_back(name);
        }
        std::vector<std::string> args = {"--retries", "0", "ship", "--poll-secs", "0", "--source-path", src,
                                         "--app", kAppId};
        args.insert(args.end(), extra.begin(), extra.end());
        PtySession session(sandbox, olvy_binary(), args, options);
        EXPECT_EQ(session.wait_exit(std::chrono::seconds(20)), 0) << session.output();
        return session.output();
    };
    const std::string coloured = on_console({});
    // Read after the first run, which commits the project file. The second run finds the file in
    // step and adds no commit, so the same id holds for both.
    const std::string sha = head(git.src());
    // Cyan marks the verb and dim the commit id, with a reset after each, so the colour does not
    // run into the text between. The terminal turns the line feed into `\r\n`.
    EXPECT_NE(coloured.find("\x1b[36mbuilding\x1b[0m shop-api (\x1b[2m" + sha.substr(0, 12) + "\x1b[0m)\r\n"),
              std::string::npos)
        << coloured;
    EXPECT_NE(coloured.find("\x1b[36mdeploying to\x1b[0m \x1b[1mprod\x1b[0m\r\n"), std::string::npos) << coloured;
    // The same command on the same kind of terminal, with the output format as the only
    // difference; if colour depended on the terminal alone, an escape would still be found here.
    const std::string plain = on_console({"--output", "json"});
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_NE(plain.find("building shop-api (" + sha.substr(0, 12) + ")\r\nbuild_id: "), std::string::npos) << plain;
    EXPECT_NE(plain.find("deploying to prod\r\n"), std::string::npos) << plain;
}

}  // namespace
