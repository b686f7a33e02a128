// JsonValue: a dynamic JSON value whose objects keep their keys sorted, and
// the few readers every command uses on the platform's answers, which may
// come in any shape.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cli {
using JsonValue = nlohmann::json;
// For the files whose keys are written in a fixed order rather than sorted.
using OrderedJsonValue = nlohmann::ordered_json;

namespace json {

// A member of an object; nullptr when absent or `value` is no object.
inline const JsonValue* member(const JsonValue& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// A string member, copied; none when absent, not a string, or `value` is no object.
inline std::optional<std::string> string_member(const JsonValue& value, const char* key) {
    const JsonValue* found = member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The value, or JSON null for an absent one.
template <class T>
JsonValue or_null(const std::optional<T>& value) {
    return value ? JsonValue(*value) : JsonValue(nullptr);
}

}  // namespace json
}  // namespace cli
