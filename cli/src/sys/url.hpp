// Reading the parts of an absolute URL that the program decides on: its
// scheme and its host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace cli::sys::url {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // ASCII letters lower-cased; an IPv6 host keeps its brackets
};

// Whether an absolute URL parses by the WHATWG rules, as far as deciding
// that; surrounding controls and blanks, tabs and line breaks are dropped
// first, as those rules do. On failure `error` holds the parser-style cause.
struct Checked {
    std::string scheme;  // lower case
    std::string host;    // as written (IPv6 in brackets); empty when there is none
    std::string error;
};
Checked check(std::string_view text);

// nullopt when the text is not an absolute URL or has no host. Surrounding
// blanks are not trimmed: text with them is refused.
std::optional<UrlParts> parse(std::string_view text);

// The value of one hexadecimal digit, or -1.
int hex_value(char c);

// The text as one path segment: A-Z a-z 0-9 "-" "." "_" "~" stay, every
// other byte becomes "%" and two upper-case hex digits, so "/" cannot start
// another segment. "." and ".." would still move up the path once a server
// normalises it, so they are refused; callers word their own message.
CliResult<std::string> encode_path_segment(std::string_view text);

// True for an IPv4 address in 127.0.0.0/8 written as four decimal parts,
// "::1" (with or without brackets) and "localhost", in any letter case.
bool is_loopback_host(std::string_view host);

}  // namespace cli::sys::url
