// What the apps tests share: signed in with workspace ws_1 in the profile,
// and the checks of the requests the platform received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sent_request.hpp"
#include "signed_in.hpp"

namespace appstest {

using namespace testsupport;

inline const std::string kForbidden =
    "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status 403, "
    "service unknown, code forbidden): no";
inline const std::string kNoApp = "app id is required; provide --app-id or set `app` in olvy.toml";
inline const std::string kNoWorkspace = "workspace id is required; provide --workspace or set `workspace` in olvy.toml";

// A request of these tests: a POST under "/v1" carrying the workspace
// header and idempotency key given, and neither when not given.
inline SentRequest v1_post(const std::string& path, const std::string& body,
                           const std::optional<std::string>& workspace_header = std::nullopt,
                           const std::optional<std::string>& idempotency_key = std::nullopt) {
    return {"POST", "/v1" + path, body, {{"x-workspace-id", workspace_header}, {"x-idempotency-key", idempotency_key}}};
}

inline const std::string kProfileWorkspace = "workspace = \"ws_1\"\n";
// The add-on lookup by name: the first page of the workspace's add-ons.
inline const std::string kLookupBody = R"({"app_id":null,"limit":500,"offset":0,"workspace_id":"ws_1"})";

// The body naming one add-on.
inline std::string addon_body(const std::string& id, const std::string& workspace = "ws_1") {
    return R"({"addon_id":")" + id + R"(","workspace_id":")" + workspace + R"("})";
}

inline std::string error_line(const std::string& message) { return "error: " + message + "\n"; }

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// One scripted answer of the stand-in.
struct Scripted {
    std::string path;  // under "/v1"
    platform_sim::Answer answer;
};

inline Scripted reply(const std::string& path, const std::string& json) {
    return {path, platform_sim::json_answer(200, json)};
}
inline Scripted refuse(const std::string& path) { return {path, platform_sim::error_answer(403, "forbidden", "no")}; }

class AppsFixture : public SignedIn {
protected:
    AppsFixture() : SignedIn("workspace = \"ws_1\"\n") {}

    // Every request, in order, carrying the issued token (or `bearer`).
    void expect_sent(const std::vector<SentRequest>& expected, const std::string& label,
                     const std::optional<std::string>& bearer = std::nullopt) {
        testsupport::expect_sent(sim, expected, label, {{"authorization", "Bearer " + bearer.value_or(token)}});
    }
};

}  // namespace appstest
