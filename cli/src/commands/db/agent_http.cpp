// The agent's HTTP interface: one request per connection, read, authorised,
// routed and answered with a JSON body and a fixed CORS head.
#include <algorithm>
#include <chrono>

#include "commands/db/agent.hpp"
#include "commands/db/connections.hpp"
#include "commands/db/import.hpp"
#include "commands/db/postgres.hpp"
#include "sys/clock.hpp"
#include "sys/http_request.hpp"
#include "sys/json_file.hpp"
#include "sys/text.hpp"

namespace cli::commands::db {

namespace {

// Upper bound on the bytes of one request, head and body together, that agent_request_whole asks
// for. A longer announced body counts as complete once this many bytes are there.
constexpr std::size_t kMaxRequestBytes = 8192;

// Any status without its own case, 200 among them, is worded "OK", so a handler that starts using
// a new status needs a case here too.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        default: return "OK";
    }
}

JsonValue error_body(const char* text) { return JsonValue{{"error", text}}; }

}  // namespace

// Found by the record reader through argument-dependent lookup, so in this
// namespace itself. Fields in the order of the positional form.
const sys::json_file::Record<AgentTestRequest>& json_record(const AgentTestRequest*) {
    using sys::json_file::optional;
    // Built on the first call and kept for the life of the program, which is what makes returning
    // a reference valid. Initialising a function's static is thread-safe in C++, so concurrent
    // requests may arrive here together. The unnamed pointer parameter only selects the overload.
    static const sys::json_file::Record<AgentTestRequest> record(
        "AgentTestRequest", {optional("id", &AgentTestRequest::id), optional("host", &AgentTestRequest::host),
                             optional("port", &AgentTestRequest::port)});
    return record;
}

const sys::json_file::Record<AgentImportRequest>& json_record(const AgentImportRequest*) {
    using sys::json_file::optional;
    using sys::json_file::with_default;
    // Moving an entry changes what an array body means: `[true, ["a"], "g", false, true]` is read
    // as all, ids, group, overwrite, allow_secrets_read, in that order.
    static const sys::json_file::Record<AgentImportRequest> record(
        "AgentImportRequest",
        {with_default("all", &AgentImportRequest::all), with_default("ids", &AgentImportRequest::ids),
         optional("group", &AgentImportRequest::group), with_default("overwrite", &AgentImportRequest::overwrite),
         with_default("allow_secrets_read", &AgentImportRequest::allow_secrets_read)});
    return record;
}

const sys::json_file::Record<AgentEnumerateRequest>& json_record(const AgentEnumerateRequest*) {
    using sys::json_file::optional;
    // No field is required at this stage. answer_enumerate hands the result to
    // resolve_postgres_enumeration_input before any database is asked.
    static const sys::json_file::Record<AgentEnumerateRequest> record(
        "AgentEnumerateRequest",
        {optional("id", &AgentEnumerateRequest::id), optional("host", &AgentEnumerateRequest::host),
         optional("port", &AgentEnumerateRequest::port), optional("username", &AgentEnumerateRequest::username),
         optional("password", &AgentEnumerateRequest::password),
         optional("database", &AgentEnumerateRequest::database)});
    return record;
}

CliResult<AgentTestRequest> read_agent_test_request(std::string_view body) {
    return sys::json_file::parse_as<AgentTestRequest>(body);
}

CliResult<AgentImportRequest> read_agent_import_request(std::string_view body) {
    return sys::json_file::parse_as<AgentImportRequest>(body);
}

CliResult<AgentEnumerateRequest> read_agent_enumerate_request(std::string_view body) {
    return sys::json_file::parse_as<AgentEnumerateRequest>(body);
}

// The bytes are made valid UTF-8 before anything is cut out, so every position below refers to
// `text`, not to `bytes`. `head` is a view into that local string, and the returned parts are
// strings of their own.
AgentRequest parse_agent_request(std::string_view bytes) {
    AgentRequest request;
    const std::string text = sys::lossy_utf8(bytes);
    // Without a blank line `split` is npos: the whole text is then taken as the head and the body
    // stays empty.
    const size_t split = text.find("\r\n\r\n");
    const std::string_view head = std::string_view(text).substr(0, split);
    if (split != std::string::npos) request.body = text.substr(split + 4);

    // An absent header and an empty one both end up as "". For the origin, handle_agent_request
    // turns that into "*".
    request.authorization = sys::http_request::last_header(head, "authorization").value_or("");
    request.origin = sys::http_request::last_header(head, "origin").value_or("");
    // The Origin goes back in the answer's head: a tab the head may hold
    // elsewhere has no place there.
    request.answerable =
        sys::http_request::may_answer(head) && request.origin.find('\t') == std::string::npos;

    // "GET /v1/health?x=1 HTTP/1.1" gives the method "GET" and the path "/v1/health". With no "?"
    // the find returns npos and substr keeps the whole target. Missing words leave their fields
    // empty, which match no route.
    const std::vector<std::string> words = sys::split_white_space(sys::http_request::request_line(head));
    if (!words.empty()) request.method = words[0];
    if (words.size() > 1) request.path = words[1].substr(0, words[1].find('?'));
    return request;
}

// The split is searched in the raw bytes and only the head is converted for the header lookup, so
// the result can be compared with the number of bytes received.
std::optional<std::size_t> announced_request_size(std::string_view bytes, std::size_t cap) {
    const size_t split = bytes.find("\r\n\r\n");
    if (split == std::string_view::npos) return std::nullopt;
    auto length_text = sys::http_request::last_header(sys::lossy_utf8(bytes.substr(0, split)), "content-length");
    // Digits only: a sign, a comma or an inner space makes the value count as no announcement at
    // all.
    if (!length_text || length_text->empty() || length_text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::size_t length = 0;
    // Clamping after every digit keeps the product from overflowing however long the number is.
    // With a cap of 8192, "99999" runs 9, 99, 999, 8192, 8192.
    for (char c : *length_text) length = std::min(length * 10 + static_cast<std::size_t>(c - '0'), cap);
    // With the blank line at offset 100 and a length of 50, 154 bytes are wanted: 120 received
    // bytes give 154, while 154 or more give nullopt.
    const std::size_t wanted = std::min(split + 4 + length, cap);
    if (wanted <= bytes.size()) return std::nullopt;
    return wanted;
}

std::optional<std::uint64_t> token_expiry(std::uint64_t started_at_epoch, std::uint64_t token_ttl) {
    if (token_ttl == 0) return std::nullopt;
    const std::uint64_t sum = started_at_epoch + token_ttl;
    // Unsigned addition wraps round, so a sum below the start means overflow. The maximum then
    // stands for an expiry the clock cannot pass.
    return sum < started_at_epoch ? UINT64_MAX : sum;
}

// Started at 1000 with a lifetime of 60, the token still holds at 1060 and is expired at 1061. A
// lifetime of 0 yields no expiry, hence false at any time.
bool token_expired(std::uint64_t started_at_epoch, std::uint64_t token_ttl, std::uint64_t now) {
    auto expiry = token_expiry(started_at_epoch, token_ttl);
    return expiry && now > *expiry;
}

// The order of the checks decides the answer. Preflight and health come before the token because
// browsers send a preflight without the Authorization header, and health must still report once
// the token has expired. Expiry comes before the comparison, so an old token is told
// "token_expired" rather than "unauthorized". Unknown paths come last: a caller without the token
// cannot tell them from real ones.
AgentRoute route_agent_request(const AgentRequest& request, std::string_view token, bool expired) {
    if (request.method == "OPTIONS") return AgentRoute::Preflight;
    if (request.method == "GET" && request.path == "/v1/health") return AgentRoute::Health;
    if (expired) return AgentRoute::TokenExpired;
    // Compared whole: the scheme word as written, one space, every byte of the token.
    const std::string_view scheme = "Bearer ";
    const std::string_view given = request.authorization;
    // The size is compared first, which also guarantees that substr starts within the string.
    // "bearer x" fails on its scheme even if the token is right.
    if (given.size() != scheme.size() + token.size() || !given.starts_with(scheme) ||
        given.substr(scheme.size()) != token)
        return AgentRoute::Unauthorized;
    // Method and path must match together, so a GET on a POST route ends as NotFound.
    if (request.method == "GET" && request.path == "/v1/local-db/candidates") return AgentRoute::Candidates;
    if (request.method == "POST" && request.path == "/v1/local-db/test") return AgentRoute::Test;
    if (request.method == "POST" && request.path == "/v1/local-db/import") return AgentRoute::Import;
    if (request.method == "POST" && request.path == "/v1/local-db/enumerate") return AgentRoute::Enumerate;
    return AgentRoute::NotFound;
}

// Started at 1000 with a lifetime of 60 and asked at 1061, this gives "token_expired", true and
// 1060. Without an expiry the last value is null. handle_agent_request sends it with status 200 in
// either case.
JsonValue agent_health(std::uint64_t started_at_epoch, std::uint64_t token_ttl, std::uint64_t now) {
    const bool expired = token_expired(started_at_epoch, token_ttl, now);
    return JsonValue{{"status", expired ? "token_expired" : "ok"},
                     {"expired", expired},
                     {"expires_at_epoch", json::or_null(token_expiry(started_at_epoch, token_ttl))}};
}

// `origin` is written into the head as it is, so the caller must pass "*" or a value that
// parse_agent_request found fit through `answerable`.
std::string agent_response(std::uint16_t status, const JsonValue& body, std::string_view origin) {
    // Serialised before the head is written, since Content-Length needs its size in bytes.
    const std::string payload = sys::dump_json(body);
    std::string out;
    // Only a size hint for the head; a long origin just makes the string grow.
    out.reserve(400 + payload.size());
    out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason_phrase(status)).append("\r\n");
    out.append("Content-Type: application/json\r\n");
    out.append("Content-Length: ").append(std::to_string(payload.size())).append("\r\n");
    out.append("Access-Control-Allow-Origin: ").append(origin).append("\r\n");
    out.append("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n");
    out.append(
        "Access-Control-Allow-Headers: Authorization, Content-Type, DNT, User-Agent, Sec-CH-UA, Sec-CH-UA-Mobile, "
        "Sec-CH-UA-Platform, Referer\r\n");
    out.append("Access-Control-Max-Age: 600\r\n");
    // The allowed origin above differs from caller to caller, so a cache must not reuse one
    // origin's answer for another.
    out.append("Vary: Origin\r\n");
    // The second line break is the blank line that ends the head; nothing but the payload may
    // follow it.
    out.append("Connection: close\r\n\r\n");
    out.append(payload);
    return out;
}

// True as well while the head has no end yet, and for anything that has reached the cap: with a
// Content-Length of 9000 the request is whole at 8192 bytes.
bool agent_request_whole(std::string_view bytes) { return !announced_request_size(bytes, kMaxRequestBytes); }

}  // namespace cli::commands::db

// ------------------------------------------------------------------ serving

namespace cli::commands::db {

namespace {

// The body of a test request: the candidate's own address when it names one.
CliResult<JsonValue> answer_test(const AgentRequest& request, const DbAgentRunCommand& options) {
    auto parsed = read_agent_test_request(request.body);
    if (!parsed) return CliError("invalid JSON payload");
    const AgentTestRequest& body = *parsed;
    // An id takes precedence: the body's host and port are then ignored, and the address comes
    // from a discovery run afresh for this request. An unknown id is an error, not an `ok` of
    // false, so it gets no response.
    if (body.id) {
        for (const DbCandidate& candidate : discover_candidates(options.allow_secrets_read)) {
            if (candidate.id == *body.id) return JsonValue{{"ok", test_tcp_connect(candidate.host, candidate.port)}};
        }
        return CliError("candidate not found");
    }
    if (!body.port) return CliError("`port` is required when `id` is not provided");
    return JsonValue{{"ok", test_tcp_connect(body.host.value_or("127.0.0.1"), *body.port)}};
}

// Carries a status because an empty selection is answered with a 400 and a body, whereas a
// CliError would close the connection without a response.
struct ImportAnswer {
    std::uint16_t status;
    JsonValue body;
};

CliResult<ImportAnswer> answer_import(const AgentRequest& request, const DbAgentRunCommand& options,
                                      const sys::socket_server::Wanted& wanted) {
    auto parsed = read_agent_import_request(request.body);
    if (!parsed) return CliError("invalid JSON payload");
    AgentImportRequest& body = *parsed;
    auto candidates = discover_candidates(body.allow_secrets_read || options.allow_secrets_read);
    OLVY_TRY_ASSIGN(auto selection, select_candidates_for_import(std::move(candidates), body.all, body.ids, true));
    if (selection.empty()) return ImportAnswer{400, error_body("no_candidates_selected")};
    // Given up while discovery ran: not even the file's folder is made.
    if (wanted.was_given_up()) return CliError("the import was given up before it was saved");
    // The check above covers only the time before this call. The callback asks again at the point
    // of writing, so a connection given up in between still leaves the file unchanged. It captures
    // `wanted` by reference and is meant to be used during this call only.
    OLVY_TRY_ASSIGN(ImportReport report,
                    import_candidates(std::move(selection), body.group, body.overwrite, studio_connections_path(),
                                      [&] { return wanted.hold(); }));
    return ImportAnswer{200, JsonValue{{"imported", report.imported},
                                       {"updated", report.updated},
                                       {"skipped", report.skipped},
                                       {"group_id", json::or_null(report.group_id)},
                                       {"connections_file", report.connections_file}}};
}

CliResult<JsonValue> answer_enumerate(const AgentRequest& request, const DbAgentRunCommand& options) {
    auto parsed = read_agent_enumerate_request(request.body);
    if (!parsed) return CliError("invalid JSON payload");
    // `*parsed` is moved from here, so everything below reads `input`.
    OLVY_TRY_ASSIGN(auto input, resolve_postgres_enumeration_input(std::move(*parsed), options.allow_secrets_read));
    OLVY_TRY_ASSIGN(std::vector<std::string> names, db_postgres::enumerate_databases(input));
    // Host and port are those of the resolved input, which tells the client where the names came
    // from even when its body named neither.
    return JsonValue{{"host", input.host}, {"port", input.port}, {"count", names.size()}, {"databases", names}};
}

}  // namespace

CliResult<std::string> handle_agent_request(std::string_view bytes, const DbAgentRunCommand& options,
                                            const sys::socket_server::Wanted& wanted) {
    const AgentRequest request = parse_agent_request(bytes);
    // Checked before routing, so not even a preflight or a health request gets a response when its
    // head is not answerable.
    if (!request.answerable) return CliError("request for a host that is not this machine, or malformed");
    const std::string origin = request.origin.empty() ? "*" : request.origin;
    // The clock is read once, so routing and the health body judge expiry by the same second.
    const std::uint64_t now = sys::epoch_seconds();
    const bool expired = token_expired(options.started_at_epoch, options.token_ttl, now);
    auto reply = [&](std::uint16_t status, const JsonValue& body) -> CliResult<std::string> {
        return agent_response(status, body, origin);
    };

    // Every case returns and there is no default, so compilers that check switches over enums can
    // point out a route added without a case.
    switch (route_agent_request(request, options.token, expired)) {
        case AgentRoute::Preflight: return reply(204, JsonValue{{"ok", true}});
        case AgentRoute::Health: return reply(200, agent_health(options.started_at_epoch, options.token_ttl, now));
        // Both token failures share status 401; only the error text lets a client tell an expired
        // token from a wrong one.
        case AgentRoute::TokenExpired: return reply(401, error_body("token_expired"));
        case AgentRoute::Unauthorized: return reply(401, error_body("unauthorized"));
        case AgentRoute::NotFound: return reply(404, error_body("not_found"));
        case AgentRoute::Candidates: {
            // Made an array explicitly, so that finding no candidates still gives a list.
            JsonValue list = JsonValue::array();
            for (const DbCandidate& candidate : discover_candidates(options.allow_secrets_read))
                list.push_back(candidate_json(candidate));
            // Taken before `list` is moved into the answer; afterwards its size could no longer be
            // relied on.
            const auto count = list.size();
            return reply(200, JsonValue{{"count", count}, {"candidates", std::move(list)}});
        }
        case AgentRoute::Test: {
            // A failure here leaves the function with the error, so the connection closes without
            // a response.
            OLVY_TRY_ASSIGN(JsonValue body, answer_test(request, options));
            return reply(200, body);
        }
        case AgentRoute::Import: {
            OLVY_TRY_ASSIGN(ImportAnswer answer, answer_import(request, options, wanted));
            return reply(answer.status, answer.body);
        }
        case AgentRoute::Enumerate: {
            OLVY_TRY_ASSIGN(JsonValue body, answer_enumerate(request, options));
            return reply(200, body);
        }
    }
    // Reached only by a value outside the enumerators.
    return CliError("no route");
}

}  // namespace cli::commands::db
