// Another local user, for tests of what such a user can reach: the suite
// runs as root, and uid 65534 (nobody) plays the other user.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace testsupport {

constexpr uid_t kOtherUid = 65534;

// Runs `work` in a forked child that has become `uid` (its group and no
// supplementary groups too) and gives back what it returned; nullopt when
// the child could not become that user, failed, or was not done within
// `bound` (it is then killed). Only root can become another user.
std::optional<std::string> run_as_user(uid_t uid, const std::function<std::string()>& work,
                                       std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

}  // namespace testsupport
