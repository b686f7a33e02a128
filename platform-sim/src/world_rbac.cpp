// Roles, their permission keys and the members' role bindings of each
// workspace. A workspace gets an owner and a member role, with its members
// bound to them, the first time its roles or members are asked for.
#include <algorithm>
#include <cctype>

#include "routes.hpp"

namespace platform_sim {

namespace {

// Permission keys are plain strings matched whole by `check`; no key implies another, so the
// owner's list repeats the two keys that members have.
const std::vector<std::string> kOwnerPermissions = {
    "apps.read",  "apps.write",  "logs.read",    "members.read", "members.write",
    "roles.read", "roles.write", "secrets.read", "secrets.write"};
const std::vector<std::string> kMemberPermissions = {"apps.read", "logs.read"};

// One role in the workspace is enough to count as seeded, so the two roles and the bindings have
// to be added in the same call. Bindings are made from `member_ids` as it stands at that moment.
void seed(WorldState& world, const Workspace& workspace) {
    for (const auto& role : world.roles)
        if (role.workspace_id == workspace.id) return;
    // The roles are built first because the bindings below need their ids.
    Role owner{world.new_id("role"), workspace.id, "OWNER", "Owner", kOwnerPermissions};
    Role member{world.new_id("role"), workspace.id, "MEMBER", "Member", kMemberPermissions};
    for (const auto& user_id : workspace.member_ids)
        world.memberships.push_back(
            {workspace.id, user_id, user_id == workspace.owner_user_id ? owner.id : member.id, "active"});
    // Moved only after the loop: moving earlier would leave `owner.id` and `member.id` in an
    // unspecified state while bindings still copy them.
    world.roles.push_back(std::move(owner));
    world.roles.push_back(std::move(member));
}

// The caller's workspace, seeded; else the answer to send.
std::variant<Workspace*, Answer> workspace_of(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    // Seeds only when a workspace was found; a refusal passes through unchanged and creates
    // nothing.
    if (auto* workspace = std::get_if<Workspace*>(&target)) seed(world, **workspace);
    return target;
}

// An empty `workspace_id` means any workspace. Only `permissions_replace` searches that way, and
// it checks membership afterwards; the other callers pass the workspace they resolved. The pointer
// leads to the stored role, so writes through it last.
Role* find_role(WorldState& world, const std::string& workspace_id, const std::string& role_id) {
    for (auto& role : world.roles)
        if (role.id == role_id && (workspace_id.empty() || role.workspace_id == workspace_id)) return &role;
    return nullptr;
}

Membership* find_membership(WorldState& world, const std::string& workspace_id, const std::string& user_id) {
    for (auto& m : world.memberships)
        if (m.workspace_id == workspace_id && m.user_id == user_id) return &m;
    return nullptr;
}

// Because `workspace_of` seeds first, even the first call for a workspace lists its OWNER and
// MEMBER roles.
Answer roles_list(WorldState& world, const Call& call) {
    auto target = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    Json items = Json::array();
    for (const auto& role : world.roles)
        if (role.workspace_id == workspace_id)
            items.push_back({{"role_id", role.id}, {"role_code", role.code}, {"role_name", role.name}});
    return json_reply(200, Json{{"items", items}});
}

// A new role starts with no permissions; they are set through `permissions_replace`, and members
// get the role through `assign_role`.
Answer roles_create(WorldState& world, const Call& call) {
    auto target = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    auto name = nonblank_string(call.body, "role_name");
    if (!name) return error_reply(400, "invalid_request", "`role_name` is required");
    std::string code;
    // Works byte by byte: "Ops team 2" becomes "OPS_TEAM_2". The `unsigned char` matters, since
    // `isalnum` is undefined for negative values. Different names can share a code, such as "a b"
    // and "a-b", so roles are looked up by id and not by code.
    for (unsigned char c : *name) code += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
    Role role{world.new_id("role"), workspace_id, code, *name, {}};
    world.roles.push_back(role);
    return json_reply(200, Json{{"role_id", role.id}, {"role_code", role.code}, {"role_name", role.name},
                                {"workspace_id", workspace_id}});
}

// A missing `role_id`, an unknown one and one from another workspace all get the same 404. A role
// without permissions gives an empty list.
Answer permissions_list(WorldState& world, const Call& call) {
    auto target = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    auto role_id = nonblank_string(call.body, "role_id");
    Role* role = role_id ? find_role(world, std::get<Workspace*>(target)->id, *role_id) : nullptr;
    if (role == nullptr) return error_reply(404, "not_found", "role not found");
    Json items = Json::array();
    for (const auto& key : role->permissions)
        items.push_back({{"role_id", role->id}, {"role_name", role->name}, {"permission_key", key}});
    return json_reply(200, Json{{"items", items}});
}

// Takes the workspace from the role, not from the request, so it needs only `role_id` and never
// seeds.
Answer permissions_replace(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto role_id = nonblank_string(call.body, "role_id");
    Role* role = role_id ? find_role(world, "", *role_id) : nullptr;
    if (role == nullptr) return error_reply(404, "not_found", "role not found");
    // A caller outside the role's workspace gets the same reply as for an unknown role, which
    // keeps the role's existence from showing.
    auto* workspace = world.find_workspace(role->workspace_id);
    if (workspace == nullptr || !workspace->has_member(call.user_id))
        return error_reply(404, "not_found", "role not found");
    auto permissions = call.body.find("permissions");
    if (permissions == call.body.end() || !permissions->is_array())
        return error_reply(400, "invalid_request", "`permissions` must be an array of strings");
    // Collected aside first, so one element that isn't a string refuses the request and leaves the
    // role as it was.
    std::vector<std::string> keys;
    for (const auto& key : *permissions) {
        if (!key.is_string()) return error_reply(400, "invalid_request", "`permissions` must be an array of strings");
        keys.push_back(key.get<std::string>());
    }
    // Replaces the whole list rather than adding to it: an empty array clears the role. Order and
    // duplicates are kept. The reply reads the role, as `keys` has been moved from.
    role->permissions = std::move(keys);
    return json_reply(200, Json{{"role_id", role->id}, {"permissions", role->permissions}});
}

// Lists the bindings in `memberships`, not the workspace's `member_ids`.
Answer members_list(WorldState& world, const Call& call) {
    auto target = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    Json items = Json::array();
    for (const auto& m : world.memberships) {
        if (m.workspace_id != workspace_id) continue;
        // If the bound role can't be found, the member is still listed, with its `role_id` and a
        // null `role_name`.
        const Role* role = find_role(world, workspace_id, m.role_id);
        items.push_back({{"user_id", m.user_id},
                         {"role_id", m.role_id},
                         {"role_name", role ? Json(role->name) : Json(nullptr)},
                         {"membership_status", m.status}});
    }
    return json_reply(200, Json{{"items", items}});
}

// The role is looked up within the workspace, so another workspace's role can't be bound here. It
// is also checked before the member: when both are unknown, the reply is "role not found".
Answer assign_role(WorldState& world, const Call& call) {
    auto target = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    auto user_id = nonblank_string(call.body, "user_id");
    auto role_id = nonblank_string(call.body, "role_id");
    Role* role = role_id ? find_role(world, workspace_id, *role_id) : nullptr;
    if (role == nullptr) return error_reply(404, "not_found", "role not found");
    Membership* m = user_id ? find_membership(world, workspace_id, *user_id) : nullptr;
    if (m == nullptr) return error_reply(404, "not_found", "member not found");
    // A membership holds one role, so this replaces the former one, and the next `check` already
    // uses the new permissions.
    m->role_id = role->id;
    return json_reply(200, Json{{"user_id", m->user_id}, {"role_id", role->id}, {"role_name", role->name},
                                {"workspace_id", workspace_id}});
}

// Asks about the user named in the body, who need not be the caller.
Answer check(WorldState& world, const Call& call) {
    auto target = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    auto user_id = nonblank_string(call.body, "user_id");
    auto permission = nonblank_string(call.body, "permission");
    if (!user_id || !permission)
        return error_reply(400, "invalid_request", "`user_id` and `permission` are required");
    // Stays false when the user has no binding or the role is gone; these are 200 replies with
    // `allowed` false, not errors. For a seeded member, "logs.read" gives true and "apps.write"
    // false.
    bool allowed = false;
    if (const Membership* m = find_membership(world, workspace_id, *user_id)) {
        if (const Role* role = find_role(world, workspace_id, m->role_id))
            allowed = std::find(role->permissions.begin(), role->permissions.end(), *permission) !=
                      role->permissions.end();
    }
    return json_reply(200, Json{{"allowed", allowed}, {"user_id", *user_id}, {"permission", *permission}});
}

}  // namespace

void add_rbac_routes(Routes& routes) {
    routes.add("POST", "/v1/roles/list", Access::Bearer, roles_list);
    routes.add("POST", "/v1/roles/create", Access::Bearer, roles_create);
    routes.add("POST", "/v1/roles/permissions/list", Access::Bearer, permissions_list);
    routes.add("POST", "/v1/roles/permissions/replace", Access::Bearer, permissions_replace);
    routes.add("POST", "/v1/members/list", Access::Bearer, members_list);
    routes.add("POST", "/v1/members/assign-role", Access::Bearer, assign_role);
    routes.add("POST", "/v1/roles/check", Access::Bearer, check);
}

}  // namespace platform_sim
