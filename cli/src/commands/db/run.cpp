/*
 * Routes a parsed `db` command to its handler by the type held in its variant, with a second
 * dispatch of the same kind for the agent's subcommands. The handler's Status is returned
 * unchanged.
 */
#include "commands/db/run.hpp"

#include "commands/db/agent.hpp"
#include "commands/db/commands.hpp"

namespace cli::commands::db {

namespace {

Status run_agent(const DbAgentCommand& command, const CliArgs& args) {
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            // The choice is made at compile time because each handler takes its own command type.
            // The last branch receives whatever type is left, so a new alternative needs its own
            // branch before it.
            if constexpr (std::is_same_v<T, DbAgentStartCommand>) return run_agent_start(sub, args.output);
            else if constexpr (std::is_same_v<T, DbAgentStatusCommand>) return run_agent_status(args.output);
            else if constexpr (std::is_same_v<T, DbAgentStopCommand>) return run_agent_stop(args.output);
            else return run_agent_run(sub);
        },
        command.subcommand);
}

}  // namespace

Status run(const DbCommand& command, const CliArgs& args, const cli::config::CliConfig&) {
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, DbDetectCommand>) return run_detect(sub, args);
            else if constexpr (std::is_same_v<T, DbImportCommand>) return run_import(sub, args);
            else if constexpr (std::is_same_v<T, DbDoctorCommand>) return run_doctor(args);
            else return run_agent(sub, args);
        },
        command.subcommand);
}

}  // namespace cli::commands::db
