// The `routes` group's command record and declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_decl.hpp"
#include "commands/routes/policy.hpp"
#include "error.hpp"

namespace cli::commands::routes {

// Everything is optional here: what a subcommand needs and was not given is
// asked for or refused when it runs. Texts are kept exactly as typed.
struct Upsert {
    std::optional<std::string> route_id;
    std::optional<std::string> app_id;
    std::optional<std::string> upstream_url;
    std::vector<std::string> hostnames;  // one per --hostname, in order
    std::optional<std::string> strip_prefix;
    std::optional<std::string> idempotency_key;
    std::optional<std::int64_t> expected_version;
    routes_policy::RoutePolicyArgs policy;
};
struct Delete {
    std::optional<std::string> route_id;
};
struct Decommission {
    std::optional<std::string> app_id;
    std::optional<std::string> route_id;
};
struct List {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
struct Status {
    std::optional<std::string> route_id;
};
struct ApplyErrors {
    std::optional<std::uint64_t> limit;
};
struct EffectiveConfig {};
struct HistoryQuery {
    std::optional<std::string> app_id;
    std::optional<std::string> route_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

using RoutesSubcommand =
    std::variant<Upsert, Delete, Decommission, List, Status, ApplyErrors, EffectiveConfig, HistoryQuery>;

struct RoutesCommand {
    RoutesSubcommand command;

    // "upsert", "delete", "decommission", "list", "status", "apply-errors",
    // "effective-config" or "history-query".
    std::string subcommand_name() const;
};

// The eight subcommands below `routes`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<RoutesCommand> read(const decl::Matches& group);

}  // namespace cli::commands::routes
