// The `auth` group's command record and declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "command_decl.hpp"
#include "commands/auth/access_types.hpp"
#include "error.hpp"

namespace cli::commands::auth {

// The options of `auth login`.
struct LoginArgs {
    std::optional<std::uint16_t> callback_port;
    std::optional<std::string> auth_url;
    bool no_open = false;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
};

struct Logout {};
struct Whoami {};
struct Refresh {};
struct TokenInspect {};

// In declaration order, which is also the order of the help listing.
using AuthSubcommand =
    std::variant<LoginArgs, Logout, Whoami, Refresh, auth_access::SessionsCommand, auth_access::ApiKeyCommand,
                 auth_access::MfaCommand, auth_access::DevicesCommand, auth_access::PasswordResetCommand, TokenInspect>;

struct AuthCommand {
    AuthSubcommand subcommand;

    // The chosen subcommand as typed: "login", "sessions", "api-key", ...
    std::string subcommand_name() const;
    // The fixed command the top-level `whoami` group runs.
    static AuthCommand whoami();
};

// Options and subcommands below `auth`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<AuthCommand> read(const decl::Matches& group);

}  // namespace cli::commands::auth
