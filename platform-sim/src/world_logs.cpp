// The runtime log of an application: a few lines at once, then one a second
// for as long as the client reads; or, once a benchmark asked for it, a
// burst of generated lines served at full speed.
#include <chrono>
#include <cstdio>

#include "routes.hpp"

namespace platform_sim {
namespace {

std::string log_line(const std::string& level, const std::string& message, std::int64_t at) {
    return Json{{"level", level}, {"msg", message}, {"ts", iso_time(at)}}.dump(-1, ' ', false,
                                                                              Json::error_handler_t::replace);
}

Answer stream(WorldState& world, const Call& call) {
    bool ok = false;
    const std::string app_id = percent_decode_path(call.params.at("app"), &ok);
    if (!ok) return error_reply(400, "invalid_request", "malformed app id in the path");
    const App* found = nullptr;
    for (const auto& app : world.apps)
        if (app.id == app_id) found = &app;
    const Workspace* workspace = found != nullptr ? world.find_workspace(found->workspace_id) : nullptr;
    if (workspace == nullptr || !workspace->has_member(call.user_id))
        return error_reply(404, "app_not_found", "no app `" + app_id + "`");

    Answer answer;
    answer.content_type = "application/x-ndjson";
    if (world.log_burst) {
        answer.burst_body = world.log_burst;
        return answer;
    }
    const std::int64_t now = world.now();
    for (const std::string& message : {"starting " + app_id, std::string("listening on :8080"), std::string("GET / 200")})
        answer.stream_chunks.push_back(line_chunk(log_line("info", message, now)));
    answer.line_interval = std::chrono::seconds(1);
    answer.endless_line = [app_id](std::uint64_t n) {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const auto at = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
        return log_line("info", "GET /healthz 200 (" + app_id + " #" + std::to_string(n + 1) + ")", at);
    };
    return answer;
}

}  // namespace

void WorldState::set_log_burst(std::size_t lines) {
    auto body = std::make_shared<std::string>();
    body->reserve(lines * 91);
    // Written by hand: a document per line would make a large burst slow to order.
    char line[160];
    for (std::size_t n = 0; n < lines; ++n) {
        const std::string at = iso_time(kSeededAuditStart + static_cast<std::int64_t>(n / 100));
        const int length = std::snprintf(line, sizeof line,
                                         "{\"level\":\"%s\",\"msg\":\"GET /orders/%06zu 200 %zums req=%06zu\",\"ts\":\"%s\"}\n",
                                         n % 16 == 0 ? "warn" : "info", n % 1000000, n % 50 + 1, n % 1000000, at.c_str());
        body->append(line, static_cast<std::size_t>(length));
    }
    log_burst = std::move(body);
}

void add_log_routes(Routes& routes) { routes.add("GET", "/v1/apps/logs/{app}/stream", Access::Bearer, stream); }

}  // namespace platform_sim
