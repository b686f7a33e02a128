/*
 * Builds the command tree of `olvy` and turns a successful parse of it into CliArgs. One table of
 * groups drives both directions: root_declaration walks it to add a subcommand per row, and
 * from_matches walks it again to find the row whose name the parser matched. Each row's id then
 * picks the module that declares the options and, after the parse, the module that reads them, so
 * the two switches have to agree. The tree comes in two forms, complete or as an outline whose
 * group bodies are built on demand; the same reading code serves both.
 */
#include "cli.hpp"

#include <array>

namespace cli {

namespace {

struct GroupInfo {
    GroupId id;
    const char* name;
    const char* help;
    bool hidden;
};

// The row order is the order in which groups join the root command. A new group needs a GroupId, a
// row here, a case in both switches below and, if it has a record, an alternative in
// CommandGroup's variant. Keep the array size equal to the number of rows: a larger size still
// compiles, but leaves entries with a null name, which the string comparisons below can't take.
constexpr std::array<GroupInfo, 16> kGroups = {{
    {GroupId::Auth, "auth", "Authentication and access management commands", false},
    {GroupId::Apps, "apps", "Application lifecycle and context commands", false},
    {GroupId::Addons, "addons", "Add-on lifecycle commands", false},
    {GroupId::Logs, "logs", "App deployment log commands", false},
    {GroupId::Secrets, "secrets", "Secret management and policy commands", false},
    {GroupId::Routes, "routes", "Route and proxy management commands", false},
    {GroupId::Audit, "audit", "Audit query and compliance exports", false},
    {GroupId::Rbac, "rbac", "RBAC inspection and role/member operations", false},
    {GroupId::Checks, "checks", "Readiness and health check summaries", false},
    {GroupId::Workspace, "workspace", "Workspace lifecycle and ownership commands", false},
    {GroupId::Doctor, "doctor", "Local diagnostics and environment checks", false},
    {GroupId::Db, "db", "Local database discovery and agent commands", true},
    {GroupId::Studio, "studio", "Local Olvy Studio lifecycle commands", true},
    {GroupId::Config, "config", "CLI configuration and profile management", false},
    {GroupId::Whoami, "whoami", "Show current authenticated identity", false},
    {GroupId::Ship, "ship", "Build source and deploy in a single step", false},
}};

// Adjacent literals are joined, so a line of the help text ends only at "\n": the `secrets policy
// upsert` example spans two literals but prints as one line.
const char* const kExamples =
    "Examples:\n"
    "  olvy auth login\n"
    "  olvy ship --source-path .\n"
    "  olvy logs --tail --output jsonl\n"
    "  olvy secrets policy upsert --app-id app_01 --secret-key DATABASE_URL --max-versions 10 "
    "--rotation-interval-days 30\n"
    "\n"
    "Identity hint:\n"
    "  Need a user ID in this workspace? run: olvy rbac members-list";

// The frame names each group; the group's module declares what is below it.
decl::CommandDecl named(decl::CommandDecl d, const GroupInfo& g) {
    // Name, help and visibility from the table replace whatever the module set, so the parser's
    // names and the table's names can't drift apart. from_matches relies on that when it looks the
    // name up again.
    d.name = g.name;
    d.about = g.help;
    d.long_about = g.help;
    d.hidden = g.hidden;
    return d;
}

// Each group's own declarations.
decl::CommandDecl group_declaration(const GroupInfo& g) {
    // Without a default case, a compiler that warns about unhandled enumerators can point out a
    // GroupId forgotten here.
    switch (g.id) {
        case GroupId::Auth: return named(commands::auth::declaration(), g);
        case GroupId::Apps: return named(commands::apps_types::declaration(), g);
        case GroupId::Addons: return named(commands::addons_types::declaration(), g);
        case GroupId::Logs: return named(commands::logs::declaration(), g);
        case GroupId::Secrets: return named(commands::secrets::declaration(), g);
        case GroupId::Workspace: return named(commands::workspace::declaration(), g);
        case GroupId::Config: return named(commands::config::declaration(), g);
        case GroupId::Ship: return named(commands::ship::declaration(), g);
        case GroupId::Rbac: return named(commands::rbac::declaration(), g);
        case GroupId::Audit: return named(commands::audit::declaration(), g);
        case GroupId::Routes: return named(commands::routes::declaration(), g);
        case GroupId::Doctor: return named(commands::doctor::declaration(), g);
        case GroupId::Db: return named(commands::db::declaration(), g);
        case GroupId::Studio: return named(commands::studio::declaration(), g);
        case GroupId::Checks:
        case GroupId::Whoami: break;
    }
    // Nothing below the group's own name.
    return named(decl::CommandDecl{}, g);
}

// Lifts a module's own result type into the common CommandGroup. The variant alternative is chosen
// by the type of Record, so every module's record type must be one of those listed in
// CommandGroup. A read error passes through unchanged and no group is built.
template <class Record>
CliResult<CommandGroup> with_record(GroupId id, CliResult<Record> read) {
    if (!read) return std::move(read).error();
    CommandGroup group;
    group.id = id;
    group.record = std::move(read).value();
    return group;
}

// Each case must use the same module as group_declaration: the matches hold the options that
// module declared, and its read function looks for those.
CliResult<CommandGroup> read_group(const GroupInfo& g, const decl::Matches& m) {
    switch (g.id) {
        case GroupId::Auth: return with_record(g.id, commands::auth::read(m));
        case GroupId::Apps: return with_record(g.id, commands::apps_types::read(m));
        case GroupId::Addons: return with_record(g.id, commands::addons_types::read(m));
        case GroupId::Logs: return with_record(g.id, commands::logs::read(m));
        case GroupId::Secrets: return with_record(g.id, commands::secrets::read(m));
        case GroupId::Workspace: return with_record(g.id, commands::workspace::read(m));
        case GroupId::Config: return with_record(g.id, commands::config::read(m));
        case GroupId::Ship: return with_record(g.id, commands::ship::read(m));
        case GroupId::Rbac: return with_record(g.id, commands::rbac::read(m));
        case GroupId::Audit: return with_record(g.id, commands::audit::read(m));
        case GroupId::Routes: return with_record(g.id, commands::routes::read(m));
        case GroupId::Doctor: return with_record(g.id, commands::doctor::read(m));
        case GroupId::Db: return with_record(g.id, commands::db::read(m));
        case GroupId::Studio: return with_record(g.id, commands::studio::read(m));
        case GroupId::Checks:
        case GroupId::Whoami: break;
    }
    // No record of their own.
    CommandGroup group;
    // The record keeps its initial monostate, so subcommand_name() gives "" for these groups.
    group.id = g.id;
    return group;
}

// Starts every valued option as Text; a caller that needs another kind, such as U64 for
// --timeout-secs, overwrites it on the returned copy before adding it to the root.
decl::OptionDecl global_option(const char* name, const char* value_name, const char* help, bool hidden = false) {
    decl::OptionDecl o = decl::value_option(name, value_name, decl::ValueKind::Text, help);
    o.hidden = hidden;
    return o;
}

decl::OptionDecl global_flag(const char* name, const char* help, bool hidden = false) {
    decl::OptionDecl o = decl::flag_option(name, help);
    o.hidden = hidden;
    return o;
}

}  // namespace

const char* output_mode_name(OutputMode mode) {
    switch (mode) {
        case OutputMode::Json: return "json";
        case OutputMode::Jsonl: return "jsonl";
        case OutputMode::Table: break;
    }
    // Table is returned after the switch rather than in it, so the function has a result on every
    // path.
    return "table";
}

const char* group_name(GroupId id) {
    for (const auto& g : kGroups)
        if (g.id == id) return g.name;
    // Reached only for an id without a row in the table.
    return "";
}

// The comparison is exact and case-sensitive, and hidden groups count too: "db" gives true, "Logs"
// gives false.
bool CommandGroup::has_subcommand(const std::string& name) {
    for (const auto& g : kGroups)
        if (name == g.name) return true;
    return false;
}

std::string CommandGroup::subcommand_name() const {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            // The test must be made at compile time: monostate has no subcommand_name(), so an
            // ordinary `if` would not compile. Every other alternative has to provide that method.
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else {
                return r.subcommand_name();
            }
        },
        record);
}

namespace {

// With outline set, each group carries only its table data and a function that builds the rest;
// otherwise all group declarations are built at once. The global options are the same in both
// forms.
decl::CommandDecl root_declaration(bool outline) {
    decl::CommandDecl root;
    root.name = "olvy";
    root.about = "Olvy platform CLI";
    root.long_about =
        "Olvy operator CLI for workspace/app lifecycle, deploys, routes, logs, secrets, RBAC, and audit operations.";

    decl::OptionDecl output = global_option("--output", "OUTPUT", "Output format");
    output.kind = decl::ValueKind::Choice;
    // These words are matched again in from_matches and produced by output_mode_name; a new format
    // has to be added in all three places.
    output.choices = {"table", "json", "jsonl"};
    output.default_value = "table";
    output.global = true;
    root.options.push_back(output);
    root.options.push_back(global_option("--profile", "PROFILE", "Profile name to use for this command"));
    root.options.push_back(global_option("--workspace", "WORKSPACE", "Override workspace context for this command"));
    root.options.push_back(global_option("--app", "APP", "Override application context for this command"));
    root.options.push_back(
        global_option("--environment", "ENVIRONMENT", "Override environment context for this command", true));
    root.options.push_back(global_option("--locale", "LOCALE", "Locale override (example: en, fr)"));
    root.options.push_back(global_option("--request-id", "REQUEST_ID", "Explicit request ID for traceability"));
    root.options.push_back(
        global_option("--correlation-id", "CORRELATION_ID", "Explicit correlation ID for cross-service tracing"));
    root.options.push_back(global_flag("--yes", "Skip confirmation prompts"));
    root.options.push_back(global_flag("--detach", "Run long operations in background when supported"));
    root.options.push_back(global_flag("--watch", "Watch live progress when supported"));
    decl::OptionDecl timeout = global_option("--timeout-secs", "TIMEOUT_SECS", "Request timeout in seconds");
    timeout.kind = decl::ValueKind::U64;
    // Defaults are declared as text. The same numbers stand in from_matches and in CliArgs's
    // member initializers, so change them together.
    timeout.default_value = "30";
    root.options.push_back(timeout);
    decl::OptionDecl retries = global_option("--retries", "RETRIES", "Retry count for transient failures");
    retries.kind = decl::ValueKind::U32;
    retries.default_value = "2";
    root.options.push_back(retries);
    root.options.push_back(global_flag("--verbose", "Verbose output"));
    root.options.push_back(global_flag("--debug", "", true));
    root.options.push_back(global_option("--trace-dump-file", "TRACE_DUMP_FILE", "", true));
    decl::OptionDecl telemetry = global_option("--telemetry", "TELEMETRY", "", true);
    // No default is given, which lets CliArgs::telemetry stay empty when the option is absent and
    // so tell "not given" from an explicit false.
    telemetry.kind = decl::ValueKind::BoolWord;
    root.options.push_back(telemetry);

    for (const auto& g : kGroups) {
        decl::CommandDecl group = outline ? named(decl::CommandDecl{}, g) : group_declaration(g);
        // Capturing by reference holds up after this function returns because g refers to an
        // element of kGroups, which lives as long as the program, and not to a loop copy.
        if (outline) group.body = [&g] { return group_declaration(g); };
        root.subcommands.push_back(std::move(group));
    }
    root.footer = kExamples;
    return root;
}

}  // namespace

decl::CommandDecl CliArgs::command_definition() { return root_declaration(false); }

decl::CommandDecl CliArgs::command_outline() { return root_declaration(true); }

CliResult<CliArgs> CliArgs::from_matches(const decl::Matches& m) {
    CliArgs a;
    const std::string out = m.text("--output").value_or("table");
    // Any word other than "json" and "jsonl" becomes Table, including the fallback used when the
    // option has no value.
    a.output = out == "json" ? OutputMode::Json : out == "jsonl" ? OutputMode::Jsonl : OutputMode::Table;
    a.profile = m.text("--profile");
    a.workspace = m.text("--workspace");
    a.app = m.text("--app");
    a.environment = m.text("--environment");
    a.locale = m.text("--locale");
    a.request_id = m.text("--request-id");
    a.correlation_id = m.text("--correlation-id");
    a.yes = m.flag("--yes");
    a.detach = m.flag("--detach");
    a.watch = m.flag("--watch");
    a.timeout_secs = m.u64("--timeout-secs").value_or(30);
    a.retries = m.u32("--retries").value_or(2);
    a.verbose = m.flag("--verbose");
    a.debug = m.flag("--debug");
    a.trace_dump_file = m.text("--trace-dump-file");
    a.telemetry = m.boolean("--telemetry");
    // Tested before the loop because m.sub is dereferenced there; a command line with global
    // options but no group ends here.
    if (!m.sub) return CliError("a command group is required");
    for (const auto& g : kGroups) {
        if (m.sub->name == g.name) {
            // A failure in the group's own reader returns from this function at once, so a CliArgs
            // is handed out only with its command filled in.
            OLVY_TRY_ASSIGN(a.command, read_group(g, *m.sub));
            return a;
        }
    }
    return CliError("unknown command group `" + m.sub->name + "`");
}

}  // namespace cli
