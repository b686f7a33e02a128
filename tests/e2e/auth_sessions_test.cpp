// `auth sessions` through the real binary against the stand-in platform:
// the order client -> confirmation -> session id, the requests, printing in
// every output mode, and the prompts on a console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_sim/sim.hpp"
#include "pty.hpp"
#include "run.hpp"

using namespace testsupport;
using platform_sim::json_answer;

namespace {

// Runs the real binary in a sandbox whose default profile points at a simulated platform, then
// checks what the user sees and what the platform received. SetUp issues tokens and writes them to
// the config. A test then scripts answers where it needs fixed ones, starts the command with or
// without a console, and compares exit code, output and recorded requests. The server keeps
// recording requests for the whole test, so a test that loops over rows either clears them per row
// or counts them at the end.
class AuthSessions : public testing::Test {
protected:
    void SetUp() override {
        // Tokens must be issued before the config text is built, because that text embeds both of
        // them.
        tokens = server.issue_tokens();
        file = "[profiles.default]\napi_base_url = \"" + server.base_url() + "\"\naccess_token = \"" +
               tokens.access_token + "\"\nrefresh_token = \"" + tokens.refresh_token + "\"\n";
        // The same text stays in `file`, so tests can prove that a command left the config
        // untouched, or write it again with a key appended.
        sb.write_cli_toml(file);
    }

    // Runs in the shared sandbox with a 20 second limit. Tests that need a profile without a token
    // call run on their own sandbox instead.
    RunResult run(const std::vector<std::string>& args) {
        RunOptions o;
        o.time_limit = std::chrono::seconds(20);
        return sb.run(args, o);
    }

    // Requests other than the ones a test expects to see.
    std::vector<platform_sim::Request> posts() const {
        std::vector<platform_sim::Request> out;
        for (auto& r : server.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    // Declared before the sandbox, so it is destroyed after it: members go in reverse order of
    // declaration.
    platform_sim::Server server;
    Sandbox sb;
    platform_sim::TokenPair tokens;
    std::string file;
};

// The second session has no `created_at` or `client`, so the expected outputs also cover entries
// with absent fields.
const char* const kSessions =
    R"({"sessions":[{"session_id":"s1","status":"active","created_at":"2024-03-05T07:08:09Z","client":"cli"},)"
    R"({"session_id":"s2","status":"revoked"}]})";

}  // namespace

TEST_F(AuthSessions, ListInEveryOutputMode) {
    struct Row {
        std::vector<std::string> args;
        std::string response;
        std::string out;
    };
    // Text mode prints the count and then the fields of the first session only, with 2024-03-05
    // turned day-first into 05/03/2024. The JSON modes print the `sessions` list without the extra
    // `path` key, and jsonl puts keys in alphabetical order on a single line. `--output` is given
    // both before and after the subcommand, and both places must work.
    const std::vector<Row> rows = {
        {{"auth", "sessions", "list"}, kSessions,
         "sessions_count: 2\nsession_id: s1\nstatus: active\ncreated_at: 05/03/2024 07:08:09 UTC\n"},
        {{"--output", "json", "auth", "sessions", "list"}, R"({"path":"/x","sessions":[]})",
         "{\n  \"sessions\": []\n}\n"},
        {{"auth", "sessions", "list", "--output", "jsonl"}, kSessions,
         R"({"sessions":[{"client":"cli","created_at":"2024-03-05T07:08:09Z","session_id":"s1","status":"active"},)"
         R"({"session_id":"s2","status":"revoked"}]})"
         "\n"},
        // Nothing the table knows: a plain confirmation line, and no status word for a list.
        {{"auth", "sessions", "list"}, R"({"other":1})", "\xE2\x9C\x93 Done\n"},
    };
    for (const auto& row : rows) {
        server.script("GET", "/v1/auth/sessions", json_answer(200, row.response));
        auto r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, row.out);
    }
    auto requests = server.requests();
    // Requests pile up over the loop, so four rows must leave exactly four; a retry or a token
    // refresh would raise the count.
    ASSERT_EQ(requests.size(), rows.size());
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/v1/auth/sessions");
        EXPECT_EQ(request.header("authorization"), "Bearer " + tokens.access_token);
    }
}

TEST_F(AuthSessions, RevokeRequestsAndPrinting) {
    struct Row {
        std::vector<std::string> args;
        std::string response;
        std::string path;
        std::string body;
        std::string out;
    };
    // The id is trimmed before it is sent: " \ts1  " becomes "s1" in the body. In text mode
    // `status: revoked` is supplied when the answer has no status, even if it holds other data
    // such as `revoked_count`. The JSON modes print the answer alone, so `{}` stays `{}`.
    const std::vector<Row> rows = {
        {{"--yes", "auth", "sessions", "revoke", "--session-id", " \ts1  "}, R"({"ok":true})",
         "/v1/auth/sessions/revoke", R"({"session_id":"s1"})", "status: revoked\n"},
        // The platform's own status wins over the word.
        {{"--yes", "auth", "sessions", "revoke", "--session-id", "s2"}, R"({"session_id":"s2","status":"pending"})",
         "/v1/auth/sessions/revoke", R"({"session_id":"s2"})", "session_id: s2\nstatus: pending\n"},
        {{"--yes", "auth", "sessions", "revoke-all"}, R"({"revoked_count":3})", "/v1/auth/sessions/revoke-all", "{}",
         "status: revoked\n"},
        {{"--yes", "--output", "json", "auth", "sessions", "revoke-all"}, R"({"revoked_count":3})",
         "/v1/auth/sessions/revoke-all", "{}", "{\n  \"revoked_count\": 3\n}\n"},
        {{"--yes", "--output", "jsonl", "auth", "sessions", "revoke", "--session-id", "s3"}, R"({})",
         "/v1/auth/sessions/revoke", R"({"session_id":"s3"})", "{}\n"},
    };
    for (const auto& row : rows) {
        // Without this, `requests[0]` below would still be the first row's request.
        server.clear_requests();
        server.script("POST", row.path, json_answer(200, row.response));
        auto r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, row.out);
        auto requests = server.requests();
        // Must be an ASSERT, since the lines below index into the vector.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, row.path);
        EXPECT_EQ(requests[0].body, row.body);
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + tokens.access_token);
    }
    // With a token that is still good, no revoke may rewrite the config.
    EXPECT_EQ(sb.read_cli_toml(), file);
}

TEST_F(AuthSessions, ConfirmationThenSessionIdWithoutAConsole) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // The first row lacks both the confirmation and the id, so its error shows which is checked
    // first. With `--yes`, an absent id, a whitespace-only id and an empty `--session-id=` all end
    // in the same error.
    const std::vector<Row> rows = {
        // The confirmation is asked before the id is looked at.
        {{"auth", "sessions", "revoke"}, "error: auth sessions revoke requires confirmation: rerun with --yes\n"},
        {{"auth", "sessions", "revoke", "--session-id", "s1"},
         "error: auth sessions revoke requires confirmation: rerun with --yes\n"},
        {{"auth", "sessions", "revoke-all"}, "error: auth sessions revoke-all requires confirmation: rerun with --yes\n"},
        {{"--yes", "auth", "sessions", "revoke"}, "error: session id is required; provide --session-id\n"},
        {{"--yes", "auth", "sessions", "revoke", "--session-id", " \t "},
         "error: session id is required; provide --session-id\n"},
        {{"--yes", "auth", "sessions", "revoke", "--session-id="}, "error: session id is required; provide --session-id\n"},
    };
    for (const auto& row : rows) {
        auto r = run(row.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    // One check after the loop is enough, because no row may send even a single request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(sb.read_cli_toml(), file);
}

TEST_F(AuthSessions, TheClientComesFirst) {
    // No token at all: its error, not the confirmation's.
    Sandbox bare;
    bare.write_cli_toml("[profiles.default]\napi_base_url = \"" + server.base_url() + "\"\n");
    for (const char* sub : {"list", "revoke", "revoke-all"}) {
        // Neither `--yes` nor an id is passed, so exit code 1 instead of 2 shows that the token is
        // looked up before either of them.
        auto r = bare.run({"auth", "sessions", sub});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "error: access token missing for profile `default`\n") << sub;
    }

    // An expired token is refreshed and saved before the confirmation refuses.
    sb.write_cli_toml(file + "access_token_expires_at = 1\n");
    // The appended key belongs to the default profile because `file` ends inside that table.
    auto r = run({"auth", "sessions", "revoke-all"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "error: auth sessions revoke-all requires confirmation: rerun with --yes\n");
    auto requests = server.requests();
    // The refresh is the only request: the refused revoke-all itself never goes out.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/auth/refresh");
    // If the file were missing, the empty fallback would satisfy the first check below but fail
    // the second.
    auto saved = sb.read_cli_toml().value_or("");
    EXPECT_EQ(saved.find(tokens.access_token), std::string::npos);
    EXPECT_NE(saved.find("access_token_source = \"refresh\"\n"), std::string::npos);
}

TEST_F(AuthSessions, RefusalsKeepTheirStatus) {
    // `attempts` is both the number of refusals scripted and the number of requests expected.
    struct Row {
        std::string method;
        std::string path;
        std::vector<std::string> args;
        int status;
        int exit_code;
        size_t attempts;
    };
    // Each status has its own exit code: 401 gives 10, 403 gives 11, 404 gives 12 and 503 gives
    // 14. `--retries 1` means one extra try, so the list makes two requests, while revoke-all
    // makes one even with `--retries 2`.
    const std::vector<Row> rows = {
        // No permission hint: a 403 stays a 403.
        {"GET", "/v1/auth/sessions", {"auth", "sessions", "list"}, 403, 11, 1},
        {"POST", "/v1/auth/sessions/revoke", {"--yes", "auth", "sessions", "revoke", "--session-id", "s"}, 403, 11, 1},
        {"POST", "/v1/auth/sessions/revoke-all", {"--yes", "auth", "sessions", "revoke-all"}, 401, 10, 1},
        {"POST", "/v1/auth/sessions/revoke", {"--yes", "auth", "sessions", "revoke", "--session-id", "s"}, 404, 12, 1},
        // The list is retried on a transient status; the posts are not.
        {"GET", "/v1/auth/sessions", {"--retries", "1", "auth", "sessions", "list"}, 503, 14, 2},
        {"POST", "/v1/auth/sessions/revoke-all", {"--retries", "2", "--yes", "auth", "sessions", "revoke-all"}, 503, 14,
         1},
    };
    for (const auto& row : rows) {
        server.clear_requests();
        for (size_t i = 0; i < row.attempts; ++i)
            server.script(row.method, row.path, platform_sim::error_answer(row.status, "refused", "not today"));
        auto r = run(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.path << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("required permission"), std::string::npos) << r.err;
        EXPECT_EQ(server.requests().size(), row.attempts) << row.path;
    }
    // No scripted refusal may be left over, so each one was really served to a command.
    EXPECT_EQ(server.pending_scripts(), 0u);
}

TEST_F(AuthSessions, AgainstTheWorld) {
    // A second sign-in of the same user; revoke-all ends it, ours stays.
    auto second = server.issue_tokens();
    auto listed = run({"--output", "jsonl", "auth", "sessions", "list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"session_id\":\"" + second.session_id + "\""), std::string::npos);

    auto all = run({"--yes", "auth", "sessions", "revoke-all"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.out, "status: revoked\n");
    auto after = run({"auth", "sessions", "list"});
    // `rfind` with position 0 is a prefix test: the output must begin with a count of one and the
    // session whose token made the call.
    EXPECT_EQ(after.out.rfind("sessions_count: 1\nsession_id: " + tokens.session_id + "\n", 0), 0u) << after.out;

    // An unknown id is the platform's 404.
    auto unknown = run({"--yes", "auth", "sessions", "revoke", "--session-id", second.session_id});
    EXPECT_EQ(unknown.exit_code, 12) << unknown.err;
}

// ---------------------------------------------------------------- console

TEST_F(AuthSessions, ConsoleAsksThePhraseThenTheId) {
    server.script("POST", "/v1/auth/sessions/revoke", json_answer(200, R"({"session_id":"s7","status":"revoked"})"));
    PtySession s(sb, olvy_binary(), {"auth", "sessions", "revoke"});
    ASSERT_TRUE(s.wait_for("Type `auth sessions revoke` to confirm this destructive operation")) << s.plain_output();
    // Checked while the command is waiting at the phrase prompt, so a request sent ahead of the
    // confirmation would show up here.
    EXPECT_TRUE(server.requests().empty());
    // Spaces around the phrase are accepted, and `\r` stands for the Enter key.
    s.send("  auth sessions revoke \r");
    ASSERT_TRUE(s.wait_for("Session ID  (the session you want to revoke):")) << s.plain_output();
    s.send(" s7 \r");
    ASSERT_TRUE(s.wait_for("session_id: s7")) << s.plain_output();
    EXPECT_EQ(s.wait_exit(), 0);
    // The terminal must be back in its normal line mode once the prompts are done.
    EXPECT_TRUE(s.terminal_cooked());
    auto requests = posts();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"session_id":"s7"})");
}

TEST_F(AuthSessions, ConsoleMismatchSendsNothing) {
    PtySession s(sb, olvy_binary(), {"auth", "sessions", "revoke-all"});
    ASSERT_TRUE(s.wait_for("Type `auth sessions revoke-all` to confirm this destructive operation"));
    // The comparison is case-sensitive, so the right words in capitals still cancel the operation.
    s.send("AUTH SESSIONS REVOKE-ALL\r");
    ASSERT_TRUE(s.wait_for("error: confirmation mismatch: expected `auth sessions revoke-all`; operation cancelled"))
        << s.plain_output();
    // A wrong phrase exits with 1, unlike a confirmation that cannot be asked for, which exits
    // with 2.
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_TRUE(posts().empty());

    // A given id skips the id prompt, but never the phrase.
    server.script("POST", "/v1/auth/sessions/revoke", json_answer(200, R"({})"));
    PtySession given(sb, olvy_binary(), {"auth", "sessions", "revoke", "--session-id", "s9"});
    ASSERT_TRUE(given.wait_for("to confirm this destructive operation"));
    given.send("auth sessions revoke\r");
    ASSERT_TRUE(given.wait_for("status: revoked")) << given.plain_output();
    EXPECT_EQ(given.wait_exit(), 0);
    // Searched after the exit, so the whole session's output is covered.
    EXPECT_EQ(given.plain_output().find("Session ID"), std::string::npos);
    // Requests were not cleared since the cancelled revoke-all, so a count of one covers both
    // commands.
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].body, R"({"session_id":"s9"})");
}

TEST_F(AuthSessions, ConsoleBlankIdIsAskedForAndABlankAnswerRefused) {
    // A blank --session-id counts as missing: the prompt appears.
    PtySession s(sb, olvy_binary(), {"--yes", "auth", "sessions", "revoke", "--session-id", "  "});
    ASSERT_TRUE(s.wait_for("Session ID  (the session you want to revoke):")) << s.plain_output();
    // The answer is trimmed to nothing and refused at once with the same error and exit code as
    // without a console; the prompt is not repeated.
    s.send(" \t \r");
    ASSERT_TRUE(s.wait_for("error: session id is required; provide --session-id")) << s.plain_output();
    EXPECT_EQ(s.wait_exit(), 2);
    EXPECT_TRUE(s.terminal_cooked());
    EXPECT_TRUE(posts().empty());
}

TEST_F(AuthSessions, ConsoleShowsNoPromptWithoutAToken) {
    Sandbox bare;
    bare.write_cli_toml("[profiles.default]\napi_base_url = \"" + server.base_url() + "\"\n");
    PtySession s(bare, olvy_binary(), {"auth", "sessions", "revoke"});
    EXPECT_EQ(s.wait_exit(), 1);
    // Comparing the entire output, not searching in it, is what proves that neither the phrase nor
    // the id was asked for.
    EXPECT_EQ(s.plain_output(), "error: access token missing for profile `default`\n");
    EXPECT_TRUE(server.requests().empty());
}
