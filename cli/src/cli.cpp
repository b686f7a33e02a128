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

const char* const kExamples =
    "Examples:\n"
    "  olvy auth login\n"
    "  olvy ship --source-path .\n"
    "  olvy logs --tail --output jsonl\n"
    "  olvy secrets policy upsert app_01 DATABASE_URL --max-versions 10 --rotation-interval-days 30\n"
    "\n"
    "Identity hint:\n"
    "  Need a user ID in this workspace? run: olvy rbac members-list";

// Each group's own declarations. Groups still to be built take any words.
decl::CommandDecl group_declaration(const GroupInfo& g) {
    switch (g.id) {
        default: return commands::pending::declaration(g.name, g.help, g.hidden);
    }
}

CliResult<CommandGroup> read_group(const GroupInfo& g, const decl::Matches& m) {
    CommandGroup group;
    group.id = g.id;
    switch (g.id) {
        default: {
            OLVY_TRY_ASSIGN(auto record, commands::pending::read(m));
            group.record = std::move(record);
            return group;
        }
    }
}

decl::OptionDecl value_option(const char* name, const char* value_name, const char* help, bool hidden = false) {
    decl::OptionDecl o;
    o.name = name;
    o.value_name = value_name;
    o.help = help;
    o.hidden = hidden;
    return o;
}

decl::OptionDecl flag_option(const char* name, const char* help, bool hidden = false) {
    decl::OptionDecl o;
    o.name = name;
    o.flag = true;
    o.help = help;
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
    return "table";
}

const char* group_name(GroupId id) {
    for (const auto& g : kGroups)
        if (g.id == id) return g.name;
    return "";
}

bool CommandGroup::has_subcommand(const std::string& name) {
    for (const auto& g : kGroups)
        if (name == g.name) return true;
    return false;
}

std::string CommandGroup::subcommand_name() const {
    if (const auto* p = std::get_if<commands::pending::PendingCommand>(&record)) return p->subcommand().value_or("");
    return {};
}

decl::CommandDecl CliArgs::command_definition() {
    decl::CommandDecl root;
    root.name = "olvy";
    root.about = "Olvy platform CLI";
    root.long_about =
        "Olvy operator CLI for workspace/app lifecycle, deploys, routes, logs, secrets, RBAC, and audit operations.";

    decl::OptionDecl output = value_option("--output", "OUTPUT", "Output format");
    output.kind = decl::ValueKind::Choice;
    output.choices = {"table", "json", "jsonl"};
    output.default_value = "table";
    output.global = true;
    root.options.push_back(output);
    root.options.push_back(value_option("--profile", "PROFILE", "Profile name to use for this command"));
    root.options.push_back(value_option("--workspace", "WORKSPACE", "Override workspace context for this command"));
    root.options.push_back(value_option("--app", "APP", "Override application context for this command"));
    root.options.push_back(
        value_option("--environment", "ENVIRONMENT", "Override environment context for this command", true));
    root.options.push_back(value_option("--locale", "LOCALE", "Locale override (example: en, fr)"));
    root.options.push_back(value_option("--request-id", "REQUEST_ID", "Explicit request ID for traceability"));
    root.options.push_back(
        value_option("--correlation-id", "CORRELATION_ID", "Explicit correlation ID for cross-service tracing"));
    root.options.push_back(flag_option("--yes", "Skip confirmation prompts"));
    root.options.push_back(flag_option("--detach", "Run long operations in background when supported"));
    root.options.push_back(flag_option("--watch", "Watch live progress when supported"));
    decl::OptionDecl timeout = value_option("--timeout-secs", "TIMEOUT_SECS", "Request timeout in seconds");
    timeout.kind = decl::ValueKind::U64;
    timeout.default_value = "30";
    root.options.push_back(timeout);
    decl::OptionDecl retries = value_option("--retries", "RETRIES", "Retry count for transient failures");
    retries.kind = decl::ValueKind::U32;
    retries.default_value = "2";
    root.options.push_back(retries);
    root.options.push_back(flag_option("--verbose", "Verbose output"));
    root.options.push_back(flag_option("--debug", "", true));
    root.options.push_back(value_option("--trace-dump-file", "TRACE_DUMP_FILE", "", true));
    decl::OptionDecl telemetry = value_option("--telemetry", "TELEMETRY", "", true);
    telemetry.kind = decl::ValueKind::BoolWord;
    root.options.push_back(telemetry);

    for (const auto& g : kGroups) root.subcommands.push_back(group_declaration(g));
    root.footer = kExamples;
    return root;
}

CliResult<CliArgs> CliArgs::from_matches(const decl::Matches& m) {
    CliArgs a;
    const std::string out = m.text("--output").value_or("table");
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
    if (!m.sub) return CliError("a command group is required");
    for (const auto& g : kGroups) {
        if (m.sub->name == g.name) {
            OLVY_TRY_ASSIGN(a.command, read_group(g, *m.sub));
            return a;
        }
    }
    return CliError("unknown command group `" + m.sub->name + "`");
}

}  // namespace cli
