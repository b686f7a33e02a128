/*
 * Redirects this process's home, configuration and PATH into a sandbox through ScopedEnv, and
 * clears token and proxy variables.
 */
#include "in_process_sandbox.hpp"

namespace fs = std::filesystem;

namespace testsupport {

InProcessSandbox::InProcessSandbox() {
    env_.set("HOME", sandbox_.home().string());
    env_.set("XDG_CONFIG_HOME", sandbox_.config_home().string());
    fs::create_directories(sandbox_.home() / "bin");
    env_.set("PATH", (sandbox_.home() / "bin").string());
    for (const char* v : {"OLVY_ACCESS_TOKEN", "OLVY_REFRESH_TOKEN", "http_proxy", "HTTP_PROXY", "https_proxy",
                          "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env_.unset(v);
    // The asterisk exempts all hosts for clients that honour this variable.
    env_.set("NO_PROXY", "*");
}

}  // namespace testsupport
