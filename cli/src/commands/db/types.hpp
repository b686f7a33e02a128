// The `db` group's command records and declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::db {

struct DbDetectCommand {
    bool with_test = false;
    bool allow_secrets_read = false;
    std::optional<std::string> driver;
    std::optional<std::string> origin;
    bool json = false;
};

struct DbImportCommand {
    bool from_detect = false;
    bool all = false;
    std::vector<std::string> ids;
    std::optional<std::string> group;
    bool overwrite = false;
    bool non_interactive = false;
    bool allow_secrets_read = false;
};

struct DbDoctorCommand {};

struct DbAgentStartCommand {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t token_ttl = 0;
    bool allow_secrets_read = false;
};

struct DbAgentStatusCommand {};
struct DbAgentStopCommand {};

// Where the starter hands the agent its token: the environment is private
// to the user, a command line is not. `--token` still works by hand.
inline constexpr const char* kAgentTokenVariable = "OLVY_DB_AGENT_TOKEN";

// The form in which this executable runs as the agent; its options are what
// the starter passes.
struct DbAgentRunCommand {
    std::string host;
    std::uint16_t port = 0;
    std::string token;
    std::uint64_t token_ttl = 0;
    std::uint64_t started_at_epoch = 0;
    bool allow_secrets_read = false;
};

using DbAgentSubcommand =
    std::variant<DbAgentStartCommand, DbAgentStatusCommand, DbAgentStopCommand, DbAgentRunCommand>;

struct DbAgentCommand {
    DbAgentSubcommand subcommand;
};

using DbSubcommand = std::variant<DbDetectCommand, DbImportCommand, DbDoctorCommand, DbAgentCommand>;

struct DbCommand {
    DbSubcommand subcommand;

    // "detect", "import", "doctor" or "agent".
    std::string subcommand_name() const;
};

// Subcommands and options below `db`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<DbCommand> read(const decl::Matches& group);

}  // namespace cli::commands::db
