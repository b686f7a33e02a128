// The build phase against the stand-in platform, in this process: each row
// scripts the platform's answers and checks the exact bytes on descriptors 1
// and 2, the result and its exit code, every request sent and every sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/ship/progress.hpp"
#include "commands/ship/style.hpp"
#include "exit_codes.hpp"
#include "fake_phase_clock.hpp"
#include "fd_capture.hpp"
#include "sim_session.hpp"

namespace {

using namespace std::chrono_literals;
using cli::commands::ship::follow_build;
using cli::commands::ship::QUIPS;
using platform_sim::Answer;
using ms = std::chrono::milliseconds;

// Runs follow_build against a simulated platform and compares everything observable with bytes and
// lists written out in a table row. run_row gives each row its own session, seeds one build,
// queues the row's answers by path, and then makes the call with a fake clock while both output
// descriptors are captured. The checks then go from output to result, sleeps and leftover answers,
// and last through the requests one by one. Each poll in the rows asks for logs first and status
// second, and the small string builders spell out the terminal bytes those polls should leave.
const std::string kBuildId = "b-123";
const std::string kLogs = "/v1/builder/logs/query";
const std::string kStatus = "/v1/build/status";
// Request bodies are compared as whole strings, so a different key order, spacing or limit fails
// the test just as a wrong build id would.
const std::string kLogsBody = R"({"build_id":"b-123","limit":200})";
const std::string kStatusBody = R"({"build_id":"b-123"})";
const std::string kEraseLine = "\r\x1b[2K";
// One entry per waiting poll, used in this order. The table has ten entries and spin() does not
// wrap its index, so a longer wait has to take the index modulo ten itself.
const std::string kFrames[] = {"\xE2\xA0\x8B", "\xE2\xA0\x99", "\xE2\xA0\xB9", "\xE2\xA0\xB8", "\xE2\xA0\xBC",
                               "\xE2\xA0\xB4", "\xE2\xA0\xA6", "\xE2\xA0\xA7", "\xE2\xA0\x87", "\xE2\xA0\x8F"};
// The full error chain for a 503 answer with code "down" and text "later". It appears on stderr
// when a log query fails and as the phase's own error when a status query fails.
const std::string k503 =
    "dependency unavailable: gateway or upstream service is currently unavailable (status 503, service unknown, "
    "code down): later";

Answer ok_json(const std::string& text) { return platform_sim::json_answer(200, text); }
const Answer kNoEvents = ok_json(R"({"items":[]})");
// The status is pasted between the quotes without escaping, so it suits plain words only. Answers
// that need escapes or a missing status are written out through ok_json.
Answer with_status(const std::string& status) { return ok_json(R"({"status":")" + status + R"("})"); }

std::string sgr(const std::string& code, const std::string& text) { return "\x1b[" + code + "m" + text + "\x1b[0m"; }

// The spinner as the build phase draws it with colour off.
std::string spin(int frame, const std::string& status, std::size_t quip = 0) {
    // No newline ends the text, because the spinner stays on its line until the next erase
    // sequence. That is why expected outputs put kEraseLine before whatever follows a spinner, be
    // it an event, a changed status or the end of the phase.
    return kEraseLine + kFrames[frame] + " build: " + status + " \xE2\x80\xA2 " + std::string(QUIPS[quip]);
}

enum class Token { Valid, Stale };  // Stale: unknown to the platform, stored expiry passed

// Rows fill these fields by position, so adding or moving one changes the meaning of every row
// below. The fields with defaults come last, which lets ordinary rows stop after the sleeps.
struct BuildRow {
    const char* name;
    std::vector<Answer> logs;    // scripted answers, in order; the world answers the rest
    std::vector<Answer> status;
    std::string out, err;
    std::optional<std::string> error;  // the whole chain; none for success
    // Compared with the code derived from the error when one is expected. A success row has to say
    // 0 here, which run_row checks as well.
    int exit_code;
    // "L" log query, "S" status query, "R" token refresh, in the order sent.
    std::vector<std::string> requests;
    // One entry per pause between polls. A phase that ends on its nth status answer has n-1 of
    // them, and one that ends on the first has none.
    std::vector<ms> sleeps;
    // Zero does not mean polling without a pause: the row that passes 0 expects sleeps of one
    // second.
    std::uint64_t poll_secs = 3;
    // Zero sets no limit, so eleven waits of 3 seconds pass without an error. With a limit of 10
    // and an interval of 3 the sleeps are 3, 3, 3 and 1 seconds: the last is cut to what remains,
    // a fifth poll still goes out, and then the phase fails.
    std::uint64_t timeout_secs = 0;
    bool color = false;
    Token token = Token::Valid;
};

class BuildPhaseTest : public ::testing::Test {
protected:
    // Takes one row from setup to the last check. A failed ASSERT leaves this function but not the
    // caller's loop, so the remaining rows still run and the trace tells which row each failure
    // belongs to.
    void run_row(const BuildRow& row) {
        SCOPED_TRACE(row.name);
        testsupport::SimSession session;
        auto& sim = session.sim();
        const std::string valid = sim.issue_access_token();
        const bool stale = row.token == Token::Stale;
        // A stale profile holds a token the platform did not issue, an expiry ten seconds in the
        // past and a refresh token that works. A valid profile has no refresh token and no expiry,
        // so a 401 there leaves nothing to refresh with, and the row with two 401s expects the
        // same token to be sent again.
        auto config = stale ? session.write_profile("stale-token", sim.issue_refresh_token(),
                                                    testsupport::SimSession::now_secs() - 10)
                            : session.write_profile(valid, "", std::nullopt);
        const std::string first_token = stale ? "stale-token" : valid;
        // The seeded build has the id that follow_build is asked about. Rows that script all their
        // answers hardly need it, but the refresh row scripts none and takes its events and states
        // from this build.
        sim.world().with([](platform_sim::WorldState& w) {
            platform_sim::Build build;
            build.id = kBuildId;
            build.app_id = "shop-api";
            build.git_sha = "3f2a9c41d7e0";
            build.image_tag = "shop-api:3f2a9c4";
            w.builds.push_back(build);
        });
        // All log answers are queued before the first status answer although the requests
        // alternate. This works because an answer is matched to its path, and within one path the
        // answers are used in the order given.
        for (const auto& a : row.logs) sim.script("POST", kLogs, a);
        for (const auto& a : row.status) sim.script("POST", kStatus, a);

        auto client = session.client(config, "ws_demo");
        // A separate copy, since follow_build may replace it after a refresh. first_token keeps
        // the old value for the header checks and the final comparison.
        std::string token = first_token;
        testsupport::FakePhaseClock fake;
        std::optional<cli::Status> result;
        // Only the call itself runs under capture, so messages from the checks below do not mix
        // with the bytes being compared.
        auto streams = testsupport::capture_fds([&] {
            result = follow_build(session.args, config, "ws_demo", client, token, kBuildId, row.poll_secs,
                                  row.timeout_secs, row.color, fake.clock());
        });

        EXPECT_EQ(streams.out, row.out);
        EXPECT_EQ(streams.err, row.err);
        ASSERT_TRUE(result.has_value());
        if (row.error) {
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error().chain(), *row.error);
            // The code is worked out from the error object and not from its text. The rows expect
            // 12 for a 404, 14 for a 503, 10 for a 401, and 1 for a 403, a failed build or an
            // expired wait.
            EXPECT_EQ(cli::exit_codes::from_error(result->error()), row.exit_code);
        } else {
            EXPECT_TRUE(result->ok()) << result->error().chain();
            EXPECT_EQ(row.exit_code, 0);
        }
        EXPECT_EQ(fake.sleeps(), row.sleeps);
        // An answer left in the queue means the phase stopped before the row said it would, even
        // if the output happens to match.
        EXPECT_EQ(sim.pending_scripts(), 0u);

        // After a refresh every request carries the new token, which the
        // caller now holds and cli.toml keeps.
        bool refreshed = false;
        const auto requests = sim.requests();
        // The loop indexes both lists with the same i, so differing lengths have to stop the row
        // here.
        ASSERT_EQ(requests.size(), row.requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            const auto& r = requests[i];
            EXPECT_EQ(r.method, "POST");
            // A refresh is checked by method and target alone. The loop then moves on, because the
            // body, token and workspace expected below belong to log and status queries.
            if (row.requests[i] == "R") {
                EXPECT_EQ(r.target, "/v1/auth/refresh");
                refreshed = true;
                continue;
            }
            const bool logs = row.requests[i] == "L";
            EXPECT_EQ(r.target, logs ? kLogs : kStatus);
            EXPECT_EQ(r.body, logs ? kLogsBody : kStatusBody);
            // For the requests L, R, L, S the first L has to carry the stale token, and everything
            // after R the one the caller holds now. A client that kept its old header would fail
            // at the third request.
            EXPECT_EQ(r.header("authorization"), "Bearer " + (refreshed ? token : first_token));
            EXPECT_EQ(r.header("x-workspace-id"), "ws_demo");
        }
        if (refreshed) {
            EXPECT_NE(token, first_token);
            // Reads the configuration afresh instead of looking at the local config object, so the
            // check fails if the new token was kept in memory but not written.
            auto saved = cli::config::CliConfig::load();
            ASSERT_TRUE(saved.ok());
            EXPECT_EQ(saved->profiles.at("default").access_token, token);
            // Replacing the token must leave the client on the workspace it was built for.
            EXPECT_EQ(client.workspace_id(), "ws_demo");
        } else {
            // Covers the row with two 401s too: a refusal without a refresh may not change the
            // caller's token.
            EXPECT_EQ(token, first_token);
        }
    }
};

// A status line is printed when the status differs from the one before, so a repeated "unknown"
// shows once. An empty first status prints no line, though its spinner is still drawn. Final
// states are matched by exact case, which is why "Completed" keeps the phase polling.
TEST_F(BuildPhaseTest, ScriptedSequences) {
    // A failed log query does not end the phase, whereas a failed status query does. The warning
    // repeats on each failure until an event has been seen, and a heartbeat counts although it is
    // not printed.
    const std::string warn = "log query failed: " + k503 + "\n";
    // In the first row the platform lists e3, e2, e1 and e1 again, newest first. The first listing
    // of an id wins, so "again" is dropped, and the rest is printed in reverse: e1, then e3. An
    // event without a stage is shown under "build". The heartbeat e2 prints nothing but its id is
    // remembered, so e2 with another stage in the second answer stays unprinted too, and only e4
    // is new there.
    const BuildRow rows[] = {
        {"new events oldest first, heartbeats and repeats unprinted",
         {ok_json(R"({"items":[)"
                  R"({"event_id":"e3","stage":"install","message":"\u001b[32madded 214 packages\u001b[0m"},)"
                  R"({"event_id":"e2","stage":"build_heartbeat","message":"tick"},)"
                  R"({"event_id":"e1","message":"resolving"},)"
                  R"({"event_id":"e1","stage":"install","message":"again"}]})"),
          ok_json(R"({"items":[{"event_id":"e4","stage":"install","message":"done installing"},)"
                  R"({"event_id":"e3","stage":"install","message":"changed"},)"
                  R"({"event_id":"e2","stage":"x","message":"y"},)"
                  R"({"event_id":"e1","message":"resolving"}]})")},
         {with_status("queued"), with_status("completed")},
         "[build] resolving\n[install] added 214 packages\nbuild: queued\n" + spin(0, "queued") + kEraseLine +
             "[install] done installing\nbuild: completed\n",
         "", std::nullopt, 0, {"L", "S", "L", "S"}, {3s}},
        {"failed with an error message, cleaned",
         {kNoEvents},
         {ok_json(R"({"status":"failed","error_message":"npm \u001b[31mERR!\u001b[0m\r missing script"})")},
         "build: failed\n", "", "build failed: npm ERR! missing script", 1, {"L", "S"}, {}},
        {"failed without an error message, after waiting",
         {kNoEvents, kNoEvents},
         {with_status("running"), ok_json(R"({"status":"failed"})")},
         "build: running\n" + spin(0, "running") + kEraseLine + "build: failed\n", "", "build failed: unknown error",
         1, {"L", "S", "L", "S"}, {3s}},
        {"no status is unknown, printed once",
         {kNoEvents, kNoEvents, kNoEvents},
         {ok_json("{}"), ok_json(R"({"status":null})"), with_status("completed")},
         "build: unknown\n" + spin(0, "unknown") + spin(1, "unknown") + kEraseLine + "build: completed\n", "",
         std::nullopt, 0, {"L", "S", "L", "S", "L", "S"}, {3s, 3s}},
        {"an empty first status prints no status line; a changed case is no final status",
         {kNoEvents, kNoEvents, kNoEvents},
         {with_status(""), with_status("Completed"), with_status("completed")},
         spin(0, "") + kEraseLine + "build: Completed\n" + spin(1, "Completed") + kEraseLine + "build: completed\n",
         "", std::nullopt, 0, {"L", "S", "L", "S", "L", "S"}, {3s, 3s}},
        {"failing log query before any event warns on every poll",
         {platform_sim::error_answer(503, "down", "later"), platform_sim::error_answer(503, "down", "later")},
         {with_status("running"), with_status("completed")},
         "build: running\n" + spin(0, "running") + kEraseLine + "build: completed\n", warn + warn, std::nullopt, 0,
         {"L", "S", "L", "S"}, {3s}},
        {"failing log query after a heartbeat is silent",
         {ok_json(R"({"items":[{"event_id":"h1","stage":"build_heartbeat","message":"tick"}]})"),
          platform_sim::error_answer(500, "boom", "x"), platform_sim::error_answer(403, "forbidden", "no")},
         {with_status("queued"), with_status("running"), with_status("completed")},
         "build: queued\n" + spin(0, "queued") + kEraseLine + "build: running\n" + spin(1, "running") + kEraseLine +
             "build: completed\n",
         "", std::nullopt, 0, {"L", "S", "L", "S", "L", "S"}, {3s, 3s}},
        {"status 404 clears the spinner and keeps the platform's error",
         {kNoEvents, kNoEvents},
         {with_status("queued"), platform_sim::error_answer(404, "build_not_found", "no build")},
         "build: queued\n" + spin(0, "queued") + kEraseLine, "",
         "not found: verify identifier and active profile context (status 404, service unknown, code "
         "build_not_found): no build",
         12, {"L", "S", "L", "S"}, {3s}},
        {"status 503 ends the phase at once",
         {kNoEvents},
         {platform_sim::error_answer(503, "down", "later")},
         "", "", k503, 14, {"L", "S"}, {}},
        {"status 403 carries the permission",
         {kNoEvents},
         {platform_sim::error_answer(403, "forbidden", "no")},
         "", "",
         "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status "
         "403, service unknown, code forbidden): no\nrequired permission: deploy.read",
         1, {"L", "S"}, {}},
        {"401 twice: the same token goes out again and the second refusal ends the phase",
         {kNoEvents},
         {platform_sim::error_answer(401, "unauthorized", "expired"),
          platform_sim::error_answer(401, "unauthorized", "expired")},
         "", "", "unauthorized: run `olvy auth login` (status 401, service unknown, code unauthorized): expired", 10,
         {"L", "S", "S"}, {}},
        {"401 then a real refresh; the world's build runs to completion",
         {},
         {},
         "[setup] fetching source\n[install] resolving dependencies\nbuild: queued\n" + spin(0, "queued") +
             kEraseLine + "[install] added 214 packages\n[compile] compiling 42 modules\nbuild: running\n" +
             spin(1, "running") + kEraseLine + "[package] writing image layers\n[package] image pushed\n" +
             "build: completed\n",
         "", std::nullopt, 0, {"L", "R", "L", "S", "L", "S", "L", "S"}, {3s, 3s}, 3, 0, false, Token::Stale},
        {"the wait limit ends the phase after the last shortened sleep",
         {kNoEvents, kNoEvents, kNoEvents, kNoEvents, kNoEvents},
         {with_status("queued"), with_status("queued"), with_status("queued"), with_status("queued"),
          with_status("queued")},
         "build: queued\n" + spin(0, "queued") + spin(1, "queued") + spin(2, "queued") + spin(3, "queued") +
             spin(4, "queued") + kEraseLine,
         "", "build `b-123` did not finish within 10 seconds (--build-timeout-secs)", 1,
         {"L", "S", "L", "S", "L", "S", "L", "S", "L", "S"}, {3s, 3s, 3s, 1s}, 3, 10},
        {"poll interval 0 sleeps one second",
         {kNoEvents, kNoEvents, kNoEvents},
         {with_status("running"), with_status("running"), with_status("completed")},
         "build: running\n" + spin(0, "running") + spin(1, "running") + kEraseLine + "build: completed\n", "",
         std::nullopt, 0, {"L", "S", "L", "S", "L", "S"}, {1s, 1s}, 0},
        {"colour on: stage, status, bullet, quip and the warning painted",
         {platform_sim::error_answer(503, "down", "later"),
          ok_json(R"({"items":[{"event_id":"e1","stage":"failed","message":"m"}]})")},
         {with_status("queued"), with_status("completed")},
         sgr("36", "build") + ": " + sgr("33", "queued") + "\n" + kEraseLine + kFrames[0] + " " + sgr("36", "build") +
             ": " + sgr("33", "queued") + " " + sgr("35", "\xE2\x80\xA2") + " " + sgr("2", std::string(QUIPS[0])) +
             kEraseLine + "[" + sgr("31", "failed") + "] m\n" + sgr("36", "build") + ": " + sgr("32", "completed") +
             "\n",
         sgr("31", "log query failed") + ": " + sgr("2", k503) + "\n", std::nullopt, 0, {"L", "S", "L", "S"}, {3s}, 3,
         0, true},
    };
    for (const auto& row : rows) run_row(row);
}

// Twelve polls, of which the first eleven find the build queued. The frame follows i % 10 and the
// message i / 10, so poll 9 shows the last frame with the first message, and poll 10 returns to
// the first frame with the second message.
TEST_F(BuildPhaseTest, TheWaitingMessageMovesOnAfterTenPolls) {
    std::vector<Answer> logs(12, kNoEvents);
    std::vector<Answer> status(11, with_status("queued"));
    status.push_back(with_status("completed"));
    // Printed once, as the status stays the same for all eleven waiting polls.
    std::string out = "build: queued\n";
    for (int i = 0; i < 11; ++i)
        out += kEraseLine + kFrames[i % 10] + " build: queued \xE2\x80\xA2 " + std::string(QUIPS[i / 10]);
    // The final poll draws no spinner. It erases the last one and prints the closing status.
    out += kEraseLine + "build: completed\n";
    std::vector<std::string> requests;
    for (int i = 0; i < 12; ++i) {
        requests.push_back("L");
        requests.push_back("S");
    }
    // Twelve polls have eleven pauses between them, as the completed answer ends the phase without
    // another sleep.
    run_row({"eleven waiting polls", logs, status, out, "", std::nullopt, 0, requests, std::vector<ms>(11, 3s)});
}

}  // namespace
