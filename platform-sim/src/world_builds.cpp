// Builds: start, log query and status, moving on with each poll.
#include <variant>

#include "routes.hpp"

namespace platform_sim {

// Scans `builds` in order and returns a pointer to the stored element itself, so `logs` and
// `status` advance the build by writing through it. An unknown id gives null, which `target_build`
// turns into a 404.
Build* WorldState::find_build(std::string_view id) {
    for (auto& build : builds)
        if (build.id == id) return &build;
    return nullptr;
}

namespace {

// The log of every build, written a little at a time.
struct LogStep {
    const char* stage;
    const char* message;
};
// The order here is the order in the log: `Build::log_steps` is the index of the next step to
// write, so it ranges from 0 to 6.
constexpr LogStep kLogSteps[] = {
    {"setup", "fetching source"},
    {"install", "resolving dependencies"},
    {"install", "added 214 packages"},
    {"compile", "compiling 42 modules"},
    {"package", "writing image layers"},
    {"package", "image pushed"},
};
// With six steps, the third logs query writes "image pushed"; later ones on an unfinished build
// add only a heartbeat.
constexpr std::size_t kStepsPerQuery = 2;

// A missing member and one of another type both give nullopt; an empty string still counts as
// present.
std::optional<std::string> string_member(const Json& body, const char* key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The build named by the body's `build_id`; else the answer to send.
std::variant<Build*, Answer> target_build(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto id = nonblank_string(call.body, "build_id");
    if (!id) return error_reply(400, "invalid_request", "`build_id` is required");
    Build* build = world.find_build(*id);
    if (build == nullptr) return error_reply(404, "build_not_found", "no build `" + *id + "`");
    return build;
}

// Checks every member before `new_id` and `push_back`, so a refused request leaves no build
// behind.
Answer start(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto app_id = nonblank_string(call.body, "app_id");
    auto git_sha = nonblank_string(call.body, "git_sha");
    if (!app_id || !git_sha) return error_reply(400, "invalid_request", "`app_id` and `git_sha` are required");
    // `git_url` wins when both are strings; a `git_url` of another type falls through to
    // `source_path`.
    auto source = string_member(call.body, "git_url");
    if (!source) source = string_member(call.body, "source_path");
    if (!source) return error_reply(400, "invalid_request", "`git_url` or `source_path` is required");

    Build build;
    build.id = world.new_id("bld");
    build.workspace_id = call.request.header("x-workspace-id").value_or("");
    build.app_id = *app_id;
    build.git_sha = *git_sha;
    // `substr` stops at the end of a short sha: app `web` with sha `0123456789` gives
    // `web:0123456`, and with sha `abc` gives `web:abc`.
    build.image_tag = *app_id + ":" + git_sha->substr(0, 7);
    build.source = *source;
    world.builds.push_back(build);
    return json_reply(200, Json{{"build_id", build.id}, {"image_tag", build.image_tag}, {"status", build.status}});
}

Answer logs(WorldState& world, const Call& call) {
    auto found = target_build(world, call);
    if (auto* refused = std::get_if<Answer>(&found)) return *refused;
    Build& build = *std::get<Build*>(found);
    std::size_t limit = 200;
    // An absent or null `limit` keeps 200. Negative numbers and fractions are refused, while 0
    // passes and gives an empty list.
    if (auto member = call.body.find("limit"); member != call.body.end() && !member->is_null()) {
        if (!member->is_number_unsigned()) return error_reply(400, "invalid_request", "`limit` must be a count");
        limit = member->get<std::size_t>();
    }

    // Only `status` sets "completed"; from then on the log stands still and queries just read it
    // back.
    if (build.status != "completed") {
        for (std::size_t n = 0; n < kStepsPerQuery && build.log_steps < std::size(kLogSteps); ++n) {
            const LogStep& step = kLogSteps[build.log_steps++];
            build.events.push_back({world.new_id("ev"), step.stage, step.message});
        }
        // Written after the steps, so the heartbeat is the newest event of the query.
        build.events.push_back({world.new_id("ev"), "build_heartbeat", "still building"});
    }

    Json items = Json::array();
    // Walks backwards for newest first. After one query, a limit of 2 returns the heartbeat and
    // "resolving dependencies"; the limit trims the reply, not the stored events.
    for (auto it = build.events.rbegin(); it != build.events.rend() && items.size() < limit; ++it)
        items.push_back({{"event_id", it->event_id}, {"stage", it->stage}, {"message", it->message}});
    return json_reply(200, Json{{"build_id", build.id}, {"items", items}});
}

Answer status(WorldState& world, const Call& call) {
    auto found = target_build(world, call);
    if (auto* refused = std::get_if<Answer>(&found)) return *refused;
    Build& build = *std::get<Build*>(found);
    ++build.status_queries;
    // The count, already raised, alone decides the state: first query queued, second running,
    // third and later completed. Log queries do not move it.
    build.status = build.status_queries == 1 ? "queued" : build.status_queries == 2 ? "running" : "completed";
    return json_reply(200, Json{{"build_id", build.id},
                                {"status", build.status},
                                {"image_tag", build.image_tag},
                                {"app_id", build.app_id}});
}

}  // namespace

void add_build_routes(Routes& routes) {
    routes.add("POST", "/v1/build/start", Access::Bearer, start);
    routes.add("POST", "/v1/builder/logs/query", Access::Bearer, logs);
    routes.add("POST", "/v1/build/status", Access::Bearer, status);
}

}  // namespace platform_sim
