// The fake `docker` of tests/support/fake_docker: a folder of fixture files
// and a bin folder that holds only `docker`, to be put first on PATH.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run.hpp"
#include "scoped_env.hpp"

namespace testsupport {

class FakeDocker {
public:
    FakeDocker();

    // Standard output and exit code of `docker ps ...`.
    void set_ps(const std::string& out, int exit_code = 0) const;
    // Standard output (one NAME=value per line) and exit code of
    // `docker inspect ... <id>`; without it, inspect of that id fails.
    void set_inspect(const std::string& id, const std::string& out, int exit_code = 0) const;
    void set_version_exit(int exit_code) const;
    // `docker <command>` never ends.
    void hang(const std::string& command) const;
    // `docker inspect` of that container never ends.
    void hang_inspect(const std::string& id) const;
    // `docker inspect` of that container answers only after `seconds`.
    void delay_inspect(const std::string& id, double seconds) const;
    // `docker <command>` writes `line` and a line feed over and over, without end.
    void flood(const std::string& command, const std::string& line) const;
    // The id of the hanging or flooding process, once it started.
    std::optional<int> hung_pid() const;

    // Every invocation so far, each as its arguments.
    std::vector<std::vector<std::string>> invocations() const;

    const std::filesystem::path& bin_dir() const { return bin_; }
    // PATH with only the fake and the system's tools.
    std::string path_value() const;

    // For this process: PATH, FAKE_DOCKER_DIR, and the variables that would
    // send a real client elsewhere removed.
    void install(ScopedEnv& env) const;
    // The same for a child run through Sandbox::run.
    void install(RunOptions& options) const;

private:
    TempDir dir_;
    std::filesystem::path bin_;
};

// Removes the docker client's own variables from a child's environment.
void unset_docker_env(RunOptions& options);

}  // namespace testsupport
