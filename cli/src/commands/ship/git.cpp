#include "commands/ship/git.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sys/process.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::ship {

namespace {

namespace proc = sys::process;

constexpr const char* kProjectFile = "olvy.toml";

enum class Streams { Captured, Inherited };

// A push may wait on the network as long as it needs: no time-out anywhere.
proc::Outcome git(const std::filesystem::path& dir, std::vector<std::string> args,
                  Streams streams = Streams::Captured) {
    std::vector<std::string> argv = {"-C", sys::lossy_utf8(dir.string())};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    proc::Options options;
    if (streams == Streams::Inherited) {
        options.stdin_mode = proc::Input::Inherit;
        options.stdout_mode = proc::Output::Inherit;
        options.stderr_mode = proc::Output::Inherit;
    }
    return proc::run("git", argv, options);
}

void warn_commit(const char* step) {
    sys::write_stderr(std::string("warning: could not commit olvy.toml (`git ") + step +
                      "` failed); commit and push it yourself\n");
}

// Deploying a plain folder, or from a machine without git, is ordinary:
// only a repository that refused the file is worth a word.
bool add_failure_worth_reporting(const std::filesystem::path& dir, const proc::Outcome& add) {
    if (!add.started) return add.error_number != ENOENT;
    proc::Outcome inside = git(dir, {"rev-parse", "--is-inside-work-tree"});
    return inside.succeeded() && sys::trim(inside.out) == "true";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string clock_revision(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::uint64_t value = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return std::string(digits, 12);
}

CliResult<std::string> detect_git_sha(const std::filesystem::path& source_dir) {
    proc::Outcome head = git(source_dir, {"rev-parse", "HEAD"});
    if (!head.succeeded()) return clock_revision(std::chrono::system_clock::now());
    std::string id = sys::trim(sys::lossy_utf8(head.out));
    bool hex = id.size() >= 7;
    for (char c : id) hex = hex && is_hex(c);
    if (hex) return id;
    return CliError("git rev-parse returned unexpected output: " + id);
}

std::optional<std::string> detect_git_remote_url_optional(const std::filesystem::path& source_dir) {
    proc::Outcome remote = git(source_dir, {"remote", "get-url", "origin"});
    if (!remote.succeeded()) return std::nullopt;
    std::string url = sys::trim(sys::lossy_utf8(remote.out));
    if (url.empty()) return std::nullopt;
    return url;
}

void commit_and_push_olvy_toml(const std::filesystem::path& source_dir) {
    proc::Outcome add = git(source_dir, {"add", kProjectFile});
    if (!add.succeeded()) {
        if (add_failure_worth_reporting(source_dir, add)) warn_commit("add");
        return;
    }
    // The pathspec keeps the operator's other staged work out of the test
    // and out of the commit.
    if (git(source_dir, {"diff", "--cached", "--quiet", "--", kProjectFile}, Streams::Inherited).succeeded()) return;
    if (!git(source_dir, {"commit", "-m", "chore: add olvy.toml", "--", kProjectFile}).succeeded()) {
        warn_commit("commit");
        return;
    }
    if (!git(source_dir, {"push"}).succeeded())
        sys::write_stderr("warning: could not push the olvy.toml commit (`git push` failed); run `git push` yourself\n");
}

}  // namespace cli::commands::ship
