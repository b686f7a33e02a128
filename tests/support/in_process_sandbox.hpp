// A sandbox made this process's own environment, for tests that call the
// program's code in-process: HOME and XDG_CONFIG_HOME in the sandbox, a PATH
// of an empty folder (no credential-store tool can be found), no token in the
// environment and nothing through a proxy. Every variable it touched, later
// ones too, is put back when it ends.
#pragma once

#include <filesystem>
#include <string>

#include "run.hpp"
#include "scoped_env.hpp"

namespace testsupport {

class InProcessSandbox {
public:
    InProcessSandbox();

    const Sandbox& sandbox() const { return sandbox_; }
    std::filesystem::path cli_toml() const { return sandbox_.cli_toml(); }

    void set(const std::string& name, const std::string& value) { env_.set(name, value); }
    void unset(const std::string& name) { env_.unset(name); }

private:
    Sandbox sandbox_;
    ScopedEnv env_;
};

}  // namespace testsupport
