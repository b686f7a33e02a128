// Secrets of applications: every set adds a version, removal leaves a
// tombstone that the listing leaves out until a purge drops it, a rollback
// stores an old value again as a new version and a rotation a value the
// platform makes up. Policies are kept per app and key. Every operation but
// the audit query itself lands in the app's secret audit trail. Values leave
// only through `reveal`; no other answer and no event carries one.
#include <limits>
#include <set>
#include <utility>

#include "routes.hpp"

namespace platform_sim {
namespace {

// The version shown is the last one stored, so the secret must have at least one; `store`
// guarantees that, since it appends a version to each entry it creates. The value is left out here
// on purpose: `reveal` adds it itself, and the other callers pass this view on.
Json secret_view(const std::string& app_id, const Secret& secret) {
    return {{"app_id", app_id},
            {"secret_key", secret.key},
            {"key_version", secret.versions.back().number},
            {"updated_at", iso_time(secret.updated_at)}};
}

// The app id and key a body names, or the 400 answer.
struct Target {
    // Stays as the body gave it; the handlers use it directly as the key of `world.secrets` and
    // `world.secret_policies`.
    std::string app_id;
    // Empty when the caller asked `target_of` for the app alone.
    std::string key;
};

// Callers test the result for an `Answer` first and return it unchanged, so nothing in the world
// is touched by a refused body. With `needs_key` false the key is not even looked at, which suits
// the handlers that work on a whole app or on a list of keys.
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
    // The tenant is only checked for its type here and does not reach the `Target`; `audited`
    // reads it from the body again when it writes the event.
    auto tenant = call.body.find("tenant_id");
    if (tenant != call.body.end() && !tenant->is_null() && !tenant->is_string())
        return error_reply(400, "invalid_request", "`tenant_id` must be a string or null");
    return Target{*app_id, key};
}

// One answer covers an app without secrets, a key never stored or already purged and, for callers
// that go through `live_secret`, a tombstone.
Answer not_found(const Target& t) {
    return error_reply(404, "secret_not_found", "no secret `" + t.key + "` for app `" + t.app_id + "`");
}

// Stores a value as the secret's next version (a tombstone comes back to life).
Secret& store(WorldState& world, const std::string& app_id, const std::string& key, const std::string& value) {
    // Both lookups create what is missing, so callers must finish their checks before they come
    // here; otherwise a refused request would leave an empty secret behind.
    Secret& secret = world.secrets[app_id][key];
    secret.key = key;
    // Numbers go on from the last version even across a removal: with versions 1 to 3, a delete
    // and a new set give version 4. Only a purge, which drops the whole entry, lets the key start
    // at 1 again.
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

// Takes any string, whatever its content, so a secret's value may be blank where an app id or a
// key may not.
std::optional<std::string> string_member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The one secrets handler that takes its app from the path instead of the body, hence the
// decoding. An app without secrets gets 200 and an empty array, not a 404.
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
            // The caller named the app in the path, so the rows do not repeat it.
            view.erase("app_id");
            items.push_back(std::move(view));
        }
    }
    return json_reply(200, items);
}

// Creating and changing a secret are the same call: a new key answers with `key_version` 1, a
// known one with the next number, and a deleted one comes back under its old numbering. Sending
// the same value again still adds a version.
Answer set_one(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    auto value = string_member(call.body, "secret_value");
    if (!value) return error_reply(400, "invalid_request", "`secret_value` must be a string");
    return json_reply(200, secret_view(t.app_id, store(world, t.app_id, t.key, *value)));
}

// Works in two passes, so that a bad item at the end of the array cannot leave the earlier ones
// stored.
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
    // Items are stored in the order of the request and a repeated key is not merged: naming a new
    // key twice stores versions 1 and 2, gives two rows in the answer and leaves the second value
    // as the current one.
    for (const auto& item : *items) {
        Json view = secret_view(
            app_id, store(world, app_id, *nonblank_string(item, "secret_key"), *string_member(item, "secret_value")));
        view.erase("app_id");
        stored.push_back(std::move(view));
    }
    return json_reply(200, Json{{"app_id", app_id}, {"items", stored}});
}

// Only marks the secret. Its versions stay, so `history` still lists them and `rollback` can bring
// one back until `purge_deleted` drops the entry. Deleting it a second time gives 404, as
// `live_secret` passes over tombstones.
Answer unset(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    Secret* secret = live_secret(world, t);
    if (secret == nullptr) return not_found(t);
    secret->deleted = true;
    // For a tombstone this is the removal time: `purge_deleted` compares it with `before` and
    // reports it as `deleted_at`.
    secret->updated_at = world.now();
    Json view = secret_view(t.app_id, *secret);
    view["status"] = "deleted";
    return json_reply(200, view);
}

// Gives the current value only. An older one has to be made current through `rollback` first, and
// a deleted secret answers 404 although its versions are still kept.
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
    // Does not go through `live_secret`, because a tombstone has a history too; the `deleted`
    // member of the answer tells the two apart.
    if (app == world.secrets.end() || !app->second.count(t.key)) return not_found(t);
    const Secret& secret = app->second.at(t.key);
    Json versions = Json::array();
    // Versions are appended in rising order, so walking backwards lists the newest first. Only
    // numbers and times are copied, not the values.
    for (auto it = secret.versions.rbegin(); it != secret.versions.rend(); ++it)
        versions.push_back({{"key_version", it->number}, {"created_at", iso_time(it->created_at)}});
    return json_reply(
        200, Json{{"app_id", t.app_id}, {"secret_key", t.key}, {"deleted", secret.deleted}, {"items", versions}});
}

// Appends instead of cutting back: with versions 1 to 3, a rollback to 1 stores the first value as
// version 4 and answers `key_version` 4 with `restored_from` 1. Versions 2 and 3 stay, so the
// rollback can itself be rolled back.
Answer rollback(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    auto wanted = call.body.find("target_version");
    auto confirmed = call.body.find("confirm_target_version");
    // Both members must be JSON integers; 2.0 or "2" is refused before the two are compared.
    if (wanted == call.body.end() || !wanted->is_number_integer() || confirmed == call.body.end() ||
        !confirmed->is_number_integer())
        return error_reply(400, "invalid_request", "`target_version` and `confirm_target_version` must be integers");
    if (*wanted != *confirmed)
        return error_reply(400, "confirmation_mismatch", "`confirm_target_version` differs from `target_version`");
    auto app = world.secrets.find(t.app_id);
    // Tombstones are accepted here, and since `store` clears the mark, a rollback also undoes a
    // delete.
    if (app == world.secrets.end() || !app->second.count(t.key)) return not_found(t);
    const Secret& secret = app->second.at(t.key);
    const std::int64_t number = wanted->get<std::int64_t>();
    const SecretVersion* old = nullptr;
    // Version numbers are unique within a secret, so at most one matches. They begin at 1, so zero
    // or a negative target finds nothing and ends in the 404 below.
    for (const auto& version : secret.versions)
        if (static_cast<std::int64_t>(version.number) == number) old = &version;
    if (old == nullptr)
        return error_reply(404, "version_not_found", "secret `" + t.key + "` has no version " + std::to_string(number));
    // Copied first, so that `store` is not handed a reference into the same list of versions it is
    // about to append to.
    const std::string value = old->value;
    Json view = secret_view(t.app_id, store(world, t.app_id, t.key, value));
    view["restored_from"] = number;
    return json_reply(200, view);
}

// A key without a live secret does not fail the request: it goes to `not_found` while the others
// are deleted, and the answer is 200 even if nothing was deleted.
Answer bulk_delete(WorldState& world, const Call& call) {
    auto target = target_of(call, false);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& app_id = std::get<Target>(target).app_id;
    auto keys = call.body.find("secret_keys");
    if (keys == call.body.end() || !keys->is_array() || keys->empty())
        return error_reply(400, "invalid_request", "`secret_keys` must be a non-empty array");
    // Types are checked for the whole array before the first removal, so a refused request deletes
    // nothing.
    for (const auto& key : *keys)
        if (!key.is_string()) return error_reply(400, "invalid_request", "each of `secret_keys` must be a string");
    Json deleted = Json::array();
    Json missing = Json::array();
    std::set<std::string> seen;  // a key named twice counts once
    for (const auto& key : *keys) {
        // Without this, the second mention of a key would meet the tombstone the first one made
        // and report the key as missing as well. With only A live, ["A", "A", "B"] gives one row
        // for A and one `not_found` entry, B.
        if (!seen.insert(key.get<std::string>()).second) continue;
        Secret* secret = live_secret(world, Target{app_id, key.get<std::string>()});
        if (secret == nullptr) {
            missing.push_back(key);
            continue;
        }
        secret->deleted = true;
        secret->updated_at = world.now();
        Json view = secret_view(app_id, *secret);
        view.erase("app_id");
        view["status"] = "deleted";
        deleted.push_back(std::move(view));
    }
    return json_reply(200, Json{{"app_id", app_id}, {"items", deleted}, {"not_found", missing}});
}

// A member that is absent, null or a string; false for anything else.
bool optional_text(const Json& body, const char* key, std::optional<std::string>& out) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

// Unlike `set_one` and `rollback`, this does not revive a tombstone: the key must have a live
// secret. The new value is not in the answer, so a caller who needs it has to call `reveal`
// afterwards.
Answer rotate(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    std::optional<std::string> reason;
    if (!optional_text(call.body, "reason", reason))
        return error_reply(400, "invalid_request", "`reason` must be a string or null");
    // Tests for presence alone, so even a null `secret_value` is refused instead of being silently
    // ignored.
    if (call.body.contains("secret_value"))
        return error_reply(400, "invalid_request", "a rotation takes no `secret_value`; the platform makes one");
    // Has to come before `store`, which would create the missing key or revive the deleted one.
    if (live_secret(world, t) == nullptr) return not_found(t);
    // A value of the platform's own, unlike any earlier one.
    const std::string value = "rotated:" + world.new_id("v") + ":" + std::to_string(world.now());
    Json view = secret_view(t.app_id, store(world, t.app_id, t.key, value));
    view["status"] = "rotated";
    // The reason is only echoed in this answer; neither the new version nor the audit event keeps
    // it.
    view["reason"] = reason ? Json(*reason) : Json(nullptr);
    return json_reply(200, view);
}

// Drops the tombstones; with `before`, only those whose removal time, as
// ISO text, sorts before that text. The text is compared, never parsed.
Answer purge_deleted(WorldState& world, const Call& call) {
    auto target = target_of(call, false);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& app_id = std::get<Target>(target).app_id;
    std::optional<std::string> before;
    if (!optional_text(call.body, "before", before))
        return error_reply(400, "invalid_request", "`before` must be a string or null");
    Json purged = Json::array();
    auto app = world.secrets.find(app_id);
    if (app != world.secrets.end()) {
        // The step is made inside the loop because erasing invalidates the current iterator;
        // `erase` hands back the next one.
        for (auto it = app->second.begin(); it != app->second.end();) {
            const Secret& secret = it->second;
            // Strictly before: a secret whose removal time reads exactly like `before` is kept.
            if (secret.deleted && (!before || iso_time(secret.updated_at) < *before)) {
                // The row must be built before the erase below, since `secret` refers to the entry
                // being dropped.
                purged.push_back({{"secret_key", secret.key}, {"deleted_at", iso_time(secret.updated_at)}});
                it = app->second.erase(it);
            } else {
                ++it;
            }
        }
    }
    return json_reply(200, Json{{"app_id", app_id},
                                {"before", before ? Json(*before) : Json(nullptr)},
                                {"items", purged},
                                {"purged_count", purged.size()}});
}

// A limit that was not set is shown as null, while a stored 0 is shown as 0.
Json policy_view(const std::string& app_id, const SecretPolicy& policy) {
    auto number = [](const std::optional<std::uint32_t>& n) { return n ? Json(*n) : Json(nullptr); };
    return {{"app_id", app_id},
            {"secret_key", policy.key},
            {"max_versions", number(policy.max_versions)},
            {"rotation_interval_days", number(policy.rotation_interval_days)},
            {"updated_at", iso_time(policy.updated_at)}};
}

// A member that is absent, null or an integer from 0 to 2^32-1; false otherwise.
bool optional_u32(const Json& body, const char* key, std::optional<std::uint32_t>& out) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return true;
    // The upper bound is tested on the 64-bit value, before the narrowing: 4294967295 passes,
    // whereas 4294967296 would otherwise be cut down to 0. Negative numbers and fractions already
    // fail the unsigned test.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = found->get<std::uint32_t>();
    return true;
}

// The counterpart of `list` for policies, but with the app in the body and an object as the
// answer. An app without policies gets an empty `items`.
Answer policy_list(WorldState& world, const Call& call) {
    auto target = target_of(call, false);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& app_id = std::get<Target>(target).app_id;
    Json items = Json::array();
    auto app = world.secret_policies.find(app_id);
    if (app != world.secret_policies.end()) {
        for (const auto& [key, policy] : app->second) {
            Json view = policy_view(app_id, policy);
            view.erase("app_id");
            items.push_back(std::move(view));
        }
    }
    return json_reply(200, Json{{"app_id", app_id}, {"items", items}});
}

// Replaces the policy as a whole and does not merge: if `max_versions` was 5 and the new body
// gives only `rotation_interval_days`, `max_versions` becomes null. The key need not have a
// secret.
Answer policy_upsert(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    // Filled apart from the stored policy, so a refused number leaves the kept one as it was.
    SecretPolicy policy;
    policy.key = t.key;
    if (!optional_u32(call.body, "max_versions", policy.max_versions) ||
        !optional_u32(call.body, "rotation_interval_days", policy.rotation_interval_days))
        return error_reply(
            400, "invalid_request",
            "`max_versions` and `rotation_interval_days` must be integers from 0 to 4294967295, or null");
    policy.updated_at = world.now();
    SecretPolicy& kept = world.secret_policies[t.app_id][t.key];
    kept = std::move(policy);
    return json_reply(200, policy_view(t.app_id, kept));
}

// Policies have no tombstones: the entry is gone at once, and deleting it again gives 404. The
// secret under the same key is not affected.
Answer policy_delete(WorldState& world, const Call& call) {
    auto target = target_of(call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const Target& t = std::get<Target>(target);
    auto app = world.secret_policies.find(t.app_id);
    // `erase` by key returns how many entries it removed, so lookup and removal are one step.
    if (app == world.secret_policies.end() || app->second.erase(t.key) == 0)
        return error_reply(404, "policy_not_found", "no policy for `" + t.key + "` of app `" + t.app_id + "`");
    return json_reply(200, Json{{"app_id", t.app_id}, {"secret_key", t.key}, {"status", "deleted"}});
}

// Shows the names of the keys a request gave, never their values, since `SecretEvent` is filled
// from `named_keys` alone.
Json event_view(const SecretEvent& e) {
    return {{"event_id", e.id},
            {"app_id", e.app_id},
            {"action", e.action},
            {"actor_id", e.actor_id},
            {"outcome", e.outcome},
            {"secret_keys", e.secret_keys},
            {"tenant_id", e.tenant_id ? Json(*e.tenant_id) : Json(nullptr)},
            {"occurred_at", iso_time(e.occurred_at)}};
}

constexpr std::size_t kDefaultAuditPage = 100;
// The bound is also written out in the error text of `audit_query`; the two must change together.
constexpr std::size_t kMaxAuditPage = 500;

// Newest first. Every text filter is matched exactly; `from` and `to` are
// compared with the events' ISO times as text.
Answer audit_query(WorldState& world, const Call& call) {
    auto target = target_of(call, false);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const std::string& app_id = std::get<Target>(target).app_id;
    auto limit = count_member(call.body, "limit", kDefaultAuditPage);
    auto offset = count_member(call.body, "offset", 0);
    if (!limit || *limit == 0 || *limit > kMaxAuditPage)
        return error_reply(400, "invalid_request", "`limit` must be an integer from 1 to 500, or null");
    if (!offset) return error_reply(400, "invalid_request", "`offset` must be a non-negative integer, or null");
    std::optional<std::string> actor, action, outcome, from, to;
    // Pairs each member's name with the address of its filter, so that one check serves all five;
    // a filter left empty lets every event through.
    for (auto [key, out] : {std::pair{"actor_id", &actor}, std::pair{"action", &action}, std::pair{"outcome", &outcome},
                            std::pair{"from", &from}, std::pair{"to", &to}})
        if (!optional_text(call.body, key, *out))
            return error_reply(400, "invalid_request", std::string("`") + key + "` must be a string or null");

    Json events = Json::array();
    std::size_t matched = 0;
    // Events are appended as they happen, so the reverse walk gives the newest first without
    // sorting.
    for (auto it = world.secret_events.rbegin(); it != world.secret_events.rend(); ++it) {
        const SecretEvent& e = *it;
        const std::string at = iso_time(e.occurred_at);
        // Both time bounds are inclusive. As plain text, though, a shorter `to` sorts before any
        // longer time that begins with it, so a bare date as `to` leaves out the events of that
        // day.
        if (e.app_id != app_id || (actor && e.actor_id != *actor) || (action && e.action != *action) ||
            (outcome && e.outcome != *outcome) || (from && at < *from) || (to && at > *to))
            continue;
        // The count must stand first in the condition, so that it rises for every match and
        // `total` covers more than the page. With 5 matches, `offset` 2 and `limit` 2, the first
        // two are skipped, the next two returned and the fifth only counted: `total` is 5.
        if (matched++ < *offset || events.size() >= *limit) continue;
        events.push_back(event_view(e));
    }
    return json_reply(200, Json{{"app_id", app_id}, {"events", events}, {"total", matched}});
}

// The keys a secrets request names, in its order: its "secret_key", its
// "secret_keys" or the keys of its "items".
std::vector<std::string> named_keys(const Json& body) {
    std::vector<std::string> keys;
    if (!body.is_object()) return keys;
    if (auto key = body.find("secret_key"); key != body.end() && key->is_string()) keys.push_back(*key);
    if (auto list = body.find("secret_keys"); list != body.end() && list->is_array())
        for (const auto& key : *list)
            if (key.is_string()) keys.push_back(key);
    if (auto items = body.find("items"); items != body.end() && items->is_array())
        for (const auto& item : *items)
            if (item.is_object() && item.contains("secret_key") && item["secret_key"].is_string())
                keys.push_back(item["secret_key"]);
    return keys;
}

// Runs the handler and keeps the operation in the app's secret audit trail.
// A request that names no app has no trail to land in.
Handler audited(const char* action, Handler handler) {
    return [action, handler = std::move(handler)](WorldState& world, const Call& call) {
        // The handler goes first because its status decides the outcome; if it throws, no event is
        // written.
        Answer answer = handler(world, call);
        std::optional<std::string> app_id;
        // The path wins over the body. The id is decoded as in `list`, so that the event lands
        // under the same app id the handler worked on.
        if (auto param = call.params.find("app"); param != call.params.end())
            app_id = percent_decode_path(param->second);
        else
            app_id = nonblank_string(call.body, "app_id");
        if (!app_id) return answer;
        SecretEvent event;
        event.id = world.new_id("sev");
        event.app_id = *app_id;
        event.action = action;
        event.actor_id = call.user_id;
        // Goes by the status alone: a `bulk_delete` that found none of its keys answers 200 and
        // counts as a success.
        event.outcome = answer.status < 400 ? "success" : "failure";
        event.secret_keys = named_keys(call.body);
        // A tenant of the wrong type makes `target_of` refuse the request, but the failure is
        // still recorded, without a tenant.
        if (call.body.is_object())
            if (auto tenant = call.body.find("tenant_id"); tenant != call.body.end() && tenant->is_string())
                event.tenant_id = tenant->get<std::string>();
        event.occurred_at = world.now();
        world.secret_events.push_back(std::move(event));
        return answer;
    };
}

}  // namespace

// The action names given here are stored in the events and are what the `action` filter of
// `audit_query` must match, so renaming one splits the trail: removal, for instance, is recorded
// as "delete", not "unset".
void add_secret_routes(Routes& routes) {
    routes.add("GET", "/v1/secrets/{app}", Access::Bearer, audited("list", list));
    routes.add("POST", "/v1/secrets", Access::Bearer, audited("set", set_one));
    routes.add("POST", "/v1/secrets/bulk/upsert", Access::Bearer, audited("bulk_upsert", bulk_upsert));
    routes.add("POST", "/v1/secrets/bulk/delete", Access::Bearer, audited("bulk_delete", bulk_delete));
    routes.add("POST", "/v1/secrets/delete", Access::Bearer, audited("delete", unset));
    routes.add("POST", "/v1/secrets/reveal", Access::Bearer, audited("reveal", reveal));
    routes.add("POST", "/v1/secrets/history", Access::Bearer, audited("history", history));
    routes.add("POST", "/v1/secrets/rollback", Access::Bearer, audited("rollback", rollback));
    routes.add("POST", "/v1/secrets/rotate", Access::Bearer, audited("rotate", rotate));
    routes.add("POST", "/v1/secrets/purge-deleted", Access::Bearer, audited("purge_deleted", purge_deleted));
    routes.add("POST", "/v1/secrets/policy/list", Access::Bearer, audited("policy_list", policy_list));
    routes.add("POST", "/v1/secrets/policy/upsert", Access::Bearer, audited("policy_upsert", policy_upsert));
    routes.add("POST", "/v1/secrets/policy/delete", Access::Bearer, audited("policy_delete", policy_delete));
    routes.add("POST", "/v1/secrets/audit/query", Access::Bearer, audit_query);
}

}  // namespace platform_sim
