/*
 * Handles UTF-8 text for the rest of the program: decoding, checking, trimming, splitting, case
 * changes and cleaning for display. decode is the strict core, and next_code_point wraps it for
 * callers that want a replacement character instead of a failure. The cleaners first strip escape
 * sequences, then filter what is left by code point. The functions keep no state between calls
 * apart from a locale loaded once for lowercasing.
 */
#include "sys/text.hpp"

#include <cstdint>
#include <cstring>

#include <locale.h>
#include <wctype.h>

namespace cli::sys {

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

namespace {
// Lies above U+10FFFF, so it cannot be mistaken for a decoded character. U+FFFD could not serve
// here, as it is valid in input.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 sequence; kInvalid (and len 1) otherwise.
char32_t decode(std::string_view s, size_t pos, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    len = 1;
    if (b0 < 0x80) return b0;
    size_t need;
    char32_t cp;
    char32_t min;
    // The lead byte gives the number of continuation bytes and the smallest value that length may
    // encode. C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so
    // they fall through to invalid.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1; cp = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F; min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07; min = 0x10000;
    } else {
        return kInvalid;
    }
    // pos + need is the index of the last byte, so a sequence cut off by the end of the text is
    // refused before it is read.
    if (pos + need >= s.size()) return kInvalid;
    for (size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end. For example E0 80 AF
    // decodes to 0x2F, below the minimum of 0x800 for three bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    len = need + 1;
    return cp;
}
}  // namespace

// Needs pos < text.size(). It moves pos on by at least one byte, so loops over it end even on
// invalid input, where each bad byte gives one U+FFFD.
char32_t next_code_point(std::string_view text, size_t& pos) {
    size_t len;
    char32_t cp = decode(text, pos, len);
    pos += len;
    return cp == kInvalid ? 0xFFFD : cp;
}

// Does not check cp: a surrogate or a value past U+10FFFF would be written as malformed bytes.
// U+00E9 takes the second branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    // Most text is ASCII, valid without decoding: a word at a time.
    std::uint64_t seen = 0;
    size_t pos = 0;
    for (; pos + 8 <= bytes.size(); pos += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, 8);
        seen |= word;
    }
    for (size_t i = pos; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
    // A byte outside ASCII has its top bit set, and OR-ing keeps that bit whichever byte it came
    // from. The mask is the same for every byte, so the machine's byte order does not matter.
    if ((seen & 0x8080808080808080ULL) == 0) return true;
    pos = 0;
    while (pos < bytes.size()) {
        size_t len;
        if (decode(bytes, pos, len) == kInvalid) return false;
        pos += len;
    }
    return true;
}

// Valid text is copied as it is. Otherwise the string may grow, since one bad byte turns into the
// three bytes of U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t pos = 0;
    while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
    return out;
}

std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end) {
        size_t len;
        char32_t cp = decode(text, begin, len);
        // An invalid byte counts as text and ends the trimming, so damaged input keeps its bytes.
        if (cp == kInvalid || !is_white_space(cp)) break;
        begin += len;
    }
    // Walk back to the start of the last code point each time.
    while (end > begin) {
        // Steps back over at most three continuation bytes, the most a sequence can have. For a
        // trailing U+3000 (E3 80 80) it moves from the last 80 to the E3.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        size_t len;
        char32_t cp = decode(text, start, len);
        // The decoded sequence must end exactly at end. With a space followed by a stray 80, start
        // lands on the space but its length of 1 falls short, so the stray byte is kept and
        // trimming stops.
        if (cp == kInvalid || start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool has_text(const std::optional<std::string>& value) { return value && !is_blank(*value); }

// Folds an absent value and a blank one into nullopt, so a returned string is never empty.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string t = trim(*value);
    if (t.empty()) return std::nullopt;
    return t;
}

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        size_t len;
        char32_t cp = decode(text, pos, len);
        pos += len;
        if (cp != kInvalid && is_white_space(cp)) {
            // Runs of white space find cur empty and add nothing, so no empty words come out. The
            // clear afterwards is needed because a moved-from string has no guaranteed content.
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            // Copies the original bytes rather than re-encoding cp, which keeps invalid bytes
            // unchanged inside a word.
            cur.append(text.substr(start, len));
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Removes ESC [ sequences whole and any other ESC alone. In "\x1b[31mred" the bytes 3 and 1 are
// skipped as parameters, m ends the sequence, and "red" remains.
std::string strip_terminal_escapes(std::string_view text) {
    // Every byte a control sequence spans is ASCII, so walking bytes never
    // splits a UTF-8 sequence that is kept.
    constexpr char kEsc = '\x1b';
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != kEsc) {
            out += text[i++];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            // Parameter (0x30-0x3F) and intermediate (0x20-0x2F) bytes run on
            // to a final byte (0x40-0x7E); any other byte cuts the sequence
            // short and is text again, so no words after it are lost.
            while (i < text.size()) {
                const auto c = static_cast<unsigned char>(text[i]);
                if (c < 0x20 || c > 0x7E) break;
                ++i;
                if (c >= 0x40) break;
            }
            continue;
        }
        ++i;  // a lone ESC; what follows is judged on its own
    }
    return out;
}

// Covers the embeddings, overrides and isolates, which can make text display in an order other
// than its stored one.
bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

namespace {

std::string clean_text(std::string_view text, bool keep_line_feeds) {
    // Has to come before the control filter: dropping just the ESC there would leave the rest of
    // the sequence, such as "[31m", as visible text.
    const std::string stripped = strip_terminal_escapes(text);
    std::string out;
    out.reserve(stripped.size());
    size_t pos = 0;
    while (pos < stripped.size()) {
        const char32_t cp = next_code_point(stripped, pos);
        const bool kept = cp == '\t' || (cp == '\n' && keep_line_feeds);
        // Works on code points, so the range 0x7F to 0x9F drops encoded C1 controls without
        // touching continuation bytes of other characters. Tabs stay in both modes; carriage
        // returns go in both.
        if (!kept && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_bidi_control(cp))) continue;
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::string clean_platform_text(std::string_view text) { return clean_text(text, false); }

std::string clean_message_text(std::string_view text) { return clean_text(text, true); }

// With the replace handler a string holding invalid UTF-8 is written with U+FFFD instead of making
// dump throw. The false leaves non-ASCII characters unescaped.
std::string dump_json(const JsonValue& value, int indent) {
    return value.dump(indent, ' ', false, JsonValue::error_handler_t::replace);
}

std::string dump_json(const OrderedJsonValue& value, int indent) {
    return value.dump(indent, ' ', false, OrderedJsonValue::error_handler_t::replace);
}

namespace {

// Loaded once; glibc's C.UTF-8 holds the simple case mappings of all of
// Unicode. Null when the system lacks it: then ASCII and the hand-made
// mappings below are all there is.
locale_t utf8_locale() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

// Maps one code point at a time, ignoring its neighbours. ASCII is handled before the locale is
// consulted, so it works the same without one.
std::string lower_case_full(std::string_view text) {
    const locale_t loc = utf8_locale();
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else if (cp == 0x0130) {
            // The one mapping to several characters that holds everywhere.
            out += "i\u0307";
        } else if (cp == 0xFFFD && pos - start == 1) {
            out.append(text.substr(start, 1));  // an invalid byte stays as it was
        } else if (loc) {
            // Takes the locale as an argument, so the result does not depend on the process's
            // current locale.
            append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)));
        } else if (cp == 0x212A) {
            out += 'k';
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

// Changes ASCII letters and three characters whose uppercase is ASCII: U+017F becomes S, and the
// ligatures U+FB05 and U+FB06 become ST, so the result may have more characters than the input.
// Everything else, invalid bytes included, is copied through unchanged.
std::string upper_case_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        if (cp >= 'a' && cp <= 'z') out += static_cast<char>(cp - 32);
        else if (cp == 0x017F) out += 'S';
        else if (cp == 0xFB05 || cp == 0xFB06) out += "ST";
        else out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace cli::sys
