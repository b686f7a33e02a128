// Managed add-ons of applications: the catalogue of engines, creation (the
// object store's answer carries its console address and sign-in),
// suspension, resumption and deletion (a deleted add-on stays listed), the
// migration contracts and hosted studio sessions. Runtime endpoints are
// names under a reserved domain that nothing ever contacts.
#include <algorithm>
#include <array>
#include <cctype>

#include "routes.hpp"

namespace platform_sim {
namespace {

// One row of the fixed engine table. Scheme and port form the runtime endpoint, and `database`
// decides whether a studio session can be opened.
struct Engine {
    const char* type;
    const char* backend;
    const char* scheme;
    int port;
    bool database;
};

// The array size must equal the number of rows, since a spare row would have a null `type` that
// engine_of then compares. The catalogue lists the rows in this order, and the error text in
// create names the same types by hand.
constexpr std::array<Engine, 5> kEngines = {{
    {"postgres", "postgresql-16", "postgresql", 5432, true},
    {"mysql", "mysql-8", "mysql", 3306, true},
    {"mongodb", "mongodb-7", "mongodb", 27017, true},
    {"redis", "redis-7", "redis", 6379, true},
    {"minio", "minio-object-store", "http", 9000, false},
}};

// The match is exact, including case. The pointer leads into the constant table and stays valid.
const Engine* engine_of(const std::string& type) {
    for (const auto& e : kEngines)
        if (type == e.type) return &e;
    return nullptr;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, so the character passes through unsigned char
    // first.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The code is lowered for use as a host name: "ADD-3" gives "add-3.addons.olvy.example".
std::string host_of(const Addon& addon) { return lower(addon.code) + ".addons.olvy.example"; }

// Derived afresh from the record on each call, so a status change shows at once. `ready_at` is the
// creation time while running and null otherwise, even after a resume.
Json runtime_view(const Addon& addon) {
    const bool ready = addon.status == "running";
    const Engine* engine = engine_of(addon.type);
    // A type outside the table still gets a view, with port 0 and the scheme "tcp".
    const int port = engine ? engine->port : 0;
    return {{"ready", ready},
            {"ready_at", ready ? Json(iso_time(addon.created_at)) : Json()},
            {"allocation",
             {{"engine", addon.type},
              {"host", host_of(addon)},
              {"port", port},
              {"endpoint", std::string(engine ? engine->scheme : "tcp") + "://" + host_of(addon) + ":" +
                               std::to_string(port)}}}};
}

Json record_view(const Addon& addon) {
    return {{"addon_id", addon.id},         {"addon_code", addon.code},
            {"addon_type", addon.type},     {"addon_status", addon.status},
            {"app_id", addon.app_id},       {"workspace_id", addon.workspace_id},
            {"created_at", iso_time(addon.created_at)}};
}

// The record and, beside it, its runtime.
Json wrapped(const Addon& addon) { return {{"addon", record_view(addon)}, {"runtime", runtime_view(addon)}}; }

// The workspace of the body, or the answer to send instead.
std::variant<std::string, Answer> workspace_of(WorldState& world, const Call& call) {
    // The body must be known to be an object before its members are read.
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    // Returns the id by value, so callers hold no pointer into the list of workspaces.
    return std::get<Workspace*>(target)->id;
}

// The add-on the body's `addon_id` names in the body's workspace.
std::variant<Addon*, Answer> target_addon(WorldState& world, const Call& call) {
    // Checks run from the outside in: the body and workspace first, then `addon_id`, then the
    // search. Handlers pass a refusal on unchanged.
    auto workspace = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&workspace)) return *refused;
    const std::string& workspace_id = std::get<std::string>(workspace);
    auto addon_id = nonblank_string(call.body, "addon_id");
    if (!addon_id) return error_reply(400, "invalid_request", "`addon_id` is required");
    // Both ids must match, so an add-on of another workspace answers 404 like an unknown one.
    // Deleted add-ons are found too, and each handler decides what that means.
    for (auto& addon : world.addons)
        if (addon.workspace_id == workspace_id && addon.id == *addon_id) return &addon;
    return error_reply(404, "addon_not_found", "no addon `" + *addon_id + "` in workspace `" + workspace_id + "`");
}

Answer catalog(WorldState& world, const Call& call) {
    // The items do not depend on the workspace, but the caller must still name one it may use.
    auto workspace = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&workspace)) return *refused;
    Json items = Json::array();
    for (const auto& e : kEngines) items.push_back({{"addon_type", e.type}, {"runtime_backend", e.backend}});
    return json_reply(200, Json{{"items", items}});
}

Answer contracts(WorldState& world, const Call& call) {
    auto workspace = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&workspace)) return *refused;
    // The list of contracts is empty for every workspace.
    return json_reply(200, Json{{"schema_version", "addons-migrations/v1"}, {"contracts", Json::array()}});
}

// Flat items: the record's members beside "runtime". A null `app_id` lists
// the whole workspace.
Answer list(WorldState& world, const Call& call) {
    auto workspace = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&workspace)) return *refused;
    const std::string& workspace_id = std::get<std::string>(workspace);
    // A missing member takes the default, 50 or 0. An empty result means the value was unusable
    // and leads to the 400 below.
    auto limit = count_member(call.body, "limit", 50);
    auto offset = count_member(call.body, "offset", 0);
    if (!limit || !offset)
        return error_reply(400, "invalid_request", "`limit` and `offset` must be non-negative integers");
    const auto app = call.body.find("app_id");
    // A missing `app_id` and a null one mean the same. The iterator is read later only when this
    // is false, so the end iterator is never dereferenced.
    const bool any_app = app == call.body.end() || app->is_null();
    if (!any_app && !app->is_string()) return error_reply(400, "invalid_request", "`app_id` must be a string");

    Json items = Json::array();
    std::size_t index = 0;
    std::size_t total = 0;
    for (const auto& addon : world.addons) {
        if (addon.workspace_id != workspace_id) continue;
        if (!any_app && addon.app_id != app->get<std::string>()) continue;
        // Counts every match before paging, so the caller can tell how many lie outside the page.
        ++total;
        // `index` has to advance for each match, which is why it is raised in the first operand.
        // With five matches, offset 1 and limit 2, items 1 and 2 are returned and the total is 5.
        if (index++ < *offset || items.size() >= *limit) continue;
        Json item = record_view(addon);
        item["runtime"] = runtime_view(addon);
        items.push_back(std::move(item));
    }
    return json_reply(200, Json{{"items", items}, {"total", total}});
}

// Answers for deleted add-ons too, with their status and a runtime that is not ready.
Answer show(WorldState& world, const Call& call) {
    auto target = target_addon(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    return json_reply(200, wrapped(*std::get<Addon*>(target)));
}

// All checks come before the first change, so a refused request uses up no id and leaves the list
// as it was.
Answer create(WorldState& world, const Call& call) {
    auto workspace = workspace_of(world, call);
    if (auto* refused = std::get_if<Answer>(&workspace)) return *refused;
    const std::string workspace_id = std::get<std::string>(workspace);
    auto app_id = nonblank_string(call.body, "app_id");
    if (!app_id) return error_reply(400, "invalid_request", "`app_id` is required");
    if (world.find_app(workspace_id, *app_id) == nullptr)
        return error_reply(404, "app_not_found", "no app `" + *app_id + "` in workspace `" + workspace_id + "`");
    auto type = call.body.find("addon_type");
    // The order matters: the member must exist and be a string before its text is read.
    if (type == call.body.end() || !type->is_string() || !engine_of(type->get<std::string>()))
        return error_reply(400, "invalid_request", "`addon_type` must be postgres, mysql, mongodb, redis or minio");

    Addon addon;
    addon.id = world.new_id("adn");
    // Numbered by the length of the list. Deletion keeps the entry, so a number is not given out
    // twice.
    addon.code = "ADD-" + std::to_string(world.addons.size() + 1);
    addon.workspace_id = workspace_id;
    addon.app_id = *app_id;
    addon.type = type->get<std::string>();
    addon.created_at = world.now();
    // The list gets a copy and the local one serves the reply. `status` is not set here, so it has
    // the default of Addon.
    world.addons.push_back(addon);

    // The connection secret is stored with the app's runtime, never echoed.
    Json reply = wrapped(addon);
    // Only the presence of a nonblank value counts here, and it selects the status text.
    const bool secret = nonblank_string(call.body, "secret_value").has_value();
    reply["status"] = secret ? "addon_created_runtime_provisioned_secret_stored" : "addon_created_runtime_provisioned";
    if (addon.type == "minio") {
        reply["ui_url"] = "https://console." + host_of(addon);
        // The password goes into this one answer and is not put in the add-on's record, so show
        // and list cannot repeat it.
        reply["ui_credentials"] = {{"username", "olvy-admin"}, {"password", world.new_id("minio-pw")}};
    }
    return json_reply(201, reply);
}

// Suspend and resume: `to` from `from` only.
Answer switch_status(WorldState& world, const Call& call, const char* from, const char* to) {
    auto target = target_addon(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    Addon& addon = *std::get<Addon*>(target);
    // Only the exact starting state passes, so a second suspend gets 409 and a deleted add-on can
    // be neither suspended nor resumed.
    if (addon.status != from)
        return error_reply(409, "invalid_addon_status",
                           "addon `" + addon.id + "` is " + addon.status + ", not " + from);
    addon.status = to;
    return json_reply(200, Json{{"addon_id", addon.id}, {"addon_status", addon.status}});
}

Answer suspend(WorldState& world, const Call& call) { return switch_status(world, call, "running", "suspended"); }
Answer resume(WorldState& world, const Call& call) { return switch_status(world, call, "suspended", "running"); }

Answer remove(WorldState& world, const Call& call) {
    auto target = target_addon(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    Addon& addon = *std::get<Addon*>(target);
    // Deletion works from a running or a suspended state; only a repeat is refused.
    if (addon.status == "deleted")
        return error_reply(409, "invalid_addon_status", "addon `" + addon.id + "` is already deleted");
    // Only the status changes. The entry stays in the list, where listing still shows it and the
    // numbering in create relies on it.
    addon.status = "deleted";
    return json_reply(200, wrapped(addon));
}

// Only a live database add-on of the body's app gets a session.
Answer studio_session(WorldState& world, const Call& call) {
    auto target = target_addon(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Addon& addon = *std::get<Addon*>(target);
    const Engine* engine = engine_of(addon.type);
    // The engine pointer is tested before it is read. A suspended database passes, while minio is
    // refused because its row is not a database.
    if (!engine || !engine->database || addon.status == "deleted")
        return error_reply(409, "studio_unavailable", "addon `" + addon.id + "` cannot open a studio session");
    // The session is described in the answer but not stored. It expires 3600 seconds after the
    // simulated time, so a moved clock shifts it too.
    return json_reply(201, Json{{"session_id", world.new_id("studio")},
                                {"addon_id", addon.id},
                                {"delivery", "email"},
                                {"expires_at", iso_time(world.now() + 3600)}});
}

}  // namespace

// Every route is a POST because workspace, app and add-on ids travel in the JSON body, even for
// reads.
void add_addon_routes(Routes& routes) {
    routes.add("POST", "/v1/addons/catalog", Access::Bearer, catalog);
    routes.add("POST", "/v1/addons/migrations/contracts", Access::Bearer, contracts);
    routes.add("POST", "/v1/addons/list", Access::Bearer, list);
    routes.add("POST", "/v1/addons/show", Access::Bearer, show);
    routes.add("POST", "/v1/addons/create", Access::Bearer, create);
    routes.add("POST", "/v1/addons/suspend", Access::Bearer, suspend);
    routes.add("POST", "/v1/addons/resume", Access::Bearer, resume);
    routes.add("POST", "/v1/addons/delete", Access::Bearer, remove);
    routes.add("POST", "/v1/addons/studio/session", Access::Bearer, studio_session);
}

}  // namespace platform_sim
