#include "state.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sys/text.hpp"

namespace cli::state {

bool runs_without_profile(const CommandGroup& command) {
    switch (command.id) {
        case GroupId::Whoami:
        case GroupId::Config: return true;
        case GroupId::Auth: {
            std::string sub = command.subcommand_name();
            return sub == "login" || sub == "whoami";
        }
        default: return false;
    }
}

namespace {

// URL validity by the WHATWG parsing rules, as far as it decides whether an
// absolute URL parses at all; error texts follow the usual parser wording.
struct UrlVerdict {
    std::string scheme;  // lower case, set on success
    std::string error;   // set on failure
};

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

bool is_forbidden_domain_char(unsigned char c) { return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One part of an IPv4 address: decimal, 0x hex or 0 octal. Values past 2^32
// are capped, since any of them fails anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char ch : s) {
        int d = hex_value(static_cast<unsigned char>(ch));
        if (d < 0 || d >= radix) return std::nullopt;
        v = std::min<std::uint64_t>(v * radix + d, std::uint64_t{1} << 40);
    }
    return v;
}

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
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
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
        if (i + 1 == parts.size() && *n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return false;
    }
    return true;
}

bool valid_ipv6(std::string_view s) {
    size_t p = 0;
    int piece = 0;
    bool compressed = false;
    auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        ++piece;
        compressed = true;
    }
    while (at(p) != -1) {
        if (piece == 8) return false;
        if (at(p) == ':') {
            if (compressed) return false;
            ++p;
            ++piece;
            compressed = true;
            continue;
        }
        int length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0 || piece > 6) return false;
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
                    if (value == 0) return false;
                    value = value < 0 ? d : value * 10 + d;
                    if (value > 255) return false;
                    ++p;
                }
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return false;
            break;
        }
        if (at(p) == ':') {
            ++p;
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
        if (s[i] == '%' && i + 2 < s.size() && hex_value(static_cast<unsigned char>(s[i + 1])) >= 0 &&
            hex_value(static_cast<unsigned char>(s[i + 2])) >= 0) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(s[i + 2])));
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
    if (!special) {
        for (char c : host)
            if (is_forbidden_host_char(static_cast<unsigned char>(c))) return "invalid domain character";
        return "";
    }
    std::string domain = sys::lossy_utf8(percent_decode(host));
    std::string ascii;
    for (size_t pos = 0; pos < domain.size();) {
        char32_t cp = sys::next_code_point(domain, pos);
        if (cp == 0xFFFD) return "invalid international domain name";
        // Non-ASCII spaces map to a space, which no domain may hold.
        if (cp >= 0x80 && sys::is_white_space(cp)) return "invalid domain character";
        if (cp < 0x80) ascii += static_cast<char>(cp);
    }
    if (domain.empty()) return "empty host";
    for (char c : ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return "invalid domain character";
    if (ascii.size() == domain.size() && ends_in_a_number(ascii) && !valid_ipv4(ascii)) return "invalid IPv4 address";
    return "";
}

UrlVerdict check_url(const std::string& raw) {
    // Surrounding C0 controls and spaces go, and every tab and line break.
    size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string in;
    for (size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

    UrlVerdict v;
    size_t colon = 0;
    if (in.empty() || !std::isalpha(static_cast<unsigned char>(in[0]))) return {{}, "relative URL without a base"};
    while (colon < in.size() && (std::isalnum(static_cast<unsigned char>(in[colon])) || in[colon] == '+' ||
                                 in[colon] == '-' || in[colon] == '.'))
        ++colon;
    if (colon == in.size() || in[colon] != ':') return {{}, "relative URL without a base"};
    v.scheme = sys::ascii_lower(std::string_view(in).substr(0, colon));
    const bool special = is_special_scheme(v.scheme);
    std::string_view rest = std::string_view(in).substr(colon + 1);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (v.scheme == "file") {
        if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return v;
        rest.remove_prefix(2);
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view host = rest.substr(0, end);
        bool drive = host.size() == 2 && std::isalpha(static_cast<unsigned char>(host[0])) &&
                     (host[1] == ':' || host[1] == '|');
        if (!host.empty() && !drive) v.error = host_error(host, true);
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
    size_t at = authority.rfind('@');
    bool credentials = at != std::string_view::npos;
    std::string_view host_port = credentials ? authority.substr(at + 1) : authority;
    if (credentials && host_port.empty()) return {{}, "empty host"};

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
    if (host.empty() && (special || split != std::string_view::npos)) return {{}, "empty host"};
    if (split != std::string_view::npos) {
        std::string_view port = host_port.substr(split + 1);
        std::uint64_t n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return {{}, "invalid port number"};
            n = std::min<std::uint64_t>(n * 10 + (c - '0'), 1u << 20);
        }
        if (n > 65535) return {{}, "invalid port number"};
    }
    if (!host.empty()) v.error = host_error(host, special);
    return v;
}

}  // namespace

Status validate_base_url(const std::string& url) {
    UrlVerdict v = check_url(url);
    if (!v.error.empty()) return CliError(v.error).context("invalid API base URL `" + url + "` in profile config");
    if (v.scheme != "http" && v.scheme != "https")
        return CliError("invalid API base URL scheme `" + v.scheme + "` for `" + url + "` (expected http or https)");
    return ok();
}

Status validate_api_version(const std::string& version) {
    std::string t = sys::trim(version);
    if (t.empty()) return CliError("API version cannot be empty");
    if (t.find('/') != std::string::npos) return CliError("API version `" + t + "` cannot contain '/'");
    return ok();
}

Status validate_locale(const std::string& locale) {
    std::string t = sys::trim(locale);
    if (t.empty()) return CliError("locale cannot be empty");
    if (t.find_first_of(" \t\n\f\r") != std::string::npos)
        return CliError("locale `" + t + "` cannot contain whitespace");
    return ok();
}

CliResult<AppState> AppState::create(CliArgs args, config::CliConfig config) {
    if (args.timeout_secs == 0) return CliError("`--timeout` must be >= 1 second");
    if (args.retries > 10) return CliError("`--retries` cannot exceed 10");

    // The local database and studio commands never use the configuration.
    if (args.command.id == GroupId::Db || args.command.id == GroupId::Studio)
        return AppState{std::move(args), std::move(config)};

    std::string name = config.resolve_profile_name(args.profile);
    auto it = config.profiles.find(name);
    if (it == config.profiles.end()) {
        if (runs_without_profile(args.command)) return AppState{std::move(args), std::move(config)};
        return CliError("profile `" + name + "` not found; run `olvy config profile use " + name +
                        "` or `olvy auth login` first");
    }
    const config::ProfileConfig& p = it->second;
    OLVY_TRY(validate_base_url(p.api_base_url.value_or(kDefaultApiBaseUrl)));
    OLVY_TRY(validate_api_version(p.api_version.value_or(kDefaultApiVersion)));
    std::string locale = args.locale ? *args.locale : p.locale.value_or(kDefaultLocale);
    OLVY_TRY(validate_locale(locale));
    return AppState{std::move(args), std::move(config)};
}

}  // namespace cli::state
