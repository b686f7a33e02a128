// Applications: listing and creation.
#include "routes.hpp"

namespace platform_sim {
namespace {

std::optional<std::size_t> count_member(const Json& body, const std::string& key, std::size_t fallback) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return fallback;
    if (!found->is_number_unsigned()) return std::nullopt;
    return found->get<std::size_t>();
}

Answer list(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto workspace_id = nonblank_string(call.body, "workspace_id");
    if (!workspace_id) return error_reply(400, "invalid_request", "`workspace_id` is required");
    const auto* workspace = world.find_workspace(*workspace_id);
    if (workspace == nullptr || !workspace->has_member(call.user_id))
        return error_reply(404, "workspace_not_found", "no workspace `" + *workspace_id + "`");
    auto limit = count_member(call.body, "limit", 50);
    auto offset = count_member(call.body, "offset", 0);
    if (!limit || !offset)
        return error_reply(400, "invalid_request", "`limit` and `offset` must be non-negative integers");

    Json items = Json::array();
    std::size_t index = 0;
    std::size_t total = 0;
    for (const auto& app : world.apps) {
        if (app.workspace_id != *workspace_id) continue;
        ++total;
        if (index++ < *offset || items.size() >= *limit) continue;
        items.push_back({{"id", app.id}, {"name", app.name}, {"code", app.code}, {"workspace_id", app.workspace_id}});
    }
    return json_reply(200, Json{{"items", items}, {"total", total}});
}

// The caller names the id; an id any workspace already uses is refused.
Answer create(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto workspace_id = nonblank_string(call.body, "workspace_id");
    auto app_id = nonblank_string(call.body, "app_id");
    if (!workspace_id || !app_id)
        return error_reply(400, "invalid_request", "`workspace_id` and `app_id` are required");
    const auto* workspace = world.find_workspace(*workspace_id);
    if (workspace == nullptr || !workspace->has_member(call.user_id))
        return error_reply(404, "workspace_not_found", "no workspace `" + *workspace_id + "`");
    for (const auto& app : world.apps)
        if (app.id == *app_id) return error_reply(409, "app_exists", "app `" + *app_id + "` already exists");

    world.apps.push_back({*app_id, *app_id, *app_id, *workspace_id});
    const App& app = world.apps.back();
    Json view = {{"id", app.id}, {"name", app.name}, {"code", app.code}, {"workspace_id", app.workspace_id}};
    return json_reply(200, Json{{"app_id", app.id}, {"app", view}, {"status", "created"}});
}

}  // namespace

void add_app_routes(Routes& routes) {
    routes.add("POST", "/v1/apps/list", Access::Bearer, list);
    routes.add("POST", "/v1/apps/create", Access::Bearer, create);
}

}  // namespace platform_sim
