/*
 * Sends requests to the platform API and decides what each outcome means. An ApiClient is set up
 * once from the arguments, the profile and the environment; its get and post methods then build a
 * URL and meet in send(), which adds headers, performs the exchange, traces it and either retries
 * or converts the answer. The free functions at the top hold the rules send() consults: failure
 * classes, retryable statuses, delays and time-outs. Streams take a separate path that shares only
 * the URL, header and time-out rules. Copies of a client share one HTTP handle.
 */
#include "client.hpp"

#include <thread>

#include "client_error.hpp"
#include "client_http.hpp"
#include "project_toml.hpp"
#include "state.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::client {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- rules

TransportFailure classify_transport_code(int code) {
    // The class decides more than the wording of the hint: Timeout, Connect and Request may be
    // retried, while Body and Other end the request at the first failure. Moving a code to another
    // group therefore changes how often a request is sent.
    switch (code) {
        case 28: return TransportFailure::Timeout;  // operation timed out
        case 5:                                      // proxy not resolved
        case 6:                                      // host not resolved
        case 7:                                      // connect refused or unreachable
        case 35:                                     // TLS handshake
        case 60:                                     // peer certificate
            return TransportFailure::Connect;
        case 8:   // reply that is not HTTP
        case 16:  // HTTP/2 framing
        case 18:  // partial transfer
        case 52:  // closed without a response
        case 55:  // send failure
        case 56:  // receive failure
        case 92:  // HTTP/2 stream
            return TransportFailure::Request;
        case 23:  // body write
        case 61:  // content decoding
            return TransportFailure::Body;
        default: return TransportFailure::Other;
    }
}

std::string map_transport_error(TransportFailure failure, const std::string& error_text, const std::string& base_url) {
    std::string hint;
    switch (failure) {
        case TransportFailure::Timeout:
            hint = "request timed out; consider increasing --timeout and verify upstream response latency";
            break;
        case TransportFailure::Connect: {
            const bool local = base_url.find("127.0.0.1") != std::string::npos ||
                               base_url.find("localhost") != std::string::npos ||
                               base_url.find("0.0.0.0") != std::string::npos;
            hint = local ? "dependency unavailable: failed to connect to local gateway; verify API base URL and run "
                           "`docker compose -f infra/docker-compose.dev.yml up -d`"
                         : "dependency unavailable: failed to connect to gateway; verify API base URL and upstream "
                           "availability";
            break;
        }
        case TransportFailure::Request: hint = "request construction failed; verify request context and configuration"; break;
        case TransportFailure::Body: hint = "response decode failed; verify gateway response envelope"; break;
        case TransportFailure::Other: hint = "request failed"; break;
    }
    return hint + ": " + error_text;
}

// Recognises the error by its text, built here by the same function that send() uses, so a
// reworded Body hint stays in step. The empty base URL does no harm because the Body hint ignores
// it. An error carrying an HTTP error is ruled out first, since there the server did answer.
bool body_over_cap(const CliError& error) {
    if (error.http_error() != nullptr) return false;
    const std::string& root = error.messages().back();
    return root == map_transport_error(TransportFailure::Body, std::string(kBodyTooLarge), "");
}

bool is_transient(TransportFailure failure) {
    return failure == TransportFailure::Timeout || failure == TransportFailure::Connect ||
           failure == TransportFailure::Request;
}

// Statuses that may pass on a later attempt. Others, such as 404 or 501, go to the caller after
// the first answer.
bool is_retryable_status(std::uint16_t status) {
    switch (status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504: return true;
        default: return false;
    }
}

std::chrono::milliseconds backoff_delay(std::uint32_t failed_attempt_index) {
    // Index 0 waits 200 ms, index 1 400 ms and index 6 12800 ms; index 7 would give 25600 ms and
    // is cut to 20000. Limiting the doublings to 8 keeps the shift in range however large the
    // retry count is.
    const std::uint32_t doublings = failed_attempt_index < 8 ? failed_attempt_index : 8;
    const long long ms = 200LL << doublings;
    return std::chrono::milliseconds(ms < 20000 ? ms : 20000);
}

// The fixed times for the listed prefixes win over --timeout-secs, which applies only to the
// remaining paths. The prefix needs its leading slash: "auth/login" yields the same URL as
// "/auth/login" but falls through to the client's own value.
std::chrono::seconds request_timeout(std::string_view path, std::uint64_t client_timeout_secs) {
    if (path.starts_with("/auth/")) return std::chrono::seconds(15);
    if (path.starts_with("/deploy/")) return std::chrono::seconds(60);
    if (path.starts_with("/builder/")) return std::chrono::seconds(45);
    if (path.starts_with("/logs/")) return std::chrono::seconds(45);
    if (path.starts_with("/audit/")) return std::chrono::seconds(30);
    // Kept within what a duration in milliseconds can hold.
    constexpr std::uint64_t kMaxSecs = 1ULL << 40;
    // Zero is raised to one second. The upper limit of 2^40 seconds is about 1.1e15 milliseconds,
    // which still fits the 64-bit count after send() converts it.
    const std::uint64_t secs = client_timeout_secs < 1 ? 1 : (client_timeout_secs > kMaxSecs ? kMaxSecs : client_timeout_secs);
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

std::string locale_from_lang(const std::optional<std::string>& lang) {
    if (!lang || !sys::is_valid_utf8(*lang)) return state::kDefaultLocale;
    // Without a dot, find gives npos and substr keeps the whole value. Only the part after the dot
    // is dropped, so "de_DE@euro" becomes "de-DE@euro".
    std::string value = lang->substr(0, lang->find('.'));
    for (char& c : value) {
        if (c == '_') c = '-';
    }
    // Checked after the cut, because a value such as ".UTF-8" has nothing left by then.
    if (sys::is_blank(value)) return state::kDefaultLocale;
    return value;
}

bool header_value_allowed(std::string_view value) {
    // The bytes must be read as unsigned: where char is signed, the bytes of non-ASCII UTF-8 text
    // would be negative and fail the first test.
    for (unsigned char c : value) {
        if ((c <= 0x1F && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// ---------------------------------------------------------------- client

CliResult<ApiClient> ApiClient::from_profile(const CliArgs& args, const config::ProfileConfig& profile) {
    OLVY_TRY_ASSIGN(auto http, HttpHandle::create());
    ApiClient c;
    c.http_ = std::move(http);
    c.base_url_ = profile.api_base_url.value_or(state::kDefaultApiBaseUrl);
    c.api_version_ = profile.api_version.value_or(state::kDefaultApiVersion);
    // The --workspace option wins over the project file found from the current directory; if
    // neither gives an id, the workspace header is left out.
    c.workspace_id_ = args.workspace ? args.workspace : project_toml::workspace_from_current_dir();
    c.request_id_ = args.request_id;
    c.correlation_id_ = args.correlation_id;
    // First match wins: --locale, then the profile, then LANG, whose reader falls back to the
    // default locale. The client thus has a locale in every case.
    if (args.locale)
        c.locale_ = *args.locale;
    else if (profile.locale)
        c.locale_ = *profile.locale;
    else
        c.locale_ = locale_from_lang(sys::env("LANG"));
    if (args.trace_dump_file) c.trace_.dump_file = std::filesystem::path(*args.trace_dump_file);
    c.trace_.echo = args.debug || args.verbose;
    c.timeout_secs_ = args.timeout_secs;
    c.retries_ = args.retries;
    return c;
}

ApiClient ApiClient::with_workspace_id(std::optional<std::string> workspace_id) const {
    ApiClient copy = *this;
    // Replaces the id outright, so passing nullopt doesn't bring back the one from the project
    // file.
    copy.workspace_id_ = std::move(workspace_id);
    return copy;
}

namespace {

std::string strip_trailing_slashes(const std::string& base) {
    size_t end = base.find_last_not_of('/');
    // A base of slashes only, or an empty one, gives an empty string; npos must be caught first
    // because npos + 1 would wrap to 0.
    return end == std::string::npos ? std::string() : base.substr(0, end + 1);
}

std::string strip_leading_slashes(const std::string& path) {
    size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? std::string() : path.substr(start);
}

// Gives nullopt when the member is absent or blank, which makes send() treat the POST as one that
// can't be repeated.
std::optional<std::string> idempotency_key_of(const JsonValue& body) {
    return sys::trimmed_nonblank(json::string_member(body, "idempotency_key"));
}

}  // namespace

std::string ApiClient::url(const std::string& path) const {
    return strip_trailing_slashes(base_url_) + "/" + api_version_ + "/" + strip_leading_slashes(path);
}

std::string ApiClient::root_url(const std::string& path) const {
    return strip_trailing_slashes(base_url_) + "/" + strip_leading_slashes(path);
}

Headers ApiClient::with_headers(Headers headers, const std::optional<std::string>& token,
                                const std::optional<std::string>& idempotency_key) const {
    auto add = [&headers](const char* name, const std::string& value) {
        // A refused value drops its header without an error, and the request still goes out with
        // the others.
        if (header_value_allowed(value)) headers.emplace_back(name, value);
    };
    if (request_id_) add("x-request-id", *request_id_);
    if (correlation_id_) add("x-correlation-id", *correlation_id_);
    if (workspace_id_) add("x-workspace-id", *workspace_id_);
    add("x-locale", locale_);
    if (idempotency_key) add("x-idempotency-key", *idempotency_key);
    if (token) add("Authorization", "Bearer " + *token);
    return headers;
}

namespace {

// Converts a final answer to the type the caller asked for. Only the two specialisations below
// have a body, so a further Answer type needs its own.
template <class Answer>
CliResult<Answer> answer_of(std::uint16_t status, std::string body);

template <>
CliResult<JsonValue> answer_of<JsonValue>(std::uint16_t status, std::string body) {
    return client_error::parse_response(status, std::move(body));
}

template <>
CliResult<std::string> answer_of<std::string>(std::uint16_t status, std::string body) {
    if (status >= 200 && status <= 299) return body;
    // Taking error() relies on parse_response returning an error for every status outside 200 to
    // 299.
    return client_error::parse_response(status, std::move(body)).error();
}

}  // namespace

template <class Answer>
CliResult<Answer> ApiClient::send(const char* method, const std::string& path, const std::string& url,
                                  const JsonValue* body, const std::optional<std::string>& token) const {
    // Taken once, before the loop, so that every attempt carries the same key and the server can
    // recognise a repeat.
    const std::optional<std::string> key = body ? idempotency_key_of(*body) : std::nullopt;
    // A POST without a key may already have taken effect: never send it twice.
    const bool may_retry = body == nullptr || key.has_value();
    // The rule is applied to the caller's path, not the full URL, whose host and version would
    // hide the prefixes.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout(path, timeout_secs_));
    const std::string traced = trace_.enabled() ? without_userinfo(url) : std::string();

    // n counts attempts from zero, so retries_ is the number of extra sends: with 2, the attempts
    // are n = 0, 1 and 2, with waits of 200 and 400 ms between them. With 0 the request is sent
    // once.
    for (std::uint32_t n = 0;; ++n) {
        const auto start = Clock::now();
        const Headers headers = with_headers({}, token, key);
        std::optional<std::string> payload;
        if (body) payload = sys::dump_json(*body);
        Exchange ex = http_->perform(url, headers, payload ? &*payload : nullptr, timeout);
        const auto elapsed = Clock::now() - start;
        const bool attempts_left = n < retries_ && may_retry;

        if (!ex.responded) {
            // Each attempt is traced before the decision to retry, so failures that a later
            // attempt makes good appear as well, numbered from 1.
            trace_.emit(method, traced, n + 1, std::nullopt, elapsed, "error", ex.error_text);
            if (!(is_transient(ex.failure) && attempts_left))
                return CliError(map_transport_error(ex.failure, ex.error_text, base_url_));
        } else {
            trace_.emit(method, traced, n + 1, ex.status, elapsed, "response", std::nullopt);
            // Once attempts run out, a retryable status such as 503 is handled like any other
            // answer and becomes the caller's error.
            if (!(is_retryable_status(ex.status) && attempts_left))
                return answer_of<Answer>(ex.status, std::move(ex.body));
        }
        std::this_thread::sleep_for(backoff_delay(n));
    }
}

CliResult<JsonValue> ApiClient::get(const std::string& path, const std::optional<std::string>& token) const {
    return send<JsonValue>("GET", path, url(path), nullptr, token);
}

CliResult<JsonValue> ApiClient::get_root(const std::string& path, const std::optional<std::string>& token) const {
    return send<JsonValue>("GET", path, root_url(path), nullptr, token);
}

CliResult<JsonValue> ApiClient::post_json(const std::string& path, const JsonValue& body,
                                          const std::optional<std::string>& token) const {
    return send<JsonValue>("POST", path, url(path), &body, token);
}

CliResult<std::string> ApiClient::post_json_text(const std::string& path, const JsonValue& body,
                                                 const std::optional<std::string>& token) const {
    return send<std::string>("POST", path, url(path), &body, token);
}

CliResult<std::unique_ptr<StreamResponse>> ApiClient::get_stream(const std::string& path,
                                                                 const std::optional<std::string>& token) const {
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(request_timeout(path, timeout_secs_));
    // Bypasses send(), hence no retry and no trace; no idempotency key is passed, as there is no
    // body to take one from.
    return open_line_stream(url(path), with_headers({}, token, std::nullopt), timeout);
}

}  // namespace cli::client
