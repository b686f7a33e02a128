/*
 * Turns a toml++ document into text by walking it recursively and appending to one output string.
 * render() writes the fixed string lines first, then hands the remaining tree to write_table(),
 * which decides for each member whether it becomes a `key = value` line or sections with headers
 * of their own. Values go through value_text(), which recurses by way of the array and inline
 * table helpers. The order of writing matters, because in TOML a `key = value` line belongs to the
 * last header above it.
 */
#include "sys/toml_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace cli::sys::toml_writer {

// An empty name fails the bare test from the start, so it is written as a pair of quotes. Quoting
// also keeps a dot inside a name from splitting it into two keys.
std::string key(std::string_view name) {
    bool bare = !name.empty();
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) bare = false;
    }
    return bare ? std::string(name) : string(name);
}

std::string string(std::string_view value) {
    std::string out = "\"";
    for (char ch : value) {
        // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass for a control
        // character below. As unsigned it reaches the default case and is copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += "\"";
    return out;
}

namespace {

// Shortest text that reads back as the same double; a whole value keeps ".0".
std::string float_text(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, end);
    // to_chars gives "1" for 1.0, which would read back as an integer; 1.5 and 1e+300 already show
    // that they are floats. "nan" and "inf" hold neither mark, so they have to return before this
    // line.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string two(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u", value);
    return buf;
}

std::string date_text(const toml::date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{d.year}, unsigned{d.month}, unsigned{d.day});
    return buf;
}

std::string time_text(const toml::time& t) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
    if (t.nanosecond != 0) {
        // Nine digits with leading zeros keep the place value: 500000000 gives ".500000000", which
        // the loop cuts to ".5". The loop stops at a non-zero digit, and there is one because a
        // zero fraction skips this block.
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%09u", unsigned{t.nanosecond});
        while (buf[n - 1] == '0') buf[--n] = '\0';
    }
    return buf;
}

std::string date_time_text(const toml::date_time& dt) {
    std::string text = date_text(dt.date) + "T" + time_text(dt.time);
    if (!dt.offset) return text;
    const int minutes = dt.offset->minutes;
    if (minutes == 0) return text + "Z";
    // The sign is split off so that hours and minutes are both computed from a positive number:
    // -330 gives 5 and 30, written "-05:30".
    const int size = minutes < 0 ? -minutes : minutes;
    return text + (minutes < 0 ? "-" : "+") + two(static_cast<unsigned>(size / 60)) + ":" +
           two(static_cast<unsigned>(size % 60));
}

// Tables under a key become sections, and a non-empty array of nothing but
// tables becomes array-of-tables sections; everything else is a value.
bool is_section(const toml::node& node) {
    if (node.is_table()) return true;
    const toml::array* array = node.as_array();
    // An empty array has to stay a value, `[]`: as sections it would print nothing and its key
    // would be lost.
    return array && !array->empty() && array->is_array_of_tables();
}

std::string value_text(const toml::node& node, size_t indent, bool one_line);

std::string inline_table_text(const toml::table& table) {
    if (table.empty()) return "{}";
    std::string text = "{ ";
    bool first = true;
    for (const auto& [name, value] : table) {
        if (!first) text += ", ";
        first = false;
        text += key(name.str()) + " = " + value_text(value, 0, true);
    }
    return text + " }";
}

std::string array_text(const toml::array& array, size_t indent, bool one_line) {
    // The elements of a short array are also written with one_line set, so an array whose single
    // element is [1, 2] stays on one line as [[1, 2]].
    if (one_line || array.size() < 2) {
        std::string text = "[";
        for (size_t i = 0; i < array.size(); ++i) {
            if (i) text += ", ";
            text += value_text(*array.get(i), 0, true);
        }
        return text + "]";
    }
    const std::string inner(indent + 4, ' ');
    std::string text = "[\n";
    // Each nesting level adds four spaces, and the closing bracket goes back to the indent of the
    // line that opened the array. TOML allows the comma after the last element.
    for (const auto& element : array) text += inner + value_text(element, indent + 4, false) + ",\n";
    return text + std::string(indent, ' ') + "]";
}

// `one_line`: inside an inline table, where a line break has no place.
std::string value_text(const toml::node& node, size_t indent, bool one_line) {
    switch (node.type()) {
        case toml::node_type::string: return string(node.as_string()->get());
        case toml::node_type::integer: return std::to_string(node.as_integer()->get());
        case toml::node_type::floating_point: return float_text(node.as_floating_point()->get());
        case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
        case toml::node_type::date: return date_text(node.as_date()->get());
        case toml::node_type::time: return time_text(node.as_time()->get());
        case toml::node_type::date_time: return date_time_text(node.as_date_time()->get());
        case toml::node_type::array: return array_text(*node.as_array(), indent, one_line);
        case toml::node_type::table: return inline_table_text(*node.as_table());
        default: return "\"\"";
    }
}

void add_header(std::string& out, const std::string& header) {
    if (!out.empty()) out += "\n";
    out += header + "\n";
}

// Each part is quoted on its own, so a table "x.y" under "a" gives a."x.y" and not a path of three
// parts.
std::string path_text(const std::string& path, std::string_view name) {
    return path.empty() ? key(name) : path + "." + key(name);
}

// The body of `table` whose own header (when it needs one) is written by the
// caller: its plain values, then its tables, then its arrays of tables.
void write_table(std::string& out, const toml::table& table, const std::string& path) {
    // Plain values have to come before any section of this table: once a sub-table's header is
    // out, a later `key = value` line would land in that sub-table.
    for (const auto& [name, value] : table)
        if (!is_section(value)) out += key(name.str()) + " = " + value_text(value, 0, false) + "\n";
    for (const auto& [name, value] : table) {
        const toml::table* sub = value.as_table();
        if (!sub) continue;
        const std::string sub_path = path_text(path, name.str());
        // A table of tables alone is implied by its sections' headers.
        const bool only_tables = !sub->empty() && std::all_of(sub->begin(), sub->end(), [](const auto& member) {
            return is_section(member.second);
        });
        // An empty table still gets its header, since nothing else in the text would show that it
        // exists.
        if (!only_tables) add_header(out, "[" + sub_path + "]");
        write_table(out, *sub, sub_path);
    }
    for (const auto& [name, value] : table) {
        if (value.is_table() || !is_section(value)) continue;
        const std::string sub_path = path_text(path, name.str());
        for (const auto& element : *value.as_array()) {
            // Every element repeats the header, even an empty one. Tables inside the element are
            // written under the same path, such as [a.b] after [[a]], and TOML attaches them to
            // the latest element.
            add_header(out, "[[" + sub_path + "]]");
            write_table(out, *element.as_table(), sub_path);
        }
    }
}

}  // namespace

std::string render(Document doc) {
    std::string out;
    for (const auto& [name, value] : doc.strings) {
        out += key(name) + " = " + string(value) + "\n";
        // Taking the name out of `rest` keeps the key from being written twice, which TOML
        // forbids. `doc` is taken by value, so this erases from render()'s own parameter.
        doc.rest.erase(name);
    }
    write_table(out, doc.rest, "");
    return out;
}

}  // namespace cli::sys::toml_writer
