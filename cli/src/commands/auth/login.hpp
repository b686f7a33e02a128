// Browser sign-in: `auth login`.
//
// Prints the sign-in address and opens it in the browser; a one-shot
// listener on 127.0.0.1 takes the tokens the sign-in page sends back, else
// the operator pastes them. The access token is checked against the platform
// before anything is saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "commands/auth/types.hpp"
#include "config.hpp"

namespace cli::commands::auth {

Status login(const LoginArgs& login_args, const CliArgs& args, cli::config::CliConfig& config);

// What the sign-in page handed back to the callback listener.
struct CallbackResult {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> api_base_url;
};

struct CallbackAnswer {
    std::string reply;                     // the bytes to send back
    std::optional<CallbackResult> result;  // set when the sign-in is complete
};

// The callback listener's answer to one request it received on `port`.
CallbackAnswer answer_callback(std::string_view request_bytes, std::uint16_t port);

// The API address a sign-in callback may set: a valid base URL that keeps
// later requests encrypted (https) or on this machine (http to a loopback
// host), so a page that reached the listener cannot draw tokens elsewhere
// in clear. Trimmed; nullopt when it is absent, blank or refused.
std::optional<std::string> accepted_callback_base_url(const std::optional<std::string>& from_callback);

// The first `key=value` piece of a form-encoded query whose name is exactly
// `key` and whose value decodes ("+" as space, "%XX" escapes) to valid UTF-8.
// A piece with a malformed escape or invalid UTF-8 is passed over.
std::optional<std::string> query_get(std::string_view query, std::string_view key);

}  // namespace cli::commands::auth
