// authed_client against the stand-in platform, in this process: the
// configuration lives in a temporary XDG_CONFIG_HOME.
#include "commands/auth_utils.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "exit_codes.hpp"
#include "in_process_sandbox.hpp"
#include "platform_sim/sim.hpp"
#include "platform_sim/token.hpp"
#include "sys/atomic_file.hpp"

namespace au = cli::commands::auth_utils;
namespace fs = std::filesystem;
using cli::config::CliConfig;

namespace {

// Whole seconds, the unit in which the profile stores its expiry.
std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets a new fixture, and so its own configuration folder and its own server. Tests go
// through write_config, call authed_client, and then compare three places: the returned context,
// the caller's CliConfig and the file on disk.
class AuthedClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The timeout bounds a hung exchange, and with no retries asked for, a failing one ends at
        // once.
        args_.timeout_secs = 5;
        args_.retries = 0;
    }

    fs::path toml_path() const { return env_.cli_toml(); }

    // Writes the file and loads it as the program would.
    CliConfig write_config(const std::string& text) {
        // The text is kept byte for byte, so tests can later compare the file with the same string
        // to show that nothing was rewritten.
        env_.sandbox().write_cli_toml(text);
        auto loaded = CliConfig::load();
        EXPECT_TRUE(loaded.ok()) << loaded.error().chain();
        return loaded.ok() ? *loaded : CliConfig{};
    }

    // Builds one profile table. An empty token argument leaves the key out altogether, which is
    // how a missing token is set up, as opposed to a stored empty one.
    std::string profile_text(const std::string& name, const std::string& access, const std::string& refresh,
                             std::optional<std::int64_t> expires_at) const {
        std::string t = "[profiles." + name + "]\napi_base_url = \"" + sim_.base_url() + "\"\n";
        t += "workspace = \"ws_1\"\n";
        // The token is pasted into a quoted TOML string without escaping. A caller's "\\n"
        // therefore reaches the file as a TOML escape and loads as a line feed.
        if (!access.empty()) t += "access_token = \"" + access + "\"\n";
        if (!refresh.empty()) t += "refresh_token = \"" + refresh + "\"\n";
        if (expires_at) t += "access_token_expires_at = " + std::to_string(*expires_at) + "\n";
        return t;
    }

    // Expects a failure that left file, configuration and platform state as they were.
    void expect_nothing_saved(const cli::CliResult<au::AuthedContext>& result, const std::string& file_before,
                              const CliConfig& config_before, const CliConfig& config_after) {
        // ASSERT returns from this helper only, not from the test that called it, so callers test
        // the result again before they read its error.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(testsupport::read_file(toml_path()), file_before);
        // The caller's object is compared as well as the file, since a refresh that fails midway
        // could have changed the one and not the other.
        EXPECT_EQ(config_after, config_before);
    }

    // Declared before the server, so it is built first and destroyed last, and the sandbox
    // environment is in place for the server's whole life.
    testsupport::InProcessSandbox env_;
    platform_sim::Server sim_;
    cli::CliArgs args_;
};

}  // namespace

TEST_F(AuthedClientTest, RefreshNearExpirySavesTheExactLayout) {
    const std::string old_access = sim_.issue_access_token();
    const std::string old_refresh = sim_.issue_refresh_token();
    // 30 seconds is the edge of the refresh window. Time passing during the test only shortens it,
    // so this case needs no retry when the clock ticks.
    CliConfig config = write_config(profile_text("default", old_access, old_refresh, now_secs() + 30));

    auto ctx = au::authed_client(args_, config);
    ASSERT_TRUE(ctx.ok()) << ctx.error().chain();

    auto requests = sim_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/auth/refresh");
    // The whole body is compared, so an added field or changed spacing would fail.
    EXPECT_EQ(requests[0].body, "{\"refresh_token\":\"" + old_refresh + "\"}");
    // The refresh token in the body is the only credential sent. The ageing access token must not
    // go along.
    EXPECT_FALSE(requests[0].header("authorization").has_value());

    const std::string access = ctx->access_token;
    ASSERT_NE(access, old_access);
    // The expected times are read from the new tokens themselves, so the test does not depend on
    // when the server issued them.
    auto ac = platform_sim::jwt_claims(access);
    ASSERT_TRUE(ac.has_value());
    const std::string refresh = *ctx->profile.refresh_token;
    auto rc = platform_sim::jwt_claims(refresh);
    ASSERT_TRUE(rc.has_value());
    // The refresh token is replaced too, so keeping the old one in the file would be a mistake.
    ASSERT_NE(refresh, old_refresh);

    // Fixes the key order, the blank line, the one-per-line scope array with its trailing comma,
    // and an active_profile line that the input file did not have. The workspace must come through
    // unchanged.
    const std::string want = "active_profile = \"default\"\n"
                             "\n"
                             "[profiles.default]\n"
                             "api_base_url = \"" + sim_.base_url() + "\"\n"
                             "workspace = \"ws_1\"\n"
                             "access_token = \"" + access + "\"\n"
                             "refresh_token = \"" + refresh + "\"\n"
                             "access_token_issued_at = " + std::to_string((*ac)["iat"].get<std::int64_t>()) + "\n"
                             "access_token_expires_at = " + std::to_string((*ac)["exp"].get<std::int64_t>()) + "\n"
                             "access_token_scopes = [\n"
                             "    \"apps.read\",\n"
                             "    \"apps.write\",\n"
                             "    \"deploy.write\",\n"
                             "    \"workspaces.read\",\n"
                             "    \"workspaces.write\",\n"
                             "]\n"
                             "access_token_source = \"refresh\"\n"
                             "refresh_token_issued_at = " + std::to_string((*rc)["iat"].get<std::int64_t>()) + "\n"
                             "refresh_token_expires_at = " + std::to_string((*rc)["exp"].get<std::int64_t>()) + "\n"
                             "refresh_token_source = \"refresh\"\n";
    EXPECT_EQ(testsupport::read_file(toml_path()), want);
    // Owner read and write only, because the file holds both tokens.
    EXPECT_EQ(testsupport::file_mode(toml_path()), 0600u);

    // The context and the caller's configuration both hold what was saved.
    EXPECT_EQ(ctx->profile_name, "default");
    EXPECT_EQ(ctx->profile, config.profiles.at("default"));
    EXPECT_EQ(ctx->profile.access_token, access);
    EXPECT_EQ(ctx->client.base_url(), sim_.base_url());
    auto reloaded = CliConfig::load();
    ASSERT_TRUE(reloaded.ok());
    // Reading the file back must give the configuration in memory, so no field is lost or altered
    // on its way through TOML.
    EXPECT_EQ(*reloaded, config);
}

// A refresh token is stored in every row, so the absence of requests comes from the expiry
// decision and not from having nothing to send.
TEST_F(AuthedClientTest, NoRefreshWhileTheExpiryIsFarEnoughOrUnknown) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> offset;  // from now; absent = no stored expiry
        std::optional<std::string> env_token;
        std::string want_token, want_source;
    };
    // Both tokens carry white space that the context must not: "stored-access" with a line feed
    // and " env-access" with a line feed come out trimmed.
    const Case cases[] = {
        {"31 seconds ahead", 31, std::nullopt, "stored-access", "file"},
        {"an hour ahead", 3600, std::nullopt, "stored-access", "file"},
        {"no expiry, long-expired token", std::nullopt, std::nullopt, "stored-access", "file"},
        {"environment token", 3600, " env-access\n", "env-access", "env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env_token)
            env_.set("OLVY_ACCESS_TOKEN", *c.env_token);
        else
            env_.unset("OLVY_ACCESS_TOKEN");
        // The expiry is relative to the clock: try again if a second ticked
        // between writing it and reading the clock inside the call.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Drops what an abandoned attempt may have sent, so that its refresh is not counted
            // against this one.
            sim_.clear_requests();
            const std::int64_t before = now_secs();
            std::optional<std::int64_t> expiry;
            if (c.offset) expiry = before + *c.offset;
            const std::string text = profile_text("default", "stored-access\\n", "stored-refresh", expiry);
            CliConfig config = write_config(text);
            // A copy from before the call, since authed_client receives the configuration itself
            // and could change it.
            const CliConfig original = config;
            auto ctx = au::authed_client(args_, config);
            // In the 31-second row a single tick leaves 30 seconds, which is already inside the
            // window, and a correct refresh would then look like a failure.
            if (now_secs() != before) continue;
            ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
            EXPECT_TRUE(sim_.requests().empty());
            EXPECT_EQ(ctx->access_token, c.want_token);
            EXPECT_EQ(ctx->profile.access_token_source, c.want_source);
            EXPECT_EQ(ctx->profile_name, "default");
            // Apart from the source label, the profile as stored; nothing written.
            auto expected = original.profiles.at("default");
            expected.access_token_source = c.want_source;
            // The profile still holds the token with its line feed. Trimming applies only to
            // ctx->access_token.
            EXPECT_EQ(ctx->profile, expected);
            // The source label belongs to the context's copy of the profile and must not leak into
            // the caller's configuration, from where a later save would write it to disk.
            EXPECT_EQ(config, original);
            EXPECT_EQ(testsupport::read_file(toml_path()), text);
            break;
        }
    }
}

// The stored expiry decides even when the token comes from the environment. It passed 10 seconds
// ago, so the variable's token is given up for a refreshed one, which is then stored in a profile
// that had none.
TEST_F(AuthedClientTest, EnvironmentTokenIsReplacedWhenTheStoredExpiryPassed) {
    env_.set("OLVY_ACCESS_TOKEN", "env-access");
    CliConfig config = write_config(profile_text("default", "", sim_.issue_refresh_token(), now_secs() - 10));
    auto ctx = au::authed_client(args_, config);
    ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
    EXPECT_NE(ctx->access_token, "env-access");
    // The new token has readable claims, unlike the plain text in the variable, so it did come
    // from the platform.
    EXPECT_TRUE(platform_sim::jwt_claims(ctx->access_token).has_value());
    EXPECT_EQ(ctx->profile.access_token, ctx->access_token);
    EXPECT_EQ(ctx->profile.access_token_source, "refresh");
}

TEST_F(AuthedClientTest, RefreshedProfileBecomesTheActiveOne) {
    // active_profile has to stand before the first table header, because in TOML a key after a
    // header belongs to that table.
    const std::string text = "active_profile = \"default\"\n\n" +
                             profile_text("default", "a", "r", std::nullopt) + "\n" +
                             profile_text("other", "old", sim_.issue_refresh_token(), now_secs() - 1);
    CliConfig config = write_config(text);
    // Chosen for this run as an option would do it, while the file still names "default".
    args_.profile = "other";
    auto ctx = au::authed_client(args_, config);
    ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
    EXPECT_EQ(ctx->profile_name, "other");
    auto saved = CliConfig::load();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->active_profile, "other");
    // The profile that was not selected keeps its token, so the save rewrites the file without
    // touching its neighbour.
    EXPECT_EQ(saved->profiles.at("default").access_token, "a");
    EXPECT_EQ(saved->profiles.at("other").access_token, ctx->access_token);
}

// Only the type of the field matters: an empty string is still a string, so it is accepted and
// saved where a missing one would fail.
TEST_F(AuthedClientTest, RefreshResponseWithEmptyAccessTokenIsStored) {
    sim_.script("POST", "/v1/auth/refresh", platform_sim::json_answer(200, R"({"access_token":"","refresh_token":"r2"})"));
    // An expiry equal to now has 0 seconds left and is well inside the window.
    CliConfig config = write_config(profile_text("default", "a", "r", now_secs()));
    auto ctx = au::authed_client(args_, config);
    ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
    EXPECT_EQ(ctx->access_token, "");
    auto saved = CliConfig::load();
    ASSERT_TRUE(saved.ok());
    const auto& p = saved->profiles.at("default");
    EXPECT_EQ(p.access_token, "");
    EXPECT_EQ(p.refresh_token, "r2");
    // The empty token has no claims, so the old expiry must be removed. If it stayed, it would
    // describe a token that is gone.
    EXPECT_EQ(p.access_token_expires_at, std::nullopt);
    EXPECT_EQ(p.access_token_scopes, std::nullopt);
    EXPECT_EQ(p.refresh_token_source, "refresh");
}

// Every failure keeps "access token expired" as the outermost message with its cause behind it,
// and the exit code follows that cause: 10 when the platform refuses the token, 11 for a 403 and 1
// for the rest.
TEST_F(AuthedClientTest, FailedRefreshSavesNothingAndKeepsTheChain) {
    struct Case {
        const char* name;
        std::string refresh_token;  // stored; empty = none anywhere
        // Without an answer here the simulated platform replies by itself, and it refuses a
        // refresh token it did not issue.
        std::optional<platform_sim::Answer> answer;
        // Compared as a prefix, so the refused and forbidden rows need not spell out the
        // platform's own text.
        std::vector<std::string> messages;  // leading messages of the chain
        int exit_code;
    };
    const std::string expired = "access token expired for profile `default`";
    // In the "no refresh_token" row the new access token is valid but the refresh token is the
    // number 7. Both must be read before anything is stored, or half a pair would be saved.
    const Case cases[] = {
        {"no refresh token", "", std::nullopt, {expired, "refresh token missing for profile `default`"}, 1},
        {"refused", "unknown-refresh", std::nullopt, {expired}, 10},
        {"forbidden", "r", platform_sim::error_answer(403, "forbidden", "no"), {expired}, 11},
        {"no access_token", "r", platform_sim::json_answer(200, R"({"refresh_token":"r2"})"),
         {expired, "refresh response missing access_token", "response missing `access_token`"}, 1},
        {"no refresh_token", "r", platform_sim::json_answer(200, R"({"access_token":"a2","refresh_token":7})"),
         {expired, "refresh response missing refresh_token", "response missing `refresh_token`"}, 1},
        {"not an object", "r", platform_sim::json_answer(200, R"(["access_token"])"),
         {expired, "refresh response missing access_token", "response missing `access_token`"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear_requests();
        if (c.answer) sim_.script("POST", "/v1/auth/refresh", *c.answer);
        const std::string text = profile_text("default", "a", c.refresh_token, now_secs() - 100);
        CliConfig config = write_config(text);
        const CliConfig before = config;
        auto result = au::authed_client(args_, config);
        expect_nothing_saved(result, text, before, config);
        // The helper has already reported an unexpected success, and there is no error to read in
        // that case.
        if (result.ok()) continue;
        const auto& got = result.error().messages();
        // Guards the next line, where begin() plus this size would run past the end of a shorter
        // chain.
        ASSERT_GE(got.size(), c.messages.size()) << result.error().chain();
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.messages.size()), c.messages);
        EXPECT_EQ(cli::exit_code_for_error(result.error()), c.exit_code);
        // With no refresh token the failure comes before any network traffic. In the other rows
        // the request did go out and its answer was the problem.
        EXPECT_EQ(sim_.requests().size(), c.refresh_token.empty() ? 0u : 1u);
    }
}

TEST_F(AuthedClientTest, UnreachablePlatformDuringRefresh) {
    platform_sim::Answer drop;
    // The server takes the request and closes the connection, so the client gets no status line at
    // all.
    drop.close_without_answer = true;
    sim_.script("POST", "/v1/auth/refresh", drop);
    const std::string text = profile_text("default", "a", "r", now_secs() - 100);
    CliConfig config = write_config(text);
    const CliConfig before = config;
    auto result = au::authed_client(args_, config);
    expect_nothing_saved(result, text, before, config);
    ASSERT_FALSE(result.ok());
    // message() is the outermost text only. The transport error behind it is not compared here.
    EXPECT_EQ(result.error().message(), "access token expired for profile `default`");
    // There is an HTTP error only when an HTTP answer arrived, and here none did.
    EXPECT_EQ(result.error().http_error(), nullptr);
    // Sent once: the body has no idempotency key.
    EXPECT_EQ(sim_.requests().size(), 1u);
}

// The platform accepts the refresh and the failure comes later, at the write. The caller's
// configuration must therefore change only after the file has been saved.
TEST_F(AuthedClientTest, FailedSaveLeavesFileAndConfigurationAlone) {
    const std::string text = profile_text("default", "a", sim_.issue_refresh_token(), now_secs() - 100);
    CliConfig config = write_config(text);
    const CliConfig before = config;
    // The hook applies to the whole process, and the string it returns becomes the reason at the
    // end of the error chain.
    cli::sys::set_atomic_write_fault([] { return std::optional<std::string>("disk full"); });
    auto result = au::authed_client(args_, config);
    // Cleared before any check that could leave the test early, so later writes in this process
    // are not affected.
    cli::sys::set_atomic_write_fault(nullptr);
    expect_nothing_saved(result, text, before, config);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(),
              "access token expired for profile `default`: failed to write " + toml_path().string() + ": disk full");
}

TEST_F(AuthedClientTest, MissingProfileOrToken) {
    // Loads as a space and a line feed, which is blank after trimming and counts as no token.
    CliConfig config = write_config(profile_text("default", " \\n", "r", std::nullopt));
    args_.profile = "nope";
    auto missing = au::authed_client(args_, config);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), "profile `nope` not found");

    // Back to the default profile, so that the second call gets as far as the token.
    args_.profile.reset();
    auto no_token = au::authed_client(args_, config);
    ASSERT_FALSE(no_token.ok());
    // A refresh token is stored, but with no expiry there is no refresh, so a missing access token
    // is reported and not replaced.
    EXPECT_EQ(no_token.error().chain(), "access token missing for profile `default`");
    EXPECT_TRUE(sim_.requests().empty());
}

// The opener's two token policies side by side, and the workspace picker it
// runs last when asked to. The current folder is an empty temporary one, so
// no project file is found.
TEST_F(AuthedClientTest, TokenPoliciesAndTheWorkspaceStep) {
    // Resolves symbolic links, so the walk below goes through the real parent folders.
    const fs::path here = fs::canonical(env_.sandbox().home());
    // A project file found on the way up could supply a workspace and change the results, so the
    // test is skipped on such a machine. The root is its own parent, which ends the loop.
    for (fs::path p = here; p != p.parent_path(); p = p.parent_path())
        if (fs::exists(p / "olvy.toml")) GTEST_SKIP() << "an olvy.toml at or above the temporary folder";
    // The current folder is shared by the whole process. The destructor restores it on every way
    // out, including an ASSERT, and previous is initialised before the constructor body moves
    // away.
    struct InFolder {
        fs::path previous = fs::current_path();
        explicit InFolder(const fs::path& to) { fs::current_path(to); }
        ~InFolder() { fs::current_path(previous); }
    } in_folder(here);

    using Policy = au::TokenPolicy;
    struct Case {
        const char* name;
        Policy policy;
        bool pick_workspace;
        std::optional<std::string> workspace_override;
        // Written into the file as TOML source, so " \\t" is loaded as a space and a tab.
        std::string stored;  // the TOML text of the stored access token; empty = none
        std::optional<std::string> profile_workspace;
        std::string want_token;  // else, when `error` is set, the failure
        // Empty for the stored policy: the file has no source label, and this policy does not add
        // one.
        std::optional<std::string> want_source;
        std::string want_workspace;
        std::string error;
    };
    // The stored policy takes the token exactly as loaded, blanks included. The resolved one
    // prefers the environment. A non-blank override passes untouched as " ws_src ", a blank one
    // gives way to the profile's workspace, which is trimmed. The row lacking both token and
    // workspace fixes which error comes first.
    const Case cases[] = {
        {"stored: as stored, expired, the environment token ignored", Policy::Stored, true, std::nullopt,
         " stored-access\\n", "ws_1", " stored-access\n", std::nullopt, "ws_1", ""},
        {"stored: blanks are a token here", Policy::Stored, false, std::nullopt, " \\t", "ws_1", " \t", std::nullopt,
         "", ""},
        {"stored: the token is missing before the workspace is", Policy::Stored, true, std::nullopt, "", std::nullopt,
         "", std::nullopt, "", "access token missing for profile `default`"},
        {"resolved: the override as given", Policy::Resolved, true, " ws_src ", "stored-access", "ws_1", "env-access",
         "env", " ws_src ", ""},
        {"resolved: a blank override falls to the profile", Policy::Resolved, true, " ", "stored-access",
         " ws_profile ", "env-access", "env", "ws_profile", ""},
        {"resolved: no workspace step", Policy::Resolved, false, std::nullopt, "stored-access", "ws_1", "env-access",
         "env", "", ""},
    };
    // Set for all rows: the resolved ones must use it and the stored ones must ignore it.
    env_.set("OLVY_ACCESS_TOKEN", "env-access");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_.clear_requests();
        std::string text = "[profiles.default]\napi_base_url = \"" + sim_.base_url() + "\"\n";
        if (c.profile_workspace) text += "workspace = \"" + *c.profile_workspace + "\"\n";
        if (!c.stored.empty()) text += "access_token = \"" + c.stored + "\"\n";
        // A refresh would be due for the resolved token: only the stored one
        // may go out expired.
        text += "refresh_token = \"" + sim_.issue_refresh_token() + "\"\n";
        // One second after the start of 1970, long past. A refresh here would show up as a request
        // and a changed file.
        if (c.policy == Policy::Stored) text += "access_token_expires_at = 1\n";
        CliConfig config = write_config(text);
        const CliConfig before = config;

        auto ctx = au::authed_client(args_, config, {c.policy, c.pick_workspace, c.workspace_override});
        // These three checks stand before the error branch, so they hold for the failing row as
        // well.
        EXPECT_TRUE(sim_.requests().empty());
        EXPECT_EQ(config, before);
        EXPECT_EQ(testsupport::read_file(toml_path()), text);
        if (!c.error.empty()) {
            ASSERT_FALSE(ctx.ok());
            EXPECT_EQ(ctx.error().chain(), c.error);
            // A failed result has no context, so the checks below do not apply.
            continue;
        }
        ASSERT_TRUE(ctx.ok()) << ctx.error().chain();
        EXPECT_EQ(ctx->access_token, c.want_token);
        EXPECT_EQ(ctx->profile_name, "default");
        auto expected = before.profiles.at("default");
        expected.access_token_source = c.want_source;
        EXPECT_EQ(ctx->profile, expected);
        // When the workspace step is not asked for, this stays empty even though the profile names
        // ws_1.
        EXPECT_EQ(ctx->workspace_id, c.want_workspace);
    }
}
