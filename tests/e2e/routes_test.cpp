// The routes commands through the real binary: the command line and its
// usage errors, help, the request each subcommand sends (path, token,
// workspace header, exact body), what it prints, the order in which missing
// values, policy errors and confirmations are met, prompts on a console, and
// the stand-in's own routes reflecting what was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "sent_request.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using namespace std::chrono_literals;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

// Standard error of a refused request after "error: ", up to the place where the permission goes.
// The "no" in it is the message the tests pass to error_answer; a test adds the permission name
// and the final newline.
const std::string kRefused =
    "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions (status 403, "
    "service unknown, code forbidden): no\nrequired permission: ";
// Bare message: the tests that use it add "error: " and the newline.
const std::string kNoWorkspace = "workspace id is required; provide --workspace or set `workspace` in olvy.toml";
// What follows the message of a usage error. Errors about values found missing after parsing end
// without it, as MissingValuesOffAConsole shows by comparing the whole text.
const std::string kUsageTail = "\n\nFor more information, try '--help'.\n";

// The shortest upsert that passes without a prompt: route id, app id, upstream URL and one
// hostname. Tests append options to it, so a further --hostname adds a second host, while a
// further --route-id is a repeated single option and an error.
const std::vector<std::string> kUpsert = {"routes",         "upsert",     "--route-id",        "r1", "--app-id",
                                          "web",            "--upstream-url", "http://up.example", "--hostname",
                                          "a.example"};

// The upsert body of kUpsert in workspace ws_1 with the policy keys given.
std::string upsert_body(const std::string& policies_json = "{}", const std::string& workspace = "ws_1") {
    // The body names every key even when its option was not given: such a key is null and not left
    // out. upsert_body() with no arguments is thus what kUpsert alone must send.
    cli::JsonValue body = {{"app_id", "web"},           {"domain_policy", nullptr},    {"expected_version", nullptr},
                           {"hostnames", {"a.example"}}, {"idempotency_key", nullptr}, {"middleware_policy", nullptr},
                           {"route_id", "r1"},          {"routing_policy", nullptr},   {"security_headers", nullptr},
                           {"strip_prefix", nullptr},   {"tls_policy", nullptr},       {"upstream_url", "http://up.example"},
                           {"workspace_id", workspace}};
    const cli::JsonValue changed = cli::JsonValue::parse(policies_json);
    // A key given here replaces the whole value and is not merged into it. A test that adds a
    // hostname must therefore repeat the first one, as in "hostnames":["a.example"," b.example "].
    for (const auto& [key, value] : changed.items()) body[key] = value;
    return body.dump();
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    // args is a copy, so the shared kUpsert stays as it is. Order is kept, which lets the helper
    // serve both ends of a command line: with(kUpsert, {...}) appends subcommand options, and
    // with({"--retries", "1"}, kUpsert) puts a global option in front.
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Fixture with workspace ws_1 in the profile. Bodies that carry a workspace_id take it from there,
// while no workspace header is expected unless a test supplies the workspace in another way. Tests
// run the binary with run() or, where prompts matter, on a terminal with start().
class Routes : public SignedIn {
protected:
    Routes() : SignedIn("workspace = \"ws_1\"\n") {}

    // Every request, in order, carrying the issued token (or `bearer`); a
    // workspace header only where the record names one.
    void expect_sent(const std::vector<SentRequest>& expected, const std::string& label,
                     const std::optional<std::string>& bearer = std::nullopt) {
        // The qualifier is needed because this member hides the free function of the same name.
        // The absent optional for x-workspace-id stands for "this header must not be sent"; a
        // record that lists the header itself sets another expectation for its own request.
        testsupport::expect_sent(sim, expected, label,
                                 {{"authorization", "Bearer " + bearer.value_or(token)}, {"x-workspace-id", std::nullopt}});
    }
};

// Builds the expected record from the part of the path after /v1/routes/, so post("history/query",
// body) means POST /v1/routes/history/query. It names no headers, which leaves the defaults of
// expect_sent in force.
SentRequest post(const std::string& path, const std::string& body) { return {"POST", "/v1/routes/" + path, body}; }

// ---------------------------------------------------------------- the command line

TEST_F(Routes, UsageErrorsSendNothing) {
    // The rows hold fragments because many of the messages are long; ExactUsageErrorTexts compares
    // some in full. Among the literals below, "stri\xFF" and "ct" are kept apart on purpose: a hex
    // escape takes all the hex digits that follow, so a joined "\xFFct" would swallow the c.
    struct Row {
        std::vector<std::string> args;
        std::string err_part;  // found in standard error
    };
    // The large numbers are each one past a limit: 65536 for 16 bits, 4294967296 for 32 bits,
    // 9223372036854775808 for signed and 18446744073709551616 for unsigned 64 bits. How a negative
    // value is written matters too. As a word of its own, "-1" is not accepted as the option's
    // value, so those rows look only for the option name; joined as "=-1" it reaches the number
    // check and gets the range message.
    const std::vector<Row> rows = {
        {{"routes"}, "Usage: olvy routes [OPTIONS] <COMMAND>"},
        {{"routes", "upsrt"}, "tip: a similar subcommand exists: 'upsert'"},
        // Integers: range, sign and form.
        {with(kUpsert, {"--security-redirect-status-code", "65536"}), "(expected an integer from 0 to 65535)"},
        {with(kUpsert, {"--cors-preflight-status-code", "-1"}), "--cors-preflight-status-code"},
        {with(kUpsert, {"--cors-max-age-secs", "4294967296"}), "(expected an integer from 0 to 4294967295)"},
        {with(kUpsert, {"--routing-retry-attempts=-1"}), "(expected an integer from 0 to 4294967295)"},
        {with(kUpsert, {"--routing-retry-backoff-ms", "1.5"}), "(expected a signed 64-bit integer)"},
        {with(kUpsert, {"--security-hsts-max-age-secs=9223372036854775808"}), "(expected a signed 64-bit integer)"},
        {with(kUpsert, {"--expected-version", "9223372036854775808"}), "(expected a signed 64-bit integer)"},
        {with(kUpsert, {"--expected-version", "-3"}), "--expected-version"},
        {{"routes", "list", "--limit", "18446744073709551616"}, "(expected an integer from 0 to 18446744073709551615)"},
        {{"routes", "list", "--limit=-1"}, "(expected an integer from 0 to 18446744073709551615)"},
        {{"routes", "history-query", "--offset", "1.5"}, "(expected an integer from 0 to 18446744073709551615)"},
        // True or false, nothing else, never left out.
        {with(kUpsert, {"--cors-preflight-enabled", "yes"}), "(possible values: true, false)"},
        {with(kUpsert, {"--cors-preflight-no-store", "TRUE"}), "(possible values: true, false)"},
        {with(kUpsert, {"--cors-preflight-enabled"}),
         "a value is required for '--cors-preflight-enabled <CORS_PREFLIGHT_ENABLED>' but none was supplied"},
        // A switch takes no value at all.
        {with(kUpsert, {"--allow-wildcard-hostnames=true"}), "error: the flag '--allow-wildcard-hostnames' takes no value"},
        {with(kUpsert, {"--cors-allow-credentials=false"}), "error: the flag '--cors-allow-credentials' takes no value"},
        // Single options and switches once only, even with the same value.
        {with(kUpsert, {"--tls-mode", "strict", "--tls-mode=strict"}),
         "error: the argument '--tls-mode <MODE>' cannot be used multiple times"},
        {with(kUpsert, {"--allow-wildcard-hostnames", "--allow-wildcard-hostnames"}),
         "error: the argument '--allow-wildcard-hostnames' cannot be used multiple times"},
        {with(kUpsert, {"--route-id", "r2"}), "error: the argument '--route-id <ROUTE_ID>' cannot be used multiple times"},
        // Options belong to their own subcommand.
        {{"--yes", "routes", "delete", "--route-id", "r1", "--tls-mode", "strict"},
         "The following arguments were not expected: --tls-mode strict"},
        {{"routes", "list", "--route-id", "r1"}, "The following arguments were not expected: --route-id r1"},
        {{"routes", "apply-errors", "--offset", "1"}, "The following arguments were not expected: --offset 1"},
        {{"routes", "effective-config", "--limit", "1"}, "The following arguments were not expected: --limit 1"},
        {{"routes", "--route-id", "r1", "status"}, "--route-id"},
        // A near miss is pointed at the declared option.
        {with(kUpsert, {"--tls-mod", "strict"}), "\n\n  tip: a similar argument exists: '--tls-mode'"},
        {{"routes", "list", "--limt", "5"}, "\n\n  tip: a similar argument exists: '--limit'"},
        // Text must be UTF-8.
        {with(kUpsert, {"--tls-mode", "stri\xFF" "ct"}),
         "error: --tls-mode: invalid value 'stri\xEF\xBF\xBD" "ct' (the value is not valid UTF-8)"},
        {with(kUpsert, {"--cors-allow-origin=\xC3("}), "(the value is not valid UTF-8)"},
        {{"routes", "status", "--route-id", "r\x80"}, "(the value is not valid UTF-8)"},
    };
    // Usage errors end with 2 and leave standard output empty, so a script that reads the output
    // never takes an error for a result. describe() names the failing row in the message.
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 2) << describe(row.args) << r.err;
        EXPECT_EQ(r.out, "") << describe(row.args);
        EXPECT_NE(r.err.find(row.err_part), std::string::npos) << describe(row.args) << "\n" << r.err;
    }
    // One check after the loop is enough, because not a single row may send a request.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Routes, ExactUsageErrorTexts) {
    // Here standard error is compared from its first to its last character, so an extra line or a
    // changed blank fails the test.
    struct Row {
        std::vector<std::string> args;
        // Everything that comes before kUsageTail. In the row with a suggestion that is more than
        // one line, since the tip belongs to it.
        std::string first_line;
    };
    const std::vector<Row> rows = {
        {with(kUpsert, {"--tls-mode", "a", "--tls-mode", "a"}),
         "error: the argument '--tls-mode <MODE>' cannot be used multiple times"},
        {with(kUpsert, {"--security-hsts-include-subdomains=true"}),
         "error: the flag '--security-hsts-include-subdomains' takes no value"},
        {with(kUpsert, {"--cors-preflight-enabled", "yes"}),
         "error: --cors-preflight-enabled: invalid value 'yes' (possible values: true, false)"},
        {{"routes", "upsert", "--routing-upstrem-target", "x"},
         "error: The following arguments were not expected: --routing-upstrem-target x\n\n"
         "  tip: a similar argument exists: '--routing-upstream-target'"},
    };
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 2) << describe(row.args);
        EXPECT_EQ(r.err, row.first_line + kUsageTail) << describe(row.args);
    }
    // A switch of another group is refused "=true" alike.
    RunResult yes = run({"--yes=true", "routes", "effective-config"});
    EXPECT_EQ(yes.err, "error: the flag '--yes' takes no value" + kUsageTail);
    // Covers the rows as well as the --yes run just above.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Routes, AcceptedValuesReachTheBody) {
    // Counterpart of the usage errors: the values at the edges of the ranges are accepted here and
    // must arrive in the JSON unchanged.
    struct Row {
        std::vector<std::string> extra;
        std::string policies;  // the keys that differ from the plain upsert body
    };
    // Numbers are sent by value and not as typed, so "+0204" becomes 204. Negative numbers are
    // accepted for the signed options when joined with "=", down to -9223372036854775808. An empty
    // --tls-mode is a value and gives "mode":"", not null, in both ways of writing it. A policy
    // object appears with just the keys that were given.
    const std::vector<Row> rows = {
        {{"--security-redirect-status-code", "0"}, R"({"security_headers":{"redirect_status_code":0}})"},
        {{"--security-redirect-status-code=65535"}, R"({"security_headers":{"redirect_status_code":65535}})"},
        {{"--cors-max-age-secs", "4294967295"}, R"({"middleware_policy":{"cors":{"max_age_secs":4294967295}}})"},
        {{"--cors-preflight-status-code", "+0204"}, R"({"middleware_policy":{"cors":{"preflight_status_code":204}}})"},
        {{"--routing-retry-backoff-ms=-3"}, R"({"routing_policy":{"retry_backoff_ms":-3}})"},
        {{"--security-hsts-max-age-secs=-9223372036854775808"},
         R"({"security_headers":{"hsts_max_age_secs":-9223372036854775808}})"},
        {{"--expected-version=-7"}, R"({"expected_version":-7})"},
        {{"--expected-version", "+7"}, R"({"expected_version":7})"},
        {{"--cors-preflight-enabled", "false"}, R"({"middleware_policy":{"cors":{"preflight_enabled":false}}})"},
        {{"--cors-preflight-require-origin=true"}, R"({"middleware_policy":{"cors":{"preflight_require_origin":true}}})"},
        {{"--tls-mode="}, R"({"tls_policy":{"mode":""}})"},
        {{"--tls-mode", ""}, R"({"tls_policy":{"mode":""}})"},
        // One item per occurrence, never split at commas.
        {{"--cors-allow-origin", "a,b"}, R"({"middleware_policy":{"cors":{"allow_origins":["a,b"]}}})"},
        {{"--cors-allow-origin", "a", "--cors-allow-origin", "b"},
         R"({"middleware_policy":{"cors":{"allow_origins":["a","b"]}}})"},
        // Hostnames go as typed and in order; the policy options mix with upsert's own.
        {{"--tls-mode", "strict", "--hostname", " b.example ", "--strip-prefix", " /api ", "--idempotency-key", ""},
         R"({"hostnames":["a.example"," b.example "],"strip_prefix":" /api ","idempotency_key":"",)"
         R"("tls_policy":{"mode":"strict"}})"},
        // A value that begins with "-" is accepted when joined.
        {{"--tls-cert-mode=-auto"}, R"({"tls_policy":{"cert_mode":"-auto"}})"},
    };
    for (const auto& row : rows) {
        // The comparison covers all recorded requests, so the record has to start empty for each
        // row.
        sim.clear_requests();
        // One answer per row. A scripted answer also keeps the simulator's own route table out of
        // this test; the RoutesWorld tests use that one.
        sim.script("POST", "/v1/routes/upsert", json_answer(200, "{}"));
        RunResult r = run(with(kUpsert, row.extra));
        EXPECT_EQ(r.exit_code, 0) << describe(row.extra) << r.err;
        expect_sent({post("upsert", upsert_body(row.policies))}, describe(row.extra));
    }
}

// The unsigned policy numbers take a sign either way: "-" and zeros is 0,
// anything below zero is out of range.
TEST_F(Routes, PolicyNumbersTakeMinusZero) {
    // Between them the rows cover the 16-bit and 32-bit options. The number of zeros after the
    // sign does not matter: "-000" is sent as 0, just like "-0".
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"--security-redirect-status-code=-0", R"({"security_headers":{"redirect_status_code":0}})"},
        {"--cors-max-age-secs=-0", R"({"middleware_policy":{"cors":{"max_age_secs":0}}})"},
        {"--cors-preflight-status-code=-000", R"({"middleware_policy":{"cors":{"preflight_status_code":0}}})"},
        {"--middleware-rate-limit-requests-per-minute=-0",
         R"({"middleware_policy":{"rate_limit_requests_per_minute":0}})"},
        {"--routing-retry-attempts=-00", R"({"routing_policy":{"retry_attempts":0}})"},
        {"--routing-max-consecutive-failures=-0", R"({"routing_policy":{"max_consecutive_failures":0}})"},
    };
    for (const auto& [option, policies] : accepted) {
        sim.clear_requests();
        sim.script("POST", "/v1/routes/upsert", json_answer(200, "{}"));
        RunResult r = run(with(kUpsert, {option}));
        EXPECT_EQ(r.exit_code, 0) << option << r.err;
        expect_sent({post("upsert", upsert_body(policies))}, option);
    }
    // The last accepted row has left its upsert in the record. It must go, or the check for an
    // empty record at the end would fail.
    sim.clear_requests();
    // Four ways to miss the rule: "-01" is minus one and below the range, "-" has no digits,
    // "-0x0" is not decimal, and "+-0" has two signs. The message is the ordinary range message in
    // each case.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"--cors-max-age-secs=-01", "(expected an integer from 0 to 4294967295)"},
        {"--security-redirect-status-code=-", "(expected an integer from 0 to 65535)"},
        {"--routing-max-consecutive-failures=-0x0", "(expected an integer from 0 to 4294967295)"},
        {"--cors-preflight-status-code=+-0", "(expected an integer from 0 to 65535)"},
    };
    for (const auto& [option, reason] : refused) {
        RunResult r = run(with(kUpsert, {option}));
        EXPECT_EQ(r.exit_code, 2) << option << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << option << "\n" << r.err;
    }
    EXPECT_TRUE(sim.requests().empty());
}

// "-0" is a number only for the route policy options: every other unsigned
// option of the tree refuses a "-".
TEST_F(Routes, MinusZeroIsRefusedOutsideThePolicyOptions) {
    // The values are joined with "=", since a separate "-0" could be taken for an option. In the
    // long rows the remaining options are filled in, so that the number is what the command line
    // is refused for.
    const std::vector<std::vector<std::string>> rows = {
        {"auth", "login", "--callback-port=-0"},
        {"db", "agent", "start", "--port=-0"},
        {"db", "agent", "run", "--host", "127.0.0.1", "--port=-0", "--token", "t", "--token-ttl", "0",
         "--started-at-epoch", "0"},
        {"logs", "--app-id", "shop-api", "--tail=-0"},
        {"secrets", "policy", "upsert", "--app-id", "a", "--secret-key", "K", "--max-versions=-0"},
        {"secrets", "policy", "upsert", "--app-id", "a", "--secret-key", "K", "--rotation-interval-days=-0"},
        {"studio", "up", "--ui-port=-0"},
        {"studio", "up", "--server-port=-0"},
        {"studio", "up", "--agent-port=-00"},
        {"--retries=-0", "routes", "list"},
        {"routes", "list", "--limit=-0"},
    };
    for (const auto& args : rows) {
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 2) << describe(args) << r.err;
        // The closing quote is left out of the pattern on purpose, so that it fits both '-0' and
        // '-00'.
        EXPECT_NE(r.err.find("invalid value '-0"), std::string::npos) << describe(args) << r.err;
    }
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Routes, ShipSourcePathMayHoldAnyBytes) {
    // A separate sandbox without a sign-in. The missing profile gives an error that can only come
    // after parsing, which is the sign that the path was let through.
    Sandbox fresh;
    // The byte 0xFF occurs in no valid UTF-8 text.
    RunResult r = fresh.run({"ship", "--source-path", "src\xFF"});
    // Past the parser: the session is what stops it.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: profile `default` not found", 0), 0u) << r.err;
    // The same byte in a text option of the same command is refused by the parser, so the exit
    // code is 2 and not 1. The exemption belongs to the path option and not to the command.
    RunResult other = fresh.run({"ship", "--git-sha", "a\xFF"});
    EXPECT_EQ(other.exit_code, 2) << other.err;
}

// Splits a help page's section into its lines without the leading blanks.
std::vector<std::string> section(const std::string& help, const std::string& header) {
    std::vector<std::string> out;
    // Starts just after the line that ends with the header, and reads up to the next blank line.
    // The header must be present in the text, because the position found is used unchecked.
    std::istringstream in(help.substr(help.find(header + "\n") + header.size() + 1));
    std::string line;
    while (std::getline(in, line) && !line.empty()) out.push_back(line.substr(line.find_first_not_of(' ')));
    return out;
}

TEST_F(Routes, Help) {
    RunResult group = run({"routes", "--help"});
    EXPECT_EQ(group.exit_code, 0);
    EXPECT_EQ(group.err, "");
    // rfind with position 0 tests that the page begins with this text; what follows it is covered
    // by the list of subcommands.
    EXPECT_EQ(group.out.rfind("Route and proxy management commands\n\nUsage: olvy routes [OPTIONS] <COMMAND>\n", 0),
              0u)
        << group.out;
    // A list and not a set: the help must show the subcommands in this order too.
    const std::vector<std::pair<std::string, std::string>> subcommands = {
        {"upsert", "Create or update a route"},
        {"delete", "Delete one route"},
        {"decommission", "Decommission routes for an app"},
        {"list", "List routes"},
        {"status", "Show route status"},
        {"apply-errors", "List latest route apply errors"},
        {"effective-config", "Show effective routes configuration"},
        {"history-query", "Query route change history"},
    };
    std::vector<std::pair<std::string, std::string>> listed;
    // A line such as "upsert   Create or update a route" is cut at the first pair of blanks. The
    // single blanks inside the description do not count as a gap, and the width of the padding is
    // skipped.
    for (const auto& line : section(group.out, "Commands:")) {
        size_t gap = line.find("  ");
        listed.emplace_back(line.substr(0, gap), line.substr(line.find_first_not_of(' ', gap)));
    }
    EXPECT_EQ(listed, subcommands) << group.out;

    // The short help again, on standard error, when nothing follows.
    RunResult bare = run({"routes"});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    // The two runs differ in the stream: the bare group writes to standard error and fails, while
    // -h writes the same text to standard output.
    EXPECT_EQ(bare.err, run({"routes", "-h"}).out);

    RunResult upsert = run({"routes", "upsert", "--help"});
    EXPECT_EQ(upsert.exit_code, 0);
    std::vector<std::string> options;
    // Runs of two or more blanks become exactly two, so the test does not depend on the column
    // where the descriptions start. Adding a longer option name would otherwise change the padding
    // of the other lines.
    for (const auto& line : section(upsert.out, "Options:")) options.push_back(std::regex_replace(line, std::regex(" {2,}"), "  "));
    // The note that follows an option that takes true or false. Its two leading blanks are the gap
    // as it looks after the replacement above.
    const std::string b = "  [possible values: true, false]";
    // The complete options section in its printed order. An option added to upsert has to be
    // entered here at its place. Most lines hold a name and its value word alone, as these options
    // have no description. The value word need not repeat the option name: --hostname shows
    // HOSTNAMES, and --security-redirect-mode shows MODE.
    const std::vector<std::string> expected = {
        "--route-id <ROUTE_ID>", "--app-id <APP_ID>", "--upstream-url <UPSTREAM_URL>", "--hostname <HOSTNAMES>",
        "--strip-prefix <STRIP_PREFIX>", "--idempotency-key <IDEMPOTENCY_KEY>",
        "--expected-version <EXPECTED_VERSION>",
        "--allow-wildcard-hostnames",
        "--tls-mode <MODE>", "--tls-cert-mode <CERT_MODE>",
        "--security-frame-options <SECURITY_FRAME_OPTIONS>",
        "--security-referrer-policy <SECURITY_REFERRER_POLICY>",
        "--security-content-type-nosniff",
        "--security-hsts-max-age-secs <SECURITY_HSTS_MAX_AGE_SECS>",
        "--security-hsts-include-subdomains",
        "--security-allowed-method <SECURITY_ALLOWED_METHODS>",
        "--security-force-https-redirect",
        "--security-redirect-mode <MODE>",
        "--security-redirect-status-code <SECURITY_REDIRECT_STATUS_CODE>",
        "--security-redirect-to-host <SECURITY_REDIRECT_TO_HOST>",
        "--security-csp-profile <PROFILE>",
        "--cors-allow-origin <CORS_ALLOW_ORIGINS>",
        "--cors-allow-method <CORS_ALLOW_METHODS>",
        "--cors-allow-header <CORS_ALLOW_HEADERS>",
        "--cors-expose-header <CORS_EXPOSE_HEADERS>",
        "--cors-allow-credentials",
        "--cors-max-age-secs <CORS_MAX_AGE_SECS>",
        "--cors-preflight-status-code <CORS_PREFLIGHT_STATUS_CODE>",
        "--cors-preflight-enabled <CORS_PREFLIGHT_ENABLED>" + b,
        "--cors-vary-preflight-on-request-headers <CORS_VARY_PREFLIGHT_ON_REQUEST_HEADERS>" + b,
        "--cors-preflight-require-request-headers <CORS_PREFLIGHT_REQUIRE_REQUEST_HEADERS>" + b,
        "--cors-preflight-require-origin <CORS_PREFLIGHT_REQUIRE_ORIGIN>" + b,
        "--cors-preflight-require-request-method <CORS_PREFLIGHT_REQUIRE_REQUEST_METHOD>" + b,
        "--cors-preflight-allow-private-network <CORS_PREFLIGHT_ALLOW_PRIVATE_NETWORK>" + b,
        "--cors-preflight-no-store <CORS_PREFLIGHT_NO_STORE>" + b,
        "--middleware-strip-request-header <MIDDLEWARE_STRIP_REQUEST_HEADERS>",
        "--middleware-add-request-header <KEY=VALUE>",
        "--middleware-add-response-header <KEY=VALUE>",
        "--middleware-rate-limit-requests-per-minute <MIDDLEWARE_RATE_LIMIT_REQUESTS_PER_MINUTE>",
        "--middleware-ip-allow-cidr <MIDDLEWARE_IP_ALLOW_CIDRS>",
        "--middleware-ip-deny-cidr <MIDDLEWARE_IP_DENY_CIDRS>",
        "--middleware-auth-forward-url <MIDDLEWARE_AUTH_FORWARD_URL>",
        "--routing-path-prefix <ROUTING_PATH_PREFIXES>",
        "--routing-header-equals <HEADER=VALUE>",
        "--routing-query-equals <QUERY=VALUE>",
        "--routing-upstream-target <URL[@WEIGHT]>",
        "--routing-sticky-session-cookie <ROUTING_STICKY_SESSION_COOKIE>",
        "--routing-retry-attempts <ROUTING_RETRY_ATTEMPTS>",
        "--routing-retry-backoff-ms <ROUTING_RETRY_BACKOFF_MS>",
        "--routing-active-healthcheck-path <ROUTING_ACTIVE_HEALTHCHECK_PATH>",
        "--routing-max-consecutive-failures <ROUTING_MAX_CONSECUTIVE_FAILURES>",
        "--output <OUTPUT>  Output format [default: table] [possible values: table, json, jsonl]",
        "-h, --help  Print help (see a summary with '-h')",
    };
    EXPECT_EQ(options, expected) << upsert.out;
}

// ---------------------------------------------------------------- requests and output

TEST_F(Routes, UpsertBodies) {
    // Touches the five policy groups and upsert's own options in one command. Several values are
    // chosen for what happens to them on the way: blanks around a mode, methods in lower case, a
    // header name given twice, a blank CIDR, and one upstream target with a weight and one
    // without.
    const std::vector<std::string> every_group = with(
        kUpsert, {"--hostname", "b.example",
                  "--strip-prefix", "/api",
                  "--idempotency-key", "k-1",
                  "--expected-version", "4",
                  "--allow-wildcard-hostnames",
                  "--tls-mode", " strict ",
                  "--security-allowed-method", "get",
                  "--security-allowed-method", " Post ",
                  "--security-hsts-max-age-secs", "31536000",
                  "--cors-allow-origin", "https://a.example",
                  "--cors-allow-method", "get",
                  "--cors-allow-credentials",
                  "--middleware-add-request-header", "X-A=1",
                  "--middleware-add-request-header", "X-A=2",
                  "--middleware-ip-deny-cidr", " ",
                  "--routing-path-prefix", "/api",
                  "--routing-upstream-target", "http://b1.example@3",
                  "--routing-upstream-target", "http://b2.example",
                  "--routing-retry-backoff-ms=-1"});
    const std::string full =
        R"({"app_id":"web","domain_policy":{"allow_wildcard_hostnames":true},"expected_version":4,)"
        R"("hostnames":["a.example","b.example"],"idempotency_key":"k-1","middleware_policy":{"add_request_headers":)"
        R"({"X-A":"2"},"cors":{"allow_credentials":true,"allow_methods":["get"],"allow_origins":["https://a.example"]},)"
        R"("ip_deny_cidrs":[]},"route_id":"r1","routing_policy":{"path_prefixes":["/api"],"retry_backoff_ms":-1,)"
        R"("upstream_targets":[{"url":"http://b1.example","weight":3},{"url":"http://b2.example","weight":1}]},)"
        R"("security_headers":{"allowed_methods":["GET","POST"],"hsts_max_age_secs":31536000},"strip_prefix":"/api",)"
        R"("tls_policy":{"mode":"strict"},"upstream_url":"http://up.example","workspace_id":"ws_1"})";
    struct Row {
        std::vector<std::string> args;
        std::string body;
    };
    // The last three rows must give the same body by different ways. In the third, a tab and a
    // non-breaking space are trimmed along with ordinary blanks. In the fourth, the global --app
    // fills in for the absent --app-id.
    const std::vector<Row> rows = {
        {every_group, full},
        {kUpsert, upsert_body()},
        // Route id and upstream URL trimmed; the app id of the subcommand beats --app.
        {{"--app", "other", "routes", "upsert", "--route-id", " r1\t", "--app-id", " web ", "--upstream-url",
          "\u00a0http://up.example ", "--hostname", "a.example"},
         upsert_body()},
        {{"--app", "web", "routes", "upsert", "--route-id", "r1", "--upstream-url", "http://up.example", "--hostname",
          "a.example"},
         upsert_body()},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("POST", "/v1/routes/upsert", json_answer(200, "{}"));
        RunResult r = run(row.args);
        // The answer is an empty object, so the word "updated" comes from the command itself.
        EXPECT_EQ(r.out, "status: updated\n") << describe(row.args);
        EXPECT_EQ(r.err, "") << describe(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args);
        expect_sent({post("upsert", row.body)}, describe(row.args));
    }
}

TEST_F(Routes, OnlyAnUpsertWithAnIdempotencyKeyIsRetried) {
    struct Row {
        std::vector<std::string> extra;
        // Empty means that the header must be absent, not that it is sent blank.
        std::optional<std::string> key_header;
        // Number of requests the platform sees for one run: the first attempt plus the repeats.
        size_t attempts;
        int exit_code;
    };
    // With --retries 1 in each row, the key alone makes the difference. " k-1 " is trimmed for the
    // header and allows the second attempt, which meets the 200. A key of blanks counts as none,
    // so the 503 is final and the run ends with 14.
    const std::vector<Row> rows = {
        {{"--idempotency-key", " k-1 "}, "k-1", 2, 0},
        {{"--idempotency-key", "  "}, std::nullopt, 1, 14},
        {{}, std::nullopt, 1, 14},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        // The 503 is for the first attempt and the 200 for the repeat. Where no repeat is made,
        // the 200 stays behind.
        sim.script("POST", "/v1/routes/upsert", error_answer(503, "unavailable", "busy"));
        sim.script("POST", "/v1/routes/upsert", json_answer(200, "{}"));
        RunResult r = run(with(with({"--retries", "1"}, kUpsert), row.extra));
        EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.extra) << r.err;
        auto requests = sim.requests();
        // Compared before the headers are looked at. With a retry both requests must carry the
        // same key, which is how a platform can recognise the second as a repeat of the first.
        ASSERT_EQ(requests.size(), row.attempts) << describe(row.extra);
        for (const auto& sent : requests) EXPECT_EQ(sent.header("x-idempotency-key"), row.key_header);
        // Left in place, that 200 would meet the first attempt of the next row, which would then
        // succeed where it must fail with 14.
        if (sim.pending_scripts() > 0) run(kUpsert);  // uses up the answer a single attempt left
    }
}

TEST_F(Routes, MissingValuesOffAConsole) {
    // Without a terminal there is nobody to ask, so the first value found missing ends the run.
    // The message is the full text of standard error, without "error: " and the newline.
    struct Row {
        std::vector<std::string> args;
        std::string message;
        int exit_code;
    };
    // The upsert rows supply one more value each time, which fixes the order of the checks: route
    // id, app id, upstream URL, hostname. An empty or blank value counts as missing. The exit
    // codes differ by kind: 2 for a value or confirmation that was not given, 1 for a policy
    // option whose content is wrong. Among policy errors the CORS one is reported ahead of the
    // upstream target, although both are present in that row.
    const std::vector<Row> rows = {
        {{"routes", "upsert"}, "route id is required; provide --route-id", 2},
        {{"routes", "upsert", "--route-id", "", "--app-id", "web"}, "route id is required; provide --route-id", 2},
        {{"routes", "upsert", "--route-id", "r1"}, "app id is required; provide --app-id", 2},
        // A blank --app-id is given: the global --app is then not consulted.
        {{"--app", "web", "routes", "upsert", "--route-id", "r1", "--app-id", " "},
         "app id is required; provide --app-id", 2},
        {{"routes", "upsert", "--route-id", "r1", "--app-id", "web"}, "upstream url is required; provide --upstream-url",
         2},
        {{"routes", "upsert", "--route-id", "r1", "--app-id", "web", "--upstream-url", "http://up.example"},
         "at least one hostname is required; provide --hostname", 2},
        // A policy error comes before every missing value.
        {{"routes", "upsert", "--routing-upstream-target", "@1"},
         "expected URL[@WEIGHT] for `--routing-upstream-target`, got `@1`", 1},
        {{"routes", "upsert", "--cors-allow-origin", " ", "--routing-upstream-target", "x@y"},
         "`--cors-allow-origin` values must be non-empty", 1},
        // The confirmation of delete comes before its route id.
        {{"routes", "delete", "--route-id", "r1"}, "routes delete requires confirmation: rerun with --yes", 2},
        {{"routes", "delete"}, "routes delete requires confirmation: rerun with --yes", 2},
        {{"--yes", "routes", "delete"}, "route id is required; provide --route-id", 2},
        // The app id of decommission comes before its confirmation.
        {{"routes", "decommission"}, "app id is required; provide --app-id", 2},
        {{"routes", "decommission", "--app-id", "web"}, "routes decommission requires confirmation: rerun with --yes",
         2},
        {{"routes", "status"}, "route id is required; provide --route-id", 2},
        {{"routes", "status", "--route-id", " \t"}, "route id is required; provide --route-id", 2},
    };
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
        // Compared in full, so a second complaint after the first would fail the test. A run
        // reports one problem at a time.
        EXPECT_EQ(r.err, "error: " + row.message + "\n") << describe(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.args);
    }
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Routes, EverySubcommandSettlesTheWorkspaceFirst) {
    // Replaces the fixture's profile with one that names no workspace.
    write_profile("");
    // The upsert row also holds a bad policy value, which would end with 1 if it were looked at
    // first. The status, delete, apply-errors and effective-config rows need a workspace as well,
    // although no workspace_id appears in what they send.
    const std::vector<std::vector<std::string>> rows = {
        {"routes", "status", "--route-id", "r1"}, {"--yes", "routes", "delete", "--route-id", "r1"},
        {"routes", "apply-errors"},               {"routes", "effective-config"},
        {"routes", "list", "--app-id", "web"},    {"routes", "upsert", "--routing-upstream-target", "@1"},
    };
    for (const auto& args : rows) {
        RunResult r = run(args);
        EXPECT_EQ(r.err, "error: " + kNoWorkspace + "\n") << describe(args);
        EXPECT_EQ(r.exit_code, 2) << describe(args);
    }
    EXPECT_TRUE(sim.requests().empty());

    // A global --workspace is then used, for the header and the body alike.
    sim.script("POST", "/v1/routes/list", json_answer(200, "{}"));
    RunResult r = run({"--workspace", "w9", "routes", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The header is named in this record because the global option makes the binary send it. The
    // body gets w9 too, since the profile has no workspace to put there.
    expect_sent({{"POST", "/v1/routes/list", R"({"app_id":null,"limit":null,"offset":null,"workspace_id":"w9"})",
                  {{"x-workspace-id", "w9"}}}},
                "global workspace");
}

TEST_F(Routes, RequestsOfEachSubcommand) {
    struct Row {
        std::vector<std::string> args;
        // The part after /v1/routes/. It can differ from the subcommand's name: history-query goes
        // to history/query.
        std::string path;
        std::string body;
    };
    // Pattern for the list body, with %L and %O marking the limit and the offset. They stand
    // without quotes because a JSON number or null goes there.
    const std::string list_keys = R"({"app_id":null,"limit":%L,"offset":%O,"workspace_id":"ws_1"})";
    // Both values are passed as JSON text. list_body("1") gives "limit":1,"offset":null, which is
    // how an option that was not given looks.
    auto list_body = [&](const std::string& limit, const std::string& offset = "null") {
        return std::regex_replace(std::regex_replace(list_keys, std::regex("%L"), limit), std::regex("%O"), offset);
    };
    // The same for history-query, whose body has route_id in addition. It is put together from
    // pieces, as there are just two places to fill.
    auto history_body = [](const std::string& limit, const std::string& offset = "null") {
        return R"({"app_id":null,"limit":)" + limit + R"(,"offset":)" + offset +
               R"(,"route_id":null,"workspace_id":"ws_1"})";
    };
    // Delete and status send nothing but the trimmed route id. For decommission the route id is a
    // filter: it goes out as typed, blanks included, and as null when not given, whereas the app
    // id is trimmed. In the same way an empty --route-id for history-query stays "" and does not
    // turn into null. A limit of 0 is raised to 1, and one of 100000 is lowered to 500.
    const std::vector<Row> rows = {
        {{"--yes", "routes", "delete", "--route-id", " r1 "}, "delete", R"({"route_id":"r1"})"},
        {{"routes", "status", "--route-id", "r1"}, "status", R"({"route_id":"r1"})"},
        {{"--yes", "routes", "decommission", "--app-id", "web"}, "decommission",
         R"({"app_id":"web","route_id":null,"workspace_id":"ws_1"})"},
        {{"--yes", "--app", " web ", "routes", "decommission", "--route-id", " r1 "}, "decommission",
         R"({"app_id":"web","route_id":" r1 ","workspace_id":"ws_1"})"},
        // The list limit is kept between 1 and 500; the offset is never changed.
        {{"routes", "list"}, "list", list_body("null")},
        {{"routes", "list", "--limit", "0"}, "list", list_body("1")},
        {{"routes", "list", "--limit", "1"}, "list", list_body("1")},
        {{"routes", "list", "--limit", "37", "--offset", "0"}, "list", list_body("37", "0")},
        {{"routes", "list", "--limit", "499"}, "list", list_body("499")},
        {{"routes", "list", "--limit", "500"}, "list", list_body("500")},
        {{"routes", "list", "--limit", "100000", "--offset", "100000"}, "list", list_body("500", "100000")},
        {{"routes", "list", "--limit", "18446744073709551615"}, "list", list_body("500")},
        {{"routes", "history-query", "--limit", "0"}, "history/query", history_body("1")},
        {{"routes", "history-query", "--limit", "100000", "--offset", "+7"}, "history/query", history_body("500", "7")},
        {{"routes", "history-query"}, "history/query", history_body("null")},
        {{"--app", "web", "routes", "history-query", "--route-id", "", "--limit", "37"}, "history/query",
         R"({"app_id":"web","limit":37,"offset":null,"route_id":"","workspace_id":"ws_1"})"},
        // Apply errors: the limit goes as given.
        {{"routes", "apply-errors", "--limit", "0"}, "apply-errors", R"({"limit":0})"},
        {{"routes", "apply-errors", "--limit", "100000"}, "apply-errors", R"({"limit":100000})"},
        {{"routes", "apply-errors"}, "apply-errors", R"({"limit":null})"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("POST", "/v1/routes/" + row.path, json_answer(200, "{}"));
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args) << r.err;
        // Changing a limit to fit the range is done without a warning, so standard error stays
        // empty in those rows too.
        EXPECT_EQ(r.err, "") << describe(row.args);
        expect_sent({post(row.path, row.body)}, describe(row.args));
    }
}

TEST_F(Routes, TheListsAppIdIsTakenAsTyped) {
    // Gives the project file an app id, so that the null expected in the first row shows it being
    // passed over and not merely absent.
    write_file(workdir.path() / "olvy.toml", "app = \"file-app\"\n");
    struct Row {
        std::vector<std::string> args;
        // Written as JSON text, quotes included, so that null and the empty string can be told
        // apart.
        std::string app_id;  // JSON
    };
    // The subcommand's --app-id beats the global --app even when it is empty. Blanks are kept,
    // unlike for upsert and decommission, which trim the app id.
    const std::vector<Row> rows = {
        {{"routes", "list"}, "null"},  // never from olvy.toml
        {{"--app", "web", "routes", "list"}, "\"web\""},
        {{"--app", " web ", "routes", "list"}, "\" web \""},
        {{"--app", "other", "routes", "list", "--app-id", "web"}, "\"web\""},
        {{"--app", "other", "routes", "list", "--app-id", ""}, "\"\""},
        {{"--app", "web", "routes", "history-query"}, "\"web\""},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        // Works because the row for history-query has the subcommand as its last word. A new row
        // with options after it would be taken for list.
        const bool history = row.args.back() == "history-query";
        const std::string path = history ? "history/query" : "list";
        sim.script("POST", "/v1/routes/" + path, json_answer(200, "{}"));
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args) << r.err;
        // The two bodies differ in route_id alone, which falls between offset and workspace_id in
        // the alphabetical order of the keys.
        const std::string body =
            R"({"app_id":)" + row.app_id + R"(,"limit":null,"offset":null,)" + (history ? R"("route_id":null,)" : "") +
            R"("workspace_id":"ws_1"})";
        expect_sent({post(path, body)}, describe(row.args));
    }
}

TEST_F(Routes, ResultsInEachOutputMode) {
    struct Row {
        std::vector<std::string> args;
        std::string path;
        std::string reply;
        std::string out;
    };
    // A raw literal, so the backslashes stay in the text and form JSON escapes. Once parsed, the
    // values hold a colour sequence, a bell character and a tab.
    const std::string painted = R"({"route_id":"r\u001b[31m1","status":"act\u0007ive\tx"})";
    // On an empty answer the commands that change something, and apply-errors, print a status word
    // of their own, while the reading ones print a line that says they are done. A status in the
    // answer wins over the command's word, as "failing" does. Items are counted even when they
    // have nothing to show: three items, one route_id row. The table drops the colour sequence and
    // the bell from the painted answer but keeps the tab; the JSON mode prints them escaped, as
    // received.
    const std::vector<Row> rows = {
        {kUpsert, "upsert", "{}", "status: updated\n"},
        {{"--yes", "routes", "delete", "--route-id", "r1"}, "delete", "{}", "status: deleted\n"},
        {{"--yes", "routes", "decommission", "--app-id", "web"}, "decommission", "{}", "status: decommissioned\n"},
        {{"routes", "apply-errors"}, "apply-errors", "{}", "status: applied\n"},
        {{"routes", "list"}, "list", "{}", "\xE2\x9C\x93 Done\n"},
        {{"routes", "status", "--route-id", "r1"}, "status", "{}", "\xE2\x9C\x93 Done\n"},
        {{"routes", "history-query"}, "history/query", "{}", "\xE2\x9C\x93 Done\n"},
        {{"routes", "list"}, "list", R"({"items":[{"route_id":"r1"},{},{}]})", "items_count: 3\nroute_id: r1\n"},
        {{"routes", "apply-errors"}, "apply-errors", R"({"items":[],"status":"failing"})",
         "items_count: 0\nstatus: failing\n"},
        {with(kUpsert, {"--output", "json"}), "upsert", R"({"route":{"route_id":"r1"}})",
         "{\n  \"route\": {\n    \"route_id\": \"r1\"\n  }\n}\n"},
        {{"--output", "jsonl", "routes", "list"}, "list", "{}", "{}\n"},
        // Platform text is cleaned in the table only.
        {{"routes", "status", "--route-id", "r1"}, "status", painted, "route_id: r1\nstatus: active\tx\n"},
        {{"routes", "status", "--route-id", "r1", "--output", "jsonl"}, "status", painted,
         R"({"route_id":"r\u001b[31m1","status":"act\u0007ive\tx"})" "\n"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        // Unlike the tests that reply with a fixed "{}", this one lets the row choose the answer,
        // because the printing is what is tested. The requests are not compared here.
        sim.script("POST", "/v1/routes/" + row.path, json_answer(200, row.reply));
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, row.out) << describe(row.args);
        EXPECT_EQ(r.err, "") << describe(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args);
    }
}

TEST_F(Routes, EffectiveConfig) {
    // An answer with two values that must not make rows: the empty fingerprint and the negative
    // count. It is used again in JSON mode, where both are printed.
    const std::string partial =
        R"({"route_count":3,"dry_run":false,"fingerprint":"","apply":{"total_apply_count":10,"failed_apply_count":-1}})";
    struct Row {
        std::vector<std::string> args;
        std::string reply;
        std::string out;
    };
    // The counters inside "apply" are printed as rows of their own, without naming the object
    // around them. In the row of wrong types 3.0 is not an integer, "false" is text, 7 is not a
    // string, and an array stands where the object should be, so nothing is printed at all. 1e2 is
    // a floating-point number in JSON terms and is skipped as well. The JSON modes filter nothing
    // and wrap the answer in "response".
    const std::vector<Row> rows = {
        {{"routes", "effective-config"}, partial, "route_count: 3\ndry_run: false\ntotal_apply_count: 10\n"},
        {{"routes", "effective-config"},
         R"({"route_count":0,"dry_run":true,"fingerprint":"fp-1","apply":{"total_apply_count":0,)"
         R"("failed_apply_count":2,"last_apply_duration_ms":15}})",
         "route_count: 0\ndry_run: true\nfingerprint: fp-1\ntotal_apply_count: 0\nfailed_apply_count: 2\n"
         "last_apply_duration_ms: 15\n"},
        // Only integers of 0 or more, booleans and non-empty strings make rows.
        {{"routes", "effective-config"},
         R"({"route_count":3.0,"dry_run":"false","fingerprint":7,"apply":[{"total_apply_count":1}]})", ""},
        {{"routes", "effective-config"}, R"({"route_count":-1,"apply":{"last_apply_duration_ms":1e2}})", ""},
        {{"routes", "effective-config"}, "{}", ""},
        {{"routes", "effective-config"}, "[]", ""},
        {{"routes", "effective-config", "--output", "json"}, partial,
         "{\n  \"response\": {\n    \"apply\": {\n      \"failed_apply_count\": -1,\n      \"total_apply_count\": 10\n"
         "    },\n    \"dry_run\": false,\n    \"fingerprint\": \"\",\n    \"route_count\": 3\n  }\n}\n"},
        {{"--output", "jsonl", "routes", "effective-config"}, "{}", "{\"response\":{}}\n"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        // The one subcommand of the group that is tested with GET. It sends no body, which the
        // empty string in the expected request states.
        sim.script("GET", "/v1/routes/effective-config", json_answer(200, row.reply));
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, row.out) << describe(row.args) << row.reply;
        EXPECT_EQ(r.err, "") << describe(row.args);
        // An answer without a single usable value still counts as success, with empty output.
        EXPECT_EQ(r.exit_code, 0) << describe(row.args);
        expect_sent({{"GET", "/v1/routes/effective-config", ""}}, describe(row.args));
    }
}

TEST_F(Routes, RefusalsNameThePermission) {
    // A 403 from any of the eight subcommands must name the permission that would have allowed it.
    struct Row {
        std::vector<std::string> args;
        // Kept as a column because effective-config is a GET while the others are POSTs.
        std::string method;
        std::string path;
        std::string permission;
    };
    // The three commands that change routes need routes.write and the five that read need
    // routes.read. A row with the wrong method or path would leave its scripted answer unused and
    // fail on the error text.
    const std::vector<Row> rows = {
        {kUpsert, "POST", "upsert", "routes.write"},
        {{"--yes", "routes", "delete", "--route-id", "r1"}, "POST", "delete", "routes.write"},
        {{"--yes", "routes", "decommission", "--app-id", "web"}, "POST", "decommission", "routes.write"},
        {{"routes", "list"}, "POST", "list", "routes.read"},
        {{"routes", "status", "--route-id", "r1"}, "POST", "status", "routes.read"},
        {{"routes", "apply-errors"}, "POST", "apply-errors", "routes.read"},
        {{"routes", "history-query"}, "POST", "history/query", "routes.read"},
        {{"routes", "effective-config"}, "GET", "effective-config", "routes.read"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script(row.method, "/v1/routes/" + row.path, error_answer(403, "forbidden", "no"));
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
        EXPECT_EQ(r.err, "error: " + kRefused + row.permission + "\n") << describe(row.args);
        EXPECT_EQ(r.exit_code, 1) << describe(row.args);
        // One request per run: a refusal is neither repeated nor answered with a new sign-in.
        EXPECT_EQ(sim.requests().size(), 1u) << describe(row.args);
    }
    // Other refusals keep their status.
    sim.script("POST", "/v1/routes/status", error_answer(404, "route_not_found", "no route"));
    EXPECT_EQ(run({"routes", "status", "--route-id", "r1"}).exit_code, 12);
}

TEST_F(Routes, HeaderWorkspaceAndBodyWorkspaceComeFromDifferentPlaces) {
    // The profile says w2 and the command line below says w1, so the two sources can be told apart
    // in the request.
    write_profile("workspace = \"w2\"\n");
    sim.script("POST", "/v1/routes/list", json_answer(200, "{}"));
    RunResult r = run({"--workspace", "w1", "routes", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The header follows the option and carries w1. The body follows the profile and carries w2,
    // although the option is present. In EverySubcommandSettlesTheWorkspaceFirst the profile has
    // no workspace, and there the option reaches the body too.
    expect_sent({{"POST", "/v1/routes/list", R"({"app_id":null,"limit":null,"offset":null,"workspace_id":"w2"})",
                  {{"x-workspace-id", "w1"}}}},
                "list");

    // The project file gives both.
    write_file(workdir.path() / "olvy.toml", "workspace = \"w3\"\n");
    sim.clear_requests();
    sim.script("POST", "/v1/routes/status", json_answer(200, "{}"));
    r = run({"routes", "status", "--route-id", "r1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The header now has the project file's w3, although the profile still says w2. With only the
    // profile to go by, no header is sent at all, as the default of expect_sent requires. The body
    // of status is the route id alone.
    expect_sent({{"POST", "/v1/routes/status", R"({"route_id":"r1"})", {{"x-workspace-id", "w3"}}}}, "status");
}

TEST_F(Routes, OnlyTheStoredTokenIsSent) {
    RunOptions env_token;
    // Set for the started binary only. The same options are used in both halves, so the variable
    // is present in each run.
    env_token.env["OLVY_ACCESS_TOKEN"] = "env-token";
    sim.script("POST", "/v1/routes/list", json_answer(200, "{}"));
    RunResult r = run({"routes", "list"}, env_token);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // expect_sent compares with the fixture's stored token by default, so a request carrying
    // "env-token" would fail here.
    expect_sent({post("list", R"({"app_id":null,"limit":null,"offset":null,"workspace_id":"ws_1"})")}, "stored");

    // An expired stored token is sent as it is, never refreshed: the platform's 401 ends the run.
    const std::string expired =
        sim.issue_access_token(platform_sim::kDemoUserId, platform_sim::default_scopes(), -60s);
    // Everything a refresh would need is in place: a refresh token, and an expiry time of 1, long
    // past. The access token was issued with a lifetime of minus 60 seconds, so the platform
    // refuses it as well.
    write_profile("workspace = \"ws_demo\"\nrefresh_token = \"" + sim.issue_refresh_token() +
                      "\"\naccess_token_expires_at = 1\n",
                  expired);
    // Copy of the stored profile, to compare with after the run.
    const std::string before = *sandbox.read_cli_toml();
    sim.clear_requests();
    r = run({"routes", "effective-config"}, env_token);
    // The run ends with 10, the code used for a 401.
    EXPECT_EQ(r.exit_code, 10) << r.err;
    EXPECT_NE(r.err.find("access token is unknown, expired or revoked"), std::string::npos) << r.err;
    // Passes the expired token as the expected bearer. The single record shows that there was no
    // refresh request and no second attempt.
    expect_sent({{"GET", "/v1/routes/effective-config", ""}}, "expired", expired);
    // The file is unchanged, so no new token was stored and the expired one was not removed.
    EXPECT_EQ(*sandbox.read_cli_toml(), before);
}

// ---------------------------------------------------------------- on a console

TEST_F(Routes, UpsertAsksInOrderAndForOneHostname) {
    // With no apps to choose from, the binary asks for the app id as plain text and not with a
    // picker. Without this answer the simulator's own apps would decide what is shown.
    sim.script("POST", "/v1/apps/list", json_answer(200, R"({"items":[]})"));
    sim.script("POST", "/v1/routes/upsert", json_answer(200, "{}"));
    // The policy option is given and the four required values are not. Waiting for each prompt
    // before answering fixes their order; an answer sent too early could land in the wrong prompt.
    auto s = start({"routes", "upsert", "--tls-mode", "strict"});
    ASSERT_TRUE(s->wait_for("Route ID  (unique identifier for this route):")) << s->plain_output();
    // The blanks are there to be trimmed: the body expected at the end has "r1".
    s->send(" r1 \r");
    ASSERT_TRUE(s->wait_for("App ID  (application this route points to):")) << s->plain_output();
    s->send("web\r");
    ASSERT_TRUE(s->wait_for("Upstream URL  (backend URL this route forwards traffic to):")) << s->plain_output();
    s->send("http://up.example\r");
    ASSERT_TRUE(s->wait_for("Public hostname  (domain name clients use to reach this route):")) << s->plain_output();
    // A hostname typed at the prompt is trimmed, whereas one given with --hostname is sent as
    // typed. A single answer is taken, with no question for a second one.
    s->send(" a.example \r");
    ASSERT_TRUE(s->wait_for("status: updated")) << s->plain_output();
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    // The prompts must leave the terminal in its normal line mode, or the shell the user returns
    // to would be unusable.
    EXPECT_TRUE(s->terminal_cooked());
    auto requests = sim.requests();
    // Asserted before the two elements are used. The app list is fetched first, for the app
    // prompt, and the upsert comes last.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/apps/list");
    EXPECT_EQ(requests[1].body, upsert_body(R"({"tls_policy":{"mode":"strict"}})"));
}

TEST_F(Routes, UpsertWithHostnamesGivenAsksNoHostname) {
    sim.script("POST", "/v1/routes/upsert", json_answer(200, "{}"));
    // The three values other than the route id are given, so one prompt remains.
    auto s = start({"routes", "upsert", "--app-id", "web", "--upstream-url", "http://up.example", "--hostname",
                    "a.example"});
    ASSERT_TRUE(s->wait_for("Route ID  (unique identifier for this route):")) << s->plain_output();
    s->send("r1\r");
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_EQ(s->plain_output().find("Public hostname"), std::string::npos) << s->plain_output();
    // No app list is fetched when the app id is on the command line, so the upsert is the only
    // request.
    ASSERT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(sim.requests()[0].body, upsert_body());
}

TEST_F(Routes, TheWorkspacePickerComesBeforeTheRouteId) {
    // Without a workspace in the profile the binary has to ask for one. Off a console the same
    // state is an error.
    write_profile("");
    sim.script("POST", "/v1/routes/status", json_answer(200, "{}"));
    auto s = start({"routes", "status"});
    ASSERT_TRUE(s->wait_for("Workspace  (search by name or id)")) << s->plain_output();
    // The workspace list is not scripted, so this row comes from the simulator's own data.
    ASSERT_TRUE(s->wait_for("Demo  (ws_demo)")) << s->plain_output();
    // Picks the highlighted row. The route id is asked only after the choice has been confirmed on
    // the screen.
    s->send(keys::kEnter);
    ASSERT_TRUE(s->wait_for("Workspace set to")) << s->plain_output();
    ASSERT_TRUE(s->wait_for("Route ID  (identifier of the route to inspect):")) << s->plain_output();
    s->send("r1\r");
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/workspaces/list");
    // The chosen workspace does not show up in this body, as status sends the route id alone.
    EXPECT_EQ(requests[1].body, R"({"route_id":"r1"})");
}

TEST_F(Routes, PolicyErrorsComeBeforeAnyPrompt) {
    // The four required values are absent as well, and on a console they would be asked for. The
    // policy value has no "=", though, and that is found first.
    auto s = start({"routes", "upsert", "--middleware-add-response-header", "no-pair"});
    EXPECT_EQ(s->wait_exit(), 1);
    // Comparing the complete output proves that no prompt was drawn before the error.
    EXPECT_EQ(s->plain_output(), "error: expected KEY=VALUE pair, got `no-pair`\n");
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Routes, TypedConfirmations) {
    struct Row {
        std::vector<std::string> args;
        // Holds a value only for a row without --app-id. It also decides whether the app list is
        // scripted and whether the app prompt is awaited.
        std::optional<std::string> app_answer;  // asked before the confirmation
        std::string phrase;
        std::string typed;
        std::string path;
        std::string body;  // empty: nothing sent
    };
    // Blanks around the typed phrase are ignored, but the rest must match exactly: a doubled blank
    // between the words or a capital letter is a mismatch. For decommission the app id is asked
    // before the confirmation, the same order as off a console.
    const std::vector<Row> rows = {
        {{"routes", "delete", "--route-id", "r1"}, std::nullopt, "routes delete", " routes delete ", "delete",
         R"({"route_id":"r1"})"},
        {{"routes", "delete", "--route-id", "r1"}, std::nullopt, "routes delete", "routes  delete", "delete", ""},
        {{"routes", "decommission"}, "web", "routes decommission", "routes decommission", "decommission",
         R"({"app_id":"web","route_id":null,"workspace_id":"ws_1"})"},
        {{"routes", "decommission", "--app-id", "web"}, std::nullopt, "routes decommission", "Routes decommission",
         "decommission", ""},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        if (row.app_answer) sim.script("POST", "/v1/apps/list", json_answer(200, R"({"items":[]})"));
        // For a mismatch no answer is prepared, as nothing may be sent.
        if (!row.body.empty()) sim.script("POST", "/v1/routes/" + row.path, json_answer(200, "{}"));
        auto s = start(row.args);
        if (row.app_answer) {
            ASSERT_TRUE(s->wait_for("App ID  (application to decommission routes for):")) << s->plain_output();
            s->send(*row.app_answer + "\r");
        }
        ASSERT_TRUE(s->wait_for("Type `" + row.phrase + "` to confirm this destructive operation"))
            << describe(row.args) << s->plain_output();
        s->send(row.typed + "\r");
        const int code = s->wait_exit();
        // The app prompt has fetched the app list in one of the rows. Picking out the route
        // requests keeps that one from being counted.
        std::vector<platform_sim::Request> routes_requests;
        for (const auto& r : sim.requests())
            if (r.path().rfind("/v1/routes/", 0) == 0) routes_requests.push_back(r);
        // A wrong phrase ends with 1 and a message that quotes the expected one. That differs from
        // a run without a terminal, where the confirmation cannot be given and the exit code is 2.
        if (row.body.empty()) {
            EXPECT_EQ(code, 1) << describe(row.args);
            EXPECT_NE(s->plain_output().find("error: confirmation mismatch: expected `" + row.phrase +
                                             "`; operation cancelled\n"),
                      std::string::npos)
                << s->plain_output();
            EXPECT_TRUE(routes_requests.empty()) << describe(row.args);
        } else {
            EXPECT_EQ(code, 0) << describe(row.args) << s->plain_output();
            ASSERT_EQ(routes_requests.size(), 1u) << describe(row.args);
            EXPECT_EQ(routes_requests[0].body, row.body);
        }
    }
}

// ---------------------------------------------------------------- the stand-in's routes

class RoutesWorld : public Routes {
protected:
    // Runs after the constructors, so it replaces the ws_1 profile written for Routes. ws_demo is
    // the workspace the simulator has data for; the tests of this fixture script no answers and
    // rely on the simulator to keep the routes they create.
    void SetUp() override { write_profile("workspace = \"ws_demo\"\n"); }

    // Runs a command in JSON mode and returns the parsed output. The option goes in front of the
    // arguments, where it is read as a global one, so callers pass just the command. A failed run
    // is reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
    cli::JsonValue json(const std::vector<std::string>& args) {
        RunResult r = run(with({"--output", "json"}, args));
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        return cli::JsonValue::parse(r.out);
    }
};

TEST_F(RoutesWorld, UpsertListStatusAndEffectiveConfigAgree) {
    // The first route has a TLS mode and a weighted target, so that the policy objects can be
    // followed from the command line through the store and back.
    RunResult first = run({"routes", "upsert", "--route-id", "web-main", "--app-id", "web", "--upstream-url",
                           "http://web.internal.example:8080", "--hostname", "web.example", "--tls-mode", "strict",
                           "--routing-upstream-target", "http://b1.example@3"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("route_id: web-main\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("status: updated\n"), std::string::npos) << first.out;
    // A second app, so that the filter by app id below has something to leave out.
    RunResult other = run({"routes", "upsert", "--route-id", "api-main", "--app-id", "api", "--upstream-url",
                           "http://api.internal.example", "--hostname", "api.example"});
    ASSERT_EQ(other.exit_code, 0) << other.err;

    cli::JsonValue listed = json({"routes", "list", "--app-id", "web"});
    ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
    // A reference into the parsed answer, valid as long as listed is. The assertion on the size
    // comes first because the element must exist.
    const cli::JsonValue& route = listed["items"][0];
    EXPECT_EQ(route["route_id"], "web-main");
    EXPECT_EQ(route["hostnames"], cli::JsonValue::array({"web.example"}));
    EXPECT_EQ(route["tls_policy"], cli::JsonValue::parse(R"({"mode":"strict"})"));
    EXPECT_EQ(route["routing_policy"],
              cli::JsonValue::parse(R"({"upstream_targets":[{"url":"http://b1.example","weight":3}]})"));
    // A policy group without options is stored as null and not as an empty object.
    EXPECT_TRUE(route["security_headers"].is_null());
    EXPECT_EQ(route["version"], 1);
    EXPECT_EQ(json({"routes", "list"})["items"].size(), 2u);
    // The limit of 0 is raised to 1, and the offset of 1 skips one of the two routes, so one item
    // is left.
    EXPECT_EQ(json({"routes", "list", "--limit", "0", "--offset", "1"})["items"].size(), 1u);

    cli::JsonValue status = json({"routes", "status", "--route-id", "web-main"});
    EXPECT_EQ(status["route"]["upstream_url"], "http://web.internal.example:8080");
    EXPECT_EQ(status["status"], "active");

    RunResult table = run({"routes", "effective-config"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    // The fingerprint is the simulator's own value, so it is blotted out before the comparison.
    // The two upserts account for the route count of 2 and the total of 2 applies.
    EXPECT_EQ(std::regex_replace(table.out, std::regex("fingerprint: [^\n]+"), "fingerprint: F"),
              "route_count: 2\ndry_run: false\nfingerprint: F\ntotal_apply_count: 2\nfailed_apply_count: 0\n"
              "last_apply_duration_ms: 4\n");
    // Kept to compare with after the next upsert. Unlike the other commands read here,
    // effective-config wraps its answer in "response" in JSON mode.
    const auto before = json({"routes", "effective-config"})["response"]["fingerprint"].get<std::string>();

    // A second upsert raises the version and changes the fingerprint.
    RunResult again = run({"routes", "upsert", "--route-id", "web-main", "--app-id", "web", "--upstream-url",
                           "http://web.internal.example:9090", "--hostname", "web.example", "--expected-version", "1"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // The expected version 1 matched the stored one, so the upsert went through and the route
    // moved from 1 to 2.
    EXPECT_EQ(json({"routes", "status", "--route-id", "web-main"})["route"]["version"], 2);
    EXPECT_NE(json({"routes", "effective-config"})["response"]["fingerprint"].get<std::string>(), before);
}

TEST_F(RoutesWorld, AStaleExpectedVersionIsAConflict) {
    // Written out because its options are repeated with and without an expected version. Appending
    // --expected-version to this vector leaves the base command unchanged.
    const std::vector<std::string> upsert = {"routes", "upsert", "--route-id", "r1", "--app-id", "web",
                                             "--upstream-url", "http://up.example", "--hostname", "a.example"};
    ASSERT_EQ(run(upsert).exit_code, 0);
    // The version is 1 after the first upsert, so this one is accepted and makes it 2.
    ASSERT_EQ(run(with(upsert, {"--expected-version", "1"})).exit_code, 0);
    // The same command once more now names an old version. The conflict ends with 13, and the
    // message gives the current version, so the user can see how far behind the command was.
    RunResult stale = run(with(upsert, {"--expected-version", "1"}));
    EXPECT_EQ(stale.exit_code, 13) << stale.err;
    EXPECT_NE(stale.err.find("route `r1` is at version 2"), std::string::npos) << stale.err;
    // Expecting a version of a route that does not exist is a conflict as well; the upsert does
    // not create it.
    RunResult fresh_conflict =
        run({"routes", "upsert", "--route-id", "new", "--app-id", "web", "--upstream-url", "http://up.example",
             "--hostname", "a.example", "--expected-version", "3"});
    EXPECT_EQ(fresh_conflict.exit_code, 13) << fresh_conflict.err;
    // Still 2: the refused upsert has changed nothing.
    EXPECT_EQ(json({"routes", "status", "--route-id", "r1"})["route"]["version"], 2);
}

TEST_F(RoutesWorld, DeleteDecommissionAndHistory) {
    // Creates a route whose URL and hostname are derived from its ids. The assertion inside leaves
    // the lambda and not the test, so after a failure here the test goes on and reports the later
    // checks too.
    auto upsert = [&](const std::string& route, const std::string& app) {
        RunResult r = run({"routes", "upsert", "--route-id", route, "--app-id", app, "--upstream-url",
                           "http://" + app + ".example", "--hostname", route + ".example"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    // Three routes for one app and one for another, created in the order in which the history must
    // list them.
    upsert("a1", "shop");
    upsert("a2", "shop");
    upsert("a3", "shop");
    upsert("b1", "blog");

    RunResult deleted = run({"--yes", "routes", "delete", "--route-id", "a1"});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "workspace_id: ws_demo\nroute_id: a1\nstatus: deleted\n");
    // A deleted route is unknown to the platform, which gives the same exit code as the 404 in
    // RefusalsNameThePermission.
    EXPECT_EQ(run({"routes", "status", "--route-id", "a1"}).exit_code, 12);

    // Only the one named, then every remaining route of the app.
    cli::JsonValue one = json({"--yes", "routes", "decommission", "--app-id", "shop", "--route-id", "a2"});
    // The route id narrows the command to a2, although a3 belongs to the same app.
    EXPECT_EQ(one["removed_route_ids"], cli::JsonValue::array({"a2"}));
    cli::JsonValue rest = json({"--yes", "routes", "decommission", "--app-id", "shop"});
    // Just a3 is reported: a1 was deleted and a2 was removed by the step before.
    EXPECT_EQ(rest["removed_route_ids"], cli::JsonValue::array({"a3"}));
    cli::JsonValue left = json({"routes", "list"});
    // The route of the other app has survived both decommissions.
    ASSERT_EQ(left["items"].size(), 1u);
    EXPECT_EQ(left["items"][0]["route_id"], "b1");

    // Reduces the entries to "route:operation", so that the order and the kind of the changes can
    // be compared as one list.
    auto operations = [](const cli::JsonValue& history) {
        std::vector<std::string> out;
        for (const auto& item : history["items"])
            out.push_back(item["route_id"].get<std::string>() + ":" + item["operation"].get<std::string>());
        return out;
    };
    // Oldest first, with the four upserts ahead of the three removals. Entries stay after their
    // route is gone, and a decommission is recorded once per route removed.
    EXPECT_EQ(operations(json({"routes", "history-query"})),
              (std::vector<std::string>{"a1:upsert", "a2:upsert", "a3:upsert", "b1:upsert", "a1:delete",
                                        "a2:decommission", "a3:decommission"}));
    // The filters combine: of the shop entries only those of a2 remain, still in order of time.
    EXPECT_EQ(operations(json({"routes", "history-query", "--app-id", "shop", "--route-id", "a2"})),
              (std::vector<std::string>{"a2:upsert", "a2:decommission"}));
    // The offset of 4 skips the four upserts, and the limit of 2 cuts off the last of the three
    // removals.
    EXPECT_EQ(operations(json({"routes", "history-query", "--limit", "2", "--offset", "4"})),
              (std::vector<std::string>{"a1:delete", "a2:decommission"}));
    EXPECT_EQ(json({"routes", "apply-errors"})["items"], cli::JsonValue::array());
    // Four routes were created and three removed, which leaves b1.
    EXPECT_EQ(json({"routes", "effective-config"})["response"]["route_count"], 1);
}

}  // namespace
