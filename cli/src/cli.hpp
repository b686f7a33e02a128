// The parsed command line: global options, the output mode and the chosen
// command group with its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_decl.hpp"
#include "commands/addons/types.hpp"
#include "commands/apps/types.hpp"
#include "commands/audit/types.hpp"
#include "commands/auth/types.hpp"
#include "commands/config/types.hpp"
#include "commands/db/types.hpp"
#include "commands/doctor_types.hpp"
#include "commands/logs_types.hpp"
#include "commands/routes/types.hpp"
#include "commands/secrets/types.hpp"
#include "commands/rbac/types.hpp"
#include "commands/ship/types.hpp"
#include "commands/studio/types.hpp"
#include "commands/workspace_types.hpp"
#include "error.hpp"

namespace cli {

enum class OutputMode { Table, Json, Jsonl };

// "table", "json" or "jsonl".
const char* output_mode_name(OutputMode mode);

enum class GroupId {
    Auth,
    Apps,
    Addons,
    Logs,
    Secrets,
    Routes,
    Audit,
    Rbac,
    Checks,
    Workspace,
    Doctor,
    Db,
    Studio,
    Config,
    Whoami,
    Ship,
};

// The group's name on the command line ("auth", "apps", ...).
const char* group_name(GroupId id);

struct CommandGroup {
    GroupId id = GroupId::Whoami;
    // The group's parsed record; monostate for groups without one (checks,
    // whoami).
    std::variant<std::monostate, commands::auth::AuthCommand,
                 commands::workspace::WorkspaceCommand, commands::config::ConfigCommand,
                 commands::ship::ShipCommand, commands::logs::LogsCommand, commands::apps_types::AppsCommand,
                 commands::routes::RoutesCommand, commands::secrets::SecretsCommand,
                 commands::addons_types::AddonsCommand, commands::doctor::DoctorCommand,
                 commands::rbac::RbacCommand, commands::audit::AuditCommand, commands::db::DbCommand,
                 commands::studio::StudioCommand>
        record;

    // The name of the chosen subcommand inside the group, or "".
    std::string subcommand_name() const;
    // True exactly for the sixteen group names.
    static bool has_subcommand(const std::string& name);
};

struct CliArgs {
    OutputMode output = OutputMode::Table;
    std::optional<std::string> profile;
    std::optional<std::string> workspace;
    std::optional<std::string> app;
    std::optional<std::string> environment;
    std::optional<std::string> locale;
    std::optional<std::string> request_id;
    std::optional<std::string> correlation_id;
    bool yes = false;
    bool detach = false;
    bool watch = false;
    std::uint64_t timeout_secs = 30;
    std::uint32_t retries = 2;
    bool verbose = false;
    bool debug = false;
    std::optional<std::string> trace_dump_file;
    std::optional<bool> telemetry;
    CommandGroup command;

    // The complete command definition: `olvy`, its global options and groups.
    static decl::CommandDecl command_definition();
    // The same with each group declared by name, its body built only when
    // the parser reaches it: what a run parses against.
    static decl::CommandDecl command_outline();
    // Reads the record from a successful parse; an error is a usage error.
    static CliResult<CliArgs> from_matches(const decl::Matches& matches);
};

inline constexpr const char* kVersion = "0.1.0";

}  // namespace cli
