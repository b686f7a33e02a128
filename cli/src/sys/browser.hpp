// Handing an address to the operator's web browser.
#pragma once

#include <optional>
#include <string>

namespace cli::sys::browser {

// Starts the program named by $BROWSER (when it is set and not blank), else
// xdg-open, with the address as its one argument, detached and with its
// output on the null device. Does not wait for it: an opener may stay in the
// foreground or may itself fetch the address. Gives the process id for
// process::try_reap, or nullopt when no opener could be started (not an
// error: the address has been printed for the operator).
std::optional<int> open(const std::string& address);

}  // namespace cli::sys::browser
