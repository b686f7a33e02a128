// Following a deployment against the stand-in platform, in this process: the
// bytes on descriptors 1 and 2, the result and its exit code, every request
// sent and every sleep asked of the clock, for scripted answer sequences.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "commands/auth_utils.hpp"
#include "commands/deploy_support.hpp"
#include "commands/ship/progress.hpp"
#include "commands/ship/style.hpp"
#include "exit_codes.hpp"
#include "fake_phase_clock.hpp"
#include "fd_capture.hpp"
#include "sim_session.hpp"

namespace {

using cli::JsonValue;
using cli::commands::ship::QUIPS;
using platform_sim::Answer;
using namespace std::chrono_literals;

// Follows deployments through stream_deploy_progress and compares the terminal bytes, result,
// sleeps and requests with scripted expectations. Small builders make the two halves of a row: one
// group assembles the expected output, the other the queue of answers, and a string of letters
// stands for the requests. The table test runs each row in its own session, queues the answers,
// makes the call under capture with a fake clock, and then expands the letters into full requests.
// The last test begins one step earlier, with a deploy start that fails once, and follows the
// deployment that results.
const std::string kStatusPath = "/v1/deploy/status/query";
const std::string kShowPath = "/v1/apps/show";
const std::string kDeployStatusBody = R"({"deployment_id":"dep_1"})";
// Asks for the app whose address is printed on success. The request names the workspace in its
// body as well as in the header.
const std::string kShowBody = R"({"app_id":"shop-api","workspace_id":"ws_run"})";
const std::string kErase = "\r\x1b[2K";
const char* const kDeployFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

// With colour off the text comes back unchanged, so one set of builders serves both kinds of row
// and the plain bytes contain no stray reset codes.
std::string sgr(bool color, const std::string& code, const std::string& text) {
    return color ? "\x1b[" + code + "m" + text + "\x1b[0m" : text;
}

// --- the expected bytes, written out independently of the painters ----------

std::string tick(int frame, const std::string& message) { return kErase + kDeployFrames[frame % 10] + " " + message; }

// The code paints the state alone; the label has its own fixed colour and the colon between them
// stays plain.
std::string deploy_word(bool color, const std::string& state, const std::string& code) {
    return sgr(color, "36", "deploy") + ": " + sgr(color, code, state);
}

// The message for a poll that was answered with a state that is not final. It has no newline,
// since the next tick or the closing erase overwrites it in place.
std::string waiting(bool color, const std::string& state, std::size_t quip) {
    return deploy_word(color, state, "33") + " " + sgr(color, "35", "•") + " " +
           sgr(color, "2", std::string(QUIPS[quip]));
}

// Shown when a status query failed but will be tried again. It says "waiting" in place of the last
// known state and carries no bullet or quip, so rows can tell failed polls from answered ones.
std::string transient(bool color) { return deploy_word(color, "waiting", "33"); }

// Ends with a newline because it is the last output of a successful run. Rows put kErase before it
// only if a spinner was drawn first.
std::string running(bool color, const std::string& address) {
    return sgr(color, "32", "your app is running at:") + " " + sgr(color, "1", address) + "\n";
}

// The reason printed here is also the error text of the result, so failing rows give the same
// words twice. The log command names the app id that the table test passes in.
std::string not_running(bool color, const std::string& reason) {
    return sgr(color, "31", "your app is not running") + "\n" + "  reason: " + sgr(color, "2", reason) + "\n" +
           "  inspect logs: " + sgr(color, "36", "olvy logs --app-id shop-api") + "\n";
}

// --- scripted answers ----------------------------------------------------------

struct Step {
    std::string path;
    Answer answer;
};
using Steps = std::vector<Step>;

// Returns a list of one step rather than a bare step, so that it can go straight into join and
// repeat.
Steps status(const std::string& json) { return {{kStatusPath, platform_sim::json_answer(200, json)}}; }
// 401 "unauthorized", 403 "forbidden"/"no", 404 "nope"/"gone", 503 "down"/"later".
Steps status_error(int code, int times = 1) {
    // A code other than 401, 403 and 404 gets the name and text used for 503.
    const char* name = code == 401 ? "unauthorized" : code == 403 ? "forbidden" : code == 404 ? "nope" : "down";
    const char* text = code == 401 ? "expired" : code == 403 ? "no" : code == 404 ? "gone" : "later";
    // The parentheses select the constructor that takes a count and a value, giving the same
    // failure several times in a row.
    return Steps(static_cast<std::size_t>(times), {kStatusPath, platform_sim::error_answer(code, name, text)});
}
Steps show(const std::string& json, int code = 200) { return {{kShowPath, platform_sim::json_answer(code, json)}}; }
Steps repeat(const Steps& steps, int times) {
    Steps out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), steps.begin(), steps.end());
    return out;
}
// Keeps the parts in the order given, which is the order in which answers for the same path are
// used up.
Steps join(std::initializer_list<Steps> parts) {
    Steps out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// For rows whose pauses are all equal. Rows with a wait limit list theirs by hand, because the
// last one is shortened.
std::vector<std::chrono::milliseconds> sleeps(std::chrono::milliseconds each, int times) {
    return std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(times), each);
}

const std::string kPending = R"({"deployment":{"state":"pending"}})";
const std::string kSucceeded = R"({"deployment":{"state":"succeeded"}})";
const std::string kHost = R"({"hostname":"shop-api.apps.olvy.example"})";
const std::string kAddress = "https://shop-api.apps.olvy.example";

// Expected inside the message about the used-up retry budget, where the last failure is quoted in
// full.
const std::string kDeploy503 =
    "dependency unavailable: gateway or upstream service is currently unavailable (status 503, service unknown, "
    "code down): later";
const std::string k403 =
    "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status 403, "
    "service unknown, code forbidden): no\nrequired permission: deploy.read";

// The token and workspace are optional so that a missing header differs from an empty one. The
// defaulted comparison covers all four fields, so a whole request is checked at once.
struct Sent {
    std::string target;
    std::optional<std::string> bearer;
    std::optional<std::string> workspace;
    std::string body;
    bool operator==(const Sent&) const = default;
};

// Lets the test framework print readable requests when two lists differ.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << s.target << " bearer=" << s.bearer.value_or("<none>") << " ws=" << s.workspace.value_or("<none>")
              << " " << s.body;
}

// Turns the recorded requests into the form the rows are compared in, keeping their order.
std::vector<Sent> sent(platform_sim::Server& sim) {
    std::vector<Sent> out;
    for (const auto& r : sim.requests()) {
        auto auth = r.header("authorization");
        // Drops the seven characters of "Bearer ". A header with another scheme is left whole, so
        // it cannot pass for a plain token.
        if (auth && auth->rfind("Bearer ", 0) == 0) auth = auth->substr(7);
        out.push_back({r.target, auth, r.header("x-workspace-id"), r.body});
    }
    return out;
}

// Filled by position like the rows of the build test, with the fields that seldom change at the
// end.
struct DeployRow {
    const char* name;
    Steps script;
    std::string out;
    std::optional<std::string> error;  // absent: success
    // Compared only when an error is expected; success rows give 0.
    int exit_code;
    // One letter per request: 's' status query, 'a' "/apps/show", 'r' the
    // refresh of a re-authentication; upper case when sent with the new token.
    std::string requests;
    std::vector<std::chrono::milliseconds> sleeps;
    bool color = false;
    // Zero is raised to one second, as the row without any state shows.
    std::uint64_t poll_secs = 3;
    // With a limit of 7 and an interval of 3 the pauses are 3, 3 and 1 seconds, followed by a
    // fourth poll and then the error. Failed polls use up the same time: with a limit of 4, the
    // pauses of 3 and 1 end the wait although the retry budget is far from spent.
    std::uint64_t timeout_secs = 0;
    bool stale_token = false;  // stored with an expiry that has passed
};

// The failure rows fix where the reason comes from. The last entry of the deployment's history is
// taken first, then that of the release, and if neither gives a reason the state itself is used.
// An earlier entry does not fill in for a last one without a reason.
TEST(StreamDeployProgress, ScriptedSequences) {
    const bool C = true;
    // Five failed polls in a row are tolerated and the sixth ends the phase, after five frames and
    // five sleeps. An answer in between starts the count again, so five failures, a pending state
    // and five more still reach success. A 403 is retried like a 503, but a 404 ends the phase at
    // once. The frame number keeps rising through failed and answered polls alike.
    const std::vector<DeployRow> rows = {
        {"succeeded at once", join({status(kSucceeded), show(kHost)}), running(false, kAddress), std::nullopt, 0,
         "sa", {}},
        {"a host already starting with http, coloured", join({status(kSucceeded), show(R"({"hostname":"http://shop.example:8080"})")}),
         running(C, "http://shop.example:8080"), std::nullopt, 0, "sa", {}, C},
        {"a failing /apps/show", join({status(kSucceeded), show(R"({"error":"boom"})", 500)}),
         running(false, "https://unknown"), std::nullopt, 0, "sa", {}},
        {"a hostname that is no string", join({status(kSucceeded), show(R"({"hostname":42})")}),
         running(false, "https://unknown"), std::nullopt, 0, "sa", {}},
        {"a host holding control characters",
         join({status(kSucceeded), show(R"({"hostname":"shop\u001b[2J.example\r\n"})")}),
         running(false, "https://shop.example"), std::nullopt, 0, "sa", {}},
        {"numeric deployment state beside a failed release",
         status(R"({"deployment":{"state":5},"release":{"state":"failed"}})"), not_running(false, "failed"), "failed",
         1, "s", {}},
        {"no state at all, poll interval 0", join({status(R"({"deployment":{"id":"x"}})"), status(kSucceeded), show(kHost)}),
         tick(0, waiting(false, "unknown", 0)) + kErase + running(false, kAddress), std::nullopt, 0, "ssa",
         sleeps(1s, 1), false, 0},
        {"503 five times, an answer, 503 five times, succeeded",
         join({status_error(503, 5), status(kPending), status_error(503, 5), status(kSucceeded), show(kHost)}),
         tick(0, transient(false)) + tick(1, transient(false)) + tick(2, transient(false)) + tick(3, transient(false)) +
             tick(4, transient(false)) + tick(5, waiting(false, "pending", 0)) + tick(6, transient(false)) +
             tick(7, transient(false)) + tick(8, transient(false)) + tick(9, transient(false)) +
             tick(10, transient(false)) + kErase + running(false, kAddress),
         std::nullopt, 0, std::string(12, 's') + "a", sleeps(3s, 11)},
        {"503 six times", status_error(503, 6),
         tick(0, transient(false)) + tick(1, transient(false)) + tick(2, transient(false)) + tick(3, transient(false)) +
             tick(4, transient(false)) + kErase,
         "deploy status polling exceeded transient retry budget for deployment `dep_1` (last_error: " + kDeploy503 + ")", 1,
         "ssssss", sleeps(3s, 5)},
        {"a 404 after a pending poll", join({status(kPending), status_error(404)}),
         tick(0, waiting(false, "pending", 0)) + kErase,
         "deploy status polling failed for deployment `dep_1`: not found: verify identifier and active profile "
         "context (status 404, service unknown, code nope): gone",
         1, "ss", sleeps(3s, 1)},
        {"403 six times", status_error(403, 6),
         tick(0, transient(false)) + tick(1, transient(false)) + tick(2, transient(false)) + tick(3, transient(false)) +
             tick(4, transient(false)) + kErase,
         "deploy status polling exceeded transient retry budget for deployment `dep_1` (last_error: " + k403 + ")", 1,
         "ssssss", sleeps(3s, 5)},
        {"reason from the release history, coloured",
         status(R"({"deployment":{"state":"rolled_back","history":[]},)"
                R"("release":{"history":[{"reason":"old"},{"reason":"image pull failed"}]}})"),
         not_running(C, "image pull failed"), "image pull failed", 1, "s", {}, C},
        {"reason from the deployment history over the release's",
         status(R"({"deployment":{"state":"aborted","history":[{"reason":"first"},{"reason":"health check timed out"}]},)"
                R"("release":{"history":[{"reason":"other"}]}})"),
         not_running(false, "health check timed out"), "health check timed out", 1, "s", {}},
        {"a reason in the words of a usage error is the platform's: a plain failure",
         status(R"({"deployment":{"state":"failed","history":[{"reason":"image is required; provide a tag"}]}})"),
         not_running(false, "image is required; provide a tag"), "image is required; provide a tag", 1, "s", {}},
        {"last history entry without a reason falls back to the state",
         status(R"({"deployment":{"state":"stopped","history":[{"reason":"x"},{"at":1}]}})"),
         not_running(false, "stopped"), "stopped", 1, "s", {}},
        {"escape sequences in the state and the reason",
         join({status(R"({"deployment":{"state":"roll\u001b[2Jing\r"}})"),
               status(R"({"deployment":{"state":"failed","history":[{"reason":"\u001b[31mcrash\u001b[0m loop\u0007\u009b!"}]}})")}),
         tick(0, waiting(false, "rolling", 0)) + kErase + not_running(false, "crash loop!"), "crash loop!", 1, "ss",
         sleeps(3s, 1)},
        {"the quip changes after ten non-final polls",
         join({repeat(status(kPending), 11), status(kSucceeded), show(kHost)}),
         tick(0, waiting(false, "pending", 0)) + tick(1, waiting(false, "pending", 0)) +
             tick(2, waiting(false, "pending", 0)) + tick(3, waiting(false, "pending", 0)) +
             tick(4, waiting(false, "pending", 0)) + tick(5, waiting(false, "pending", 0)) +
             tick(6, waiting(false, "pending", 0)) + tick(7, waiting(false, "pending", 0)) +
             tick(8, waiting(false, "pending", 0)) + tick(9, waiting(false, "pending", 0)) +
             tick(10, waiting(false, "pending", 1)) + kErase + running(false, kAddress),
         std::nullopt, 0, std::string(12, 's') + "a", sleeps(3s, 11)},
        {"the wait limit", repeat(status(kPending), 4),
         tick(0, waiting(false, "pending", 0)) + tick(1, waiting(false, "pending", 0)) +
             tick(2, waiting(false, "pending", 0)) + tick(3, waiting(false, "pending", 0)) + kErase,
         "deployment `dep_1` did not finish within 7 seconds (--deploy-wait-timeout-secs)", 1, "ssss",
         {3s, 3s, 1s}, false, 3, 7},
        {"the wait limit after transient failures", join({status(kPending), status_error(503, 2)}),
         tick(0, waiting(false, "pending", 0)) + tick(1, transient(false)) + tick(2, transient(false)) + kErase,
         "deployment `dep_1` did not finish within 4 seconds (--deploy-wait-timeout-secs)", 1, "sss", {3s, 1s},
         false, 3, 4},
        {"a re-authentication, then /apps/show with the new token",
         join({status_error(401), status(kPending), status(kSucceeded), show(kHost)}),
         tick(0, waiting(false, "pending", 0)) + kErase + running(false, kAddress), std::nullopt, 0, "srSSA",
         sleeps(3s, 1), false, 3, 0, true},
    };

    // Each row gets a new session, so tokens, queued answers and recorded requests do not carry
    // over to the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::SimSession session;
        auto& sim = session.sim();
        const std::string live = sim.issue_access_token();
        const std::string first_token = row.stale_token ? "stale-token" : live;
        // Kept in a variable because the expected refresh request has to contain this exact token.
        const std::string refresh = row.stale_token ? sim.issue_refresh_token() : "";
        // The expiry lies ten seconds in the past for a stale row. Other rows have no refresh
        // token and no expiry, so no refresh is expected of them.
        auto config = row.stale_token
                          ? session.write_profile(first_token, refresh, testsupport::SimSession::now_secs() - 10)
                          : session.write_profile(live, "", std::nullopt);
        auto client = session.client(config, "ws_run");
        std::string token = first_token;
        // Status and lookup answers go in together, each under its own path.
        for (const auto& step : row.script) sim.script("POST", step.path, step.answer);

        testsupport::FakePhaseClock clock;
        clock.stop_after = 40;
        std::optional<cli::Status> result;
        auto streams = testsupport::capture_fds([&] {
            result = cli::commands::ship::stream_deploy_progress(session.args, config, "ws_run", client, token,
                                                                 "dep_1", "shop-api", row.poll_secs, row.color,
                                                                 row.timeout_secs, clock.clock());
        });
        // Has to hold before the result is read, as the optional is filled inside the captured
        // call.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(streams.out, row.out);
        // Failed polls show up only as the waiting message on standard output, unlike failed log
        // queries in the build phase, which write a warning to stderr.
        EXPECT_EQ(streams.err, "");
        if (row.error) {
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error().chain(), *row.error);
            EXPECT_EQ(cli::exit_codes::from_error(result->error()), row.exit_code);
        } else {
            EXPECT_TRUE(result->ok()) << result->error().chain();
        }
        EXPECT_EQ(clock.sleeps(), row.sleeps);
        // Shows that the phase polled as often as the row says and did not stop on an earlier
        // answer.
        EXPECT_EQ(sim.pending_scripts(), 0u);

        if (row.stale_token) {
            EXPECT_NE(token, "stale-token");
            // Looks at the config object that was passed in, so the refresh has to update it as
            // well as the caller's token.
            EXPECT_EQ(config.profiles.at("default").access_token, token);
        } else {
            EXPECT_EQ(token, first_token);
        }
        std::vector<Sent> want;
        for (char c : row.requests) {
            // An upper-case letter stands for the token held after the call. The cast is needed
            // because the character functions are undefined for negative values.
            const std::string bearer = std::isupper(static_cast<unsigned char>(c)) ? token : first_token;
            switch (std::tolower(static_cast<unsigned char>(c))) {
                case 's': want.push_back({kStatusPath, bearer, "ws_run", kDeployStatusBody}); break;
                case 'a': want.push_back({kShowPath, bearer, "ws_run", kShowBody}); break;
                default:
                    // The refresh goes out without a bearer token and under ws_global, not under
                    // the workspace of the deployment. For "srSSA" this is the second request,
                    // between the refused status query and its repetition with the new token.
                    want.push_back({"/v1/auth/refresh", std::nullopt, "ws_global",
                                    R"({"refresh_token":")" + refresh + R"("})"});
            }
        }
        // Compares the full lists, so a missing, extra or reordered request fails here too.
        EXPECT_EQ(sent(sim), want);
    }
}

// The deploy start goes out once more after a transient failure, with the
// one key in body and header; the stand-in then rolls it out.
TEST(StreamDeployProgress, StartRetriedWithOneKeyThenFollowedToTheAddress) {
    testsupport::SimSession session;
    auto& sim = session.sim();
    // The world assigns the app id, so the expected body and host further down are built from
    // app.id.
    const auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "shop", "SHOP");
    std::string token = sim.issue_access_token();
    auto config = session.write_profile(token, "", std::nullopt);
    // One retry on top of the first attempt gives the two requests counted below.
    session.args.retries = 1;
    auto client = session.client(config, platform_sim::kDemoWorkspaceId);
    // Only the first start is scripted to fail. The second finds no queued answer, and the
    // simulated platform handles it and creates the deployment.
    sim.script("POST", "/v1/deploy/start", platform_sim::error_answer(503, "down", "later"));

    // Made once and placed in the payload before anything is sent. A key made anew for each
    // attempt would let a retry start a second deployment.
    const std::string key = cli::commands::deploy_support::effective_idempotency_key();
    const auto body = cli::commands::deploy_support::start_payload(
        platform_sim::kDemoWorkspaceId, app.id, "prod", "shop:3f2a9c4", std::string("3f2a9c41d7e0"), key,
        std::nullopt, std::nullopt);
    auto started = cli::commands::auth_utils::post_with_reauth(session.args, config, std::string(platform_sim::kDemoWorkspaceId),
                                                               client, token, "/deploy/start", body, "deploy.write");
    ASSERT_TRUE(started.ok()) << started.error().chain();
    // The keys stand in alphabetical order, and options passed as nullopt appear as null instead
    // of being left out. The strategy, surge and billable values are not passed in above, so they
    // are defaults of the payload builder.
    const std::string want_body = R"({"app_id":")" + app.id +
                                  R"(","billable":false,"environment":"prod","git_sha":"3f2a9c41d7e0",)"
                                  R"("idempotency_key":")" + key +
                                  R"(","image":"shop:3f2a9c4","max_surge":1,"max_unavailable":1,)"
                                  R"("release_command":null,"runtime":null,"strategy":"rolling","workspace_id":"ws_demo"})";
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.target, "/v1/deploy/start");
        EXPECT_EQ(r.body, want_body);
        // The header has to match the key in the body on both attempts, the failed one included.
        EXPECT_EQ(r.header("x-idempotency-key"), key);
        EXPECT_EQ(r.header("authorization"), "Bearer " + token);
        EXPECT_EQ(r.header("x-workspace-id"), platform_sim::kDemoWorkspaceId);
    }
    // Checked first, because the id read on the next line is what the second half of the test
    // follows.
    ASSERT_TRUE(started->contains("deployment_id"));
    const std::string deployment_id = (*started)["deployment_id"];

    // Drops the two start requests, so that the list of targets at the end covers the following
    // alone.
    sim.clear_requests();
    testsupport::FakePhaseClock clock;
    clock.stop_after = 5;
    std::optional<cli::Status> result;
    auto streams = testsupport::capture_fds([&] {
        result = cli::commands::ship::stream_deploy_progress(session.args, config, platform_sim::kDemoWorkspaceId,
                                                             client, token, deployment_id, app.id, 2, false, 0,
                                                             clock.clock());
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok()) << result->error().chain();
    std::string host;
    // Each character that is not a letter or digit becomes a hyphen, so an id such as "a_1" would
    // give the host "a-1".
    for (char c : app.id) host += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    // The deployment is pending on the first poll and done on the second, so one spinner is drawn
    // and then erased before the address.
    EXPECT_EQ(streams.out, tick(0, waiting(false, "pending", 0)) + kErase +
                               running(false, "https://" + host + ".apps.olvy.example"));
    // The interval passed is 2 seconds, and two polls have one pause between them.
    EXPECT_EQ(clock.sleeps(), sleeps(2s, 1));
    std::vector<std::string> targets;
    for (const auto& r : sim.requests()) targets.push_back(r.target);
    // The address is looked up once, after the state is final, and not on each poll.
    EXPECT_EQ(targets, (std::vector<std::string>{kStatusPath, kStatusPath, kShowPath}));
}

}  // namespace
