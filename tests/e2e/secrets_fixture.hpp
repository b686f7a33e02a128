// What the secrets tests share: a signed-in sandbox whose profile points at
// the stand-in, an empty working folder of its own, the checks of the
// requests the platform received and a console for prompts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_sim/sim.hpp"
#include "pty.hpp"
#include "run.hpp"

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

struct Sent {
    std::string method;
    std::string target;
    std::string body;
};

inline std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "] ";
    return out;
}

class Secrets : public testing::Test {
protected:
    void SetUp() override {
        token = sim.issue_access_token();
        // A profile workspace that no secrets command may use.
        write_profile("workspace = \"ws_profile\"\n");
    }

    void write_profile(const std::string& extra) {
        sandbox.write_cli_toml("active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" +
                               sim.base_url() + "\"\naccess_token = \"" + token + "\"\n" + extra);
    }

    // Runs in an empty folder of its own unless the options name one.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
        if (!options.cwd) options.cwd = workdir.path();
        return sandbox.run(args, std::move(options));
    }

    void expect_sent(const std::vector<Sent>& expected, const std::string& label) {
        auto requests = sim.requests();
        ASSERT_EQ(requests.size(), expected.size()) << label;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(requests[i].method, expected[i].method) << label;
            EXPECT_EQ(requests[i].target, expected[i].target) << label;
            EXPECT_EQ(requests[i].body, expected[i].body) << label;
            EXPECT_EQ(requests[i].header("authorization"), "Bearer " + token) << label;
            EXPECT_EQ(requests[i].header("x-idempotency-key"), std::nullopt) << label;
        }
    }

    std::unique_ptr<PtySession> console(const std::vector<std::string>& args) {
        PtyOptions options;
        options.cwd = workdir.path();
        return std::make_unique<PtySession>(sandbox, olvy_binary(), args, std::move(options));
    }

    platform_sim::Server sim;
    Sandbox sandbox;
    TempDir workdir;
    std::string token;
};

}  // namespace secretstest
