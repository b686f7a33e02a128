/*
 * Maps the policy options of a route upsert to record fields through one table, then turns the
 * filled record into the JSON policy objects of the request. Declaring and reading both walk the
 * table and let the type of each field's member pointer choose the option kind and the matching
 * accessor. The payload builder runs afterwards on the record alone: small helpers decide whether
 * a key is written, left out or rejected, and the first rejected value ends the build. An absent
 * key and an empty object mean different things here, so the presence tests matter as much as the
 * values.
 */
#include "commands/routes/policy.hpp"

#include <array>
#include <type_traits>
#include <variant>

#include "sys/text.hpp"

namespace cli::commands::routes_policy {

namespace {

using Member = std::variant<bool RoutePolicyArgs::*, std::optional<std::string> RoutePolicyArgs::*,
                            std::optional<bool> RoutePolicyArgs::*, std::optional<std::uint16_t> RoutePolicyArgs::*,
                            std::optional<std::uint32_t> RoutePolicyArgs::*,
                            std::optional<std::int64_t> RoutePolicyArgs::*, std::vector<std::string> RoutePolicyArgs::*>;

// One row of the option table. The alternative held by `member` decides how the option is declared
// and how it is read, so changing a field's type in the header changes its parsing with no edit to
// the row. The table's size is written out: a row too many fails to compile, but a row too few
// leaves an entry with null names, so the count must change together with the rows.
struct Entry {
    const char* option;
    const char* field;
    Member member;
    const char* value_name = nullptr;  // else the field's name upper-cased
};

// Expands to two initialisers, the field's name as text and the pointer to it, so the two cannot
// disagree. For tls_mode it gives "tls_mode", &RoutePolicyArgs::tls_mode.
#define OLVY_FIELD(name) #name, &RoutePolicyArgs::name

// One table gives the order, the names and the field each option fills, so
// declaring and reading cannot drift apart.
const std::array<Entry, 44> kEntries = {{
    {"--allow-wildcard-hostnames", OLVY_FIELD(allow_wildcard_hostnames)},
    {"--tls-mode", OLVY_FIELD(tls_mode), "MODE"},
    {"--tls-cert-mode", OLVY_FIELD(tls_cert_mode), "CERT_MODE"},
    {"--security-frame-options", OLVY_FIELD(security_frame_options)},
    {"--security-referrer-policy", OLVY_FIELD(security_referrer_policy)},
    {"--security-content-type-nosniff", OLVY_FIELD(security_content_type_nosniff)},
    {"--security-hsts-max-age-secs", OLVY_FIELD(security_hsts_max_age_secs)},
    {"--security-hsts-include-subdomains", OLVY_FIELD(security_hsts_include_subdomains)},
    {"--security-allowed-method", OLVY_FIELD(security_allowed_methods)},
    {"--security-force-https-redirect", OLVY_FIELD(security_force_https_redirect)},
    {"--security-redirect-mode", OLVY_FIELD(security_redirect_mode), "MODE"},
    {"--security-redirect-status-code", OLVY_FIELD(security_redirect_status_code)},
    {"--security-redirect-to-host", OLVY_FIELD(security_redirect_to_host)},
    {"--security-csp-profile", OLVY_FIELD(security_csp_profile), "PROFILE"},
    {"--cors-allow-origin", OLVY_FIELD(cors_allow_origins)},
    {"--cors-allow-method", OLVY_FIELD(cors_allow_methods)},
    {"--cors-allow-header", OLVY_FIELD(cors_allow_headers)},
    {"--cors-expose-header", OLVY_FIELD(cors_expose_headers)},
    {"--cors-allow-credentials", OLVY_FIELD(cors_allow_credentials)},
    {"--cors-max-age-secs", OLVY_FIELD(cors_max_age_secs)},
    {"--cors-preflight-status-code", OLVY_FIELD(cors_preflight_status_code)},
    {"--cors-preflight-enabled", OLVY_FIELD(cors_preflight_enabled)},
    {"--cors-vary-preflight-on-request-headers", OLVY_FIELD(cors_vary_preflight_on_request_headers)},
    {"--cors-preflight-require-request-headers", OLVY_FIELD(cors_preflight_require_request_headers)},
    {"--cors-preflight-require-origin", OLVY_FIELD(cors_preflight_require_origin)},
    {"--cors-preflight-require-request-method", OLVY_FIELD(cors_preflight_require_request_method)},
    {"--cors-preflight-allow-private-network", OLVY_FIELD(cors_preflight_allow_private_network)},
    {"--cors-preflight-no-store", OLVY_FIELD(cors_preflight_no_store)},
    {"--middleware-strip-request-header", OLVY_FIELD(middleware_strip_request_headers)},
    {"--middleware-add-request-header", OLVY_FIELD(middleware_add_request_headers), "KEY=VALUE"},
    {"--middleware-add-response-header", OLVY_FIELD(middleware_add_response_headers), "KEY=VALUE"},
    {"--middleware-rate-limit-requests-per-minute", OLVY_FIELD(middleware_rate_limit_requests_per_minute)},
    {"--middleware-ip-allow-cidr", OLVY_FIELD(middleware_ip_allow_cidrs)},
    {"--middleware-ip-deny-cidr", OLVY_FIELD(middleware_ip_deny_cidrs)},
    {"--middleware-auth-forward-url", OLVY_FIELD(middleware_auth_forward_url)},
    {"--routing-path-prefix", OLVY_FIELD(routing_path_prefixes)},
    {"--routing-header-equals", OLVY_FIELD(routing_header_equals), "HEADER=VALUE"},
    {"--routing-query-equals", OLVY_FIELD(routing_query_equals), "QUERY=VALUE"},
    {"--routing-upstream-target", OLVY_FIELD(routing_upstream_targets), "URL[@WEIGHT]"},
    {"--routing-sticky-session-cookie", OLVY_FIELD(routing_sticky_session_cookie)},
    {"--routing-retry-attempts", OLVY_FIELD(routing_retry_attempts)},
    {"--routing-retry-backoff-ms", OLVY_FIELD(routing_retry_backoff_ms)},
    {"--routing-active-healthcheck-path", OLVY_FIELD(routing_active_healthcheck_path)},
    {"--routing-max-consecutive-failures", OLVY_FIELD(routing_max_consecutive_failures)},
}};

#undef OLVY_FIELD

// Lets the branches below compare a complete pointer-to-member type by naming just the field's
// type.
template <class T>
using MemberOf = T RoutePolicyArgs::*;

// "--cors-allow-origin" has no name of its own in the table, so its field gives
// CORS_ALLOW_ORIGINS, while "--tls-mode" shows MODE.
std::string value_name_of(const Entry& e) { return e.value_name ? e.value_name : sys::ascii_upper(e.field); }

// The policy numbers take a sign either way: "-0" is 0 here.
decl::OptionDecl signed_policy_number(decl::OptionDecl option) {
    // Applied to the 16-bit and 32-bit kinds; the 64-bit kind is declared without this mark.
    option.minus_sign = true;
    return option;
}

// Just the type of the member pointer is used here, not the field it points to, so no record is
// needed to declare the options. The final branch takes the one alternative left over, the string
// list; a new alternative in Member needs its own branch before it, or it would be declared as a
// list.
decl::OptionDecl declare(const Entry& e) {
    const std::string value_name = value_name_of(e);
    return std::visit(
        [&](auto member) -> decl::OptionDecl {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, MemberOf<bool>>)
                return decl::flag_option(e.option);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::string>>>)
                return decl::value_option(e.option, value_name);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<bool>>>)
                return decl::value_option(e.option, value_name, decl::ValueKind::BoolWord);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::uint16_t>>>)
                return signed_policy_number(decl::value_option(e.option, value_name, decl::ValueKind::U16));
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::uint32_t>>>)
                return signed_policy_number(decl::value_option(e.option, value_name, decl::ValueKind::U32));
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::int64_t>>>)
                return decl::value_option(e.option, value_name, decl::ValueKind::I64);
            else
                return decl::list_option(e.option, value_name);
        },
        e.member);
}

// The branches must stay in step with declare(): an option declared as U16 is read with u16(), and
// so on. A new field type therefore needs a branch in both functions. Nothing is trimmed or
// checked at this stage.
void read_into(RoutePolicyArgs& args, const Entry& e, const decl::Matches& m) {
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, MemberOf<bool>>)
                args.*member = m.flag(e.option);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::string>>>)
                args.*member = m.text(e.option);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<bool>>>)
                args.*member = m.boolean(e.option);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::uint16_t>>>)
                args.*member = m.u16(e.option);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::uint32_t>>>)
                args.*member = m.u32(e.option);
            else if constexpr (std::is_same_v<M, MemberOf<std::optional<std::int64_t>>>)
                args.*member = m.i64(e.option);
            else
                args.*member = m.list(e.option);
        },
        e.member);
}

// ---------------------------------------------------------------- payload

std::string quoted(const std::string& text) { return "`" + text + "`"; }

// Sets `key` when the text has something besides blanks.
void put_trimmed(JsonValue& object, const char* key, const std::optional<std::string>& value) {
    // The key is named inside the test because indexing the object would already create it. " DENY
    // " is stored as "DENY", and a blank text leaves no key behind.
    if (auto text = sys::trimmed_nonblank(value)) object[key] = *text;
}

// The test is on whether the option was given, not on its value, so a max age of 0 or an explicit
// false is still written.
template <class T>
void put_given(JsonValue& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// A flag that was not given leaves its key out; false is never written for it.
void put_switch(JsonValue& object, const char* key, bool given) {
    if (given) object[key] = true;
}

// One blank item rejects the whole list, and the error names the option because a blank value
// would tell the user nothing. An empty list gives an empty array, so callers test for that first
// when they want no key at all.
CliResult<JsonValue> non_empty_vec(const std::vector<std::string>& values, const std::string& option_name) {
    JsonValue out = JsonValue::array();
    for (const auto& value : values) {
        std::string text = sys::trim(value);
        if (text.empty()) return CliError(quoted(option_name) + " values must be non-empty");
        out.push_back(std::move(text));
    }
    return out;
}

// Blank items are dropped without complaint; the list stays even when empty.
JsonValue trimmed_without_blanks(const std::vector<std::string>& values) {
    // {" a ", " "} gives ["a"], and {" "} gives [].
    JsonValue out = JsonValue::array();
    for (const auto& value : values) {
        std::string text = sys::trim(value);
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

// Splits at the first "=", so the value may hold more of them: "X-Q=a=b" gives the key "X-Q" with
// the value "a=b". Both sides are trimmed and neither may end up blank. When a key is repeated the
// later value replaces the earlier one. An empty list gives an empty object, which the callers
// take as nothing to write.
CliResult<JsonValue> parse_kv_pairs(const std::vector<std::string>& values) {
    JsonValue out = JsonValue::object();
    for (const auto& value : values) {
        const size_t eq = value.find('=');
        if (eq == std::string::npos) return CliError("expected KEY=VALUE pair, got " + quoted(value));
        std::string key = sys::trim(std::string_view(value).substr(0, eq));
        std::string text = sys::trim(std::string_view(value).substr(eq + 1));
        if (key.empty() || text.empty()) return CliError("expected non-empty KEY=VALUE pair, got " + quoted(value));
        out[key] = std::move(text);
    }
    return out;
}

// "+" and decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_weight(const std::string& text) {
    // One leading "+" is skipped. An empty text and a lone "+" both leave no digits, and the next
    // line refuses them.
    size_t start = (!text.empty() && text[0] == '+') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        // Checked after every digit so that the sum cannot wrap, however long the text is: before
        // a step the value is at most 65535, after it at most 655359. "65536" is refused at its
        // last digit, when 6553 * 10 + 6 passes the limit; "0007" is accepted as 7.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The split is at the last "@", even one that belongs to user information.
CliResult<JsonValue> upstream_target(const std::string& value) {
    // "svc@5" gives the url "svc" with weight 5. "u@svc" fails, because "svc" is then read as the
    // weight; an upstream that itself contains "@" needs an explicit weight at the end, as in
    // "u@svc@1".
    const size_t at = value.rfind('@');
    const std::string_view typed(value);
    std::string url = sys::trim(at == std::string::npos ? typed : typed.substr(0, at));
    // "@5" and a blank text both end here, before any weight is looked at. Beyond this the url's
    // form is not checked.
    if (url.empty())
        return CliError("expected URL[@WEIGHT] for `--routing-upstream-target`, got " + quoted(value));
    // Used when there is no "@" at all. A trailing "@" with nothing after it is an error and does
    // not fall back to this value, while an explicit 0 is kept as 0.
    std::uint16_t weight = 1;
    if (at != std::string::npos) {
        auto parsed = parse_weight(sys::trim(typed.substr(at + 1)));
        if (!parsed) return CliError("invalid upstream target weight in " + quoted(value));
        weight = *parsed;
    }
    return JsonValue{{"url", url}, {"weight", weight}};
}

// Used for the objects whose presence follows from their content. The routing object does not pass
// through here, since it may be present and empty.
std::optional<JsonValue> object_or_absent(JsonValue object) {
    if (object.empty()) return std::nullopt;
    return object;
}

// Blank texts count as not given here, and the method list is the one part that can fail. The
// result may be an empty object, which the payload builder turns into an absent one.
CliResult<JsonValue> security_headers(const RoutePolicyArgs& a) {
    JsonValue out = JsonValue::object();
    put_trimmed(out, "frame_options", a.security_frame_options);
    put_trimmed(out, "referrer_policy", a.security_referrer_policy);
    put_switch(out, "content_type_nosniff", a.security_content_type_nosniff);
    put_given(out, "hsts_max_age_secs", a.security_hsts_max_age_secs);
    put_switch(out, "hsts_include_subdomains", a.security_hsts_include_subdomains);
    // Written out instead of calling non_empty_vec() because each method is also upper-cased: "
    // get" becomes "GET". The CORS methods go through non_empty_vec() and keep the case they were
    // typed in.
    if (!a.security_allowed_methods.empty()) {
        JsonValue methods = JsonValue::array();
        for (const auto& value : a.security_allowed_methods) {
            std::string method = sys::trim(value);
            if (method.empty()) return CliError("`--security-allowed-method` values must be non-empty");
            methods.push_back(sys::ascii_upper(method));
        }
        out["allowed_methods"] = std::move(methods);
    }
    put_switch(out, "force_https_redirect", a.security_force_https_redirect);
    put_trimmed(out, "redirect_mode", a.security_redirect_mode);
    put_given(out, "redirect_status_code", a.security_redirect_status_code);
    put_trimmed(out, "redirect_to_host", a.security_redirect_to_host);
    put_trimmed(out, "csp_profile", a.security_csp_profile);
    return out;
}

CliResult<JsonValue> cors(const RoutePolicyArgs& a) {
    JsonValue out = JsonValue::object();
    // Pairs each list with its JSON key and with the option name to show in an error. The lists
    // are held by pointer, so nothing is copied, and their order decides which malformed list is
    // reported first.
    const std::pair<const std::vector<std::string>*, std::pair<const char*, const char*>> lists[] = {
        {&a.cors_allow_origins, {"allow_origins", "--cors-allow-origin"}},
        {&a.cors_allow_methods, {"allow_methods", "--cors-allow-method"}},
        {&a.cors_allow_headers, {"allow_headers", "--cors-allow-header"}},
        {&a.cors_expose_headers, {"expose_headers", "--cors-expose-header"}},
    };
    for (const auto& [values, names] : lists) {
        // Skipped before out[...] is touched, because indexing alone would create the key. The
        // object has to stay empty when no CORS option was given, since middleware_policy() relies
        // on that to leave "cors" out.
        if (values->empty()) continue;
        OLVY_TRY_ASSIGN(out[names.first], non_empty_vec(*values, names.second));
    }
    put_switch(out, "allow_credentials", a.cors_allow_credentials);
    put_given(out, "max_age_secs", a.cors_max_age_secs);
    put_given(out, "preflight_status_code", a.cors_preflight_status_code);
    put_given(out, "preflight_enabled", a.cors_preflight_enabled);
    put_given(out, "vary_preflight_on_request_headers", a.cors_vary_preflight_on_request_headers);
    put_given(out, "preflight_require_request_headers", a.cors_preflight_require_request_headers);
    put_given(out, "preflight_require_origin", a.cors_preflight_require_origin);
    put_given(out, "preflight_require_request_method", a.cors_preflight_require_request_method);
    put_given(out, "preflight_allow_private_network", a.cors_preflight_allow_private_network);
    put_given(out, "preflight_no_store", a.cors_preflight_no_store);
    return out;
}

// Takes the finished CORS object by value and moves it in as one key among the others. Just the
// two header pair lists can fail here; blank items in the strip and address lists are dropped.
CliResult<JsonValue> middleware_policy(const RoutePolicyArgs& a, JsonValue cors_object) {
    JsonValue out = JsonValue::object();
    // The test is on the list as typed, not on what is left after trimming. A single blank item
    // therefore still writes the key with [], which in turn makes the whole middleware object
    // present.
    if (!a.middleware_strip_request_headers.empty())
        out["strip_request_headers"] = trimmed_without_blanks(a.middleware_strip_request_headers);
    OLVY_TRY_ASSIGN(JsonValue request_headers, parse_kv_pairs(a.middleware_add_request_headers));
    // Empty just when no pair was given, since a malformed pair has already returned an error
    // above.
    if (!request_headers.empty()) out["add_request_headers"] = std::move(request_headers);
    OLVY_TRY_ASSIGN(JsonValue response_headers, parse_kv_pairs(a.middleware_add_response_headers));
    if (!response_headers.empty()) out["add_response_headers"] = std::move(response_headers);
    put_given(out, "rate_limit_requests_per_minute", a.middleware_rate_limit_requests_per_minute);
    if (!a.middleware_ip_allow_cidrs.empty()) out["ip_allow_cidrs"] = trimmed_without_blanks(a.middleware_ip_allow_cidrs);
    if (!a.middleware_ip_deny_cidrs.empty()) out["ip_deny_cidrs"] = trimmed_without_blanks(a.middleware_ip_deny_cidrs);
    put_trimmed(out, "auth_forward_url", a.middleware_auth_forward_url);
    // One CORS option is enough to make the middleware policy present, even when no middleware
    // option was given.
    if (!cors_object.empty()) out["cors"] = std::move(cors_object);
    return out;
}

// Present whenever one of its options was given, even as an empty object.
CliResult<std::optional<JsonValue>> routing_policy(const RoutePolicyArgs& a) {
    // Asks whether an option was given, not whether its value is usable. A blank sticky session
    // cookie counts, although put_trimmed() later writes no key for it, so that option alone
    // yields {}. A retry count of 0 counts as well, and is written.
    const bool given = !a.routing_path_prefixes.empty() || !a.routing_header_equals.empty() ||
                       !a.routing_query_equals.empty() || !a.routing_upstream_targets.empty() ||
                       a.routing_sticky_session_cookie || a.routing_retry_attempts || a.routing_retry_backoff_ms ||
                       a.routing_active_healthcheck_path || a.routing_max_consecutive_failures;
    // This is a success with no object to send, not an error.
    if (!given) return std::optional<JsonValue>();
    JsonValue out = JsonValue::object();
    if (!a.routing_path_prefixes.empty()) {
        OLVY_TRY_ASSIGN(out["path_prefixes"], non_empty_vec(a.routing_path_prefixes, "--routing-path-prefix"));
    }
    OLVY_TRY_ASSIGN(JsonValue headers, parse_kv_pairs(a.routing_header_equals));
    if (!headers.empty()) out["header_equals"] = std::move(headers);
    OLVY_TRY_ASSIGN(JsonValue queries, parse_kv_pairs(a.routing_query_equals));
    if (!queries.empty()) out["query_equals"] = std::move(queries);
    if (!a.routing_upstream_targets.empty()) {
        // Targets keep the order in which they were typed, and repeated ones are not merged. The
        // first malformed target drops the whole policy.
        JsonValue targets = JsonValue::array();
        for (const auto& value : a.routing_upstream_targets) {
            OLVY_TRY_ASSIGN(JsonValue target, upstream_target(value));
            targets.push_back(std::move(target));
        }
        out["upstream_targets"] = std::move(targets);
    }
    put_trimmed(out, "sticky_session_cookie", a.routing_sticky_session_cookie);
    put_given(out, "retry_attempts", a.routing_retry_attempts);
    put_given(out, "retry_backoff_ms", a.routing_retry_backoff_ms);
    put_trimmed(out, "active_healthcheck_path", a.routing_active_healthcheck_path);
    put_given(out, "max_consecutive_failures", a.routing_max_consecutive_failures);
    return std::optional<JsonValue>(std::move(out));
}

}  // namespace

// The declarations come out in table order.
std::vector<decl::OptionDecl> RoutePolicyArgs::options() {
    std::vector<decl::OptionDecl> out;
    out.reserve(kEntries.size());
    for (const auto& e : kEntries) out.push_back(declare(e));
    return out;
}

// Starts from the defaults in the header and lets each row fill its own field. The rows are
// independent of each other, so reordering the table changes the declaration order but not the
// record.
RoutePolicyArgs RoutePolicyArgs::read(const decl::Matches& upsert) {
    RoutePolicyArgs args;
    for (const auto& e : kEntries) read_into(args, e, upsert);
    return args;
}

// Any malformed value returns early, so a caller gets either the complete payload or an error,
// never a part of it. The domain and TLS steps cannot fail; the later steps run in the order that
// fixes which error is seen first.
CliResult<RoutePolicyPayload> build_route_policy_payload(const RoutePolicyArgs& args) {
    RoutePolicyPayload payload;
    // The object holds true or is absent altogether; a flag left out is not sent as false.
    if (args.allow_wildcard_hostnames) payload.domain_policy = JsonValue{{"allow_wildcard_hostnames", true}};

    // Each half is written just when it was given, so "--tls-mode" alone produces an object
    // without "cert_mode".
    if (args.tls_mode || args.tls_cert_mode) {
        // Unlike the other texts, a blank TLS value is sent, as "".
        JsonValue tls = JsonValue::object();
        if (args.tls_mode) tls["mode"] = sys::trim(*args.tls_mode);
        if (args.tls_cert_mode) tls["cert_mode"] = sys::trim(*args.tls_cert_mode);
        payload.tls_policy = std::move(tls);
    }

    OLVY_TRY_ASSIGN(JsonValue security, security_headers(args));
    payload.security_headers = object_or_absent(std::move(security));

    // Built before the middleware policy because it is nested inside it. A blank CORS origin is
    // therefore reported ahead of a malformed header pair.
    OLVY_TRY_ASSIGN(JsonValue cors_object, cors(args));
    OLVY_TRY_ASSIGN(JsonValue middleware, middleware_policy(args, std::move(cors_object)));
    payload.middleware_policy = object_or_absent(std::move(middleware));

    // Stored as returned. Passing it through object_or_absent() would turn a given but empty
    // routing policy into an absent one.
    OLVY_TRY_ASSIGN(payload.routing_policy, routing_policy(args));
    return payload;
}

}  // namespace cli::commands::routes_policy
