#include "sys/service.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/syscall.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "sys/atomic_file.hpp"
#include "sys/process.hpp"
#include "sys/read_file.hpp"
#include "sys/socket_server.hpp"
#include "sys/stdio.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/tcp_table.hpp"
#include "sys/text.hpp"

namespace cli::sys::service {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses: the state (third field of the file) first,
// then the parent, the process group and the session.
struct ServiceStat {
    char state = '?';
    long group = 0;
    long session = 0;
};

std::optional<ServiceStat> read_service_stat(long pid) {
    std::string text;
    if (read_whole_file("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    ServiceStat out;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %ld %ld %ld", &out.state, &parent, &out.group, &out.session) != 4)
        return std::nullopt;
    return out;
}

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> proc_entries(long pid, const char* file) {
    std::string text;
    std::vector<std::string> out;
    if (read_whole_file("/proc/" + std::to_string(pid) + "/" + file, text)) return out;
    std::istringstream entries(text);
    for (std::string entry; std::getline(entries, entry, '\0');) out.push_back(std::move(entry));
    return out;
}

bool shows_command_line(const std::vector<std::string>& args, const std::vector<Argument>& expected) {
    if (args.empty() || args.size() - 1 != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (expected[i] && args[i + 1] != *expected[i]) return false;
    return true;
}

bool live_member(const ServiceStat& stat, long session) { return !ended_state(stat.state) && stat.session == session; }

// Not this process, nor one of its group but the session's leader (a
// service may run us to stop itself).
bool ours_to_signal(long pid, const ServiceStat& stat) {
    return pid != ::getpid() && (stat.group != ::getpgrp() || pid == stat.session);
}

// Every live process of the session `session`; with `to_signal` only the
// ones ours_to_signal allows.
std::vector<long> session_members(long session, bool to_signal) {
    std::vector<long> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
        const long pid = std::atol(name);
        auto stat = read_service_stat(pid);
        if (!stat || !live_member(*stat, session) || (to_signal && !ours_to_signal(pid, *stat))) continue;
        found.push_back(pid);
    }
    ::closedir(dir);
    return found;
}

bool still_member(long pid, long session) {
    auto stat = read_service_stat(pid);
    return stat && live_member(*stat, session) && ours_to_signal(pid, *stat);
}

// Kills `pid` while it is still a live member of `session`. Through a
// descriptor of the process itself where the system has one, so that an id
// freed and handed to another process after the look is never signalled.
// 0, or the errno of the failure (ESRCH: gone, or no longer a member).
int kill_member(long pid, long session) {
    if (!process::is_signallable_pid(static_cast<std::uint64_t>(pid))) return ESRCH;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) {
        int failure = ESRCH;
        if (still_member(pid, session))
            failure = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), SIGKILL, nullptr, 0) == 0 ? 0 : errno;
        ::close(static_cast<int>(fd));
        return failure;
    }
    if (errno == ESRCH) return ESRCH;
#endif
    // Kernels before 5.3: the look and the kill as close together as can be.
    if (!still_member(pid, session)) return ESRCH;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : errno;
}

// Kills every process of the session `leader` leads, the leader first so
// that it starts no more, whatever group each leads (a child run with a
// time-out leads its own), and looks again until none is left or `wait_gone`
// has passed: one may have been started while we looked. A member we may
// not signal is passed over and, when it is still there at the end, named
// on standard error. Whether none is left.
bool end_session(long leader, std::chrono::milliseconds wait_gone) {
    const auto until = Clock::now() + wait_gone;
    std::map<long, int> refused;
    std::vector<long> left = {leader};
    for (;;) {
        for (long member : left)
            if (const int failure = kill_member(member, leader); failure != 0 && failure != ESRCH)
                refused.emplace(member, failure);
        left.clear();
        for (long member : session_members(leader, true))
            if (refused.count(member) == 0) left.push_back(member);
        if (left.empty() || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool empty = left.empty();
    for (const auto& [member, failure] : refused) {
        if (!still_member(member, leader)) continue;
        write_stderr("warning: could not stop pid " + std::to_string(member) + ": " +
                     ascii_lower(errno_text(failure)) + "\n");
        empty = false;
    }
    return empty;
}

// The socket inodes a process holds open.
void add_socket_inodes(long pid, std::set<std::uint64_t>& inodes) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(dir);
}

// The listening sockets of the system at `port`.
std::vector<tcp_table::Row> listening_on(std::uint16_t port) {
    std::vector<tcp_table::Row> out;
    for (const tcp_table::Row& row : tcp_table::read_both())
        if (row.state == tcp_table::kListening && row.local_port == port) out.push_back(row);
    return out;
}

// Whether a connection to `target` lands on `socket`: the same address, or
// the wildcard of its family; an IPv6 wildcard also takes IPv4.
bool reaches(const socket_server::Address& target, const tcp_table::Row& socket) {
    static const std::array<unsigned char, 16> any{};
    const bool wildcard = std::memcmp(socket.local.data(), any.data(), socket.family == AF_INET ? 4 : 16) == 0;
    if (target.family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(target.get());
        if (socket.family == AF_INET) return wildcard || std::memcmp(socket.local.data(), &v4->sin_addr, 4) == 0;
        static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return wildcard || (std::memcmp(socket.local.data(), mapped_prefix, 12) == 0 &&
                            std::memcmp(socket.local.data() + 12, &v4->sin_addr, 4) == 0);
    }
    if (target.family() != AF_INET6 || socket.family != AF_INET6) return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(target.get());
    return wildcard || std::memcmp(socket.local.data(), &v6->sin6_addr, 16) == 0;
}

}  // namespace

bool is_ours(std::uint64_t pid, const Identity& identity) {
    if (!process::is_signallable_pid(pid)) return false;
    const long id = static_cast<long>(pid);
    // EPERM: alive, but not ours to stop.
    if (::kill(static_cast<pid_t>(id), 0) != 0) return false;
    auto stat = read_service_stat(id);
    if (!stat || ended_state(stat->state) || stat->session != id) return false;
    if (!identity.command_lines.empty()) {
        const auto args = proc_entries(id, "cmdline");
        bool shown = false;
        for (const auto& form : identity.command_lines) shown = shown || shows_command_line(args, form);
        if (!shown) return false;
    }
    if (!identity.environment.empty()) {
        const auto env = proc_entries(id, "environ");
        for (const std::string& wanted : identity.environment)
            if (std::find(env.begin(), env.end(), wanted) == env.end()) return false;
    }
    return true;
}

void stop(std::uint64_t pid, const Identity& identity, std::chrono::milliseconds wait_gone) {
    // Only once the leader is known to be ours is its session id ours too:
    // no process can take that id while a member of the session lives.
    if (is_ours(pid, identity)) (void)end_session(static_cast<long>(pid), wait_gone);
}

bool session_holds_listener(int leader, const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds bound) {
    auto addresses = socket_server::resolve(host, port);
    if (!addresses) return false;
    for (const socket_server::Address& address : addresses.value()) {
        tcp_connect::Endpoint endpoint;
        endpoint.address = address.storage;
        endpoint.length = address.length;
        if (!tcp_connect::connect_within(endpoint, bound)) continue;
        // The first address that takes a connection is where clients land.
        std::set<std::uint64_t> held;
        for (long member : session_members(leader, false)) add_socket_inodes(member, held);
        for (const tcp_table::Row& socket : listening_on(port))
            if (reaches(address, socket) && held.count(socket.inode) != 0) return true;
        return false;
    }
    return false;
}

namespace {

// How long a take-back looks again for members of a launched session.
constexpr std::chrono::milliseconds kTakeBackWait{2000};

}  // namespace

Launch::Launch() = default;

Launch::~Launch() {
    if (!done_) (void)take_back();
}

CliResult<int> Launch::spawn(const std::string& program, const std::vector<std::string>& args,
                             const process::DetachedOptions& options) {
    auto child = process::spawn_detached(program, args, options);
    if (child) launched_.push_back(*child);
    return child;
}

Status Launch::record(const std::function<CliResult<fs::path>()>& write) {
    auto written = write();
    if (!written) return std::move(written).error();
    record_ = std::move(written).value();
    return ok();
}

bool Launch::wait_ready(const Readiness& r) {
    for (int attempt = 0; attempt < r.attempts; ++attempt) {
        // A child that has ended stays a zombie until collected, so its id
        // is not reused while we look.
        if (!process::is_running(r.child)) return false;
        if ((!r.answers || r.answers()) && session_holds_listener(r.child, r.host, r.port, r.connect_bound))
            return true;
        if (const int sig = take_terminating_signal(r.pause)) end_by(sig);
    }
    return false;
}

bool Launch::take_back() {
    if (done_) return true;
    done_ = true;
    bool all_gone = true;
    // Each of our children stays a zombie until collected here, so neither
    // its id nor its session's is handed on while its session is swept.
    for (int child : launched_)
        if (!end_session(child, kTakeBackWait)) all_gone = false;
    for (int child : launched_) process::kill_and_reap(child);
    launched_.clear();
    // What is left of a session keeps its record, for a later stop.
    if (all_gone && record_) (void)remove_record_file(*record_);
    return all_gone;
}

void Launch::end_by(int sig) {
    (void)take_back();
    held_.end_by(sig);
}

void Launch::keep() {
    // One that came once they were ready still finds them taken back.
    if (const int sig = take_terminating_signal(std::chrono::milliseconds(0))) end_by(sig);
    launched_.clear();
    done_ = true;
    held_.release();
}

CliResult<HeldLock> hold_state_lock(const fs::path& state_file, const std::string& waiting) {
    const fs::path folder = state_file.parent_path();
    if (!folder.empty()) (void)create_directories(folder, kPrivateDirMode);
    LockOptions options;
    options.wait = std::chrono::milliseconds::max();
    // Not the folder's lock: the two services' files share a folder, and a
    // state path may lie in a folder whose other files other saves lock.
    options.place = LockPlace::OwnFile;
    options.on_slow = [waiting] { write_stderr(waiting + "\n"); };
    auto held = hold_lock(state_file, options);
    if (!held) return std::move(held).error().context("failed to lock " + state_file.string());
    return held;
}

}  // namespace cli::sys::service
