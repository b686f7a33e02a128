#include "sys/toml_reader.hpp"

namespace cli::sys::toml_reader {

namespace {

std::string position(std::string_view text, size_t at) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // code points, as toml++ counts them
        }
    }
    return " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

// A reading of TOML that only follows structure: keys, headers, strings,
// arrays and inline tables. It must agree with toml++ on every valid
// document; where the text stops being TOML it just keeps going, since
// toml++ will stop at the first fault and build nothing past it.
class NestingScan {
public:
    explicit NestingScan(std::string_view text) : s_(text) {}

    // The offset where the bound is passed, if it is.
    std::optional<size_t> run() {
        int table_depth = 0;
        while (i_ < s_.size() && !deep_at_) {
            skip_blank();
            if (i_ >= s_.size()) break;
            const char c = s_[i_];
            if (c == '\n' || c == '\r') {
                ++i_;
            } else if (c == '#') {
                skip_comment();
            } else if (c == '[') {
                table_depth = header();
            } else {
                const size_t start = i_;
                key_value(table_depth);
                if (i_ == start) ++i_;  // a character that starts nothing
                skip_rest_of_line();
            }
        }
        return deep_at_;
    }

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t'; }
    static bool is_structural(char c) {
        return is_blank(c) || c == '\n' || c == '\r' || c == '.' || c == '=' || c == '[' || c == ']' || c == '{' ||
               c == '}' || c == ',' || c == '#' || c == '"' || c == '\'';
    }

    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool at(std::string_view word) const { return i_ <= s_.size() && s_.substr(i_, word.size()) == word; }

    void skip_blank() {
        while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    }
    void skip_comment() {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }
    // Blanks, line breaks and comments, as arrays (and, leniently, inline
    // tables) allow between their members.
    void skip_space() {
        for (;;) {
            skip_blank();
            if (at('\n') || at('\r')) {
                ++i_;
            } else if (at('#')) {
                skip_comment();
            } else {
                return;
            }
        }
    }
    void skip_rest_of_line() {
        // Only blanks and a comment may follow a value; anything else is a
        // fault toml++ reports. Strings are skipped whole, so a quote cannot
        // hide a line break from us.
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (at('"') || at('\'')) {
                string();
            } else if (at('#')) {
                skip_comment();
            } else {
                ++i_;
            }
        }
    }

    void note_depth(int depth, size_t where) {
        if (depth > kMaxNesting && !deep_at_) deep_at_ = where;
    }

    // Strings: basic and literal, each on one line or on several.
    void string() {
        const char quote = s_[i_];
        const std::string_view triple = quote == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
        const bool escapes = quote == '"';
        if (at(triple)) {
            i_ += 3;
            while (i_ < s_.size()) {
                if (escapes && s_[i_] == '\\') {
                    i_ += 2;
                } else if (at(triple)) {
                    i_ += 3;
                    // Up to two more quotes belong to the content.
                    for (int extra = 0; extra < 2 && at(quote); ++extra) ++i_;
                    return;
                } else {
                    ++i_;
                }
            }
            i_ = s_.size();
            return;
        }
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (escapes && s_[i_] == '\\') {
                i_ += 2;
            } else if (s_[i_] == quote) {
                ++i_;
                return;
            } else {
                ++i_;
            }
        }
        if (i_ > s_.size()) i_ = s_.size();
    }

    // A dotted key; returns its number of parts (0 when there is no key).
    int key() {
        int parts = 0;
        for (;;) {
            skip_blank();
            if (at('"') || at('\'')) {
                string();
            } else {
                const size_t start = i_;
                while (i_ < s_.size() && !is_structural(s_[i_])) ++i_;
                if (i_ == start) return parts;
            }
            ++parts;
            skip_blank();
            if (!at('.')) return parts;
            ++i_;
        }
    }

    // A table header; returns the depth of the tables below it.
    int header() {
        const size_t start = i_;
        ++i_;
        const bool array_of_tables = at('[');
        if (array_of_tables) ++i_;
        const int depth = key() + (array_of_tables ? 1 : 0);
        note_depth(depth, start);
        skip_rest_of_line();
        return depth;
    }

    // `key = value`, its value inside `depth` tables and arrays.
    void key_value(int depth) {
        const size_t start = i_;
        const int parts = key();
        if (parts == 0) return;
        const int value_depth = depth + parts - 1;
        note_depth(value_depth, start);
        skip_blank();
        if (!at('=')) return;
        ++i_;
        skip_blank();
        value(value_depth);
    }

    void value(int depth) {
        if (deep_at_ || i_ >= s_.size()) return;
        const char c = s_[i_];
        if (c == '"' || c == '\'') {
            string();
        } else if (c == '[') {
            note_depth(depth + 1, i_);
            ++i_;
            members(depth + 1, ']', false);
        } else if (c == '{') {
            note_depth(depth + 1, i_);
            ++i_;
            members(depth + 1, '}', true);
        } else {
            // Numbers, booleans, dates and times; a date's time after a
            // blank is read as a second word by the member loops.
            while (i_ < s_.size() && !is_structural(s_[i_])) ++i_;
        }
    }

    // The members of an array or an inline table, up to `close`.
    void members(int depth, char close, bool keyed) {
        while (i_ < s_.size() && !deep_at_) {
            skip_space();
            if (i_ >= s_.size()) return;
            const char c = s_[i_];
            if (c == close) {
                ++i_;
                return;
            }
            if (c == ',') {
                ++i_;
                continue;
            }
            const size_t start = i_;
            if (keyed) {
                key_value(depth);
            } else {
                value(depth);
            }
            if (i_ == start) {
                // Not TOML: a closer of the other kind ends this container,
                // anything else is passed over.
                if (c == ']' || c == '}') {
                    ++i_;
                    return;
                }
                ++i_;
            }
        }
    }

    std::string_view s_;
    size_t i_ = 0;
    std::optional<size_t> deep_at_;
};

}  // namespace

std::optional<std::string> nesting_error(std::string_view text) {
    const std::optional<size_t> at = NestingScan(text).run();
    if (!at) return std::nullopt;
    return "tables and arrays nested more than " + std::to_string(kMaxNesting) + " levels deep" +
           position(text, *at);
}

CliResult<toml::table> parse(std::string_view text, std::string_view source_path) {
    if (auto deep = nesting_error(text)) return CliError(*deep);
    try {
        return toml::parse(text, source_path);
    } catch (const toml::parse_error& e) {
        std::string message(e.description());
        const auto& begin = e.source().begin;
        if (begin)
            message += " (line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ")";
        return CliError(message);
    }
}

}  // namespace cli::sys::toml_reader
