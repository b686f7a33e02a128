#include "control.hpp"

#include "routes.hpp"

namespace platform_sim {

bool is_control_request(const Request& request) {
    return request.method == "POST" && request.path() == kControlScriptPath;
}

std::variant<ControlOrder, Answer> read_control_order(const Request& request) {
    Json order = Json::parse(request.body, nullptr, false);
    if (order.is_discarded() || !order.is_object()) return error_reply(400, "invalid", "the order is not a JSON object");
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

}  // namespace platform_sim
