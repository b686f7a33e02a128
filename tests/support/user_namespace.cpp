/*
 * Makes a forked child root of a fresh user namespace through a handshake over two pipes, and
 * probes beforehand whether that can work. The child reports on one pipe that it has unshared; the
 * parent's byte on the other says the maps are in place. Each side first closes the ends it does
 * not use, so a peer that ends early shows as end of file instead of an endless wait.
 */
#include "user_namespace.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool write_proc(pid_t pid, const char* name, const std::string& text) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/" + name);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

std::optional<std::string> user_namespaces_unavailable() {
    if (::geteuid() != 0) return "not root: only root maps other users' ids into a user namespace";
    std::ifstream own("/proc/self/uid_map");
    std::string inside, outside, count;
    own >> inside >> outside >> count;
    // The initial namespace shows the full identity map `0 0 4294967295`; one made with the
    // default IdRange shows `0 100000 65536`.
    if (inside != "0" || outside != "0" || count != "4294967295")
        return "this run is itself inside a user namespace, whose root is no host's root";
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork failed: ") + std::strerror(errno);
    // Unsharing here would move this process itself, so a throwaway child tries it and hands errno
    // back as its exit status.
    if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return std::string("user namespaces are not available here: unshare: ") +
           (WIFEXITED(status) ? std::strerror(WEXITSTATUS(status)) : "the child was killed");
}

UserNamespaceSetup::UserNamespaceSetup(IdRange ids) : ids_(ids) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

UserNamespaceSetup::~UserNamespaceSetup() {
    for (int* fd : {&ready_[0], &ready_[1], &go_[0], &go_[1]}) close_fd(*fd);
}

void UserNamespaceSetup::enter_in_child() {
    close_fd(ready_[0]);
    close_fd(go_[1]);
    char byte = 1;
    if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready_[1], &byte, 1) != 1) ::_exit(125);
    if (::read(go_[0], &byte, 1) != 1) ::_exit(125);
    // Id 0 can be taken only once the parent has mapped it, hence the wait above.
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) ::_exit(125);
    close_fd(ready_[1]);
    close_fd(go_[0]);
}

bool UserNamespaceSetup::map_from_parent(pid_t child) {
    close_fd(ready_[1]);
    close_fd(go_[0]);
    char byte = 0;
    ssize_t n;
    do n = ::read(ready_[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    const std::string map = "0 " + std::to_string(ids_.first) + " " + std::to_string(ids_.count) + "\n";
    // `deny` goes first because the kernel refuses it once gid_map is set.
    const bool mapped = n == 1 && write_proc(child, "setgroups", "deny") && write_proc(child, "uid_map", map) &&
                        write_proc(child, "gid_map", map);
    if (mapped) (void)!::write(go_[1], &byte, 1);
    close_fd(go_[1]);
    close_fd(ready_[0]);
    return mapped;
}

}  // namespace testsupport
