// The platform's in-memory state. Route modules work on WorldState while the
// server holds the World's lock; tests reach it through World::with or the
// locked helpers below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform_sim {

inline constexpr const char* kDemoUserId = "usr_demo";
inline constexpr const char* kTeammateUserId = "usr_teammate";
inline constexpr const char* kDemoWorkspaceId = "ws_demo";
inline constexpr std::chrono::seconds kAccessTokenLifetime{3600};
inline constexpr std::chrono::seconds kRefreshTokenLifetime{30 * 24 * 3600};

std::vector<std::string> default_scopes();

struct User {
    std::string id;
    std::string email;
    std::string name;
};

struct Workspace {
    std::string id;
    std::string name;
    std::string slug;
    std::string owner_user_id;
    std::string status = "active";  // "active" or "archived"
    std::vector<std::string> member_ids;  // the owner included
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool has_member(std::string_view user_id) const;
};

// A sign-in; every token belongs to one, and revoking it kills them all.
struct Session {
    std::string id;
    std::string user_id;
    std::string client;  // "cli", "test", ...
    std::int64_t created_at = 0;
    std::int64_t last_used_at = 0;
    bool revoked = false;
};

enum class TokenKind { Access, Refresh };

struct IssuedToken {
    TokenKind kind = TokenKind::Access;
    std::string user_id;
    std::string session_id;
    std::vector<std::string> scopes;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    bool revoked = false;
};

struct App {
    std::string id;
    std::string name;
    std::string code;
    std::string workspace_id;
    std::string status = "active";  // "active" or "suspended"; a destroyed app is gone
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// One change in an app's life ("created", "suspended", "resumed",
// "destroyed"); kept after the app is gone.
struct AppEvent {
    std::string id;
    std::string workspace_id;
    std::string app_id;
    std::string event;
    std::string actor_id;
    std::int64_t at = 0;
};

// A rollout of an image. It answers "pending" to its first status query and
// has succeeded by the next; success adds a release to the app.
struct Deployment {
    std::string id;
    std::string workspace_id;
    std::string app_id;
    std::string environment;
    std::string image;
    std::string git_sha;          // empty when none was sent
    std::string idempotency_key;  // empty when none was sent
    std::string user_id;          // who started it
    std::string state = "pending";
    std::string release_id;       // set once it succeeded
    std::uint64_t status_queries = 0;
    std::int64_t created_at = 0;
    std::int64_t finished_at = 0;
};

// What an app runs; the newest one of an app is "active", the older ones "superseded".
struct Release {
    std::string id;
    std::string workspace_id;
    std::string app_id;
    std::uint64_t sequence = 0;  // per app, from 1
    std::string state = "active";
    std::string deployment_id;
    std::string image;
    std::string environment;
    std::int64_t created_at = 0;
};

// One log line of a build.
struct BuildEvent {
    std::string event_id;
    std::string stage;
    std::string message;
};

// A build moves on as it is watched: each status query takes it one step
// (queued, running, completed) and each log query adds a few events.
struct Build {
    std::string id;
    std::string workspace_id;  // from x-workspace-id; may be empty
    std::string app_id;
    std::string git_sha;
    std::string image_tag;
    std::string source;  // the git URL or the source path sent
    std::string status = "queued";
    std::vector<BuildEvent> events;  // oldest first
    std::size_t status_queries = 0;
    std::size_t log_steps = 0;  // steps of the build's log already written
};

// A route as last upserted. Its upstream addresses, hostnames and health
// check are data only: the platform never resolves, dials or probes them.
struct ProxyRoute {
    std::string workspace_id;
    std::string id;
    std::string app_id;
    std::string body;  // the upsert body as sent, compact JSON
    std::uint64_t version = 0;  // raised by every upsert, from 1
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// One entry of the routes' history: "upsert", "delete" or "decommission".
struct RouteChange {
    std::string id;
    std::string workspace_id;
    std::string route_id;
    std::string app_id;
    std::string operation;
    std::uint64_t version = 0;  // the route's version after an upsert, before a removal
    std::string user_id;
    std::int64_t at = 0;
};

// One stored value of a secret.
struct SecretVersion {
    std::uint64_t number = 0;  // from 1
    std::string value;
    std::int64_t created_at = 0;
};

// A secret of an app. Removing it leaves a tombstone that keeps its
// versions, so a later set or rollback goes on from them.
struct Secret {
    std::string key;
    std::vector<SecretVersion> versions;  // oldest first
    bool deleted = false;
    std::int64_t updated_at = 0;
};

// The policy kept for one key of an app; the platform stores it and
// enforces nothing.
struct SecretPolicy {
    std::string key;
    std::optional<std::uint32_t> max_versions;
    std::optional<std::uint32_t> rotation_interval_days;
    std::optional<std::string> tenant_id;
    std::int64_t updated_at = 0;
};

// One secret operation of an app, as its secret audit trail keeps it. It
// names keys, never values.
struct SecretEvent {
    std::string id;
    std::string app_id;
    std::string action;   // "set", "bulk_upsert", "rotate", "policy_delete", ...
    std::string actor_id;
    std::string outcome;  // "success", or "failure" for an answer of 400 and above
    std::vector<std::string> secret_keys;  // the keys the request named, in its order
    std::optional<std::string> tenant_id;
    std::int64_t occurred_at = 0;
};

// A managed add-on of an app. A deleted one stays, with status "deleted".
struct Addon {
    std::string id;
    std::string code;  // "ADD-n"
    std::string workspace_id;
    std::string app_id;
    std::string type;                // "postgres", "mysql", "mongodb", "redis" or "minio"
    std::string status = "running";  // "running", "suspended" or "deleted"
    std::int64_t created_at = 0;
};

struct TokenPair {
    std::string access_token;
    std::string refresh_token;
    std::string session_id;
};

// Plain data plus the rules every area shares. Not locked: hold World's lock.
struct Request;

// A role of one workspace and the permission keys it grants.
struct Role {
    std::string id;
    std::string workspace_id;
    std::string code;
    std::string name;
    std::vector<std::string> permissions;
};

// A member's role binding in one workspace.
struct Membership {
    std::string workspace_id;
    std::string user_id;
    std::string role_id;
    std::string status = "active";
};

// One request the platform served, as its audit trail keeps it.
struct AuditEvent {
    std::string id;
    std::string workspace_id;
    std::string principal_id;
    std::string method;  // upper case
    std::string route;   // "/v1/..."
    std::string outcome;  // "allow", or "deny" for 401 and 403
    std::int64_t occurred_at = 0;
};

inline constexpr std::int64_t kSeededAuditStart = 1700000000;  // 2023-11-14T22:13:20Z

struct WorldState {
    std::vector<User> users;
    std::vector<Workspace> workspaces;
    std::vector<Session> sessions;
    std::map<std::string, IssuedToken> tokens;  // by the token text
    std::vector<App> apps;
    std::vector<AppEvent> app_events;  // oldest first
    std::vector<Deployment> deployments;
    std::vector<Release> releases;  // in the order they were made
    std::vector<Build> builds;
    std::vector<ProxyRoute> proxy_routes;
    std::vector<RouteChange> route_changes;  // oldest first
    std::map<std::string, std::map<std::string, Secret>> secrets;  // by app id, then key
    std::map<std::string, std::map<std::string, SecretPolicy>> secret_policies;  // by app id, then key
    std::vector<SecretEvent> secret_events;  // oldest first
    std::vector<Addon> addons;  // in the order they were made
    // Roles and bindings are made for a workspace the first time either is asked for.
    std::vector<Role> roles;
    std::vector<Membership> memberships;
    std::vector<AuditEvent> audit_events;  // oldest first
    // When set, the body every log stream answers at once and ends with.
    std::shared_ptr<const std::string> log_burst;
    // What each audit answer carries beyond its events: numbers in every
    // event, and arrays beside "items" (world_audit.cpp).
    std::size_t audit_event_numbers = 0;
    std::size_t audit_answer_arrays = 0;

    std::int64_t clock_offset = 0;  // seconds added to the real clock
    std::uint64_t next_serial = 1;
    std::string signing_key;

    // Unix seconds as the platform sees them.
    std::int64_t now() const;
    // A fresh identifier such as "ws_0007"; unique across the world.
    std::string new_id(std::string_view prefix);

    User* find_user(std::string_view id);
    Workspace* find_workspace(std::string_view id);
    Session* find_session(std::string_view id);
    App* find_app(std::string_view workspace_id, std::string_view app_id);
    Deployment* find_deployment(std::string_view id);
    // The app's newest release, if it has one.
    Release* latest_release(std::string_view workspace_id, std::string_view app_id);
    Build* find_build(std::string_view id);  // defined with the build routes
    // Adds the served request to the audit trail (world_audit.cpp).
    void record_audit(const Request& request, int status);
    // Appends `count` generated events, one a second from kSeededAuditStart.
    void seed_audit_events(std::size_t count);
    // Makes `log_burst` hold `lines` generated log lines (world_logs.cpp).
    void set_log_burst(std::size_t lines);

    Session& open_session(const std::string& user_id, const std::string& client);
    // JWT-shaped token recorded in `tokens`. A negative lifetime gives a token
    // that has already expired.
    std::string issue_token(TokenKind kind, const std::string& user_id, const std::string& session_id,
                            const std::vector<std::string>& scopes, std::chrono::seconds lifetime);
    TokenPair issue_pair(const std::string& user_id, const std::string& session_id,
                         const std::vector<std::string>& scopes);

    // The record of a token that is known, of that kind, unexpired, not
    // revoked and whose session is alive; nullptr otherwise.
    const IssuedToken* live_token(const std::string& token, TokenKind kind);
    // Revokes the session and every token issued for it.
    void revoke_session(const std::string& session_id);
};

class World {
public:
    World();  // seeded: the demo user, a teammate and one workspace
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Runs f(WorldState&) under the lock and returns its result.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(state_);
    }

    User add_user(const std::string& email, const std::string& name);
    Workspace add_workspace(const std::string& name, const std::string& owner_user_id = kDemoUserId);
    App add_app(const std::string& workspace_id, const std::string& name, const std::string& code);
    std::optional<Workspace> workspace(const std::string& id);
    std::vector<Workspace> workspaces();
    std::vector<Session> sessions();
    // Moves the platform's clock; tokens expire by it.
    void advance_clock(std::chrono::seconds by);

private:
    std::mutex mutex_;
    WorldState state_;
};

}  // namespace platform_sim
