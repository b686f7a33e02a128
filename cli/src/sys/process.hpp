// Child processes. No shell is ever involved: the program is found on PATH
// (or taken as a path when it holds a "/") and every argument reaches it as
// one argument, whatever characters it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "sys/terminating_signals.hpp"

namespace cli::sys::process {

// Where the child's standard input comes from when no data is given.
enum class Input { Null, Inherit };
// Where the child's standard output or error goes. ToStderr sends it to our
// standard error, so that a tool's chatter never mixes with our results.
enum class Output { Capture, Null, Inherit, ToStderr };

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Options {
    // After this long the child and every process of its group are killed and
    // reaped; 0 waits as long as it takes. A child given a time-out runs in a
    // process group of its own, so it cannot read from the terminal.
    std::chrono::milliseconds timeout{0};
    // A process group of its own without a time-out, for a tool that starts
    // steps of its own (a build): a terminating signal then stops the whole
    // group before this process ends. A child in a group of its own starts
    // with SIGTTOU and SIGTTIN ignored: the terminal lets its output and its
    // changes of modes through, and fails its reads, rather than stopping it.
    // Our own stops (^Z, SIGTTIN, SIGTTOU) stop its group first, and it is
    // continued with us, as a shell does for a job; a terminating signal
    // passed on to it while so stopped is followed by SIGCONT, so that its
    // own handlers run.
    bool own_group = false;
    // The most bytes of captured output (both streams together) kept; past
    // it the child is stopped as at a time-out. 0 keeps everything.
    size_t max_output = 0;
    // Written to the child's standard input, which is then closed.
    std::optional<std::string> stdin_data;
    std::optional<std::filesystem::path> cwd;
    EnvChanges env;
    Input stdin_mode = Input::Null;
    Output stdout_mode = Output::Capture;
    Output stderr_mode = Output::Capture;
};

struct Outcome {
    bool started = false;        // false: the program could not be run at all (see error_text)
    bool timed_out = false;      // killed at the time-out; exit_code is then -1
    bool output_capped = false;  // killed past max_output; exit_code is then -1
    int exit_code = -1;          // -1 unless the child exited normally
    int signal = 0;              // the signal that ended the child, else 0
    std::string out;
    std::string err;
    std::string error_text;  // why it could not be started
    int error_number = 0;    // the same as an errno value (ENOENT: no such program)

    // Killed by us before it ended by itself.
    bool cut_short() const { return timed_out || output_capped; }
    // Started, not cut short, exit code 0.
    bool succeeded() const { return started && !cut_short() && exit_code == 0; }
};

// Runs the program until it ends, reading both output streams at once so a
// child that writes a lot to either never blocks. Its end ends the wait:
// what the pipes hold then is read, and output of processes it left behind
// holding them is not waited for. While it runs, a SIGINT, SIGTERM, SIGHUP or
// SIGQUIT that reaches this process, whichever thread takes it, is passed on
// to it (to its group when it has one of its own) and the process ends only
// once the child is collected and what is left of its own group killed. A
// child being started when the signal comes is enrolled first; one that
// would find no room to be enrolled is not started (EAGAIN). The program
// is searched for on the child's PATH; a relative entry there is taken from
// the folder the child runs in, and an empty one is never searched.
Outcome run(const std::string& program, const std::vector<std::string>& args, const Options& options);

struct DetachedOptions {
    std::optional<std::filesystem::path> cwd;
    EnvChanges env;
};

// Records the signals this process was started with ignored (`nohup`'s
// SIGHUP): they stay ignored in every child, where all others start at
// their default. SIGCHLD is given back its default, here and in children: a
// supervisor that ignores it would have every child's status lost. Called
// once at start, before anything changes a signal's action; in a program
// that never calls it, children get every signal at its default.
void record_start_signals();

// Starts the program in a new session with every standard stream on the null
// device and does not wait for it; it outlives this process. Gives the
// process id, or an error with the system's reason.
CliResult<int> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                              const DetachedOptions& options = {});

// Collects a child started by spawn_detached without blocking: nullopt while
// it runs; once it has ended, its exit code (-1 when a signal ended it or
// when the id is not a child of this process).
std::optional<int> try_reap(int pid);

// Whether a process with this id exists (a reaped-but-unreleased zombie
// counts as gone).
bool is_running(int pid);

// Whether a recorded process id may be signalled at all: 2 to 2147483647 and
// not this process. 0 and the negative numbers a cast would make of larger
// ones name process groups or every process of the user; 1 is init.
bool is_signallable_pid(std::uint64_t pid);

// Kills the process with SIGKILL and waits up to `wait_gone` until it has
// ended. A process that no longer exists counts as stopped; an id that
// is_signallable_pid refuses is never signalled and is an error, as is any
// other failure of the kill (with the system's reason).
Status force_stop(std::uint64_t pid, std::chrono::milliseconds wait_gone = std::chrono::milliseconds(0));

// Kills a child of this process and collects it, so its id cannot be reused
// before we let go of it.
void kill_and_reap(int pid);

// The path of the running executable, from /proc/self/exe.
CliResult<std::filesystem::path> executable_path();

namespace detail {

// A child of run(), to which a terminating signal reaching this process
// is passed on from its start until it is collected; its tests
// watch that. The table the signal handler reads has one slot per child,
// room for every child the program runs at once (socket_server::kServiceJudges
// and a few more). Destroyed before its child is collected (an exception
// out of run()), it kills the child, its group with it, and collects it.
class RunningChild {
public:
    RunningChild();
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    // Holds a slot for a child about to be started, in the WholeStep that
    // starts and enrols it; false when every slot is taken, and the child
    // is then not started.
    bool reserve();
    // Enrols the child (its group, when it leads one) in its slot, taking
    // one first when none is held; false when none is free. With
    // `stops_with_us`, our stops (^Z) are passed on to its group too.
    bool track(int pid, bool own_group, bool stops_with_us = false);
    // Gives the slot up (a reserved one whose child could not be started);
    // false when the signal handler had taken it.
    bool let_go();
    // True once the child has ended (waiting for that when `block`), when
    // it is also no longer enrolled: its slot is given up before it is
    // reaped, so no signal goes to its id once the system may hand that on.
    // `status` is its wait status when collected here; it stays empty when
    // the signal handler has collected it or is about to.
    bool collect(bool block, std::optional<int>& status);
    // Whether a terminating signal would now be passed on to `pid`.
    static bool forwarded_to(int pid);

private:
    bool take_slot(int target);

    OnTerminatingSignal on_signal_;
    int pid_ = -1;
    int target_ = 0;
    int slot_ = -1;
};

}  // namespace detail

}  // namespace cli::sys::process
