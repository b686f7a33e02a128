// The stand-in's applications: what the list carries, the lifecycle's
// refusals, the history each change leaves and the releases a deployment
// makes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"

namespace {

using Json = nlohmann::json;
using platform_sim::kDemoWorkspaceId;
using platform_sim::Server;

// The outcome of one call as the tests see it. A status of 0 with a null body means that no HTTP
// response arrived, so a transport failure cannot be mistaken for a server's answer.
struct AppsReply {
    int status = 0;
    Json body;
};

// GoogleTest builds a new fixture for each TEST_F, so each test gets its own server and token.
// That is why the tests can all create an app called "shop" without meeting one another's data.
class SimApps : public ::testing::Test {
protected:
    void SetUp() override { token_ = server_.issue_access_token(); }

    // Sends an authorised JSON POST under /v1. The demo workspace is filled in only when the
    // caller gave none, so a case can pass its own workspace_id, such as "ws_nope", and have it
    // reach the server unchanged.
    AppsReply post(const std::string& path, Json body) {
        if (body.is_object() && !body.contains("workspace_id")) body["workspace_id"] = kDemoWorkspaceId;
        httplib::Client client(server_.base_url());
        client.set_read_timeout(3, 0);
        auto result = client.Post("/v1" + path, httplib::Headers{{"Authorization", "Bearer " + token_}}, body.dump(),
                                  "application/json");
        AppsReply reply;
        if (!result) return reply;
        reply.status = result->status;
        // With exceptions off, a reply that is not JSON becomes a discarded value instead of
        // throwing, and the status can still be checked.
        reply.body = Json::parse(result->body, nullptr, false);
        return reply;
    }

    AppsReply app_call(const std::string& path, const std::string& app_id) { return post(path, Json{{"app_id", app_id}}); }

    // Reads the history through the API and keeps the event names in the order the server returned
    // them. A reply without "events" gives an empty list, which fails the comparisons below.
    std::vector<std::string> events_of(const std::string& app_id) {
        std::vector<std::string> out;
        const AppsReply history = app_call("/apps/history/query", app_id);
        for (const auto& event : history.body.value("events", Json::array())) out.push_back(event.value("event", ""));
        return out;
    }

    Server server_;
    std::string token_;
};

TEST_F(SimApps, ListItemsCarryTheFieldsTheClientShows) {
    ASSERT_EQ(post("/apps/create", Json{{"app_id", "shop"}, {"name", "Shop"}}).status, 201);
    // Explicit nulls for limit and offset must be accepted like absent values, not refused as a
    // wrong type.
    auto listed = post("/apps/list", Json{{"limit", nullptr}, {"offset", nullptr}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(listed.body["items"].size(), 1u);
    const Json& item = listed.body["items"][0];
    EXPECT_EQ(item["app_id"], "shop");
    EXPECT_EQ(item["id"], "shop");
    EXPECT_EQ(item["name"], "Shop");
    EXPECT_EQ(item["hostname"], "shop.apps.olvy.example");
    EXPECT_EQ(item["status"], "active");
    EXPECT_TRUE(item["code"].is_string());
    // regex_match must cover the whole string, so 2024-01-05T09:30:00Z passes while fractional
    // seconds or a numeric offset fail.
    EXPECT_TRUE(
        std::regex_match(item["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << item;
}

TEST_F(SimApps, LifecycleRefusalsLeaveTheAppAsItWas) {
    ASSERT_EQ(post("/apps/create", Json{{"app_id", "shop"}}).status, 201);
    struct Case {
        const char* path;
        Json body;
        int status;
    };
    // These run in order against one server holding one active app. Resume and destroy conflict
    // with the active state (409), unknown apps, workspaces and releases give 404, and a blank id
    // or negative limit gives 400.
    const std::vector<Case> cases = {
        {"/apps/create", Json{{"app_id", "shop"}}, 409},
        {"/apps/create", Json{{"app_id", " \t"}}, 400},
        {"/apps/resume", Json{{"app_id", "shop"}}, 409},
        {"/apps/destroy", Json{{"app_id", "shop"}}, 409},
        {"/apps/suspend", Json{{"app_id", "nope"}}, 404},
        {"/apps/suspend", Json{{"app_id", "shop"}, {"workspace_id", "ws_nope"}}, 404},
        {"/apps/history/query", Json{{"app_id", "nope"}}, 404},
        {"/apps/releases/list", Json{{"app_id", "shop"}, {"limit", -1}}, 400},
        {"/apps/releases/show", Json{{"app_id", "shop"}, {"release_id", "rel_nope"}}, 404},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body).status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(app_call("/apps/show", "shop").body["status"], "active");
    // A refused call must leave no event, so after nine refusals the history still holds just the
    // creation.
    EXPECT_EQ(events_of("shop"), std::vector<std::string>{"created"});

    ASSERT_EQ(app_call("/apps/suspend", "shop").status, 200);
    EXPECT_EQ(app_call("/apps/suspend", "shop").status, 409);
    // The extra parentheses keep the macro from splitting the braced list at its comma. The second
    // suspend was refused, so "suspended" appears once.
    EXPECT_EQ(events_of("shop"), (std::vector<std::string>{"created", "suspended"}));
}

TEST_F(SimApps, ADeploymentsReleaseIsListedAndGoesWithTheApp) {
    ASSERT_EQ(post("/apps/create", Json{{"app_id", "shop"}}).status, 201);
    Json start = {{"app_id", "shop"}, {"environment", "prod"}, {"image", "shop:1"}, {"idempotency_key", nullptr}};
    auto started = post("/deploy/start", start);
    ASSERT_EQ(started.status / 100, 2) << started.body;
    const Json query = {{"deployment_id", started.body["deployment_id"]}};
    // The first answer is ignored, so the deployment may still be in progress there; the second
    // query must report success.
    post("/deploy/status/query", query);
    ASSERT_EQ(post("/deploy/status/query", query).body["deployment"]["state"], "succeeded");

    auto releases = app_call("/apps/releases/list", "shop");
    ASSERT_EQ(releases.status, 200) << releases.body;
    ASSERT_EQ(releases.body["items"].size(), 1u);
    // Refers into the local reply, which stays as it was while the later calls change the server.
    const Json& release = releases.body["items"][0];
    EXPECT_TRUE(release["release_id"].is_string());
    EXPECT_EQ(release["release_sequence"], 1);
    EXPECT_EQ(release["release_state"], "active");
    auto shown = post("/apps/releases/show", Json{{"app_id", "shop"}, {"release_id", release["release_id"]}});
    EXPECT_EQ(shown.body["release"]["release_id"], release["release_id"]);
    EXPECT_EQ(app_call("/apps/releases/history/query", "shop").body["events"].size(), 1u);

    // Destroy is refused with 409 while the app is active, so it has to be suspended first.
    ASSERT_EQ(app_call("/apps/suspend", "shop").status, 200);
    auto destroyed = post("/apps/destroy", Json{{"app_id", "shop"}, {"route_id", "r1"}});
    ASSERT_EQ(destroyed.status, 200) << destroyed.body;
    EXPECT_EQ(destroyed.body["app"]["status"], "destroyed");
    // Counts releases in the server's whole state, not just this app's, so nothing may be left
    // behind that the API no longer shows.
    EXPECT_EQ(server_.world().with([](platform_sim::WorldState& s) { return s.releases.size(); }), 0u);

    // A new app of the same id starts without the old releases.
    ASSERT_EQ(post("/apps/create", Json{{"app_id", "shop"}}).status, 201);
    EXPECT_TRUE(app_call("/apps/releases/list", "shop").body["items"].empty());
    // Unlike releases, history outlives the app: the second "created" follows the first app's
    // three events under the same id.
    EXPECT_EQ(events_of("shop"), (std::vector<std::string>{"created", "suspended", "destroyed", "created"}));
}

}  // namespace
