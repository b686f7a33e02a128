// Applications: the listing, one app's fields and its latest release. Their
// lifecycle, history and releases are in world_app_lifecycle.cpp.
#include <cctype>

#include "routes.hpp"

namespace platform_sim {

// Three outcomes: the fallback for a missing or null member, the number itself, or an empty
// optional that callers must turn into a 400. Read the empty optional as "malformed", never as
// "not given".
std::optional<std::size_t> count_member(const Json& body, const std::string& key, std::size_t fallback) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return fallback;
    // The JSON library keeps a parsed 50 as unsigned, but -1 as signed, 50.0 as floating and "50"
    // as a string, so only the first passes.
    if (!found->is_number_unsigned()) return std::nullopt;
    return found->get<std::size_t>();
}

namespace {

Answer list(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    auto limit = count_member(call.body, "limit", 50);
    auto offset = count_member(call.body, "offset", 0);
    if (!limit || !offset)
        return error_reply(400, "invalid_request", "`limit` and `offset` must be non-negative integers");

    Json items = Json::array();
    std::size_t index = 0;
    std::size_t total = 0;
    for (const auto& app : world.apps) {
        if (app.workspace_id != workspace_id) continue;
        ++total;
        // The index counts this workspace's apps only and must advance for each of them, so its
        // increment stands first in the condition. The loop goes on once the page is full, to
        // finish the total. With five apps, `offset` 2 and `limit` 2, indexes 0 and 1 are skipped,
        // 2 and 3 listed, 4 only counted, and the total is 5.
        if (index++ < *offset || items.size() >= *limit) continue;
        items.push_back({{"id", app.id},
                         {"app_id", app.id},
                         {"name", app.name},
                         {"code", app.code},
                         {"hostname", hostname_of(app)},
                         {"status", app.status},
                         {"created_at", iso_time(app.created_at)},
                         {"workspace_id", app.workspace_id}});
    }
    return json_reply(200, Json{{"items", items}, {"total", total}});
}

}  // namespace

// Where the app answers on the web: its id made a DNS label, under a
// reserved domain that is never fetched.
std::string hostname_of(const App& app) {
    std::string label;
    // Each byte gives one character, so the id My_App becomes my-app. The loop variable is
    // unsigned because the character functions are undefined for negative values, which bytes
    // above 127 can be in a plain char.
    for (unsigned char c : app.id) label += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    return label + ".apps.olvy.example";
}

// The app named by the body in a workspace of the caller; else the answer.
std::variant<App*, Answer> target_app(WorldState& world, const Call& call) {
    // The order of checks sets which error wins: body shape, workspace, missing `app_id`, then
    // unknown app. On success the pointer leads to the stored app, so switch_status can write
    // through it; do not keep it across a change to world.apps.
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    auto app_id = nonblank_string(call.body, "app_id");
    if (!app_id) return error_reply(400, "invalid_request", "`app_id` is required");
    auto* app = world.find_app(workspace_id, *app_id);
    if (app == nullptr)
        return error_reply(404, "app_not_found", "no app `" + *app_id + "` in workspace `" + workspace_id + "`");
    return app;
}

Json app_view(WorldState& world, const App& app) {
    Json view = {{"app_id", app.id},         {"name", app.name},     {"code", app.code},
                 {"workspace_id", app.workspace_id}, {"status", app.status}, {"hostname", hostname_of(app)},
                 {"created_at", iso_time(app.created_at)}, {"updated_at", iso_time(app.updated_at)}};
    // The key is present only when the app has a release, so readers must test for it.
    if (const auto* release = world.latest_release(app.workspace_id, app.id)) view["release_id"] = release->id;
    return view;
}

namespace {

// The view is the whole answer here, whereas create wraps it in an `app` member.
Answer show(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    return json_reply(200, app_view(world, *std::get<App*>(target)));
}

Answer latest_release(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const auto* app = std::get<App*>(target);
    const auto* release = world.latest_release(app->workspace_id, app->id);
    // The error code differs from the one target_app gives, so a client can tell an app without
    // releases from an unknown app.
    if (release == nullptr) return error_reply(404, "release_not_found", "app `" + app->id + "` has no release yet");
    return json_reply(200, release_view(*release));
}

}  // namespace

void add_app_routes(Routes& routes) {
    routes.add("POST", "/v1/apps/list", Access::Bearer, list);
    routes.add("POST", "/v1/apps/show", Access::Bearer, show);
    routes.add("POST", "/v1/apps/releases/latest", Access::Bearer, latest_release);
}

}  // namespace platform_sim
