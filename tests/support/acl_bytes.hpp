// A POSIX ACL's bytes as the kernel keeps them in an extended attribute, for
// tests that stage or set one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/paths.hpp"

namespace testsupport {

inline std::string acl_bytes(const std::vector<cli::sys::AclEntry>& entries) {
    std::string out;
    const auto put = [&out](std::uint32_t n, int width) {
        for (int i = 0; i < width; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// The id of an entry that names no one.
constexpr std::uint32_t kAclNoId = 0xffffffff;

}  // namespace testsupport
