#include "commands/ship/git.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "project_toml.hpp"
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
                  Streams streams = Streams::Captured, proc::EnvChanges env = {}) {
    std::vector<std::string> argv = {"-C", sys::lossy_utf8(dir.string())};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    proc::Options options;
    options.env = std::move(env);
    if (streams == Streams::Inherited) {
        options.stdin_mode = proc::Input::Inherit;
        options.stdout_mode = proc::Output::Inherit;
        options.stderr_mode = proc::Output::Inherit;
    }
    return proc::run("git", argv, options);
}

void warn_commit(const char* step, const std::string& reason = {}) {
    sys::write_stderr(std::string("warning: could not commit olvy.toml (`git ") + step + "` failed" +
                      (reason.empty() ? "" : ": " + reason) + "); commit and push it yourself\n");
}

// The line of git's "fatal: " (warnings may come before it), else its first
// line, cleaned: it names the folder, whose name may hold anything.
std::string git_reason(std::string_view err) {
    constexpr std::string_view kFatal = "fatal: ";
    std::string_view line = err.substr(0, err.find('\n'));
    for (size_t at = 0; at < err.size();) {
        const size_t end = std::min(err.find('\n', at), err.size());
        if (err.substr(at, end - at).starts_with(kFatal)) {
            line = err.substr(at + kFatal.size(), end - at - kFatal.size());
            break;
        }
        at = end + 1;
    }
    return sys::clean_platform_text(sys::trim(line));
}

// Deploying a plain folder, or from a machine without git, is ordinary:
// only a repository that refused the file, or that git refuses to work in
// (another user's), is worth a word.
void report_failed_add(const std::filesystem::path& dir, const proc::Outcome& add) {
    if (!add.started) {
        if (add.error_number != ENOENT) warn_commit("add");
        return;
    }
    // git's words decide, so they must be its own untranslated ones.
    proc::Outcome inside = git(dir, {"rev-parse", "--is-inside-work-tree"}, Streams::Captured, {{"LC_ALL", "C"}});
    if (inside.succeeded()) {
        if (sys::trim(inside.out) == "true") warn_commit("add");
        return;
    }
    if (inside.started && !inside.cut_short() && inside.err.find("not a git repository") == std::string::npos)
        warn_commit("add", git_reason(inside.err));
}

std::string literal_pathspec(const std::filesystem::path& path) { return ":(literal)" + path.string(); }

// Why the index does not hold `target` as it is written, if it does not:
// git passes over a file inside a nested repository, or one it was told is
// unchanged, without a word and with exit 0.
std::optional<std::string> not_taken(const std::filesystem::path& dir, const std::filesystem::path& target) {
    const proc::Outcome entry = git(dir, {"ls-files", "--stage", "--", literal_pathspec(target)});
    // "<mode> <object> <stage>\t<path>"
    std::string staged;
    if (entry.succeeded()) {
        const std::string_view line = entry.out;
        const size_t from = line.find(' ');
        const size_t to = from == std::string_view::npos ? from : line.find(' ', from + 1);
        if (to != std::string_view::npos) staged = line.substr(from + 1, to - from - 1);
    }
    std::string shown = "`";
    shown += sys::clean_platform_text(sys::lossy_utf8(target.string()));
    shown += "`";
    if (staged.empty()) return shown + " is not part of this repository";
    const proc::Outcome written = git(dir, {"hash-object", "--", target.string()});
    if (written.succeeded() && sys::trim(written.out) == staged) return std::nullopt;
    return shown + " was not staged";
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
    // When olvy.toml is a link, the file it leads to is what a rewrite changed.
    const std::optional<std::filesystem::path> target =
        project_toml::link_target_within_folder(source_dir / kProjectFile);
    std::vector<std::string> paths = {kProjectFile};
    if (target) paths.push_back(literal_pathspec(*target));
    auto with_paths = [&](std::vector<std::string> args) {
        args.insert(args.end(), paths.begin(), paths.end());
        return args;
    };
    proc::Outcome add = git(source_dir, with_paths({"add"}));
    if (!add.succeeded()) {
        report_failed_add(source_dir, add);
        return;
    }
    if (target) {
        if (std::optional<std::string> why = not_taken(source_dir, *target)) {
            warn_commit("add", *why);
            return;
        }
    }
    // The pathspec keeps the operator's other staged work out of the test
    // and out of the commit.
    if (git(source_dir, with_paths({"diff", "--cached", "--quiet", "--"}), Streams::Inherited).succeeded()) return;
    if (!git(source_dir, with_paths({"commit", "-m", "chore: add olvy.toml", "--"})).succeeded()) {
        warn_commit("commit");
        return;
    }
    if (!git(source_dir, {"push"}).succeeded())
        sys::write_stderr("warning: could not push the olvy.toml commit (`git push` failed); run `git push` yourself\n");
}

}  // namespace cli::commands::ship
