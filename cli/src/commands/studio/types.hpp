// The `studio` group's command records and declarations. Included by
// cli.hpp, so it must not include cli.hpp itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::studio {

// Absent values stay absent: `up` falls back to its environment variables
// and fixed defaults, and 0 is a value like any other.
struct StudioUpCommand {
    std::optional<std::string> host;
    std::optional<std::uint16_t> ui_port;
    std::optional<std::uint16_t> server_port;
    std::optional<std::uint16_t> agent_port;
    std::optional<std::uint64_t> token_ttl;
    bool allow_secrets_read = false;
    bool no_open_browser = false;
};

struct StudioDownCommand {};
struct StudioStatusCommand {};

// The hidden UI host; `up` passes all three values.
struct StudioRunUiCommand {
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path ui_dir;  // the bytes as typed
};

using StudioSubcommand = std::variant<StudioUpCommand, StudioDownCommand, StudioStatusCommand, StudioRunUiCommand>;

struct StudioCommand {
    StudioSubcommand subcommand;

    // "up", "down", "status" or "run-ui".
    std::string subcommand_name() const;
};

// Subcommands below `studio`; the frame sets the name, help line and hiding.
decl::CommandDecl declaration();
CliResult<StudioCommand> read(const decl::Matches& group);

}  // namespace cli::commands::studio
