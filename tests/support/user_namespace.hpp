// A child process as root of a user namespace of its own, as in a rootless
// container: `count` host ids from `first` on show there as 0, 1, ...; any
// other id shows as the overflow id (65534), an owner it cannot name.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace testsupport {

struct IdRange {
    unsigned first = 100000;
    unsigned count = 65536;
};

// Why this process cannot make such a child (not root, or the system allows
// no user namespaces); nullopt when it can.
std::optional<std::string> user_namespaces_unavailable();

// The two halves of the set-up around a fork. The child unshares and waits
// while the parent writes its maps (setgroups denied, uid and gid alike),
// then becomes the namespace's root.
class UserNamespaceSetup {
public:
    explicit UserNamespaceSetup(IdRange ids);
    ~UserNamespaceSetup();
    UserNamespaceSetup(const UserNamespaceSetup&) = delete;
    UserNamespaceSetup& operator=(const UserNamespaceSetup&) = delete;

    // In the forked child; ends it with 125 when it cannot.
    void enter_in_child();
    // In the parent right after the fork; false when the maps could not be
    // written (the child then ends with 125).
    bool map_from_parent(pid_t child);

private:
    IdRange ids_;
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
};

}  // namespace testsupport
