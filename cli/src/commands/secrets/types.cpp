/*
 * Builds the declaration tree for the secrets commands and turns the parsed matches back into
 * typed records. The two halves meet only through strings: read() and read_policy() look options
 * up by the same text that declaration() gave them, so a renamed option or subcommand must change
 * in both places. Small builders at the top keep an option's spelling and value name identical
 * across the subcommands that share it. An --item text goes through parse_item twice, once as a
 * check during parsing and again when read() collects the pairs.
 */
#include "commands/secrets/types.hpp"

#include <iterator>
#include <type_traits>
#include <utility>

namespace cli::commands::secrets {

namespace {

using decl::OptionDecl;
using decl::ValueKind;

OptionDecl text(const char* name, const char* value_name) { return decl::value_option(name, value_name); }

// The kind chosen here is paired with a getter in the read functions: U32 with u32(), I64 with
// i64(), U64 with u64(). Change both together, along with the record's field type.
OptionDecl number(const char* name, const char* value_name, ValueKind kind) {
    return decl::value_option(name, value_name, kind);
}

OptionDecl app_id() { return text("--app-id", "APP_ID"); }
OptionDecl tenant_id() { return text("--tenant-id", "TENANT_ID"); }
OptionDecl secret_key() { return text("--secret-key", "SECRET_KEY"); }

// Every --item value is read as a pair while the command line is parsed, so
// a malformed one is a usage error naming the option.
OptionDecl item() {
    OptionDecl o = decl::list_option("--item", "ITEMS");
    // An empty return means the value is accepted; any other text is the error to show. The parsed
    // pair is dropped here and built again by item_pairs().
    o.check = [](const std::string& value) -> std::string {
        auto parsed = secrets_support::parse_item(value);
        if (auto* error = std::get_if<std::string>(&parsed)) return *error;
        return {};
    };
    return o;
}

// A positional that gathers its words into one list, which read() fetches by this same name.
decl::PositionalDecl words(const char* name, bool required) {
    decl::PositionalDecl p = decl::positional(name, required);
    p.list = true;
    return p;
}

// Positionals and nested subcommands are not parameters, so callers that need them set those
// fields on the returned declaration.
decl::CommandDecl sub(const char* name, const char* about, std::vector<OptionDecl> options, bool hidden = false) {
    decl::CommandDecl c = decl::command(name, about);
    c.options = std::move(options);
    c.hidden = hidden;
    return c;
}

// A second level of subcommands: `secrets policy list` reaches read_policy() with "list" as the
// name of the group's own sub.
decl::CommandDecl policy_declaration() {
    decl::CommandDecl d = sub("policy", "Manage secret policies", {}, true);
    d.subcommands = {
        sub("list", "List secret policies", {app_id(), tenant_id()}),
        sub("upsert", "Create or update a secret policy",
            {app_id(), secret_key(), tenant_id(), number("--max-versions", "MAX_VERSIONS", ValueKind::U32),
             number("--rotation-interval-days", "ROTATION_INTERVAL_DAYS", ValueKind::U32)}),
        sub("delete", "Delete a secret policy", {app_id(), secret_key(), tenant_id()}),
    };
    return d;
}

using decl::missing_subcommand;
using decl::unknown_subcommand;

// Keeps the order typed and any repeated keys, and stops at the first malformed value.
CliResult<std::vector<SecretPair>> item_pairs(const std::vector<std::string>& values) {
    std::vector<SecretPair> pairs;
    for (const auto& value : values) {
        auto parsed = secrets_support::parse_item(value);
        if (auto* error = std::get_if<std::string>(&parsed)) return CliError(*error);
        // Moving the variant lets std::get hand over the pair's strings instead of copying them.
        pairs.push_back(std::get<SecretPair>(std::move(parsed)));
    }
    return pairs;
}

// The records are filled by position and their text fields share one type, so swapping two
// arguments would still compile. Keep the order of the struct's fields.
CliResult<SecretsPolicyCommand> read_policy(const decl::Matches& group) {
    if (!group.sub) return missing_subcommand();
    const decl::Matches& m = *group.sub;
    if (m.name == "list") return SecretsPolicyCommand{policy::List{m.text("--app-id"), m.text("--tenant-id")}};
    if (m.name == "upsert")
        return SecretsPolicyCommand{policy::Upsert{m.text("--app-id"), m.text("--secret-key"), m.text("--tenant-id"),
                                                   m.u32("--max-versions"), m.u32("--rotation-interval-days")}};
    if (m.name == "delete")
        return SecretsPolicyCommand{policy::Delete{m.text("--app-id"), m.text("--secret-key"), m.text("--tenant-id")}};
    return unknown_subcommand(m.name);
}

}  // namespace

// The variant's index picks the name, so the array must follow the order of SecretsSubcommand: a
// Set is alternative 1 and gives "set", a Policy is alternative 8 and gives "policy". The
// assertion catches a differing count, but not two names in the wrong order.
std::string SecretsCommand::subcommand_name() const {
    static const char* const kNames[] = {"list",    "set",         "unset",       "reveal",
                                         "history", "rollback",    "bulk-upsert", "bulk-delete",
                                         "policy",  "audit-query", "rotate",      "purge-deleted"};
    static_assert(std::size(kNames) == std::variant_size_v<SecretsSubcommand>);
    return kNames[subcommand.index()];
}

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    decl::CommandDecl set = sub("set", "Set one or more secrets", {app_id()});
    set.positionals = {words("PAIRS", true)};
    decl::CommandDecl bulk_delete =
        sub("bulk-delete", "Bulk delete secrets", {app_id(), text("--keys-file", "KEYS_FILE")}, true);
    // Not required, because the keys may come from --keys-file alone.
    bulk_delete.positionals = {words("SECRET_KEYS", false)};
    d.subcommands = {
        sub("list", "List secrets for an app", {app_id()}),
        set,
        sub("unset", "Delete a secret", {app_id(), secret_key()}),
        sub("reveal", "Reveal secret value (privileged)", {app_id(), secret_key(), tenant_id()}),
        sub("history", "Show secret version history", {app_id(), secret_key(), tenant_id()}),
        sub("rollback", "Rollback secret to a previous version",
            {app_id(), secret_key(), number("--target-version", "TARGET_VERSION", ValueKind::I64), tenant_id()}),
        sub("bulk-upsert", "Bulk upsert secrets", {app_id(), tenant_id(), item(), text("--items-file", "ITEMS_FILE")},
            true),
        bulk_delete,
        policy_declaration(),
        sub("audit-query", "Query secrets audit events",
            {app_id(), text("--actor-id", "ACTOR_ID"), text("--action", "ACTION"), text("--outcome", "OUTCOME"),
             text("--from", "FROM"), text("--to", "TO"), number("--limit", "LIMIT", ValueKind::U64),
             number("--offset", "OFFSET", ValueKind::U64)},
            true),
        sub("rotate", "Rotate a secret value", {app_id(), secret_key(), tenant_id(), text("--reason", "REASON")}),
        sub("purge-deleted", "Purge deleted secret tombstones", {app_id(), tenant_id(), text("--before", "BEFORE")},
            true),
    };
    return d;
}

// Maps the chosen subcommand to its record. Files named by --items-file and --keys-file are not
// opened here; only their paths are carried along.
CliResult<SecretsCommand> read(const decl::Matches& group) {
    if (!group.sub) return missing_subcommand();
    const decl::Matches& m = *group.sub;
    const std::string& name = m.name;
    // Fetched once for the branches below. The policy branch leaves it unused, since there
    // --app-id belongs to the nested subcommand and read_policy() fetches it.
    auto app = m.text("--app-id");
    if (name == "list") return SecretsCommand{List{app}};
    if (name == "set") return SecretsCommand{Set{app, m.list("PAIRS")}};
    if (name == "unset") return SecretsCommand{Unset{app, m.text("--secret-key")}};
    if (name == "reveal") return SecretsCommand{Reveal{app, m.text("--secret-key"), m.text("--tenant-id")}};
    if (name == "history") return SecretsCommand{History{app, m.text("--secret-key"), m.text("--tenant-id")}};
    if (name == "rollback")
        return SecretsCommand{Rollback{app, m.text("--secret-key"), m.i64("--target-version"), m.text("--tenant-id")}};
    if (name == "bulk-upsert") {
        OLVY_TRY_ASSIGN(std::vector<SecretPair> items, item_pairs(m.list("--item")));
        return SecretsCommand{BulkUpsert{app, m.text("--tenant-id"), std::move(items), m.text("--items-file")}};
    }
    if (name == "bulk-delete") return SecretsCommand{BulkDelete{app, m.text("--keys-file"), m.list("SECRET_KEYS")}};
    if (name == "policy") {
        OLVY_TRY_ASSIGN(SecretsPolicyCommand command, read_policy(m));
        return SecretsCommand{Policy{std::move(command)}};
    }
    if (name == "audit-query")
        return SecretsCommand{AuditQuery{app, m.text("--actor-id"), m.text("--action"), m.text("--outcome"),
                                         m.text("--from"), m.text("--to"), m.u64("--limit"), m.u64("--offset")}};
    if (name == "rotate")
        return SecretsCommand{Rotate{app, m.text("--secret-key"), m.text("--tenant-id"), m.text("--reason")}};
    if (name == "purge-deleted") return SecretsCommand{PurgeDeleted{app, m.text("--tenant-id"), m.text("--before")}};
    // A subcommand that is declared but has no branch above ends up here.
    return unknown_subcommand(name);
}

}  // namespace cli::commands::secrets
