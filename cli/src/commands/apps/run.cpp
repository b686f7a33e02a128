/*
 * Runs the `apps` subcommands against the platform's JSON endpoints. `run` first hands on `use`
 * and `context`, which need no session, then opens one session and lets the variant's type choose
 * a `run_one` overload. Those overloads lead to a few shared helpers that settle the app id, build
 * a body carrying the session's workspace and send it. Requests go out either through `rpc`, which
 * also prints the reply, or through `post`, which returns it to a caller that prints its own rows.
 * A failing step returns its error at once, so later requests are not sent.
 */
#include "commands/apps/run.hpp"

#include <utility>
#include <vector>

#include "commands/apps/support.hpp"
#include "commands/auth_utils.hpp"
#include "commands/deploy_support.hpp"
#include "commands/interactive.hpp"
#include "commands/permission_hints.hpp"
#include "output/output.hpp"
#include "project_toml.hpp"
#include "sys/console.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::apps {

namespace {

// These names go to the permission helpers along with a request; they are not part of its body.
constexpr const char* kReadPermission = "apps.read";
constexpr const char* kWritePermission = "deploy.write";
// How many releases the choice of `release-show` asks for.
constexpr int kReleaseChoiceLimit = 50;

// What every subcommand but `use` and `context` starts from: the session
// and the workspace picked once for the run.
using auth_utils::AuthedContext;

using json::or_null;

using json::array_member;
using json::string_member;

// Settles the app id from the subcommand's own option or whatever `required_app_id` falls back on.
// Callers do this before building their body, so a failure here ends the command before its own
// request is sent.
CliResult<std::string> app_id_of(const CliArgs& args, const AuthedContext& s,
                                 const std::optional<std::string>& app_id) {
    return apps_support::required_app_id(app_id, args, s.client, s.access_token, s.workspace_id);
}

// The smallest body an app request carries, shared by the plain reads, the suspend and resume
// switch and the check before a destroy.
JsonValue app_body(const AuthedContext& s, const std::string& app_id) {
    return {{"app_id", app_id}, {"workspace_id", s.workspace_id}};
}

// Sends the body and prints the reply in one step, for subcommands that need nothing from the
// reply themselves. The permission defaults to reading, so a caller that changes something must
// pass `kWritePermission`, as `run_create` does.
Status rpc(const CliArgs& args, const AuthedContext& s, const char* path, const JsonValue& body,
           const char* permission = kReadPermission) {
    return apps_support::run_json_rpc(args.output, s.client, path, body, s.access_token, permission);
}

// The counterpart of `rpc` for callers that go on working with the reply. The permission has no
// default here, so each caller states which one its request needs.
CliResult<JsonValue> post(const AuthedContext& s, const char* path, const JsonValue& body, const char* permission) {
    return permission_hints::with_required_permission(s.client.post_json(path, body, s.access_token), permission);
}

Status run_list(const CliArgs& args, const AuthedContext& s, const apps_types::List& cmd) {
    // A limit or offset that was not given is sent as null rather than left out or replaced by a
    // number chosen here.
    JsonValue body = {{"limit", or_null(cmd.limit)}, {"offset", or_null(cmd.offset)}, {"workspace_id", s.workspace_id}};
    OLVY_TRY_ASSIGN(JsonValue response, post(s, "/apps/list", body, kReadPermission));
    const JsonValue* items = array_member(response, "items");
    // A reply without an `items` array counts as an empty list, not as an error.
    const size_t count = items ? items->size() : 0;

    // The rows are one flat sequence: the count, then five rows for each app. Two apps give 1 + 2
    // * 5 = 11 rows.
    output::Rows rows = {{"items_count", std::to_string(count)}};
    if (items) {
        for (const auto& item : *items) {
            // Several keys may supply this one row; `slug` is listed ahead of `app_id` and `code`,
            // so the value shown need not come from the member called `app_id`.
            rows.emplace_back("app_id", field_value(item, {"slug", "app_id", "code"}));
            rows.emplace_back("name", field_value(item, {"name"}));
            rows.emplace_back("hostname", field_value(item, {"hostname"}));
            rows.emplace_back("status", field_value(item, {"status", "app_status"}));
            rows.emplace_back("created_at", field_value(item, {"created_at"}));
        }
    }
    // The whole reply goes into the payload, so its members are not limited to the five shown as
    // rows.
    JsonValue payload = {{"path", "/apps/list"}, {"items_count", count}, {"response", response}};
    return output::print_payload(args.output, rows, payload);
}

// Serves the five subcommands that differ only in their path: exists, show, status, metadata and
// the latest release.
Status run_app_read(const CliArgs& args, const AuthedContext& s, const std::optional<std::string>& app_id,
                    const char* path) {
    OLVY_TRY_ASSIGN(std::string id, app_id_of(args, s, app_id));
    return rpc(args, s, path, app_body(s, id));
}

Status run_create(const CliArgs& args, const AuthedContext& s, const apps_types::Create& cmd) {
    // The name is asked for even when the id is given: it is what the
    // operator calls the app, though only the id goes out.
    OLVY_TRY_ASSIGN(std::string name,
                    interactive::required_text(cmd.name, "App name  (used to identify your app on the platform):",
                                               "app name is required; provide --name"));
    // An id that was given is used exactly as typed, even when empty; only an absent one is
    // derived from the name.
    const std::string app_id = cmd.app_id ? *cmd.app_id : interactive::generate_app_id_from_name(name);
    JsonValue body = {{"app_id", app_id},
                      {"expected_version", nullptr},
                      {"idempotency_key", or_null(cmd.idempotency_key)},
                      {"workspace_id", s.workspace_id}};
    // The write permission must be passed explicitly, or a refusal would be explained with the
    // read permission.
    return rpc(args, s, "/apps/create", body, kWritePermission);
}

// Prints the ids that were sent, not ones read back from the reply. The reply itself goes only
// into the payload.
Status print_changed(const CliArgs& args, const AuthedContext& s, const char* path, const std::string& app_id,
                     const JsonValue& response, const std::string& status_word) {
    output::Rows rows = {{"app_id", app_id}, {"workspace_id", s.workspace_id}, {"status", status_word}};
    return output::print_payload(args.output, rows, JsonValue{{"path", path}, {"response", response}});
}

// suspend and resume: the reply's own status when it gives one.
Status run_switch(const CliArgs& args, const AuthedContext& s, const std::optional<std::string>& app_id,
                  const char* path, const char* default_word) {
    OLVY_TRY_ASSIGN(std::string id, app_id_of(args, s, app_id));
    OLVY_TRY_ASSIGN(JsonValue response, post(s, path, app_body(s, id), kWritePermission));
    // Without a status text in the reply, the caller's word is printed: a successful suspend that
    // returns `{}` shows "suspended", a resume "active".
    return print_changed(args, s, path, id, response, string_member(response, "status").value_or(default_word));
}

Status run_destroy(const CliArgs& args, const AuthedContext& s, const apps_types::Destroy& cmd) {
    // Confirmation comes before the app is looked up, so a refusal ends the command before either
    // request below.
    OLVY_TRY(deploy_support::ensure_confirmed(args, "apps destroy"));
    OLVY_TRY_ASSIGN(std::string id, app_id_of(args, s, cmd.app_id));
    // Only a check: a refusal here keeps its own status.
    OLVY_TRY_ASSIGN(JsonValue shown, s.client.post_json("/apps/show", app_body(s, id), s.access_token));
    // A missing status and an empty one both become "unknown", which fails the test below. The
    // destroy request is thus sent only after the platform has reported a status.
    std::string current = string_member(shown, "status").value_or("");
    if (current.empty()) current = "unknown";
    // The comparison is exact: "active", "unknown" and even "Suspended" all stop here. The status
    // is platform text bound for the terminal, so it is cleaned before it joins the message.
    if (current != "suspended")
        return CliError("app `" + id + "` must be suspended before it can be destroyed (current status: " +
                        sys::clean_platform_text(current) +
                        ")\n\nRun: olvy apps suspend --app-id " + id);

    JsonValue body = {{"app_id", id},
                      {"idempotency_key", or_null(cmd.idempotency_key)},
                      {"route_id", or_null(cmd.route_id)},
                      {"workspace_id", s.workspace_id}};
    OLVY_TRY_ASSIGN(JsonValue response, post(s, "/apps/destroy", body, kWritePermission));
    std::optional<std::string> word;
    // The new status is read from the nested `app` object, and `find` needs an object to search.
    // `{"app": {"status": "destroying"}}` prints "destroying"; a status at the top level is
    // ignored and gives "destroyed".
    if (response.is_object()) {
        auto app = response.find("app");
        if (app != response.end()) word = string_member(*app, "status");
    }
    return print_changed(args, s, "/apps/destroy", id, response, word.value_or("destroyed"));
}

// Works for any command record with `app_id`, `limit` and `offset`; here these are the history
// query, the release list and the release history. All of them only read, so the default
// permission of `rpc` applies.
template <class Paged>
Status run_paged(const CliArgs& args, const AuthedContext& s, const Paged& cmd, const char* path) {
    OLVY_TRY_ASSIGN(std::string id, app_id_of(args, s, cmd.app_id));
    JsonValue body = {{"app_id", id},
                      {"limit", or_null(cmd.limit)},
                      {"offset", or_null(cmd.offset)},
                      {"workspace_id", s.workspace_id}};
    return rpc(args, s, path, body);
}

CliResult<std::string> chosen_release(const AuthedContext& s, const std::string& app_id) {
    // Asks for one page from the start and fetches no further ones. With a limit of 50, a release
    // that is not on that page can only be shown by giving `--release-id`.
    JsonValue body = {
        {"app_id", app_id}, {"limit", kReleaseChoiceLimit}, {"offset", 0}, {"workspace_id", s.workspace_id}};
    // Only there to offer a choice: a refusal keeps its own status.
    OLVY_TRY_ASSIGN(JsonValue response, s.client.post_json("/apps/releases/list", body, s.access_token));
    const JsonValue* items = array_member(response, "items");
    // Stops before the picker is drawn, which would otherwise have no line to offer.
    if (!items || items->empty()) return CliError("no releases found for app `" + app_id + "`");

    // One line per item in the reply's order, because the picked position is used below as an
    // index into `items`. Skipping or sorting lines here would return the wrong release.
    std::vector<std::string> lines;
    lines.reserve(items->size());
    // Drawn on the operator's terminal: the platform's text without escapes.
    for (const auto& item : *items) lines.push_back(sys::clean_platform_text(release_line(item)));
    OLVY_TRY_ASSIGN(std::optional<size_t> picked,
                    sys::console::fuzzy_select("Select release", lines, 0, sys::console::Theme::Colored));
    // An empty result means the operator left the picker without choosing; it becomes an error so
    // that no show request follows.
    if (!picked) return CliError("cancelled");
    // The id is taken from the item again, since the drawn line has been cleaned and also holds
    // the revision and state.
    return release_choice((*items)[*picked]);
}

Status run_release_show(const CliArgs& args, const AuthedContext& s, const apps_types::ReleaseShow& cmd) {
    // The app comes first because the list of releases to choose from depends on it.
    OLVY_TRY_ASSIGN(std::string id, app_id_of(args, s, cmd.app_id));
    std::string release_id;
    if (cmd.release_id) {
        release_id = *cmd.release_id;
    } else if (!sys::stdin_is_tty()) {
        // Without a terminal on standard input nobody can pick, so a missing id is a usage error
        // and no list is requested.
        return CliError::usage("release id is required; provide --release-id");
    } else {
        OLVY_TRY_ASSIGN(release_id, chosen_release(s, id));
    }
    JsonValue body = {{"app_id", id}, {"release_id", release_id}, {"workspace_id", s.workspace_id}};
    return rpc(args, s, "/apps/releases/show", body);
}

// One overload per subcommand.
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::List& cmd) {
    return run_list(args, s, cmd);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Exists& cmd) {
    return run_app_read(args, s, cmd.app_id, "/apps/exists");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Show& cmd) {
    return run_app_read(args, s, cmd.app_id, "/apps/show");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Status& cmd) {
    return run_app_read(args, s, cmd.app_id, "/apps/status");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Metadata& cmd) {
    return run_app_read(args, s, cmd.app_id, "/apps/metadata");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Create& cmd) {
    return run_create(args, s, cmd);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Suspend& cmd) {
    // The last argument is only the word printed when the reply has no status of its own; it is
    // not sent.
    return run_switch(args, s, cmd.app_id, "/apps/suspend", "suspended");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Resume& cmd) {
    return run_switch(args, s, cmd.app_id, "/apps/resume", "active");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::Destroy& cmd) {
    return run_destroy(args, s, cmd);
}
// Handed on before a session exists; never reached.
Status run_one(const CliArgs&, const AuthedContext&, const apps_types::Use&) { return ok(); }
Status run_one(const CliArgs&, const AuthedContext&, const apps_types::Context&) { return ok(); }
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::HistoryQuery& cmd) {
    return run_paged(args, s, cmd, "/apps/history/query");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::ReleaseShow& cmd) {
    return run_release_show(args, s, cmd);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::ReleasesList& cmd) {
    return run_paged(args, s, cmd, "/apps/releases/list");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::ReleasesHistory& cmd) {
    return run_paged(args, s, cmd, "/apps/releases/history/query");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const apps_types::ReleaseLatest& cmd) {
    return run_app_read(args, s, cmd.app_id, "/apps/releases/latest");
}

// Handles the three outcomes of `context` without a session. Whatever is neither `ContextUse` nor
// `ContextShow` falls through to the last return, so a further alternative would end up there
// unless it gets its own test.
Status run_context(const apps_types::ContextSubcommand& sub, const CliArgs& args,
                   const cli::config::CliConfig& config) {
    if (const auto* use = std::get_if<apps_types::ContextUse>(&sub))
        return apps_support::context_use(use->workspace_id, use->app_id, args, config);
    if (std::holds_alternative<apps_types::ContextShow>(sub)) {
        // Only the project file: neither the profile nor the global options.
        auto found = config.active_profile_of(args.profile);
        // A failed profile lookup does not end the command: the name falls back to "default" and
        // the project file's values are still printed.
        const std::string profile = found ? found.value().first : std::string("default");
        return apps_support::print_context(args.output, profile, project_toml::workspace_from_current_dir(),
                                           project_toml::app_from_current_dir());
    }
    // Nothing is reset anywhere; the profile is named without a lookup.
    return apps_support::print_context(args.output, config.resolve_profile_name(args.profile), std::nullopt,
                                       std::nullopt);
}

}  // namespace

// Builds the line shown for one release. An id "r1" with sequence 7 and state "live" gives "r1
// rev=7  live"; each part that is missing or of the wrong type shows as "-", so an odd item still
// gets a line.
std::string release_line(const JsonValue& item) {
    std::string sequence = "-";
    // Guards the `find` below, which is meant for objects; other items keep the "-".
    if (item.is_object()) {
        auto it = item.find("release_sequence");
        // Only a whole number that is not negative; 7.0 and "7" do not count.
        if (it != item.end() && it->is_number_unsigned())
            sequence = std::to_string(it->get<std::uint64_t>());
        else if (it != item.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            sequence = std::to_string(it->get<std::int64_t>());
    }
    return release_choice(item) + "  rev=" + sequence + "  " + string_member(item, "release_state").value_or("-");
}

// Supplies both the start of the drawn line and the id returned for the picked item, so the two
// agree apart from the cleaning.
std::string release_choice(const JsonValue& item) { return string_member(item, "release_id").value_or("-"); }

Status run(const apps_types::AppsCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    // These make no request, so they are handed on before any client is built.
    if (const auto* use = std::get_if<apps_types::Use>(&command.command))
        return apps_support::context_use(use->workspace_id, use->app_id, args, config);
    // The outer `command` is the context's own record and the inner one its variant, which
    // `run_context` takes apart.
    if (const auto* context = std::get_if<apps_types::Context>(&command.command))
        return run_context(context->command.command, args, config);

    // The workspace is picked once per run, before anything the subcommand
    // asks for; the global --workspace is no override here (it is the
    // client's header).
    OLVY_TRY_ASSIGN(const AuthedContext session, auth_utils::authed_client(args, config, {.pick_workspace = true}));
    // The visitor must compile for each alternative, which is why `Use` and `Context` have
    // overloads although they were handed on above. A new subcommand needs a `run_one` of its own
    // before this builds.
    return std::visit([&](const auto& cmd) { return run_one(args, session, cmd); }, command.command);
}

}  // namespace cli::commands::apps
