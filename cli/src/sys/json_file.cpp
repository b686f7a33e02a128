/*
 * Turns JSON text into a tree of Value nodes that carry byte offsets, and reads typed C++ values
 * out of that tree. The parse function checks the encoding, then lets the JSON library drive
 * Builder by events, while CountingIterator moves a shared mark that tells Builder how many bytes
 * were consumed. Builder keeps unfinished containers on a stack and places each finished value in
 * its parent or at the root. The readers return an empty Outcome on success or a Failure with a
 * byte offset, which located turns into a line and column. The write_value functions go the other
 * way, to ordered JSON.
 */
#include "sys/json_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "sys/text.hpp"

namespace cli::sys::json_file {

namespace {

// Hands the JSON library one byte at a time and remembers how far it has
// read, so that each value can be placed in the text.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        // The mark only moves forward, and copies of the iterator share it, so a copy that lags
        // behind cannot pull it back.
        if (at_ > *furthest_) *furthest_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    const char** furthest_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Builds the Value tree from the library's events, refusing a key given
// twice in one object and nesting beyond the bound.
class Builder {
public:
    Builder(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

    bool null() { return add(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Boolean;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_integer(std::int64_t n) {
        Value v;
        const std::size_t at = number_end();
        // "-0" is no integer: it has a sign that zero cannot carry.
        if (n == 0 && at >= 2 && text_[at - 2] == '-') {
            // For "-0" the number ends at 2 and the byte at 0 is the sign. Kept as a Float, it is
            // then refused by the integer readers.
            v.kind = Value::Kind::Float;
            v.floating = -0.0;
        } else if (n < 0) {
            v.kind = Value::Kind::Integer;
            v.integer = n;
        } else {
            // Zero and up become Unsigned, so Integer holds negative numbers only; read_integer
            // relies on that split.
            v.kind = Value::Kind::Unsigned;
            v.unsigned_ = static_cast<std::uint64_t>(n);
        }
        return add(std::move(v), at);
    }
    bool number_unsigned(std::uint64_t n) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_ = n;
        return add(std::move(v), number_end());
    }
    bool number_float(double d, const std::string&) {
        Value v;
        v.kind = Value::Kind::Float;
        v.floating = d;
        return add(std::move(v), number_end());
    }
    bool string(std::string& s) {
        Value v;
        v.kind = Value::Kind::String;
        // The library lets a handler move from the string it passes, which saves a copy.
        v.text = std::move(s);
        return add(std::move(v));
    }
    bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON", consumed()); }
    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    bool key(std::string& k) {
        Open& top = open_.back();
        // The set takes a copy of the key, because the next step moves the original away. A key
        // event comes only inside an object, so the stack is not empty here.
        if (!top.keys.insert(k).second) return fail("duplicate field `" + k + "`", consumed());
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
        // The library also counts the read that meets the end of input, so its position can lie
        // one past the text: an empty text gives 1, cut to 0 here.
        const std::size_t at = std::min(position, text_.size());
        // The root is set only once the outermost value is complete, so an error after that can
        // only concern what follows the document.
        if (root_) return fail("trailing characters", at);
        // The library's message reads "[json.exception.parse_error.101] parse
        // error at line 1, column 2: syntax error while parsing value -
        // <reason>"; only the reason is ours to keep.
        std::string reason = ex.what();
        // The three cuts must run in this order, since each looks for its prefix at the very start
        // of what the one before left. A message without the expected prefix passes through
        // unchanged.
        if (reason.rfind('[', 0) == 0 && reason.find("] ") != std::string::npos) reason.erase(0, reason.find("] ") + 2);
        if (reason.rfind("parse error", 0) == 0 && reason.find(": ") != std::string::npos) reason.erase(0, reason.find(": ") + 2);
        if (reason.rfind("syntax error while parsing ", 0) == 0 && reason.find(" - ") != std::string::npos)
            reason.erase(0, reason.find(" - ") + 3);
        // The token it quotes may end inside a character.
        return fail(lossy_utf8(reason), at);
    }

    std::optional<Value>& root() { return root_; }
    std::optional<Failure>& failure() { return failure_; }

private:
    struct Open {
        Value value;
        std::string key;  // where it goes in its parent object
        std::unordered_set<std::string> keys;
    };

    // The mark and the view must point into the same buffer for this subtraction to hold.
    std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - text_.data()); }
    // The library reads one byte past a number before it knows the number ended.
    std::size_t number_end() const {
        // A JSON number ends in a digit, so a last byte that is none is the one read too far. In
        // "12," three bytes are consumed and the result is 2; when "12" ends the text, the last
        // byte is a digit and 2 stands.
        std::size_t at = consumed();
        if (at > 0 && !is_digit(text_[at - 1])) --at;
        return at;
    }

    bool fail(std::string what, std::size_t offset) {
        // Only the first failure is kept. The false goes back to the library as the event's answer
        // and stops the parse.
        if (!failure_) failure_ = Failure{std::move(what), offset};
        return false;
    }

    bool add(Value v) { return add(std::move(v), consumed()); }
    bool add(Value v, std::size_t at) {
        // Scalars have no separate start: both offsets are where the value ended.
        v.begin = v.end = at;
        place(std::move(v));
        return true;
    }

    void place(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return;
        }
        Value& parent = open_.back().value;
        if (parent.kind == Value::Kind::Object)
            parent.members.push_back(Member{std::move(pending_key_), std::move(v)});
        else
            parent.items.push_back(std::move(v));
    }

    bool open(Value::Kind kind) {
        // Tested before the push, so 128 containers may be open at once and the 129th is refused.
        if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded", consumed());
        Open o;
        o.value.kind = kind;
        o.value.begin = consumed();
        // The key is parked with the container, because keys inside it will overwrite pending_key_
        // before it can be placed.
        if (!open_.empty() && open_.back().value.kind == Value::Kind::Object) o.key = std::move(pending_key_);
        open_.push_back(std::move(o));
        return true;
    }

    bool close() {
        // Taken off the stack first, so that place sees the parent on top, or an empty stack when
        // this was the outermost value.
        Open done = std::move(open_.back());
        open_.pop_back();
        done.value.end = consumed();
        // Gives the parked key back for place to use. Under an array or at the root it is empty
        // and place ignores it.
        pending_key_ = std::move(done.key);
        place(std::move(done.value));
        return true;
    }

    std::string_view text_;
    const char** furthest_;
    // Containers begun but not yet closed, the innermost last.
    std::vector<Open> open_;
    // The key last read in the innermost object, waiting for its value.
    std::string pending_key_;
    std::optional<Value> root_;
    std::optional<Failure> failure_;
};

std::string number_text(double d) {
    // Whole numbers keep one decimal, so 3 reads "3.0" and cannot be mistaken for an integer in a
    // message. The bound keeps the text short enough for the buffer.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", d);
        return buf;
    }
    char buf[64];
    // Seventeen significant digits are enough to tell any two doubles apart.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

// Range-checks before it narrows, and writes `out` only on success. For u16, 65535 passes and
// 65536 fails, compared as 64-bit unsigned so that no value wraps first.
template <class Int>
Outcome read_integer(const Value& v, Int& out, const char* name) {
    using Limits = std::numeric_limits<Int>;
    switch (v.kind) {
        case Value::Kind::Unsigned:
            if (v.unsigned_ > static_cast<std::uint64_t>(Limits::max()))
                return Failure{"invalid value: integer `" + std::to_string(v.unsigned_) + "`, expected " + name, v.end};
            out = static_cast<Int>(v.unsigned_);
            return std::nullopt;
        case Value::Kind::Integer:
            // Integer values are negative, so only the lower limit needs a test, and an unsigned
            // target has no branch at all: -1 for u16 goes straight to the failure.
            if constexpr (Limits::is_signed) {
                if (v.integer >= static_cast<std::int64_t>(Limits::min())) {
                    out = static_cast<Int>(v.integer);
                    return std::nullopt;
                }
            }
            return Failure{"invalid value: integer `" + std::to_string(v.integer) + "`, expected " + name, v.end};
        // Floats land here too, so 1.0 is a wrong type for an integer and is never rounded.
        default:
            return invalid_type(v, name);
    }
}

}  // namespace

// A linear search. The pointer leads into `members` and lasts only as long as that vector is left
// alone; null means the key is absent. Since parse refuses duplicates, the first match in a parsed
// object is the only one.
const Value* Value::find(std::string_view key) const {
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

std::string located(std::string_view text, const Failure& failure) {
    const std::size_t offset = std::min(failure.offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
    return failure.what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

CliResult<Value> parse(std::string_view text) {
    if (!is_valid_utf8(text)) return CliError("stream did not contain valid UTF-8");
    // The JSON library skips a byte-order mark silently; a file of ours never has one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return CliError(located(text, {"expected value", 1}));
    // Starts at the first byte so that consumed() begins at 0. It must outlive the builder and
    // both iterators, which hold its address.
    const char* furthest = text.data();
    Builder builder(text, &furthest);
    const CountingIterator first(text.data(), &furthest);
    const CountingIterator last(text.data() + text.size(), &furthest);
    // The two flags ask for strict mode, which refuses trailing text, and for comments to be
    // errors rather than skipped.
    const bool parsed = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    if (!parsed || !builder.root()) {
        // The fallback covers a parse that ended without a root and without a recorded reason.
        Failure failure = builder.failure().value_or(Failure{"expected value", text.size()});
        return CliError(located(text, failure));
    }
    // In strict mode the library has checked that only white space follows.
    return std::move(*builder.root());
}

// Recurses once per level, which kMaxDepth bounds for a tree that came from parse.
JsonValue to_json(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Boolean: return value.boolean;
        case Value::Kind::Integer: return value.integer;
        case Value::Kind::Unsigned: return value.unsigned_;
        case Value::Kind::Float: return value.floating;
        case Value::Kind::String: return value.text;
        case Value::Kind::Array: {
            JsonValue out = JsonValue::array();
            for (const Value& item : value.items) out.push_back(to_json(item));
            return out;
        }
        case Value::Kind::Object: {
            JsonValue out = JsonValue::object();
            for (const auto& [key, member] : value.members) out[key] = to_json(member);
            return out;
        }
    }
    return nullptr;
}

// Scalars are shown with their value, containers by type alone, so a large array cannot flood a
// message.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Boolean: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::Integer: return "integer `" + std::to_string(v.integer) + "`";
        case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_) + "`";
        case Value::Kind::Float: return "floating point `" + number_text(v.floating) + "`";
        case Value::Kind::String: return "string " + dump_json(JsonValue(v.text));
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

Failure invalid_type(const Value& v, std::string_view expected) {
    // A container is reported just past its opening bracket, a scalar at its end: where a string
    // is expected, "[1,2]" gives offset 1 and "12" gives offset 2.
    return Failure{"invalid type: " + describe(v) + ", expected " + std::string(expected),
                   v.kind == Value::Kind::Array || v.kind == Value::Kind::Object ? v.begin : v.end};
}

Outcome read_value(const Value& v, std::string& out) {
    // As in the other scalar readers, the kind must match exactly, and `out` keeps its old value
    // on a mismatch.
    if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
    out = v.text;
    return std::nullopt;
}

Outcome read_value(const Value& v, bool& out) {
    if (v.kind != Value::Kind::Boolean) return invalid_type(v, "a boolean");
    out = v.boolean;
    return std::nullopt;
}

Outcome read_value(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Outcome read_value(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }
Outcome read_value(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
Outcome read_value(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Outcome read_value(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }

Outcome read_value(const Value& v, JsonValue& out) {
    out = to_json(v);
    return std::nullopt;
}

// Overloads are chosen by the argument's exact type. Pass a std::string, not a literal: a
// character pointer converts to bool before it converts to std::string.
OrderedJsonValue write_value(const std::string& v) { return v; }
OrderedJsonValue write_value(bool v) { return v; }
OrderedJsonValue write_value(std::int32_t v) { return v; }
OrderedJsonValue write_value(std::int64_t v) { return v; }
OrderedJsonValue write_value(std::uint16_t v) { return v; }
OrderedJsonValue write_value(std::uint32_t v) { return v; }
OrderedJsonValue write_value(std::uint64_t v) { return v; }

OrderedJsonValue write_value(const StringOrList& v) {
    // The held type picks the overload: a string is written plainly, a list through the vector
    // template.
    return std::visit([](const auto& held) { return write_value(held); }, v);
}

Outcome read_string_or_list(const Value& v, StringOrList& out, std::string_view type_name) {
    if (v.kind == Value::Kind::String) {
        out = v.text;
        return std::nullopt;
    }
    std::vector<std::string> list;
    // An empty Outcome means success, hence the negation. An empty array is accepted as an empty
    // list.
    if (v.kind == Value::Kind::Array && !read_value(v, list)) {
        out = std::move(list);
        return std::nullopt;
    }
    // The reason a list element failed is dropped for this general message, placed at the value's
    // end even for an array: `["a",1]` reports offset 7.
    return Failure{"data did not match any variant of untagged enum " + std::string(type_name), v.end};
}

}  // namespace cli::sys::json_file
