/*
 * Shows either the state of an app's latest deployment or its live log, depending on whether a
 * tail was asked for. Both modes start from resolve, which settles the session, the workspace and
 * the app id and hands them over as one Target. The state view chains two requests, the release id
 * from the first being the key of the second. The live view opens a stream and leaves reading,
 * formatting and the line limit to print_stream.
 */
#include "commands/logs.hpp"

#include <memory>
#include <utility>

#include "client.hpp"
#include "commands/auth_utils.hpp"
#include "commands/interactive.hpp"
#include "commands/logs_stream.hpp"
#include "commands/permission_hints.hpp"
#include "json.hpp"
#include "output/output.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::commands::logs {

namespace {

// Both names are used by declaration() and by update_from(), which has to look up exactly what was
// declared.
constexpr const char* kAppIdOption = "--app-id";
constexpr const char* kTailOption = "--tail";
constexpr const char* kAppPrompt = "App ID  (the app to show logs for):";
constexpr const char* kAppMissing = "app id is required; provide --app-id or set `app` in olvy.toml";
constexpr const char* kTableHint = "use --tail <N> to stream live container logs";
constexpr const char* kJsonHint = "rerun with --tail to stream live container logs";

// What both modes start from.
struct Target {
    client::ApiClient client;
    std::string token;
    std::string workspace_id;
    std::string app_id;
};

using json::member;
using json::string_member;

CliResult<Target> resolve(const LogsCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    // The stored token goes out unchanged, so an expired one earns the
    // platform's 401.
    OLVY_TRY_ASSIGN(
        auth_utils::AuthedContext session,
        auth_utils::authed_client(args, config, {.token = auth_utils::TokenPolicy::Stored, .pick_workspace = true}));
    // The global --app stands in only when --app-id is not given at all.
    const std::optional<std::string>& start = command.app_id ? command.app_id : args.app;
    // The picker borrows the session's client by address, so this step has to come before the
    // moves below empty the session.
    OLVY_TRY_ASSIGN(std::string app_id,
                    interactive::required_app_id_with_select(start, kAppPrompt, kAppMissing, &session.client,
                                                             session.access_token, session.workspace_id));
    return Target{std::move(session.client), std::move(session.access_token), std::move(session.workspace_id),
                  std::move(app_id)};
}

Status show_state(const Target& target, const CliArgs& args) {
    // The client keeps its own x-workspace-id; the chosen one is in the body.
    JsonValue latest_request = {{"app_id", target.app_id}, {"workspace_id", target.workspace_id}};
    OLVY_TRY_ASSIGN(JsonValue latest,
                    permission_hints::with_required_permission(
                        target.client.post_json("/apps/releases/latest", latest_request, target.token), "apps.read"));
    // A blank id is treated like a missing one, so the status query is never sent without a
    // release to ask about.
    std::optional<std::string> release_id = sys::trimmed_nonblank(string_member(latest, "release_id"));
    if (!release_id) return CliError("failed to resolve latest release for app `" + target.app_id + "`");

    JsonValue status_request = {{"release_id", *release_id}};
    OLVY_TRY_ASSIGN(JsonValue status, permission_hints::with_required_permission(
                                          target.client.post_json("/deploy/status/query", status_request, target.token),
                                          "deploy.read"));
    const JsonValue* deployment = member(status, "deployment");
    // Without a "deployment" member the id stays empty and the check below returns, which is why
    // deployment can be dereferenced after that check without another null test.
    std::optional<std::string> deployment_id =
        deployment ? sys::trimmed_nonblank(string_member(*deployment, "deployment_id")) : std::nullopt;
    if (!deployment_id)
        return CliError("no deployment found for latest release `" + sys::clean_platform_text(*release_id) + "`");

    // The deployment's own state wins. The release's state is read only when the first gives no
    // string, and "unknown" stands in when neither does.
    std::optional<std::string> state = string_member(*deployment, "state");
    if (!state) {
        const JsonValue* release = member(status, "release");
        if (release) state = string_member(*release, "state");
    }
    const std::string shown_state = state.value_or("unknown");

    output::Rows rows = {
        {"app_id", target.app_id},
        {"release_id", *release_id},
        {"deployment_id", *deployment_id},
        {"state", shown_state},
        {"hint", kTableHint},
    };
    // The JSON form also carries the workspace id, which the table rows leave out, and has its own
    // wording of the hint.
    JsonValue payload = {
        {"app_id", target.app_id},   {"deployment_id", *deployment_id}, {"hint", kJsonHint},
        {"release_id", *release_id}, {"state", shown_state},            {"workspace_id", target.workspace_id},
    };
    return output::print_payload(args.output, rows, payload);
}

Status stream(const Target& target, std::uint32_t limit, const CliArgs& args) {
    // The id becomes one segment of the URL path, where a raw "/" would split it in two. An id
    // that cannot be encoded is refused before anything is sent.
    auto segment = sys::url::encode_path_segment(target.app_id);
    if (!segment) return CliError("invalid app id `" + target.app_id + "`; provide --app-id with the application's id");
    // This request has no body to name the workspace in, unlike those of show_state, so the chosen
    // workspace is set on a separate client and the target's own stays as it was.
    const client::ApiClient scoped = target.client.with_workspace_id(target.workspace_id);
    OLVY_TRY_ASSIGN(std::unique_ptr<client::StreamResponse> body,
                    permission_hints::with_required_permission(
                        scoped.get_stream("/apps/logs/" + *segment + "/stream", target.token), "apps.read"));

    // A limit of 0 means no line limit. The terminal flag matters outside table mode, where lines
    // are cleaned for a terminal but written unchanged to a pipe or file.
    return print_stream(*body, limit, args.output, sys::stdout_is_tty(), sys::write_stdout);
}

}  // namespace

void LogsCommand::update_from(const decl::Matches& group) {
    // A field is touched only when its option was given, so a value already in the command
    // survives.
    if (group.has(kAppIdOption)) app_id = group.text(kAppIdOption);
    if (group.has(kTailOption)) tail = group.u32(kTailOption);
}

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.options = {
        decl::value_option(kAppIdOption, "APP_ID", decl::ValueKind::Text, "Application ID to inspect logs for"),
        decl::optional_value_option(kTailOption, "TAIL", decl::ValueKind::U32, "0",
                                    "Stream runtime logs; pass N to stop after N lines"),
    };
    return d;
}

CliResult<LogsCommand> read(const decl::Matches& group) {
    LogsCommand command;
    command.update_from(group);
    return command;
}

Status run(const LogsCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(Target target, resolve(command, args, config));
    // The presence of the option picks the mode, not its number: a tail of 0 still streams, and
    // only a command without one shows the state.
    if (command.tail) return stream(target, *command.tail, args);
    return show_state(target, args);
}

}  // namespace cli::commands::logs
