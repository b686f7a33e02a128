/*
 * Turns an error into a number that scripts can branch on: 10 to 14 for particular HTTP statuses,
 * 2 for recognised usage errors and 1 for the rest.
 */
#include "exit_codes.hpp"

#include "client_error.hpp"

namespace cli::exit_codes {

int from_error(const CliError& error) {
    if (const auto* http = error.http_error()) {
        switch (http->status) {
            case 401: return 10;
            case 403: return 11;
            case 404: return 12;
            case 409: return 13;
            case 408:
            case 429:
            case 502:
            case 503:
            case 504: return 14;
            default: return kFailure;
        }
    }
    if (!error.is_usage()) return kFailure;
    const std::string& outer = error.message();
    // The usage mark alone is not enough: without one of these phrases the result is still 1.
    for (const char* usage :
         {"requires confirmation: rerun with --yes", " is required; provide ", "provide --workspace-id or --app-id"}) {
        if (outer.find(usage) != std::string::npos) return kUsage;
    }
    return kFailure;
}

}  // namespace cli::exit_codes

namespace cli {
int exit_code_for_error(const CliError& error) { return exit_codes::from_error(error); }
}  // namespace cli
