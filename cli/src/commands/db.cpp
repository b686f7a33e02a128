/*
 * Sends a parsed `db` command to its handler by the type its variant holds: detect, import and
 * doctor have runners of their own, while the agent subcommands go to the pending runner under
 * their full names.
 */
#include "commands/db.hpp"

#include "commands/db_commands.hpp"
#include "commands/pending.hpp"

namespace cli::commands::db {

namespace {

Status not_yet(const char* command) { return pending::run(pending::PendingCommand{command, {}}); }

Status run_agent(const DbAgentCommand& command, const CliArgs&) {
    // The cases follow the order of the variant's alternatives; any index above 2 is reported as
    // `db agent run`.
    switch (command.subcommand.index()) {
        case 0: return not_yet("db agent start");
        case 1: return not_yet("db agent status");
        case 2: return not_yet("db agent stop");
        default: return not_yet("db agent run");
    }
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
