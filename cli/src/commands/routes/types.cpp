/*
 * Maps the command line of the `routes` group onto its typed record and back to a name.
 * declaration() tells the parser which subcommands and options exist, read() picks the same
 * options out of the parsed matches, and subcommand_name() recovers the word from the variant
 * alternative. The three are tied only by string literals, so a subcommand or option added or
 * renamed in one has to be changed in the others too. Nothing here checks whether an option is
 * present: an absent one passes through as an empty optional.
 */
#include "commands/routes/types.hpp"

#include <type_traits>
#include <utility>

namespace cli::commands::routes {

namespace {

using decl::ValueKind;

// These builders keep the spelling and value kind of a shared option the same across subcommands;
// read() looks the values up by these exact names.
decl::OptionDecl route_id() { return decl::value_option("--route-id", "ROUTE_ID"); }
decl::OptionDecl app_id() { return decl::value_option("--app-id", "APP_ID"); }
decl::OptionDecl limit() { return decl::value_option("--limit", "LIMIT", ValueKind::U64); }
decl::OptionDecl offset() { return decl::value_option("--offset", "OFFSET", ValueKind::U64); }

// Takes the options by value and moves them in, so callers can pass either a braced list or a
// vector they are done with.
decl::CommandDecl subcommand(const char* name, const char* about, std::vector<decl::OptionDecl> options) {
    decl::CommandDecl d = decl::command(name, about);
    d.options = std::move(options);
    return d;
}

}  // namespace

std::string RoutesCommand::subcommand_name() const {
    return std::visit(
        [](const auto& sub) -> std::string {
            using T = std::decay_t<decltype(sub)>;
            // The last branch stands for HistoryQuery without testing for it, so a new variant
            // alternative needs its own test above it or it would be named "history-query".
            if constexpr (std::is_same_v<T, Upsert>) return "upsert";
            else if constexpr (std::is_same_v<T, Delete>) return "delete";
            else if constexpr (std::is_same_v<T, Decommission>) return "decommission";
            else if constexpr (std::is_same_v<T, List>) return "list";
            else if constexpr (std::is_same_v<T, Status>) return "status";
            else if constexpr (std::is_same_v<T, ApplyErrors>) return "apply-errors";
            else if constexpr (std::is_same_v<T, EffectiveConfig>) return "effective-config";
            else return "history-query";
        },
        command);
}

decl::CommandDecl declaration() {
    std::vector<decl::OptionDecl> upsert = {
        route_id(),
        app_id(),
        decl::value_option("--upstream-url", "UPSTREAM_URL"),
        decl::list_option("--hostname", "HOSTNAMES"),
        decl::value_option("--strip-prefix", "STRIP_PREFIX"),
        decl::value_option("--idempotency-key", "IDEMPOTENCY_KEY"),
        decl::value_option("--expected-version", "EXPECTED_VERSION", ValueKind::I64),
    };
    // The policy options sit beside the route's own in one flat list, which is why
    // RoutePolicyArgs::read() can be handed the same matches as the rest of the upsert.
    for (auto& o : routes_policy::RoutePolicyArgs::options()) upsert.push_back(std::move(o));

    decl::CommandDecl d;
    d.subcommands = {
        subcommand("upsert", "Create or update a route", std::move(upsert)),
        subcommand("delete", "Delete one route", {route_id()}),
        subcommand("decommission", "Decommission routes for an app", {app_id(), route_id()}),
        subcommand("list", "List routes", {app_id(), limit(), offset()}),
        subcommand("status", "Show route status", {route_id()}),
        subcommand("apply-errors", "List latest route apply errors", {limit()}),
        subcommand("effective-config", "Show effective routes configuration", {}),
        subcommand("history-query", "Query route change history", {app_id(), route_id(), limit(), offset()}),
    };
    return d;
}

CliResult<RoutesCommand> read(const decl::Matches& group) {
    // Without a subcommand there is nothing to dereference below, so this test has to come first.
    if (!group.sub) return CliError("a `routes` subcommand is required");
    const decl::Matches& m = *group.sub;
    const std::string& name = m.name;
    if (name == "upsert") {
        // The fields are filled by position, in the order Upsert declares them. Several neighbours
        // share a type, so swapping two of them would still compile and send the wrong value.
        return RoutesCommand{Upsert{m.text("--route-id"), m.text("--app-id"), m.text("--upstream-url"),
                                    m.list("--hostname"), m.text("--strip-prefix"), m.text("--idempotency-key"),
                                    m.i64("--expected-version"), routes_policy::RoutePolicyArgs::read(m)}};
    }
    if (name == "delete") return RoutesCommand{Delete{m.text("--route-id")}};
    // Both members are optional strings: the app id must stay first, as in Decommission.
    if (name == "decommission") return RoutesCommand{Decommission{m.text("--app-id"), m.text("--route-id")}};
    if (name == "list") return RoutesCommand{List{m.text("--app-id"), m.u64("--limit"), m.u64("--offset")}};
    if (name == "status") return RoutesCommand{Status{m.text("--route-id")}};
    if (name == "apply-errors") return RoutesCommand{ApplyErrors{m.u64("--limit")}};
    if (name == "effective-config") return RoutesCommand{EffectiveConfig{}};
    if (name == "history-query") {
        return RoutesCommand{
            HistoryQuery{m.text("--app-id"), m.text("--route-id"), m.u64("--limit"), m.u64("--offset")}};
    }
    // Reached when a name matches no branch above, for example one added to declaration() but not
    // here.
    return CliError("unknown `routes` subcommand `" + name + "`");
}

}  // namespace cli::commands::routes
