/*
 * Adds the needed permission's name to a 403 error's message.
 */
#include "commands/permission_hints.hpp"

#include "client_error.hpp"

namespace cli::commands::permission_hints {

CliError hint_for(CliError error, std::string_view permission) {
    const auto* http = error.http_error();
    // An error that carries no HttpError passes through like other statuses.
    if (!http || http->status != 403) return error;
    std::string message = error.message();
    message += "\nrequired permission: ";
    message += permission;
    return CliError(std::move(message));
}

}  // namespace cli::commands::permission_hints
