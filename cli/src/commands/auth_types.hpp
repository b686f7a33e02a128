// The `auth` group's command record and declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_decl.hpp"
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

struct AuthCommand {
    std::string subcommand;
    std::vector<std::string> words;

    std::string subcommand_name() const { return subcommand; }
    // The fixed command the top-level `whoami` group runs.
    static AuthCommand whoami();
};

// Options and subcommands below `auth`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<AuthCommand> read(const decl::Matches& group);

}  // namespace cli::commands::auth
