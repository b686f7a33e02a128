/*
 * Declares the subcommands and options of the `db` group and turns parsed matches into the typed
 * command records. declaration and agent_declaration describe what may be typed; read and
 * read_agent pick the values up again by the same subcommand and option names. The two sides are
 * tied together only by these strings, so a renamed option must be changed in both.
 */
#include "commands/db/types.hpp"

namespace cli::commands::db {

namespace {

decl::OptionDecl text_option(const char* name, const char* value_name) {
    return decl::value_option(name, value_name, decl::ValueKind::Text);
}

// Takes the option by value and returns the changed copy, so declarations can be nested in one
// expression; with_default works the same way.
decl::OptionDecl required(decl::OptionDecl o) {
    o.required = true;
    return o;
}

decl::OptionDecl with_default(decl::OptionDecl o, std::string value) {
    o.default_value.emplace(std::move(value));
    return o;
}

decl::CommandDecl command(const char* name, std::vector<decl::OptionDecl> options = {}) {
    decl::CommandDecl c = decl::command(name);
    c.options = std::move(options);
    return c;
}

decl::CommandDecl agent_declaration() {
    decl::OptionDecl token = required(text_option("--token", "TOKEN"));
    // The token's alphabet has "-", so a token may begin with one.
    token.allow_hyphen = true;
    // Names the environment variable through which the starter hands over the token.
    token.env = kAgentTokenVariable;
    // Unlike `start`, this form has no defaults: every value option is required, so the process
    // that launches it must state each one.
    decl::CommandDecl run = command(
        "run", {required(text_option("--host", "HOST")),
                required(decl::value_option("--port", "PORT", decl::ValueKind::U16)), token,
                required(decl::value_option("--token-ttl", "TOKEN_TTL", decl::ValueKind::U64)),
                required(decl::value_option("--started-at-epoch", "STARTED_AT_EPOCH", decl::ValueKind::U64)),
                decl::flag_option("--allow-secrets-read")});
    run.hidden = true;

    decl::CommandDecl agent = command("agent");
    // Defaults are written as text even for numeric options: "4060" is declared here and fetched
    // with u16 in read_agent.
    agent.subcommands = {
        command("start", {with_default(text_option("--host", "HOST"), "127.0.0.1"),
                          with_default(decl::value_option("--port", "PORT", decl::ValueKind::U16), "4060"),
                          with_default(decl::value_option("--token-ttl", "TOKEN_TTL", decl::ValueKind::U64), "0"),
                          decl::flag_option("--allow-secrets-read")}),
        command("status"),
        command("stop"),
        std::move(run),
    };
    return agent;
}

// Expects the field's name with underscores and no dashes, such as "token_ttl" for "--token-ttl".
CliError missing(const char* field) { return decl::missing_argument(field); }

// Works one level further down than read: the argument is the match for `agent` itself, and its
// sub is the match for `start`, `status`, `stop` or `run`.
CliResult<DbAgentCommand> read_agent(const decl::Matches& agent) {
    if (!agent.sub) return decl::missing_subcommand();
    const decl::Matches& m = *agent.sub;
    if (m.name == "start") {
        DbAgentStartCommand c;
        auto host = m.text("--host");
        auto port = m.u16("--port");
        auto ttl = m.u64("--token-ttl");
        // The declaration gives these options defaults, but each optional is still checked before
        // it is dereferenced, as reading an empty one is undefined. If several are absent, the
        // first in this order is reported.
        if (!host) return missing("host");
        if (!port) return missing("port");
        if (!ttl) return missing("token_ttl");
        c.host = *host;
        c.port = *port;
        c.token_ttl = *ttl;
        c.allow_secrets_read = m.flag("--allow-secrets-read");
        return DbAgentCommand{c};
    }
    if (m.name == "status") return DbAgentCommand{DbAgentStatusCommand{}};
    if (m.name == "stop") return DbAgentCommand{DbAgentStopCommand{}};
    if (m.name == "run") {
        DbAgentRunCommand c;
        auto host = m.text("--host");
        auto port = m.u16("--port");
        auto token = m.text("--token");
        auto ttl = m.u64("--token-ttl");
        auto started = m.u64("--started-at-epoch");
        if (!host) return missing("host");
        if (!port) return missing("port");
        if (!token) return missing("token");
        if (!ttl) return missing("token_ttl");
        if (!started) return missing("started_at_epoch");
        c.host = *host;
        c.port = *port;
        c.token = *token;
        c.token_ttl = *ttl;
        c.started_at_epoch = *started;
        c.allow_secrets_read = m.flag("--allow-secrets-read");
        return DbAgentCommand{c};
    }
    // A subcommand declared in agent_declaration but given no branch above ends here as unknown.
    return decl::unknown_subcommand(m.name);
}

}  // namespace

std::string DbCommand::subcommand_name() const {
    // The numbers are positions in the DbSubcommand variant. Reordering its alternatives would
    // still compile but give wrong names, and one added after the agent would be called "agent"
    // too.
    switch (subcommand.index()) {
        case 0: return "detect";
        case 1: return "import";
        case 2: return "doctor";
        default: return "agent";
    }
}

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.subcommands = {
        command("detect", {decl::flag_option("--with-test"), decl::flag_option("--allow-secrets-read"),
                           text_option("--driver", "DRIVER"), text_option("--origin", "ORIGIN"),
                           decl::flag_option("--json")}),
        command("import", {decl::flag_option("--from-detect"), decl::flag_option("--all"),
                           decl::list_option("--id", "IDS"), text_option("--group", "GROUP"),
                           decl::flag_option("--overwrite"), decl::flag_option("--non-interactive"),
                           decl::flag_option("--allow-secrets-read")}),
        command("doctor"),
        agent_declaration(),
    };
    return d;
}

CliResult<DbCommand> read(const decl::Matches& group) {
    if (!group.sub) return decl::missing_subcommand();
    const decl::Matches& m = *group.sub;
    if (m.name == "detect") {
        // The values fill the record by position, so their order must be that of the fields in
        // DbDetectCommand. Swapping two flags would compile, because both are bool; the import
        // record below depends on field order in the same way.
        return DbCommand{DbDetectCommand{m.flag("--with-test"), m.flag("--allow-secrets-read"), m.text("--driver"),
                                         m.text("--origin"), m.flag("--json")}};
    }
    if (m.name == "import") {
        return DbCommand{DbImportCommand{m.flag("--from-detect"), m.flag("--all"), m.list("--id"), m.text("--group"),
                                         m.flag("--overwrite"), m.flag("--non-interactive"),
                                         m.flag("--allow-secrets-read")}};
    }
    if (m.name == "doctor") return DbCommand{DbDoctorCommand{}};
    if (m.name == "agent") {
        // An error from read_agent is passed straight on; on success the agent command becomes one
        // alternative of the outer variant.
        OLVY_TRY_ASSIGN(DbAgentCommand agent, read_agent(m));
        return DbCommand{std::move(agent)};
    }
    return decl::unknown_subcommand(m.name);
}

}  // namespace cli::commands::db
