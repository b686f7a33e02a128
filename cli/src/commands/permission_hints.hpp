// Naming the missing permission when the platform refuses a request.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace cli::commands::permission_hints {

// The error itself for anything but a 403; for a 403 a plain error (no
// HttpError any more) of the error's message, "\nrequired permission: " and
// the permission.
CliError hint_for(CliError error, std::string_view permission);

// Success passes through; an error goes through hint_for.
template <class T>
CliResult<T> with_required_permission(CliResult<T> result, std::string_view permission) {
    if (result) return result;
    return hint_for(std::move(result).error(), permission);
}

}  // namespace cli::commands::permission_hints
