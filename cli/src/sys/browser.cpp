/*
 * Picks an opener from the environment, falling back to xdg-open, and turns a failed spawn into
 * nullopt, dropping the error's details.
 */
#include "sys/browser.hpp"

#include "sys/process.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::sys::browser {

std::optional<int> open(const std::string& address) {
    std::string program = "xdg-open";
    if (auto chosen = trimmed_nonblank(env("BROWSER"))) program = *chosen;
    auto pid = process::spawn_detached(program, {address});
    if (!pid) return std::nullopt;
    return pid.value();
}

}  // namespace cli::sys::browser
