// The running stand-in's control request: it queues one answer of a health
// endpoint, refuses every other order, and is never recorded as a request.
#include <gtest/gtest.h>

#include <set>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"

namespace {

// Steers a running server through its own control path and then checks what ordinary requests see.
// An order posted there queues an answer for a health endpoint, seeds the audit trail, or sets the
// shape of later log streams and audit answers. A queued answer is used up by one request, while
// the shaping orders stay in force for later ones. Each test therefore starts its own server and
// keeps one client for all its requests.
struct ControlReply {
    int status = 0;
    std::string body;
};

// Any method other than "GET" is sent as a POST, and a GET ignores the body. Without an answer the
// reply has status 0 and an empty body.
ControlReply send(httplib::Client& client, const std::string& method, const std::string& path, const std::string& body = "") {
    auto result = method == "GET" ? client.Get(path) : client.Post(path, body, "application/json");
    if (!result) return {};
    return {result->status, result->body};
}

}  // namespace

TEST(PlatformSimControl, QueuesOneAnswerOfAHealthEndpoint) {
    platform_sim::Server server;
    httplib::Client client(server.base_url());
    // The "body" member is a string that itself holds JSON, hence the escaped quotes; the endpoint
    // later answers exactly that text.
    ControlReply queued = send(client, "POST", "/__control/script",
                        R"({"path":"/readyz","status":200,"body":"{\"status\":\"starting\"}"})");
    EXPECT_EQ(queued.status, 200);
    // Both sides are parsed, so key order and spacing in the reply do not matter.
    EXPECT_EQ(nlohmann::json::parse(queued.body),
              nlohmann::json::parse(R"({"path":"/readyz","queued":true,"status":200})"));
    EXPECT_EQ(server.pending_scripts(), 1u);

    EXPECT_EQ(send(client, "GET", "/readyz").body, R"({"status":"starting"})");
    EXPECT_EQ(send(client, "GET", "/readyz").body, R"({"status":"ready"})") << "one order, one answer";

    // An order may leave out "body"; here only the status is scripted.
    ASSERT_EQ(send(client, "POST", "/__control/script", R"({"path":"/healthz","status":503})").status, 200);
    EXPECT_EQ(send(client, "GET", "/healthz").status, 503);
    EXPECT_EQ(send(client, "GET", "/healthz").status, 200);

    // Only the health requests were recorded.
    auto requests = server.requests();
    // Two reads of /readyz and two of /healthz make four; the two control POSTs do not count.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) EXPECT_EQ(r.method, "GET");
}

TEST(PlatformSimControl, RefusesOtherOrders) {
    platform_sim::Server server;
    httplib::Client client(server.base_url());
    // The rows cover wrong shapes, a path that is no health endpoint, values of the wrong type,
    // numbers out of range, and orders that mix two kinds. For audit_event_numbers the low case is
    // -1, because 0 is a valid order that switches the numbers off.
    const char* orders[] = {
        "not json",
        R"(["/readyz"])",
        R"({"status":200})",
        R"({"path":"/v1/me","status":200})",
        R"({"path":"/readyz","status":"200"})",
        R"({"path":"/readyz","status":700})",
        R"({"path":"/readyz","status":200,"body":{"status":"ok"}})",
        R"({"seed_audit_events":0})",
        R"({"seed_audit_events":-3})",
        R"({"seed_audit_events":"10"})",
        R"({"seed_audit_events":2.5})",
        R"({"seed_audit_events":1000001})",
        R"({"seed_audit_events":5,"path":"/readyz","status":200})",
        R"({"log_stream_lines":0})",
        R"({"log_stream_lines":"10"})",
        R"({"log_stream_lines":1000001})",
        R"({"log_stream_lines":5,"path":"/readyz","status":200})",
        R"({"audit_event_numbers":-1})",
        R"({"audit_event_numbers":1001})",
        R"({"audit_answer_arrays":"5"})",
        R"({"audit_answer_arrays":1000001})",
        R"({"audit_answer_arrays":5,"seed_audit_events":5})",
    };
    for (const char* order : orders) {
        EXPECT_EQ(send(client, "POST", "/__control/script", order).status, 400) << order;
    }
    // A refused order must leave nothing behind, not even the valid half of a mixed one, so the
    // queue and the world are checked after the whole list.
    EXPECT_EQ(server.pending_scripts(), 0u);
    EXPECT_TRUE(server.world().with([](platform_sim::WorldState& w) { return w.audit_events.empty(); }));
    // A null log_burst means no burst was ordered.
    EXPECT_FALSE(server.world().with([](platform_sim::WorldState& w) { return w.log_burst != nullptr; }));
    EXPECT_TRUE(server.world().with(
        [](platform_sim::WorldState& w) { return w.audit_event_numbers == 0 && w.audit_answer_arrays == 0; }));
    EXPECT_EQ(send(client, "GET", "/__control/script").status, 404) << "only a POST is the control request";
}

// The seeded trail lies before every served request, so a query bounded by
// "to" answers exactly the seeded events, newest first, whatever else ran.
TEST(PlatformSimControl, SeedsAuditEventsAQueryCanSelect) {
    platform_sim::Server server;
    httplib::Client client(server.base_url());
    const std::string token = server.issue_access_token();
    httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    // One request is served before the seeding, so the trail already holds an event that the "to"
    // bound has to keep out.
    ASSERT_EQ(client.Get("/v1/me", auth)->status, 200);

    ControlReply seeded = send(client, "POST", "/__control/script", R"({"seed_audit_events":300})");
    EXPECT_EQ(seeded.status, 200);
    EXPECT_EQ(nlohmann::json::parse(seeded.body), nlohmann::json::parse(R"({"seeded_audit_events":300})"));

    // Without an answer this gives null, whose "items" has size 0, so the size check below fails
    // cleanly.
    auto query = [&](const std::string& body) {
        auto result = client.Post("/v1/audit/events/query", auth, body, "application/json");
        return result ? nlohmann::json::parse(result->body) : nlohmann::json();
    };
    auto items = query(R"({"limit":100000,"to":"2023-12-01T00:00:00Z"})")["items"];
    ASSERT_EQ(items.size(), 300u);
    // The 300 events lie one second apart: the oldest is at 22:13:20, and 299 seconds (4 min 59 s)
    // later is 22:18:19.
    EXPECT_EQ(items.front()["occurred_at"], "2023-11-14T22:18:19Z");
    EXPECT_EQ(items.back()["occurred_at"], "2023-11-14T22:13:20Z");
    std::set<std::string> ids, methods;
    for (const auto& e : items) {
        ids.insert(e["event_id"].get<std::string>());
        methods.insert(e["method"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 300u) << "every event has its own id";
    EXPECT_GE(methods.size(), 4u);
    // The served requests (the GET, the query) are still there, after the seeded ones.
    EXPECT_EQ(query(R"({"limit":1})")["items"][0]["route"], "/v1/audit/events/query");
    // The lower bound drops the seeded events, and the queries themselves are POSTs, so only the
    // GET of /v1/me is left.
    EXPECT_EQ(query(R"({"limit":100000,"method":"GET","from":"2024-01-01T00:00:00Z"})")["items"].size(), 1u);
}

// After the order every log stream is the same burst of generated lines,
// sent at once, and the body ends after them.
TEST(PlatformSimControl, MakesEveryLogStreamABurst) {
    platform_sim::Server server;
    auto app = server.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    httplib::Client client(server.base_url());
    httplib::Headers auth = {{"Authorization", "Bearer " + server.issue_access_token()}};
    const std::string path = "/v1/apps/logs/" + app.id + "/stream";

    ControlReply ordered = send(client, "POST", "/__control/script", R"({"log_stream_lines":3000})");
    EXPECT_EQ(ordered.status, 200);
    EXPECT_EQ(nlohmann::json::parse(ordered.body), nlohmann::json::parse(R"({"log_stream_lines":3000})"));
    // Two rounds show that the order is not used up by the first stream.
    for (int round = 0; round < 2; ++round) {
        // This form of Get collects the whole body before it returns, so it comes back with a
        // result only if the stream ends.
        auto got = client.Get(path, auth);
        ASSERT_TRUE(got) << "the body ends by itself";
        EXPECT_EQ(got->status, 200);
        EXPECT_EQ(got->get_header_value("Content-Type"), "application/x-ndjson");
        std::vector<std::string> lines;
        for (size_t start = 0; start < got->body.size();) {
            size_t end = got->body.find('\n', start);
            // The assertion also protects the loop: npos + 1 wraps to 0, which would start the
            // split over again without end.
            ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
            lines.push_back(got->body.substr(start, end - start));
            start = end + 1;
        }
        ASSERT_EQ(lines.size(), 3000u);
        auto first = nlohmann::json::parse(lines.front());
        EXPECT_EQ(first["msg"], "GET /orders/000000 200 1ms req=000000");
        EXPECT_EQ(first["ts"], "2023-11-14T22:13:20Z");
        // Lines are numbered from 0 with six digits, so the last of 3000 is 002999.
        EXPECT_EQ(nlohmann::json::parse(lines.back())["msg"], "GET /orders/002999 200 50ms req=002999");
        // The average counts the line feeds and may lie between 85 and 95 bytes a line.
        EXPECT_NEAR(static_cast<double>(got->body.size()) / 3000.0, 90.0, 5.0);
    }
    // The route's own checks still hold.
    EXPECT_EQ(client.Get("/v1/apps/logs/no-such-app/stream", auth)->status, 404);
    EXPECT_EQ(client.Get(path)->status, 401);
}

// Numbers in every event and arrays beside "items" shape every later audit
// answer, until an order of 0 takes them away again.
TEST(PlatformSimControl, ShapesEveryAuditAnswer) {
    platform_sim::Server server;
    httplib::Client client(server.base_url());
    httplib::Headers auth = {{"Authorization", "Bearer " + server.issue_access_token()}};
    // With four seeded events and a "to" bound in 2023, each later query selects the same four,
    // however many requests have been served since.
    ASSERT_EQ(send(client, "POST", "/__control/script", R"({"seed_audit_events":4})").status, 200);
    auto answer = [&] {
        auto result = client.Post("/v1/audit/events/query", auth, R"({"limit":4,"to":"2023-12-01T00:00:00Z"})",
                                  "application/json");
        return result ? nlohmann::json::parse(result->body) : nlohmann::json();
    };

    ControlReply numbers = send(client, "POST", "/__control/script", R"({"audit_event_numbers":12})");
    EXPECT_EQ(numbers.status, 200);
    EXPECT_EQ(nlohmann::json::parse(numbers.body), nlohmann::json::parse(R"({"audit_event_numbers":12})"));
    ControlReply arrays = send(client, "POST", "/__control/script", R"({"audit_answer_arrays":3})");
    EXPECT_EQ(arrays.status, 200);
    EXPECT_EQ(nlohmann::json::parse(arrays.body), nlohmann::json::parse(R"({"audit_answer_arrays":3})"));
    for (int round = 0; round < 2; ++round) {
        const auto shaped = answer();
        // Four members: "items" and the three arrays a0, a1 and a2.
        ASSERT_EQ(shaped.size(), 4u) << shaped.dump();
        for (int i = 0; i < 3; ++i) {
            std::string name = "a";
            name += std::to_string(i);
            // Each array holds just its own index, so a2 is [2].
            EXPECT_EQ(shaped[name], nlohmann::json::array({i}));
        }
        ASSERT_EQ(shaped["items"].size(), 4u);
        std::set<std::string> kinds;
        for (const auto& event : shaped["items"]) {
            ASSERT_EQ(event["metrics"].size(), 12u);
            EXPECT_TRUE(event.contains("event_id"));
            // The unsigned test has to come first, because is_number_integer is also true for
            // unsigned values. The parser stores integers without a minus sign as unsigned, so
            // what reaches the second test is negative.
            for (const auto& n : event["metrics"])
                kinds.insert(n.is_number_unsigned() ? "unsigned" : n.is_number_integer() ? "negative" : "fraction");
        }
        EXPECT_EQ(kinds, (std::set<std::string>{"unsigned", "negative", "fraction"}));
    }

    // Each kind of shaping has its own order and is switched off separately.
    ASSERT_EQ(send(client, "POST", "/__control/script", R"({"audit_event_numbers":0})").status, 200);
    ASSERT_EQ(send(client, "POST", "/__control/script", R"({"audit_answer_arrays":0})").status, 200);
    const auto plain = answer();
    // Only "items" is left in the answer.
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(plain["items"].size(), 4u);
    EXPECT_FALSE(plain["items"][0].contains("metrics"));
}
