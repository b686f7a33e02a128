// The stand-in's builds: started from a commit, moving on with each poll,
// their log growing newest first with a heartbeat each time.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"

namespace {

using Json = nlohmann::json;
using platform_sim::Server;

// Drives the build endpoints of an in-process server over real HTTP: it starts a build, then
// alternates log queries with status polls. One helper sends each request through a client of its
// own, and a request that got no answer shows as status 0. Each test owns a server, so builds do
// not cross tests. The log is read before the status in each round, and the expected sizes and
// states depend on that order.
struct BuildReply {
    int status = 0;
    Json body;
};

BuildReply build_post(const Server& server, const std::string& path, const std::string& token, const Json& body) {
    httplib::Client client(server.base_url());
    // A silent server costs three seconds here and then gives status 0 instead of hanging the
    // test.
    client.set_read_timeout(3, 0);
    // The start body names no workspace; the build is later expected in ws_demo, which only this
    // header mentions.
    httplib::Headers headers{{"Authorization", "Bearer " + token}, {"x-workspace-id", "ws_demo"}};
    auto result = client.Post(path, headers, body.dump(), "application/json");
    BuildReply reply;
    if (!result) return reply;
    reply.status = result->status;
    // With exceptions off, a body that is not JSON becomes a discarded value, so the status can
    // still be checked.
    reply.body = Json::parse(result->body, nullptr, false);
    return reply;
}

std::vector<std::string> stages(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["stage"].get<std::string>());
    return out;
}

TEST(PlatformSimBuilds, StatusMovesOnAndTheLogGrowsNewestFirst) {
    Server server;
    const auto token = server.issue_access_token();
    auto started = build_post(server, "/v1/build/start", token,
                        Json{{"app_id", "shop-api"}, {"git_sha", "3f2a9c41d7e0aa"}, {"git_url", "/tmp/r.git"}});
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(started.body["build_id"].is_string());
    // The tag is the app id and the first seven characters of the sha: 3f2a9c41d7e0aa gives
    // 3f2a9c4.
    EXPECT_EQ(started.body["image_tag"], "shop-api:3f2a9c4");
    const std::string id = started.body["build_id"];
    server.world().with([&](platform_sim::WorldState& w) { EXPECT_EQ(w.find_build(id)->workspace_id, "ws_demo"); });

    std::vector<std::string> statuses;
    std::vector<std::size_t> sizes;
    for (int poll = 0; poll < 4; ++poll) {
        auto logs = build_post(server, "/v1/builder/logs/query", token, Json{{"build_id", id}, {"limit", 200}});
        ASSERT_EQ(logs.status, 200) << logs.body;
        const Json& items = logs.body["items"];
        if (poll == 0) {
            EXPECT_EQ(stages(items), (std::vector<std::string>{"build_heartbeat", "install", "setup"}));
        }
        sizes.push_back(items.size());
        auto status = build_post(server, "/v1/build/status", token, Json{{"build_id", id}});
        ASSERT_EQ(status.status, 200) << status.body;
        statuses.push_back(status.body["status"]);
    }
    // The fourth poll shows that "completed" is final.
    EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "completed", "completed"}));
    // Two steps and a heartbeat per query until the build has completed.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 6, 9, 9}));

    // The limit keeps the newest events.
    auto limited = build_post(server, "/v1/builder/logs/query", token, Json{{"build_id", id}, {"limit", 2}});
    ASSERT_EQ(limited.body["items"].size(), 2u);
    EXPECT_EQ(limited.body["items"][0]["message"], "still building");
    EXPECT_EQ(limited.body["items"][1]["message"], "image pushed");
}

TEST(PlatformSimBuilds, RefusesIncompleteStartsAndUnknownBuilds) {
    Server server;
    const auto token = server.issue_access_token();
    struct Case {
        const char* path;
        Json body;
        int status;
    } cases[] = {
        {"/v1/build/start", Json{{"git_sha", "abc"}, {"source_path", "."}}, 400},
        {"/v1/build/start", Json{{"app_id", "a"}, {"git_sha", " "}, {"source_path", "."}}, 400},
        {"/v1/build/start", Json{{"app_id", "a"}, {"git_sha", "abc"}}, 400},
        {"/v1/build/status", Json{{"build_id", "bld_nope"}}, 404},
        {"/v1/builder/logs/query", Json{{"build_id", "bld_nope"}, {"limit", 5}}, 404},
        {"/v1/builder/logs/query", Json::array(), 400},
    };
    // The start rows lack an app id, carry a blank sha, or name no source; an array is refused as
    // a query body.
    for (const auto& c : cases) EXPECT_EQ(build_post(server, c.path, token, c.body).status, c.status) << c.path << c.body;
    // No build "x" exists, yet the answer is 401 and not 404: the token is checked before the
    // build is looked up.
    EXPECT_EQ(build_post(server, "/v1/build/status", "not-a-token", Json{{"build_id", "x"}}).status, 401);
}

}  // namespace
