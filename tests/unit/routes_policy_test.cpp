// The route policy objects built from the upsert options: which objects and
// keys appear, trimming and upper-casing, the header pairs and upstream
// targets, and which malformed value is reported when several are.
#include <gtest/gtest.h>

#include <functional>

#include "commands/routes/policy.hpp"
#include "sys/text.hpp"

namespace {

using cli::JsonValue;
using cli::commands::routes_policy::build_route_policy_payload;
using cli::commands::routes_policy::RoutePolicyArgs;

// One case: set changes a default-made RoutePolicyArgs, and expected is compared with the single
// string that built returns for it.
struct Row {
    std::string name;
    std::function<void(RoutePolicyArgs&)> set;
    // The present objects under their keys, compact; or "error: " and the message.
    std::string expected;
};

// Folds both outcomes into one string so that a row needs only one comparison. The "error: "
// prefix cannot be mistaken for a success, which starts with a brace.
std::string built(const RoutePolicyArgs& args) {
    auto result = build_route_policy_payload(args);
    if (!result) return "error: " + result.error().chain();
    JsonValue present = JsonValue::object();
    // Only an object that is present gets a key, which keeps two results apart: {} means no object
    // was built, while {"routing_policy":{}} means one was built and is empty.
    auto put = [&](const char* key, const std::optional<JsonValue>& value) {
        if (value) present[key] = *value;
    };
    put("domain_policy", result->domain_policy);
    put("tls_policy", result->tls_policy);
    put("security_headers", result->security_headers);
    put("middleware_policy", result->middleware_policy);
    put("routing_policy", result->routing_policy);
    return cli::sys::dump_json(present);
}

void check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // The arguments are made anew for each row, so no option leaks into the next one. A
        // mismatch does not stop the loop, and the row's name tells which one failed.
        RoutePolicyArgs args;
        row.set(args);
        EXPECT_EQ(built(args), row.expected) << row.name;
    }
}

TEST(RoutePolicyPayload, ObjectsAppearOnlyWhenTheirOptionsGiveThemSomething) {
    // Blank text is treated differently from object to object. In the TLS policy it is kept as "",
    // in the security and middleware rows it leaves no object at all, and in routing it drops the
    // key but still yields the object. Sharing one trimming rule between them would change what is
    // sent.
    check({
        {"no option at all", [](RoutePolicyArgs&) {}, "{}"},
        {"wildcard hostnames", [](RoutePolicyArgs& a) { a.allow_wildcard_hostnames = true; },
         R"({"domain_policy":{"allow_wildcard_hostnames":true}})"},
        {"blank tls mode is kept as empty text", [](RoutePolicyArgs& a) { a.tls_mode = " \t "; },
         R"({"tls_policy":{"mode":""}})"},
        {"tls texts trimmed", [](RoutePolicyArgs& a) { a.tls_cert_mode = "\u00a0auto "; a.tls_mode = " strict"; },
         R"({"tls_policy":{"cert_mode":"auto","mode":"strict"}})"},
        {"blank security text alone", [](RoutePolicyArgs& a) { a.security_frame_options = "  "; }, "{}"},
        {"blank middleware text alone", [](RoutePolicyArgs& a) { a.middleware_auth_forward_url = "\u2003"; }, "{}"},
        {"blank routing texts still give routing", [](RoutePolicyArgs& a) {
             // Both options are set but blank, so neither key appears; that they were given at all
             // is enough for an empty routing object.
             a.routing_sticky_session_cookie = " ";
             a.routing_active_healthcheck_path = "";
         },
         R"({"routing_policy":{}})"},
        {"a false preflight switch alone makes cors",
         [](RoutePolicyArgs& a) { a.cors_preflight_enabled = false; },
         R"({"middleware_policy":{"cors":{"preflight_enabled":false}}})"},
        {"blank strip headers leave an empty list",
         [](RoutePolicyArgs& a) { a.middleware_strip_request_headers = {" ", ""}; },
         R"({"middleware_policy":{"strip_request_headers":[]}})"},
    });
}

TEST(RoutePolicyPayload, EveryKeyOfEachObject) {
    // Every option of an object is set together. The expected keys are in alphabetical order, not
    // in the order of the assignments, so a new key belongs at its sorted place in the text.
    check({
        {"security headers", [](RoutePolicyArgs& a) {
             a.security_frame_options = " DENY ";
             a.security_referrer_policy = "no-referrer";
             a.security_content_type_nosniff = true;
             a.security_hsts_max_age_secs = -5;  // sent as typed
             a.security_hsts_include_subdomains = true;
             a.security_allowed_methods = {" get ", "PoSt", "m\u00e9thod"};
             a.security_force_https_redirect = true;
             a.security_redirect_mode = " permanent";
             a.security_redirect_status_code = 308;
             a.security_redirect_to_host = "www.example ";
             a.security_csp_profile = "strict";
         },
         R"({"security_headers":{"allowed_methods":["GET","POST","M)" "\u00e9" R"(THOD"],"content_type_nosniff":true,)"
         R"("csp_profile":"strict","force_https_redirect":true,"frame_options":"DENY","hsts_include_subdomains":true,)"
         R"("hsts_max_age_secs":-5,"redirect_mode":"permanent","redirect_status_code":308,)"
         R"("redirect_to_host":"www.example","referrer_policy":"no-referrer"}})"},
        {"middleware with cors inside", [](RoutePolicyArgs& a) {
             a.cors_allow_origins = {" https://a.example", "https://b.example"};
             // Unlike the security methods above, these are trimmed but keep their case: "get"
             // stays "get" and " Put " becomes "Put".
             a.cors_allow_methods = {"get", " Put "};
             a.cors_allow_headers = {"X-One"};
             a.cors_expose_headers = {"X-Two "};
             a.cors_allow_credentials = true;
             // The largest unsigned 32-bit number must come out whole; through a signed 32-bit
             // type it would turn negative.
             a.cors_max_age_secs = 4294967295u;
             // Zero and false count as given: this code and the switches set to false below all
             // appear in the result, so presence must be tested, not truth.
             a.cors_preflight_status_code = 0;
             a.cors_preflight_enabled = true;
             a.cors_vary_preflight_on_request_headers = false;
             a.cors_preflight_require_request_headers = true;
             a.cors_preflight_require_origin = false;
             a.cors_preflight_require_request_method = true;
             a.cors_preflight_allow_private_network = false;
             a.cors_preflight_no_store = true;
             // Blank entries are skipped here, so three values give two; the CORS lists refuse a
             // blank with an error instead.
             a.middleware_strip_request_headers = {" X-Drop ", " ", "Cookie"};
             a.middleware_add_request_headers = {"X-A=1"};
             // Key and value are trimmed on both sides of the equals sign, but the blank inside
             // the value stays: X-B maps to "two words".
             a.middleware_add_response_headers = {" X-B = two words "};
             a.middleware_rate_limit_requests_per_minute = 600;
             a.middleware_ip_allow_cidrs = {"10.0.0.0/8 ", ""};
             // Address ranges are not checked for form. This text is passed on as it is, and only
             // blank entries, like the one in the allow list above, are left out.
             a.middleware_ip_deny_cidrs = {"not a cidr"};
             a.middleware_auth_forward_url = " https://auth.example/check ";
         },
         R"({"middleware_policy":{"add_request_headers":{"X-A":"1"},"add_response_headers":{"X-B":"two words"},)"
         R"("auth_forward_url":"https://auth.example/check","cors":{"allow_credentials":true,)"
         R"("allow_headers":["X-One"],"allow_methods":["get","Put"],"allow_origins":["https://a.example",)"
         R"("https://b.example"],"expose_headers":["X-Two"],"max_age_secs":4294967295,"preflight_allow_private_network":false,)"
         R"("preflight_enabled":true,"preflight_no_store":true,"preflight_require_origin":false,)"
         R"("preflight_require_request_headers":true,"preflight_require_request_method":true,)"
         R"("preflight_status_code":0,"vary_preflight_on_request_headers":false},"ip_allow_cidrs":["10.0.0.0/8"],)"
         R"("ip_deny_cidrs":["not a cidr"],"rate_limit_requests_per_minute":600,)"
         R"("strip_request_headers":["X-Drop","Cookie"]}})"},
        {"routing", [](RoutePolicyArgs& a) {
             a.routing_path_prefixes = {" /api", "/v2 "};
             a.routing_header_equals = {"X-Env=prod"};
             // Query matches go by the same pair rules as headers, so the blanks around the equals
             // sign disappear and tenant maps to "acme".
             a.routing_query_equals = {"tenant = acme"};
             // A target without an @ gets weight 1, and the weight is written out in the result.
             a.routing_upstream_targets = {"http://a.example"};
             a.routing_sticky_session_cookie = " sid ";
             a.routing_retry_attempts = 3;
             a.routing_retry_backoff_ms = -250;  // sent as typed
             a.routing_active_healthcheck_path = " /healthz";
             // Zero is sent as a real value and not taken for an option that was left out.
             a.routing_max_consecutive_failures = 0;
         },
         R"({"routing_policy":{"active_healthcheck_path":"/healthz","header_equals":{"X-Env":"prod"},)"
         R"("max_consecutive_failures":0,"path_prefixes":["/api","/v2"],"query_equals":{"tenant":"acme"},)"
         R"("retry_attempts":3,"retry_backoff_ms":-250,"sticky_session_cookie":"sid",)"
         R"("upstream_targets":[{"url":"http://a.example","weight":1}]}})"},
    });
}

TEST(RoutePolicyPayload, HeaderPairs) {
    // Builds the setter for a row from a list of pairs. The list is captured by copy because the
    // setter runs only later, inside check.
    auto pairs = [](std::vector<std::string> values) {
        return [values](RoutePolicyArgs& a) { a.middleware_add_request_headers = values; };
    };
    // The first equals sign splits a pair, so "K=a=b=" gives K the value "a=b=". Four pairs leave
    // three keys, as the second X-A replaces the first and x-a is a key of its own. Without an
    // equals sign the message asks for a pair, with an empty side for a non-empty one, and both
    // quote the value untrimmed, as typed.
    check({
        {"later key wins, case counts, value keeps later =",
         pairs({"X-A=1", "x-a=3", "X-A=2", "K=a=b="}),
         R"({"middleware_policy":{"add_request_headers":{"K":"a=b=","X-A":"2","x-a":"3"}}})"},
        {"no equals sign", pairs({"X-A=1", " no-equals "}), "error: expected KEY=VALUE pair, got ` no-equals `"},
        {"empty key", pairs({"=v"}), "error: expected non-empty KEY=VALUE pair, got `=v`"},
        {"blank value", pairs({" k = \t"}), "error: expected non-empty KEY=VALUE pair, got ` k = \t`"},
    });
}

TEST(RoutePolicyPayload, UpstreamTargets) {
    auto targets = [](std::vector<std::string> values) {
        return [values](RoutePolicyArgs& a) { a.routing_upstream_targets = values; };
    };
    // Wraps a list of targets in the object around it, so the rows that succeed spell out only the
    // list.
    auto ok = [](const std::string& list) { return R"({"routing_policy":{"upstream_targets":)" + list + "}}"; };
    // The text after the last @ is the weight, trimmed, from 0 to 65535, with a leading plus and
    // zeros allowed: "+07" is 7. An address with user information therefore needs a weight of its
    // own, or "host.example" is read as one and refused. The part before the @ is checked first,
    // so " @x" is reported for its missing address and not for its weight.
    check({
        {"weights", targets({"http://a.example", " http://b.example @ +07 ", "c@0", "d@65535"}),
         ok(R"([{"url":"http://a.example","weight":1},{"url":"http://b.example","weight":7},)"
            R"({"url":"c","weight":0},{"url":"d","weight":65535}])")},
        {"split at the last @", targets({"http://user@host.example@3"}),
         ok(R"([{"url":"http://user@host.example","weight":3}])")},
        {"user information without a weight", targets({"http://user@host.example"}),
         "error: invalid upstream target weight in `http://user@host.example`"},
        {"blank value", targets({"  "}), "error: expected URL[@WEIGHT] for `--routing-upstream-target`, got `  `"},
        {"nothing before @ beats a bad weight", targets({" @x"}),
         "error: expected URL[@WEIGHT] for `--routing-upstream-target`, got ` @x`"},
        {"empty weight", targets({"a@"}), "error: invalid upstream target weight in `a@`"},
        {"weight too large", targets({"a@65536"}), "error: invalid upstream target weight in `a@65536`"},
        {"negative weight", targets({"a@-1"}), "error: invalid upstream target weight in `a@-1`"},
        {"lone plus", targets({"a@+"}), "error: invalid upstream target weight in `a@+`"},
        {"inner blank", targets({"a@1 2"}), "error: invalid upstream target weight in `a@1 2`"},
        {"letters", targets({"a@1x"}), "error: invalid upstream target weight in `a@1x`"},
        {"the first bad one, in order", targets({"ok.example", "a@x", "@1"}),
         "error: invalid upstream target weight in `a@x`"},
    });
}

TEST(RoutePolicyPayload, BlankListValuesAreRefusedByName) {
    // A single blank value refuses the whole call, even after good ones, as in {"X", " "}. The
    // message names the command-line option but not which of its values was blank, and wide
    // Unicode blanks count as blank too.
    check({
        {"security method", [](RoutePolicyArgs& a) { a.security_allowed_methods = {"get", " "}; },
         "error: `--security-allowed-method` values must be non-empty"},
        {"cors origin", [](RoutePolicyArgs& a) { a.cors_allow_origins = {""}; },
         "error: `--cors-allow-origin` values must be non-empty"},
        {"cors method", [](RoutePolicyArgs& a) { a.cors_allow_methods = {"\t"}; },
         "error: `--cors-allow-method` values must be non-empty"},
        {"cors header", [](RoutePolicyArgs& a) { a.cors_allow_headers = {"X", " "}; },
         "error: `--cors-allow-header` values must be non-empty"},
        {"cors expose header", [](RoutePolicyArgs& a) { a.cors_expose_headers = {" "}; },
         "error: `--cors-expose-header` values must be non-empty"},
        {"routing prefix", [](RoutePolicyArgs& a) { a.routing_path_prefixes = {"/a", "\u3000"}; },
         "error: `--routing-path-prefix` values must be non-empty"},
    });
}

// Pins the order in which the builder checks its lists, because with several bad options the user
// sees only the first message. Moving a check in the builder makes a row here fail.
TEST(RoutePolicyPayload, TheEarliestErrorInBuildOrderWins) {
    // Each row breaks everything from one step on; the step's error is reported.
    auto broken_from = [](int step) {
        // Lower steps break more options. With step 7 the path prefixes, header matches, query
        // matches and targets are all bad, while everything checked earlier is left unset, so the
        // prefix message must win.
        return [step](RoutePolicyArgs& a) {
            // The targets come last in the order, so they are broken in every row and need no
            // condition; with step 10 they are the only fault.
            a.routing_upstream_targets = {"@1"};
            if (step <= 9) a.routing_query_equals = {"q"};
            if (step <= 8) a.routing_header_equals = {"h"};
            if (step <= 7) a.routing_path_prefixes = {" "};
            if (step <= 6) a.middleware_add_response_headers = {"r"};
            if (step <= 5) a.middleware_add_request_headers = {"m"};
            if (step <= 4) a.cors_expose_headers = {""};
            if (step <= 3) a.cors_allow_headers = {""};
            if (step <= 2) a.cors_allow_methods = {""};
            if (step <= 1) a.cors_allow_origins = {""};
            if (step <= 0) a.security_allowed_methods = {""};
        };
    };
    // Eleven rows cover steps 0 to 10. A new check in the builder needs its own condition above
    // and a row at the same place, with the later steps renumbered. The pair options use different
    // letters, so that m, r, h and q tell which one was reported although the wording is the same.
    check({
        {"allowed methods first", broken_from(0), "error: `--security-allowed-method` values must be non-empty"},
        {"then cors origins", broken_from(1), "error: `--cors-allow-origin` values must be non-empty"},
        {"then cors methods", broken_from(2), "error: `--cors-allow-method` values must be non-empty"},
        {"then cors headers", broken_from(3), "error: `--cors-allow-header` values must be non-empty"},
        {"then cors expose headers", broken_from(4), "error: `--cors-expose-header` values must be non-empty"},
        {"then request headers", broken_from(5), "error: expected KEY=VALUE pair, got `m`"},
        {"then response headers", broken_from(6), "error: expected KEY=VALUE pair, got `r`"},
        {"then path prefixes", broken_from(7), "error: `--routing-path-prefix` values must be non-empty"},
        {"then header matches", broken_from(8), "error: expected KEY=VALUE pair, got `h`"},
        {"then query matches", broken_from(9), "error: expected KEY=VALUE pair, got `q`"},
        {"targets last", broken_from(10), "error: expected URL[@WEIGHT] for `--routing-upstream-target`, got `@1`"},
    });
}

}  // namespace
