/*
 * Checks URLs and reports why one does not parse, tests hosts for loopback, and encodes single
 * path segments. check() does the main work: it strips the input, reads the scheme, cuts out the
 * authority, splits off credentials and port, and passes the host to host_error(), which picks the
 * IPv6, opaque or domain rules. parse() is a stricter front for check() that also demands a host.
 * No state is shared; the functions work on views into their caller's text, so those views must
 * not outlive it.
 */
#include "sys/url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "sys/text.hpp"

namespace cli::sys::url {

namespace {

// Compares exact lower-case names, so the caller has to lower-case the scheme first, as check()
// does.
bool is_special_scheme(const std::string& s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|': return true;
        default: return false;
    }
}

// Stricter than the host set by the remaining control characters and '%'. Domains are tested after
// percent-decoding, so a '%' found here is either left from a malformed escape or was itself
// encoded as %25.
bool is_forbidden_domain_char(unsigned char c) { return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One part of an IPv4 address: decimal, 0x hex or 0 octal. Values past 2^32
// are capped, since any of them fails anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        // "0x" alone leaves no digits and counts as 0, while an empty part was refused above.
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char ch : s) {
        int d = hex_value(ch);
        if (d < 0 || d >= radix) return std::nullopt;
        // The cap keeps a long run of digits from overflowing 64 bits, and 2^40 is still above
        // every limit valid_ipv4() compares with.
        v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
    }
    return v;
}

// Returns at least one part, even for empty text, so callers may use back() at once. Neighbouring
// dots give an empty part between them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." is judged by its "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Digits alone are enough, even where ipv4_number() fails: "09" is not valid octal, yet it
    // must count as a number so that the host is then refused as a bad IPv4 address.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto n = ipv4_number(parts[i]);
        if (!n) return false;
        if (i + 1 < parts.size() && *n > 255) return false;
        // The last part fills all the bytes the earlier parts leave: with four parts it must be
        // below 2^8, with two, as in 127.1, below 2^24, and alone below 2^32.
        if (i + 1 == parts.size() && *n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return false;
    }
    return true;
}

// Reads the address from left to right, counting 16-bit pieces in `piece`. A "::" counts as one
// piece and may occur once; without it there must be exactly eight.
bool valid_ipv6(std::string_view s) {
    size_t p = 0;
    int piece = 0;
    bool compressed = false;
    // Gives -1 past the end, so the look-ahead below needs no bounds checks of its own.
    auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        ++piece;
        compressed = true;
    }
    while (at(p) != -1) {
        if (piece == 8) return false;
        // The colon after a group was consumed with that group, so one seen here is the second of
        // a "::". In "1::2" the pieces counted are 1, the gap and 2.
        if (at(p) == ':') {
            if (compressed) return false;
            ++p;
            ++piece;
            compressed = true;
            continue;
        }
        int length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0 || piece > 6) return false;
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so the position goes back to read them again.
            p -= length;
            int numbers_seen = 0;
            while (at(p) != -1) {
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return false;
                }
                if (at(p) < '0' || at(p) > '9') return false;
                int value = -1;
                while (at(p) >= '0' && at(p) <= '9') {
                    int d = at(p) - '0';
                    // A further digit after a leading 0 is refused: "0" passes and "01" does not.
                    if (value == 0) return false;
                    value = value < 0 ? d : value * 10 + d;
                    if (value > 255) return false;
                    ++p;
                }
                ++numbers_seen;
                // Two decimal numbers fill one 16-bit piece, so the four make two. That is why the
                // address may not start once more than six pieces are taken.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return false;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", promises a group that never comes. In "1::"
            // the second colon still follows, so it passes.
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        ++piece;
    }
    return compressed || piece == 8;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An incomplete or non-hex escape is copied as it stands. The result may hold arbitrary
        // bytes, so it need not be valid UTF-8.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 +
                                     hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The host of a URL; empty when it parses.
std::string host_error(std::string_view host, bool special) {
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']' || host.size() < 2) return "invalid IPv6 address";
        return valid_ipv6(host.substr(1, host.size() - 2)) ? "" : "invalid IPv6 address";
    }
    // Other schemes have opaque hosts: they are neither decoded nor tested as IPv4 addresses, only
    // searched for forbidden characters.
    if (!special) {
        for (char c : host)
            if (is_forbidden_host_char(static_cast<unsigned char>(c))) return "invalid domain character";
        return "";
    }
    // The decoded form serves the checks alone; check() returns the host as it was written.
    // Invalid UTF-8 becomes U+FFFD here and is refused in the loop below.
    std::string domain = lossy_utf8(percent_decode(host));
    std::string ascii;
    for (size_t pos = 0; pos < domain.size();) {
        char32_t cp = next_code_point(domain, pos);
        if (cp == 0xFFFD) return "invalid international domain name";
        // Non-ASCII spaces map to a space, which no domain may hold.
        if (cp >= 0x80 && is_white_space(cp)) return "invalid domain character";
        if (cp < 0x80) ascii += static_cast<char>(cp);
    }
    if (domain.empty()) return "empty host";
    for (char c : ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return "invalid domain character";
    // Equal sizes mean that no non-ASCII character was left out of `ascii`. Only then is the text
    // the whole host and fit for the IPv4 test.
    if (ascii.size() == domain.size() && ends_in_a_number(ascii) && !valid_ipv4(ascii)) return "invalid IPv4 address";
    return "";
}

// Accepts only the plain form of four decimal numbers up to 255, the first being 127. Short or hex
// forms such as 127.1 or 0x7f.0.0.1 give false.
bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    size_t i = 0;
    int first = -1;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
        if (i == start || value > 255) return false;
        if (parts++ == 0) first = value;
        if (i == host.size()) break;
        // Also stops a fourth digit in a part, since the loop above reads at most three, and a dot
        // after the fourth part.
        if (host[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4 && first == 127;
}

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Failures before the host check return only the error text. A failure in host_error() keeps the
// scheme beside the error and leaves the host empty.
Checked check(std::string_view raw) {
    // Surrounding C0 controls and spaces go, and every tab and line break.
    size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string in;
    for (size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

    Checked v;
    size_t colon = 0;
    // A scheme starts with a letter and runs up to the first colon. Without one the text could
    // only be relative, and there is no base to resolve it against.
    if (in.empty() || !std::isalpha(static_cast<unsigned char>(in[0]))) return {{}, {}, "relative URL without a base"};
    while (colon < in.size() && (std::isalnum(static_cast<unsigned char>(in[colon])) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon == in.size() || in[colon] != ':') return {{}, {}, "relative URL without a base"};
    v.scheme = ascii_lower(std::string_view(in).substr(0, colon));
    const bool special = is_special_scheme(v.scheme);
    std::string_view rest = std::string_view(in).substr(colon + 1);
    // Special schemes treat a backslash as a slash, so "https:\\host\x" has the host "host".
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (v.scheme == "file") {
        // Without two slashes there is no authority, and the URL parses with an empty host.
        if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return v;
        rest.remove_prefix(2);
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view host = rest.substr(0, end);
        // A drive such as "C:" skips host_error(), which would refuse its colon.
        bool drive = host.size() == 2 && std::isalpha(static_cast<unsigned char>(host[0])) &&
                     (host[1] == ':' || host[1] == '|');
        if (!host.empty() && !drive) v.error = host_error(host, true);
        if (v.error.empty()) v.host = std::string(host);
        return v;
    }
    if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
    } else {
        return v;  // a path without an authority always parses
    }

    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    // The last '@' ends the credentials, so in "a@b@c" the host is "c".
    size_t at = authority.rfind('@');
    bool credentials = at != std::string_view::npos;
    std::string_view host_port = credentials ? authority.substr(at + 1) : authority;
    if (credentials && host_port.empty()) return {{}, {}, "empty host"};

    // Colons within brackets belong to an IPv6 address: "[::1]:80" splits at the colon after the
    // bracket.
    bool inside_brackets = false;
    size_t split = std::string_view::npos;
    for (size_t i = 0; i < host_port.size(); ++i) {
        if (host_port[i] == '[') inside_brackets = true;
        else if (host_port[i] == ']') inside_brackets = false;
        else if (host_port[i] == ':' && !inside_brackets) {
            split = i;
            break;
        }
    }
    std::string_view host = host_port.substr(0, split);
    if (host.empty() && (special || split != std::string_view::npos)) return {{}, {}, "empty host"};
    if (split != std::string_view::npos) {
        std::string_view port = host_port.substr(split + 1);
        std::uint64_t n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return {{}, {}, "invalid port number"};
            n = std::min<std::uint64_t>(n * 10 + (c - '0'), 1u << 20);
        }
        if (n > 65535) return {{}, {}, "invalid port number"};
    }
    if (!host.empty()) v.error = host_error(host, special);
    if (v.error.empty()) v.host = std::string(host);
    return v;
}

std::optional<UrlParts> parse(std::string_view text) {
    // check() would strip surrounding blanks and controls; here they make the text invalid.
    if (text.empty() || static_cast<unsigned char>(text.front()) <= 0x20 ||
        static_cast<unsigned char>(text.back()) <= 0x20)
        return std::nullopt;
    Checked v = check(text);
    if (!v.error.empty() || v.host.empty()) return std::nullopt;
    return UrlParts{v.scheme, ascii_lower(v.host)};
}

// Takes an IPv6 host with or without brackets, since check() keeps them. No name is resolved, and
// only the short spelling of ::1 matches.
bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    return is_ipv4_loopback(h);
}

CliResult<std::string> encode_path_segment(std::string_view text) {
    // Dots are not escaped below, so these two would reach the URL unchanged, where they mean the
    // current and the parent directory.
    if (text == "." || text == "..") {
        std::string message(1, '`');
        message.append(text).append("` cannot be a path segment");
        return CliError(std::move(message));
    }
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            // Works on bytes, so "é" in UTF-8 becomes %C3%A9 and '/' becomes %2F, which keeps the
            // text one segment. '%' is encoded too, so text that is already encoded gets encoded
            // again: "%2F" turns into "%252F".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace cli::sys::url
