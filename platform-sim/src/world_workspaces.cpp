// Workspaces: create, list, rename, archive and hand over.
#include <cctype>
#include <variant>

#include "routes.hpp"

namespace platform_sim {
namespace {

// The role depends on who is looking. Everyone but the owner is shown as "member" without a check
// of membership, so callers must have settled that before.
Json workspace_view(const Workspace& workspace, const std::string& viewer) {
    return {{"workspace_id", workspace.id},
            {"name", workspace.name},
            {"slug", workspace.slug},
            {"workspace_status", workspace.status},
            {"owner_user_id", workspace.owner_user_id},
            {"role", workspace.owner_user_id == viewer ? "owner" : "member"},
            {"created_at", iso_time(workspace.created_at)},
            {"updated_at", iso_time(workspace.updated_at)}};
}

// Letters and digits are lowered and each run of other characters becomes one hyphen, with none at
// either end: "My  Team!" passes through "my-team-" and ends as "my-team". A name without a letter
// or digit falls back to "workspace".
std::string slug_of(const std::string& name) {
    std::string slug;
    // Read as `unsigned char` because `std::isalnum` and `std::tolower` are undefined for negative
    // values, which a plain `char` can have beyond ASCII.
    for (unsigned char c : name) {
        if (std::isalnum(c)) {
            slug += static_cast<char>(std::tolower(c));
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug.empty() ? "workspace" : slug;
}

// Compares exactly, so "Team" and "team" are two slugs. Archived workspaces count too and thus
// keep theirs.
bool slug_taken(const WorldState& world, const std::string& slug) {
    for (const auto& workspace : world.workspaces)
        if (workspace.slug == slug) return true;
    return false;
}

// The common answer of `update`, `archive` and `transfer`. `status` names what was just done; the
// state of the workspace itself is `workspace_status` inside the view.
Answer changed(const Workspace& workspace, const std::string& viewer, const std::string& status) {
    return json_reply(200, Json{{"workspace", workspace_view(workspace, viewer)}, {"status", status}});
}

// A slug the caller chose is stored as given, without passing through `slug_of`, and a clash is a
// 409. A slug made from the name gives way instead and takes a number.
Answer create(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto name = nonblank_string(call.body, "name");
    if (!name) return error_reply(400, "invalid_request", "`name` is required");
    auto slug_member = call.body.find("slug");
    std::string slug;
    if (slug_member != call.body.end() && !slug_member->is_null()) {
        auto given = nonblank_string(call.body, "slug");
        if (!given) return error_reply(400, "invalid_request", "`slug` must be a non-blank string or null");
        if (slug_taken(world, *given)) return error_reply(409, "slug_taken", "slug `" + *given + "` is already in use");
        slug = *given;
    } else {
        auto base = slug_of(*name);
        slug = base;
        // With "acme" and "acme-2" in use this tries "acme", then "acme-2", and settles on
        // "acme-3".
        for (int n = 2; slug_taken(world, slug); ++n) slug = base + "-" + std::to_string(n);
    }

    Workspace workspace;
    workspace.id = world.new_id("ws");
    workspace.name = *name;
    workspace.slug = slug;
    workspace.owner_user_id = call.user_id;
    // The owner has to be listed as a member as well, because `list` shows only workspaces where
    // `has_member` holds.
    workspace.member_ids = {call.user_id};
    workspace.created_at = world.now();
    // Copied instead of asking the clock again, so a new workspace shows two equal times.
    workspace.updated_at = workspace.created_at;
    world.workspaces.push_back(workspace);
    return json_reply(201, Json{{"workspace", workspace_view(workspace, call.user_id)}});
}

// Archived workspaces are included, to be told apart by `workspace_status`; the order is that of
// creation.
Answer list(WorldState& world, const Call& call) {
    Json items = Json::array();
    for (const auto& workspace : world.workspaces)
        if (workspace.has_member(call.user_id)) items.push_back(workspace_view(workspace, call.user_id));
    return json_reply(200, Json{{"items", items}});
}

// Changes the name only: the slug stays, even one that was made from the old name. There is no
// owner check here, unlike in `archive` and `transfer`.
Answer update(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    // Points at the workspace the world holds, so the assignments below take effect without
    // storing it back.
    auto* workspace = std::get<Workspace*>(target);
    auto name = nonblank_string(call.body, "name");
    if (!name) return error_reply(400, "invalid_request", "`name` is required");
    if (workspace->status == "archived")
        return error_reply(409, "workspace_archived", "workspace `" + workspace->id + "` is archived");
    workspace->name = *name;
    workspace->updated_at = world.now();
    return changed(*workspace, call.user_id, "updated");
}

// Open to the owner alone. None of the operations here reverses it, and an archived workspace can
// be neither renamed nor handed over.
Answer archive(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    auto* workspace = std::get<Workspace*>(target);
    if (workspace->owner_user_id != call.user_id)
        return error_reply(403, "forbidden", "only the owner may archive workspace `" + workspace->id + "`");
    if (workspace->status == "archived")
        return error_reply(409, "workspace_archived", "workspace `" + workspace->id + "` is already archived");
    workspace->status = "archived";
    workspace->updated_at = world.now();
    return changed(*workspace, call.user_id, "archived");
}

// The new owner must be a known user but need not be a member yet. The owner check comes before
// the user lookup, so someone who is not the owner gets 403 whether or not the named user exists.
Answer transfer(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    auto* workspace = std::get<Workspace*>(target);
    auto new_owner = nonblank_string(call.body, "new_owner_user_id");
    if (!new_owner) return error_reply(400, "invalid_request", "`new_owner_user_id` is required");
    if (workspace->owner_user_id != call.user_id)
        return error_reply(403, "forbidden", "only the owner may transfer workspace `" + workspace->id + "`");
    if (world.find_user(*new_owner) == nullptr)
        return error_reply(404, "user_not_found", "no user `" + *new_owner + "`");
    if (workspace->status == "archived")
        return error_reply(409, "workspace_archived", "workspace `" + workspace->id + "` is archived");
    if (*new_owner == workspace->owner_user_id)
        return error_reply(409, "already_owner", "`" + *new_owner + "` already owns workspace `" + workspace->id + "`");
    // The previous owner stays on as a member.
    workspace->owner_user_id = *new_owner;
    // Checked first so that a new owner who is already a member is not listed twice.
    if (!workspace->has_member(*new_owner)) workspace->member_ids.push_back(*new_owner);
    workspace->updated_at = world.now();
    // The caller is the previous owner by now, so the view shows the role "member".
    return changed(*workspace, call.user_id, "transferred");
}

}  // namespace

// Every route asks for the same bearer access; the finer rule that only an owner may archive or
// transfer is enforced in the handlers.
void add_workspace_routes(Routes& routes) {
    routes.add("POST", "/v1/workspaces/create", Access::Bearer, create);
    routes.add("GET", "/v1/workspaces/list", Access::Bearer, list);
    routes.add("POST", "/v1/workspaces/update", Access::Bearer, update);
    routes.add("POST", "/v1/workspaces/archive", Access::Bearer, archive);
    routes.add("POST", "/v1/workspaces/transfer-ownership", Access::Bearer, transfer);
}

}  // namespace platform_sim
