// Session checks made before any command runs.
#include <gtest/gtest.h>

#include "parsed_args.hpp"
#include "state.hpp"

namespace {

using cli::state::AppState;
using testsupport::parsed_args;

// Gives the whole error chain of AppState::create, or an empty string when it succeeds, so a case
// can write either outcome as one expected string. The tests build a configuration in memory and a
// parsed record, change single fields of them, and compare what comes back here. Expected failures
// must have a text, since an empty one reads as success.
std::string error_of(const cli::CliArgs& args, const cli::config::CliConfig& cfg) {
    auto r = AppState::create(args, cfg);
    return r ? std::string() : r.error().chain();
}

// `config show` runs without a profile, so with an empty configuration only the numeric limits can
// fail in the first half. The second half uses commands that need a profile.
TEST(SessionState, OrderOfChecks) {
    cli::config::CliConfig none;
    auto a = parsed_args({"config", "show"});
    // Set on the record after parsing, so the limit is met in create itself and not in the parser.
    a.timeout_secs = 0;
    EXPECT_EQ(error_of(a, none), "`--timeout` must be >= 1 second");
    a.timeout_secs = 1;
    a.retries = 11;
    EXPECT_EQ(error_of(a, none), "`--retries` cannot exceed 10");
    // The limits are inclusive: 1 second and 10 retries both pass, where 0 and 11 were refused.
    a.retries = 10;
    EXPECT_EQ(error_of(a, none), "");

    // With neither an option nor an active profile, the name looked up is `default`, and it must
    // exist like any other.
    auto apps = parsed_args({"apps", "list"});
    EXPECT_EQ(error_of(apps, none),
              "profile `default` not found; run `olvy config profile use default` or `olvy auth login` first");
    cli::config::CliConfig with_active;
    with_active.active_profile = "main";
    with_active.profiles["main"] = {};
    auto checks = parsed_args({"checks"});
    // The option wins over the active profile. `main` exists here, but create does not fall back
    // to it when `other` is missing.
    checks.profile = "other";
    EXPECT_EQ(error_of(checks, with_active),
              "profile `other` not found; run `olvy config profile use other` or `olvy auth login` first");
}

// Whether a command is exempt depends on its subcommand and not just on its group: `auth login`
// and `auth whoami` pass with an empty configuration, while `auth logout` needs the profile.
TEST(SessionState, CommandsThatRunWithoutTheirProfile) {
    cli::config::CliConfig none;
    struct Case {
        std::vector<std::string> argv;
        // True when create must succeed although no profile exists.
        bool exempt;
    } cases[] = {
        {{"auth", "login"}, true},   {{"auth", "whoami"}, true},
        {{"auth", "logout"}, false}, {{"whoami"}, true},
        {{"config", "show"}, true},  {{"config", "profile", "list"}, true},
        {{"checks"}, false},         {{"workspace", "list"}, false},
        // The local database and studio commands never use the configuration.
        {{"db", "detect"}, true},    {{"studio", "up"}, true},
    };
    for (const auto& c : cases) {
        auto a = parsed_args(c.argv);
        a.locale = "  ";  // not checked when the profile is missing
        // Just the presence of an error is compared. For an exempt row this also shows that the
        // blank locale set above was let through.
        EXPECT_EQ(error_of(a, none).empty(), c.exempt) << testing::PrintToString(c.argv);
    }
    // db and studio skip the profile checks even when --profile names nothing.
    auto db = parsed_args({"db", "detect"});
    // Two things are wrong at once: the option names a profile that does not exist, and `default`
    // holds a base URL without a scheme. A command that reads its profile would be stopped by
    // either.
    db.profile = "-x";
    cli::config::CliConfig broken;
    broken.profiles["default"].api_base_url = "nope";
    EXPECT_EQ(error_of(db, broken), "");
}

// Values are trimmed before they are judged and quoted: " v2 " passes, "  " counts as empty, and "
// fr CA " is reported as `fr CA`. In `localhost:8080` the part before the colon parses as a
// scheme, so the error names the scheme `localhost` and not a missing one.
TEST(SessionState, ProfileValues) {
    struct Case {
        std::optional<std::string> base, version, profile_locale, arg_locale;
        // The start of the expected chain; empty means accepted. Rows ending in "config: " leave
        // the parser's reason open, which the next test compares in full.
        std::string error;
    } cases[] = {
        {{}, {}, {}, {}, ""},
        {"api.example.com", {}, {}, {}, "invalid API base URL `api.example.com` in profile config: "},
        {"ftp://files.example.com", {}, {}, {}, "invalid API base URL scheme `ftp` for `ftp://files.example.com` (expected http or https)"},
        {"localhost:8080", {}, {}, {}, "invalid API base URL scheme `localhost` for `localhost:8080` (expected http or https)"},
        {"HTTPS://API.Example.COM/v1", {}, {}, {}, ""},
        {"http://127.0.0.1:9/", {}, {}, {}, ""},
        {"http://", {}, {}, {}, "invalid API base URL `http://` in profile config: "},
        {{}, "  ", {}, {}, "API version cannot be empty"},
        {{}, "v1/x", {}, {}, "API version `v1/x` cannot contain '/'"},
        {{}, " v2 ", {}, {}, ""},
        {{}, {}, {}, "  ", "locale cannot be empty"},
        {{}, {}, {}, " fr CA ", "locale `fr CA` cannot contain whitespace"},
        {{}, {}, "fr\tCA", {}, "locale `fr\tCA` cannot contain whitespace"},
        {{}, {}, "bad locale", " en-GB ", ""},  // the option wins over the profile
        {{}, {}, {}, "fr\x0B" "CA", ""},          // a vertical tab inside passes
    };
    for (const auto& c : cases) {
        cli::config::CliConfig cfg;
        // Indexing creates the entry. Without it, each row would stop at the missing profile
        // before its values were looked at.
        auto& p = cfg.profiles["default"];
        p.api_base_url = c.base;
        p.api_version = c.version;
        p.locale = c.profile_locale;
        // `checks` needs a profile, and with no option and no active profile it takes `default`,
        // the one just filled.
        auto a = parsed_args({"checks"});
        a.locale = c.arg_locale;
        std::string err = error_of(a, cfg);
        if (c.error.empty()) {
            EXPECT_EQ(err, "") << c.base.value_or("-");
        } else {
            // rfind from position 0 can match only at the start, so it gives 0 for a matching
            // prefix and npos otherwise.
            EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        }
    }
}

// The WHATWG rules decide what parses: slashes after a special scheme are
// optional, paths never fail, hosts and ports are checked closely.
TEST(SessionState, BaseUrlFollowsTheWhatwgRules) {
    struct Case {
        std::string url;
        std::string error;  // whole chain; empty: accepted
    } cases[] = {
        {"http:api.example.com", ""},
        {"https:\\\\api.example.com\\v1", ""},
        {"http://api.example.com/a path/", ""},
        {"http://user:pw@[::ffff:127.0.0.1]:8080", ""},
        {"http://0x7f.1/", ""},
        {"http://example.com:/", ""},
        {"\t https://api.example.com \n", ""},
        {"https://h\u00e9llo.example", ""},
        {"http://", "invalid API base URL `http://` in profile config: empty host"},
        {"https://user@/x", "invalid API base URL `https:///x` in profile config: empty host"},
        {"https://:443", "invalid API base URL `https://:443` in profile config: empty host"},
        {"http://a:65536", "invalid API base URL `http://a:65536` in profile config: invalid port number"},
        {"http://a:8o", "invalid API base URL `http://a:8o` in profile config: invalid port number"},
        {"http://1.2.3.4.5", "invalid API base URL `http://1.2.3.4.5` in profile config: invalid IPv4 address"},
        {"http://256.0.0.1", "invalid API base URL `http://256.0.0.1` in profile config: invalid IPv4 address"},
        {"http://api.09", "invalid API base URL `http://api.09` in profile config: invalid IPv4 address"},
        {"http://[::1", "invalid API base URL `http://[::1` in profile config: invalid IPv6 address"},
        {"http://[1::2::3]", "invalid API base URL `http://[1::2::3]` in profile config: invalid IPv6 address"},
        {"http://a b.com", "invalid API base URL `http://a b.com` in profile config: invalid domain character"},
        {"http://a%zz.com", "invalid API base URL `http://a%zz.com` in profile config: invalid domain character"},
        {"http://a%20b.com", "invalid API base URL `http://a%20b.com` in profile config: invalid domain character"},
        {"1http://x", "invalid API base URL `1http://x` in profile config: relative URL without a base"},
        {"//api.example.com", "invalid API base URL `//api.example.com` in profile config: relative URL without a base"},
        // A special scheme's host is checked before its scheme is refused.
        {"ftp://", "invalid API base URL `ftp://` in profile config: empty host"},
        {"ws://a:99999", "invalid API base URL `ws://a:99999` in profile config: invalid port number"},
        {"wss://api.example.com", "invalid API base URL scheme `wss` for `wss://api.example.com` (expected http or https)"},
        {"Mailto:ops@example.com", "invalid API base URL scheme `mailto` for `Mailto:ops@example.com` (expected http or https)"},
    };
    for (const auto& c : cases) {
        // Called directly, with no profile or arguments around it, so each row depends on the URL
        // alone.
        auto r = cli::state::validate_base_url(c.url);
        EXPECT_EQ(r ? std::string() : r.error().chain(), c.error) << c.url;
    }
}

}  // namespace
