/*
 * Describes the options of the `apps` subcommands to the command-line parser and turns the
 * parser's matches into one typed record. declaration() supplies the description; read() takes the
 * resulting matches, compares the subcommand's name and fills the matching alternative of the
 * variant. `context` has a second level, with a declaring and a reading function of its own. A
 * subcommand's name therefore stands in kNames, in a declaration and in a reading branch, and the
 * three have to agree. Options that were not given are not reported here; they pass into the
 * record as absent.
 */
#include "commands/apps/types.hpp"

#include <array>
#include <utility>
#include <vector>

namespace cli::commands::apps_types {

namespace {

// Each flag is declared and looked up through the same constant, so the two spellings cannot drift
// apart, and a mistyped constant fails to compile where a mistyped literal would not.
constexpr const char* kAppId = "--app-id";
constexpr const char* kLimit = "--limit";
constexpr const char* kOffset = "--offset";
constexpr const char* kName = "--name";
constexpr const char* kIdempotencyKey = "--idempotency-key";
constexpr const char* kRouteId = "--route-id";
constexpr const char* kWorkspaceId = "--workspace-id";
constexpr const char* kReleaseId = "--release-id";

// Indexed like AppsSubcommand.
constexpr std::array<const char*, std::variant_size_v<AppsSubcommand>> kNames = {
    "list",           "exists",        "show",         "status",        "metadata",
    "create",         "suspend",       "resume",       "destroy",       "use",
    "context",        "history-query", "release-show", "releases-list", "releases-history",
    "release-latest",
};

decl::OptionDecl text(const char* name, const char* value_name) { return decl::value_option(name, value_name); }
// The U64 kind goes with the u64() getter that read() uses for limit and offset; change the two
// together.
decl::OptionDecl count(const char* name, const char* value_name) {
    return decl::value_option(name, value_name, decl::ValueKind::U64);
}

// Takes the options by value, so a braced list at the call becomes a vector that is moved into the
// declaration.
decl::CommandDecl sub(const char* name, const char* about, std::vector<decl::OptionDecl> options, bool hidden = false) {
    decl::CommandDecl d = decl::command(name, about);
    d.options = std::move(options);
    d.hidden = hidden;
    return d;
}

// `context` takes no options itself; the ids belong to `use` one level down, while `show` and
// `reset` take none.
decl::CommandDecl context_declaration() {
    decl::CommandDecl d = sub("context", "Manage app context in olvy.toml", {}, true);
    d.subcommands = {
        sub("use", "Set workspace/app in project context",
            {text(kWorkspaceId, "WORKSPACE_ID"), text(kAppId, "APP_ID")}),
        sub("show", "Show project app context", {}),
        sub("reset", "Reset project app context", {}),
    };
    return d;
}

// Expects the matches of `context` itself, not of the `apps` group. context.sub is dereferenced
// only once the name has proved to be "use".
CliResult<ContextCommand> read_context(const decl::Matches& context) {
    const std::string name = context.sub_name();
    if (name == "use") return ContextCommand{ContextUse{context.sub->text(kWorkspaceId), context.sub->text(kAppId)}};
    if (name == "show") return ContextCommand{ContextShow{}};
    if (name == "reset") return ContextCommand{ContextReset{}};
    return CliError("unknown `apps context` subcommand `" + name + "`");
}

}  // namespace

// Goes by the variant's index: Suspend is alternative 6, and kNames[6] is "suspend". The array's
// size follows the variant, so a surplus name does not compile, but a swapped or forgotten one
// does, and a forgotten one leaves a null pointer that no string may be built from. For `apps
// context use` the result is "context".
std::string AppsCommand::subcommand_name() const { return kNames[command.index()]; }

// Options used by several subcommands are built once and copied into each list. Keep the entries
// in the order of AppsSubcommand; read() compares names and does not depend on it.
decl::CommandDecl declaration() {
    const decl::OptionDecl app_id = text(kAppId, "APP_ID");
    const decl::OptionDecl limit = count(kLimit, "LIMIT");
    const decl::OptionDecl offset = count(kOffset, "OFFSET");
    const decl::OptionDecl idempotency_key = text(kIdempotencyKey, "IDEMPOTENCY_KEY");

    decl::CommandDecl d;
    d.subcommands = {
        sub("list", "List applications in workspace", {limit, offset}),
        sub("exists", "Check whether an application exists", {app_id}, true),
        sub("show", "Show application details", {app_id}),
        sub("status", "Show application runtime status", {app_id}),
        sub("metadata", "Show application metadata", {app_id}, true),
        sub("create", "Create a new application", {text(kName, "NAME"), app_id, idempotency_key}, true),
        sub("suspend", "Suspend a running application", {app_id}),
        sub("resume", "Resume a suspended application", {app_id}),
        sub("destroy", "Destroy an application (must be suspended first)",
            {app_id, text(kRouteId, "ROUTE_ID"), idempotency_key}),
        sub("use", "Set project-local workspace/app context", {text(kWorkspaceId, "WORKSPACE_ID"), app_id}, true),
        context_declaration(),
        sub("history-query", "Query application history events", {app_id, limit, offset}, true),
        sub("release-show", "Show one release by release ID", {app_id, text(kReleaseId, "RELEASE_ID")}),
        sub("releases-list", "List releases for an application", {app_id, limit, offset}),
        sub("releases-history", "Query release history timeline", {app_id, limit, offset}, true),
        sub("release-latest", "Show latest release for an application", {app_id}),
    };
    return d;
}

CliResult<AppsCommand> read(const decl::Matches& group) {
    // Has to precede the dereference below, since a bare `apps` has no subcommand to read.
    if (!group.sub) return CliError("an `apps` subcommand is required");
    const decl::Matches& m = *group.sub;
    const std::string& name = m.name;
    if (name == "list") return AppsCommand{List{m.u64(kLimit), m.u64(kOffset)}};
    if (name == "exists") return AppsCommand{Exists{m.text(kAppId)}};
    if (name == "show") return AppsCommand{Show{m.text(kAppId)}};
    // Status is this namespace's record here, not the result type of the same name that the apps
    // support functions return.
    if (name == "status") return AppsCommand{Status{m.text(kAppId)}};
    if (name == "metadata") return AppsCommand{Metadata{m.text(kAppId)}};
    // The records are filled by position, so the arguments must follow the order of the struct's
    // fields. Create begins with the name and Destroy with the app id; as all their fields have
    // one type, a swap would compile unnoticed.
    if (name == "create") return AppsCommand{Create{m.text(kName), m.text(kAppId), m.text(kIdempotencyKey)}};
    if (name == "suspend") return AppsCommand{Suspend{m.text(kAppId)}};
    if (name == "resume") return AppsCommand{Resume{m.text(kAppId)}};
    if (name == "destroy") return AppsCommand{Destroy{m.text(kAppId), m.text(kRouteId), m.text(kIdempotencyKey)}};
    if (name == "use") return AppsCommand{Use{m.text(kWorkspaceId), m.text(kAppId)}};
    if (name == "context") {
        // An error from the second level returns from read() at once, so the message names `apps
        // context` rather than `apps`.
        OLVY_TRY_ASSIGN(ContextCommand context, read_context(m));
        return AppsCommand{Context{std::move(context)}};
    }
    if (name == "history-query") return AppsCommand{HistoryQuery{m.text(kAppId), m.u64(kLimit), m.u64(kOffset)}};
    if (name == "release-show") return AppsCommand{ReleaseShow{m.text(kAppId), m.text(kReleaseId)}};
    if (name == "releases-list") return AppsCommand{ReleasesList{m.text(kAppId), m.u64(kLimit), m.u64(kOffset)}};
    if (name == "releases-history") return AppsCommand{ReleasesHistory{m.text(kAppId), m.u64(kLimit), m.u64(kOffset)}};
    if (name == "release-latest") return AppsCommand{ReleaseLatest{m.text(kAppId)}};
    // A subcommand that is declared but given no branch above ends here, as an error at run time
    // and not when compiling.
    return CliError("unknown `apps` subcommand `" + name + "`");
}

}  // namespace cli::commands::apps_types
