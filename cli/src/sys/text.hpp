// Text rules used everywhere: Unicode White_Space trimming, UTF-8 checks,
// lossy decoding, and JSON rendering that never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace cli::sys {

// The system's words for an error number, as every error line shows them:
// "No such file or directory (os error 2)".
std::string errno_text(int err);

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space from both ends. Invalid UTF-8 bytes are not white space.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);
// Present and holding a non-blank character.
bool has_text(const std::optional<std::string>& value);
// The trimmed value when present and not blank.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& value);

// Splits at runs of White_Space, dropping empty pieces.
std::vector<std::string> split_white_space(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes the next code point at `pos` (advancing it); invalid bytes yield
// U+FFFD and advance by one.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

std::string ascii_lower(std::string_view text);
// Only a-z change; every other byte stays as it is.
std::string ascii_upper(std::string_view text);
// Full Unicode lower-casing: the simple mappings of every character, and
// CAPITAL I WITH DOT ABOVE as "i" + COMBINING DOT ABOVE. Invalid bytes stay.
std::string lower_case_full(std::string_view text);
// Upper-casing for matching against ASCII texts: a-z, plus the few non-ASCII
// characters whose full mapping holds ASCII letters (LONG S and the "st"
// ligatures). Every other character is kept as it is.
std::string upper_case_full(std::string_view text);

// The bidirectional embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069): they reorder what follows them on the screen.
bool is_bidi_control(char32_t cp);

// Drops terminal escape sequences: ESC "[" up to and including its final
// byte (0x40-0x7E), the rest of the text when it never ends; a byte outside
// the sequence's ranges ends it unfinished and is kept. Any other ESC alone.
std::string strip_terminal_escapes(std::string_view text);
// Platform text made safe to print: escapes stripped as above, then every
// remaining control code point but tab dropped (U+0000-U+001F, U+007F,
// U+0080-U+009F), and the bidirectional controls that reorder what follows
// (U+202A-U+202E, U+2066-U+2069), decoded as UTF-8; invalid bytes become
// U+FFFD, so a stray 0x9B byte cannot act as a control either.
std::string clean_platform_text(std::string_view text);
// The same for a message of the program's own that embeds such text: its
// line feeds are the program's and are kept.
std::string clean_message_text(std::string_view text);

// JSON text; indent < 0 gives the compact form. Invalid UTF-8 in strings is
// written as U+FFFD instead of throwing.
std::string dump_json(const JsonValue& value, int indent = -1);
// The same for an object whose keys keep the order they were added in.
std::string dump_json(const OrderedJsonValue& value, int indent = -1);

}  // namespace cli::sys
