#include "sys/toml_writer.hpp"

#include <cstdio>
#include <sstream>

namespace cli::sys::toml_writer {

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

std::string render(Document doc) {
    std::string out;
    for (const auto& [name, value] : doc.strings) {
        out += key(name) + " = " + string(value) + "\n";
        doc.rest.erase(name);
    }
    if (doc.rest.empty()) return out;

    constexpr auto flags = toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings &
                           ~toml::format_flags::allow_multi_line_strings & ~toml::format_flags::indent_sub_tables;
    std::ostringstream rest;
    rest << toml::toml_formatter{doc.rest, flags};
    const std::string text = rest.str();
    if (text.empty()) return out;
    // toml++ puts plain keys before any table header; a header right after
    // our lines gets the blank line it would have put there itself.
    if (!out.empty() && text.front() == '[') out += "\n";
    out += text;
    out += "\n";
    return out;
}

}  // namespace cli::sys::toml_writer
