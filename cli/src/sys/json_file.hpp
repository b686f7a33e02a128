// The strict JSON reader for files and request bodies that map onto records,
// and the writer of such files from the same records.
//
// The whole text must be UTF-8 holding one JSON document with nothing but
// JSON white space around it: no byte-order mark, no trailing text. A key
// given twice in one object is refused (the general JSON reader would keep
// the last one silently).
//
// Records are declared once as a table of fields:
//
//   const json_file::Record<Group>& json_record(const Group*) {
//       static const json_file::Record<Group> record("Group", {
//           json_file::required("id", &Group::id),
//           json_file::with_default("sort_order", &Group::sort_order),
//           json_file::optional("note", &Group::note),  // std::optional: absent or null
//       });
//       return record;
//   }
//
// `json_record` is found by argument-dependent lookup, so records nest in
// fields, lists and optionals. A record reads from an object (unknown keys
// ignored) or from an array of its values in field order; trailing values
// left out of such an array count as absent keys. Values have exact types:
// no number as a string, no fraction or exponent for an integer, integers
// within the range of the member's type, null only in a std::optional.
//
// The same table writes the record: an object with every field in table
// order, a std::optional that holds none as null (`text_of` gives a file's
// whole text). A field added to the table is thus read and written alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "sys/text.hpp"

namespace cli::sys::json_file {

struct Member;

// A parsed JSON value with where it stood in the text, for error messages.
struct Value {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;    // Integer: negative numbers only
    std::uint64_t unsigned_ = 0;  // Unsigned: numbers from 0 up
    double floating = 0;          // Float: fractions, exponents, "-0", integers beyond 64 bits
    std::string text;             // String
    std::vector<Value> items;     // Array
    std::vector<Member> members;  // Object, in text order
    // Bytes of the text consumed when the value began (just past "[" or "{")
    // and when it ended.
    std::size_t begin = 0;
    std::size_t end = 0;

    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

// What went wrong and where: `offset` is a count of bytes of the text.
struct Failure {
    std::string what;
    std::size_t offset = 0;
};
using Outcome = std::optional<Failure>;

// Deeper nesting is refused, so that no reader of ours recurses without bound.
inline constexpr std::size_t kMaxDepth = 128;

// Parses the whole text strictly. The error reads "<reason> at line L column C".
CliResult<Value> parse(std::string_view text);

// The same value as a JsonValue (numbers keep their kind).
JsonValue to_json(const Value& value);

// Readers of single values; the record tables use them, and custom field
// readers may too.
Outcome read_value(const Value& v, std::string& out);
Outcome read_value(const Value& v, bool& out);
Outcome read_value(const Value& v, std::int32_t& out);
Outcome read_value(const Value& v, std::int64_t& out);
Outcome read_value(const Value& v, std::uint16_t& out);
Outcome read_value(const Value& v, std::uint32_t& out);
Outcome read_value(const Value& v, std::uint64_t& out);
// Any value, kept as it is.
Outcome read_value(const Value& v, JsonValue& out);

// One string, or a list of strings, in that order of trying; anything else
// fails with "data did not match any variant of untagged enum {type_name}".
using StringOrList = std::variant<std::string, std::vector<std::string>>;
Outcome read_string_or_list(const Value& v, StringOrList& out, std::string_view type_name);

// How a value's type is named in messages ("a string", "u16", "a sequence").
std::string describe(const Value& v);
Failure invalid_type(const Value& v, std::string_view expected);

template <class T>
Outcome read_value(const Value& v, std::optional<T>& out);
template <class T>
Outcome read_value(const Value& v, std::vector<T>& out);
// A declared record type (see json_record above).
template <class T>
auto read_value(const Value& v, T& out) -> decltype(json_record(static_cast<const T*>(nullptr)), Outcome());

// The writers of the same values, each the inverse of its reader.
OrderedJsonValue write_value(const std::string& v);
OrderedJsonValue write_value(bool v);
OrderedJsonValue write_value(std::int32_t v);
OrderedJsonValue write_value(std::int64_t v);
OrderedJsonValue write_value(std::uint16_t v);
OrderedJsonValue write_value(std::uint32_t v);
OrderedJsonValue write_value(std::uint64_t v);
// Whichever of the two it holds.
OrderedJsonValue write_value(const StringOrList& v);
template <class T>
OrderedJsonValue write_value(const std::optional<T>& v);
template <class T>
OrderedJsonValue write_value(const std::vector<T>& v);
template <class T>
auto write_value(const T& v) -> decltype(json_record(static_cast<const T*>(nullptr)), OrderedJsonValue());

template <class T>
Outcome read_value(const Value& v, std::optional<T>& out) {
    if (v.kind == Value::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    T inner{};
    if (auto failure = read_value(v, inner)) return failure;
    out = std::move(inner);
    return std::nullopt;
}

template <class T>
Outcome read_value(const Value& v, std::vector<T>& out) {
    if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.items.size());
    for (const Value& item : v.items) {
        T one{};
        if (auto failure = read_value(item, one)) return failure;
        items.push_back(std::move(one));
    }
    out = std::move(items);
    return std::nullopt;
}

template <class T>
OrderedJsonValue write_value(const std::optional<T>& v) {
    return v ? write_value(*v) : OrderedJsonValue(nullptr);
}

template <class T>
OrderedJsonValue write_value(const std::vector<T>& v) {
    OrderedJsonValue out = OrderedJsonValue::array();
    for (const T& item : v) out.push_back(write_value(item));
    return out;
}

// One field of a record type T.
template <class T>
struct Field {
    std::string key;
    // Reads the present value into the record.
    std::function<Outcome(const Value&, T&)> read;
    // Fills the member when the key is absent; empty when the key is required.
    std::function<void(T&)> absent;
    // The member's value as written.
    std::function<OrderedJsonValue(const T&)> write;
};

template <class T>
class Record {
public:
    Record(std::string name, std::vector<Field<T>> fields) : name_(std::move(name)), fields_(std::move(fields)) {}

    const std::string& name() const { return name_; }

    // Fills `out` from an object or from an array of the values in field order.
    Outcome read(const Value& v, T& out) const {
        if (v.kind == Value::Kind::Object) {
            for (const Field<T>& field : fields_) {
                if (const Value* found = v.find(field.key)) {
                    if (auto failure = field.read(*found, out)) return failure;
                } else if (field.absent) {
                    field.absent(out);
                } else {
                    return Failure{"missing field `" + field.key + "`", v.end};
                }
            }
            return std::nullopt;
        }
        if (v.kind == Value::Kind::Array) {
            if (v.items.size() > fields_.size())
                return Failure{"invalid length " + std::to_string(v.items.size()) + ", expected " + expecting(), v.end};
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                const Field<T>& field = fields_[i];
                if (i < v.items.size()) {
                    if (auto failure = field.read(v.items[i], out)) return failure;
                } else if (field.absent) {
                    field.absent(out);
                } else {
                    return Failure{"invalid length " + std::to_string(v.items.size()) + ", expected " + expecting(), v.end};
                }
            }
            return std::nullopt;
        }
        return invalid_type(v, expecting());
    }

    // An object of every field, in table order.
    OrderedJsonValue write(const T& value) const {
        OrderedJsonValue out = OrderedJsonValue::object();
        for (const Field<T>& field : fields_) out[field.key] = field.write(value);
        return out;
    }

private:
    std::string expecting() const {
        return "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements";
    }

    std::string name_;
    std::vector<Field<T>> fields_;
};

template <class T>
auto read_value(const Value& v, T& out) -> decltype(json_record(static_cast<const T*>(nullptr)), Outcome()) {
    return json_record(static_cast<const T*>(nullptr)).read(v, out);
}

template <class T>
auto write_value(const T& v) -> decltype(json_record(static_cast<const T*>(nullptr)), OrderedJsonValue()) {
    return json_record(static_cast<const T*>(nullptr)).write(v);
}

namespace detail {
template <class T, class M>
std::function<Outcome(const Value&, T&)> member_reader(M T::*member) {
    return [member](const Value& v, T& out) { return read_value(v, out.*member); };
}
template <class T, class M, class Reader>
std::function<Outcome(const Value&, T&)> member_reader(M T::*member, Reader reader) {
    return [member, reader](const Value& v, T& out) { return reader(v, out.*member); };
}
template <class T, class M>
std::function<OrderedJsonValue(const T&)> member_writer(M T::*member) {
    return [member](const T& value) { return write_value(value.*member); };
}
}  // namespace detail

// A key that must be present (and, unless M is a std::optional, not null).
template <class T, class M>
Field<T> required(std::string key, M T::*member) {
    return {std::move(key), detail::member_reader(member), {}, detail::member_writer(member)};
}
// The same with a reader of its own: Outcome(const Value&, M&). The member
// is written as any of its type is.
template <class T, class M, class Reader>
Field<T> required(std::string key, M T::*member, Reader reader) {
    return {std::move(key), detail::member_reader(member, reader), {}, detail::member_writer(member)};
}

// An absent key takes `fallback`; a present one must hold a value of the type.
template <class T, class M>
Field<T> with_default(std::string key, M T::*member, M fallback = M{}) {
    return {std::move(key), detail::member_reader(member),
            [member, fallback](T& out) { out.*member = fallback; }, detail::member_writer(member)};
}

// The same with a reader of its own, as for `required`.
template <class T, class M, class Reader>
Field<T> with_default(std::string key, M T::*member, M fallback, Reader reader) {
    return {std::move(key), detail::member_reader(member, reader),
            [member, fallback](T& out) { out.*member = fallback; }, detail::member_writer(member)};
}

// Absent or null is none.
template <class T, class M>
Field<T> optional(std::string key, std::optional<M> T::*member) {
    return {std::move(key), detail::member_reader(member), [member](T& out) { (out.*member).reset(); },
            detail::member_writer(member)};
}

// Reads the whole text as one T (a record, a list, an optional...).
template <class T>
CliResult<T> parse_as(std::string_view text);

// The whole text of a file holding one T, as `parse_as` reads it back:
// pretty with two-space indent, no line feed at the end.
template <class T>
std::string text_of(const T& value) {
    return sys::dump_json(write_value(value), 2);
}

// "<what> at line L column C" for an offset into `text`.
std::string located(std::string_view text, const Failure& failure);

template <class T>
CliResult<T> parse_as(std::string_view text) {
    auto value = parse(text);
    if (!value) return std::move(value).error();
    T out{};
    if (auto failure = read_value(*value, out)) return CliError(located(text, *failure));
    return out;
}

}  // namespace cli::sys::json_file
