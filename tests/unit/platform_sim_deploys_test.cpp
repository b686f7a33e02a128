// The stand-in's deployments and releases, and the app details that follow
// them: the sequences the deploy phase and `logs` rely on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"

namespace {

using Json = nlohmann::json;
using platform_sim::Server;

// Follows deployments, their releases and the app's details over HTTP, with a fixture that gives
// each test its own server, token and app. A test starts a deployment and polls its status: the
// first poll answers "pending", the second "succeeded" together with a new release. The
// latest-release query and the status query by release id must then agree on that release. Since
// polling moves a deployment on, the number and order of status calls is part of what is expected.
// Scripted answers take the place of the world's and leave it unmoved.
struct DeployReply {
    int status = 0;  // 0 when no answer came
    Json body;
};

// Sends no workspace header; where a request needs a workspace, its body names it.
DeployReply deploy_post(const Server& server, const std::string& path, const std::string& token, const Json& body) {
    httplib::Client client(server.base_url());
    client.set_read_timeout(3, 0);
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    auto result = client.Post(path, headers, body.dump(), "application/json");
    DeployReply reply;
    if (!result) return reply;
    reply.status = result->status;
    // A body that is not JSON becomes a discarded value instead of an exception, so the checks on
    // the status still run.
    reply.body = Json::parse(result->body, nullptr, false);
    return reply;
}

// The placeholders keep a wrong shape apart from a wrong code in a failure message. The null body
// of an unanswered request also gives "<no envelope>".
std::string error_code(const DeployReply& reply) {
    if (!reply.body.is_object() || !reply.body.contains("error")) return "<no envelope>";
    return reply.body["error"].value("code", "<no code>");
}

class SimDeploys : public ::testing::Test {
protected:
    // The app has to exist before start_body is used, since that puts app_ into the request.
    void SetUp() override {
        token_ = server_.issue_access_token();
        app_ = server_.world().add_app(platform_sim::kDemoWorkspaceId, "shop", "SHOP").id;
    }

    // Without a key the member is still sent, as JSON null. The other fields stay the same, so two
    // starts differ only in the key and the image.
    Json start_body(const std::optional<std::string>& key, const std::string& image = "shop:3f2a9c4") const {
        return Json{{"app_id", app_},
                    {"billable", false},
                    {"environment", "prod"},
                    {"git_sha", "3f2a9c41d7e0aa"},
                    {"idempotency_key", key ? Json(*key) : Json()},
                    {"image", image},
                    {"max_surge", 1},
                    {"max_unavailable", 1},
                    {"release_command", nullptr},
                    {"runtime", nullptr},
                    {"strategy", "rolling"},
                    {"workspace_id", platform_sim::kDemoWorkspaceId}};
    }

    std::string start(const std::optional<std::string>& key, const std::string& image = "shop:3f2a9c4") {
        auto reply = deploy_post(server_, "/v1/deploy/start", token_, start_body(key, image));
        EXPECT_EQ(reply.status / 100, 2) << reply.body;
        return reply.body.value("deployment_id", "<none>");
    }

    // Each call is a real poll and can move the deployment on, so an extra call changes what the
    // next one sees.
    DeployReply status(const Json& body) { return deploy_post(server_, "/v1/deploy/status/query", token_, body); }

    DeployReply latest() {
        return deploy_post(server_, "/v1/apps/releases/latest", token_,
                    Json{{"app_id", app_}, {"workspace_id", platform_sim::kDemoWorkspaceId}});
    }

    // Reads the world directly, without a request.
    std::size_t deployment_count() {
        return server_.world().with([](platform_sim::WorldState& s) { return s.deployments.size(); });
    }

    Server server_;
    std::string token_;
    std::string app_;
};

TEST_F(SimDeploys, StartAnswersTheSameDeploymentForARepeatedKey) {
    const auto first = start("cli:ship:1700000000000000001");
    const auto repeated = start("cli:ship:1700000000000000001");
    const auto other = start("cli:ship:1700000000000000002");
    const auto unkeyed_a = start(std::nullopt);
    const auto unkeyed_b = start(std::nullopt);

    EXPECT_EQ(repeated, first);
    EXPECT_NE(other, first);
    EXPECT_NE(unkeyed_a, unkeyed_b) << "without a key every start is new";
    // Five starts, four deployments: the repeated key added none.
    EXPECT_EQ(deployment_count(), 4u);

    // The same key with another image is neither refused nor applied; the answer is the stored
    // deployment.
    auto reply = deploy_post(server_, "/v1/deploy/start", token_, start_body("cli:ship:1700000000000000001", "changed:1"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["deployment_id"], first);
    EXPECT_EQ(reply.body["deployment"]["image"], "shop:3f2a9c4") << "the first start stands";
}

TEST_F(SimDeploys, StartRefusesWhatItCannotDeploy) {
    auto stranger = server_.world().add_user("s@example.com", "S");
    // A workspace that exists but belongs to someone else is answered with the same 404 as one
    // that does not exist.
    auto theirs = server_.world().add_workspace("Theirs", stranger.id);
    struct Case {
        const char* name;
        Json body;
        int status;
        const char* code;
    };
    // Begins with a valid body and replaces one field, so each row is refused for that field
    // alone.
    auto with = [&](const char* key, Json value) {
        auto body = start_body(std::nullopt);
        body[key] = std::move(value);
        return body;
    };
    const Case cases[] = {
        {"unknown app", with("app_id", "app_missing"), 404, "app_not_found"},
        {"a stranger's workspace", with("workspace_id", theirs.id), 404, "workspace_not_found"},
        {"blank image", with("image", " "), 400, "invalid_request"},
        {"no environment", with("environment", nullptr), 400, "invalid_request"},
        {"not an object", Json::array(), 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = deploy_post(server_, "/v1/deploy/start", token_, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(error_code(reply), c.code);
    }
    // No refused start may leave a deployment behind.
    EXPECT_EQ(deployment_count(), 0u);
}

TEST_F(SimDeploys, StatusGoesPendingThenSucceededAndAddsOneRelease) {
    const auto id = start("cli:ship:1");
    // Asking for the latest release does not count as a poll: after two such calls the first
    // status query still says "pending".
    EXPECT_EQ(latest().status, 404) << "no release before the rollout ends";
    EXPECT_EQ(error_code(latest()), "release_not_found");

    auto pending = status(Json{{"deployment_id", id}});
    ASSERT_EQ(pending.status, 200) << pending.body;
    EXPECT_EQ(pending.body["deployment"]["state"], "pending");
    EXPECT_EQ(pending.body["deployment"]["history"].size(), 1u);
    EXPECT_FALSE(pending.body.contains("release"));

    // The second poll ends the rollout and creates the release.
    auto done = status(Json{{"deployment_id", id}});
    ASSERT_EQ(done.status, 200) << done.body;
    const auto& deployment = done.body["deployment"];
    EXPECT_EQ(deployment["state"], "succeeded");
    // The history is appended to: the pending entry stays first and the final state comes last.
    ASSERT_EQ(deployment["history"].size(), 2u);
    EXPECT_EQ(deployment["history"].back()["state"], "succeeded");
    EXPECT_TRUE(deployment["history"].back()["reason"].is_string());
    const auto release_id = done.body["release"]["release_id"].get<std::string>();
    EXPECT_EQ(deployment["release_id"], release_id);
    EXPECT_EQ(done.body["release"]["release_sequence"], 1);
    EXPECT_EQ(done.body["release"]["release_state"], "active");
    EXPECT_EQ(done.body["release"]["deployment_id"], id);

    // Asking again changes nothing: one rollout, one release.
    EXPECT_EQ(status(Json{{"deployment_id", id}}).body, done.body);
    // The release id leads to the same deployment, and the whole body must match, not only the
    // state.
    auto by_release = status(Json{{"release_id", release_id}});
    EXPECT_EQ(by_release.status, 200);
    EXPECT_EQ(by_release.body, done.body);
    auto count = server_.world().with([](platform_sim::WorldState& s) { return s.releases.size(); });
    // Four status queries in all, and still a single release.
    EXPECT_EQ(count, 1u);
}

TEST_F(SimDeploys, LatestReleaseIsTheNewestAndSupersedesTheOlder) {
    const auto first = start("k1");
    status(Json{{"deployment_id", first}});
    // The second poll is the one whose reply carries the release, so the id is taken from it.
    const auto first_release = status(Json{{"deployment_id", first}}).body["release"]["release_id"];
    const auto second = start("k2", "shop:0000001");
    // Two polls finish the second rollout; their replies are not needed, only the release they
    // create.
    status(Json{{"deployment_id", second}});
    status(Json{{"deployment_id", second}});

    auto reply = latest();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["deployment_id"], second);
    EXPECT_EQ(reply.body["release_sequence"], 2);
    EXPECT_EQ(reply.body["release_state"], "active");
    EXPECT_EQ(reply.body["image"], "shop:0000001");

    // `logs` asks by the release id the latest release gave.
    auto by_release = status(Json{{"release_id", reply.body["release_id"]}});
    EXPECT_EQ(by_release.body["deployment"]["deployment_id"], second);
    EXPECT_EQ(by_release.body["deployment"]["state"], "succeeded");
    // The older release can still be found by its id, now with the state "superseded".
    EXPECT_EQ(status(Json{{"release_id", first_release}}).body["release"]["release_state"], "superseded");
}

TEST_F(SimDeploys, StatusRefusesUnknownIdsAndEmptyBodies) {
    struct Case {
        Json body;
        int status;
        const char* code;
    };
    // An unknown id is a 404 with a code for its kind, while a blank or absent id is a 400.
    const Case cases[] = {
        {Json{{"deployment_id", "dep_missing"}}, 404, "deployment_not_found"},
        {Json{{"release_id", "rel_missing"}}, 404, "release_not_found"},
        {Json{{"deployment_id", " "}}, 400, "invalid_request"},
        {Json::object(), 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        auto reply = status(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(error_code(reply), c.code) << c.body;
    }

    // Another user's deployment is not there for us.
    const auto id = start("k");
    auto outsider = server_.world().add_user("o@example.com", "O");
    // The deployment exists, but the token belongs to a user outside its workspace, so the answer
    // is 404.
    auto reply = deploy_post(server_, "/v1/deploy/status/query", server_.issue_access_token(outsider.id),
                      Json{{"deployment_id", id}});
    EXPECT_EQ(reply.status, 404);
}

TEST_F(SimDeploys, ShowAnswersTheAppsFieldsAndAHostUnderTheReservedDomain) {
    auto reply = deploy_post(server_, "/v1/apps/show", token_,
                      Json{{"app_id", app_}, {"workspace_id", platform_sim::kDemoWorkspaceId}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["app_id"], app_);
    EXPECT_EQ(reply.body["name"], "shop");
    EXPECT_EQ(reply.body["workspace_id"], platform_sim::kDemoWorkspaceId);
    EXPECT_EQ(reply.body["status"], "active");
    const auto host = reply.body["hostname"].get<std::string>();
    // "example" is a reserved top-level domain, so the host cannot belong to a real site.
    EXPECT_TRUE(host.ends_with(".example")) << host;
    // Nothing outside lower-case letters, digits, hyphens and dots may occur, as fits a host name.
    EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos) << host;

    auto missing = deploy_post(server_, "/v1/apps/show", token_,
                        Json{{"app_id", "app_missing"}, {"workspace_id", platform_sim::kDemoWorkspaceId}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_code(missing), "app_not_found");
}

TEST_F(SimDeploys, ScriptedAnswersComeBeforeTheWorld) {
    const auto id = start("k");
    server_.script("POST", "/v1/deploy/status/query",
                   platform_sim::json_answer(200, R"({"deployment":{"state":"failed"}})"));
    server_.script("POST", "/v1/apps/show", platform_sim::error_answer(503, "down", "later"));
    EXPECT_EQ(status(Json{{"deployment_id", id}}).body["deployment"]["state"], "failed");
    // The body names no app, yet the scripted 503 comes back: the script answers before the route
    // looks at the request.
    EXPECT_EQ(deploy_post(server_, "/v1/apps/show", token_, Json::object()).status, 503);
    // Had the scripted poll counted, this would be the second one and would say "succeeded".
    EXPECT_EQ(status(Json{{"deployment_id", id}}).body["deployment"]["state"], "pending")
        << "the scripted poll did not move the world";
}

}  // namespace
