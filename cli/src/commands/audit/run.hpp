// The `audit` group: one query of the platform's audit events, shown as a
// plain four-column table, as CSV or as the JSON response.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "commands/audit/types.hpp"
#include "config.hpp"
#include "json.hpp"

namespace cli::commands::audit {

Status run(const AuditCommand& command, const CliArgs& args, cli::config::CliConfig& config);

// Shows the query's 2xx answer from its text: CSV when `as_csv` (cleaned for
// a terminal when `on_terminal`), else the output mode's form. The answer is
// read an event at a time and the output written in pieces as it is made.
Status print_answer(std::string body, bool as_csv, bool on_terminal, OutputMode mode);

// Action names an operator may type, each standing for a method and route.
struct ActionRow {
    const char* name;
    const char* method;
    const char* route;
};
extern const std::array<ActionRow, 44> kActions;

// How an event's route and method read in the table.
enum class RouteTest { EndsWith, Contains, ContainsAndEndsWith };
struct DescriptionRule {
    RouteTest test;
    const char* route;
    const char* method;  // nullptr for any
    const char* description;
    const char* suffix = nullptr;  // the second pattern of ContainsAndEndsWith
};
extern const std::array<DescriptionRule, 110> kDescriptionRules;

// The row of a typed action name: trimmed, ASCII letters lower-cased,
// then compared whole.
const ActionRow* find_action(std::string_view typed);

struct AuditFilterResolution {
    std::optional<std::string> action;
    std::optional<std::string> route_prefix;
    std::optional<std::string> method;
};
AuditFilterResolution resolve_filters(const AuditCommand& command);
// "/v..." unchanged, "/x" as "/v1/x", "x" as "/v1/x".
std::string normalize_route_prefix(std::string_view prefix);
// The nine-key query body.
JsonValue query_body(const AuditCommand& command);

// The events of a parsed answer, copied: "items" when an array, else
// "events" when an array, else none.
std::vector<JsonValue> events_of(const JsonValue& response);

// A CSV cell: always quoted, inner quotes doubled, and an apostrophe put
// first when the value begins with "=", "+", "-", "@", tab or carriage
// return, so that a spreadsheet does not run it as a formula.
std::string csv_cell(const std::optional<std::string>& value);
// The header and a line per event. For a terminal the values are cleaned as
// the table cleans them (escapes, controls, line feeds and bidirectional
// controls); a file or a pipe gets them as received.
std::string csv(const std::vector<JsonValue>& events, bool on_terminal);

// The first non-blank string under `keys`, untrimmed; else "-".
std::string field(const JsonValue& event, const std::vector<std::string>& keys);
// At most `max` characters; a cut text ends in "…".
std::string clip(std::string_view text, size_t max);
// "2024-03-05T14:07:09Z" as "05/03/2024 14:07"; anything else clipped to 16.
std::string time_text(std::string_view text);
// The readable description of an event's method, route and action.
std::string describe(std::string_view method, std::string_view route, std::string_view action);
std::string table(const std::vector<JsonValue>& events);

}  // namespace cli::commands::audit
