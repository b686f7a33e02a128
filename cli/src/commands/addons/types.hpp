// The `addons` group's command record and declarations. Included by cli.hpp,
// so it must not include cli.hpp itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::addons_types {

// The engines an add-on can run, in the order the command line lists them.
enum class AddonType { Postgres, Mysql, Mongodb, Redis, Minio };
// The engines a studio session can open: every one but object storage.
enum class DbAddonType { Postgres, Mysql, Mongodb, Redis };

const char* addon_type_name(AddonType type);
const char* db_addon_type_name(DbAddonType type);

// Texts are kept exactly as typed; an empty value is not an absent one.
struct Catalog {
    bool operator==(const Catalog&) const = default;
};
struct MigrationsContracts {
    bool operator==(const MigrationsContracts&) const = default;
};
struct List {
    std::optional<std::string> app_id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    bool operator==(const List&) const = default;
};
struct Show {
    std::optional<std::string> addon_id;
    bool operator==(const Show&) const = default;
};
struct Create {
    std::optional<std::string> app_id;
    std::optional<AddonType> addon_type;
    std::optional<std::string> secret_key;
    std::optional<std::string> secret_value;
    bool operator==(const Create&) const = default;
};
struct Apply {
    std::optional<std::string> app_id;
    std::vector<AddonType> addon_type;  // every occurrence, in order
    std::optional<std::string> secret_key;
    std::optional<std::string> secret_value;
    bool no_persist = false;
    bool operator==(const Apply&) const = default;
};
struct Suspend {
    std::optional<std::string> addon_id;
    std::optional<std::string> app_id;
    bool operator==(const Suspend&) const = default;
};
struct Resume {
    std::optional<std::string> addon_id;
    std::optional<std::string> app_id;
    bool operator==(const Resume&) const = default;
};
struct Delete {
    std::optional<std::string> app_id;
    std::optional<std::string> addon_id;
    std::optional<std::string> addon_code;
    std::optional<std::string> target;
    bool operator==(const Delete&) const = default;
};
struct Open {
    bool db = false;
    std::optional<std::string> addon_id;
    std::optional<DbAddonType> addon_type;
    bool no_open_browser = false;
    bool operator==(const Open&) const = default;
};

// In declaration order, which is also the order of the help listing.
using AddonsSubcommand =
    std::variant<Catalog, MigrationsContracts, List, Show, Create, Apply, Suspend, Resume, Delete, Open>;

struct AddonsCommand {
    AddonsSubcommand subcommand;

    // The chosen subcommand as typed: "catalog", "migrations-contracts", ...
    std::string subcommand_name() const;
};

// Subcommands below `addons`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<AddonsCommand> read(const decl::Matches& group);

}  // namespace cli::commands::addons_types
