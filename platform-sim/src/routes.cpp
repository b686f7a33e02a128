/*
 * Picks the handler for a request from a table of method and path patterns, and supplies the JSON,
 * error, body and URL-encoding helpers that handlers share. Routes::answer splits the path, finds
 * a route, checks the bearer token where the route asks for one, parses the body and only then
 * calls the handler. Failures before the handler come back as JSON error answers, not exceptions.
 * The table is filled once by all_routes and is not changed while answering.
 */
#include "routes.hpp"

#include <cctype>
#include <ctime>

namespace platform_sim {
namespace {

// Empty segments are kept, so a trailing slash matters: "/v1/me" gives "v1", "me", while "/v1/me/"
// adds an empty third one and matches a different pattern.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 1;  // past the leading "/"
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// Segments are compared raw and stored raw; a handler that wants a decoded parameter has to decode
// it. params is replaced only on a full match.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::map<std::string, std::string>& params) {
    if (pattern.size() != segments.size()) return false;
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
            // A placeholder never matches an empty segment, so "/v1/apps//logs" does not fit
            // "/v1/apps/{id}/logs".
            if (segments[i].empty()) return false;
            found[p.substr(1, p.size() - 2)] = segments[i];
        } else if (p != segments[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

// The scheme is matched without case and the rest is returned untrimmed; "Bearer " with nothing
// after it gives an empty token, not nullopt.
std::optional<std::string> bearer_token(const Request& request) {
    auto value = request.header("Authorization");
    if (!value || value->size() < 7 || !iequals(value->substr(0, 7), "Bearer ")) return std::nullopt;
    return value->substr(7);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(const std::string& text) {
    for (unsigned char c : text)
        if (!std::isspace(c)) return false;
    return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // Equal lengths are needed for the loop, which indexes both texts with one counter.
    if (a.size() != b.size()) return false;
    // The casts matter because std::tolower is undefined for negative char values.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

Answer json_answer(int status, const std::string& json_text) {
    Answer answer;
    answer.status = status;
    answer.body = json_text;
    return answer;
}

Answer error_answer(int status, const std::string& code, const std::string& message) {
    return json_reply(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

Answer json_reply(int status, const Json& value) {
    // Error messages can echo raw request text, and dump would throw on invalid UTF-8; the replace
    // handler substitutes the bad bytes instead.
    return json_answer(status, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Answer error_reply(int status, const std::string& code, const std::string& message) {
    return error_answer(status, code, message);
}

std::optional<Answer> require_object_body(const Call& call) {
    if (call.body.is_object()) return std::nullopt;
    return error_reply(400, "invalid_request", "request body must be a JSON object");
}

std::variant<Workspace*, Answer> member_workspace(WorldState& world, const Call& call) {
    auto id = nonblank_string(call.body, "workspace_id");
    if (!id) return error_reply(400, "invalid_request", "`workspace_id` is required");
    auto* workspace = world.find_workspace(*id);
    // An unknown workspace and one the caller does not belong to get the same 404, so the answer
    // does not reveal which workspaces exist.
    if (workspace == nullptr || !workspace->has_member(call.user_id))
        return error_reply(404, "workspace_not_found", "no workspace `" + *id + "`");
    return workspace;
}

std::optional<std::string> nonblank_string(const Json& object, const std::string& key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (is_blank(text)) return std::nullopt;
    // The blank check above ensures that a non-space character exists, so both searches succeed: "
    // api\n" gives first 2, last 4 and the result "api".
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

std::string iso_time(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // gmtime_r keeps the result in UTC, as the "Z" promises, and writes to a local struct instead
    // of shared storage.
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A broken escape does not stop decoding: it is kept as written and only ok turns false. "a+b%20c"
// gives "a b c"; "50%" stays "50%" with ok false.
std::string percent_decode_form(const std::string& text, bool* ok) {
    std::string out;
    bool good = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) {
                good = false;
                // Only the "%" is copied here; the characters after it go through the loop as
                // ordinary text.
                out += c;
                continue;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            if (c == '%') good = false;
            out += c;
        }
    }
    if (ok != nullptr) *ok = good;
    return out;
}

std::string percent_decode_path(const std::string& text, bool* ok) {
    std::string out;
    bool good = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The length test guards both lookups, and the second digit is read only if the first was
        // valid.
        int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            good = false;
            out += '%';
            continue;
        }
        // For "%2F" the digits are 2 and 15, so 2 * 16 + 15 = 47, which is "/". Since routes are
        // split before decoding, such a slash does not create a new segment.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (ok != nullptr) *ok = good;
    return out;
}

// Keeps letters, digits and "-_.~" and encodes every other byte, so a space becomes "%20", never
// "+". Multi-byte UTF-8 characters are encoded byte by byte.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 127 positive; a negative value would index outside the hex
    // table.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> query_value(const std::string& query, const std::string& key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        auto pair_text = query.substr(start, end - start);
        auto eq = pair_text.find('=');
        auto name = percent_decode_form(pair_text.substr(0, eq));
        // A key without "=" yields an empty string, which differs from nullopt for a missing key.
        // Only the first "=" separates, so "k=a=b" gives "a=b".
        if (name == key) return eq == std::string::npos ? std::string() : percent_decode_form(pair_text.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

// The pattern is split once here, so answering a request compares ready segments.
void Routes::add(std::string method, std::string pattern, Access access, Handler handler) {
    routes_.push_back({std::move(method), split_path(pattern), access, std::move(handler)});
}

// Call holds a reference to the request, so a handler must not keep the Call beyond its own run.
Answer Routes::answer(WorldState& world, const Request& request, const std::string& base_url) const {
    Call call{request, request.path(), "", base_url, {}, Json(), "", ""};
    if (auto q = request.target.find('?'); q != std::string::npos) call.query = request.target.substr(q + 1);
    auto segments = split_path(call.path);

    const Route* chosen = nullptr;
    bool path_known = false;
    for (const auto& route : routes_) {
        std::map<std::string, std::string> params;
        if (!matches(route.segments, segments, params)) continue;
        path_known = true;
        // The first route with a fitting path and method wins, so where patterns overlap, the
        // order of adding decides. A path match with another method only sets path_known, which
        // turns the 404 into a 405.
        if (route.method == request.method) {
            chosen = &route;
            call.params = std::move(params);
            break;
        }
    }
    if (chosen == nullptr) {
        if (path_known)
            return error_reply(405, "method_not_allowed", request.method + " is not allowed on " + call.path);
        return error_reply(404, "not_found", "no route for " + request.method + " " + call.path);
    }

    // The token check follows route selection, so an unknown path gives 404 even without a token.
    if (chosen->access == Access::Bearer) {
        auto token = bearer_token(request);
        if (!token) return error_reply(401, "unauthorized", "bearer token required");
        const auto* record = world.live_token(*token, TokenKind::Access);
        if (record == nullptr) return error_reply(401, "unauthorized", "access token is unknown, expired or revoked");
        call.user_id = record->user_id;
        call.session_id = record->session_id;
        // An accepted token counts as use of its session even if the handler then refuses the
        // request.
        if (auto* session = world.find_session(record->session_id)) session->last_used_at = world.now();
    }

    // An empty or malformed body becomes a discarded value rather than an error, so handlers that
    // need an object must check, as require_object_body does.
    call.body = Json::parse(request.body, nullptr, false);
    return chosen->handler(world, call);
}

// An area whose add function is not called here has no routes, and its paths answer 404.
Routes all_routes() {
    Routes routes;
    add_health_routes(routes);
    add_login_page_routes(routes);
    add_auth_routes(routes);
    add_workspace_routes(routes);
    add_app_routes(routes);
    add_app_lifecycle_routes(routes);
    add_deploy_routes(routes);
    add_build_routes(routes);
    add_log_routes(routes);
    add_proxy_routes(routes);
    add_secret_routes(routes);
    add_addon_routes(routes);
    add_rbac_routes(routes);
    add_audit_routes(routes);
    return routes;
}

}  // namespace platform_sim
