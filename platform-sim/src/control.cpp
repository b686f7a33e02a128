/*
 * Turns the JSON body of a control request into one typed order, or into the 400 answer that
 * refuses it, and builds the confirmation for an accepted order. The variant returned by
 * read_control_order holds either an order record or a refusal, so the caller tells them apart by
 * type. Nothing here changes the world: carrying out the order falls to the caller, between
 * reading it and confirming it.
 */
#include "control.hpp"

#include "routes.hpp"

namespace platform_sim {

bool is_control_request(const Request& request) {
    return request.method == "POST" && request.path() == kControlScriptPath;
}

namespace {

// An order of one member holding a count from `least` to `most`, made into
// its record by `make`.
template <class Make>
AnyControlOrder read_count_order(const Json& order, const Json& count, const char* name, std::size_t least,
                                 std::size_t most, Make make) {
    const std::string shown = std::string("`") + name + "`";
    // A second member would otherwise be dropped silently: {"seed_audit_events": 5, "path":
    // "/readyz"} gets a 400.
    if (order.size() != 1) return error_reply(400, "invalid", shown + " comes alone");
    // The type test comes first, so get only sees a non-negative integer; -1, 2.5 and "5" are all
    // refused.
    if (!count.is_number_unsigned() || count.get<std::size_t>() < least || count.get<std::size_t>() > most)
        return error_reply(400, "invalid",
                           shown + " must be a count from " + std::to_string(least) + " to " + std::to_string(most));
    return make(count.get<std::size_t>());
}

}  // namespace

// The count orders are looked up before `path`, and the first one found decides how the body is
// read. Their lower bound is 1 where zero would order nothing, and 0 for the audit shapes, where
// zero switches the extra content off.
AnyControlOrder read_control_order(const Request& request) {
    // With exceptions turned off, malformed JSON comes back as a discarded value and ends in a 400
    // instead of a throw.
    Json order = Json::parse(request.body, nullptr, false);
    if (order.is_discarded() || !order.is_object()) return error_reply(400, "invalid", "the order is not a JSON object");
    if (auto seed = order.find("seed_audit_events"); seed != order.end())
        return read_count_order(order, *seed, "seed_audit_events", 1, kMaxSeededAuditEvents,
                                [](std::size_t n) { return SeedAuditOrder{n}; });
    if (auto lines = order.find("log_stream_lines"); lines != order.end())
        return read_count_order(order, *lines, "log_stream_lines", 1, kMaxLogStreamLines,
                                [](std::size_t n) { return LogBurstOrder{n}; });
    if (auto numbers = order.find("audit_event_numbers"); numbers != order.end())
        return read_count_order(order, *numbers, "audit_event_numbers", 0, kMaxAuditEventNumbers, [](std::size_t n) {
            return AuditShapeOrder{AuditShapeOrder::Part::EventNumbers, n};
        });
    if (auto arrays = order.find("audit_answer_arrays"); arrays != order.end())
        return read_count_order(order, *arrays, "audit_answer_arrays", 0, kMaxAuditAnswerArrays, [](std::size_t n) {
            return AuditShapeOrder{AuditShapeOrder::Part::AnswerArrays, n};
        });
    auto path = order.find("path");
    // Only the root health endpoints: everything else keeps the world's answers.
    if (path == order.end() || !path->is_string() || (*path != "/healthz" && *path != "/readyz"))
        return error_reply(400, "invalid", "`path` must be \"/healthz\" or \"/readyz\"");
    auto status = order.find("status");
    // Checking for an integer first keeps strings and fractions such as 200.5 out of the range
    // test.
    if (status == order.end() || !status->is_number_integer() || *status < 100 || *status > 599)
        return error_reply(400, "invalid", "`status` must be an HTTP status");
    auto body = order.find("body");
    if (body != order.end() && !body->is_string()) return error_reply(400, "invalid", "`body` must be a string");

    ControlOrder result;
    result.path = path->get<std::string>();
    result.answer.status = status->get<int>();
    // Without a `body` member the answer keeps the default body of Answer.
    if (body != order.end()) result.answer.body = body->get<std::string>();
    return result;
}

Answer control_accepted(const ControlOrder& order) {
    return json_reply(200, Json{{"path", order.path}, {"queued", true}, {"status", order.answer.status}});
}

Answer control_accepted(const SeedAuditOrder& order) {
    return json_reply(200, Json{{"seeded_audit_events", order.count}});
}

Answer control_accepted(const LogBurstOrder& order) { return json_reply(200, Json{{"log_stream_lines", order.lines}}); }

// The member name is derived from the part, so the reply mirrors the order: EventNumbers with 30
// gives {"audit_event_numbers": 30}.
Answer control_accepted(const AuditShapeOrder& order) {
    const char* name =
        order.part == AuditShapeOrder::Part::EventNumbers ? "audit_event_numbers" : "audit_answer_arrays";
    return json_reply(200, Json{{name, order.count}});
}

}  // namespace platform_sim
