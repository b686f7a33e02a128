/*
 * Checks the numeric options first, then the settings of the chosen profile, and only then hands
 * out a state. The checks stop at the first failure. Defaults and trimmed copies serve the checks
 * alone: the state carries the arguments and configuration as they came in, so later readers must
 * apply both themselves.
 */
#include "state.hpp"

#include <optional>
#include <string_view>

#include "client.hpp"
#include "sys/text.hpp"
#include "sys/url.hpp"

namespace cli::state {

// Consulted only once the profile lookup has failed; these commands still have an existing profile
// checked.
bool runs_without_profile(const CommandGroup& command) {
    switch (command.id) {
        case GroupId::Whoami:
        case GroupId::Config: return true;
        case GroupId::Auth: {
            std::string sub = command.subcommand_name();
            return sub == "login" || sub == "whoami";
        }
        default: return false;
    }
}

Status validate_base_url(const std::string& url) {
    sys::url::Checked v = sys::url::check(url);
    // Messages quote this form, so that a user name or password in the URL is not printed.
    const std::string shown = client::without_userinfo(url);
    if (!v.error.empty()) return CliError(v.error).context("invalid API base URL `" + shown + "` in profile config");
    if (v.scheme != "http" && v.scheme != "https")
        return CliError("invalid API base URL scheme `" + v.scheme + "` for `" + shown + "` (expected http or https)");
    return ok();
}

Status validate_api_version(const std::string& version) {
    // Judges a trimmed copy: ` v1 ` passes, `v1/beta` does not.
    std::string t = sys::trim(version);
    if (t.empty()) return CliError("API version cannot be empty");
    if (t.find('/') != std::string::npos) return CliError("API version `" + t + "` cannot contain '/'");
    return ok();
}

Status validate_locale(const std::string& locale) {
    std::string t = sys::trim(locale);
    if (t.empty()) return CliError("locale cannot be empty");
    // Outer blanks are already gone, so only inner ones fail: `en US`.
    if (t.find_first_of(" \t\n\f\r") != std::string::npos)
        return CliError("locale `" + t + "` cannot contain whitespace");
    return ok();
}

CliResult<AppState> AppState::create(CliArgs args, config::CliConfig config) {
    if (args.timeout_secs == 0) return CliError("`--timeout` must be >= 1 second");
    if (args.retries > 10) return CliError("`--retries` cannot exceed 10");

    // The local database and studio commands never use the configuration.
    if (args.command.id == GroupId::Db || args.command.id == GroupId::Studio)
        return AppState{std::move(args), std::move(config)};

    std::string name = config.resolve_profile_name(args.profile);
    auto it = config.profiles.find(name);
    if (it == config.profiles.end()) {
        if (runs_without_profile(args.command)) return AppState{std::move(args), std::move(config)};
        return CliError("profile `" + name + "` not found; run `olvy config profile use " + name +
                        "` or `olvy auth login` first");
    }
    // A reference into `config`, so `config` must not be moved before the last use of `p`.
    const config::ProfileConfig& p = it->second;
    OLVY_TRY(validate_base_url(p.api_base_url.value_or(kDefaultApiBaseUrl)));
    OLVY_TRY(validate_api_version(p.api_version.value_or(kDefaultApiVersion)));
    // The option wins over the profile, whose own locale then goes unchecked.
    std::string locale = args.locale ? *args.locale : p.locale.value_or(kDefaultLocale);
    OLVY_TRY(validate_locale(locale));
    return AppState{std::move(args), std::move(config)};
}

}  // namespace cli::state
