/*
 * Builds a closed-off git setting under one temporary root and runs git in it. environment() is
 * the single list of variables, which git() and both apply() overloads use, so fixture commands
 * and tested code agree. git() reports a failure in its result, while git_ok() turns it into a
 * test failure.
 */
#include "git_repo.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "sys/process.hpp"

namespace testsupport {

namespace fs = std::filesystem;

// Resolves symlinks, so that root_ and the paths built from it are in canonical form. dir_ is
// declared before root_ and so exists by now.
GitWorld::GitWorld() : root_(fs::canonical(dir_.path())) {
    fs::create_directories(root_ / "home");
    write_file(root_ / "gitconfig",
               "[user]\n\tname = Olvy Test\n\temail = test@olvy.example\n[init]\n\tdefaultBranch = main\n");
}

std::vector<std::pair<std::string, std::optional<std::string>>> GitWorld::environment() const {
    return {
        {"HOME", (root_ / "home").string()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string()},
        {"GIT_CEILING_DIRECTORIES", root_.string()},
        // A test started from inside a git hook must not act on that repository.
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
    };
}

void GitWorld::apply(ScopedEnv& env) const {
    for (const auto& [name, value] : environment()) {
        if (value)
            env.set(name, *value);
        else
            env.unset(name);
    }
}

void GitWorld::apply(RunOptions& options) const {
    for (const auto& [name, value] : environment()) {
        if (value)
            options.env[name] = *value;
        else
            options.unset_env.push_back(name);
    }
}

GitResult GitWorld::git(const fs::path& dir, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    cli::sys::process::Options options;
    options.env = environment();
    auto o = cli::sys::process::run("git", argv, options);
    GitResult r;
    // A git that never started gives -1 and the reason in err, so callers check one code for both
    // kinds of failure.
    r.exit_code = o.started ? o.exit_code : -1;
    r.out = o.out;
    r.err = o.started ? o.err : o.error_text;
    return r;
}

std::string GitWorld::git_ok(const fs::path& dir, const std::vector<std::string>& args) const {
    GitResult r = git(dir, args);
    std::string line;
    for (const auto& a : args) line += " " + a;
    // EXPECT_EQ does not stop the test: the caller goes on with whatever output there was. For
    // {"add", "README"} the message starts with "git add README in".
    EXPECT_EQ(r.exit_code, 0) << "git" << line << " in " << dir << ": " << r.err;
    return r.out;
}

// The order matters: the clone needs the bare remote, and the push needs the commit. The branch is
// called main because of init.defaultBranch in the gitconfig.
void GitWorld::clone_with_one_commit() const {
    git_ok(root_, {"init", "--bare", "-q", remote().string()});
    git_ok(root_, {"clone", "-q", remote().string(), src().string()});
    write_file(src() / "README", "hello\n");
    git_ok(src(), {"add", "README"});
    git_ok(src(), {"commit", "-q", "-m", "first"});
    git_ok(src(), {"push", "-q", "-u", "origin", "main"});
}

void GitWorld::add_hook(const fs::path& git_dir, const std::string& name, const std::string& body) {
    fs::path hook = git_dir / "hooks" / name;
    fs::create_directories(hook.parent_path());
    write_file(hook, "#!/bin/sh\n" + body);
    // Git skips a hook that is not executable.
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> GitWorld::commits(const fs::path& dir, const std::string& ref) const {
    GitResult r = git(dir, {"rev-list", ref});
    std::vector<std::string> ids;
    // An unknown ref, or a branch without commits, makes rev-list fail and gives an empty list.
    if (r.exit_code != 0) return ids;
    std::istringstream lines(r.out);
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

}  // namespace testsupport
