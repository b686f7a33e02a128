/*
 * Declares five command groups under `auth`, reads parsed matches of each into a typed record, and
 * carries out the `sessions` group. Each declaration pairs with a reader that compares the same
 * subcommand and option strings, so the two must change together. The reader picks one alternative
 * of the group's variant, and for `sessions` that alternative decides which request `run_sessions`
 * sends. The other four groups end at their records here.
 */
#include "commands/auth/access.hpp"

#include "commands/auth_utils.hpp"
#include "commands/deploy_support.hpp"
#include "commands/interactive.hpp"
#include "commands/output_support.hpp"

namespace cli::commands::auth_access {

namespace {

// Every option below takes one value, as typed, at most once (except the
// repeatable ones) and has no help text.
decl::OptionDecl text_option(const char* name, const char* value_name, bool list = false) {
    return list ? decl::list_option(name, value_name) : decl::value_option(name, value_name);
}

decl::CommandDecl leaf(const char* name, std::vector<decl::OptionDecl> options = {}) {
    decl::CommandDecl d = decl::command(name);
    d.options = std::move(options);
    return d;
}

// Sets the hidden mark on the group itself; its subcommands are passed through as given.
decl::CommandDecl hidden_group(const char* name, std::vector<decl::CommandDecl> subcommands) {
    decl::CommandDecl d = leaf(name);
    d.hidden = true;
    d.subcommands = std::move(subcommands);
    return d;
}

// `path` is the group's name, so an unmatched `foo` under `mfa` reads "unknown subcommand `foo` of
// `auth mfa`".
CliError not_declared(const std::string& path, const decl::Matches& m) {
    return CliError("unknown subcommand `" + m.sub_name() + "` of `auth " + path + "`");
}

}  // namespace

decl::CommandDecl sessions_declaration() {
    decl::CommandDecl d = leaf("sessions");
    d.about = "Manage active sessions";
    // `revoke` declares its session id as an ordinary option; that the id is required is enforced
    // later, in `run_sessions`, which can then ask for it.
    d.subcommands = {leaf("list"), leaf("revoke", {text_option("--session-id", "SESSION_ID")}),
                     leaf("revoke-all")};
    return d;
}

// `--scope` is the one repeatable option here, which is why `read_api_key` fetches it with `list`
// and the others with `text`.
decl::CommandDecl api_key_declaration() {
    return hidden_group(
        "api-key",
        {leaf("list"),
         leaf("create", {text_option("--name", "NAME"), text_option("--scope", "SCOPES", true),
                            text_option("--expires-at", "EXPIRES_AT")}),
         leaf("update", {text_option("--key-id", "KEY_ID"), text_option("--name", "NAME"),
                            text_option("--expires-at", "EXPIRES_AT")}),
         leaf("rotate", {text_option("--key-id", "KEY_ID")}),
         leaf("revoke", {text_option("--key-id", "KEY_ID")})});
}

decl::CommandDecl mfa_declaration() {
    return hidden_group("mfa", {leaf("setup"), leaf("enable", {text_option("--code", "CODE")}),
                                leaf("disable"), leaf("regenerate-backup-codes")});
}

decl::CommandDecl devices_declaration() {
    return hidden_group("devices",
                        {leaf("list"), leaf("trust", {text_option("--device-fingerprint", "DEVICE_FINGERPRINT")}),
                         leaf("untrust", {text_option("--device-fingerprint", "DEVICE_FINGERPRINT")})});
}

decl::CommandDecl password_reset_declaration() {
    return hidden_group("password-reset",
                        {leaf("request", {text_option("--email", "EMAIL")}),
                         leaf("confirm", {text_option("--token", "TOKEN"),
                                             text_option("--new-password", "NEW_PASSWORD")})});
}

// `m.sub` is dereferenced only after the name has matched a declared subcommand. A missing option
// is no error at this stage: it stays an empty optional in the record.
CliResult<SessionsCommand> read_sessions(const decl::Matches& m) {
    const std::string sub = m.sub_name();
    if (sub == "list") return SessionsCommand{SessionsList{}};
    if (sub == "revoke") return SessionsCommand{SessionsRevoke{m.sub->text("--session-id")}};
    if (sub == "revoke-all") return SessionsCommand{SessionsRevokeAll{}};
    return not_declared("sessions", m);
}

CliResult<ApiKeyCommand> read_api_key(const decl::Matches& m) {
    const std::string sub = m.sub_name();
    if (sub == "list") return ApiKeyCommand{ApiKeyList{}};
    if (sub == "create")
        return ApiKeyCommand{
            // Filled by position, in the order of the struct's fields. Name and expiry have the
            // same type, so swapping them would still compile.
            ApiKeyCreateArgs{m.sub->text("--name"), m.sub->list("--scope"), m.sub->text("--expires-at")}};
    if (sub == "update")
        return ApiKeyCommand{
            // All three fields are optional strings, so only the order here keeps the key id, name
            // and expiry apart.
            ApiKeyUpdateArgs{m.sub->text("--key-id"), m.sub->text("--name"), m.sub->text("--expires-at")}};
    if (sub == "rotate") return ApiKeyCommand{ApiKeyRotate{m.sub->text("--key-id")}};
    if (sub == "revoke") return ApiKeyCommand{ApiKeyRevoke{m.sub->text("--key-id")}};
    return not_declared("api-key", m);
}

CliResult<MfaCommand> read_mfa(const decl::Matches& m) {
    const std::string sub = m.sub_name();
    if (sub == "setup") return MfaCommand{MfaSetup{}};
    if (sub == "enable") return MfaCommand{MfaEnable{m.sub->text("--code")}};
    if (sub == "disable") return MfaCommand{MfaDisable{}};
    if (sub == "regenerate-backup-codes") return MfaCommand{MfaRegenerateBackupCodes{}};
    return not_declared("mfa", m);
}

CliResult<DevicesCommand> read_devices(const decl::Matches& m) {
    const std::string sub = m.sub_name();
    if (sub == "list") return DevicesCommand{DevicesList{}};
    if (sub == "trust") return DevicesCommand{DevicesTrust{m.sub->text("--device-fingerprint")}};
    if (sub == "untrust") return DevicesCommand{DevicesUntrust{m.sub->text("--device-fingerprint")}};
    return not_declared("devices", m);
}

CliResult<PasswordResetCommand> read_password_reset(const decl::Matches& m) {
    const std::string sub = m.sub_name();
    if (sub == "request") return PasswordResetCommand{PasswordResetRequest{m.sub->text("--email")}};
    // Token and new password share a type too; their order must follow PasswordResetConfirm.
    if (sub == "confirm")
        return PasswordResetCommand{PasswordResetConfirm{m.sub->text("--token"), m.sub->text("--new-password")}};
    return not_declared("password-reset", m);
}

// Each branch sets the path and sends its request, then all meet at one print call. A failed step
// returns at once, so nothing is printed as revoked unless the request succeeded.
Status run_sessions(const SessionsCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auth_utils::AuthedContext ctx, auth_utils::authed_client(args, config));

    std::string path;
    JsonValue response;
    // Stays empty for a list, which changes nothing and so has no outcome to report.
    std::optional<std::string> status;
    if (std::holds_alternative<SessionsList>(command.command)) {
        path = "/auth/sessions";
        OLVY_TRY_ASSIGN(response, ctx.client.get(path, ctx.access_token));
    } else if (const auto* revoke = std::get_if<SessionsRevoke>(&command.command)) {
        OLVY_TRY(deploy_support::ensure_confirmed(args, "auth sessions revoke"));
        // Asked for after the confirmation, so a refused revoke ends before the operator is
        // prompted for an id. An id given with `--session-id` is offered first.
        OLVY_TRY_ASSIGN(std::string session_id,
                        interactive::required_text(revoke->session_id,
                                                   "Session ID  (the session you want to revoke):",
                                                   "session id is required; provide --session-id"));
        path = "/auth/sessions/revoke";
        OLVY_TRY_ASSIGN(response, ctx.client.post_json(path, JsonValue{{"session_id", session_id}}, ctx.access_token));
        status = "revoked";
    } else {
        // This branch takes whatever the two tests above did not, at present just
        // SessionsRevokeAll. A new alternative of the variant needs its own branch before it, or
        // it would revoke every session.
        OLVY_TRY(deploy_support::ensure_confirmed(args, "auth sessions revoke-all"));
        path = "/auth/sessions/revoke-all";
        // The request has no parameters, but still posts an empty JSON object as its body.
        OLVY_TRY_ASSIGN(response, ctx.client.post_json(path, JsonValue::object(), ctx.access_token));
        status = "revoked";
    }

    // Wraps the answer with the path that produced it; the bare response is also passed on its
    // own, next to the status.
    JsonValue result{{"path", path}, {"response", response}};
    return output_support::print_response_table(args.output, result, response, {}, status);
}

}  // namespace cli::commands::auth_access
