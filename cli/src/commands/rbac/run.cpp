/*
 * Runs one role or member subcommand in a single session: it authenticates, completes missing ids
 * and texts from a prompt or picker, posts the request and prints the answer. The AuthedContext is
 * shared by reference through all steps, because a request that re-authenticates replaces its
 * client and token for those that follow; its workspace_id is not replaced. Ids are resolved
 * before the request body is built, and the pickers' own list requests run in the same session.
 * Lists print rows made here, while changes leave the table to output_support.
 */
#include "commands/rbac/run.hpp"

#include <type_traits>
#include <utility>

#include "client_error.hpp"
#include "commands/auth_utils.hpp"
#include "commands/output_support.hpp"
#include "commands/workspace.hpp"
#include "output/output.hpp"
#include "sys/console.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::rbac {

namespace {

using ::cli::config::CliConfig;

using json::array_member;
using json::string_member;

std::vector<std::string> labels_of(const std::vector<interactive::PickerItem>& items) {
    std::vector<std::string> labels;
    labels.reserve(items.size());
    for (const auto& item : items) labels.push_back(item.label);
    return labels;
}

using auth_utils::AuthedContext;

// Every request of the command goes out with the session's client and
// token, and a re-authentication replaces both for all later ones.
CliResult<JsonValue> rbac_post(const CliArgs& args, CliConfig& config, AuthedContext& s, const std::string& path,
                               const JsonValue& body, const std::string& permission) {
    return auth_utils::post_with_reauth(args, config, std::nullopt, s.client, s.access_token, path, body, permission);
}

JsonValue workspace_body(const std::string& workspace_id) {
    JsonValue body = JsonValue::object();
    body["workspace_id"] = workspace_id;
    return body;
}

// What one picker needs: the list request with its permission, and the texts for the ways to end
// without a choice. `missing` is the usage error when there is no console to ask on, `no_items` is
// for a response without an "items" array, `empty` for an array of length zero.
struct Picker {
    const char* path;
    const char* permission;
    const char* missing;
    const char* no_items;
    const char* empty;
    const char* prompt;
};

constexpr Picker kMemberPicker{"/members/list", "members.write", "user id is required; provide --user-id",
                               "members list returned no items", "no members found in this workspace",
                               "Select member"};
constexpr Picker kRolePicker{"/roles/list", "roles.read", "role id is required; provide --role-id",
                             "roles list returned no items", "no roles found in this workspace", "Select role"};

// Returns an id by the shortest way open: a non-blank option is trimmed and used with no request;
// otherwise a console is required, the list is fetched and the user chooses. `build` turns the
// response into a pair of the choices and the index selected at first.
template <class Build>
CliResult<std::string> pick(const Picker& picker, const std::optional<std::string>& value, client::ApiClient& client,
                            std::string& token, const std::string& workspace_id, const CliArgs& args,
                            CliConfig& config, Build build) {
    if (auto given = sys::trimmed_nonblank(value)) return *given;
    // Tested before the list request, so a script without the option gets a usage error and no
    // traffic for the list.
    if (!sys::stdin_is_tty()) return CliError::usage(picker.missing);
    OLVY_TRY_ASSIGN(JsonValue listed, auth_utils::post_with_reauth(args, config, std::nullopt, client, token,
                                                                   picker.path, workspace_body(workspace_id),
                                                                   picker.permission));
    const JsonValue* items = array_member(listed, "items");
    if (items == nullptr) return CliError(picker.no_items);
    if (items->empty()) return CliError(picker.empty);
    auto [choices, initial] = build(listed);
    OLVY_TRY_ASSIGN(std::optional<size_t> picked, sys::console::fuzzy_select(picker.prompt, labels_of(choices),
                                                                             initial, sys::console::Theme::Colored));
    if (!picked) return CliError("cancelled");
    // The index counts the built choices, not the response's elements, since `build` may have
    // skipped some.
    return choices[*picked].id;
}

// List subcommands: the count, then three rows per element.
Status print_list(const CliArgs& args, const char* path, const JsonValue& body,
                  const std::vector<std::pair<std::string, std::string>>& columns) {
    output::Rows rows;
    const JsonValue* items = array_member(body, "items");
    // A missing array counts as 0 and leaves this row alone. Two roles with three columns give 1 +
    // 2 * 3 = 7 rows.
    rows.emplace_back("items_count", std::to_string(items ? items->size() : 0));
    if (items) {
        for (const auto& element : *items)
            for (const auto& [label, key] : columns)
                rows.emplace_back(label, workspace::field_value(element, {key}));
    }
    // Here the JSON payload wraps the body together with its path; print_changed lets the JSON
    // modes print the bare body.
    return output::print_payload(args.output, rows, JsonValue{{"path", path}, {"response", body}});
}

Status print_changed(const CliArgs& args, const char* path, const JsonValue& body, const char* status_word) {
    JsonValue payload = {{"path", path}, {"response", body}};
    // No rows of its own: the table is filled from the response, and the status word appears only
    // if the response holds no scalar `status` within the search's reach.
    return output_support::print_response_table(args.output, payload, body, {}, std::string(status_word));
}

Status run_roles_list(const CliArgs& args, CliConfig& config, AuthedContext& s) {
    OLVY_TRY_ASSIGN(JsonValue body,
                    rbac_post(args, config, s, "/roles/list", workspace_body(s.workspace_id), "roles.read"));
    return print_list(args, "/roles/list", body,
                      {{"role_code", "role_code"}, {"role_id", "role_id"}, {"role_name", "role_name"}});
}

Status run_roles_permissions_list(const CliArgs& args, CliConfig& config, AuthedContext& s,
                                  const RolesPermissionsList& cmd) {
    OLVY_TRY_ASSIGN(std::string role_id,
                    resolve_role_id(cmd.role_id, s.client, s.access_token, s.workspace_id, args, config));
    JsonValue request = workspace_body(s.workspace_id);
    request["role_id"] = role_id;
    OLVY_TRY_ASSIGN(JsonValue body, rbac_post(args, config, s, "/roles/permissions/list", request, "roles.read"));
    return print_list(args, "/roles/permissions/list", body,
                      {{"role_name", "role_name"}, {"role_id", "role_id"}, {"permission_key", "permission_key"}});
}

Status run_roles_create(const CliArgs& args, CliConfig& config, AuthedContext& s, const RolesCreate& cmd) {
    OLVY_TRY_ASSIGN(std::string name,
                    interactive::required_text(cmd.role_name, "Role name  (name of the new role in this workspace):",
                                               "role name is required; provide --role-name"));
    JsonValue request = workspace_body(s.workspace_id);
    request["role_name"] = name;
    OLVY_TRY_ASSIGN(JsonValue body, rbac_post(args, config, s, "/roles/create", request, "roles.write"));
    return print_changed(args, "/roles/create", body, "created");
}

Status run_roles_permissions_replace(const CliArgs& args, CliConfig& config, AuthedContext& s,
                                     const RolesPermissionsReplace& cmd) {
    const char* missing = "at least one permission is required; provide --permission";
    std::vector<std::string> permissions = cmd.permissions;
    if (permissions.empty()) {
        OLVY_TRY_ASSIGN(std::string answer,
                        interactive::required_text(
                            std::nullopt, "Permissions  (comma-separated permission keys for this role):", missing));
        permissions = split_permissions(answer);
        // Sending an empty list would strip the role without a question.
        if (permissions.empty()) return CliError::usage(missing);
    }
    OLVY_TRY_ASSIGN(std::string role_id, interactive::required_text(
                                             cmd.role_id, "Role ID  (identifier of the role to update permissions for):",
                                             "role id is required; provide --role-id"));
    // This body carries no workspace_id, unlike the other POST bodies here; the role id alone
    // names the target.
    JsonValue request = JsonValue::object();
    request["permissions"] = permissions;
    request["role_id"] = role_id;
    OLVY_TRY_ASSIGN(JsonValue body, rbac_post(args, config, s, "/roles/permissions/replace", request, "roles.write"));
    return print_changed(args, "/roles/permissions/replace", body, "updated");
}

Status run_members_list(const CliArgs& args, CliConfig& config, AuthedContext& s) {
    OLVY_TRY_ASSIGN(JsonValue body,
                    rbac_post(args, config, s, "/members/list", workspace_body(s.workspace_id), "members.write"));
    // The `status` label is read from `membership_status`, not from a member of its own name.
    return print_list(args, "/members/list", body,
                      {{"user_id", "user_id"}, {"role_name", "role_name"}, {"status", "membership_status"}});
}

// What the role grants, on standard error; never fails the assignment.
void preview_grants(const CliArgs& args, CliConfig& config, AuthedContext& s, const std::string& role_id) {
    JsonValue request = workspace_body(s.workspace_id);
    request["role_id"] = role_id;
    // Goes through rbac_post, so even this optional request may renew the session; its error is
    // dropped and the assignment goes on.
    auto listed = rbac_post(args, config, s, "/roles/permissions/list", request, "roles.read");
    if (!listed) return;
    const JsonValue* items = array_member(*listed, "items");
    if (items == nullptr) return;
    std::string keys;
    for (const auto& element : *items) {
        auto key = string_member(element, "permission_key");
        if (!key) continue;
        // The separator comes before each key but the first, so skipped elements leave no stray
        // commas: keys a and b give "a, b".
        if (!keys.empty()) keys += ", ";
        keys += *key;
    }
    if (keys.empty()) return;
    // Written to standard error so that standard output holds the result alone. Role id and keys
    // come from outside, hence the cleaning of the whole line.
    sys::write_stderr(sys::clean_platform_text("Role " + role_id + " grants: " + keys) + "\n");
}

Status run_members_assign_role(const CliArgs& args, CliConfig& config, AuthedContext& s, const MembersAssignRole& cmd) {
    OLVY_TRY_ASSIGN(std::string user_id, resolve_member_id(cmd.user_id, s.client, s.access_token, s.workspace_id, args,
                                                           config, std::nullopt));
    OLVY_TRY_ASSIGN(std::string role_id,
                    resolve_role_id(cmd.role_id, s.client, s.access_token, s.workspace_id, args, config));
    // Needs the resolved role id and comes before the POST, so the grants are shown ahead of the
    // change.
    preview_grants(args, config, s, role_id);
    JsonValue request = workspace_body(s.workspace_id);
    request["role_id"] = role_id;
    request["user_id"] = user_id;
    OLVY_TRY_ASSIGN(JsonValue body, rbac_post(args, config, s, "/members/assign-role", request, "members.write"));
    return print_changed(args, "/members/assign-role", body, "assigned");
}

// GET "/me" with the same single re-authentication as the POSTs.
CliResult<JsonValue> identity(const CliArgs& args, CliConfig& config, AuthedContext& s) {
    auto first = s.client.get("/me", s.access_token);
    if (first) return first;
    const auto* http = first.error().http_error();
    // Only a 401 is retried. A failure without an HTTP answer, or with another status, goes back
    // unchanged.
    if (http == nullptr || http->status != 401) return first;
    OLVY_TRY_ASSIGN(AuthedContext fresh, auth_utils::authed_client(args, config));
    // Client and token are replaced together, since later requests read both from `s`.
    // workspace_id is kept, so the command stays in the workspace it began with.
    s.client = std::move(fresh.client);
    s.access_token = std::move(fresh.access_token);
    return s.client.get("/me", s.access_token);
}

Status run_check(const CliArgs& args, CliConfig& config, AuthedContext& s, const Check& cmd) {
    // Asked even when --user-id is given, so a failing "/me" ends the check in either case.
    OLVY_TRY_ASSIGN(JsonValue me, identity(args, config, s));
    std::optional<std::string> current;
    // Only a "jwt" principal's id is taken as a user id. For another type, or a missing one,
    // `current` stays empty and the picker marks nobody.
    if (string_member(me, "principal_type") == std::optional<std::string>("jwt"))
        current = string_member(me, "principal_id");
    OLVY_TRY_ASSIGN(std::string user_id,
                    resolve_member_id(cmd.user_id, s.client, s.access_token, s.workspace_id, args, config, current));
    OLVY_TRY_ASSIGN(std::string permission,
                    interactive::required_text(cmd.permission,
                                               "Permission  (permission key to evaluate, for example apps.read):",
                                               "permission is required; provide --permission"));
    JsonValue request = workspace_body(s.workspace_id);
    request["permission"] = permission;
    request["user_id"] = user_id;
    OLVY_TRY_ASSIGN(JsonValue body, rbac_post(args, config, s, "/roles/check", request, "roles.read"));
    // "-" stands for an answer without a boolean `allowed`, so an unclear reply is not shown as a
    // refusal. A refusal itself is a printed result, not an error of the command.
    std::string allowed = "-";
    if (body.is_object()) {
        auto it = body.find("allowed");
        if (it != body.end() && it->is_boolean()) allowed = it->get<bool>() ? "true" : "false";
    }
    output::Rows rows = {{"user_id", user_id}, {"permission", permission}, {"allowed", allowed}};
    return output::print_payload(args.output, rows, JsonValue{{"path", "/roles/check"}, {"response", body}});
}

}  // namespace

// Elements keep the response's order. Without a string `user_id` an element is skipped, as there
// would be nothing to return for it; a missing role only changes the label.
std::vector<interactive::PickerItem> member_items(const JsonValue& response,
                                                  const std::optional<std::string>& current_user) {
    std::vector<interactive::PickerItem> out;
    const JsonValue* items = array_member(response, "items");
    if (items == nullptr) return out;
    for (const auto& element : *items) {
        auto user = string_member(element, "user_id");
        if (!user) continue;
        // User u1 with role admin becomes "u1  [admin]", without a role "u1  [no role]".
        std::string label = *user + "  [" + string_member(element, "role_name").value_or("no role") + "]";
        if (current_user && *current_user == *user) label += "  (you)";
        out.push_back({std::move(label), *user});
    }
    return out;
}

std::vector<interactive::PickerItem> role_items(const JsonValue& response) {
    std::vector<interactive::PickerItem> out;
    const JsonValue* items = array_member(response, "items");
    if (items == nullptr) return out;
    for (const auto& element : *items) {
        auto id = string_member(element, "role_id");
        if (!id) continue;
        // An unnamed role shows its id twice: "r1  (r1)".
        out.push_back({string_member(element, "role_name").value_or(*id) + "  (" + *id + ")", *id});
    }
    return out;
}

// The result is an index into `items` as passed. 0 also covers a current user who is not in the
// list.
size_t member_preselection(const std::vector<interactive::PickerItem>& items,
                           const std::optional<std::string>& current_user) {
    if (current_user) {
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].id == *current_user) return i;
    }
    return 0;
}

CliResult<std::string> resolve_member_id(const std::optional<std::string>& user_id, client::ApiClient& client,
                                         std::string& token, const std::string& workspace_id, const CliArgs& args,
                                         CliConfig& config, const std::optional<std::string>& current_user) {
    return pick(kMemberPicker, user_id, client, token, workspace_id, args, config, [&](const JsonValue& listed) {
        auto items = member_items(listed, current_user);
        // Computed before `items` is moved into the pair, and from the choices rather than the
        // response. If the response holds an element without an id, then u1 and u2, a current user
        // u2 gives 1, not 2.
        size_t initial = member_preselection(items, current_user);
        return std::make_pair(std::move(items), initial);
    });
}

CliResult<std::string> resolve_role_id(const std::optional<std::string>& role_id, client::ApiClient& client,
                                       std::string& token, const std::string& workspace_id, const CliArgs& args,
                                       CliConfig& config) {
    return pick(kRolePicker, role_id, client, token, workspace_id, args, config, [](const JsonValue& listed) {
        return std::make_pair(role_items(listed), size_t{0});
    });
}

// Walks from comma to comma. For "a, ,b" the first piece is "a" and `start` becomes 2, the second
// is a blank that trims to nothing and is dropped, and the third runs from 4 to the end, giving
// {"a", "b"}.
std::vector<std::string> split_permissions(const std::string& answer) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t comma = answer.find(',', start);
        std::string piece = sys::trim(std::string_view(answer).substr(start, comma == std::string::npos
                                                                                 ? std::string::npos
                                                                                 : comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        // After a trailing comma `start` equals the length; substr accepts that and gives an empty
        // piece, so "a," ends with {"a"}.
        start = comma + 1;
    }
    return out;
}

Status run(const RbacCommand& command, const CliArgs& args, CliConfig& config) {
    // The session comes first, so a failed authentication is reported before a subcommand checks
    // its own options. `s` lives until the visit returns, and the subcommands change it through
    // references.
    OLVY_TRY_ASSIGN(AuthedContext s, auth_utils::authed_client(args, config, {.pick_workspace = true}));
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            // The branches are resolved at compile time. The last one takes what is left, so a new
            // subcommand without a branch arrives at run_check and fails to compile unless it
            // converts to Check.
            if constexpr (std::is_same_v<T, RolesList>)
                return run_roles_list(args, config, s);
            else if constexpr (std::is_same_v<T, RolesPermissionsList>)
                return run_roles_permissions_list(args, config, s, sub);
            else if constexpr (std::is_same_v<T, RolesCreate>)
                return run_roles_create(args, config, s, sub);
            else if constexpr (std::is_same_v<T, RolesPermissionsReplace>)
                return run_roles_permissions_replace(args, config, s, sub);
            else if constexpr (std::is_same_v<T, MembersList>)
                return run_members_list(args, config, s);
            else if constexpr (std::is_same_v<T, MembersAssignRole>)
                return run_members_assign_role(args, config, s, sub);
            else
                return run_check(args, config, s, sub);
        },
        command.subcommand);
}

}  // namespace cli::commands::rbac
