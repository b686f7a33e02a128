// The `apps` group's command record and declarations. Included by cli.hpp,
// so it must not include cli.hpp itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::apps_types {

// Every field is optional: what a subcommand needs and was not given is
// looked up or asked for when it runs. Texts are kept exactly as typed.
struct List {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
struct Exists {
    std::optional<std::string> app_id;
};
struct Show {
    std::optional<std::string> app_id;
};
struct Status {
    std::optional<std::string> app_id;
};
struct Metadata {
    std::optional<std::string> app_id;
};
struct Create {
    std::optional<std::string> name;
    std::optional<std::string> app_id;
    std::optional<std::string> idempotency_key;
};
struct Suspend {
    std::optional<std::string> app_id;
};
struct Resume {
    std::optional<std::string> app_id;
};
struct Destroy {
    std::optional<std::string> app_id;
    std::optional<std::string> route_id;
    std::optional<std::string> idempotency_key;
};
struct Use {
    std::optional<std::string> workspace_id;
    std::optional<std::string> app_id;
};

// Below `apps context`.
struct ContextUse {
    std::optional<std::string> workspace_id;
    std::optional<std::string> app_id;
};
struct ContextShow {};
struct ContextReset {};

using ContextSubcommand = std::variant<ContextUse, ContextShow, ContextReset>;

struct ContextCommand {
    ContextSubcommand command;
};

struct Context {
    ContextCommand command;
};
struct HistoryQuery {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
struct ReleaseShow {
    std::optional<std::string> app_id;
    std::optional<std::string> release_id;
};
struct ReleasesList {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
struct ReleasesHistory {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
struct ReleaseLatest {
    std::optional<std::string> app_id;
};

// In declaration order, which is also the order of the help listing.
using AppsSubcommand = std::variant<List, Exists, Show, Status, Metadata, Create, Suspend, Resume, Destroy, Use,
                                    Context, HistoryQuery, ReleaseShow, ReleasesList, ReleasesHistory, ReleaseLatest>;

struct AppsCommand {
    AppsSubcommand command;

    // The chosen subcommand as typed: "list", "release-show", "context", ...
    std::string subcommand_name() const;
};

// Subcommands below `apps`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<AppsCommand> read(const decl::Matches& group);

}  // namespace cli::commands::apps_types
