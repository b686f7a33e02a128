// The audit trail: every versioned request the platform serves, scripted
// answers included, and the query over it.
#include <cctype>
#include <cstdint>
#include <iterator>

#include "routes.hpp"

namespace platform_sim {

// Needs the status of the answer, so it can run only once that is settled. Events are appended as
// they come, and query relies on that order to list the newest first.
void WorldState::record_audit(const Request& request, int status) {
    const std::string route = request.path();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Other paths leave no event.
    if (route.rfind("/v1/", 0) != 0) return;
    AuditEvent event;
    event.id = new_id("evt");
    event.route = route;
    event.method = request.method;
    for (auto& c : event.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The outcome tells whether access was refused, not whether the request worked: a 404 or a 500
    // counts as "allow".
    event.outcome = status == 401 || status == 403 ? "deny" : "allow";
    event.occurred_at = now();
    if (auto workspace = request.header("x-workspace-id")) event.workspace_id = *workspace;
    // The header wins; the body is parsed only when the header is missing or empty.
    if (event.workspace_id.empty()) {
        // With exceptions turned off, a malformed body gives a discarded value that is no object,
        // so the workspace stays empty and the event is still kept.
        Json body = Json::parse(request.body, nullptr, false);
        if (body.is_object()) {
            auto found = body.find("workspace_id");
            if (found != body.end() && found->is_string()) event.workspace_id = found->get<std::string>();
        }
    }
    // Seven is the length of "Bearer " with its space, so the token is what follows. The lookup
    // does not ask whether the token is still live: a request refused for a spent token can still
    // be tied to its user. An unknown token leaves the principal empty.
    if (auto auth = request.header("Authorization"); auth && auth->size() > 7) {
        auto token = tokens.find(auth->substr(7));
        if (token != tokens.end()) event.principal_id = token->second.user_id;
    }
    audit_events.push_back(std::move(event));
}

namespace {

// What the generated trail holds: early and late rules of the table, the
// fall-backs by method, and an unknown route.
struct SeedShape {
    const char* method;
    const char* route;
};
constexpr SeedShape kSeedShapes[] = {
    {"POST", "/v1/audit/events/query"}, {"POST", "/v1/members/list"},     {"POST", "/v1/apps/list"},
    {"POST", "/v1/apps/deploy"},        {"POST", "/v1/secrets/set"},      {"GET", "/v1/me"},
    {"POST", "/v1/routes/upsert"},      {"DELETE", "/v1/apps/app_0042"},  {"PATCH", "/v1/widgets/w_7"},
    {"POST", "/v1/addons/provision"},   {"POST", "/v1/roles/check"},      {"GET", "/v1/logs/stream"},
};

}  // namespace

// Apart from the ids, each event depends only on its index, so the same count gives the same trail
// on each run. Event 0 is in ws_other, by the demo user and denied; event 1 is in ws_demo, by
// usr_1001 and allowed.
void WorldState::seed_audit_events(std::size_t count) {
    audit_events.reserve(audit_events.size() + count);
    const std::size_t shapes = std::size(kSeedShapes);
    for (std::size_t i = 0; i < count; ++i) {
        const SeedShape& shape = kSeedShapes[i % shapes];
        AuditEvent event;
        event.id = new_id("evt");
        event.workspace_id = i % 5 == 0 ? "ws_other" : "ws_demo";
        // Three divides the twelve shapes, so the demo user meets only those at positions 0, 3, 6
        // and 9. The cycles of 5 and 11 share no factor with 12 and so reach every shape.
        event.principal_id = i % 3 == 0 ? kDemoUserId : "usr_" + std::to_string(1000 + i % 97);
        event.method = shape.method;
        event.route = shape.route;
        event.outcome = i % 11 == 0 ? "deny" : "allow";
        // Times rise by one step per event, so the order of the list is also the order in time.
        event.occurred_at = kSeededAuditStart + static_cast<std::int64_t>(i);
        audit_events.push_back(std::move(event));
    }
}

namespace {

// A member of the wrong type counts as absent and filters nothing, unlike count_member, whose
// callers refuse it.
std::optional<std::string> text_filter(const Json& body, const char* key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The `count` numbers of the event at `index`, of every kind a reader
// meets: unsigned and negative integers, fractions with long shortest
// forms, tiny and huge magnitudes, and integers beyond a double's exact
// range; short enough that 10^5 such events stay below the client's cap.
Json generated_numbers(std::size_t index, std::size_t count) {
    Json numbers = Json::array();
    for (std::size_t k = 0; k < count; ++k) {
        // For index 2 and count 6, n runs from 62 to 67 and the numbers are 62, -63, 64/7,
        // 0.000065, 6.6e22 and 2^53 + 67.
        const std::uint64_t n = index * 31 + k;
        switch (k % 6) {
            case 0: numbers.push_back(n % 1000); break;
            // The cast comes before the minus sign, because negating an unsigned value would wrap
            // to a huge positive one.
            case 1: numbers.push_back(-static_cast<std::int64_t>(n % 100000)); break;
            case 2: numbers.push_back(static_cast<double>(n % 10000) / 7.0); break;
            case 3: numbers.push_back(static_cast<double>(n % 1000) * 1e-6); break;
            case 4: numbers.push_back(static_cast<double>(n % 100) * 1e21); break;
            default: numbers.push_back((std::uint64_t{1} << 53) + n % 1000); break;
        }
    }
    return numbers;
}

// Takes both strings by value, since it upper-cases them in place; a filter of "post" matches a
// stored "POST".
bool same_method(std::string a, std::string b) {
    for (auto* s : {&a, &b})
        for (auto& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return a == b;
}

Answer query(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto limit = count_member(call.body, "limit", 100);
    auto offset = count_member(call.body, "offset", 0);
    if (!limit || !offset)
        return error_reply(400, "invalid_request", "`limit` and `offset` must be non-negative integers");
    const auto route = text_filter(call.body, "route_prefix");
    const auto method = text_filter(call.body, "method");
    const auto principal = text_filter(call.body, "principal_id");
    const auto outcome = text_filter(call.body, "outcome");
    const auto from = text_filter(call.body, "from");
    const auto to = text_filter(call.body, "to");
    // The workspace comes from the request header, while the other filters come from the body.
    const auto workspace = call.request.header("x-workspace-id");

    Json items = Json::array();
    std::size_t skipped = 0;
    // Newest first.
    for (auto it = world.audit_events.rbegin(); it != world.audit_events.rend(); ++it) {
        const AuditEvent& e = *it;
        const std::string at = iso_time(e.occurred_at);
        if (workspace && !workspace->empty() && e.workspace_id != *workspace) continue;
        if (route && e.route.rfind(*route, 0) != 0) continue;
        if (method && !same_method(e.method, *method)) continue;
        if (principal && e.principal_id != *principal) continue;
        if (outcome && e.outcome != *outcome) continue;
        // Times are compared as text, so bounds must be written in the form iso_time gives. Both
        // ends are inclusive.
        if ((from && at < *from) || (to && at > *to)) continue;
        // Only events that passed every filter count towards the offset.
        if (skipped < *offset) {
            ++skipped;
            continue;
        }
        // The answer carries no total, so the scan can stop as soon as the page is full, unlike
        // the app listing.
        if (items.size() >= *limit) break;
        Json event = {{"event_id", e.id},
                      {"workspace_id", e.workspace_id},
                      {"principal_id", e.principal_id},
                      {"event_type", "api.request"},
                      {"action", "gateway.request"},
                      {"method", e.method},
                      {"route", e.route},
                      {"outcome", e.outcome},
                      {"occurred_at", at}};
        if (world.audit_event_numbers > 0)
            event["metrics"] = generated_numbers(items.size(), world.audit_event_numbers);
        items.push_back(std::move(event));
    }
    Json answer = {{"items", std::move(items)}};
    // Adds further top-level arrays, each holding its own number: a count of 2 gives a0 as [0] and
    // a1 as [1].
    for (std::size_t i = 0; i < world.audit_answer_arrays; ++i) answer["a" + std::to_string(i)] = Json::array({i});
    return json_reply(200, answer);
}

}  // namespace

void add_audit_routes(Routes& routes) { routes.add("POST", "/v1/audit/events/query", Access::Bearer, query); }

}  // namespace platform_sim
