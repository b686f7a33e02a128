// What our local HTTP listeners (sign-in callback, database agent, studio UI
// host) read of a request's head: its request line, its header lines and
// whether its Host names this machine. Each listener builds its own reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli::sys::http_request {

// The request line: the bytes up to the first line feed (a carriage return
// before it removed), or all of them when there is none, with invalid UTF-8
// replaced by U+FFFD.
std::string request_line(std::string_view bytes);

// A header line is one after the request line and before the first empty
// line whose ASCII-lowercased text begins with the header's name (given in
// lower case) and a colon, the colon right after the name ("Host :" names
// no header). Lines end at a line feed, a carriage return before it removed.

// The value of the last header line named `name` of a request taken as
// text, its White_Space trimmed; nullopt when there is none. A last line
// that no line feed ends counts.
std::optional<std::string> last_header(std::string_view request_text, std::string_view name);

// The value of the one header line named `name`, its spaces and tabs
// trimmed; nullopt when there is none or more than one. Only lines that a
// line feed ends count.
std::optional<std::string> single_header(std::string_view request, std::string_view name);

// Whether a head is one HTTP lets a server read (RFC 9112): none of its
// lines, the request line and the header lines up to the first empty one,
// holds a NUL, a carriage return but the one before its line feed, or any
// other control character but tab; no header line begins with a space or a
// tab (an obsolete fold, section 5.2); and it has at most one Host line (the
// unfinished last line counts). Whichever Host came last, two are one too
// many, a fold joins its text to the header before in another reader's
// view, and a stray control character could end a line in what another
// reader makes of it, or in an answer that echoes it.
bool head_is_well_formed(std::string_view request);

// Whether a loopback service may answer a request (taken as text): its head
// is well formed (above) and has no Host line, an empty one, or one naming
// "localhost" (any case), an IPv4 address in 127.0.0.0/8 or "[::1]", each
// with an optional ":" and port. Any other name could be a page on the web
// that rebound its own name to this machine.
bool may_answer(std::string_view request_text);

}  // namespace cli::sys::http_request
