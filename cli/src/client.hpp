// The blocking client of the platform API: URLs from the profile, context
// headers, per-path time-outs, retries with back-off, the request trace, and
// responses turned into JSON values or HttpErrors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.hpp"
#include "client_trace.hpp"
#include "config.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::client {

// How an attempt failed without an answer to act on: none arrived, or a
// 2xx whose body did not arrive whole (Timeout or Body).
enum class TransportFailure { Timeout, Connect, Request, Body, Other };

// The client's text for a body past the cap it reads.
inline constexpr std::string_view kBodyTooLarge = "response body is larger than 64 MiB";
// The error of a request whose answer was larger than the client reads.
bool body_over_cap(const CliError& error);

// The class of a libcurl result code.
TransportFailure classify_transport_code(int curl_code);

// The operator's hint for a failure, ": ", then the HTTP client's own text.
std::string map_transport_error(TransportFailure failure, const std::string& error_text, const std::string& base_url);

// Time-outs, connection failures and request failures are worth retrying.
bool is_transient(TransportFailure failure);
bool is_retryable_status(std::uint16_t status);
// The wait after the attempt with this index failed: 200 ms doubling, capped at 20 s.
std::chrono::milliseconds backoff_delay(std::uint32_t failed_attempt_index);

// The time-out of one request, chosen by the path as the caller wrote it.
std::chrono::seconds request_timeout(std::string_view path, std::uint64_t client_timeout_secs);

// Locale from a LANG value: "fr_CA.UTF-8" -> "fr-CA"; "en" when unset,
// not UTF-8 or blank.
std::string locale_from_lang(const std::optional<std::string>& lang);

// The URL with no user name or password: the part before the host's "@",
// as wire_url reads it, left out. What is written about a request (the
// trace) or about the profile's API address goes through here; a proxy's
// password is the operator's alone.
std::string without_userinfo(std::string_view url);

// False when the value holds a control byte other than tab: such a header
// would let a value smuggle extra header lines onto the wire.
bool header_value_allowed(std::string_view value);

// An open 2xx streaming response.
class StreamResponse {
public:
    virtual ~StreamResponse() = default;
    virtual std::uint16_t status() const = 0;
    // Blocks until the next whole line arrives (line feed and a carriage
    // return before it removed); nullopt at the end of the body. A broken
    // connection or a line that is not UTF-8 is an error.
    virtual CliResult<std::optional<std::string>> next_line() = 0;
    // True when next_line() would return at once: a whole line has arrived
    // and waits, or the body is over. Lets a reader gather what one receive
    // brought before writing it.
    virtual bool line_ready() const = 0;
};

// Ordered (name, value) request headers.
using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpHandle;

class ApiClient {
public:
    // Fails only when the HTTP client cannot be built.
    static CliResult<ApiClient> from_profile(const CliArgs& args, const config::ProfileConfig& profile);

    CliResult<JsonValue> get(const std::string& path, const std::optional<std::string>& token) const;
    // GET outside the versioned prefix ("/healthz").
    CliResult<JsonValue> get_root(const std::string& path, const std::optional<std::string>& token) const;
    // Retried only when the body carries a non-blank "idempotency_key".
    CliResult<JsonValue> post_json(const std::string& path, const JsonValue& body,
                                   const std::optional<std::string>& token) const;
    // The same request, a 2xx body handed over as received (valid UTF-8,
    // not parsed), for a caller that reads a large answer piece by piece.
    // Any other status is the error post_json gives.
    CliResult<std::string> post_json_text(const std::string& path, const JsonValue& body,
                                          const std::optional<std::string>& token) const;
    // One GET, never retried or traced. Its time-out bounds the wait until
    // the status and headers arrive; once open the stream lasts as long as
    // the server keeps it open.
    CliResult<std::unique_ptr<StreamResponse>> get_stream(const std::string& path,
                                                          const std::optional<std::string>& token) const;

    // A copy sharing the HTTP client; an absent id sends no x-workspace-id.
    ApiClient with_workspace_id(std::optional<std::string> workspace_id) const;

    std::string url(const std::string& path) const;
    std::string root_url(const std::string& path) const;

    // Appends the context headers, the idempotency key and the bearer token,
    // in that order, leaving out values with control bytes.
    Headers with_headers(Headers headers, const std::optional<std::string>& token,
                         const std::optional<std::string>& idempotency_key) const;

    const std::string& base_url() const { return base_url_; }
    const std::string& api_version() const { return api_version_; }
    const std::optional<std::string>& workspace_id() const { return workspace_id_; }
    const std::optional<std::string>& request_id() const { return request_id_; }
    const std::optional<std::string>& correlation_id() const { return correlation_id_; }
    const std::string& locale() const { return locale_; }
    const client_trace::TraceOptions& trace() const { return trace_; }
    std::uint64_t timeout_secs() const { return timeout_secs_; }
    std::uint32_t retries() const { return retries_; }

private:
    ApiClient() = default;
    // Answer: JsonValue (the body parsed) or std::string (a 2xx body as it came).
    template <class Answer>
    CliResult<Answer> send(const char* method, const std::string& path, const std::string& url,
                           const JsonValue* body, const std::optional<std::string>& token) const;

    std::shared_ptr<HttpHandle> http_;
    std::string base_url_;
    std::string api_version_;
    std::optional<std::string> workspace_id_;
    std::optional<std::string> request_id_;
    std::optional<std::string> correlation_id_;
    std::string locale_;
    client_trace::TraceOptions trace_;
    std::uint64_t timeout_secs_ = 30;
    std::uint32_t retries_ = 2;
};

}  // namespace cli::client
