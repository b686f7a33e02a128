// Real git repositories for tests, in a temporary folder T that nothing of
// the developer's reaches: HOME=T/home, a global configuration of our own at
// T/gitconfig, no system configuration, and no repository search above T.
// The fixture's own git commands and the code under test must see the same
// variables: apply() them to this process (in-process tests) or to the
// options of a child run (end-to-end tests).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run.hpp"
#include "scoped_env.hpp"

namespace testsupport {

struct GitResult {
    int exit_code = -1;  // -1 when git could not be run
    std::string out;
    std::string err;
};

class GitWorld {
public:
    // Writes T/gitconfig (user.name, user.email, init.defaultBranch=main)
    // and creates T/home; no repository yet.
    GitWorld();
    GitWorld(const GitWorld&) = delete;
    GitWorld& operator=(const GitWorld&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path remote() const { return root_ / "remote.git"; }
    std::filesystem::path src() const { return root_ / "src"; }

    // Variables to set (a value) or remove (nullopt) for every git run.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment() const;
    void apply(ScopedEnv& env) const;
    void apply(RunOptions& options) const;

    // `git -C dir args...` with the world's environment, output captured.
    GitResult git(const std::filesystem::path& dir, const std::vector<std::string>& args) const;
    // The same, failing the current test when git does not exit 0; gives
    // the standard output.
    std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args) const;

    // A bare remote at remote() and a clone at src() holding one commit
    // (README) pushed with `git push -u origin main`.
    void clone_with_one_commit() const;

    // An executable hook script (body after "#!/bin/sh") in a repository's
    // hooks folder: `git_dir` is a bare repository or a clone's ".git".
    static void add_hook(const std::filesystem::path& git_dir, const std::string& name, const std::string& body);

    // Commit ids of a ref, newest first (`git rev-list`); empty when none.
    std::vector<std::string> commits(const std::filesystem::path& dir, const std::string& ref) const;

private:
    TempDir dir_;
    std::filesystem::path root_;
};

}  // namespace testsupport
