// A black-box test signed in against a stand-in platform of its own: a
// sandbox whose active default profile holds the stand-in's address and a
// token it issued, and an empty working folder, so that no project file from
// around the build is picked up. Each group checks the requests through
// sent_request.hpp, naming the headers its requests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform_sim/sim.hpp"
#include "pty.hpp"
#include "run.hpp"

namespace testsupport {

class SignedIn : public testing::Test {
protected:
    // `profile_extra` adds lines to the profile's table.
    explicit SignedIn(const std::string& profile_extra = "");

    // Writes the profile anew, holding `stored_token` (the issued one unless
    // given); `extra` adds lines to its table.
    void write_profile(const std::string& extra, const std::optional<std::string>& stored_token = std::nullopt);

    // Runs in the working folder unless the options name another.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const;
    // Starts olvy on a pseudo-terminal in the working folder.
    std::unique_ptr<PtySession> start(const std::vector<std::string>& args) const;

    platform_sim::Server sim;
    Sandbox sandbox;
    TempDir workdir;
    std::string token;
};

// A command line as a failure message names it: "[a] [b] ".
std::string describe(const std::vector<std::string>& args);

}  // namespace testsupport
