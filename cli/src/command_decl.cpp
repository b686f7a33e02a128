/*
 * Builds option, positional and command declarations from a few arguments and converts the texts
 * held in Matches to typed values. The typed readers take the first text of a key, so a repeated
 * option has to be read through list. The integer readers share parse_int, and an absent key gives
 * nullopt in each typed reader.
 */
#include "command_decl.hpp"

#include <charconv>
#include <cstdlib>
#include <type_traits>

namespace cli::decl {

namespace {
// Reads a whole decimal text as T, or gives nullopt. Absent text passes straight through, which
// lets the integer readers hand over the result of text(key) unchecked.
template <class T>
std::optional<T> parse_int(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string& s = *text;
    // from_chars takes no minus sign for an unsigned type, so zeros are handled here: "-00" reads
    // 0 and "-5" gives nullopt.
    if constexpr (std::is_unsigned_v<T>) {
        // The parser lets a "-" through only before zeros.
        if (s.size() > 1 && s[0] == '-')
            return s.find_first_not_of('0', 1) == std::string::npos ? std::optional<T>(0) : std::nullopt;
    }
    // from_chars rejects a leading "+", so it is stepped over: "+42" is read from the "4".
    size_t start = (!s.empty() && s[0] == '+') ? 1 : 0;
    T value{};
    auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value, 10);
    // Both tests are needed. Text such as "12x" converts without an error but stops before the
    // end, while "70000" as a 16-bit value is consumed whole and reports out of range.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}
}  // namespace

OptionDecl value_option(std::string name, std::string value_name, ValueKind kind, std::string help) {
    OptionDecl o;
    o.name = std::move(name);
    o.value_name = std::move(value_name);
    o.kind = kind;
    o.help = std::move(help);
    return o;
}

OptionDecl flag_option(std::string name, std::string help) {
    OptionDecl o;
    o.name = std::move(name);
    o.flag = true;
    o.help = std::move(help);
    return o;
}

// Starts from value_option and adds bare_value. Having that field set, even to an empty text, is
// what marks the value as one that may be left out.
OptionDecl optional_value_option(std::string name, std::string value_name, ValueKind kind, std::string bare_value,
                                 std::string help) {
    OptionDecl o = value_option(std::move(name), std::move(value_name), kind, std::move(help));
    o.bare_value = std::move(bare_value);
    return o;
}

OptionDecl list_option(std::string name, std::string value_name, ValueKind kind) {
    OptionDecl o = value_option(std::move(name), std::move(value_name), kind);
    o.list = true;
    return o;
}

PositionalDecl positional(std::string name, bool required, ValueKind kind) {
    PositionalDecl p;
    p.name = std::move(name);
    p.required = required;
    p.kind = kind;
    return p;
}

CommandDecl command(std::string name, std::string about) {
    CommandDecl c;
    c.name = std::move(name);
    // The copy into long_about has to come before the move, which leaves `about` unspecified.
    c.long_about = about;
    c.about = std::move(about);
    return c;
}

// Tests for the key alone, so a key with an empty list counts as present here while text gives
// nullopt for it.
bool Matches::has(const std::string& key) const { return values.count(key) > 0; }

bool Matches::flag(const std::string& key) const { return has(key); }

std::optional<std::string> Matches::text(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

std::vector<std::string> Matches::list(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::uint64_t> Matches::u64(const std::string& key) const { return parse_int<std::uint64_t>(text(key)); }
std::optional<std::uint32_t> Matches::u32(const std::string& key) const { return parse_int<std::uint32_t>(text(key)); }
std::optional<std::uint16_t> Matches::u16(const std::string& key) const { return parse_int<std::uint16_t>(text(key)); }
std::optional<std::int64_t> Matches::i64(const std::string& key) const { return parse_int<std::int64_t>(text(key)); }

std::optional<double> Matches::f64(const std::string& key) const {
    auto t = text(key);
    if (!t) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t->c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5x" ends early and is turned down
    // instead of reading 1.5.
    if (end != t->c_str() + t->size()) return std::nullopt;
    return v;
}

std::optional<bool> Matches::boolean(const std::string& key) const {
    auto t = text(key);
    if (!t) return std::nullopt;
    if (*t == "true") return true;
    if (*t == "false") return false;
    return std::nullopt;
}

CliError missing_subcommand() { return CliError("a subcommand is required but one was not provided"); }

CliError unknown_subcommand(const std::string& name) {
    return CliError("the subcommand '" + name + "' wasn't recognized");
}

CliError missing_argument(const std::string& field) {
    return CliError("the following required argument was not provided: " + field);
}

}  // namespace cli::decl
