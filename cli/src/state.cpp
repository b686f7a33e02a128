#include "state.hpp"

#include <curl/curl.h>

#include "sys/text.hpp"

namespace cli::state {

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

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// The scheme by URL syntax: ALPHA *(ALPHA / DIGIT / "+" / "-" / ".") ":".
std::optional<std::string> scheme_of(const std::string& s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':') return sys::ascii_lower(s.substr(0, i));
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Status validate_base_url(const std::string& url) {
    // Leading and trailing C0 controls and spaces are stripped, tabs and line
    // breaks removed, as browsers do before parsing.
    size_t b = 0, e = url.size();
    while (b < e && is_c0_or_space(static_cast<unsigned char>(url[b]))) ++b;
    while (e > b && is_c0_or_space(static_cast<unsigned char>(url[e - 1]))) --e;
    std::string cleaned;
    for (size_t i = b; i < e; ++i)
        if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') cleaned += url[i];

    const std::string invalid = "invalid API base URL `" + url + "` in profile config";
    auto scheme = scheme_of(cleaned);
    if (!scheme) return CliError("relative URL without a base").context(invalid);
    if (*scheme != "http" && *scheme != "https")
        return CliError("invalid API base URL scheme `" + *scheme + "` for `" + url + "` (expected http or https)");

    CURLU* h = curl_url();
    if (!h) return CliError("out of memory").context(invalid);
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string why;
    if (rc != CURLUE_OK) {
        why = curl_url_strerror(rc);
    } else {
        char* host = nullptr;
        if (curl_url_get(h, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) why = "empty host";
        curl_free(host);
    }
    curl_url_cleanup(h);
    if (!why.empty()) return CliError(sys::ascii_lower(why)).context(invalid);
    return ok();
}

Status validate_api_version(const std::string& version) {
    std::string t = sys::trim(version);
    if (t.empty()) return CliError("API version cannot be empty");
    if (t.find('/') != std::string::npos) return CliError("API version `" + t + "` cannot contain '/'");
    return ok();
}

Status validate_locale(const std::string& locale) {
    std::string t = sys::trim(locale);
    if (t.empty()) return CliError("locale cannot be empty");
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
    const config::ProfileConfig& p = it->second;
    OLVY_TRY(validate_base_url(p.api_base_url.value_or(kDefaultApiBaseUrl)));
    OLVY_TRY(validate_api_version(p.api_version.value_or(kDefaultApiVersion)));
    std::string locale = args.locale ? *args.locale : p.locale.value_or(kDefaultLocale);
    OLVY_TRY(validate_locale(locale));
    return AppState{std::move(args), std::move(config)};
}

}  // namespace cli::state
