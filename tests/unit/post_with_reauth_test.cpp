// The re-authenticating POST against the stand-in platform, in this process:
// the permission hint on a 403, one refresh and one resend after a 401 with
// the caller's client and token replaced, and what comes back when that fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/auth_utils.hpp"
#include "exit_codes.hpp"
#include "sim_session.hpp"

namespace {

using cli::JsonValue;
using cli::commands::auth_utils::post_with_reauth;
using platform_sim::Answer;

// Callers pass the path without the version prefix, while the simulator records and scripts
// requests with it. Calls therefore use kPath, and script() and the expected request lists use
// kWire.
const std::string kPath = "/apps/list";
const std::string kWire = "/v1/apps/list";
// The workspace here differs from every x-workspace-id the tests expect, so a header value taken
// from the body by mistake would show up as a mismatch.
const std::string kBody = R"({"workspace_id":"ws_demo"})";

// One recorded request cut down to the fields these tests compare. The defaulted equality lets a
// single EXPECT_EQ check the number, order and headers of a whole exchange, and an absent header
// (nullopt) stays distinct from an empty one.
struct Sent {
    std::string target;
    std::optional<std::string> bearer;  // without "Bearer "
    std::optional<std::string> workspace;
    bool operator==(const Sent&) const = default;
};

std::vector<Sent> sent(platform_sim::Server& sim) {
    std::vector<Sent> out;
    for (const auto& r : sim.requests()) {
        auto auth = r.header("authorization");
        // rfind with position 0 is a prefix test, and 7 is the length of "Bearer " with its space.
        // A header with another scheme is kept whole, so it cannot pass for the expected token.
        if (auth && auth->rfind("Bearer ", 0) == 0) auth = auth->substr(7);
        out.push_back({r.target, auth, r.header("x-workspace-id")});
    }
    return out;
}

TEST(PostWithReauth, RefusalsAndFailuresOtherThan401PassOnce) {
    struct Case {
        const char* name;
        Answer answer;
        std::string message;
        // Whether the returned error still carries its HTTP details. The 403 loses them when the
        // permission line is added and so exits with 1, while 404 and 503 keep them and map to 12
        // and 14.
        bool has_http;
        int exit_code;
    } cases[] = {
        {"403 gets the permission", platform_sim::error_answer(403, "forbidden", "no"),
         "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status "
         "403, service unknown, code forbidden): no\nrequired permission: apps.read",
         false, 1},
        {"404 unchanged", platform_sim::error_answer(404, "nope", "gone"),
         "not found: verify identifier and active profile context (status 404, service unknown, code nope): gone",
         true, 12},
        {"503 unchanged", platform_sim::error_answer(503, "down", "later"),
         "dependency unavailable: gateway or upstream service is currently unavailable (status 503, service "
         "unknown, code down): later",
         true, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SimSession session;
        // The simulator issued this token itself, so the refusal comes only from the scripted
        // answer and not from the authentication check.
        const std::string token = session.sim().issue_access_token();
        auto config = session.write_profile(token, "", std::nullopt);
        auto client = session.client(config, "ws_run");
        // post_with_reauth takes the token and the client as in-out arguments. A local copy is
        // passed so that it can be compared with the original afterwards.
        std::string held = token;
        session.sim().script("POST", kWire, c.answer);
        auto result = post_with_reauth(session.args, config, std::string("ws_run"), client, held, kPath,
                                       JsonValue::parse(kBody), "apps.read");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().chain(), c.message);
        EXPECT_EQ(result.error().http_error() != nullptr, c.has_http);
        EXPECT_EQ(cli::exit_codes::from_error(result.error()), c.exit_code);
        // Exactly one entry shows that nothing was resent or refreshed, not even for the 503.
        EXPECT_EQ(sent(session.sim()), (std::vector<Sent>{{kWire, token, "ws_run"}}));
        EXPECT_EQ(held, token);
    }
}

TEST(PostWithReauth, AnAnswerComesBackUntouched) {
    testsupport::SimSession session;
    const std::string token = session.sim().issue_access_token();
    auto config = session.write_profile(token, "", std::nullopt);
    auto client = session.client(config, "ws_run");
    std::string held = token;
    session.sim().script("POST", kWire, platform_sim::json_answer(200, R"({"items":[1]})"));
    auto result = post_with_reauth(session.args, config, std::string("ws_run"), client, held, kPath,
                                   JsonValue::parse(kBody), "apps.read");
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(*result, JsonValue::parse(R"({"items":[1]})"));
    EXPECT_EQ(sent(session.sim()), (std::vector<Sent>{{kWire, token, "ws_run"}}));
    // The recorded body is compared as text, so the parsed JSON has to serialise back to the same
    // compact form.
    EXPECT_EQ(session.sim().requests()[0].body, kBody);
}

// A token the platform no longer knows, stored with an expiry that has
// passed: the 401 is real and the re-authentication refreshes.
TEST(PostWithReauth, A401RefreshesReplacesClientAndTokenAndResendsOnce) {
    struct Case {
        const char* name;
        // The first client is built for ws_run in both cases. With nullopt the replacement falls
        // back to the profile's ws_global, so the header changes between the first send and the
        // resend.
        std::optional<std::string> workspace;  // given to the wrapper
        std::string header_after;              // x-workspace-id of the resend
    } cases[] = {
        {"re-targeted to the run's workspace", "ws_run", "ws_run"},
        {"no workspace: the profile's client as built", std::nullopt, "ws_global"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SimSession session;
        auto config = session.write_profile("stale-token", session.sim().issue_refresh_token(),
                                            testsupport::SimSession::now_secs() - 10);
        auto client = session.client(config, "ws_run");
        std::string held = "stale-token";
        auto result = post_with_reauth(session.args, config, c.workspace, client, held, kPath,
                                       JsonValue::parse(kBody), "apps.read");
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_TRUE(result->contains("items"));

        // This has to hold before the list below means anything: held is the bearer expected on
        // the resend, and an unchanged value would let a resend with the old token match.
        ASSERT_NE(held, "stale-token");
        // The refresh in the middle carries no bearer and uses the profile's workspace, even when
        // the run targets ws_run. Only the resend gets the new token.
        EXPECT_EQ(sent(session.sim()), (std::vector<Sent>{{kWire, "stale-token", "ws_run"},
                                                          {"/v1/auth/refresh", std::nullopt, "ws_global"},
                                                          {kWire, held, c.header_after}}));
        EXPECT_EQ(session.sim().requests()[2].body, kBody);
        EXPECT_EQ(client.workspace_id(), c.header_after);
        // The refreshed token is the one saved.
        auto saved = cli::config::CliConfig::load();
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved->profiles.at("default").access_token, held);
        // The caller's config in memory must follow the file, or a later save or sign-in from it
        // would work with the old token.
        EXPECT_EQ(config.profiles.at("default").access_token, held);

        // The replacements serve the next request without a new sign-in.
        session.sim().clear_requests();
        // This call reuses the client and held as the first one left them. With the log cleared, a
        // single request proves that both were replaced together.
        auto again = post_with_reauth(session.args, config, c.workspace, client, held, kPath,
                                      JsonValue::parse(kBody), "apps.read");
        ASSERT_TRUE(again.ok()) << again.error().chain();
        EXPECT_EQ(sent(session.sim()), (std::vector<Sent>{{kWire, held, c.header_after}}));
    }
}

TEST(PostWithReauth, ASecond401OrAFailedSignInIsReturned) {
    struct Case {
        const char* name;
        bool expired;           // stored expiry passed: authed_client refreshes
        std::string refresh;    // stored refresh token
        std::vector<std::string> targets;
        // Only the start of the message, as the check cuts the actual text to this length. The
        // last two cases share it and are told apart by their targets and exit codes, 10 against
        // 1.
        std::string message;
        int exit_code;
    } cases[] = {
        // Far from expiry: authed_client hands back the same token, which is
        // refused again.
        {"second 401", false, "", {kWire, kWire}, "unauthorized: run `olvy auth login`", 10},
        {"refresh refused", true, "unknown-refresh", {kWire, "/v1/auth/refresh"},
         "access token expired for profile `default`", 10},
        {"no refresh token", true, "", {kWire}, "access token expired for profile `default`", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SimSession session;
        // Ten seconds in the past forces the refresh path, and an hour ahead makes the stored
        // token look usable although the simulator never issued it.
        const auto expiry = testsupport::SimSession::now_secs() + (c.expired ? -10 : 3600);
        auto config = session.write_profile("stale-token", c.refresh, expiry);
        // Taken after write_profile and before the call, so that any write made by a failed
        // re-authentication shows in the comparison at the end.
        const std::string file_before = testsupport::read_file(session.cli_toml());
        auto client = session.client(config, "ws_run");
        std::string held = "stale-token";
        auto result = post_with_reauth(session.args, config, std::string("ws_run"), client, held, kPath,
                                       JsonValue::parse(kBody), "apps.read");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message);
        EXPECT_EQ(cli::exit_codes::from_error(result.error()), c.exit_code);
        std::vector<std::string> targets;
        for (const auto& r : session.sim().requests()) targets.push_back(r.target);
        EXPECT_EQ(targets, c.targets);
        // On failure the caller keeps the token it came with, and the stored profile stays the
        // same byte for byte.
        EXPECT_EQ(held, "stale-token");
        EXPECT_EQ(testsupport::read_file(session.cli_toml()), file_before);
    }
}

}  // namespace
