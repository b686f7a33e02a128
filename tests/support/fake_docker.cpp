#include "fake_docker.hpp"

#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Shared by both install() overloads, so in-process code and child runs lose the same variables.
const char* const kClientVariables[] = {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_CONFIG"};

}  // namespace

FakeDocker::FakeDocker() : bin_(dir_.path() / "bin") {
    fs::create_directories(bin_);
    // bin_ holds nothing but this link, so putting it on PATH shadows no other tool.
    fs::create_symlink(OLVY_FAKE_DOCKER, bin_ / "docker");
}

void FakeDocker::set_ps(const std::string& out, int exit_code) const {
    write_file(dir_.path() / "ps", out);
    write_file(dir_.path() / "ps.exit", std::to_string(exit_code));
}

void FakeDocker::set_inspect(const std::string& id, const std::string& out, int exit_code) const {
    write_file(dir_.path() / ("inspect-" + id), out);
    write_file(dir_.path() / ("inspect-" + id + ".exit"), std::to_string(exit_code));
}

void FakeDocker::set_version_exit(int exit_code) const {
    write_file(dir_.path() / "version.exit", std::to_string(exit_code));
}

void FakeDocker::hang(const std::string& command) const { write_file(dir_.path() / ("hang-" + command), ""); }

void FakeDocker::hang_inspect(const std::string& id) const {
    write_file(dir_.path() / ("hang-inspect-" + id), "");
}

void FakeDocker::delay_inspect(const std::string& id, double seconds) const {
    // std::to_string writes six decimals, so 0.5 is stored as "0.500000".
    write_file(dir_.path() / ("delay-inspect-" + id), std::to_string(seconds));
}

void FakeDocker::flood(const std::string& command, const std::string& line) const {
    write_file(dir_.path() / ("flood-" + command), line);
}

std::optional<int> FakeDocker::hung_pid() const {
    std::ifstream in(dir_.path() / "hung.pid");
    int pid = 0;
    // Extraction fails when the file is absent or still empty, which gives nullopt.
    if (in >> pid) return pid;
    return std::nullopt;
}

std::vector<std::vector<std::string>> FakeDocker::invocations() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_.path() / "log");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> args;
        // One call per line with tabs between arguments: "ps<tab>-a" becomes {"ps", "-a"}.
        std::stringstream fields(line);
        std::string arg;
        while (std::getline(fields, arg, '\t')) args.push_back(arg);
        calls.push_back(args);
    }
    return calls;
}

std::string FakeDocker::path_value() const { return bin_.string() + ":/usr/bin:/bin"; }

void FakeDocker::install(ScopedEnv& env) const {
    env.set("PATH", path_value());
    env.set("FAKE_DOCKER_DIR", dir_.path().string());
    for (const char* name : kClientVariables) env.unset(name);
}

void FakeDocker::install(RunOptions& options) const {
    options.env["PATH"] = path_value();
    options.env["FAKE_DOCKER_DIR"] = dir_.path().string();
    unset_docker_env(options);
}

void unset_docker_env(RunOptions& options) {
    for (const char* name : kClientVariables) options.unset_env.push_back(name);
}

}  // namespace testsupport
