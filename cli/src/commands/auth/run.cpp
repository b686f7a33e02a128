/*
 * Turns the parsed words of `auth` into a typed AuthCommand and carries it out. `declaration`
 * tells the parser what exists, `read` maps the matched name to one member of the AuthSubcommand
 * variant, and `run` dispatches on the member held. Logout and refresh change a copy of the
 * configuration and hand it back only once the save succeeded, while whoami opens a session that
 * may itself refresh and save. Names appear in `kNames`, `declaration` and `read`, so a new
 * subcommand has to be added to each of them as well as to the variant and `run`.
 */
#include "commands/auth/run.hpp"

#include <array>

#include "client.hpp"
#include "commands/auth/access.hpp"
#include "commands/auth/login.hpp"
#include "commands/auth_utils.hpp"
#include "output/output.hpp"
#include "sys/text.hpp"

namespace cli::commands::auth {

namespace {

// Names by the index of AuthSubcommand's members.
constexpr std::array<const char*, std::variant_size_v<AuthSubcommand>> kNames = {
    "login",    "logout", "whoami",  "refresh",        "sessions",
    "api-key", "mfa",    "devices", "password-reset", "token-inspect",
};

// Returned by `run` for the subcommands that are parsed but not carried out.
const char* const kDisabled = "this auth command is temporarily disabled in CLI; it will return in a future release";

// Takes the declaration by value, so a freshly built option can be wrapped in place inside the
// list in `declaration`.
decl::OptionDecl hidden(decl::OptionDecl o) {
    o.hidden = true;
    return o;
}

decl::CommandDecl plain(const char* name, const char* about, bool hidden = false) {
    decl::CommandDecl d = decl::command(name, about);
    d.hidden = hidden;
    return d;
}

// The option names here must match those in `declaration`. Options that were not given stay empty
// in LoginArgs; defaults are left to `login`.
LoginArgs read_login(const decl::Matches& m) {
    LoginArgs login;
    login.callback_port = m.u16("--callback-port");
    login.auth_url = m.text("--auth-url");
    login.no_open = m.flag("--no-open");
    login.access_token = m.text("--access-token");
    login.refresh_token = m.text("--refresh-token");
    return login;
}

// The first of these members that holds a string decides; a blank one
// means no name at all rather than a look at the next member.
std::optional<std::string> display_name(const JsonValue& me) {
    // With {"name": 7, "full_name": "Ops"} the number is no string, so the loop goes on and the
    // result is "Ops".
    for (const char* key : {"name", "full_name", "display_name"})
        if (auto name = json::string_member(me, key)) return sys::trimmed_nonblank(name);
    return std::nullopt;
}

std::optional<std::string> email_of(const JsonValue& me) {
    return sys::trimmed_nonblank(json::string_member(me, "email"));
}

// Works on the configuration alone and opens no client. Tokens are cleared in a copy first, so a
// failed save leaves the caller's configuration still holding them, in step with the file.
Status logout(const CliArgs& args, cli::config::CliConfig& config) {
    cli::config::CliConfig updated = config;
    // An empty args.profile is resolved by clear_tokens, which hands back the name it settled on
    // for the report below.
    OLVY_TRY_ASSIGN(std::string name, updated.clear_tokens(args.profile));
    OLVY_TRY(updated.save());
    config = std::move(updated);
    return output::print_payload(args.output, {{"profile", name}, {"logged_out", "true"}},
                                 JsonValue{{"logged_out", true}, {"profile", name}});
}

// Default session options apply, so a token close to its stored expiry is refreshed and `config`
// saved before "/me" is asked.
Status whoami(const CliArgs& args, cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auth_utils::AuthedContext ctx, auth_utils::authed_client(args, config));
    OLVY_TRY_ASSIGN(JsonValue me, ctx.client.get("/me", ctx.access_token));

    // Rows and payload are filled side by side so that both output forms report the same fields;
    // add any new field to both.
    output::Rows rows{{"profile", ctx.profile_name}};
    JsonValue payload{{"profile", ctx.profile_name}};
    // An answer that is not an object still counts as success, and only the profile name is
    // printed. A missing name or email is likewise left out rather than shown as blank.
    if (me.is_object()) {
        if (auto name = display_name(me)) {
            rows.emplace_back("name", *name);
            payload["name"] = *name;
        }
        if (auto email = email_of(me)) {
            rows.emplace_back("email", *email);
            payload["email"] = *email;
        }
    }
    return output::print_payload(args.output, rows, payload);
}

// Works on a copy, so a failure at any step leaves the loaded configuration
// (and the file) as they were. The trade runs inside the save, once room for
// the new pair is made beside the file: a pair that could not be kept would
// spend the stored refresh token for nothing. The token traded is the one
// the file holds under the lock: another run may have traded the one loaded
// at start and saved a new pair meanwhile.
Status refresh(const CliArgs& args, cli::config::CliConfig& config) {
    cli::config::CliConfig updated = config;
    auto [name, profile] = updated.ensure_profile_mut(args.profile);
    const std::string missing = "refresh token missing for profile `" + name + "`";
    // Refused early, before a client is built or the save begins. The same test is repeated under
    // the lock, because the file may have changed since it was loaded.
    if (!profile->refresh_token) return CliError(missing);
    const std::string profile_name = name;  // clang 14 cannot capture the binding itself

    // Built outside the save from the profile as loaded, so a bad client setting fails before the
    // file is locked and before the token is spent.
    OLVY_TRY_ASSIGN(client::ApiClient client, client::ApiClient::from_profile(args, *profile));
    // The callback receives the file's present content as `now` but writes into `updated`, the
    // object being saved. An error returned from it comes back as the result of the save.
    const Status saved = updated.save_with([&](const cli::config::CliConfig& now) -> Status {
        auto held = now.profiles.find(profile_name);
        // Covers another run having logged out or removed the profile meanwhile: there is nothing
        // left to trade, so the same message is given.
        if (held == now.profiles.end() || !held->second.refresh_token) return CliError(missing);
        OLVY_TRY_ASSIGN(auth_utils::TokenPair pair,
                        auth_utils::trade_refresh_token(client, *held->second.refresh_token));
        auth_utils::store_refreshed_pair(updated, profile_name, pair);
        return ok();
    });
    // Returns before `config` is assigned, so the caller goes on with what was loaded.
    if (!saved) return saved;
    config = std::move(updated);
    return output::print_payload(args.output, {{"profile", name}, {"refreshed", "true"}},
                                 JsonValue{{"profile", name}, {"refreshed", true}});
}

}  // namespace

// Relies on `kNames` following the variant's order: a SessionsCommand has index 4 and gives
// "sessions". A member added without a name would still compile and leave a null pointer at the
// end of the table, so both must grow together.
std::string AuthCommand::subcommand_name() const { return kNames[subcommand.index()]; }

AuthCommand AuthCommand::whoami() { return AuthCommand{Whoami{}}; }

decl::CommandDecl declaration() {
    decl::CommandDecl login = plain("login", "Login using browser-based authentication");
    login.options = {hidden(decl::value_option("--callback-port", "CALLBACK_PORT", decl::ValueKind::U16)),
                     hidden(decl::value_option("--auth-url", "AUTH_URL")), hidden(decl::flag_option("--no-open")),
                     hidden(decl::value_option("--access-token", "ACCESS_TOKEN")),
                     hidden(decl::value_option("--refresh-token", "REFRESH_TOKEN"))};

    decl::CommandDecl d;
    // The listing order follows the variant's. The groups with options of their own bring their
    // declarations from auth_access, which also supplies their readers in `read`.
    d.subcommands = {login,
                     plain("logout", "Clear local tokens for the active profile"),
                     plain("whoami", "Show current authenticated user"),
                     plain("refresh", "Refresh access token using refresh token"),
                     auth_access::sessions_declaration(),
                     auth_access::api_key_declaration(),
                     auth_access::mfa_declaration(),
                     auth_access::devices_declaration(),
                     auth_access::password_reset_declaration(),
                     plain("token-inspect", "", true)};
    return d;
}

// Expects the matches of the `auth` group itself. The nested matches are dereferenced only after a
// known name was found, and a reader's error is passed on unchanged.
CliResult<AuthCommand> read(const decl::Matches& group) {
    const std::string sub = group.sub_name();
    if (sub == "login") return AuthCommand{read_login(*group.sub)};
    if (sub == "logout") return AuthCommand{Logout{}};
    if (sub == "whoami") return AuthCommand{Whoami{}};
    if (sub == "refresh") return AuthCommand{Refresh{}};
    if (sub == "token-inspect") return AuthCommand{TokenInspect{}};
    if (sub == "sessions") {
        OLVY_TRY_ASSIGN(auto sessions, auth_access::read_sessions(*group.sub));
        return AuthCommand{std::move(sessions)};
    }
    if (sub == "api-key") {
        OLVY_TRY_ASSIGN(auto api_key, auth_access::read_api_key(*group.sub));
        return AuthCommand{std::move(api_key)};
    }
    if (sub == "mfa") {
        OLVY_TRY_ASSIGN(auto mfa, auth_access::read_mfa(*group.sub));
        return AuthCommand{std::move(mfa)};
    }
    if (sub == "devices") {
        OLVY_TRY_ASSIGN(auto devices, auth_access::read_devices(*group.sub));
        return AuthCommand{std::move(devices)};
    }
    if (sub == "password-reset") {
        OLVY_TRY_ASSIGN(auto reset, auth_access::read_password_reset(*group.sub));
        return AuthCommand{std::move(reset)};
    }
    // Reached when a name is declared but has no branch above.
    return CliError("unknown subcommand `" + sub + "` of `auth`");
}

// The variant holds exactly one member, so the order of these tests does not affect the result.
Status run(const AuthCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    const AuthSubcommand& sub = command.subcommand;
    if (const auto* login_args = std::get_if<LoginArgs>(&sub)) return login(*login_args, args, config);
    if (const auto* sessions = std::get_if<auth_access::SessionsCommand>(&sub))
        return auth_access::run_sessions(*sessions, args, config);
    if (std::holds_alternative<Logout>(sub)) return logout(args, config);
    if (std::holds_alternative<Whoami>(sub)) return whoami(args, config);
    if (std::holds_alternative<Refresh>(sub)) return refresh(args, config);
    // api-key, mfa, devices, password-reset, token-inspect: nothing they
    // carry is read.
    return CliError(kDisabled);
}

}  // namespace cli::commands::auth
