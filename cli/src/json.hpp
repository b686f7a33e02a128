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

// The member `key`, else the member `alternative`: a present `key` decides,
// whatever its value.
inline const JsonValue* member_or(const JsonValue& value, const char* key, const char* alternative) {
    if (const JsonValue* own = member(value, key)) return own;
    return member(value, alternative);
}

// An array member; nullptr when absent, not an array, or `value` is no object.
inline const JsonValue* array_member(const JsonValue& value, const char* key) {
    const JsonValue* found = member(value, key);
    return found != nullptr && found->is_array() ? found : nullptr;
}

// The text of a string value; none for nullptr or any other type.
inline std::optional<std::string> string_value(const JsonValue* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A string member, copied, untrimmed; none when absent, not a string, or
// `value` is no object. Callers that want text trim with
// sys::trimmed_nonblank.
inline std::optional<std::string> string_member(const JsonValue& value, const char* key) {
    return string_value(member(value, key));
}

// The value, or JSON null for an absent one.
template <class T>
JsonValue or_null(const std::optional<T>& value) {
    return value ? JsonValue(*value) : JsonValue(nullptr);
}

}  // namespace json
}  // namespace cli
