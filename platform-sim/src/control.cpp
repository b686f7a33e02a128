#include "control.hpp"

#include "routes.hpp"

namespace platform_sim {

bool is_control_request(const Request& request) {
    return request.method == "POST" && request.path() == kControlScriptPath;
}

namespace {

std::variant<ControlOrder, SeedAuditOrder, Answer> read_seed_order(const Json& count) {
    if (!count.is_number_unsigned() || count.get<std::size_t>() == 0 ||
        count.get<std::size_t>() > kMaxSeededAuditEvents)
        return error_reply(400, "invalid", "`seed_audit_events` must be a count from 1 to " +
                                               std::to_string(kMaxSeededAuditEvents));
    return SeedAuditOrder{count.get<std::size_t>()};
}

}  // namespace

std::variant<ControlOrder, SeedAuditOrder, Answer> read_control_order(const Request& request) {
    Json order = Json::parse(request.body, nullptr, false);
    if (order.is_discarded() || !order.is_object()) return error_reply(400, "invalid", "the order is not a JSON object");
    if (auto seed = order.find("seed_audit_events"); seed != order.end()) {
        if (order.size() != 1) return error_reply(400, "invalid", "`seed_audit_events` comes alone");
        return read_seed_order(*seed);
    }
    auto path = order.find("path");
    // Only the root health endpoints: everything else keeps the world's answers.
    if (path == order.end() || !path->is_string() || (*path != "/healthz" && *path != "/readyz"))
        return error_reply(400, "invalid", "`path` must be \"/healthz\" or \"/readyz\"");
    auto status = order.find("status");
    if (status == order.end() || !status->is_number_integer() || *status < 100 || *status > 599)
        return error_reply(400, "invalid", "`status` must be an HTTP status");
    auto body = order.find("body");
    if (body != order.end() && !body->is_string()) return error_reply(400, "invalid", "`body` must be a string");

    ControlOrder result;
    result.path = path->get<std::string>();
    result.answer.status = status->get<int>();
    if (body != order.end()) result.answer.body = body->get<std::string>();
    return result;
}

Answer control_accepted(const ControlOrder& order) {
    return json_reply(200, Json{{"path", order.path}, {"queued", true}, {"status", order.answer.status}});
}

Answer control_accepted(const SeedAuditOrder& order) {
    return json_reply(200, Json{{"seeded_audit_events", order.count}});
}

}  // namespace platform_sim
