// How the world answers: a table of routes, each area adding its own from its
// own file (world_auth.cpp, world_workspaces.cpp, ...). A handler runs with
// the world locked and returns the whole answer.
//
// A new area: src/world_<area>.cpp defining add_<area>_routes, declared below
// and called from all_routes() (a static library drops self-registering
// files, so the list is explicit); its state goes into WorldState.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"
#include "platform_sim/world.hpp"

namespace platform_sim {

using Json = nlohmann::json;

// ASCII letters compared without case, as header names and schemes are.
bool iequals(std::string_view a, std::string_view b);

struct Call {
    const Request& request;
    std::string path;   // raw, without the query
    std::string query;  // raw, without "?"
    std::string base_url;
    std::map<std::string, std::string> params;  // from "{name}" segments of the route
    Json body;  // the parsed body; discarded (is_discarded()) when it is not JSON
    // Set on routes that need a bearer token, once it has been accepted.
    std::string user_id;
    std::string session_id;
};

using Handler = std::function<Answer(WorldState&, const Call&)>;

enum class Access { Public, Bearer };

class Routes {
public:
    // `pattern` is a full path such as "/v1/me"; a segment "{name}" matches
    // any one segment and lands in Call::params.
    void add(std::string method, std::string pattern, Access access, Handler handler);

    // The world's answer to a request that no script claimed.
    Answer answer(WorldState& world, const Request& request, const std::string& base_url) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Access access;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// The area modules.
void add_health_routes(Routes& routes);
void add_login_page_routes(Routes& routes);
void add_auth_routes(Routes& routes);
void add_workspace_routes(Routes& routes);
void add_app_routes(Routes& routes);
void add_app_lifecycle_routes(Routes& routes);
void add_deploy_routes(Routes& routes);
void add_build_routes(Routes& routes);
void add_log_routes(Routes& routes);
void add_proxy_routes(Routes& routes);
void add_secret_routes(Routes& routes);
void add_addon_routes(Routes& routes);
void add_rbac_routes(Routes& routes);
void add_audit_routes(Routes& routes);

Routes all_routes();

// Helpers shared by the areas.
Answer json_reply(int status, const Json& value);
Answer error_reply(int status, const std::string& code, const std::string& message);
// The body as an object, or the 400 answer to send instead.
std::optional<Answer> require_object_body(const Call& call);
// The workspace named by the body's `workspace_id` that the caller belongs
// to; else the 400 or 404 answer to send.
std::variant<Workspace*, Answer> member_workspace(WorldState& world, const Call& call);
// A member that must be a string with a non-blank character; its value
// trimmed, or nullopt.
std::optional<std::string> nonblank_string(const Json& object, const std::string& key);
std::string iso_time(std::int64_t unix_seconds);  // "2024-05-01T12:00:00Z"
// A release as the platform lists it (world_deploys.cpp).
Json release_view(const Release& release);
// Applications (world_apps.cpp). The app that the body's `workspace_id` and
// `app_id` name in a workspace of the caller; else the 400 or 404 answer.
std::variant<App*, Answer> target_app(WorldState& world, const Call& call);
std::string hostname_of(const App& app);
// One app's fields, its status at the top level.
Json app_view(WorldState& world, const App& app);
// A paging member of the body: `fallback` when absent or null, nullopt when
// it is not a non-negative integer.
std::optional<std::size_t> count_member(const Json& body, const std::string& key, std::size_t fallback);
std::string percent_decode_form(const std::string& text, bool* ok = nullptr);
// One path segment: only "%XX" is decoded ("+" stays "+"); `ok` turns false
// on a "%" without two hexadecimal digits, which is kept as it is.
std::string percent_decode_path(const std::string& text, bool* ok = nullptr);
std::string percent_encode(const std::string& text);
// First value of `key` in a form-encoded query, decoded.
std::optional<std::string> query_value(const std::string& query, const std::string& key);

}  // namespace platform_sim
