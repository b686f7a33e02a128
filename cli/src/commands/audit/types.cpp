/*
 * Declares the options of `audit` and reads a parsed command line back into an AuditCommand. The
 * two functions are tied together by the option strings alone: a name spelled differently in one
 * of them would not match the other. Values are copied across as typed, with no check of method,
 * outcome or time format here.
 */
#include "commands/audit/types.hpp"

namespace cli::commands::audit {

namespace {

// Defaults to a visible text option, so a call spells out `hidden` before it can name another
// kind, as `--limit` does.
decl::OptionDecl option(const char* name, const char* value_name, const char* help, bool hidden = false,
                        decl::ValueKind kind = decl::ValueKind::Text) {
    decl::OptionDecl o = decl::value_option(name, value_name, kind, help);
    o.hidden = hidden;
    return o;
}

}  // namespace

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.options = {
        option("--principal-id", "PRINCIPAL_ID", "Filter by actor principal ID (hint: olvy rbac members-list)"),
        option("--action", "ACTION", "Filter by action name"),
        option("--route-prefix", "ROUTE_PREFIX", "Filter by route prefix", true),
        option("--method", "METHOD", "Filter by HTTP method", true),
        option("--outcome", "OUTCOME", "Filter by outcome (allow/deny/success/failure)"),
        option("--from", "FROM", "Start of time window (RFC3339)"),
        option("--to", "TO", "End of time window (RFC3339)"),
        option("--limit", "LIMIT", "Maximum number of events to return", false, decl::ValueKind::I64),
        option("--offset", "OFFSET", "Pagination offset", true, decl::ValueKind::I64),
    };
    // A flag takes no value, so it is built apart from the list above and hidden by hand.
    decl::OptionDecl csv = decl::flag_option("--csv", "Emit CSV rows instead of structured output");
    csv.hidden = true;
    d.options.push_back(csv);
    return d;
}

// Each getter has to fit the declared kind: `i64` for the two I64 options, `flag` for `--csv`,
// `text` for the rest.
CliResult<AuditCommand> read(const decl::Matches& group) {
    AuditCommand c;
    c.principal_id = group.text("--principal-id");
    c.action = group.text("--action");
    c.route_prefix = group.text("--route-prefix");
    c.method = group.text("--method");
    c.outcome = group.text("--outcome");
    c.from = group.text("--from");
    c.to = group.text("--to");
    c.limit = group.i64("--limit");
    c.offset = group.i64("--offset");
    c.csv = group.flag("--csv");
    return c;
}

}  // namespace cli::commands::audit
