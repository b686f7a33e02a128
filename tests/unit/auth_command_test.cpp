// The `auth` records as read back from real command lines: values kept as
// typed, repeatable options collected, and the subcommand name the session
// check relies on.
#include <gtest/gtest.h>

#include <functional>

#include "cli.hpp"
#include "parser.hpp"

namespace {

using namespace cli::commands::auth;
namespace aa = cli::commands::auth_access;

// Runs the two stages a real command line goes through: the parser turns words into matches, and
// from_matches turns matches into typed records. The EXPECT checks record a failure without
// stopping, so each stage is followed by a test that returns an empty AuthCommand before a missing
// result could be read.
AuthCommand parse_auth(const std::vector<std::string>& args) {
    auto outcome = cli::parser::parse(cli::CliArgs::command_definition(), args, "olvy test", {});
    EXPECT_TRUE(outcome.matches.has_value()) << outcome.err;
    if (!outcome.matches) return {};
    auto read = cli::CliArgs::from_matches(*outcome.matches);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(read.ok()) << read.error().chain();
    if (!read.ok()) return {};
    EXPECT_EQ(read->command.id, cli::GroupId::Auth);
    // The id and the record are separate fields that must agree. A wrong id is only reported
    // above, while a record of another type makes std::get throw.
    return std::get<AuthCommand>(read->command.record);
}

// The returned reference points into c, so c must outlive it. A wrong alternative is reported once
// here, and the caller then compares against a default-built T instead of ending in an exception.
template <class T>
const T& member(const AuthCommand& c) {
    EXPECT_TRUE(std::holds_alternative<T>(c.subcommand));
    // Static, because a reference to an ordinary local would dangle after the return. T must be
    // default-constructible.
    static const T empty{};
    // Both branches are const T lvalues, so the conditional yields a reference and copies nothing.
    return std::holds_alternative<T>(c.subcommand) ? std::get<T>(c.subcommand) : empty;
}

// Does for the variant inside a command group what member does for the top-level one. V is
// deduced, so callers name only the alternative they expect.
template <class T, class V>
const T& chosen(const V& v) {
    EXPECT_TRUE(std::holds_alternative<T>(v));
    static const T empty{};
    return std::holds_alternative<T>(v) ? std::get<T>(v) : empty;
}

}  // namespace

TEST(AuthCommandRecord, ReadsEveryMember) {
    struct Row {
        std::vector<std::string> args;
        std::string name;
        std::function<void(const AuthCommand&)> check;
    };
    const std::vector<Row> rows = {
        {{"auth", "login"}, "login",
         [](const AuthCommand& c) {
             const auto& l = member<LoginArgs>(c);
             EXPECT_FALSE(l.callback_port);
             EXPECT_FALSE(l.auth_url);
             EXPECT_FALSE(l.no_open);
             EXPECT_FALSE(l.access_token);
             // Absent differs from empty: here the option was not given, while the next row passes
             // an empty argument and must read back as a present "".
             EXPECT_FALSE(l.refresh_token);
         }},
        {{"auth", "login", "--callback-port", "0", "--auth-url", " http://x/?a=1 ", "--no-open", "--access-token=-a",
          "--refresh-token", ""},
         "login",
         [](const AuthCommand& c) {
             const auto& l = member<LoginArgs>(c);
             // The ends of the 16-bit port range must both be accepted, 0 here and 65535 in the
             // following row.
             EXPECT_EQ(l.callback_port, 0);
             EXPECT_EQ(l.auth_url, " http://x/?a=1 ");
             EXPECT_TRUE(l.no_open);
             // The value is attached with "=", so its leading dash does not make it look like
             // another option.
             EXPECT_EQ(l.access_token, "-a");
             EXPECT_EQ(l.refresh_token, "");
         }},
        {{"auth", "login", "--callback-port", "65535"}, "login",
         [](const AuthCommand& c) { EXPECT_EQ(member<LoginArgs>(c).callback_port, 65535); }},
        {{"auth", "logout"}, "logout", [](const AuthCommand& c) { member<Logout>(c); }},
        {{"auth", "whoami"}, "whoami", [](const AuthCommand& c) { member<Whoami>(c); }},
        {{"auth", "refresh"}, "refresh", [](const AuthCommand& c) { member<Refresh>(c); }},
        {{"auth", "token-inspect"}, "token-inspect", [](const AuthCommand& c) { member<TokenInspect>(c); }},
        {{"auth", "sessions", "list"}, "sessions",
         [](const AuthCommand& c) { chosen<aa::SessionsList>(member<aa::SessionsCommand>(c).command); }},
        {{"auth", "sessions", "revoke"}, "sessions",
         [](const AuthCommand& c) {
             // The inner call picks the group from the top-level variant, the outer one picks the
             // command within that group.
             EXPECT_FALSE(chosen<aa::SessionsRevoke>(member<aa::SessionsCommand>(c).command).session_id);
         }},
        {{"auth", "sessions", "revoke", "--session-id", "  s1 "}, "sessions",
         [](const AuthCommand& c) {
             EXPECT_EQ(chosen<aa::SessionsRevoke>(member<aa::SessionsCommand>(c).command).session_id, "  s1 ");
         }},
        {{"auth", "sessions", "revoke-all"}, "sessions",
         [](const AuthCommand& c) { chosen<aa::SessionsRevokeAll>(member<aa::SessionsCommand>(c).command); }},
        {{"auth", "api-key", "create"}, "api-key",
         [](const AuthCommand& c) {
             const auto& a = chosen<aa::ApiKeyCreateArgs>(member<aa::ApiKeyCommand>(c).command);
             EXPECT_FALSE(a.name);
             EXPECT_TRUE(a.scopes.empty());
             EXPECT_FALSE(a.expires_at);
         }},
        {{"auth", "api-key", "create", "--scope", "a,b", "--name", "ci", "--scope", "c", "--expires-at", "2030"},
         "api-key",
         [](const AuthCommand& c) {
             const auto& a = chosen<aa::ApiKeyCreateArgs>(member<aa::ApiKeyCommand>(c).command);
             EXPECT_EQ(a.name, "ci");
             // A comma does not split a value: "a,b" stays one entry, and the second --scope adds
             // "c" after it even though --name stands between the two.
             EXPECT_EQ(a.scopes, (std::vector<std::string>{"a,b", "c"}));
             EXPECT_EQ(a.expires_at, "2030");
         }},
        {{"auth", "api-key", "update", "--key-id", "k", "--expires-at", "x"}, "api-key",
         [](const AuthCommand& c) {
             const auto& a = chosen<aa::ApiKeyUpdateArgs>(member<aa::ApiKeyCommand>(c).command);
             EXPECT_EQ(a.key_id, "k");
             EXPECT_FALSE(a.name);
             EXPECT_EQ(a.expires_at, "x");
         }},
        {{"auth", "api-key", "rotate", "--key-id", "k2"}, "api-key",
         [](const AuthCommand& c) {
             EXPECT_EQ(chosen<aa::ApiKeyRotate>(member<aa::ApiKeyCommand>(c).command).key_id, "k2");
         }},
        {{"auth", "api-key", "revoke", "--key-id", "k3"}, "api-key",
         [](const AuthCommand& c) {
             EXPECT_EQ(chosen<aa::ApiKeyRevoke>(member<aa::ApiKeyCommand>(c).command).key_id, "k3");
         }},
        {{"auth", "mfa", "enable", "--code", " 0123 "}, "mfa",
         [](const AuthCommand& c) {
             // The code is text, not a number, so the leading zero and the surrounding blanks
             // survive.
             EXPECT_EQ(chosen<aa::MfaEnable>(member<aa::MfaCommand>(c).command).code, " 0123 ");
         }},
        {{"auth", "mfa", "regenerate-backup-codes"}, "mfa",
         [](const AuthCommand& c) { chosen<aa::MfaRegenerateBackupCodes>(member<aa::MfaCommand>(c).command); }},
        {{"auth", "devices", "untrust", "--device-fingerprint", "fp"}, "devices",
         [](const AuthCommand& c) {
             EXPECT_EQ(chosen<aa::DevicesUntrust>(member<aa::DevicesCommand>(c).command).device_fingerprint, "fp");
         }},
        {{"auth", "password-reset", "confirm", "--new-password", "p w", "--token", "t"}, "password-reset",
         [](const AuthCommand& c) {
             const auto& a = chosen<aa::PasswordResetConfirm>(member<aa::PasswordResetCommand>(c).command);
             // The options were typed in the opposite order, which shows that values are matched
             // by name and not by position.
             EXPECT_EQ(a.token, "t");
             EXPECT_EQ(a.new_password, "p w");
         }},
        {{"auth", "password-reset", "request"}, "password-reset",
         [](const AuthCommand& c) {
             EXPECT_FALSE(chosen<aa::PasswordResetRequest>(member<aa::PasswordResetCommand>(c).command).email);
         }},
    };
    for (const auto& row : rows) {
        // The last word labels a failure, so a row ending in an option value is labelled with that
        // value, such as "k2".
        SCOPED_TRACE(row.args.back());
        AuthCommand c = parse_auth(row.args);
        // Nested commands report the group word: list, revoke and revoke-all all give "sessions".
        EXPECT_EQ(c.subcommand_name(), row.name);
        row.check(c);
    }
    // A record built in code, without any parsing, must carry the same name as one read from "auth
    // whoami".
    EXPECT_EQ(AuthCommand::whoami().subcommand_name(), "whoami");
}
