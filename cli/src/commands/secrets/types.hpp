// The `secrets` group's command records and declarations. Texts reach the
// records as typed; only integers are converted and --item values split,
// both while the command line is parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_decl.hpp"
#include "commands/secrets/support.hpp"
#include "error.hpp"

namespace cli::commands::secrets {

using secrets_support::SecretPair;
using Text = std::optional<std::string>;

struct List {
    Text app_id;
};
struct Set {
    Text app_id;
    std::vector<std::string> pairs;  // the words, at least one
};
struct Unset {
    Text app_id;
    Text secret_key;
};
struct Reveal {
    Text app_id;
    Text secret_key;
    Text tenant_id;
};
struct History {
    Text app_id;
    Text secret_key;
    Text tenant_id;
};
struct Rollback {
    Text app_id;
    Text secret_key;
    std::optional<std::int64_t> target_version;
    Text tenant_id;
};
struct BulkUpsert {
    Text app_id;
    Text tenant_id;
    std::vector<SecretPair> items;
    Text items_file;
};
struct BulkDelete {
    Text app_id;
    Text keys_file;
    std::vector<std::string> secret_keys;
};

namespace policy {
struct List {
    Text app_id;
    Text tenant_id;
};
struct Upsert {
    Text app_id;
    Text secret_key;
    Text tenant_id;
    std::optional<std::uint32_t> max_versions;
    std::optional<std::uint32_t> rotation_interval_days;
};
struct Delete {
    Text app_id;
    Text secret_key;
    Text tenant_id;
};
}  // namespace policy

using SecretsPolicySubcommand = std::variant<policy::List, policy::Upsert, policy::Delete>;

struct SecretsPolicyCommand {
    SecretsPolicySubcommand subcommand;
};

struct Policy {
    SecretsPolicyCommand command;
};
struct AuditQuery {
    Text app_id;
    Text actor_id;
    Text action;
    Text outcome;
    Text from;
    Text to;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
struct Rotate {
    Text app_id;
    Text secret_key;
    Text tenant_id;
    Text reason;
};
struct PurgeDeleted {
    Text app_id;
    Text tenant_id;
    Text before;
};

using SecretsSubcommand = std::variant<List, Set, Unset, Reveal, History, Rollback, BulkUpsert, BulkDelete, Policy,
                                       AuditQuery, Rotate, PurgeDeleted>;

struct SecretsCommand {
    SecretsSubcommand subcommand;

    // The subcommand as typed: "list", "set", ..., "policy", "audit-query",
    // "rotate" or "purge-deleted".
    std::string subcommand_name() const;
};

// Everything below `secrets`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<SecretsCommand> read(const decl::Matches& group);

}  // namespace cli::commands::secrets
