// The runtime log of an application: a few lines at once, then one a second
// for as long as the client reads.
#include <chrono>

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

    const std::int64_t now = world.now();
    Answer answer;
    answer.content_type = "application/x-ndjson";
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

void add_log_routes(Routes& routes) { routes.add("GET", "/v1/apps/logs/{app}/stream", Access::Bearer, stream); }

}  // namespace platform_sim
