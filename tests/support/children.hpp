// Processes a test starts, and the ones they start in turn (services that
// detach and outlive the program that spawned them), found and ended by a
// marker variable that each test sets to a value of its own. Teardown kills
// by pid exactly the processes whose environment holds this test's marker,
// so nothing of another test, and nothing that merely reuses an id, is hit.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "run.hpp"

namespace testsupport {

// A file of /proc whose process may end while it is read: what could be
// read, "" when nothing could (the stream library would throw instead).
std::string read_proc_file(const std::filesystem::path& path);

// The live processes (zombies left out) of the session `session`.
std::vector<pid_t> session_processes(pid_t session);

// The process group and session /proc shows for `pid`; nullopt once it is
// gone.
struct ProcessIds {
    pid_t group = 0;
    pid_t session = 0;
};
std::optional<ProcessIds> process_ids(pid_t pid);

class ChildMarker {
public:
    static constexpr const char* kVariable = "OLVY_TEST_MARKER";

    ChildMarker();  // a value no other test of any run shares
    // Kills what still carries the marker and fails the test when any of it
    // remains afterwards.
    ~ChildMarker();
    ChildMarker(const ChildMarker&) = delete;
    ChildMarker& operator=(const ChildMarker&) = delete;

    const std::string& value() const { return value_; }
    // The variable to give a child: add it to RunOptions::env.
    std::map<std::string, std::string> env() const { return {{kVariable, value_}}; }

    // The live processes (zombies left out) whose environment holds the marker.
    std::vector<pid_t> processes() const;
    // Kills each of them by pid and waits up to `bound` until none is left
    // (a killed child of the test stays a zombie until its owner collects
    // it); gives the pids it killed.
    std::vector<pid_t> kill_all(std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) const;

private:
    std::string value_;
};

// A program the test runs beside itself, such as a service, leading a
// session and process group of its own, with a sandbox's environment,
// `options.env` and the marker.
// Its standard output and error go to files in the sandbox's home. Ending
// it kills it by its pid and collects it.
class ChildProcess {
public:
    ChildProcess(const Sandbox& sandbox, const ChildMarker& marker, const std::vector<std::string>& args,
                 const RunOptions& options = {}, const std::string& binary = olvy_binary());
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a connection to `host` (an address literal) and `port`
    // opens; false when the child ended first or `bound` passed.
    bool wait_accepting(int port, const std::string& host = "127.0.0.1",
                        std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
    // Its exit status when it has ended (128 + the signal for a signal),
    // collecting it; nullopt while it runs.
    std::optional<int> ended();
    // Kills and collects it (nothing when it has been collected).
    void stop();
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    bool collected_ = false;
    int status_ = 0;
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
};

}  // namespace testsupport
