// Runs the built olvy as a subprocess in a sandbox of its own: a temporary
// HOME and XDG_CONFIG_HOME, no proxies, a harmless BROWSER, standard input
// from the null device, and a time limit after which the child is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "user_namespace.hpp"

namespace testsupport {

struct RunResult {
    std::string out;
    std::string err;
    int exit_code = -1;   // -1 when killed by a signal
    int signal = 0;
    bool timed_out = false;
    long max_rss_kib = 0;  // peak resident memory, when measured
};

struct RunOptions {
    std::map<std::string, std::string> env;        // added or replaced
    std::vector<std::string> unset_env;            // removed
    std::optional<std::string> stdin_text;         // else /dev/null
    // With stdin_text: standard input a pipe whose reading end (the file
    // description the program shares with the test) is non-blocking, and
    // the text written only once standard output shows this text, and a
    // moment later, as a person answering a prompt would.
    std::optional<std::string> stdin_nonblocking_after_output;
    std::optional<std::filesystem::path> cwd;
    std::chrono::milliseconds time_limit{20000};
    std::optional<unsigned long> file_size_limit;  // RLIMIT_FSIZE for the child, bytes
    std::optional<std::filesystem::path> stdout_file;  // instead of the captured pipe
    // Standard output a pipe whose reader has already left (`| true`), so
    // every write to it fails with a broken pipe.
    bool stdout_reader_gone = false;
    // LiveRun: the output pipe holds this many bytes (rounded up to pages)
    // before a writer waits, so a test can hold the program at a line.
    std::optional<int> stdout_pipe_bytes;
    // Runs the program under the peak-memory probe, which fills max_rss_kib;
    // a program ended by a signal then exits with 128 + the signal.
    bool measure_peak_memory = false;
    // The child drops to this uid, with the group of the same number and no
    // supplementary groups, before it runs the program (root only): root
    // passes a folder's mode bits, another user does not.
    std::optional<uid_t> as_uid;
    // The child runs the program as root of a user namespace of its own
    // that maps these host ids (root only; see user_namespace.hpp).
    std::optional<IdRange> namespace_root;
    // Starts the program with every signal at its default but these,
    // ignored (as `nohup` or a supervisor leaves them); otherwise it gets
    // what the test process has.
    std::optional<std::vector<int>> ignored_signals;
};

// In a forked child before its exec: what `ignored_signals` asks for.
void apply_signal_dispositions(const RunOptions& options);

// A temporary folder that removes itself, made in `in`.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& in = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One sandboxed home for a test: HOME, XDG_CONFIG_HOME and helpers for the
// files the program reads and writes.
class Sandbox {
public:
    Sandbox();
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path config_home() const { return home_.path() / "xdg"; }
    std::filesystem::path cli_toml() const { return config_home() / "olvy" / "cli.toml"; }
    std::filesystem::path telemetry_file() const { return config_home() / "olvy" / "telemetry.jsonl"; }

    void write_cli_toml(const std::string& text) const;
    std::optional<std::string> read_cli_toml() const;

    // The environment a child gets, as NAME=value entries: ours without
    // proxies, colour switches and OLVY_ variables, plus the sandbox's
    // HOME, XDG_CONFIG_HOME, TMPDIR and BROWSER=/bin/true, then `set`
    // added and `unset` removed.
    std::vector<std::string> environment(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset) const;

    // Runs `binary` (olvy by default) with the sandbox's environment.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const;
    RunResult run_binary(const std::string& binary, const std::vector<std::string>& args, RunOptions options) const;
    // olvy started by a shell that applies `redirection` first, as an
    // operator types it (">&-", "2>&-", "<&-").
    RunResult run_redirected(const std::string& redirection, const std::vector<std::string>& args,
                             RunOptions options = {}) const;

private:
    TempDir home_;
};

// olvy running in a sandbox with its standard output on a pipe that the test
// reads while it runs, line by line, and may close early as a reader such as
// `head` does. Standard error is collected; standard input is the null device.
class LiveRun {
public:
    LiveRun(const Sandbox& sandbox, const std::vector<std::string>& args, RunOptions options = {});
    ~LiveRun();  // kills the child when it still runs
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;

    // The next line of standard output without its line feed; nullopt at the
    // end of output or when none is whole within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Closes the reading end: later writes of the child fail with a broken pipe.
    void close_output();
    // Waits, reading nothing, until standard output holds `bytes` not yet
    // read; false when it does not within `timeout`.
    bool wait_unread(std::size_t bytes, std::chrono::milliseconds timeout);
    // Waits for the child to end, reading the rest of its output when the
    // pipe is still open; `out` holds what read_line did not return. The
    // child is killed after `timeout` (timed_out set).
    RunResult wait(std::chrono::milliseconds timeout);

private:
    // Reads what arrives within `timeout_ms` into the buffers; false when
    // nothing is left open to read.
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    RunResult result_;
};

// The null-terminated pointer array exec wants, over strings that outlive it.
std::vector<char*> exec_array(std::vector<std::string>& strings);
// `binary` followed by `args`, as one argument vector.
std::vector<std::string> command_line(const std::string& binary, const std::vector<std::string>& args);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
unsigned file_mode(const std::filesystem::path& path);
// Leaves a Unix socket's node at `path` (bound, then closed); false when
// the path is too long for one or the bind fails.
bool make_unix_socket(const std::filesystem::path& path);

// In a forked child: becomes `uid` (group alike, no supplementary groups)
// or ends the child with 126.
void become_user_or_exit(uid_t uid);

// `binary` at a path every user can reach, for a run as another user: the
// build folder may lie in a private one (a clone in `mktemp -d`). Made once
// per binary, and only as root: another user gets what root made before
// (run_as_user makes the program's before it drops to the user), else
// `binary` itself.
std::string reachable_by_all(const std::string& binary);

// A folder for the trees that `studio up` judges, whose whole way from `/`
// no other user can change (the shared temporary folder, sticky and open to
// all, would be refused): root's and 0755 below /run, else the user's
// runtime folder or the build folder, whichever passes that judgement first.
// Made once per process and removed when it ends; throws, saying why each
// place would not do, when none passes.
const std::filesystem::path& trees_base();

// Path of the olvy binary under test, from the build.
const char* olvy_binary();

}  // namespace testsupport
