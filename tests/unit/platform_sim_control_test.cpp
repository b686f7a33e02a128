// The running stand-in's control request: it queues one answer of a health
// endpoint, refuses every other order, and is never recorded as a request.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"

namespace {

struct Reply {
    int status = 0;
    std::string body;
};

Reply send(httplib::Client& client, const std::string& method, const std::string& path, const std::string& body = "") {
    auto result = method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
    if (!result) return {};
    return {result->status, result->body};
}

}  // namespace

TEST(PlatformSimControl, QueuesOneAnswerOfAHealthEndpoint) {
    platform_sim::Server server;
    httplib::Client client(server.base_url());
    Reply queued = send(client, "POST", "/__control/script",
                        R"({"path":"/readyz","status":200,"body":"{\"status\":\"starting\"}"})");
    EXPECT_EQ(queued.status, 200);
    EXPECT_EQ(nlohmann::json::parse(queued.body),
              nlohmann::json::parse(R"({"path":"/readyz","queued":true,"status":200})"));
    EXPECT_EQ(server.pending_scripts(), 1u);

    EXPECT_EQ(send(client, "GET", "/readyz").body, R"({"status":"starting"})");
    EXPECT_EQ(send(client, "GET", "/readyz").body, R"({"status":"ready"})") << "one order, one answer";

    ASSERT_EQ(send(client, "POST", "/__control/script", R"({"path":"/healthz","status":503})").status, 200);
    EXPECT_EQ(send(client, "GET", "/healthz").status, 503);
    EXPECT_EQ(send(client, "GET", "/healthz").status, 200);

    // Only the health requests were recorded.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) EXPECT_EQ(r.method, "GET");
}

TEST(PlatformSimControl, RefusesOtherOrders) {
    platform_sim::Server server;
    httplib::Client client(server.base_url());
    const char* orders[] = {
        "not json",
        R"(["/readyz"])",
        R"({"status":200})",
        R"({"path":"/v1/me","status":200})",
        R"({"path":"/readyz","status":"200"})",
        R"({"path":"/readyz","status":700})",
        R"({"path":"/readyz","status":200,"body":{"status":"ok"}})",
    };
    for (const char* order : orders) {
        EXPECT_EQ(send(client, "POST", "/__control/script", order).status, 400) << order;
    }
    EXPECT_EQ(server.pending_scripts(), 0u);
    EXPECT_EQ(send(client, "GET", "/__control/script").status, 404) << "only a POST is the control request";
}
