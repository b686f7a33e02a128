/*
 * Declares the options of `ship` and turns the parsed matches into a ShipCommand. declaration()
 * and read() are tied together only by the option spellings, so a name changed in one must be
 * changed in the other. The text options may be absent, while the three second counts carry
 * defaults and must be present.
 */
#include "commands/ship/types.hpp"

#include <utility>

namespace cli::commands::ship {

namespace {

decl::OptionDecl text_option(const char* name, const char* value_name, const char* help) {
    return decl::value_option(name, value_name, decl::ValueKind::Text, help);
}

// The fallback is written as text, the way a user would type it.
decl::OptionDecl seconds_option(const char* name, const char* value_name, const char* fallback, const char* help) {
    decl::OptionDecl o = decl::value_option(name, value_name, decl::ValueKind::U64, help);
    o.default_value = fallback;
    return o;
}

// A path may hold any bytes, so it is not held to UTF-8.
decl::OptionDecl source_path_option() {
    decl::OptionDecl o =
        text_option("--source-path", "SOURCE_PATH", "Source directory to build/deploy (default: current directory)");
    o.require_utf8 = false;
    return o;
}

// The defaults make these present after every successful parse; a record read
// from hand-made matches still says which one is missing.
CliResult<std::uint64_t> required_u64(const decl::Matches& m, const char* option, const char* id) {
    // This tests presence, not value: a given 0 is returned as 0, which the timeouts need because
    // it means no limit.
    if (auto v = m.u64(option)) return *v;
    return decl::missing_argument(id);
}

}  // namespace

// The defaults "3", "0" and "0" repeat the initial values in ShipCommand; change both together.
decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.options = {
        text_option("--app", "APP", "Application ID (falls back to olvy.toml when present)"),
        source_path_option(),
        text_option("--git-sha", "GIT_SHA", "Git SHA to attach to build/deploy metadata"),
        text_option("--environment", "ENVIRONMENT", "Target environment (dev/staging/prod)"),
        seconds_option("--poll-secs", "POLL_SECS", "3", "Polling interval in seconds"),
        seconds_option("--build-timeout-secs", "BUILD_TIMEOUT_SECS", "0",
                       "Build wait timeout in seconds (0 = no timeout)"),
        seconds_option("--deploy-wait-timeout-secs", "DEPLOY_WAIT_TIMEOUT_SECS", "0",
                       "Deploy wait timeout in seconds (0 = no timeout)"),
    };
    return d;
}

CliResult<ShipCommand> read(const decl::Matches& group) {
    ShipCommand c;
    // Absent options stay empty in the record; the fallbacks named in the help texts are not
    // applied here.
    c.app = group.text("--app");
    c.source_path = group.text("--source-path");
    c.git_sha = group.text("--git-sha");
    c.environment = group.text("--environment");
    // The first missing count ends the read with its error.
    OLVY_TRY_ASSIGN(c.poll_secs, required_u64(group, "--poll-secs", "poll_secs"));
    OLVY_TRY_ASSIGN(c.build_timeout_secs, required_u64(group, "--build-timeout-secs", "build_timeout_secs"));
    OLVY_TRY_ASSIGN(c.deploy_wait_timeout_secs,
                    required_u64(group, "--deploy-wait-timeout-secs", "deploy_wait_timeout_secs"));
    return c;
}

}  // namespace cli::commands::ship
