// Writing to the standard streams. A failed write to standard output throws,
// so it ends the run as an internal failure instead of passing silently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli::sys {

void write_stdout(std::string_view text);
// Errors on standard error are ignored: there is nowhere left to report them.
void write_stderr(std::string_view text);

bool stdin_is_tty();
bool stdout_is_tty();
bool stderr_is_tty();

// The variable's value, absent when unset.
std::optional<std::string> env(const char* name);
bool env_exists(const char* name);

}  // namespace cli::sys
