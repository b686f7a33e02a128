/*
 * Builds the table shown for a platform response from sources in a fixed precedence: the caller's
 * rows, array sizes, well-known fields found in the response, then the fallback status. A label
 * that already has a row blocks the later sources, so a label added here appears once. The JSON
 * modes leave before any row is built.
 */
#include "commands/output_support.hpp"

#include <algorithm>
#include <array>

#include "output/color.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::output_support {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 5> kCountArrays{{
    {"items", "items_count"},
    {"events", "events_count"},
    {"sessions", "sessions_count"},
    {"keys", "keys_count"},
    {"devices", "devices_count"},
}};

// Array order is the order of the added rows.
constexpr std::array<const char*, 23> kWellKnownKeys{
    "app_id",     "workspace_id", "route_id",  "deployment_id", "release_id", "build_id",
    "session_id", "key_id",       "device_fingerprint",         "user_id",    "role_id",
    "name",       "role_name",    "status",    "state",         "created_at", "updated_at",
    "key_version", "version_no",  "operation", "actor_id",      "secret_key", "secret_value",
};

// Arrays are searched only this far: list responses can be long.
constexpr size_t kArraySearchLimit = 5;

bool has_label(const output::Rows& rows, std::string_view label) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.first == label; });
}

}  // namespace

std::optional<std::string> find_key_value(const JsonValue& value, std::string_view key) {
    if (value.is_object()) {
        auto it = value.find(key);
        if (it != value.end()) {
            if (it->is_string()) return it->get<std::string>();
            if (it->is_boolean() || it->is_number()) return sys::dump_json(*it);
        }
        // A direct scalar has already won over deeper ones. A null, object or array under `key`
        // does not end the search: {"status":{"status":"ok"}} yields "ok".
        for (const auto& member : value.items()) {
            if (auto found = find_key_value(member.value(), key)) return found;
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        const size_t limit = std::min(value.size(), kArraySearchLimit);
        for (size_t i = 0; i < limit; ++i) {
            if (auto found = find_key_value(value[i], key)) return found;
        }
    }
    return std::nullopt;
}

Status print_response_table(OutputMode mode, const JsonValue& payload, const JsonValue& response,
                            const output::Rows& rows, const std::optional<std::string>& status) {
    if (mode != OutputMode::Table) return output::print_payload(mode, {}, response);

    output::Rows out;
    for (const auto& row : rows) {
        // An empty caller value gives up its label, so the response can still fill it.
        if (!row.second.empty()) out.push_back(row);
    }
    for (const auto& [array, label] : kCountArrays) {
        // Only top-level arrays count: {"keys":[1,2,3]} adds keys_count 3, unless the caller gave
        // that label.
        if (has_label(out, label) || !response.is_object()) continue;
        auto it = response.find(array);
        if (it != response.end() && it->is_array()) out.emplace_back(label, std::to_string(it->size()));
    }
    for (const char* key : kWellKnownKeys) {
        if (has_label(out, key)) continue;
        if (auto found = find_key_value(response, key)) out.emplace_back(key, std::move(*found));
    }
    if (status && !has_label(out, "status")) out.emplace_back("status", *status);

    // True only without a `status`, since one adds a row whenever none is there.
    if (out.empty()) {
        sys::write_stdout(output::color::success("✓ Done") + "\n");
        return ok();
    }
    return output::print_payload(OutputMode::Table, out, payload);
}

}  // namespace cli::commands::output_support
