// The policy options of `routes upsert` and the five policy objects a route
// carries, built from them. The frame's cli.hpp includes this header through
// the routes record, so it must not include cli.hpp itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::routes_policy {

// One field per option, in declaration order. Texts and list items are kept
// exactly as typed; the payload builder does all checking of content.
struct RoutePolicyArgs {
    bool allow_wildcard_hostnames = false;

    std::optional<std::string> tls_mode;
    std::optional<std::string> tls_cert_mode;

    std::optional<std::string> security_frame_options;
    std::optional<std::string> security_referrer_policy;
    bool security_content_type_nosniff = false;
    std::optional<std::int64_t> security_hsts_max_age_secs;
    bool security_hsts_include_subdomains = false;
    std::vector<std::string> security_allowed_methods;
    bool security_force_https_redirect = false;
    std::optional<std::string> security_redirect_mode;
    std::optional<std::uint16_t> security_redirect_status_code;
    std::optional<std::string> security_redirect_to_host;
    std::optional<std::string> security_csp_profile;

    std::vector<std::string> cors_allow_origins;
    std::vector<std::string> cors_allow_methods;
    std::vector<std::string> cors_allow_headers;
    std::vector<std::string> cors_expose_headers;
    bool cors_allow_credentials = false;
    std::optional<std::uint32_t> cors_max_age_secs;
    std::optional<std::uint16_t> cors_preflight_status_code;
    std::optional<bool> cors_preflight_enabled;
    std::optional<bool> cors_vary_preflight_on_request_headers;
    std::optional<bool> cors_preflight_require_request_headers;
    std::optional<bool> cors_preflight_require_origin;
    std::optional<bool> cors_preflight_require_request_method;
    std::optional<bool> cors_preflight_allow_private_network;
    std::optional<bool> cors_preflight_no_store;

    std::vector<std::string> middleware_strip_request_headers;
    std::vector<std::string> middleware_add_request_headers;
    std::vector<std::string> middleware_add_response_headers;
    std::optional<std::uint32_t> middleware_rate_limit_requests_per_minute;
    std::vector<std::string> middleware_ip_allow_cidrs;
    std::vector<std::string> middleware_ip_deny_cidrs;
    std::optional<std::string> middleware_auth_forward_url;

    std::vector<std::string> routing_path_prefixes;
    std::vector<std::string> routing_header_equals;
    std::vector<std::string> routing_query_equals;
    std::vector<std::string> routing_upstream_targets;
    std::optional<std::string> routing_sticky_session_cookie;
    std::optional<std::uint32_t> routing_retry_attempts;
    std::optional<std::int64_t> routing_retry_backoff_ms;
    std::optional<std::string> routing_active_healthcheck_path;
    std::optional<std::uint32_t> routing_max_consecutive_failures;

    // The 44 options, long-only and without help text, in field order.
    static std::vector<decl::OptionDecl> options();
    // The record from what the parser matched for `upsert`.
    static RoutePolicyArgs read(const decl::Matches& upsert);
};

// Each object is absent when its options give it nothing to hold.
struct RoutePolicyPayload {
    std::optional<JsonValue> domain_policy;
    std::optional<JsonValue> tls_policy;
    std::optional<JsonValue> security_headers;
    std::optional<JsonValue> middleware_policy;  // with "cors" inside
    std::optional<JsonValue> routing_policy;
};

// The five objects, or the first malformed value met in build order: the
// security methods, the CORS lists, the middleware header pairs, then the
// routing prefixes, header and query pairs and upstream targets.
CliResult<RoutePolicyPayload> build_route_policy_payload(const RoutePolicyArgs& args);

}  // namespace cli::commands::routes_policy
