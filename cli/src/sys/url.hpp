// Reading the parts of an absolute URL that the program decides on: its
// scheme and its host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli::sys::url {

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // ASCII letters lower-cased; an IPv6 host keeps its brackets
};

// nullopt when the text is not an absolute URL or has no host. Surrounding
// blanks are not trimmed.
std::optional<UrlParts> parse(std::string_view text);

// True for an IPv4 address in 127.0.0.0/8 written as four decimal parts,
// "::1" (with or without brackets) and "localhost", in any letter case.
bool is_loopback_host(std::string_view host);

}  // namespace cli::sys::url
