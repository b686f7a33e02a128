// The requests a test expects the stand-in platform to have received, and
// the one check of what it did receive against them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform_sim/sim.hpp"

namespace testsupport {

// Header names in lower case, each with its value, or nullopt where the
// header must be missing.
using ExpectedHeaders = std::map<std::string, std::optional<std::string>>;

struct SentRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    ExpectedHeaders headers = {};  // the headers looked at; no other is
};

// Every request the stand-in received, in order, against `expected`: the
// method, target and body, and the headers named by `every` and by the
// record itself (its own value wins). A failure names `label` and the
// request's index.
void expect_sent(const platform_sim::Server& sim, const std::vector<SentRequest>& expected, const std::string& label,
                 const ExpectedHeaders& every = {});

}  // namespace testsupport
