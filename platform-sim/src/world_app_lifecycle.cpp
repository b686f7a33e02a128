// An application's life: created, suspended and resumed, destroyed once
// suspended; each change kept as a history event. Also its runtime status,
// metadata and releases (a successful deployment adds one, world_deploys.cpp).
#include <algorithm>

#include "routes.hpp"

namespace platform_sim {
namespace {

// Page size when the body leaves out `limit` or sends null. It is a default and not a ceiling: a
// body with `limit` 500 gets up to 500 entries.
constexpr std::size_t kDefaultPage = 50;

// The event holds the app's ids rather than a link to the app, so history can still match on them
// once destroy has erased the app. The actor is the caller of the request.
void record_event(WorldState& world, const App& app, const std::string& event, const Call& call) {
    // The values fill AppEvent by position, so they must follow the order in which it declares its
    // members; two ids swapped here would still compile.
    world.app_events.push_back({world.new_id("evt"), app.workspace_id, app.id, event, call.user_id, world.now()});
}

Json event_view(const AppEvent& event) {
    return {{"event_id", event.id},       {"event", event.event},
            {"app_id", event.app_id},     {"workspace_id", event.workspace_id},
            {"actor_id", event.actor_id}, {"occurred_at", iso_time(event.at)}};
}

// The slice of `all` that the body's `limit` and `offset` ask for, with the
// total; or the 400 answer.
std::variant<Json, Answer> page_of(const Call& call, const std::vector<Json>& all, const char* key) {
    // Missing or null members take the fallback, while an empty optional means the member is there
    // but is no non-negative integer; hence the check below refuses both in one answer.
    auto limit = count_member(call.body, "limit", kDefaultPage);
    auto offset = count_member(call.body, "offset", 0);
    if (!limit || !offset)
        return error_reply(400, "invalid_request", "`limit` and `offset` must be non-negative integers");
    Json items = Json::array();
    // With 120 entries, `limit` 50 and `offset` 100 this yields entries 100 to 119. An offset past
    // the end or a limit of 0 yields an empty list, not an error. Testing the two bounds apart
    // avoids adding offset and limit, a sum that could overflow for huge values.
    for (std::size_t i = *offset; i < all.size() && items.size() < *limit; ++i) items.push_back(all[i]);
    // The total counts the whole list, not the slice, so a client can tell whether more pages
    // follow.
    return Json{{key, items}, {"total", all.size()}};
}

// The paging members are checked only here, after the handler has found its app and built its
// list. A request with both an unknown app and a bad `limit` therefore gets the 404, not the 400.
Answer paged_reply(const Call& call, const std::vector<Json>& all, const char* key) {
    auto page = page_of(call, all, key);
    if (auto* refused = std::get_if<Answer>(&page)) return *refused;
    return json_reply(200, std::get<Json>(page));
}

// The app's releases, newest first.
std::vector<const Release*> releases_of(const WorldState& world, const App& app) {
    // These are pointers into world.releases, so use them before anything adds or erases releases.
    // The newest-first order comes from walking the store backwards and relies on releases being
    // appended as they are made. Workspace and app id must both match, because an app id is unique
    // only within its workspace.
    std::vector<const Release*> out;
    for (auto it = world.releases.rbegin(); it != world.releases.rend(); ++it)
        if (it->workspace_id == app.workspace_id && it->app_id == app.id) out.push_back(&*it);
    return out;
}

// All checks come before the first change, so a refused request stores neither app nor event. An
// id freed by destroy may be taken again; history, which matches on ids, then shows the events of
// the earlier app before those of the new one.
Answer create(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string workspace_id = std::get<Workspace*>(target)->id;
    auto app_id = nonblank_string(call.body, "app_id");
    if (!app_id) return error_reply(400, "invalid_request", "`app_id` is required");
    // Only this workspace is searched, so two workspaces may each have an app with the same id.
    // That is why lookups elsewhere pass the workspace id as well.
    if (world.find_app(workspace_id, *app_id) != nullptr)
        return error_reply(409, "app_exists",
                           "app `" + *app_id + "` already exists in workspace `" + workspace_id + "`");

    // The status is not set below, so a new app starts with the one App gives by default.
    App app;
    app.id = *app_id;
    // Without a usable name the app id doubles as the name, so the field is filled either way.
    app.name = nonblank_string(call.body, "name").value_or(*app_id);
    app.code = world.new_id("APP");
    app.workspace_id = workspace_id;
    app.created_at = world.now();
    // Taken from created_at and not from a second reading of the clock, so the two times of a
    // fresh app are equal.
    app.updated_at = app.created_at;
    world.apps.push_back(app);
    record_event(world, app, "created", call);
    return json_reply(201, Json{{"app", app_view(world, app)}});
}

// An unknown app is a normal answer here, 200 with `exists` false. The handler therefore repeats
// the checks of target_app instead of calling it, since that would turn the same case into a 404.
Answer exists(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    auto app_id = nonblank_string(call.body, "app_id");
    if (!app_id) return error_reply(400, "invalid_request", "`app_id` is required");
    const bool found = world.find_app(workspace_id, *app_id) != nullptr;
    return json_reply(200, Json{{"app_id", *app_id}, {"exists", found}, {"workspace_id", workspace_id}});
}

Answer status(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const App& app = *std::get<App*>(target);
    // Replicas are derived from the status and not tracked: 1 for an active app, 0 for one in
    // another state. Desired and ready share the number, so the answer never shows a start or stop
    // in progress.
    const int replicas = app.status == "active" ? 1 : 0;
    const Release* latest = world.latest_release(app.workspace_id, app.id);
    // Without a release `release_id` is sent as null here, whereas app_view leaves the key out.
    return json_reply(200, Json{{"app", {{"app_id", app.id}, {"status", app.status}, {"hostname", hostname_of(app)}}},
                                {"runtime", {{"replicas_desired", replicas}, {"replicas_ready", replicas}}},
                                {"release_id", latest ? Json(latest->id) : Json()}});
}

Answer metadata(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const App& app = *std::get<App*>(target);
    Json fields = {{"name", app.name},
                   {"code", app.code},
                   {"hostname", hostname_of(app)},
                   {"created_at", iso_time(app.created_at)},
                   {"updated_at", iso_time(app.updated_at)},
                   {"release_count", releases_of(world, app).size()}};
    return json_reply(200, Json{{"app_id", app.id}, {"workspace_id", app.workspace_id}, {"metadata", fields}});
}

// Suspend and resume: `to` from `from` only.
Answer switch_status(WorldState& world, const Call& call, const std::string& from, const std::string& to,
                     const std::string& event) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    // This must stay a reference to the stored app; on a copy the new status and time would be
    // lost.
    App& app = *std::get<App*>(target);
    // Suspending an app twice is thus a 409 the second time, and that attempt changes no time and
    // adds no event.
    if (app.status != from)
        return error_reply(409, "invalid_app_status", "app `" + app.id + "` is " + app.status + ", not " + from);
    app.status = to;
    app.updated_at = world.now();
    record_event(world, app, event, call);
    return json_reply(200, Json{{"app_id", app.id}, {"status", app.status}, {"workspace_id", app.workspace_id}});
}

Answer suspend(WorldState& world, const Call& call) {
    return switch_status(world, call, "active", "suspended", "suspended");
}
// The event is named "resumed" though the new status is "active", which is why switch_status takes
// the event name apart from the target status.
Answer resume(WorldState& world, const Call& call) {
    return switch_status(world, call, "suspended", "active", "resumed");
}

// Only a suspended app goes; its releases go with it.
Answer destroy(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    // A copy on purpose: the erasures below remove the stored app, yet their conditions and the
    // reply still read its ids.
    const App app = *std::get<App*>(target);
    if (app.status != "suspended")
        return error_reply(409, "app_not_suspended", "app `" + app.id + "` must be suspended before it is destroyed");
    record_event(world, app, "destroyed", call);
    // Releases are found by workspace and app id, so any left behind would show up under a later
    // app created with the same id.
    std::erase_if(world.releases,
                  [&](const Release& r) { return r.workspace_id == app.workspace_id && r.app_id == app.id; });
    std::erase_if(world.apps, [&](const App& a) { return a.workspace_id == app.workspace_id && a.id == app.id; });
    // The caller's `route_id` is echoed as sent, whatever its JSON type, or null when absent. It
    // plays no part in what is destroyed.
    auto route = call.body.find("route_id");
    return json_reply(200,
                      Json{{"app", {{"app_id", app.id}, {"status", "destroyed"}, {"workspace_id", app.workspace_id}}},
                           {"route_id", route != call.body.end() ? *route : Json()}});
}

// Events outlive their app, so a destroyed app's history can still be read.
Answer history(WorldState& world, const Call& call) {
    // target_app cannot serve here, as it answers 404 for an app that has been destroyed. Only the
    // workspace has to resolve; the app id is then matched against the events.
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& workspace_id = std::get<Workspace*>(target)->id;
    auto app_id = nonblank_string(call.body, "app_id");
    if (!app_id) return error_reply(400, "invalid_request", "`app_id` is required");
    std::vector<Json> events;
    for (const auto& event : world.app_events)
        if (event.workspace_id == workspace_id && event.app_id == *app_id) events.push_back(event_view(event));
    // The 404 needs both no events and no app. An app that exists but has no recorded event gets
    // an empty page instead.
    if (events.empty() && world.find_app(workspace_id, *app_id) == nullptr)
        return error_reply(404, "app_not_found", "no app `" + *app_id + "` in workspace `" + workspace_id + "`");
    return paged_reply(call, events, "events");
}

Answer releases_list(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    std::vector<Json> items;
    // Every release is turned into its view before paging, which gives paged_reply the full total.
    // Offset 0 is the latest release.
    for (const Release* release : releases_of(world, *std::get<App*>(target))) items.push_back(release_view(*release));
    return paged_reply(call, items, "items");
}

Answer releases_show(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    auto release_id = nonblank_string(call.body, "release_id");
    if (!release_id) return error_reply(400, "invalid_request", "`release_id` is required");
    // The search stays within the target app, so the id of another app's release is answered as
    // not found.
    for (const Release* release : releases_of(world, *std::get<App*>(target)))
        if (release->id == *release_id) return json_reply(200, Json{{"release", release_view(*release)}});
    return error_reply(404, "release_not_found", "no release `" + *release_id + "`");
}

// The timeline: one event per release, oldest first.
Answer releases_history(WorldState& world, const Call& call) {
    auto target = target_app(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    auto releases = releases_of(world, *std::get<App*>(target));
    std::vector<Json> events;
    // Walking the newest-first list backwards restores the order of creation. Offset 0 is
    // therefore the first release here, but the latest one in releases_list.
    for (auto it = releases.rbegin(); it != releases.rend(); ++it) {
        const Release& release = **it;
        // The event name is fixed, while `release_state` is the state the release has now, not the
        // one it had at `occurred_at`.
        events.push_back({{"event", "released"},
                          {"release_id", release.id},
                          {"release_sequence", release.sequence},
                          {"release_state", release.state},
                          {"deployment_id", release.deployment_id},
                          {"occurred_at", iso_time(release.created_at)}});
    }
    return paged_reply(call, events, "events");
}

}  // namespace

// The app id travels in the body of each call, so the paths are fixed strings. Bearer access
// matters to the handlers because record_event takes the actor from the signed-in caller.
void add_app_lifecycle_routes(Routes& routes) {
    routes.add("POST", "/v1/apps/create", Access::Bearer, create);
    routes.add("POST", "/v1/apps/exists", Access::Bearer, exists);
    routes.add("POST", "/v1/apps/status", Access::Bearer, status);
    routes.add("POST", "/v1/apps/metadata", Access::Bearer, metadata);
    routes.add("POST", "/v1/apps/suspend", Access::Bearer, suspend);
    routes.add("POST", "/v1/apps/resume", Access::Bearer, resume);
    routes.add("POST", "/v1/apps/destroy", Access::Bearer, destroy);
    routes.add("POST", "/v1/apps/history/query", Access::Bearer, history);
    routes.add("POST", "/v1/apps/releases/list", Access::Bearer, releases_list);
    routes.add("POST", "/v1/apps/releases/show", Access::Bearer, releases_show);
    routes.add("POST", "/v1/apps/releases/history/query", Access::Bearer, releases_history);
}

}  // namespace platform_sim
