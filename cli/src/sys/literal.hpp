// Text shown back to the operator inside double quotes, with every character
// that would not read as itself on a terminal written as an escape.
#pragma once

#include <string>
#include <string_view>

namespace cli::sys {

// '"', the text, '"'. Inside: \" and \\, \t \r \n \0, and \u{hex} (lower
// case, no leading zeros) for other controls, format characters, separators
// other than the space, private-use and combining characters. Everything
// else, the single quote and printable non-ASCII included, is unchanged.
// Bytes that are not UTF-8 are shown as U+FFFD.
std::string quoted_literal(std::string_view text);

// Whether quoted_literal writes this code point as \u{hex}.
bool escaped_in_literal(char32_t cp);

// One word that a shell reads back as exactly these bytes and that runs
// nothing, for an error line to suggest: as it is when made of letters,
// digits and _@%+=:,./- alone; else between single quotes (a ' as \'),
// but for each byte that the error line would not print as itself (a
// control other than line feed and tab, a byte that is not UTF-8, a
// bidirectional control), which is written $'\xHH'.
std::string shell_word(std::string_view text);

}  // namespace cli::sys
