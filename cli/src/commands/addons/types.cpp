/*
 * Declares the command line of the `addons` group and turns what the parser matched into an
 * `AddonsCommand`. The two halves meet in the constants: `declaration` registers options under the
 * same names by which `read` later fetches them. Engine names work likewise, since one table
 * supplies the accepted choices, the index that becomes an enumerator and the text printed for it.
 * The order of the name tables must therefore follow the variant and the enumerations in the
 * header.
 */
#include "commands/addons/types.hpp"

#include <array>
#include <utility>

namespace cli::commands::addons_types {

namespace {

constexpr const char* kAppId = "--app-id";
constexpr const char* kLimit = "--limit";
constexpr const char* kOffset = "--offset";
constexpr const char* kAddonId = "--addon-id";
constexpr const char* kAddonType = "--addon-type";
constexpr const char* kSecretKey = "--secret-key";
constexpr const char* kSecretValue = "--secret-value";
constexpr const char* kAddonCode = "--addon-code";
// No dashes: this names the positional of `delete`, yet `read` fetches it through `text` just like
// an option.
constexpr const char* kTarget = "TARGET";
constexpr const char* kNoPersist = "--no-persist";
constexpr const char* kDb = "--db";
constexpr const char* kNoOpenBrowser = "--no-open-browser";

// Indexed like AddonsSubcommand.
constexpr std::array<const char*, std::variant_size_v<AddonsSubcommand>> kNames = {
    "catalog", "migrations-contracts", "list", "show", "create", "apply", "suspend", "resume", "delete", "open",
};

// Indexed like the enumerations.
constexpr std::array<const char*, 5> kTypeNames = {"postgres", "mysql", "mongodb", "redis", "minio"};
// Cuts the table after redis, so minio at index 4 is left out. This holds only while the database
// engines come first and both enumerations share their order.
constexpr std::size_t kDbTypeCount = 4;

decl::OptionDecl text(const char* name, const char* value_name) { return decl::value_option(name, value_name); }
decl::OptionDecl count(const char* name, const char* value_name) {
    return decl::value_option(name, value_name, decl::ValueKind::U64);
}

// `n` may not exceed the table's size; 4 gives postgres, mysql, mongodb and redis.
std::vector<std::string> type_choices(std::size_t n) { return {kTypeNames.begin(), kTypeNames.begin() + n}; }

// The list form lets `apply` take several engines, while `create` and `open` take one. Limiting
// the choices here is what `type_index` relies on.
decl::OptionDecl type_option(std::size_t n, bool list) {
    decl::OptionDecl o = list ? decl::list_option(kAddonType, "ADDON_TYPE", decl::ValueKind::Choice)
                              : decl::value_option(kAddonType, "ADDON_TYPE", decl::ValueKind::Choice);
    o.choices = type_choices(n);
    return o;
}

// Hidden subcommands are declared and read like the others; only the flag differs.
decl::CommandDecl sub(const char* name, const char* about, std::vector<decl::OptionDecl> options, bool hidden = false) {
    decl::CommandDecl d = decl::command(name, about);
    d.options = std::move(options);
    d.hidden = hidden;
    return d;
}

// The parser accepted only listed names, so the lookup always succeeds.
std::size_t type_index(const std::string& name) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
        if (name == kTypeNames[i]) return i;
    // Index 0 is postgres, not a failure marker. Choices and lookup share `kTypeNames`, so an
    // accepted name is found before this point.
    return 0;
}

std::optional<AddonType> addon_type_of(const decl::Matches& m) {
    auto value = m.text(kAddonType);
    if (!value) return std::nullopt;
    // The cast needs table and enumeration in the same order: "mongodb" is index 2, hence
    // `AddonType::Mongodb`.
    return static_cast<AddonType>(type_index(*value));
}

std::optional<DbAddonType> db_addon_type_of(const decl::Matches& m) {
    auto value = m.text(kAddonType);
    if (!value) return std::nullopt;
    // `DbAddonType` has no enumerator for index 4, so this may only read options declared with
    // `kDbTypeCount` choices, as `open` does.
    return static_cast<DbAddonType>(type_index(*value));
}

}  // namespace

const char* addon_type_name(AddonType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
const char* db_addon_type_name(DbAddonType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

// `List` is the third alternative, so index 2 yields "list". A new alternative needs its name at
// the same position, or the string would be built from a null pointer.
std::string AddonsCommand::subcommand_name() const { return kNames[subcommand.index()]; }

decl::CommandDecl declaration() {
    const decl::OptionDecl app_id = text(kAppId, "APP_ID");
    const decl::OptionDecl addon_id = text(kAddonId, "ADDON_ID");
    const decl::OptionDecl secret_key = text(kSecretKey, "SECRET_KEY");
    const decl::OptionDecl secret_value = text(kSecretValue, "SECRET_VALUE");

    // Built apart from the others because it alone takes a positional.
    decl::CommandDecl del = sub("delete", "Delete an addon from an application",
                                {app_id, addon_id, text(kAddonCode, "ADDON_CODE")});
    del.positionals = {decl::positional(kTarget, false)};

    decl::CommandDecl d;
    d.subcommands = {
        sub("catalog", "List supported addon types", {}),
        sub("migrations-contracts", "Show addon migration contract status", {}, true),
        sub("list", "List addons for an application", {app_id, count(kLimit, "LIMIT"), count(kOffset, "OFFSET")}),
        sub("show", "Show addon details", {addon_id}),
        sub("create", "Create a new addon", {app_id, type_option(kTypeNames.size(), false), secret_key, secret_value},
            true),
        sub("apply", "Apply one or more addons to an application",
            {app_id, type_option(kTypeNames.size(), true), secret_key, secret_value, decl::flag_option(kNoPersist)}),
        sub("suspend", "Suspend a running addon", {addon_id, app_id}),
        sub("resume", "Resume a suspended addon", {addon_id, app_id}),
        std::move(del),
        sub("open", "Open addon connection/session helpers",
            {decl::flag_option(kDb), addon_id, type_option(kDbTypeCount, false), decl::flag_option(kNoOpenBrowser)},
            true),
    };
    return d;
}

CliResult<AddonsCommand> read(const decl::Matches& group) {
    if (!group.sub) return CliError("an `addons` subcommand is required");
    const decl::Matches& m = *group.sub;
    const std::string& name = m.name;
    if (name == "catalog") return AddonsCommand{Catalog{}};
    if (name == "migrations-contracts") return AddonsCommand{MigrationsContracts{}};
    if (name == "list") return AddonsCommand{List{m.text(kAppId), m.u64(kLimit), m.u64(kOffset)}};
    if (name == "show") return AddonsCommand{Show{m.text(kAddonId)}};
    if (name == "create")
        return AddonsCommand{Create{m.text(kAppId), addon_type_of(m), m.text(kSecretKey), m.text(kSecretValue)}};
    if (name == "apply") {
        // The engines start empty and are appended below, because each name has to be converted
        // first.
        Apply apply{m.text(kAppId), {}, m.text(kSecretKey), m.text(kSecretValue), m.flag(kNoPersist)};
        for (const auto& value : m.list(kAddonType)) apply.addon_type.push_back(static_cast<AddonType>(type_index(value)));
        return AddonsCommand{std::move(apply)};
    }
    // These records are filled by position. `Suspend` and `Resume` hold the add-on id first,
    // `Delete` the app id first; all are optional strings, so a swap would still compile.
    if (name == "suspend") return AddonsCommand{Suspend{m.text(kAddonId), m.text(kAppId)}};
    if (name == "resume") return AddonsCommand{Resume{m.text(kAddonId), m.text(kAppId)}};
    if (name == "delete")
        return AddonsCommand{Delete{m.text(kAppId), m.text(kAddonId), m.text(kAddonCode), m.text(kTarget)}};
    if (name == "open")
        return AddonsCommand{Open{m.flag(kDb), m.text(kAddonId), db_addon_type_of(m), m.flag(kNoOpenBrowser)}};
    // All ten declared names are handled above, so this answers only for a subcommand declared
    // without a branch here.
    return CliError("unknown `addons` subcommand `" + name + "`");
}

}  // namespace cli::commands::addons_types
