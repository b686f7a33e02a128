/*
 * Runs the `routes` subcommands against the platform's HTTP interface. run() first obtains one
 * authenticated session with its workspace, then hands it to the handler for the chosen
 * subcommand. A handler settles its required values, by option or by prompt, builds a JSON body
 * and normally ends in post_and_print(), which sends it and prints the reply; the effective
 * configuration is fetched with a GET and picks its own table rows. Every fallible step returns at
 * once on an error, so a request goes out after all its inputs are settled.
 */
#include "commands/routes/run.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/auth_utils.hpp"
#include "commands/deploy_support.hpp"
#include "commands/interactive.hpp"
#include "commands/output_support.hpp"
#include "commands/permission_hints.hpp"
#include "json.hpp"
#include "output/output.hpp"
#include "sys/text.hpp"

namespace cli::commands::routes {

namespace {

using Result = ::cli::Status;
using auth_utils::AuthedContext;

// The permission to name when the platform refuses a request. Upsert, delete and decommission pass
// the write one, the other subcommands the read one.
constexpr const char* kRead = "routes.read";
constexpr const char* kWrite = "routes.write";
constexpr const char* kEffectiveConfigPath = "/routes/effective-config";
constexpr std::uint64_t kLimitCap = 500;

constexpr const char* kRouteIdMissing = "route id is required; provide --route-id";
constexpr const char* kAppIdMissing = "app id is required; provide --app-id";

using json::or_null;

// The list requests take 1 to 500 items; an absent limit is left to the platform.
JsonValue clamped_limit(const std::optional<std::uint64_t>& limit) {
    // Absent gives null, 0 becomes 1, 20 stays 20 and 900 becomes 500. An out-of-range limit is
    // adjusted silently, not reported.
    if (!limit) return nullptr;
    return std::clamp<std::uint64_t>(*limit, 1, kLimitCap);
}

// The subcommand's --app-id whenever it was given (blank too), else the
// global --app.
const std::optional<std::string>& app_start(const std::optional<std::string>& own, const CliArgs& args) {
    // The result refers to one of the two arguments and is not a copy, so both must outlive its
    // use.
    return own ? own : args.app;
}

// As typed: the list filters are never prompted for nor read from olvy.toml.
JsonValue app_filter(const std::optional<std::string>& own, const CliArgs& args) {
    return or_null(app_start(own, args));
}

// For the subcommands that cannot go on without an app. The client, token and workspace go along
// for the selection, which is why the session must exist before this is called; app_filter() needs
// none of them.
CliResult<std::string> resolve_app(const std::optional<std::string>& own, const CliArgs& args, const AuthedContext& s,
                                   const char* prompt) {
    return interactive::required_app_id_with_select(app_start(own, args), prompt, kAppIdMissing, &s.client,
                                                    s.access_token, s.workspace_id);
}

// One POST, a refusal naming its permission, then the response table.
Result post_and_print(const AuthedContext& s, const CliArgs& args, const std::string& path, const JsonValue& body,
                      const char* permission, std::optional<std::string> status_word) {
    // A failed request returns from here, so nothing is printed as a response for it.
    OLVY_TRY_ASSIGN(JsonValue response, permission_hints::with_required_permission(
                                            s.client.post_json(path, body, s.access_token), permission));
    JsonValue payload = {{"path", path}, {"response", response}};
    return output_support::print_response_table(args.output, payload, response, {}, status_word);
}

// Asks for the route, the app, the upstream and then the hostname. The request is sent after the
// last answer, so giving up at any prompt changes nothing on the platform.
Result run_upsert(const Upsert& cmd, const CliArgs& args, const AuthedContext& s) {
    // A malformed policy ends the run before anything is asked.
    OLVY_TRY_ASSIGN(routes_policy::RoutePolicyPayload policy, routes_policy::build_route_policy_payload(cmd.policy));
    OLVY_TRY_ASSIGN(std::string route_id, interactive::required_text(
                                              cmd.route_id, "Route ID  (unique identifier for this route):",
                                              kRouteIdMissing));
    OLVY_TRY_ASSIGN(std::string app_id, resolve_app(cmd.app_id, args, s, "App ID  (application this route points to):"));
    OLVY_TRY_ASSIGN(std::string upstream_url,
                    interactive::required_text(cmd.upstream_url,
                                               "Upstream URL  (backend URL this route forwards traffic to):",
                                               "upstream url is required; provide --upstream-url"));
    JsonValue hostnames = JsonValue::array();
    // Hostnames given as options are passed on as typed, in order and with repeats. The prompt is
    // used when there are none, and it yields exactly one.
    if (!cmd.hostnames.empty()) {
        for (const auto& hostname : cmd.hostnames) hostnames.push_back(hostname);
    } else {
        // Nothing was typed that could serve as a starting value, hence the empty optional.
        OLVY_TRY_ASSIGN(std::string hostname,
                        interactive::required_text(std::nullopt,
                                                   "Public hostname  (domain name clients use to reach this route):",
                                                   "at least one hostname is required; provide --hostname"));
        hostnames.push_back(std::move(hostname));
    }

    // Optional keys stay in the body even when their option was not given. Policies left absent by
    // the builder go through or_null like the plain options, while a routing policy that is
    // present but empty goes out as {}.
    JsonValue body = {
        {"app_id", app_id},
        {"domain_policy", or_null(policy.domain_policy)},
        {"expected_version", or_null(cmd.expected_version)},
        {"hostnames", std::move(hostnames)},
        {"idempotency_key", or_null(cmd.idempotency_key)},
        {"middleware_policy", or_null(policy.middleware_policy)},
        {"route_id", route_id},
        {"routing_policy", or_null(policy.routing_policy)},
        {"security_headers", or_null(policy.security_headers)},
        {"strip_prefix", or_null(cmd.strip_prefix)},
        {"tls_policy", or_null(policy.tls_policy)},
        {"upstream_url", upstream_url},
        {"workspace_id", s.workspace_id},
    };
    return post_and_print(s, args, "/routes/upsert", body, kWrite, "updated");
}

Result run_delete(const Delete& cmd, const CliArgs& args, const AuthedContext& s) {
    // Confirmed before the route id is even asked for.
    OLVY_TRY(deploy_support::ensure_confirmed(args, "routes delete"));
    OLVY_TRY_ASSIGN(std::string route_id,
                    interactive::required_text(cmd.route_id, "Route ID  (identifier of the route to delete):",
                                               kRouteIdMissing));
    // The body carries the route id alone; the session's workspace is not part of it.
    return post_and_print(s, args, "/routes/delete", {{"route_id", route_id}}, kWrite, "deleted");
}

Result run_decommission(const Decommission& cmd, const CliArgs& args, const AuthedContext& s) {
    OLVY_TRY_ASSIGN(std::string app_id,
                    resolve_app(cmd.app_id, args, s, "App ID  (application to decommission routes for):"));
    // Comes after the app is settled, the reverse of the order in run_delete(). The route id is
    // optional here and never prompted for, so leaving it out sends the request for the app
    // without naming a route.
    OLVY_TRY(deploy_support::ensure_confirmed(args, "routes decommission"));
    JsonValue body = {{"app_id", app_id}, {"route_id", or_null(cmd.route_id)}, {"workspace_id", s.workspace_id}};
    return post_and_print(s, args, "/routes/decommission", body, kWrite, "decommissioned");
}

// Nothing is prompted for: the app is an optional filter here, not a required value.
Result run_list(const List& cmd, const CliArgs& args, const AuthedContext& s) {
    JsonValue body = {{"app_id", app_filter(cmd.app_id, args)},
                      {"limit", clamped_limit(cmd.limit)},
                      {"offset", or_null(cmd.offset)},
                      {"workspace_id", s.workspace_id}};
    return post_and_print(s, args, "/routes/list", body, kRead, std::nullopt);
}

Result run_status(const Status& cmd, const CliArgs& args, const AuthedContext& s) {
    OLVY_TRY_ASSIGN(std::string route_id,
                    interactive::required_text(cmd.route_id, "Route ID  (identifier of the route to inspect):",
                                               kRouteIdMissing));
    return post_and_print(s, args, "/routes/status", {{"route_id", route_id}}, kRead, std::nullopt);
}

Result run_apply_errors(const ApplyErrors& cmd, const CliArgs& args, const AuthedContext& s) {
    // Sent as given: this limit is not clamped.
    return post_and_print(s, args, "/routes/apply-errors", {{"limit", or_null(cmd.limit)}}, kRead, "applied");
}

// The same filters and limits as run_list(), with the route id as an extra optional filter that is
// passed on as typed.
Result run_history_query(const HistoryQuery& cmd, const CliArgs& args, const AuthedContext& s) {
    JsonValue body = {{"app_id", app_filter(cmd.app_id, args)},
                      {"limit", clamped_limit(cmd.limit)},
                      {"offset", or_null(cmd.offset)},
                      {"route_id", or_null(cmd.route_id)},
                      {"workspace_id", s.workspace_id}};
    return post_and_print(s, args, "/routes/history/query", body, kRead, std::nullopt);
}

using json::member;

// A JSON integer of 0 or more (not 3.0, not -1), as digits.
std::optional<std::string> count_of(const JsonValue* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    // The sign is tested for signed storage alone. An unsigned number above the signed 64-bit
    // range would turn negative when read as std::int64_t (18446744073709551615 would read as -1)
    // and be dropped wrongly.
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
    return sys::dump_json(*value);
}

// Each row depends on its field being there with the expected type. A missing or odd field costs
// its own row and never fails the command, and the rows keep the order in which they are added
// here.
output::Rows effective_config_rows(const JsonValue& response) {
    output::Rows rows;
    if (auto count = count_of(member(response, "route_count"))) rows.emplace_back("route_count", *count);
    // The type is checked before get<bool>(), which would throw on any other kind of value.
    if (const JsonValue* dry_run = member(response, "dry_run"); dry_run && dry_run->is_boolean())
        rows.emplace_back("dry_run", dry_run->get<bool>() ? "true" : "false");
    if (auto fingerprint = json::string_member(response, "fingerprint"); fingerprint && !fingerprint->empty())
        rows.emplace_back("fingerprint", *fingerprint);
    // These counts sit one level down, so "apply" must be an object before its members are looked
    // up. A missing count skips its own row and the loop goes on with the next key.
    if (const JsonValue* apply = member(response, "apply"); apply && apply->is_object()) {
        for (const char* key : {"total_apply_count", "failed_apply_count", "last_apply_duration_ms"})
            if (auto count = count_of(member(*apply, key))) rows.emplace_back(key, *count);
    }
    return rows;
}

// The rows are a selection for the table, while the payload beside them holds the path and the
// whole response. A refusal is reported with the read permission, as in post_and_print(), which
// cannot be used here because it sends a POST.
Result run_effective_config(const CliArgs& args, const AuthedContext& s) {
    OLVY_TRY_ASSIGN(JsonValue response, permission_hints::with_required_permission(
                                            s.client.get(kEffectiveConfigPath, s.access_token), kRead));
    // With no row the table shows nothing at all, not even "✓ Done".
    return output::print_payload(args.output, effective_config_rows(response),
                                 {{"path", kEffectiveConfigPath}, {"response", response}});
}

}  // namespace

Result run(const RoutesCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    // Every subcommand settles the workspace first, also those whose
    // request carries none.
    OLVY_TRY_ASSIGN(
        const AuthedContext session,
        auth_utils::authed_client(args, config, {.token = auth_utils::TokenPolicy::Stored, .pick_workspace = true}));
    // The last branch takes HistoryQuery without testing for it. A subcommand type added to the
    // variant without a branch would reach run_history_query(), which accepts a HistoryQuery, so
    // the omission shows up as a compile error unless the new type converts to it.
    return std::visit(
        [&](const auto& sub) -> Result {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, Upsert>) return run_upsert(sub, args, session);
            else if constexpr (std::is_same_v<T, Delete>) return run_delete(sub, args, session);
            else if constexpr (std::is_same_v<T, Decommission>) return run_decommission(sub, args, session);
            else if constexpr (std::is_same_v<T, List>) return run_list(sub, args, session);
            else if constexpr (std::is_same_v<T, Status>) return run_status(sub, args, session);
            else if constexpr (std::is_same_v<T, ApplyErrors>) return run_apply_errors(sub, args, session);
            else if constexpr (std::is_same_v<T, EffectiveConfig>) return run_effective_config(args, session);
            else return run_history_query(sub, args, session);
        },
        command.command);
}

}  // namespace cli::commands::routes
