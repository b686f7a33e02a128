// Routes of the proxy in front of the apps: kept per workspace by route id,
// versioned by upsert, removed one by one or per app, with a history of
// every change and an effective configuration read from the same state.
// Upstream URLs, targets, hostnames and health-check paths are stored as
// data; nothing here ever connects to them or resolves them.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "routes.hpp"

namespace platform_sim {
namespace {

constexpr std::size_t kDefaultListLimit = 50;
// `upsert` accepts each of these only as an object or null, and `route_view` copies each into the
// view, so a key added here gets both.
constexpr const char* kPolicyKeys[] = {"domain_policy", "tls_policy", "security_headers", "middleware_policy",
                                       "routing_policy"};

// One line without spaces between tokens. The `replace` handler swaps invalid UTF-8 for a
// replacement character, where the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Rebuilds the view from two sources: identity, version and times come from the route's own
// fields, the rest from the request body kept as text.
Json route_view(const ProxyRoute& route) {
    // With exceptions off, unreadable text gives a discarded value, which isn't an object; the
    // next line then swaps in an empty one and the copied members all become null.
    Json sent = Json::parse(route.body, nullptr, false);
    if (!sent.is_object()) sent = Json::object();
    // Checks `contains` first so that a member the client never sent shows as null.
    auto copied = [&](const char* key) { return sent.contains(key) ? sent[key] : Json(); };
    Json view = {{"route_id", route.id},
                 {"workspace_id", route.workspace_id},
                 {"app_id", route.app_id},
                 {"hostnames", copied("hostnames")},
                 {"upstream_url", copied("upstream_url")},
                 {"strip_prefix", copied("strip_prefix")},
                 {"version", route.version},
                 {"created_at", iso_time(route.created_at)},
                 {"updated_at", iso_time(route.updated_at)}};
    for (const char* key : kPolicyKeys) view[key] = copied(key);
    return view;
}

Json change_view(const RouteChange& change) {
    return {{"change_id", change.id},         {"workspace_id", change.workspace_id}, {"route_id", change.route_id},
            {"app_id", change.app_id},        {"operation", change.operation},       {"version", change.version},
            {"actor_id", change.user_id},     {"created_at", iso_time(change.at)}};
}

// Copies the route's identity and version into the history, so the entry outlives the route. Call
// it after a version has been raised and before a route is erased.
void record(WorldState& world, const Call& call, const ProxyRoute& route, const char* operation) {
    world.route_changes.push_back({world.new_id("rch"), route.workspace_id, route.id, route.app_id, operation,
                                   route.version, call.user_id, world.now()});
}

// The workspaces a request without a workspace in its body may reach: the
// one its x-workspace-id names, else every one the caller belongs to.
std::variant<std::vector<std::string>, Answer> reachable_workspaces(WorldState& world, const Call& call) {
    std::vector<std::string> ids;
    // A header naming an unknown workspace, or one the caller isn't in, is refused; it does not
    // fall back to all of the caller's workspaces.
    if (auto header = call.request.header("x-workspace-id")) {
        const auto* workspace = world.find_workspace(*header);
        if (workspace == nullptr || !workspace->has_member(call.user_id))
            return error_reply(404, "workspace_not_found", "no workspace `" + *header + "`");
        ids.push_back(workspace->id);
        return ids;
    }
    // A caller without workspaces gets an empty list, not a refusal: `named_route` then finds
    // nothing and `effective_config` counts zero routes.
    for (const auto& workspace : world.workspaces)
        if (workspace.has_member(call.user_id)) ids.push_back(workspace.id);
    return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The route named by the body's `route_id` in a reachable workspace.
std::variant<ProxyRoute*, Answer> named_route(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto route_id = nonblank_string(call.body, "route_id");
    if (!route_id) return error_reply(400, "invalid_request", "`route_id` is required");
    auto scope = reachable_workspaces(world, call);
    if (auto* refused = std::get_if<Answer>(&scope)) return *refused;
    const auto& workspaces = std::get<std::vector<std::string>>(scope);
    // Route ids are unique only within a workspace. If two reachable workspaces hold the same id,
    // the first stored route is taken; the x-workspace-id header settles which one is meant.
    for (auto& route : world.proxy_routes)
        if (route.id == *route_id && contains(workspaces, route.workspace_id)) return &route;
    return error_reply(404, "route_not_found", "no route `" + *route_id + "`");
}

// An optional non-negative integer member; nullopt in `bad` when malformed.
std::optional<std::size_t> count_member(const Json& body, const char* key, std::size_t fallback, bool& bad) {
    // Absent and null both give the fallback, and 0 is a valid count. `bad` is only ever set,
    // never cleared, so several calls can share one flag and be checked once.
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return fallback;
    if (!found->is_number_unsigned()) {
        bad = true;
        return std::nullopt;
    }
    return found->get<std::size_t>();
}

// Creates or replaces a route. Every check comes before the first change, so a refused request
// alters neither the route, its version nor the history.
Answer upsert(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string workspace_id = std::get<Workspace*>(target)->id;
    auto route_id = nonblank_string(call.body, "route_id");
    auto app_id = nonblank_string(call.body, "app_id");
    auto upstream_url = nonblank_string(call.body, "upstream_url");
    if (!route_id || !app_id || !upstream_url)
        return error_reply(400, "invalid_request", "`route_id`, `app_id` and `upstream_url` are required");
    const auto hostnames = call.body.find("hostnames");
    if (hostnames == call.body.end() || !hostnames->is_array() || hostnames->empty() ||
        !std::all_of(hostnames->begin(), hostnames->end(), [](const Json& h) { return h.is_string(); }))
        return error_reply(400, "invalid_request", "`hostnames` must be a non-empty list of strings");
    for (const char* key : kPolicyKeys) {
        auto policy = call.body.find(key);
        if (policy != call.body.end() && !policy->is_null() && !policy->is_object())
            return error_reply(400, "invalid_request", std::string("`") + key + "` must be an object or null");
    }

    // Matched by workspace and id together, so the same route id in another workspace is a
    // separate route.
    ProxyRoute* route = nullptr;
    for (auto& existing : world.proxy_routes)
        if (existing.workspace_id == workspace_id && existing.id == *route_id) route = &existing;
    // Version 0 stands for "does not exist", so an `expected_version` of 0 means create only. For
    // a route at version 3, expecting 3 succeeds and makes it 4, while expecting 2 gives a 409
    // that names version 3.
    const std::uint64_t current = route != nullptr ? route->version : 0;
    auto expected = call.body.find("expected_version");
    if (expected != call.body.end() && !expected->is_null()) {
        if (!expected->is_number_integer())
            return error_reply(400, "invalid_request", "`expected_version` must be an integer or null");
        // A negative number is an integer but not unsigned. Testing that first makes -1 a conflict
        // instead of converting it to a huge unsigned value.
        const bool matches = expected->is_number_unsigned() && expected->get<std::uint64_t>() == current;
        if (!matches)
            return error_reply(409, "version_conflict",
                               "route `" + *route_id + "` is at version " + std::to_string(current));
    }

    if (route == nullptr) {
        ProxyRoute fresh;
        fresh.workspace_id = workspace_id;
        fresh.id = *route_id;
        fresh.created_at = world.now();
        fresh.updated_at = fresh.created_at;
        world.proxy_routes.push_back(fresh);
        // Points at the stored element, since `push_back` copied `fresh`; changes made to `fresh`
        // from here on would be lost.
        route = &world.proxy_routes.back();
    }
    route->app_id = *app_id;
    // The whole request body replaces the former one. Nothing is merged, so a member left out this
    // time shows as null afterwards.
    route->body = compact(call.body);
    route->version += 1;
    // At version 1 the route keeps `updated_at` equal to `created_at`, as set above.
    if (route->version > 1) route->updated_at = world.now();
    // Comes after the increment, so the history holds the version this upsert produced.
    record(world, call, *route, "upsert");
    return json_reply(200, Json{{"route", route_view(*route)}});
}

Answer remove(WorldState& world, const Call& call) {
    auto target = named_route(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    // A copy, because the erase below destroys the element the pointer leads to, while the
    // comparison and the reply still need its ids. The "delete" entry carries the version the
    // route had, without raising it.
    const ProxyRoute removed = *std::get<ProxyRoute*>(target);
    record(world, call, removed, "delete");
    std::erase_if(world.proxy_routes, [&](const ProxyRoute& r) {
        return r.workspace_id == removed.workspace_id && r.id == removed.id;
    });
    return json_reply(200, Json{{"route_id", removed.id}, {"workspace_id", removed.workspace_id}, {"deleted", true}});
}

// Every route of the app, or only the one named (which must be the app's).
Answer decommission(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string workspace_id = std::get<Workspace*>(target)->id;
    auto app_id = nonblank_string(call.body, "app_id");
    if (!app_id) return error_reply(400, "invalid_request", "`app_id` is required");
    auto only = nonblank_string(call.body, "route_id");

    // One predicate both picks the routes to record and erases them, so the history and the reply
    // name exactly the routes that go.
    auto chosen = [&](const ProxyRoute& r) {
        return r.workspace_id == workspace_id && r.app_id == *app_id && (!only || r.id == *only);
    };
    Json removed = Json::array();
    // Recording has to come before the erase, while the routes still exist. `record` appends to
    // `route_changes`, not to the list being walked here.
    for (const auto& route : world.proxy_routes) {
        if (!chosen(route)) continue;
        record(world, call, route, "decommission");
        removed.push_back(route.id);
    }
    // Only a named route that isn't found is an error. An app without routes gets 200 with a
    // `removed_count` of 0.
    if (only && removed.empty())
        return error_reply(404, "route_not_found", "no route `" + *only + "` for app `" + *app_id + "`");
    std::erase_if(world.proxy_routes, chosen);
    return json_reply(200, Json{{"app_id", *app_id},
                                {"workspace_id", workspace_id},
                                {"removed_route_ids", removed},
                                {"removed_count", removed.size()}});
}

// A string `app_id` filters (an empty one matches nothing); null does not.
bool app_filter_ok(const Json& body) {
    auto app = body.find("app_id");
    return app == body.end() || app->is_null() || app->is_string();
}

// Call it only once `app_filter_ok` has passed: `get<std::string>` throws on a number or an
// object.
bool app_matches(const Json& body, const std::string& app_id) {
    auto app = body.find("app_id");
    return app == body.end() || app->is_null() || app->get<std::string>() == app_id;
}

Answer list(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string workspace_id = std::get<Workspace*>(target)->id;
    // Starts the flag that both `count_member` calls may also set. It must be tested before
    // `*limit` and `*offset` are read, because they are empty only when it is set.
    bool bad = !app_filter_ok(call.body);
    auto limit = count_member(call.body, "limit", kDefaultListLimit, bad);
    auto offset = count_member(call.body, "offset", 0, bad);
    if (bad) return error_reply(400, "invalid_request", "`app_id`, `limit` or `offset` is malformed");

    Json items = Json::array();
    std::size_t index = 0;
    std::size_t total = 0;
    for (const auto& route : world.proxy_routes) {
        if (route.workspace_id != workspace_id || !app_matches(call.body, route.app_id)) continue;
        // Counts each route that passes the filter, before paging, so a client can tell how many
        // there are beyond this page.
        ++total;
        // `index++` stands first so that it runs for every matching route. With five matches,
        // offset 1 and limit 2, index 0 is skipped, 1 and 2 are returned, and the total is 5.
        if (index++ < *offset || items.size() >= *limit) continue;
        items.push_back(route_view(route));
    }
    return json_reply(200, Json{{"items", items}, {"total", total}});
}

// Takes no workspace from the body; `named_route` finds it through the header or the caller's
// memberships. `applied_version` is the stored version itself.
Answer status(WorldState& world, const Call& call) {
    auto target = named_route(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const ProxyRoute& route = *std::get<ProxyRoute*>(target);
    // Every change is applied at once and never fails here.
    return json_reply(200, Json{{"route", route_view(route)}, {"status", "active"}, {"applied_version", route.version}});
}

Answer apply_errors(WorldState&, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    bool bad = false;
    // The count itself is dropped, as the list is empty anyway; the call serves to refuse a
    // malformed `limit`.
    count_member(call.body, "limit", kDefaultListLimit, bad);
    if (bad) return error_reply(400, "invalid_request", "`limit` must be a non-negative integer");
    return json_reply(200, Json{{"items", Json::array()}});
}

// Pages like `list`, but over the recorded changes and without a total. Entries come oldest first,
// since `record` appends, and those of removed routes are still there.
Answer history(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string workspace_id = std::get<Workspace*>(target)->id;
    bool bad = !app_filter_ok(call.body);
    auto route = call.body.find("route_id");
    if (route != call.body.end() && !route->is_null() && !route->is_string()) bad = true;
    auto limit = count_member(call.body, "limit", kDefaultListLimit, bad);
    auto offset = count_member(call.body, "offset", 0, bad);
    if (bad) return error_reply(400, "invalid_request", "`app_id`, `route_id`, `limit` or `offset` is malformed");

    Json items = Json::array();
    std::size_t index = 0;
    for (const auto& change : world.route_changes) {
        if (change.workspace_id != workspace_id || !app_matches(call.body, change.app_id)) continue;
        // A null or absent `route_id` does not filter; the type was checked above, so the only
        // other case is a string.
        if (route != call.body.end() && route->is_string() && route->get<std::string>() != change.route_id) continue;
        if (index++ < *offset || items.size() >= *limit) continue;
        items.push_back(change_view(change));
    }
    return json_reply(200, Json{{"items", items}});
}

// FNV-1a over the routes in scope: any upsert or removal changes it.
std::string fingerprint(const std::vector<const ProxyRoute*>& routes) {
    std::uint64_t hash = 14695981039346656037ull;
    auto mix = [&](const std::string& text) {
        // `unsigned char` keeps bytes above 127 from being sign-extended, which would flip the
        // upper bits of the hash.
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        // Ends each field with a byte that valid UTF-8 never contains, so "ab" then "c" hashes
        // differently from "a" then "bc".
        hash ^= 0xff;
        hash *= 1099511628211ull;
    };
    for (const auto* route : routes) {
        mix(route->workspace_id);
        mix(route->id);
        // With the version mixed in, repeating an upsert with an identical body still changes the
        // input. Order counts too, so the caller has to pass the routes sorted.
        mix(std::to_string(route->version));
        mix(route->body);
    }
    // Sixteen hex digits and the closing zero take 17 bytes. `%016llx` pads with zeros, so the
    // text after "fp-" has a fixed length.
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("fp-") + text;
}

Answer effective_config(WorldState& world, const Call& call) {
    auto scope = reachable_workspaces(world, call);
    if (auto* refused = std::get_if<Answer>(&scope)) return *refused;
    const auto& workspaces = std::get<std::vector<std::string>>(scope);
    // Pointers into `proxy_routes`, good only while that list is unchanged; nothing below adds or
    // removes routes.
    std::vector<const ProxyRoute*> routes;
    for (const auto& route : world.proxy_routes)
        if (contains(workspaces, route.workspace_id)) routes.push_back(&route);
    // Sorting by workspace and id makes the fingerprint depend on the routes themselves and not on
    // the order they were stored in.
    std::sort(routes.begin(), routes.end(), [](const ProxyRoute* a, const ProxyRoute* b) {
        return std::tie(a->workspace_id, a->id) < std::tie(b->workspace_id, b->id);
    });
    // Each recorded change counts as one apply, so decommissioning an app with three routes adds
    // three. Changes to routes since removed still count.
    std::size_t applies = 0;
    for (const auto& change : world.route_changes)
        if (contains(workspaces, change.workspace_id)) ++applies;
    Json apply = {{"total_apply_count", applies}, {"failed_apply_count", 0}};
    // Left out while nothing has been applied; otherwise a fixed figure, not a measurement.
    if (applies > 0) apply["last_apply_duration_ms"] = 4;
    return json_reply(200, Json{{"route_count", routes.size()},
                                {"dry_run", false},
                                {"fingerprint", fingerprint(routes)},
                                {"apply", apply}});
}

}  // namespace

// The effective configuration is the one GET here and reads no body; the POST handlers all start
// by requiring a JSON object.
void add_proxy_routes(Routes& routes) {
    routes.add("POST", "/v1/routes/upsert", Access::Bearer, upsert);
    routes.add("POST", "/v1/routes/delete", Access::Bearer, remove);
    routes.add("POST", "/v1/routes/decommission", Access::Bearer, decommission);
    routes.add("POST", "/v1/routes/list", Access::Bearer, list);
    routes.add("POST", "/v1/routes/status", Access::Bearer, status);
    routes.add("POST", "/v1/routes/apply-errors", Access::Bearer, apply_errors);
    routes.add("GET", "/v1/routes/effective-config", Access::Bearer, effective_config);
    routes.add("POST", "/v1/routes/history/query", Access::Bearer, history);
}

}  // namespace platform_sim
