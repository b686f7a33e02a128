// Background services this program starts and stops later from another run
// (the database agent, the studio's server and UI host): each leads a
// session and a process group of its own, is ready only once a process of
// its session holds the listener that clients reach, is taken for ours only
// while it still shows what it was started with, and is stopped with its
// whole session. A start or stop holds its state file's lock throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "sys/locked_save.hpp"
#include "sys/process.hpp"
#include "sys/terminating_signals.hpp"

namespace cli::sys::service {

// One argument of an expected command line; nullopt stands for any one
// argument.
using Argument = std::optional<std::string>;

// What a recorded process still shows when it is the service we started.
// A process id the system has handed to another process since cannot show
// it: no clock is consulted.
struct Identity {
    // The arguments after the program's name, all of them, in one of these
    // forms. Empty: the command line is not looked at.
    std::vector<std::vector<Argument>> command_lines;
    // "NAME=value" entries its environment was started with.
    std::vector<std::string> environment;
};

// Whether `pid` is that service: an id that may be signalled
// (process::is_signallable_pid), a live process (not a zombie) that we may
// signal, that leads its own session and shows `identity`. A process that
// cannot be inspected is not ours.
bool is_ours(std::uint64_t pid, const Identity& identity);

// Stops the service when is_ours says it is one, else touches nothing: with
// SIGKILL, the leader first, then every process of its session, whatever
// group each leads (never an id is_signallable_pid refuses, nor our own
// process or, but for the leader, group), looking again until none is left
// or `wait_gone` has passed. A member we may not signal (one whose user
// changed, as under sudo) is passed over, the others are stopped, and each
// one left is named on standard error.
void stop(std::uint64_t pid, const Identity& identity, std::chrono::milliseconds wait_gone);

// Whether a process of the session that `leader` leads holds, in the
// listening state, the socket a client reaches at `host` and `port`: the
// first resolved address at which a connection opens within `bound`.
bool session_holds_listener(int leader, const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds bound);

struct Readiness {
    int child = -1;  // the started service, a child of this process leading its session
    std::string host;
    std::uint16_t port = 0;
    int attempts = 1;
    std::chrono::milliseconds pause{100};  // after each attempt that fails
    std::chrono::milliseconds connect_bound{200};
    // What the service must also answer, asked first on each attempt.
    std::function<bool()> answers;
};

// The services one start launches, from their spawn until they are ready
// and recorded for good (keep). Until then a failing return, or a SIGINT,
// SIGTERM, SIGHUP or SIGQUIT, takes them back: each is stopped with its
// whole session, as `stop` does, and collected, and only then is the record
// written for them removed, so a `kill -9` once they are recorded leaves a
// record of stopped services, never running unrecorded ones (between a
// spawn and the write right after it nothing can record them). The four
// signals are held back from the construction on (so a spawn and its
// record go together) and taken where the start waits (wait_ready, keep),
// so the take-back runs in ordinary context; the process then ends by
// that signal.
// Made on a thread that no other thread of the process takes them for.
class Launch {
public:
    Launch();
    ~Launch();
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // process::spawn_detached, the child enrolled at once.
    CliResult<int> spawn(const std::string& program, const std::vector<std::string>& args,
                         const process::DetachedOptions& options = {});
    // Records the launched services: `write` writes their state file and
    // names it. A failure is returned as it is.
    Status record(const std::function<CliResult<std::filesystem::path>()>& write);
    // Tries until the child is ready: alive, answering and holding its
    // listener. False once the attempts are spent, or at once when the
    // child has ended. A signal meanwhile takes back what was launched and
    // ends the process.
    bool wait_ready(const Readiness& readiness);
    // Stops and collects what was launched and then, when every session is
    // empty, removes the record; whether they all are. Nothing is taken back
    // twice.
    bool take_back();
    // Ready and recorded: they outlive this start, and the signals go
    // through again.
    void keep();

private:
    [[noreturn]] void end_by(int sig);

    TerminatingSignalsHeld held_;
    std::vector<int> launched_;
    std::optional<std::filesystem::path> record_;
    bool done_ = false;
};

// The lock of a service's state file, held for a whole start or stop: a
// lock of that file's own (LockPlace::OwnFile), so a wait is only ever for
// another start or stop of the same service. The file's folder is made
// first (private) where it is missing and can be, so that every run names
// the same resolved path. Waits as long as another run holds it, and writes
// `waiting` and a line feed to standard error once the wait has lasted a
// second.
CliResult<HeldLock> hold_state_lock(const std::filesystem::path& state_file, const std::string& waiting);

}  // namespace cli::sys::service
