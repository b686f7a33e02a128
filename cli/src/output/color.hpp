// The process-wide output mode and colour switch, and the painters.
#pragma once

#include <string>
#include <string_view>

#include "cli.hpp"

namespace cli::output::color {

// Records the mode once; later calls change nothing.
void configure(OutputMode mode);
// The recorded mode (recording Table when nothing was recorded).
OutputMode output_mode();

// Decided once, at the first call: Table mode, no NO_COLOR, CLICOLOR not "0",
// and standard output a console.
bool enabled();

std::string paint(std::string_view text, std::string_view code);
// The text between the colour code and the reset when `on`, else the text:
// for streams whose colour is decided apart from standard output's.
std::string paint_if(bool on, std::string_view text, std::string_view code);
std::string key(std::string_view text);      // cyan
std::string success(std::string_view text);  // green
std::string warning(std::string_view text);  // yellow
std::string dim(std::string_view text);      // dim
std::string status_value(std::string_view value);
std::string level_value(std::string_view value);

// The colour code of a status word or log level, or nullptr.
const char* status_code(std::string_view value);
const char* level_code(std::string_view value);

// The rule behind enabled(), without the caching, for tests.
bool decide(OutputMode mode, bool no_color_set, const char* clicolor, bool stdout_tty);

// CLICOLOR asks for no colour: valid UTF-8 whose trimmed value is "0".
bool clicolor_disables(const char* value);

}  // namespace cli::output::color
