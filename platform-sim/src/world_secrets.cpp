// Secrets of applications: every set adds a version, removal leaves a
// tombstone that the listing leaves out, a rollback stores an old value again
// as a new version. Values leave only through `reveal`; the listing and the
// history never carry one.
#include "routes.hpp"

namespace platform_sim {
namespace {

Json secret_view(const std::string& app_id, const Secret& secret) {
    return {{"app_id", app_id},
            {"secret_key", secret.key},
            {"key_version", secret.versions.back().number},
            {"updated_at", iso_time(secret.updated_at)}};
}

// The app id and key a body names, or the 400 answer.
struct Target {
    std::string app_id;
    std::string key;
};

std::variant<Target, Answer> target_of(const Call& call, bool needs_key = true) {
    if (auto refused = require_object_body(call)) return *refused;
    auto app_id = nonblank_string(call.body, "app_id");
    if (!app_id) return error_reply(400, "invalid_request", "`app_id` is required");
    std::string key;
    if (needs_key) {
        auto found = nonblank_string(call.body, "secret_key");
        if (!found) return error_reply(400, "invalid_request", "`secret_key` is required");
        key = *found;
    }
    auto tenant = call.body.find("tenant_id");
    if (tenant != call.body.end() && !tenant->is_null() && !tenant->is_string())
        return error_reply(400, "invalid_request", "`tenant_id` must be a string or null");
    return Target{*app_id, key};
}

Answer not_found(const Target& t) {
    return error_reply(404, "secret_not_found", "no secret `" + t.key + "` for app `" + t.app_id + "`");
}

// Stores a value as the secret's next version (a tombstone comes back to life).
Secret& store(WorldState& world, const std::string& app_id, const std::string& key, const std::string& value) {
    Secret& secret = world.secrets[app_id][key];
    secret.key = key;
    const std::uint64_t next = secret.versions.empty() ? 1 : secret.versions.back().number + 1;
    secret.versions.push_back({next, value, world.now()});
    secret.deleted = false;
    secret.updated_at = world.now();
    return secret;
}

// The live secret a body names, or nullptr.
Secret* live_secret(WorldState& world, const Target& t) {
    auto app = world.secrets.find(t.app_id);
    if (app == world.secrets.end()) return nullptr;
    auto found = app->second.find(t.key);
    if (found == app->second.end() || found->second.deleted) return nullptr;
    return &found->second;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

Answer list(WorldState& world, const Call& call) {
    bool ok = false;
    const std::string app_id = percent_decode_path(call.params.at("app"), &ok);
    if (!ok) return error_reply(400, "invalid_request", "malformed app id in the path");
    Json items = Json::array();
    auto app = world.secrets.find(app_id);
    if (app != world.secrets.end()) {
        for (const auto& [key, secret] : app->second) {
            if (secret.deleted) continue;
            Json view = secret_view(app_id, secret);
            view.erase("app_id");
            items.push_back(std::move(view));
        }
    }
    return json_reply(200, items);
}

Answer set_one(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    auto value = string_member(call.body, "secret_value");
    if (!value) return error_reply(400, "invalid_request", "`secret_value` must be a string");
    return json_reply(200, secret_view(t.app_id, store(world, t.app_id, t.key, *value)));
}

Answer bulk_upsert(WorldState& world, const Call& call) {
    auto target = target_of(call, false);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& app_id = std::get<Target>(target).app_id;
    auto items = call.body.find("items");
    if (items == call.body.end() || !items->is_array() || items->empty())
        return error_reply(400, "invalid_request", "`items` must be a non-empty array");
    // Every item is checked before any is stored.
    for (const auto& item : *items) {
        if (!item.is_object() || !nonblank_string(item, "secret_key") || !string_member(item, "secret_value"))
            return error_reply(400, "invalid_request", "each item needs `secret_key` and a string `secret_value`");
    }
    Json stored = Json::array();
    for (const auto& item : *items) {
        Json view = secret_view(
            app_id, store(world, app_id, *nonblank_string(item, "secret_key"), *string_member(item, "secret_value")));
        view.erase("app_id");
        stored.push_back(std::move(view));
    }
    return json_reply(200, Json{{"app_id", app_id}, {"items", stored}});
}

Answer unset(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    Secret* secret = live_secret(world, t);
    if (secret == nullptr) return not_found(t);
    secret->deleted = true;
    secret->updated_at = world.now();
    Json view = secret_view(t.app_id, *secret);
    view["status"] = "deleted";
    return json_reply(200, view);
}

Answer reveal(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    const Secret* secret = live_secret(world, t);
    if (secret == nullptr) return not_found(t);
    Json view = secret_view(t.app_id, *secret);
    view["secret_value"] = secret->versions.back().value;
    return json_reply(200, view);
}

Answer history(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    auto app = world.secrets.find(t.app_id);
    if (app == world.secrets.end() || !app->second.count(t.key)) return not_found(t);
    const Secret& secret = app->second.at(t.key);
    Json versions = Json::array();
    for (auto it = secret.versions.rbegin(); it != secret.versions.rend(); ++it)
        versions.push_back({{"key_version", it->number}, {"created_at", iso_time(it->created_at)}});
    return json_reply(
        200, Json{{"app_id", t.app_id}, {"secret_key", t.key}, {"deleted", secret.deleted}, {"items", versions}});
}

Answer rollback(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    auto wanted = call.body.find("target_version");
    auto confirmed = call.body.find("confirm_target_version");
    if (wanted == call.body.end() || !wanted->is_number_integer() || confirmed == call.body.end() ||
        !confirmed->is_number_integer())
        return error_reply(400, "invalid_request", "`target_version` and `confirm_target_version` must be integers");
    if (*wanted != *confirmed)
        return error_reply(400, "confirmation_mismatch", "`confirm_target_version` differs from `target_version`");
    auto app = world.secrets.find(t.app_id);
    if (app == world.secrets.end() || !app->second.count(t.key)) return not_found(t);
    const Secret& secret = app->second.at(t.key);
    const std::int64_t number = wanted->get<std::int64_t>();
    const SecretVersion* old = nullptr;
    for (const auto& version : secret.versions)
        if (static_cast<std::int64_t>(version.number) == number) old = &version;
    if (old == nullptr)
        return error_reply(404, "version_not_found", "secret `" + t.key + "` has no version " + std::to_string(number));
    const std::string value = old->value;
    Json view = secret_view(t.app_id, store(world, t.app_id, t.key, value));
    view["restored_from"] = number;
    return json_reply(200, view);
}

}  // namespace

void add_secret_routes(Routes& routes) {
    routes.add("GET", "/v1/secrets/{app}", Access::Bearer, list);
    routes.add("POST", "/v1/secrets", Access::Bearer, set_one);
    routes.add("POST", "/v1/secrets/bulk/upsert", Access::Bearer, bulk_upsert);
    routes.add("POST", "/v1/secrets/delete", Access::Bearer, unset);
    routes.add("POST", "/v1/secrets/reveal", Access::Bearer, reveal);
    routes.add("POST", "/v1/secrets/history", Access::Bearer, history);
    routes.add("POST", "/v1/secrets/rollback", Access::Bearer, rollback);
}

}  // namespace platform_sim
