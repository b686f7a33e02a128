/*
 * Carries out the `addons` subcommands: one session and its workspace are settled per run, then a
 * std::visit over the parsed subcommand chooses the run_one overload, which hands over to the
 * worker for it. Workers that act on one existing add-on first turn what the user gave into an id,
 * by direct use, a lookup by code or a picker, then post a JSON body and print the outcome.
 * Opening the hosted studio has its own path, which settles workspace and app again and then
 * chooses among the app's database add-ons. Failures and cancellations travel back through
 * CliResult and Status, so a step that fails keeps the later requests from being sent. The
 * functions outside the unnamed namespace take client, token and workspace as plain arguments, not
 * a session.
 */
#include "commands/addons/run.hpp"

#include <utility>

#include "commands/addons/apply.hpp"
#include "commands/auth_utils.hpp"
#include "commands/interactive.hpp"
#include "commands/permission_hints.hpp"
#include "output/output.hpp"
#include "project_toml.hpp"
#include "sys/console.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::addons {

namespace {

// These names are handed to with_required_permission beside the result; they are not part of the
// request itself.
constexpr const char* kRead = "addons.read";
constexpr const char* kWrite = "addons.write";
// Names two permissions because run_open reads the add-on list before it asks for a studio
// session.
constexpr const char* kStudioPermission = "db.studio.open (also requires addons.read)";
constexpr const char* kCancelled = "addon delete cancelled";
// The lookups ask for a single page from offset 0, so an add-on beyond this many entries is not
// found by code and does not appear in a picker.
constexpr int kPageLimit = 500;

// The session with the workspace picked once for the run.
using auth_utils::AuthedContext;

using json::or_null;

using json::array_member;
using json::member;
using json::member_or;
using json::string_member;

// Strict on purpose of display: a missing flag, the text "true" or the number 1 all count as not
// ready.
bool ready_is_true(const JsonValue& runtime) {
    const JsonValue* ready = member(runtime, "ready");
    return ready && ready->is_boolean() && ready->get<bool>();
}

// Takes only the token and client from the session. The workspace must already be in `body`, which
// is what lets run_open name a different one than the session's.
CliResult<JsonValue> post(const AuthedContext& s, const char* path, const JsonValue& body, const char* permission) {
    return permission_hints::with_required_permission(s.client.post_json(path, body, s.access_token), permission);
}

// The payload carries the response whole beside the path, so fields that get no row are still in
// it.
Status print(const CliArgs& args, const char* path, const output::Rows& rows, const JsonValue& response) {
    return output::print_payload(args.output, rows, JsonValue{{"path", path}, {"response", response}});
}

// The one page that identifier resolution reads; refusals keep their status.
CliResult<JsonValue> list_page(const std::optional<std::string>& app_id, const client::ApiClient& client,
                               const std::string& token, const std::string& workspace_id) {
    // The app id goes through or_null, so the key is in the body even when no app was given.
    JsonValue body = {{"app_id", or_null(app_id)}, {"limit", kPageLimit}, {"offset", 0}, {"workspace_id", workspace_id}};
    return client.post_json("/addons/list", body, token);
}

// The picker's status: the record's own key when it has one.
std::optional<std::string> picker_text(const JsonValue& entry, const char* record_key, const char* entry_key) {
    // Presence decides, not usability: once the record has its own key, the entry's key is not
    // tried. For a flat entry, record and entry are the same object, so {"id": "a1"} is still
    // found through `entry_key`.
    const JsonValue& record = addon_record(entry);
    if (member(record, record_key)) return string_member(record, record_key);
    return string_member(entry, entry_key);
}

// Lists one page, drops entries that are deleted or have no id, and lets the user choose from the
// rest. An absent list, an empty list and a list with nothing left after dropping each give their
// own error.
CliResult<std::string> pick_addon(const std::optional<std::string>& app_id, const client::ApiClient& client,
                                  const std::string& token, const std::string& workspace_id) {
    OLVY_TRY_ASSIGN(JsonValue response, list_page(app_id, client, token, workspace_id));
    const JsonValue* items = array_member(response, "items");
    if (!items) return CliError("addons list returned no items field");
    if (items->empty()) return CliError("no add-ons found in current workspace/app");

    std::vector<std::string> labels;
    std::vector<std::string> ids;
    for (const auto& entry : *items) {
        auto status = picker_text(entry, "addon_status", "status");
        // An entry without a status stays in the list; "Deleted" and "DELETED" are dropped as well
        // as "deleted".
        if (status && sys::ascii_lower(*status) == "deleted") continue;
        auto id = picker_text(entry, "addon_id", "id");
        if (!id) continue;
        const JsonValue& record = addon_record(entry);
        const std::string label = string_member(record, "addon_type").value_or("addon") + " " +
                                  string_member(record, "addon_code").value_or("unknown") + "  app:" +
                                  string_member(record, "app_id").value_or("unknown-app") + "  id:" + *id;
        // Drawn on the operator's terminal: the platform's text without escapes.
        labels.push_back(sys::clean_platform_text(label));
        // Pushed in step with the label, after both `continue` checks, so the picker's index fits
        // both vectors. The id kept here is the unaltered one, since it goes into a request; only
        // the label is cleaned.
        ids.push_back(*id);
    }
    // Keeps the picker from being opened with nothing to choose.
    if (ids.empty()) return CliError("no active add-ons found in current workspace/app");
    OLVY_TRY_ASSIGN(std::optional<size_t> picked,
                    sys::console::fuzzy_select("Select add-on to delete", labels, 0, sys::console::Theme::Colored));
    if (!picked) return CliError(kCancelled);
    return ids[*picked];
}

// ---------------------------------------------------------------- subcommands

Status run_catalog(const CliArgs& args, const AuthedContext& s) {
    OLVY_TRY_ASSIGN(JsonValue response, post(s, "/addons/catalog", {{"workspace_id", s.workspace_id}}, kRead));
    const JsonValue* items = array_member(response, "items");
    // A response without an items array is shown as a count of 0 here, where the id lookups treat
    // it as an error.
    output::Rows rows = {{"count", std::to_string(items ? items->size() : 0)}};
    if (items) {
        for (const auto& item : *items) {
            rows.emplace_back("addon_type", string_member(item, "addon_type").value_or("-"));
            rows.emplace_back("runtime_backend", string_member(item, "runtime_backend").value_or("-"));
        }
    }
    return print(args, "/addons/catalog", rows, response);
}

Status run_contracts(const CliArgs& args, const AuthedContext& s) {
    OLVY_TRY_ASSIGN(JsonValue response,
                    post(s, "/addons/migrations/contracts", {{"workspace_id", s.workspace_id}}, kRead));
    // Only the schema version gets a row; the rest of the response is left to the payload.
    output::Rows rows = {{"migration_schema", string_member(response, "schema_version").value_or("unknown")}};
    return print(args, "/addons/migrations/contracts", rows, response);
}

// Limit and offset are the user's own values, passed on through or_null without a default;
// kPageLimit plays no part here.
Status run_list(const CliArgs& args, const AuthedContext& s, const addons_types::List& cmd) {
    JsonValue body = {{"app_id", or_null(cmd.app_id)},
                      {"limit", or_null(cmd.limit)},
                      {"offset", or_null(cmd.offset)},
                      {"workspace_id", s.workspace_id}};
    OLVY_TRY_ASSIGN(JsonValue response, post(s, "/addons/list", body, kRead));
    const JsonValue* items = array_member(response, "items");
    // Counted in a pass of its own because the ready_count row has to stand before the rows of the
    // items.
    size_t ready = 0;
    if (items)
        for (const auto& item : *items)
            if (const JsonValue* runtime = member(item, "runtime"); runtime && ready_is_true(*runtime)) ++ready;

    output::Rows rows = {{"items_count", std::to_string(items ? items->size() : 0)},
                         {"ready_count", std::to_string(ready)}};
    if (items) {
        for (const auto& item : *items) {
            const JsonValue& addon = addon_record(item);
            const JsonValue* runtime_member = member(item, "runtime");
            // An item without a runtime member serves as its own runtime, in the same way as
            // addon_record treats a flat item as its own record.
            const JsonValue& runtime = runtime_member ? *runtime_member : item;
            const bool is_ready = ready_is_true(runtime);
            // The order of the keys is the order of preference: the prefixed name first, the short
            // one only when the first is absent.
            rows.emplace_back("addon_type", field_value(addon, {"addon_type", "type"}));
            rows.emplace_back("addon_code", field_value(addon, {"addon_code", "code"}));
            rows.emplace_back("addon_id", field_value(addon, {"addon_id", "id"}));
            rows.emplace_back("app_id", field_value(addon, {"app_id"}));
            rows.emplace_back("status", field_value(addon, {"addon_status", "status"}));
            rows.emplace_back("runtime_ready", is_ready ? "true" : "false");
            // Derived from the ready flag alone, so a runtime that reports no flag also reads as
            // "stopped".
            rows.emplace_back("runtime_state", is_ready ? "running" : "stopped");
            rows.emplace_back("runtime_endpoint", runtime_endpoint(runtime));
            rows.emplace_back("runtime_ready_at", string_member(runtime, "ready_at").value_or("n/a"));
        }
    }
    return print(args, "/addons/list", rows, response);
}

// The body shared by show, suspend, resume and delete. It names the session's workspace, the same
// one the id was resolved in.
JsonValue addon_body(const AuthedContext& s, const std::string& addon_id) {
    return {{"addon_id", addon_id}, {"workspace_id", s.workspace_id}};
}

// Callers pass std::nullopt for what their subcommand does not accept: show, suspend and resume
// take only an id, delete also a code or a positional target.
CliResult<std::string> resolve(const AuthedContext& s, const std::optional<std::string>& addon_id,
                               const std::optional<std::string>& addon_code, const std::optional<std::string>& target,
                               const std::optional<std::string>& app_id) {
    return resolve_addon_id_with_select(addon_id, addon_code, target, app_id, s.client, s.access_token, s.workspace_id);
}

// The subcommand's own --app-id, else the global --app.
std::optional<std::string> app_value(const CliArgs& args, const std::optional<std::string>& app_id) {
    // Presence decides: a blank --app-id still wins over a filled --app.
    return app_id ? app_id : args.app;
}

Status run_show(const CliArgs& args, const AuthedContext& s, const addons_types::Show& cmd) {
    // The global --app only narrows the list that the picker reads; it is not sent with the show
    // request.
    OLVY_TRY_ASSIGN(std::string id, resolve(s, cmd.addon_id, std::nullopt, std::nullopt, args.app));
    return run_json_rpc(args.output, s.client, "/addons/show", addon_body(s, id), s.access_token, kRead);
}

Status run_create(const CliArgs& args, const AuthedContext& s, const addons_types::Create& cmd) {
    OLVY_TRY_ASSIGN(std::string app_id, interactive::required_app_id_with_select(
                                            app_value(args, cmd.app_id), "App ID  (the app to attach this add-on to):",
                                            "app id is required; provide --app-id or set `app` in olvy.toml", &s.client,
                                            s.access_token, s.workspace_id));
    // There is no picker for the type, so leaving it out is a usage error on a terminal too. The
    // check stands before the dereference below, which needs a value.
    if (!cmd.addon_type)
        return CliError::usage("addon type is required; provide --addon-type postgres|mysql|mongodb|redis|minio");
    JsonValue body = {{"addon_type", addons_types::addon_type_name(*cmd.addon_type)},
                      {"app_id", app_id},
                      {"secret_key", or_null(cmd.secret_key)},
                      {"secret_value", or_null(cmd.secret_value)},
                      {"workspace_id", s.workspace_id}};
    return run_json_rpc(args.output, s.client, "/addons/create", body, s.access_token, kWrite);
}

// Suspend and resume differ only in `path`, which selects the request and also labels the printed
// payload. The status row comes from the top level of the response through field_str and is "-"
// when there is none.
Status run_switch(const CliArgs& args, const AuthedContext& s, const std::optional<std::string>& addon_id,
                  const std::optional<std::string>& app_id, const char* path) {
    OLVY_TRY_ASSIGN(std::string id, resolve(s, addon_id, std::nullopt, std::nullopt, app_value(args, app_id)));
    OLVY_TRY_ASSIGN(JsonValue response, post(s, path, addon_body(s, id), kWrite));
    return print(args, path, {{"addon_id", id}, {"status", field_str(response)}}, response);
}

Status run_delete(const CliArgs& args, const AuthedContext& s, const addons_types::Delete& cmd) {
    // Resolved before the confirmation so that the warning can name the exact id, even when the
    // user gave a code or picked from the list.
    OLVY_TRY_ASSIGN(std::string id, resolve(s, cmd.addon_id, cmd.addon_code, cmd.target, app_value(args, cmd.app_id)));
    // Has to stay between resolving and posting: up to here the add-on has only been looked up,
    // and a refusal returns before the delete request is sent.
    OLVY_TRY(confirm_addon_delete(args.yes, id));
    return run_json_rpc(args.output, s.client, "/addons/delete", addon_body(s, id), s.access_token, kWrite);
}

Status run_open(const CliArgs& args, const AuthedContext& s, const addons_types::Open& cmd) {
    if (!cmd.db) return CliError("unsupported open target; use `olvy addons open --db`");
    // Here alone a non-blank --workspace names the workspace of the bodies.
    std::optional<std::string> workspace = sys::trimmed_nonblank(args.workspace);
    // The order is --workspace, then the current directory's project file, then the profile or a
    // picker. A blank --workspace counts as absent, so it does not hide the project file's value.
    if (!workspace) workspace = project_toml::workspace_from_current_dir();
    if (!workspace) {
        OLVY_TRY_ASSIGN(std::string picked, interactive::required_workspace_with_select_override(
                                                s.profile_name, s.profile, s.client, s.access_token, std::nullopt));
        workspace = std::move(picked);
    }
    // Uses the workspace settled above, not the session's, so that the app, the list and the
    // studio session all belong to the same one.
    OLVY_TRY_ASSIGN(std::string app_id, resolve_app_id_for_open(args, s.profile, s.client, s.access_token, *workspace));
    JsonValue list_body = {{"app_id", app_id}, {"limit", kPageLimit}, {"offset", 0}, {"workspace_id", *workspace}};
    OLVY_TRY_ASSIGN(JsonValue listed, post(s, "/addons/list", list_body, kRead));
    std::optional<std::string> type_name;
    if (cmd.addon_type) type_name = addons_types::db_addon_type_name(*cmd.addon_type);
    // member may give a null pointer here; select_db_addon accepts that and turns it into an
    // error.
    OLVY_TRY_ASSIGN(SelectedDbAddon chosen, select_db_addon(member(listed, "items"), cmd.addon_id, type_name));

    // Id and type both come from the chosen list entry, so the type is filled even when the user
    // gave no --addon-type.
    JsonValue body = {{"addon_id", chosen.addon_id},
                      {"addon_type", chosen.addon_type},
                      {"app_id", app_id},
                      {"workspace_id", *workspace}};
    OLVY_TRY_ASSIGN(JsonValue response, post(s, "/addons/studio/session", body, kStudioPermission));
    sys::write_stderr("Studio session created for addon `" + sys::clean_platform_text(chosen.addon_code) +
                      "` (type: " + sys::clean_platform_text(chosen.addon_type) + ").\n");
    sys::write_stderr("Connection details and the session link have been sent to your email. Check your inbox.\n");
    output::Rows rows = {{"addon_id", chosen.addon_id},
                         {"addon_type", chosen.addon_type},
                         {"session_id", string_member(response, "session_id").value_or("-")},
                         {"status", "session_created"},
                         {"next_step", "check your email for the connection link"}};
    // Unlike the other subcommands, this one puts an empty object in place of the response. Of
    // what the platform returned for the session, only session_id is printed, so keep further
    // fields out of the output unless they are meant to be seen.
    JsonValue payload = {
        {"path", "/addons/studio/session"}, {"request", body}, {"response", JsonValue::object()}};
    return output::print_payload(args.output, rows, payload);
}

// One overload per subcommand.
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Catalog&) {
    return run_catalog(args, s);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::MigrationsContracts&) {
    return run_contracts(args, s);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::List& cmd) {
    return run_list(args, s, cmd);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Show& cmd) {
    return run_show(args, s, cmd);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Create& cmd) {
    return run_create(args, s, cmd);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Apply& cmd) {
    // The global --app is apply's own business, not added here.
    return addons_apply::run_apply(args, s.client, s.access_token, s.workspace_id, cmd.app_id, cmd.addon_type,
                                   cmd.secret_key, cmd.secret_value, cmd.no_persist);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Suspend& cmd) {
    return run_switch(args, s, cmd.addon_id, cmd.app_id, "/addons/suspend");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Resume& cmd) {
    return run_switch(args, s, cmd.addon_id, cmd.app_id, "/addons/resume");
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Delete& cmd) {
    return run_delete(args, s, cmd);
}
Status run_one(const CliArgs& args, const AuthedContext& s, const addons_types::Open& cmd) {
    return run_open(args, s, cmd);
}

// A usable text member of a record for the database selection: trimmed,
// non-blank; a present first key decides even when it is unusable.
std::optional<std::string> db_field(const JsonValue& record, const char* key, const char* alternative) {
    return sys::trimmed_nonblank(json::string_value(member_or(record, key, alternative)));
}

// Narrower than the types create accepts: minio is left out, so it is not offered for the studio.
// The comparison is exact, so "Postgres" does not count.
bool is_db_type(const std::string& type) {
    return type == "postgres" || type == "mysql" || type == "mongodb" || type == "redis";
}

}  // namespace

// Handles both shapes, {"addon": {...}} and a flat record. The result refers into `item`, so the
// JSON must outlive it; do not pass a temporary and keep the reference.
const JsonValue& addon_record(const JsonValue& item) {
    const JsonValue* addon = member(item, "addon");
    return addon ? *addon : item;
}

// Looks only at the object it is given and does not descend into an "addon" member. For example
// {"status": "suspended"} gives "suspended", and an object with neither key gives "-".
std::string field_str(const JsonValue& item) {
    if (auto status = string_member(item, "addon_status")) return *status;
    return string_member(item, "status").value_or("-");
}

// Keys are tried in order, but the first one present settles the result: {"addon_code": [],
// "code": "x"} gives "unknown", not "x". Numbers and booleans are written as JSON, so 7 becomes
// "7".
std::string field_value(const JsonValue& item, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const JsonValue* value = member(item, key.c_str());
        if (!value) continue;
        if (value->is_string()) return value->get<std::string>();
        if (value->is_number() || value->is_boolean()) return sys::dump_json(*value);
        return "unknown";
    }
    return "unknown";
}

std::string runtime_endpoint(const JsonValue& runtime) {
    const JsonValue* found = member(runtime, "allocation");
    // A null stands in for a missing allocation, so the lookups below find nothing and the
    // function ends at "n/a" without a separate branch.
    const JsonValue allocation = found ? *found : JsonValue(nullptr);
    if (auto endpoint = string_member(allocation, "endpoint"); endpoint && !sys::is_blank(*endpoint))
        return sys::trim(*endpoint);

    auto host = string_member(allocation, "host");
    if (!host || sys::is_blank(*host)) return "n/a";
    std::string scheme;
    // A scheme that is given outright wins over the one derived from the engine.
    if (auto given = string_member(allocation, "scheme"); given && !sys::is_blank(*given)) {
        scheme = sys::trim(*given);
    } else {
        const std::string engine = string_member(allocation, "engine").value_or("");
        if (engine == "postgres") scheme = "postgresql";
        else if (engine == "minio") scheme = "http";
        else if (engine == "mysql" || engine == "mongodb" || engine == "redis") scheme = engine;
        else scheme = "tcp";
    }
    std::string out = scheme + "://" + sys::trim(*host);
    if (const JsonValue* port = member(allocation, "port")) {
        if (port->is_number_unsigned()) out += ":" + std::to_string(port->get<std::uint64_t>());
        else if (port->is_number_integer() && port->get<std::int64_t>() >= 0)
            out += ":" + std::to_string(port->get<std::int64_t>());
    }
    return out;
}

// Serves show, create and delete, whose responses may be nested or flat. Only known fields that
// are present become rows, so one function fits all three; the payload holds the full response.
Status run_json_rpc(OutputMode mode, const client::ApiClient& client, const std::string& path, const JsonValue& body,
                    const std::string& token, const std::string& permission) {
    OLVY_TRY_ASSIGN(JsonValue response,
                    permission_hints::with_required_permission(client.post_json(path, body, token), permission));
    const JsonValue& record = addon_record(response);
    output::Rows rows;
    if (auto id = string_member(record, "addon_id")) rows.emplace_back("addon_id", *id);
    if (auto code = string_member(record, "addon_code")) rows.emplace_back("addon_code", *code);
    if (auto status = string_member(record, "addon_status")) rows.emplace_back("status", *status);
    // Read from the outer response, not from `record`: in the nested shape the runtime stands
    // beside "addon", not inside it.
    if (const JsonValue* runtime = member(response, "runtime"); runtime && runtime->is_object()) {
        if (const JsonValue* ready = member(*runtime, "ready"); ready && ready->is_boolean())
            rows.emplace_back("runtime_ready", ready->get<bool>() ? "true" : "false");
        if (auto at = string_member(*runtime, "ready_at")) rows.emplace_back("runtime_ready_at", *at);
    }
    // A successful response with none of the known fields still prints one row.
    if (rows.empty()) rows.emplace_back("status", "ok");
    return output::print_payload(mode, rows, JsonValue{{"path", path}, {"response", response}});
}

// The first non-blank of id, code and target decides, and the rest are ignored. An explicit id is
// returned trimmed without any request, so a wrong one shows up only when the caller's own request
// is sent; a code costs one list request.
CliResult<std::string> resolve_addon_id_with_select(std::optional<std::string> addon_id,
                                                    std::optional<std::string> addon_code,
                                                    std::optional<std::string> target,
                                                    std::optional<std::string> app_id,
                                                    const client::ApiClient& client, const std::string& token,
                                                    const std::string& workspace_id) {
    if (auto id = sys::trimmed_nonblank(addon_id)) return *id;
    if (auto code = sys::trimmed_nonblank(addon_code))
        return resolve_addon_id_by_code(*code, std::move(app_id), client, token, workspace_id);
    if (auto named = sys::trimmed_nonblank(target)) {
        // A prefix test, and a case-sensitive one: "ADD-7" is looked up as a code, while "add-7"
        // is taken as an id.
        if (named->rfind("ADD-", 0) == 0)
            return resolve_addon_id_by_code(*named, std::move(app_id), client, token, workspace_id);
        return *named;
    }
    // Must come before the picker, which needs someone at the terminal to answer; a script gets a
    // usage error instead.
    if (!sys::stdin_is_tty())
        return CliError::usage("addon identifier is required; provide --addon-id, --addon-code, or positional target");
    return pick_addon(app_id, client, token, workspace_id);
}

// Searches the single page from list_page and lets the first match decide. A match without a
// usable id ends in an error at once and later entries are not tried.
CliResult<std::string> resolve_addon_id_by_code(const std::string& code, std::optional<std::string> app_id,
                                                const client::ApiClient& client, const std::string& token,
                                                const std::string& workspace_id) {
    OLVY_TRY_ASSIGN(JsonValue response, list_page(app_id, client, token, workspace_id));
    const std::string wanted = sys::trim(code);
    const JsonValue* items = array_member(response, "items");
    if (!items) return CliError("addons list returned no items field");
    const std::string wanted_folded = sys::ascii_lower(wanted);
    for (const auto& entry : *items) {
        const JsonValue& record = addon_record(entry);
        auto listed = string_member(record, "addon_code");
        // Both sides are trimmed and lower-cased, so "ADD-7" matches a listed " add-7 ". An entry
        // without a code is skipped.
        if (!listed || sys::ascii_lower(sys::trim(*listed)) != wanted_folded) continue;
        auto id = string_member(record, "addon_id");
        if (!id || sys::is_blank(*id)) return CliError("matched addon code has no addon_id");
        return sys::trim(*id);
    }
    return CliError("addon code `" + wanted + "` not found");
}

// Succeeds only after --yes or a yes at the terminal. Without a terminal it fails and does not
// assume consent, so scripts have to pass --yes. Refusing is reported as an error, which is what
// stops run_delete.
Status confirm_addon_delete(bool yes, const std::string& addon_id) {
    if (yes) return ok();
    if (!sys::stdin_is_tty())
        return CliError(
            "addon delete is destructive; re-run with --yes to confirm container/volume/data removal");
    sys::write_stderr("Warning: deleting addon `" + sys::clean_platform_text(addon_id) +
                      "` is destructive and removes runtime container, dedicated volume, and stored addon data.\n");
    sys::write_stderr("Before continuing, make sure you copied/exported any required data (database dump/backup).\n");
    // The `false` is the default answer: destroying the add-on has to be chosen.
    OLVY_TRY_ASSIGN(bool go_on,
                    sys::console::confirm("Continue and destroy this add-on?", false, sys::console::Theme::Colored));
    if (!go_on) return CliError(kCancelled);
    return ok();
}

// The first non-blank source wins: --app, the project file, then the profile. Only when all three
// give nothing is the interactive helper asked, with the workspace that run_open settled.
CliResult<std::string> resolve_app_id_for_open(const CliArgs& args, const cli::config::ProfileConfig& profile,
                                               const client::ApiClient& client, const std::string& token,
                                               const std::string& workspace_id) {
    if (auto app = sys::trimmed_nonblank(args.app)) return *app;
    if (auto app = project_toml::app_from_current_dir()) return *app;
    // The one place the profile's app is ever used.
    if (auto app = sys::trimmed_nonblank(profile.app)) return *app;
    return interactive::required_app_id_with_select(std::nullopt, "App ID  (the app with database add-ons):",
                                                    "app id is required; set `app` in olvy.toml or provide --app",
                                                    &client, token, workspace_id);
}

// Narrows the list in steps: usable database entries, then the wanted id, then the wanted type.
// With one postgres and one redis add-on, type "redis" returns the second without asking, and no
// selector leads to the picker. Given together, both selectors must match the same entry.
CliResult<SelectedDbAddon> select_db_addon(const JsonValue* items, const std::optional<std::string>& addon_id,
                                           const std::optional<std::string>& addon_type) {
    if (!items || !items->is_array()) return CliError("addons list response missing items");
    std::vector<SelectedDbAddon> candidates;
    for (const auto& element : *items) {
        const JsonValue& record = addon_record(element);
        auto id = db_field(record, "addon_id", "id");
        auto type = db_field(record, "addon_type", "type");
        // Entries without an id or type, or with a type the studio does not take, are passed over
        // without an error.
        if (!id || !type || !is_db_type(*type)) continue;
        candidates.push_back({*id, *type, db_field(record, "addon_code", "code").value_or("unknown")});
    }
    // Checked before the selectors are applied, so that an app without database add-ons gets a
    // different message from a selector that matches none of them.
    if (candidates.empty()) return CliError("no DB add-ons found for this app");
    // A blank selector filters nothing. The comparison is exact after trimming the wanted value,
    // so case matters here, unlike in the lookup by code.
    if (auto wanted = sys::trimmed_nonblank(addon_id))
        std::erase_if(candidates, [&](const SelectedDbAddon& c) { return c.addon_id != *wanted; });
    if (auto wanted = sys::trimmed_nonblank(addon_type))
        std::erase_if(candidates, [&](const SelectedDbAddon& c) { return c.addon_type != *wanted; });

    // Stands before the terminal check so that a script succeeds without --addon-id whenever a
    // single candidate is left.
    if (candidates.size() == 1) return candidates.front();
    if (candidates.empty()) return CliError("no DB add-on matched the provided selector");
    if (!sys::stdin_is_tty()) return CliError("multiple DB add-ons matched; provide --addon-id to select one");
    std::vector<std::string> labels;
    for (const auto& c : candidates)
        labels.push_back(sys::clean_platform_text(c.addon_type + " " + c.addon_code + "  id:" + c.addon_id));
    OLVY_TRY_ASSIGN(std::optional<size_t> picked,
                    sys::console::fuzzy_select("Select DB add-on to open in hosted Studio", labels, 0,
                                               sys::console::Theme::Colored));
    if (!picked) return CliError("studio open cancelled");
    // The index is valid because the labels were built one for one from `candidates`, which must
    // not change between that loop and this line.
    return candidates[*picked];
}

Status run(const addons_types::AddonsCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    // apply rewrites ./olvy.toml: one that would be written out of its folder
    // ends the run before anything is asked of the platform.
    if (std::holds_alternative<addons_types::Apply>(command.subcommand))
        OLVY_TRY(project_toml::refuse_link_out_of_folder(addons_apply::project_file_path()));
    // The workspace is picked once per run, before the subcommand's own
    // checks; the global --workspace is no override here (it is the client's
    // header).
    OLVY_TRY_ASSIGN(const AuthedContext session, auth_utils::authed_client(args, config, {.pick_workspace = true}));
    // A new alternative in the subcommand variant needs its own run_one overload, or this call
    // does not compile. Capturing by reference is fine because the visit finishes before `session`
    // goes out of scope.
    return std::visit([&](const auto& cmd) { return run_one(args, session, cmd); }, command.subcommand);
}

}  // namespace cli::commands::addons
