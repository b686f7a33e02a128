/*
 * Sets up a signed-in test: a token issued by the simulated server goes into the sandbox's
 * configuration, and the program then starts in an empty working folder.
 */
#include "signed_in.hpp"

namespace testsupport {

// Relies on sim being declared before token, so that it is already constructed here.
SignedIn::SignedIn(const std::string& profile_extra) : token(sim.issue_access_token()) {
    write_profile(profile_extra);
}

void SignedIn::write_profile(const std::string& extra, const std::optional<std::string>& stored_token) {
    // `extra` goes last because its lines must follow the [profiles.default] heading to belong to
    // it.
    sandbox.write_cli_toml("active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + sim.base_url() +
                           "\"\naccess_token = \"" + stored_token.value_or(token) + "\"\n" + extra);
}

RunResult SignedIn::run(const std::vector<std::string>& args, RunOptions options) const {
    if (!options.cwd) options.cwd = workdir.path();
    return sandbox.run(args, std::move(options));
}

std::unique_ptr<PtySession> SignedIn::start(const std::vector<std::string>& args) const {
    PtyOptions options;
    options.cwd = workdir.path();
    return std::make_unique<PtySession>(sandbox, olvy_binary(), args, std::move(options));
}

std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "] ";
    return out;
}

}  // namespace testsupport
