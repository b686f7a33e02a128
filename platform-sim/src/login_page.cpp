// The browser sign-in page: it plays a user who signs in at once and sends
// the browser back to the caller's loopback listener with fresh tokens.
#include <cctype>

#include "routes.hpp"

namespace platform_sim {
namespace {

bool is_ipv4_loopback(const std::string& host) {
    int parts = 0;
    std::size_t start = 0;
    int first = -1;
    while (start <= host.size()) {
        auto end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        auto octet_text = host.substr(start, end - start);
        // At most three digits also keeps std::stoi below from overflowing.
        if (octet_text.empty() || octet_text.size() > 3) return false;
        for (unsigned char c : octet_text)
            if (!std::isdigit(c)) return false;
        int value = std::stoi(octet_text);
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        start = end + 1;
    }
    return parts == 4 && first == 127;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True for http(s)://<loopback host>[:port][/path][?query], nothing else.
bool is_loopback_address(const std::string& uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string::npos) return false;
    auto scheme = lower(uri.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return false;
    if (uri.find('#') != std::string::npos) return false;  // the tokens may have to go in the fragment
    auto rest = uri.substr(scheme_end + 3);
    // The host part ends at the first "/" or "?", so a query without a path is cut off too:
    // "localhost:5000?x=1" gives "localhost:5000".
    auto authority = rest.substr(0, rest.find_first_of("/?"));
    if (authority.find('@') != std::string::npos) return false;  // no user part to hide the real host behind

    std::string host;
    std::string port;
    bool has_port = false;
    // An IPv6 host contains colons itself, so it must stand in brackets, and only ":port" or
    // nothing may follow them.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            has_port = true;
            port = after.substr(1);
        }
        // Compared as text: the long spelling "0:0:0:0:0:0:0:1" is refused.
        if (lower(host) != "::1") return false;
    } else {
        auto colon = authority.find(':');
        host = lower(authority.substr(0, colon));
        if (colon != std::string::npos) {
            has_port = true;
            port = authority.substr(colon + 1);
        }
        if (host != "localhost" && !is_ipv4_loopback(host)) return false;
    }
    if (has_port) {
        // has_port tells "localhost" from "localhost:", whose empty port is refused here. Five
        // digits at most keep std::stoi in range before the 65535 check.
        if (port.empty() || port.size() > 5) return false;
        for (unsigned char c : port)
            if (!std::isdigit(c)) return false;
        if (std::stoi(port) > 65535) return false;
    }
    return true;
}

Answer refuse(const std::string& message) {
    Answer answer;
    answer.status = 400;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = message + "\n";
    return answer;
}

// The redirect address is checked before the world is touched, so a refused call opens no session
// and issues no tokens.
Answer login_page(WorldState& world, const Call& call, bool in_fragment) {
    auto redirect_uri = query_value(call.query, "redirect_uri");
    if (!redirect_uri || redirect_uri->empty()) return refuse("redirect_uri is required");
    if (!is_loopback_address(*redirect_uri))
        return refuse("redirect_uri `" + *redirect_uri +
                      "` is refused: only http addresses on this machine (127.0.0.0/8, ::1, localhost) are allowed");

    auto source = query_value(call.query, "source").value_or("");
    auto& session = world.open_session(kDemoUserId, source.empty() ? "browser" : source);
    // A copy of the id, so the lines below do not lean on the session reference while issue_pair
    // changes the world.
    auto session_id = session.id;
    auto pair = world.issue_pair(kDemoUserId, session_id, default_scopes());

    std::string pairs = "access_token=" + percent_encode(pair.access_token) +
                        "&refresh_token=" + percent_encode(pair.refresh_token) +
                        "&api_base_url=" + percent_encode(call.base_url);
    // nonce and state go back as the caller gave them, so it can match the redirect to its own
    // request. An absent one is left out; one given empty comes back empty.
    if (auto nonce = query_value(call.query, "nonce")) pairs += "&nonce=" + percent_encode(*nonce);
    if (auto state = query_value(call.query, "state")) pairs += "&state=" + percent_encode(*state);

    auto fragment = query_value(call.query, "fragment");
    // The parameter can only switch the fragment on; on the fragment path, "fragment=0" changes
    // nothing.
    in_fragment = in_fragment || (fragment && (*fragment == "1" || *fragment == "true"));
    std::string location = *redirect_uri;
    if (in_fragment) {
        // The address holds no "#" of its own, since is_loopback_address refuses one.
        location += "#" + pairs;
    } else {
        // "/cb" continues with "?", while "/cb?x=1" continues with "&" and keeps the caller's own
        // parameters.
        location += (location.find('?') == std::string::npos ? "?" : "&") + pairs;
    }

    Answer answer;
    answer.status = 302;
    answer.content_type = "text/plain; charset=utf-8";
    answer.headers.emplace_back("Location", location);
    // The visible text names the address without the tokens.
    answer.body = "Signed in. Returning to " + *redirect_uri + "\n";
    return answer;
}

}  // namespace

// Both routes are public because the caller has no token before signing in.
void add_login_page_routes(Routes& routes) {
    routes.add("GET", "/cli-login", Access::Public,
               [](WorldState& world, const Call& call) { return login_page(world, call, false); });
    // The same page asked for the fragment by its path, for callers that
    // append their own "?" to whatever login URL they are given.
    routes.add("GET", "/cli-login/fragment", Access::Public,
               [](WorldState& world, const Call& call) { return login_page(world, call, true); });
}

}  // namespace platform_sim
