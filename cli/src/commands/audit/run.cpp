/*
 * Turns an audit command into a query, posts it, and prints the events of the answer as CSV, JSON
 * or a table. The typed filters pass through resolve_filters into query_body; run posts that body
 * and gives the answer's text to print_answer, which visits the events one at a time and writes
 * rows through StdoutChunks. The two lookup tables serve opposite directions: kActions turns a
 * typed action name into a method and route to filter by, and kDescriptionRules turns an event's
 * method and route back into words. csv and table build the same output as one string from events
 * already in memory, with the same row helpers.
 */
#include "commands/audit/run.hpp"

#include "commands/audit/answer.hpp"

#include "client.hpp"
#include "commands/auth_utils.hpp"
#include "output/output.hpp"
#include "sys/console_model.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::audit {

// Names must be lowercase, because find_action lowercases what was typed and then compares
// exactly. Routes carry no version; resolve_filters adds it through normalize_route_prefix, so
// "/roles/create" is sent as "/v1/roles/create". The array size has to follow the number of rows.
const std::array<ActionRow, 44> kActions = {{
    {"read audit events", "POST", "/audit/events/query"},
    {"list workspace members", "POST", "/members/list"},
    {"assign member role", "POST", "/members/assign-role"},
    {"check permission", "POST", "/roles/check"},
    {"list roles", "POST", "/roles/list"},
    {"create role", "POST", "/roles/create"},
    {"update role", "POST", "/roles/update"},
    {"delete role", "POST", "/roles/delete"},
    {"update role permissions", "POST", "/roles/permissions/replace"},
    {"list workspaces", "GET", "/workspaces/list"},
    {"create workspace", "POST", "/workspaces/create"},
    {"update workspace", "POST", "/workspaces/update"},
    {"archive workspace", "POST", "/workspaces/archive"},
    {"show app", "POST", "/apps/show"},
    {"create app", "POST", "/apps/create"},
    {"check app status", "POST", "/apps/status"},
    {"stream app logs", "GET", "/apps/logs/"},
    {"start build", "POST", "/build/start"},
    {"check build status", "POST", "/build/status"},
    {"read build logs", "POST", "/builder/logs/query"},
    {"start deploy", "POST", "/deploy/start"},
    {"check deploy status", "POST", "/deploy/status/query"},
    {"read deploy history", "POST", "/deploy/history/query"},
    {"read my profile", "GET", "/me"},
    {"list sessions", "GET", "/auth/sessions"},
    {"revoke session", "POST", "/auth/sessions/revoke"},
    {"revoke all sessions", "POST", "/auth/sessions/revoke-all"},
    {"list devices", "GET", "/auth/devices"},
    {"trust device", "POST", "/auth/devices/trust"},
    {"untrust device", "POST", "/auth/devices/untrust"},
    {"setup mfa", "POST", "/auth/mfa/setup"},
    {"enable mfa", "POST", "/auth/mfa/enable"},
    {"disable mfa", "POST", "/auth/mfa/disable"},
    {"list api keys", "GET", "/auth/api-keys"},
    {"create api key", "POST", "/auth/api-keys/create"},
    {"update api key", "POST", "/auth/api-keys/update"},
    {"rotate api key", "POST", "/auth/api-keys/rotate"},
    {"revoke api key", "POST", "/auth/api-keys/revoke"},
    {"list routes", "POST", "/routes/list"},
    {"upsert route", "POST", "/routes/upsert"},
    {"delete route", "POST", "/routes/delete"},
    {"list secrets", "GET", "/secrets/"},
    {"upsert secret", "POST", "/secrets"},
    {"delete secret", "POST", "/secrets/delete"},
}};

// The first rule that holds wins, so order matters. "/teams/members/list" stands before
// "/members/list" because a team route ends with both. The GET rule for "/secrets/" matches
// anywhere in the route, so more specific secret routes that may be read with GET, such as
// "/secrets/history", have to come before it. Routes are written in lowercase and methods in
// uppercase, the forms describe() converts an event to before matching. A null method accepts
// whatever method the event has.
const std::array<DescriptionRule, 110> kDescriptionRules = {{
    {RouteTest::EndsWith, "/audit/events/query", nullptr, "Read audit events"},
    {RouteTest::EndsWith, "/teams/members/list", nullptr, "List team members"},
    {RouteTest::EndsWith, "/members/list", nullptr, "List workspace members"},
    {RouteTest::EndsWith, "/members/assign-role", nullptr, "Assign member role"},
    {RouteTest::EndsWith, "/members/suspend", nullptr, "Suspend member"},
    {RouteTest::EndsWith, "/members/reactivate", nullptr, "Reactivate member"},
    {RouteTest::EndsWith, "/members/force-logout", nullptr, "Force logout member"},
    {RouteTest::EndsWith, "/members/notes/add", nullptr, "Add member note"},
    {RouteTest::EndsWith, "/members/notes/list", nullptr, "List member notes"},
    {RouteTest::EndsWith, "/roles/check", nullptr, "Check permission"},
    {RouteTest::EndsWith, "/roles/list", nullptr, "List roles"},
    {RouteTest::EndsWith, "/roles/create", nullptr, "Create role"},
    {RouteTest::EndsWith, "/roles/update", nullptr, "Update role"},
    {RouteTest::EndsWith, "/roles/delete", nullptr, "Delete role"},
    {RouteTest::EndsWith, "/roles/permissions/replace", nullptr, "Update role permissions"},
    {RouteTest::EndsWith, "/workspaces/list", nullptr, "List workspaces"},
    {RouteTest::EndsWith, "/workspaces/create", nullptr, "Create workspace"},
    {RouteTest::EndsWith, "/workspaces/update", nullptr, "Update workspace"},
    {RouteTest::EndsWith, "/workspaces/archive", nullptr, "Archive workspace"},
    {RouteTest::EndsWith, "/teams/list", nullptr, "List teams"},
    {RouteTest::EndsWith, "/teams/create", nullptr, "Create team"},
    {RouteTest::EndsWith, "/teams/members/assign", nullptr, "Assign team member"},
    {RouteTest::EndsWith, "/invites/list", nullptr, "List invites"},
    {RouteTest::EndsWith, "/invites/create", nullptr, "Create invite"},
    {RouteTest::EndsWith, "/invites/revoke", nullptr, "Revoke invite"},
    {RouteTest::EndsWith, "/invites/resend", nullptr, "Resend invite"},
    {RouteTest::EndsWith, "/invites/accept", nullptr, "Accept invite"},
    {RouteTest::EndsWith, "/workspace-policy/get", nullptr, "Read workspace policy"},
    {RouteTest::EndsWith, "/workspace-policy/upsert", nullptr, "Update workspace policy"},
    {RouteTest::EndsWith, "/apps/list", nullptr, "List apps"},
    {RouteTest::EndsWith, "/apps/exists", nullptr, "Check app exists"},
    {RouteTest::EndsWith, "/apps/show", nullptr, "Show app"},
    {RouteTest::EndsWith, "/apps/status", nullptr, "Check app status"},
    {RouteTest::EndsWith, "/apps/metadata", nullptr, "Read app metadata"},
    {RouteTest::EndsWith, "/apps/history/query", nullptr, "Read app history"},
    {RouteTest::EndsWith, "/apps/metrics/query", nullptr, "Read app metrics"},
    {RouteTest::EndsWith, "/apps/releases/show", nullptr, "Show app release"},
    {RouteTest::EndsWith, "/apps/releases/latest", nullptr, "Read latest release"},
    {RouteTest::EndsWith, "/apps/releases/list", nullptr, "List releases"},
    {RouteTest::EndsWith, "/apps/create", nullptr, "Create app"},
    {RouteTest::EndsWith, "/apps/suspend", nullptr, "Suspend app"},
    {RouteTest::EndsWith, "/apps/resume", nullptr, "Resume app"},
    {RouteTest::EndsWith, "/apps/destroy", nullptr, "Destroy app"},
    {RouteTest::ContainsAndEndsWith, "/apps/logs/", nullptr, "Stream app logs", "/stream"},
    {RouteTest::EndsWith, "/addons/catalog", nullptr, "Read add-on catalog"},
    {RouteTest::EndsWith, "/addons/list", nullptr, "List add-ons"},
    {RouteTest::EndsWith, "/addons/show", nullptr, "Show add-on"},
    {RouteTest::EndsWith, "/addons/runtime/logs", nullptr, "Read add-on logs"},
    {RouteTest::EndsWith, "/addons/create", nullptr, "Create add-on"},
    {RouteTest::EndsWith, "/addons/delete", nullptr, "Delete add-on"},
    {RouteTest::EndsWith, "/addons/suspend", nullptr, "Suspend add-on"},
    {RouteTest::EndsWith, "/addons/resume", nullptr, "Resume add-on"},
    {RouteTest::EndsWith, "/addons/destroy", nullptr, "Destroy add-on"},
    {RouteTest::EndsWith, "/routes/list", nullptr, "List routes"},
    {RouteTest::EndsWith, "/routes/status", nullptr, "Read routes status"},
    {RouteTest::EndsWith, "/routes/history/query", nullptr, "Read routes history"},
    {RouteTest::EndsWith, "/routes/preview", nullptr, "Preview routes"},
    {RouteTest::EndsWith, "/routes/validate", nullptr, "Validate routes"},
    {RouteTest::EndsWith, "/routes/status-board", nullptr, "Read route status board"},
    {RouteTest::EndsWith, "/routes/upsert", nullptr, "Upsert route"},
    {RouteTest::EndsWith, "/routes/delete", nullptr, "Delete route"},
    {RouteTest::EndsWith, "/routes/decommission", nullptr, "Decommission route"},
    {RouteTest::EndsWith, "/routes/rollback", nullptr, "Rollback route"},
    {RouteTest::EndsWith, "/secrets/reveal", nullptr, "Reveal secret"},
    {RouteTest::EndsWith, "/secrets/history", nullptr, "Read secret history"},
    {RouteTest::EndsWith, "/secrets/policy/list", nullptr, "List secret policies"},
    {RouteTest::EndsWith, "/secrets/audit/query", nullptr, "Read secret audit"},
    {RouteTest::EndsWith, "/secrets", "POST", "Upsert secret"},
    {RouteTest::Contains, "/secrets/", "GET", "List secrets"},
    {RouteTest::EndsWith, "/secrets/delete", nullptr, "Delete secret"},
    {RouteTest::EndsWith, "/secrets/bulk/upsert", nullptr, "Bulk upsert secrets"},
    {RouteTest::EndsWith, "/secrets/bulk/delete", nullptr, "Bulk delete secrets"},
    {RouteTest::EndsWith, "/secrets/rollback", nullptr, "Rollback secret"},
    {RouteTest::EndsWith, "/secrets/rotate", nullptr, "Rotate secret"},
    {RouteTest::EndsWith, "/builder/logs/query", nullptr, "Read build logs"},
    {RouteTest::EndsWith, "/deployer/logs/query", nullptr, "Read deployer logs"},
    {RouteTest::EndsWith, "/build/start", nullptr, "Start build"},
    {RouteTest::EndsWith, "/build/status", nullptr, "Check build status"},
    {RouteTest::EndsWith, "/build/queue", nullptr, "Read build queue"},
    {RouteTest::EndsWith, "/deploy/start", nullptr, "Start deploy"},
    {RouteTest::EndsWith, "/deploy/status/query", nullptr, "Check deploy status"},
    {RouteTest::EndsWith, "/deploy/history/query", nullptr, "Read deploy history"},
    {RouteTest::EndsWith, "/deploy/control", nullptr, "Control deployment"},
    {RouteTest::EndsWith, "/deploy/rollback", nullptr, "Rollback deployment"},
    {RouteTest::EndsWith, "/deploy/verify-local", nullptr, "Run local deploy verification"},
    {RouteTest::EndsWith, "/deploy/verify/report", nullptr, "Read deploy verification report"},
    {RouteTest::EndsWith, "/billing/tiers/list", nullptr, "List billing tiers"},
    {RouteTest::EndsWith, "/billing/tiers/get", nullptr, "Read billing tier"},
    {RouteTest::EndsWith, "/billing/customer/get", nullptr, "Read billing customer"},
    {RouteTest::EndsWith, "/billing/usage/query", nullptr, "Read billing usage"},
    {RouteTest::EndsWith, "/auth/sessions", nullptr, "List sessions"},
    {RouteTest::EndsWith, "/auth/sessions/revoke", nullptr, "Revoke session"},
    {RouteTest::EndsWith, "/auth/sessions/revoke-all", nullptr, "Revoke all sessions"},
    {RouteTest::EndsWith, "/auth/devices", nullptr, "List devices"},
    {RouteTest::EndsWith, "/auth/devices/trust", nullptr, "Trust device"},
    {RouteTest::EndsWith, "/auth/devices/untrust", nullptr, "Untrust device"},
    {RouteTest::EndsWith, "/auth/audit/list", nullptr, "Read auth audit"},
    {RouteTest::EndsWith, "/auth/profile", nullptr, "Read profile"},
    {RouteTest::EndsWith, "/auth/profile/update", nullptr, "Update profile"},
    {RouteTest::EndsWith, "/auth/security/summary", nullptr, "Read security summary"},
    {RouteTest::EndsWith, "/auth/mfa/setup", nullptr, "Setup MFA"},
    {RouteTest::EndsWith, "/auth/mfa/enable", nullptr, "Enable MFA"},
    {RouteTest::EndsWith, "/auth/mfa/disable", nullptr, "Disable MFA"},
    {RouteTest::EndsWith, "/auth/mfa/backup-codes/regenerate", nullptr, "Regenerate MFA backup codes"},
    {RouteTest::EndsWith, "/auth/api-keys", nullptr, "List API keys"},
    {RouteTest::EndsWith, "/auth/api-keys/create", nullptr, "Create API key"},
    {RouteTest::EndsWith, "/auth/api-keys/update", nullptr, "Update API key"},
    {RouteTest::EndsWith, "/auth/api-keys/rotate", nullptr, "Rotate API key"},
    {RouteTest::EndsWith, "/auth/api-keys/revoke", nullptr, "Revoke API key"},
    {RouteTest::EndsWith, "/me", nullptr, "Read my profile"},
}};

namespace {

constexpr const char* kQueryPath = "/audit/events/query";
// These are both the column names and the JSON members read for them. The header and the rows loop
// over this one array, so a column added or moved here changes both together.
constexpr std::array<const char*, 8> kCsvColumns = {"event_id", "workspace_id", "principal_id", "event_type",
                                                    "method",   "route",        "outcome",      "occurred_at"};

// Exactly the length of a reformatted time such as "05/03/2024 09:07". The four widths also fix
// the length of the rule in table_head.
constexpr size_t kWhenWidth = 16;
constexpr size_t kOutcomeWidth = 8;
constexpr size_t kActionWidth = 42;
constexpr size_t kActorWidth = 36;

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length test must come first: with a shorter text the subtraction would wrap around and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The method is compared exactly, so callers pass it in uppercase and the route in lowercase.
bool rule_holds(const DescriptionRule& rule, std::string_view route, std::string_view method) {
    if (rule.method != nullptr && method != rule.method) return false;
    switch (rule.test) {
        case RouteTest::EndsWith: return ends_with(route, rule.route);
        case RouteTest::Contains: return route.find(rule.route) != std::string_view::npos;
        case RouteTest::ContainsAndEndsWith:
            // The marker may stand anywhere and the suffix must close the route, which leaves room
            // for a variable part between them: "/v1/apps/logs/demo/stream" holds for
            // "/apps/logs/" with "/stream".
            return route.find(rule.route) != std::string_view::npos && ends_with(route, rule.suffix);
    }
    return false;
}

// Counts code points rather than bytes, so "é" stored as two bytes counts once and does not shift
// the table. next_code_point moves pos forward itself, which is why the loop header only advances
// the count.
size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) sys::next_code_point(text, pos);
    return count;
}

// Only ever lengthens: text already at or over the width comes back unchanged, so a column stays
// aligned only if the text was clipped first. The comparison also keeps width - count from
// wrapping around.
std::string pad(std::string text, size_t width) {
    size_t count = char_count(text);
    if (count < width) text.append(width - count, ' ');
    return text;
}

// Day-first when the text has the shape of an RFC 3339 time; as found else.
std::string reformat_time(std::string_view t) {
    // Only the length and the four separators are checked, not the digits. The length test comes
    // first so that the indexing stays inside the text. The separators being single-byte
    // characters also means that the slices below cannot split a character, except at byte 16,
    // which has its own test.
    if (t.size() < 16 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':') return std::string(t);
    // A character running across byte 16 cannot be cut there.
    if (t.size() > 16 && (static_cast<unsigned char>(t[16]) & 0xC0) == 0x80) return std::string(t);
    std::string out;
    out.reserve(16);
    // "2024-03-05T09:07:30Z" gives "05/03/2024" here and " 09:07" on the next line. Seconds and
    // the zone are dropped, and the hour is shown as sent, with no conversion to local time.
    out.append(t.substr(8, 2)).append("/").append(t.substr(5, 2)).append("/").append(t.substr(0, 4));
    out.append(" ").append(t.substr(11, 2)).append(":").append(t.substr(14, 2));
    return out;
}

// Platform text as a terminal shows it: escapes removed, then every control
// left over replaced one for one, so widths stay right.
std::string on_screen(std::string_view text) { return sys::console::printable(sys::clean_platform_text(text)); }

// Cleaning comes before clipping: escape sequences would otherwise use up the width, or be cut in
// the middle and no longer be recognised.
std::string cell(std::string_view text, size_t width) { return clip(on_screen(text), width); }

// What a spreadsheet would run as a formula when a cell begins with it.
bool starts_formula(std::string_view text) {
    // front() on an empty view is undefined, hence the emptiness test before it.
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

using json::or_null;

}  // namespace

// Ignores case and surrounding blanks, so " Create Role " finds "create role"; a part of a name
// does not match. The pointer refers to the constant table and stays valid for the whole run. Null
// means the text is not a known name, which resolve_filters treats as a raw action.
const ActionRow* find_action(std::string_view typed) {
    const std::string key = sys::ascii_lower(sys::trim(typed));
    for (const auto& row : kActions)
        if (key == row.name) return &row;
    return nullptr;
}

// Gives a prefix in the versioned form: "/v1/apps" stays as it is, "/apps" becomes "/v1/apps", and
// "apps" becomes "/v1/apps" too. The "/v" test has to precede the "/" test, since a versioned
// prefix satisfies both and would get a second version. Blank text would become "/v1/";
// resolve_filters calls this only when it has a route.
std::string normalize_route_prefix(std::string_view prefix) {
    std::string text = sys::trim(prefix);
    if (text.rfind("/v", 0) == 0) return text;
    if (text.rfind("/", 0) == 0) return "/v1" + text;
    return "/v1/" + text;
}

// A method or route given explicitly beats the one from the named action, each on its own. The
// action "create role" with the method "GET" gives the method "GET" and the route prefix
// "/v1/roles/create".
AuditFilterResolution resolve_filters(const AuditCommand& command) {
    AuditFilterResolution out;
    const auto route = sys::trimmed_nonblank(command.route_prefix);
    const auto method = sys::trimmed_nonblank(command.method);
    const ActionRow* row = command.action ? find_action(*command.action) : nullptr;
    // A known action is expressed through its method and route alone and leaves out.action unset.
    // An unknown one is passed on exactly as typed, neither trimmed nor lowercased.
    if (command.action && row == nullptr) out.action = *command.action;
    if (method) out.method = *method;
    else if (row) out.method = row->method;
    if (route) out.route_prefix = normalize_route_prefix(*route);
    else if (row) out.route_prefix = normalize_route_prefix(row->route);
    return out;
}

JsonValue query_body(const AuditCommand& command) {
    const AuditFilterResolution filters = resolve_filters(command);
    JsonValue body = JsonValue::object();
    body["action"] = or_null(filters.action);
    body["from"] = or_null(command.from);
    body["limit"] = or_null(command.limit);
    body["method"] = or_null(filters.method);
    body["offset"] = or_null(command.offset);
    body["outcome"] = or_null(command.outcome);
    body["principal_id"] = or_null(command.principal_id);
    body["route_prefix"] = or_null(filters.route_prefix);
    body["to"] = or_null(command.to);
    return body;
}

// Returns copies, so the result does not depend on the response staying alive. An answer that is
// not an object, or has neither array, yields an empty list.
std::vector<JsonValue> events_of(const JsonValue& response) {
    if (!response.is_object()) return {};
    for (const char* key : {"items", "events"}) {
        auto it = response.find(key);
        // Only the type decides: an "items" that is null or an object falls through to "events",
        // but an empty "items" array ends the search even if "events" has entries. EventsAnswer
        // follows the same preference.
        if (it != response.end() && it->is_array()) return std::vector<JsonValue>(it->begin(), it->end());
    }
    return {};
}

// The cell is always quoted, so commas and line breaks inside a value need no other treatment. A
// missing value gives "" just as an empty one does.
std::string csv_cell(const std::optional<std::string>& value) {
    std::string out = "\"";
    if (value) {
        // The apostrophe makes a spreadsheet take the cell as text: =1+1 is written as "'=1+1". It
        // goes inside the quotes, before the value's first character.
        if (starts_formula(*value)) out += '\'';
        for (char c : *value) {
            // A quote inside a quoted cell is written twice, so a"b becomes "a""b".
            if (c == '"') out += '"';
            out += c;
        }
    }
    out += '"';
    return out;
}

namespace {

// The columns' names, one line.
const std::string& csv_header() {
    // Built on the first call and kept for the rest of the run, so the returned reference does not
    // dangle.
    static const std::string header = [] {
        std::string line;
        for (const char* column : kCsvColumns) {
            // An empty line marks the first column, which therefore gets no comma before it.
            if (!line.empty()) line += ',';
            line += column;
        }
        line += '\n';
        return line;
    }();
    return header;
}

// Appends to the caller's buffer, which lets print_answer write straight into the pending chunk
// and csv() into one whole string.
void add_csv_row(std::string& out, const JsonValue& event, bool on_terminal) {
    for (size_t i = 0; i < kCsvColumns.size(); ++i) {
        if (i > 0) out += ',';
        // An absent member still produces a cell, so later columns keep their places. Unlike the
        // table, a CSV column has no substitute member names.
        std::optional<std::string> value = json::string_member(event, kCsvColumns[i]);
        // Done before csv_cell so that the formula test sees the final text: an escape sequence in
        // front of "=" would otherwise hide it from the test and then be removed. Output that goes
        // to a file or pipe keeps the value as received.
        if (value && on_terminal) value = on_screen(*value);
        out += csv_cell(value);
    }
    out += '\n';
}

}  // namespace

std::string csv(const std::vector<JsonValue>& events, bool on_terminal) {
    std::string out = csv_header();
    for (const auto& event : events) add_csv_row(out, event, on_terminal);
    return out;
}

// Tries the keys in order of preference and skips blank values, so an empty "route" still lets
// "path" be used. The value is returned untrimmed. "-" stands for nothing found, and describe()
// depends on that exact text.
std::string field(const JsonValue& event, const std::vector<std::string>& keys) {
    for (const auto& key : keys)
        if (auto text = json::string_member(event, key.c_str()); text && !sys::is_blank(*text)) return *text;
    return "-";
}

// Text of up to max characters is returned whole; longer text keeps max - 1 characters and gets an
// ellipsis, for max in total. clip("abcdef", 4) sets cut to 3 at the third character, goes over
// the limit at the fifth, and returns "abc…". With max 1 cut stays 0 and only the ellipsis is
// left. The widths used here are all 8 or more.
std::string clip(std::string_view text, size_t max) {
    size_t count = 0;
    size_t cut = 0;  // byte offset after max - 1 characters
    for (size_t pos = 0; pos < text.size();) {
        sys::next_code_point(text, pos);
        ++count;
        if (count == max - 1) cut = pos;
        // The test is for more than max, not for reaching it, so text that fits exactly is not
        // shortened. Returning here also avoids decoding the rest of a long value.
        if (count > max) return std::string(text.substr(0, cut)) + "\u2026";
    }
    return std::string(text);
}

// A recognised time fits the width and is not cut; other text is limited to 15 characters and an
// ellipsis. This does not go through on_screen, as the table's cells do.
std::string time_text(std::string_view text) { return clip(reformat_time(text), kWhenWidth); }

// The route rules come first, whatever the action says, so "post" on "/v1/Teams/Members/List"
// gives "List team members". Only when no rule holds does the action decide.
std::string describe(std::string_view method, std::string_view route, std::string_view action) {
    const std::string m = sys::upper_case_full(method);
    const std::string r = sys::lower_case_full(route);
    for (const auto& rule : kDescriptionRules)
        if (rule_holds(rule, r, m)) return rule.description;
    // For a plain gateway request the action says nothing useful, so the wording comes from the
    // method: DELETE on an unlisted route gives "Delete resource". A missing method arrives as "-"
    // and ends at "Run operation".
    if (sys::lower_case_full(action) == "gateway.request") {
        if (m == "GET") return "Read resource";
        if (m == "POST") return "Submit operation";
        if (m == "PUT" || m == "PATCH") return "Update resource";
        if (m == "DELETE") return "Delete resource";
        return "Run operation";
    }
    // "-" is what field() returns when an event has no action; it is replaced here so that the
    // column does not show a bare dash.
    if (action == "-") return "Run operation";
    return std::string(action);
}

namespace {

// With no events the message replaces both the headings and the rule; the count line still follows
// from the callers.
std::string table_head(size_t count) {
    if (count == 0) return "no audit events found\n";
    // 108 is the full row: 16 + 2 + 8 + 2 + 42 + 2 + 36. It is written as a number, so it must be
    // changed together with any of the widths or gaps.
    return pad("when", kWhenWidth) + "  " + pad("outcome", kOutcomeWidth) + "  " + pad("action", kActionWidth) +
           "  actor\n" + std::string(108, '-') + "\n";
}

void add_table_row(std::string& out, const JsonValue& event) {
    // Built once, not once per event.
    static const std::vector<std::string> kWhenKeys = {"occurred_at", "created_at", "timestamp"};
    static const std::vector<std::string> kMethodKeys = {"method"};
    static const std::vector<std::string> kRouteKeys = {"route", "path"};
    static const std::vector<std::string> kActionKeys = {"action", "event_type"};
    static const std::vector<std::string> kOutcomeKeys = {"outcome", "status"};
    static const std::vector<std::string> kActorKeys = {"principal_id", "user_id", "actor_id"};
    // Reformatting needs the full text, so it precedes cell(). A 20-character timestamp clipped to
    // 16 first would end in an ellipsis and be left in its original form.
    const std::string when = reformat_time(field(event, kWhenKeys));
    const std::string description =
        describe(field(event, kMethodKeys), field(event, kRouteKeys), field(event, kActionKeys));
    // cell() sets the upper limit of the column and pad() the lower one; together they give
    // exactly the column's width in characters.
    out += pad(cell(when, kWhenWidth), kWhenWidth) + "  ";
    out += pad(cell(field(event, kOutcomeKeys), kOutcomeWidth), kOutcomeWidth) + "  ";
    out += pad(cell(description, kActionWidth), kActionWidth) + "  ";
    // The last column is clipped but not padded, so rows carry no trailing blanks.
    out += cell(field(event, kActorKeys), kActorWidth) + "\n";
}

std::string table_count(size_t count) { return "events_count: " + std::to_string(count) + "\n"; }

}  // namespace

std::string table(const std::vector<JsonValue>& events) {
    std::string out = table_head(events.size());
    for (const auto& event : events) add_table_row(out, event);
    return out + table_count(events.size());
}

// CSV takes precedence over the output mode. on_terminal matters only for CSV, since table cells
// are cleaned wherever they go.
Status print_answer(std::string body, bool as_csv, bool on_terminal, OutputMode mode) {
    const EventsAnswer answer(std::move(body));
    StdoutChunks out;
    if (as_csv) {
        out.add(csv_header());
        answer.for_each_event([&](const JsonValue& event) {
            // The row is appended to the pending text in place, and settle() then writes it out
            // once a chunk is full. Calling it after each row keeps the output from gathering in
            // memory for a long trail.
            add_csv_row(out.text(), event, on_terminal);
            out.settle();
        });
    } else if (mode != OutputMode::Table) {
        OLVY_TRY(answer.print_json(mode, out));
    } else {
        // The count is needed before the first row, because table_head prints different text for
        // zero events. It comes from the answer itself, without visiting the events.
        const size_t count = answer.events_count();
        out.add(table_head(count));
        answer.for_each_event([&](const JsonValue& event) {
            add_table_row(out.text(), event);
            out.settle();
        });
        out.add(table_count(count));
    }
    // Needed in all three forms: the destructor of StdoutChunks drops what is still pending, so
    // without this the end of the output would be lost, and for a short answer possibly all of it.
    out.flush();
    return ok();
}

namespace {

// An answer larger than the client reads: the way out is a smaller query.
CliResult<std::string> with_narrowing_hint(CliResult<std::string> answer) {
    // A successful answer is returned before error() is touched, and errors of other kinds pass
    // through unchanged.
    if (answer || !client::body_over_cap(answer.error())) return answer;
    // The hint is added after the existing chain, so the original cause stays at the front of the
    // message. The new error is built from that text alone.
    return CliError(answer.error().chain() +
                    "; ask for fewer events with `--limit`, or a shorter window with `--from` and `--to`");
}

}  // namespace

// Authentication comes first because the request needs its client and access token. Printing
// starts only once the whole answer is held as text, so a failed request leaves no partial output.
Status run(const AuditCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auth_utils::AuthedContext ctx, auth_utils::authed_client(args, config));
    const JsonValue body = query_body(command);
    OLVY_TRY_ASSIGN(std::string text, with_narrowing_hint(auth_utils::post_text_with_reauth(
                                          args, config, std::nullopt, ctx.client, ctx.access_token, kQueryPath,
                                          body, "logs.read")));
    // The text is moved because it can be large and is not used again here. Whether stdout is a
    // terminal is asked only for CSV, the one form that depends on it.
    return print_answer(std::move(text), command.csv, command.csv && sys::stdout_is_tty(), args.output);
}

}  // namespace cli::commands::audit
