// The `auth` group through the real binary against the stand-in platform:
// its command surface, whoami, logout, refresh and the refused
// account-security commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "platform_sim/token.hpp"
#include "pty.hpp"
#include "run.hpp"

using namespace testsupport;
using platform_sim::json_answer;

namespace {

// The refusal is compared as the whole of standard error, line feed included, so a hint or warning
// printed beside it would fail the tests that use it.
const char* const kDisabled =
    "error: this auth command is temporarily disabled in CLI; it will return in a future release\n";

// A profile section pointing at the stand-in.
std::string profile(const std::string& name, const std::string& base_url, const std::string& body) {
    // The body follows the section header directly and the values go in unescaped, so each body
    // line has to bring its own line feed and no value may hold a quote or backslash. A top-level
    // key such as `active_profile` must be written before the first section, or TOML would read it
    // as a member of that profile.
    return "[profiles." + name + "]\napi_base_url = \"" + base_url + "\"\n" + body;
}

// Ends with a line feed so that callers can append further keys to the same section, as the
// disabled test does with `access_token_expires_at = 1`.
std::string tokens_body(const platform_sim::TokenPair& tokens) {
    return "access_token = \"" + tokens.access_token + "\"\nrefresh_token = \"" + tokens.refresh_token + "\"\n";
}

// A shared limit of 20 seconds for runs that should finish quickly. Tests that need another option
// as well start from this value and add to it.
RunOptions quick() {
    RunOptions o;
    o.time_limit = std::chrono::seconds(20);
    return o;
}

// Token text with known claims, as the platform would sign it.
std::string jwt(const cli::JsonValue& claims) { return platform_sim::make_jwt(claims, "test-key"); }

}  // namespace

// ------------------------------------------------------------------ surface

TEST(AuthSurface, HelpListsOnlyTheVisibleCommands) {
    Sandbox sb;
    // One unbroken text from `Commands:` to `Options:`, so a command that is added, removed,
    // reordered or given another description breaks the match, not just a missing one.
    const std::string commands =
        "Commands:\n"
        "  login     Login using browser-based authentication\n"
        "  logout    Clear local tokens for the active profile\n"
        "  whoami    Show current authenticated user\n"
        "  refresh   Refresh access token using refresh token\n"
        "  sessions  Manage active sessions\n"
        "\n"
        "Options:\n";

    auto help = sb.run({"auth", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find(commands), std::string::npos) << help.out;

    // Without a subcommand: the same listing on standard error, a usage error.
    auto bare = sb.run({"auth"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Usage: olvy auth [OPTIONS] <COMMAND>"), std::string::npos) << bare.err;
    EXPECT_NE(bare.err.find(commands), std::string::npos) << bare.err;

    // Both streams of both runs are joined and searched, so a hidden name may not slip into the
    // usage error either.
    for (const auto* r : {&help, &bare})
        for (const char* hidden : {"api-key", "mfa", "devices", "password-reset", "token-inspect"})
            EXPECT_EQ((r->out + r->err).find(hidden), std::string::npos) << hidden;

    // The description is there but the options are not: login's own help leaves out each of these
    // five.
    auto login = sb.run({"auth", "login", "--help"});
    EXPECT_EQ(login.exit_code, 0);
    EXPECT_NE(login.out.find("Login using browser-based authentication"), std::string::npos);
    for (const char* option : {"--callback-port", "--auth-url", "--no-open", "--access-token", "--refresh-token"})
        EXPECT_EQ(login.out.find(option), std::string::npos) << option;

    // A hidden command's own help lists its subcommands, without descriptions.
    auto api_key = sb.run({"auth", "api-key", "--help"});
    // Each name is followed at once by a line feed, so a description or even padding after it
    // would fail the match.
    EXPECT_NE(api_key.out.find("Commands:\n  list\n  create\n  update\n  rotate\n  revoke\n"), std::string::npos)
        << api_key.out;
    auto sessions = sb.run({"auth", "sessions", "--help"});
    // The group itself is visible and keeps its description here, yet its subcommands are listed
    // as bare names like those of a hidden group.
    EXPECT_NE(sessions.out.find("Manage active sessions"), std::string::npos);
    EXPECT_NE(sessions.out.find("Commands:\n  list\n  revoke\n  revoke-all\n"), std::string::npos) << sessions.out;
}

// Runs argument lists that the parser has to turn down, each with exit code 2 and an empty
// standard output. A group without its subcommand answers with its usage text, and the other
// mistakes answer with a line that starts with `error: `.
TEST(AuthSurface, UsageErrorsComeBeforeAnythingElse) {
    Sandbox sb;  // no configuration at all: the parser must refuse first
    struct Row {
        std::vector<std::string> args;
        std::string help_of;  // "" when the error is not a help text
    };
    // The first five rows stop at a group name. The rest cover surplus words, options given twice,
    // an option without its value, and ports just outside the 16-bit range: 65536 is one past the
    // highest port and -1 is below zero.
    const std::vector<Row> rows = {
        {{"auth", "mfa"}, "olvy auth mfa"},
        {{"auth", "api-key"}, "olvy auth api-key"},
        {{"auth", "devices"}, "olvy auth devices"},
        {{"auth", "password-reset"}, "olvy auth password-reset"},
        {{"auth", "sessions"}, "olvy auth sessions"},
        {{"auth", "token-inspect", "extra"}, ""},
        {{"auth", "logout", "extra"}, ""},
        {{"auth", "api-key", "create", "--name", "a", "--name", "b"}, ""},
        {{"auth", "api-key", "update", "--scope", "s"}, ""},
        {{"auth", "mfa", "enable", "--code"}, ""},
        {{"auth", "sessions", "revoke", "--session-id", "a", "--session-id", "b"}, ""},
        {{"auth", "sessions", "revoke", "s1"}, ""},
        {{"auth", "login", "--callback-port", "65536"}, ""},
        {{"auth", "login", "--callback-port", "-1"}, ""},
        {{"auth", "login", "--no-open", "--no-open"}, ""},
        {{"auth", "login", "--auth-url", "a", "--auth-url", "b"}, ""},
    };
    for (const auto& row : rows) {
        auto r = sb.run(row.args);
        EXPECT_EQ(r.exit_code, 2) << row.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        // The row decides which form is expected: `olvy auth mfa` becomes `Usage: olvy auth mfa
        // [OPTIONS] <COMMAND>`, while an empty `help_of` asks for the plain error line.
        if (!row.help_of.empty()) {
            EXPECT_NE(r.err.find("Usage: " + row.help_of + " [OPTIONS] <COMMAND>"), std::string::npos) << r.err;
        } else {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test. The same idiom is used throughout the tests below.
            EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        }
    }
    // Checked once after the whole loop: not one of the refused runs may have left a configuration
    // file behind.
    EXPECT_FALSE(sb.read_cli_toml().has_value());
}

// ------------------------------------------------------------- disabled

TEST(AuthDisabled, RefusedAfterParsingWithoutRequestOrWrite) {
    platform_sim::Server server;
    Sandbox sb;
    // The token has long expired: a refresh would happen if any client were built.
    const std::string file = "active_profile = \"default\"\n\n" +
                             profile("default", server.base_url(),
                                     tokens_body(server.issue_tokens()) + "access_token_expires_at = 1\n");
    // The text is kept in `file` so that the end of the test can compare the configuration byte
    // for byte.
    sb.write_cli_toml(file);

    // Complete and incomplete command lines are mixed on purpose: `api-key create` with no options
    // at all gets the same refusal as the row with its options filled in, and not a usage error.
    const std::vector<std::vector<std::string>> rows = {
        {"auth", "token-inspect"},
        {"auth", "api-key", "list"},
        {"auth", "api-key", "create"},
        {"auth", "api-key", "create", "--name", "ci", "--scope", "a,b", "--scope", "c", "--expires-at", "never"},
        {"auth", "api-key", "update", "--key-id", "k1", "--name", "n", "--expires-at", "x"},
        {"auth", "api-key", "rotate", "--key-id", "k1"},
        {"auth", "api-key", "revoke", "--key-id", "k1"},
        {"auth", "mfa", "setup"},
        {"auth", "mfa", "enable", "--code", "123456"},
        {"auth", "mfa", "disable"},
        {"auth", "mfa", "regenerate-backup-codes"},
        {"auth", "devices", "list"},
        {"auth", "devices", "trust", "--device-fingerprint", "fp"},
        {"auth", "devices", "untrust", "--device-fingerprint", "fp"},
        {"auth", "password-reset", "request", "--email", "a@b.c"},
        {"--yes", "--output", "json", "auth", "password-reset", "confirm", "--token", "t0k3n", "--new-password",
         "hunter2-secret"},
    };
    // The last row also asks for JSON output and passes `--yes`; the refusal stays the same plain
    // line. As standard error is compared whole, the token and password given there cannot be
    // echoed.
    for (const auto& args : rows) {
        auto r = sb.run(args, quick());
        EXPECT_EQ(r.exit_code, 1) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kDisabled) << args.back();
    }
    // Looked at after all the rows, so a single request from one of them is enough to fail. The
    // expired access token and the usable refresh token would give a client good reason to send
    // one.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(sb.read_cli_toml(), file);

    // Not exempt from the profile check: a missing profile is reported instead.
    auto missing = sb.run({"--profile", "ghost", "auth", "mfa", "setup"});
    // The profile is looked up before the refusal is given, so an unknown profile hides the
    // disabled message. The exit code is 1 in both cases, and only the text tells them apart.
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err,
              "error: profile `ghost` not found; run `olvy config profile use ghost` or `olvy auth login` first\n");
}

// Runs `devices trust` without its fingerprint on a pseudo-terminal, where a program could ask for
// the missing value. The whole terminal output has to be the refusal, so a prompt would show up as
// extra text.
TEST(AuthDisabled, NoPromptOnAConsole) {
    platform_sim::Server server;
    Sandbox sb;
    sb.write_cli_toml(profile("default", server.base_url(), tokens_body(server.issue_tokens())));
    PtySession s(sb, olvy_binary(), {"auth", "devices", "trust"});
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(s.plain_output(), std::string(kDisabled));
    EXPECT_TRUE(server.requests().empty());
}

// ------------------------------------------------------------------ whoami

TEST(AuthWhoami, NameAndEmailFromTheIdentity) {
    // Feeds scripted `/v1/me` answers to `whoami`, `auth whoami` and the JSON Lines form, then
    // checks from the server's log that each run made exactly one request with the stored token.
    platform_sim::Server server;
    Sandbox sb;
    auto tokens = server.issue_tokens();
    sb.write_cli_toml(profile("default", server.base_url(), tokens_body(tokens)));

    // The two expectations differ in order: the table prints name before email, while the JSON
    // members are sorted. `json` ends with a comma because `profile` always follows it, and it is
    // empty when neither value is known.
    struct Row {
        std::string me;     // the platform's answer
        std::string table;  // rows after the profile row
        std::string json;   // members besides "profile", compact
    };
    // Candidates are tried as name, full_name, display_name. In `{"name":7,"full_name":"F"}` the 7
    // is no string, so F is taken; in the row with a blank name the search stops there, the
    // trimmed value is empty and the line is left out. Answers that are not objects still succeed
    // and show only the profile.
    const std::vector<Row> rows = {
        {R"({"name":" Ada  ","email":" ada@example.com\t"})", "name: Ada\nemail: ada@example.com\n",
         R"("email":"ada@example.com","name":"Ada",)"},
        // The first member holding a string decides, even when it is blank.
        {R"({"name":"  ","full_name":"F","display_name":"D"})", "", ""},
        {R"({"name":7,"full_name":"F"})", "name: F\n", R"("name":"F",)"},
        // Trimmed by the Unicode rules, not only the ASCII blanks.
        {"{\"name\":\"\u00a0Zo\u00eb\u3000\",\"email\":\"\u2003z@example.com\u2028\"}",
         "name: Zo\xC3\xAB\nemail: z@example.com\n", "\"email\":\"z@example.com\",\"name\":\"Zo\xC3\xAB\","},
        {R"({"name":null,"full_name":{"x":1},"display_name":" D "})", "name: D\n", R"("name":"D",)"},
        {R"({"email":"   ","user_id":"u1"})", "", ""},
        {R"({"email":5})", "", ""},
        {R"({})", "", ""},
        {R"(["name","x"])", "", ""},
        {R"("Ada")", "", ""},
    };
    for (const auto& row : rows) {
        std::vector<std::string> outs;
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"whoami"}, {"auth", "whoami"}}) {
            // A scripted answer serves one request, so it has to be queued anew before each run.
            // The count of pending scripts at the end relies on this pairing.
            server.script("GET", "/v1/me", json_answer(200, row.me));
            auto r = sb.run(args, quick());
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "profile: default\n" + row.table) << row.me;
            outs.push_back(r.out);
        }
        // The top-level command and the one in the `auth` group must print the same thing, byte
        // for byte.
        EXPECT_EQ(outs[0], outs[1]);

        server.script("GET", "/v1/me", json_answer(200, row.me));
        auto jsonl = sb.run({"--output", "jsonl", "whoami"}, quick());
        EXPECT_EQ(jsonl.out, "{" + row.json + "\"profile\":\"default\"}\n") << row.me;
    }

    auto requests = server.requests();
    // Two table runs and one JSON Lines run per row: ten rows make 30 requests. More would mean a
    // retry or an extra call.
    ASSERT_EQ(requests.size(), rows.size() * 3);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/v1/me");
        EXPECT_EQ(request.header("authorization"), "Bearer " + tokens.access_token);
        EXPECT_EQ(request.body, "");
    }
    // Nothing left in the queue shows that the answers came from the scripts and that no run
    // skipped its request.
    EXPECT_EQ(server.pending_scripts(), 0u);
}

// No answer is scripted here, so the identity comes from the simulated platform itself and depends
// on the issued token being accepted. The profile is picked by `active_profile` alone, which is
// why the output says `ops`.
TEST(AuthWhoami, PrettyJsonAndTheRealIdentity) {
    platform_sim::Server server;
    Sandbox sb;
    sb.write_cli_toml("active_profile = \"ops\"\n\n" +
                      profile("ops", server.base_url(), tokens_body(server.issue_tokens())));
    auto r = sb.run({"--output", "json", "whoami"}, quick());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n"
              "  \"email\": \"demo@example.com\",\n"
              "  \"name\": \"Demo Operator\",\n"
              "  \"profile\": \"ops\"\n"
              "}\n");
}

TEST(AuthWhoami, FailuresKeepTheirExitCodes) {
    platform_sim::Server server;
    Sandbox sb;
    const std::string file = profile("default", server.base_url(), tokens_body(server.issue_tokens()));
    sb.write_cli_toml(file);
    struct Row {
        int status;
        int exit_code;
    };
    // Four statuses have a code of their own, 429 and 503 share 14, and 500 and 400 fall back to
    // the general 1.
    for (const Row& row : {Row{401, 10}, Row{403, 11}, Row{404, 12}, Row{409, 13}, Row{429, 14}, Row{503, 14},
                           Row{500, 1}, Row{400, 1}}) {
        server.script("GET", "/v1/me", platform_sim::error_answer(row.status, "refused", "no identity for you"));
        // Retries are switched off so that each run uses up just the one answer scripted for it,
        // also for 429 and 503.
        auto r = sb.run({"--retries", "0", "auth", "whoami"}, quick());
        EXPECT_EQ(r.exit_code, row.exit_code) << row.status << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    }
    // After all eight failures, a refused token included, the stored tokens are still as they were
    // written.
    EXPECT_EQ(sb.read_cli_toml(), file);

    // whoami may run without a saved profile; the client then names it.
    auto missing = sb.run({"--profile", "ghost", "whoami"});
    // The text is shorter than the one the disabled and logout commands give: it lacks the advice
    // to run another command.
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "error: profile `ghost` not found\n");
    auto no_token = Sandbox();
    no_token.write_cli_toml(profile("default", server.base_url(), ""));
    // The profile exists but holds no access token, and no profile is marked active, so `default`
    // is chosen and named in the error.
    auto r = no_token.run({"auth", "whoami"});
    EXPECT_EQ(r.err, "error: access token missing for profile `default`\n");
    EXPECT_EQ(r.exit_code, 1);
}

// ------------------------------------------------------------------ logout

TEST(AuthLogout, ClearsTokensAndWorkspaceKeepsTheRest) {
    Sandbox sb;
    // These seven keys describe tokens that logout removes, yet they must survive it. The scopes
    // are laid out over several lines just as the program writes them back, since the comparison
    // below is on the text.
    const std::string kept_metadata =
        "access_token_issued_at = 1700000000\n"
        "access_token_expires_at = 1700003600\n"
        "access_token_scopes = [\n    \"read\",\n    \"write\",\n]\n"
        "access_token_source = \"browser\"\n"
        "refresh_token_issued_at = 1700000000\n"
        "refresh_token_expires_at = 1702592000\n"
        "refresh_token_source = \"browser\"\n";
    // Nothing is started to serve this address: logout works on the file alone. The section stands
    // last and unchanged in the first comparison, which shows that the other profile's token is
    // left alone.
    const std::string other = "[profiles.other]\napi_base_url = \"http://127.0.0.1:9\"\naccess_token = \"o\"\n";
    sb.write_cli_toml("active_profile = \"default\"\n\n"
                      "[profiles.default]\n"
                      "api_base_url = \"http://127.0.0.1:9\"\n"
                      "api_version = \"v1\"\n"
                      "workspace = \"ws_1\"\n"
                      "workspace_name = \"Acme\"\n"
                      "app = \"app_1\"\n"
                      "environment = \"prod\"\n"
                      "access_token = \"a\"\n"
                      "refresh_token = \"r\"\n" +
                      kept_metadata + "\n" + other);

    // Exactly three keys disappear from the profile: `workspace`, `access_token` and
    // `refresh_token`. `workspace_name`, `app` and `environment` stay, and so do the order of keys
    // and the blank lines between sections.
    auto r = sb.run({"--output", "json", "auth", "logout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\n  \"logged_out\": true,\n  \"profile\": \"default\"\n}\n");
    EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"default\"\n\n"
                                  "[profiles.default]\n"
                                  "api_base_url = \"http://127.0.0.1:9\"\n"
                                  "api_version = \"v1\"\n"
                                  "workspace_name = \"Acme\"\n"
                                  "app = \"app_1\"\n"
                                  "environment = \"prod\"\n" +
                                      kept_metadata + "\n" + other);
    // The rewritten file must be readable and writable by its owner only, as it can still hold
    // another profile's token.
    EXPECT_EQ(file_mode(sb.cli_toml()), 0600u);

    // Another profile by name: only it is cleared, and the active one stays.
    auto table = sb.run({"--profile", "other", "auth", "logout"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out, "profile: other\nlogged_out: true\n");
    // A missing file turns into an empty string, so the checks below fail with a message and do
    // not read an empty optional.
    auto saved = sb.read_cli_toml().value_or("");
    EXPECT_EQ(saved.rfind("active_profile = \"default\"\n", 0), 0u);
    EXPECT_NE(saved.find("[profiles.other]\napi_base_url = \"http://127.0.0.1:9\"\n"), std::string::npos);
    // The whole file is searched: the first run cleared `default` and the second cleared `other`.
    // The ` = ` in the pattern keeps `access_token_issued_at` and its neighbours from matching.
    EXPECT_EQ(saved.find("access_token = "), std::string::npos);

    // `default` was already cleared by the first run, so this also shows that logging out without
    // tokens is reported as a success.
    auto jsonl = sb.run({"--output", "jsonl", "auth", "logout"});
    EXPECT_EQ(jsonl.out, "{\"logged_out\":true,\"profile\":\"default\"}\n");
}

TEST(AuthLogout, UnknownProfileChangesNothing) {
    platform_sim::Server server;
    Sandbox sb;
    const std::string file = profile("default", server.base_url(), "access_token = \"a\"\nrefresh_token = \"r\"\n");
    sb.write_cli_toml(file);
    // Neither the cleared nor the refreshed profile may come into being.
    for (const char* sub : {"logout", "refresh"}) {
        auto r = sb.run({"--profile", "ghost", "auth", sub});
        EXPECT_EQ(r.exit_code, 1) << sub;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "error: profile `ghost` not found; run `olvy config profile use ghost` or `olvy auth login` first\n");
        EXPECT_EQ(sb.read_cli_toml(), file) << sub;
    }
    // Refresh has to give up on the unknown profile before it sends anything. It may not fall back
    // to the tokens of `default`, which are there to be used.
    EXPECT_TRUE(server.requests().empty());
}

// A save that cannot happen: nothing printed, exit 1, the old file intact.
TEST(AuthLogout, FailedSavePrintsNothing) {
    Sandbox sb;
    const std::string file = "[profiles.default]\naccess_token = \"a\"\nrefresh_token = \"r\"\n";
    sb.write_cli_toml(file);
    RunOptions limited;
    // With a limit of one byte no complete configuration can be written, which makes the save fail
    // while the old file stays readable.
    limited.file_size_limit = 1;
    auto r = sb.run({"auth", "logout"}, limited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Only the part up to the path is fixed. The reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("error: failed to write " + sb.cli_toml().string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(sb.read_cli_toml(), file);
}

// ----------------------------------------------------------------- refresh

class AuthRefresh : public testing::Test {
protected:
    // Prepares two profiles with `default` active and keeps the text in `start` as the baseline
    // for tests where nothing may change. The claims are the source of the saved metadata: the
    // access token lasts 3600 seconds from its issue and the refresh token 2592000. The two blanks
    // in the scope must still give two scopes without an empty one between them, and the blanks
    // around `other r` show whether the stored value is sent untrimmed.
    void SetUp() override {
        access = jwt({{"iat", 1700000000}, {"exp", 1700003600}, {"scope", "read  write"}});
        refresh = jwt({{"iat", 1700000000}, {"exp", 1702592000}});
        start = "active_profile = \"default\"\n\n" +
                profile("default", server.base_url(), "access_token = \"old-a\"\nrefresh_token = \"old-r\"\n") +
                "\n" +
                profile("other", server.base_url(),
                        "workspace = \"ws_9\"\naccess_token = \"other-a\"\nrefresh_token = \" other r \"\n");
        sb.write_cli_toml(start);
    }

    // Built through the JSON library so that the tokens are quoted and escaped properly whatever
    // they hold.
    std::string answer(const std::string& a, const std::string& r) const {
        return cli::JsonValue{{"access_token", a}, {"refresh_token", r}, {"token_type", "Bearer"}}.dump();
    }

    platform_sim::Server server;
    Sandbox sb;
    std::string access, refresh, start;
};

// Refreshes a profile that is not the active one and compares the complete file afterwards. Unlike
// logout, refresh keeps `workspace`, and `default` keeps its old pair.
TEST_F(AuthRefresh, SavesTheNewPairWithItsMetadata) {
    server.script("POST", "/v1/auth/refresh", json_answer(200, answer(access, refresh)));
    auto r = sb.run({"--profile", "other", "auth", "refresh"}, quick());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "profile: other\nrefreshed: true\n");

    // The stored value is sent as stored, without a bearer token.
    auto requests = server.requests();
    // Stops the test here if the count is wrong, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/auth/refresh");
    EXPECT_EQ(requests[0].body, R"({"refresh_token":" other r "})");
    EXPECT_FALSE(requests[0].header("authorization").has_value());

    // The refreshed profile becomes the active one.
    EXPECT_EQ(sb.read_cli_toml(),
              "active_profile = \"other\"\n\n" +
                  profile("default", server.base_url(), "access_token = \"old-a\"\nrefresh_token = \"old-r\"\n") +
                  "\n" +
                  profile("other", server.base_url(),
                          "workspace = \"ws_9\"\n"
                          "access_token = \"" + access + "\"\n"
                          "refresh_token = \"" + refresh + "\"\n"
                          "access_token_issued_at = 1700000000\n"
                          "access_token_expires_at = 1700003600\n"
                          "access_token_scopes = [\n    \"read\",\n    \"write\",\n]\n"
                          "access_token_source = \"refresh\"\n"
                          "refresh_token_issued_at = 1700000000\n"
                          "refresh_token_expires_at = 1702592000\n"
                          "refresh_token_source = \"refresh\"\n"));
    EXPECT_EQ(file_mode(sb.cli_toml()), 0600u);
}

TEST_F(AuthRefresh, EmptyTokensAreAcceptedAndJsonModesPrintTheObject) {
    // An empty string is still a string, so it passes where an absent member is refused in the
    // failure table.
    server.script("POST", "/v1/auth/refresh", json_answer(200, answer("", "")));
    auto r = sb.run({"--output", "json", "auth", "refresh"}, quick());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"profile\": \"default\",\n  \"refreshed\": true\n}\n");
    auto saved = sb.read_cli_toml().value_or("");
    // The four lines have to be adjacent, which proves that no issue time, expiry or scopes are
    // written for tokens that carry no claims. Only the source is recorded.
    EXPECT_NE(saved.find("access_token = \"\"\nrefresh_token = \"\"\naccess_token_source = \"refresh\"\n"
                         "refresh_token_source = \"refresh\"\n"),
              std::string::npos)
        << saved;

    server.script("POST", "/v1/auth/refresh", json_answer(200, answer(access, refresh)));
    // The stored refresh token is now the empty one saved above, and the command still goes ahead:
    // an empty value counts as present, unlike a missing key.
    auto jsonl = sb.run({"--output", "jsonl", "auth", "refresh"}, quick());
    EXPECT_EQ(jsonl.out, "{\"profile\":\"default\",\"refreshed\":true}\n");
}

TEST_F(AuthRefresh, FailuresSaveNothing) {
    struct Row {
        std::string name;
        platform_sim::Answer answer;
        std::string err;  // empty: only the exit code is checked
        int exit_code;
    };
    const std::vector<Row> rows = {
        {"no access token", json_answer(200, R"({"refresh_token":"r"})"),
         "error: refresh response missing access_token: response missing `access_token`\n", 1},
        {"access token not a string", json_answer(200, R"({"access_token":7,"refresh_token":"r"})"),
         "error: refresh response missing access_token: response missing `access_token`\n", 1},
        {"no refresh token", json_answer(200, R"({"access_token":"a"})"),
         "error: refresh response missing refresh_token: response missing `refresh_token`\n", 1},
        {"not an object", json_answer(200, R"(["access_token"])"),
         "error: refresh response missing access_token: response missing `access_token`\n", 1},
        {"401", platform_sim::error_answer(401, "invalid_refresh_token", "spent"), "", 10},
        {"403", platform_sim::error_answer(403, "forbidden", "no"), "", 11},
        {"404", platform_sim::error_answer(404, "missing", "no"), "", 12},
        {"409", platform_sim::error_answer(409, "conflict", "no"), "", 13},
        {"503", platform_sim::error_answer(503, "down", "later"), "", 14},
        {"500", platform_sim::error_answer(500, "boom", "no"), "", 1},
        // Tokens that could never be sent are refused before anything is saved.
        {"access token with a blank", json_answer(200, R"({"access_token":"a b","refresh_token":"r"})"),
         "error: access token of the refresh response holds white space or a control character and cannot be used\n",
         1},
        {"access token with a line feed", json_answer(200, R"({"access_token":"a\n","refresh_token":"r"})"),
         "error: access token of the refresh response holds white space or a control character and cannot be used\n",
         1},
        {"refresh token with a control character", json_answer(200, R"({"access_token":"a","refresh_token":"r\u0085"})"),
         "error: refresh token of the refresh response holds white space or a control character and cannot be used\n",
         1},
    };
    for (const auto& row : rows) {
        // Empties the log so that the count of one below applies to this row alone.
        server.clear_requests();
        server.script("POST", "/v1/auth/refresh", row.answer);
        // A profile other than the active one: it must not become active either.
        auto r = sb.run({"--profile", "other", "auth", "refresh"}, quick());
        EXPECT_EQ(r.exit_code, row.exit_code) << row.name << ": " << r.err;
        EXPECT_EQ(r.out, "");
        if (!row.err.empty()) {
            EXPECT_EQ(r.err, row.err) << row.name;
        }
        // A POST without an idempotency key is sent once, even for 503.
        EXPECT_EQ(server.requests().size(), 1u) << row.name;
        // `start` names `default` as active, so this one comparison covers the tokens, the
        // metadata and the active profile.
        EXPECT_EQ(sb.read_cli_toml(), start) << row.name;
    }
}

TEST_F(AuthRefresh, FailedSavePrintsNothingAndKeepsTheOldFile) {
    // The server would answer with a good pair, so the failure can come only from the save. The
    // answer stays unused, because the command has to find out that the file cannot be written
    // before it sends the request.
    server.script("POST", "/v1/auth/refresh", json_answer(200, answer(access, refresh)));
    RunOptions limited = quick();
    limited.file_size_limit = start.size();  // the new pair and its metadata do not fit
    auto r = sb.run({"--profile", "other", "auth", "refresh"}, limited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: failed to write " + sb.cli_toml().string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(sb.read_cli_toml(), start);
    // The pair could not be kept, so the stored refresh token was not spent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthRefresh, OnlyTheStoredRefreshTokenCounts) {
    // A separate sandbox is needed because both profiles of the fixture hold a refresh token.
    Sandbox bare;
    const std::string file = "active_profile = \"ops\"\n\n" + profile("ops", server.base_url(), "access_token = \"a\"\n");
    bare.write_cli_toml(file);
    RunOptions o = quick();
    // The variable offers a value that must be ignored: the error below reports the token as
    // missing and nothing is sent.
    o.env["OLVY_REFRESH_TOKEN"] = "from-env";
    auto r = bare.run({"auth", "refresh"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: refresh token missing for profile `ops`\n");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(bare.read_cli_toml(), file);
}

TEST_F(AuthRefresh, RedirectsAreFollowedOnlyWithinTheOrigin) {
    // Another host that would gladly take the refresh token and hand out its own pair.
    platform_sim::Server elsewhere("127.0.0.2", 0);
    elsewhere.script("POST", "/v1/auth/refresh", json_answer(200, answer("stolen-a", "stolen-r")));
    platform_sim::Answer moved;
    // Status 307 tells a client to repeat the same method and body at the new address, so
    // following it would hand the refresh token to the other host.
    moved.status = 307;
    moved.headers = {{"Location", elsewhere.base_url() + "/v1/auth/refresh"}};
    server.script("POST", "/v1/auth/refresh", moved);
    auto r = sb.run({"auth", "refresh"}, quick());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: request failed: redirect to " + elsewhere.base_url() + " refused: only redirects within " +
                         server.base_url() + " are followed\n");
    // The other host has an answer waiting but must not be contacted at all; the refusal comes
    // before a connection, not after the reply.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(sb.read_cli_toml(), start);

    // On the same origin the request goes on, body and all.
    moved.headers = {{"Location", "/v1/auth/refresh/moved"}};
    server.script("POST", "/v1/auth/refresh", moved);
    server.script("POST", "/v1/auth/refresh/moved", json_answer(200, answer(access, refresh)));
    auto same = sb.run({"auth", "refresh"}, quick());
    EXPECT_EQ(same.exit_code, 0) << same.err;
    auto requests = server.requests();
    // The log was not cleared: one request from the refused run and two from this one. Index 2 is
    // therefore the request that followed the redirect.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/v1/auth/refresh/moved");
    // Without `--profile` the active `default` is used, hence `old-r`. It is still the stored
    // value because the refused run saved nothing.
    EXPECT_EQ(requests[2].body, R"({"refresh_token":"old-r"})");
    EXPECT_NE(sb.read_cli_toml().value_or("").find("access_token = \"" + access + "\""), std::string::npos);
}

// An expiry of 1 lies far in the past, so `whoami` renews the pair before it asks for the
// identity. The new access token holds a tab once the JSON escape is decoded, so the renewal is
// rejected and its reason is placed behind the expiry message.
TEST(AuthExpiredToken, RenewalWithAnUnsendableTokenSavesNothing) {
    platform_sim::Server server;
    Sandbox sb;
    const std::string file = profile("default", server.base_url(),
                                     "access_token = \"old-a\"\nrefresh_token = \"old-r\"\n"
                                     "access_token_expires_at = 1\n");
    sb.write_cli_toml(file);
    server.script("POST", "/v1/auth/refresh",
                  json_answer(200, R"({"access_token":"new\ta","refresh_token":"new-r"})"));
    auto r = sb.run({"whoami"}, quick());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: access token expired for profile `default`: access token of the refresh response holds "
                     "white space or a control character and cannot be used\n");
    EXPECT_EQ(sb.read_cli_toml(), file);
    // The one request is the renewal itself; a second one would be the identity call that must not
    // follow.
    ASSERT_EQ(server.requests().size(), 1u) << "no request goes out with the refused token";
}

// Uses no scripted answers: the simulated platform issues the pair, rotates it and remembers which
// refresh token has been used. This shows that the saved pair really works, which fixed answers
// cannot.
TEST(AuthRefreshWorld, RotatedPairKeepsTheSessionUsable) {
    platform_sim::Server server;
    Sandbox sb;
    auto tokens = server.issue_tokens();
    sb.write_cli_toml(profile("default", server.base_url(), tokens_body(tokens)));

    auto r = sb.run({"auth", "refresh"}, quick());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto saved = sb.read_cli_toml().value_or("");
    EXPECT_EQ(saved.find(tokens.access_token), std::string::npos);
    EXPECT_NE(saved.find("access_token_source = \"refresh\"\n"), std::string::npos);
    // The old access token is gone from the file, so this success depends on the new one.
    EXPECT_EQ(sb.run({"whoami"}, quick()).out, "profile: default\nname: Demo Operator\nemail: demo@example.com\n");

    // The spent refresh token is refused the second time round.
    sb.write_cli_toml(profile("default", server.base_url(), tokens_body(tokens)));
    auto again = sb.run({"auth", "refresh"}, quick());
    // The first pair was written back to the file, so the command presents a refresh token that
    // has already been used. Exit code 10 is the one the tables above give for a 401.
    EXPECT_EQ(again.exit_code, 10) << again.err;
}
