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
    bool operator==(const List&) const = default;
};
struct Exists {
    std::optional<std::string> app_id;
    bool operator==(const Exists&) const = default;
};
struct Show {
    std::optional<std::string> app_id;
    bool operator==(const Show&) const = default;
};
struct Status {
    std::optional<std::string> app_id;
    bool operator==(const Status&) const = default;
};
struct Metadata {
    std::optional<std::string> app_id;
    bool operator==(const Metadata&) const = default;
};
struct Create {
    std::optional<std::string> name;
    std::optional<std::string> app_id;
    std::optional<std::string> idempotency_key;
    bool operator==(const Create&) const = default;
};
struct Suspend {
    std::optional<std::string> app_id;
    bool operator==(const Suspend&) const = default;
};
struct Resume {
    std::optional<std::string> app_id;
    bool operator==(const Resume&) const = default;
};
struct Destroy {
    std::optional<std::string> app_id;
    std::optional<std::string> route_id;
    std::optional<std::string> idempotency_key;
    bool operator==(const Destroy&) const = default;
};
struct Use {
    std::optional<std::string> workspace_id;
    std::optional<std::string> app_id;
    bool operator==(const Use&) const = default;
};

// Below `apps context`.
struct ContextUse {
    std::optional<std::string> workspace_id;
    std::optional<std::string> app_id;
    bool operator==(const ContextUse&) const = default;
};
struct ContextShow {
    bool operator==(const ContextShow&) const = default;
};
struct ContextReset {
    bool operator==(const ContextReset&) const = default;
};

using ContextSubcommand = std::variant<ContextUse, ContextShow, ContextReset>;

struct ContextCommand {
    ContextSubcommand command;
    bool operator==(const ContextCommand&) const = default;
};

struct Context {
    ContextCommand command;
    bool operator==(const Context&) const = default;
};
struct HistoryQuery {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    bool operator==(const HistoryQuery&) const = default;
};
struct ReleaseShow {
    std::optional<std::string> app_id;
    std::optional<std::string> release_id;
    bool operator==(const ReleaseShow&) const = default;
};
struct ReleasesList {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    bool operator==(const ReleasesList&) const = default;
};
struct ReleasesHistory {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    bool operator==(const ReleasesHistory&) const = default;
};
struct ReleaseLatest {
    std::optional<std::string> app_id;
    bool operator==(const ReleaseLatest&) const = default;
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
