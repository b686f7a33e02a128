// Prompts and pickers on the operator's terminal.
//
// Each prompt is drawn on standard error and reads keys from standard
// input's terminal in raw mode; both must be terminals, else the prompt
// fails without drawing anything. The terminal is always restored: after an
// answer, on Ctrl-C (which fails with "operation interrupted"), on an error,
// and when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives during the prompt.
//
// Callers decide whether to prompt at all (usually: is standard input a
// console?); these functions only ask.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace cli::sys::console {

// Colored uses colour and symbols (colour is left out under NO_COLOR or
// CLICOLOR=0); Plain uses neither.
enum class Theme { Colored, Plain };

// A line of text, returned as typed; an empty line is not accepted (the
// prompt stays until something is typed).
CliResult<std::string> input_text(const std::string& prompt, Theme theme);

// y or n answer at once; Enter takes the default. There is no cancel.
CliResult<bool> confirm(const std::string& prompt, bool default_yes, Theme theme);

// One item; `initial` is highlighted first. nullopt: cancelled with Escape.
CliResult<std::optional<size_t>> select(const std::string& prompt, const std::vector<std::string>& items,
                                        size_t initial, Theme theme);
// As select, and typing filters and ranks the items.
CliResult<std::optional<size_t>> fuzzy_select(const std::string& prompt, const std::vector<std::string>& items,
                                              size_t initial, Theme theme);
// Any number of items, ticked with Space, in list order. nullopt: cancelled.
CliResult<std::optional<std::vector<size_t>>> multi_select(const std::string& prompt,
                                                           const std::vector<std::string>& items,
                                                           const std::vector<bool>& checked, Theme theme);

}  // namespace cli::sys::console
