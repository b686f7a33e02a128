// What the secrets tests share: signed in with a profile workspace, and the
// checks of the requests the platform received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sent_request.hpp"
#include "signed_in.hpp"

namespace secretstest {

using namespace testsupport;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;

inline const std::string kNotice = "Secrets updated. Run `olvy ship` to apply changes to your running app.\n";
inline const std::string kNoApp = "app id is required; provide --app or set `app` in olvy.toml";
inline const std::string kAppPrompt = "App ID  (the app whose secrets you want to manage):";
inline const std::string kForbidden =
    "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status 403, "
    "service unknown, code forbidden): no\nrequired permission: ";

class Secrets : public SignedIn {
protected:
    // A profile workspace that no secrets command may use.
    Secrets() : SignedIn("workspace = \"ws_profile\"\n") {}

    // Every request, in order, carrying the issued token and no idempotency key.
    void expect_sent(const std::vector<SentRequest>& expected, const std::string& label) {
        testsupport::expect_sent(sim, expected, label,
                                 {{"authorization", "Bearer " + token}, {"x-idempotency-key", std::nullopt}});
    }
};

}  // namespace secretstest
