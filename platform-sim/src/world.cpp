/*
 * Holds the simulated platform's data in memory and implements its ids, clock, sessions and
 * tokens. WorldState's methods work directly on the data, while World's public operations reach it
 * through `with`. A session is opened first, tokens are then issued against it, and a token counts
 * only while its record and its session both stand. All times come from one clock with an
 * adjustable offset, so moving it ages everything at once.
 */
#include "platform_sim/world.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform_sim/token.hpp"

namespace platform_sim {

std::vector<std::string> default_scopes() {
    return {"apps.read", "apps.write", "deploy.write", "workspaces.read", "workspaces.write"};
}

bool Workspace::has_member(std::string_view user_id) const {
    return std::find(member_ids.begin(), member_ids.end(), user_id) != member_ids.end();
}

// Real time in whole seconds plus the offset. Code that compares against stored times must use
// this clock, or advance_clock would not affect it.
std::int64_t WorldState::now() const {
    auto real = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return static_cast<std::int64_t>(real) + clock_offset;
}

// One counter serves all prefixes, so a number is not reused for another kind. Four digits are a
// minimum: 7 gives "ses_0007" and 12345 gives "ses_12345".
std::string WorldState::new_id(std::string_view prefix) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(next_serial++));
    return std::string(prefix) + "_" + digits;
}

User* WorldState::find_user(std::string_view id) {
    for (auto& user : users)
        if (user.id == id) return &user;
    return nullptr;
}

// The pointer leads into the vector, so adding a workspace can leave it dangling.
Workspace* WorldState::find_workspace(std::string_view id) {
    for (auto& workspace : workspaces)
        if (workspace.id == id) return &workspace;
    return nullptr;
}

Session* WorldState::find_session(std::string_view id) {
    for (auto& session : sessions)
        if (session.id == id) return &session;
    return nullptr;
}

// Both ids must match, so an app of another workspace looks the same as one that does not exist.
App* WorldState::find_app(std::string_view workspace_id, std::string_view app_id) {
    for (auto& app : apps)
        if (app.workspace_id == workspace_id && app.id == app_id) return &app;
    return nullptr;
}

Deployment* WorldState::find_deployment(std::string_view id) {
    for (auto& deployment : deployments)
        if (deployment.id == id) return &deployment;
    return nullptr;
}

// Searches from the back, which relies on releases being appended in the order they are made.
Release* WorldState::latest_release(std::string_view workspace_id, std::string_view app_id) {
    for (auto it = releases.rbegin(); it != releases.rend(); ++it)
        if (it->workspace_id == workspace_id && it->app_id == app_id) return &*it;
    return nullptr;
}

Session& WorldState::open_session(const std::string& user_id, const std::string& client) {
    Session session;
    session.id = new_id("ses");
    session.user_id = user_id;
    session.client = client;
    session.created_at = now();
    session.last_used_at = session.created_at;
    sessions.push_back(std::move(session));
    // The reference holds only until another session is added; callers copy the id out at once.
    return sessions.back();
}

// Builds the record and the signed text from the same values, then files the record under the
// text, which later serves as the lookup key.
std::string WorldState::issue_token(TokenKind kind, const std::string& user_id, const std::string& session_id,
                                    const std::vector<std::string>& scopes, std::chrono::seconds lifetime) {
    IssuedToken record;
    record.kind = kind;
    record.user_id = user_id;
    record.session_id = session_id;
    record.scopes = scopes;
    record.issued_at = now();
    record.expires_at = record.issued_at + lifetime.count();

    // Scopes become one string with single spaces, such as "apps.read apps.write"; no scopes give
    // an empty string.
    std::string scope_text;
    for (const auto& scope : scopes) {
        if (!scope_text.empty()) scope_text += ' ';
        scope_text += scope;
    }
    nlohmann::json claims = {
        {"sub", user_id},
        {"sid", session_id},
        {"iat", record.issued_at},
        {"exp", record.expires_at},
        {"scope", scope_text},
        {"typ", kind == TokenKind::Access ? "access" : "refresh"},
        // Two tokens minted in the same second must still differ.
        {"jti", new_id("tok")},
    };
    auto token = make_jwt(claims, signing_key);
    tokens.emplace(token, std::move(record));
    return token;
}

// Both tokens share the session and scopes but differ in kind and lifetime.
TokenPair WorldState::issue_pair(const std::string& user_id, const std::string& session_id,
                                 const std::vector<std::string>& scopes) {
    TokenPair pair;
    pair.session_id = session_id;
    pair.access_token = issue_token(TokenKind::Access, user_id, session_id, scopes, kAccessTokenLifetime);
    pair.refresh_token = issue_token(TokenKind::Refresh, user_id, session_id, scopes, kRefreshTokenLifetime);
    return pair;
}

const IssuedToken* WorldState::live_token(const std::string& token, TokenKind kind) {
    auto found = tokens.find(token);
    if (found == tokens.end()) return nullptr;
    const auto& record = found->second;
    // The expiry second itself is already too late: a token issued at 100 for 60 seconds works
    // through 159 and fails at 160.
    if (record.kind != kind || record.revoked || now() >= record.expires_at) return nullptr;
    const auto* session = find_session(record.session_id);
    // The session is checked as well as the token's own flag, so a token without a standing
    // session is refused.
    if (session == nullptr || session->revoked) return nullptr;
    return &record;
}

// Marks the session and its tokens but erases neither, so the records stay readable.
void WorldState::revoke_session(const std::string& session_id) {
    if (auto* session = find_session(session_id)) session->revoked = true;
    for (auto& [text, record] : tokens)
        if (record.session_id == session_id) record.revoked = true;
}

World::World() {
    // The key is drawn anew for each world, so signatures from one do not match another.
    state_.signing_key = random_bytes(32);
    auto start = state_.now();
    state_.users.push_back({kDemoUserId, "demo@example.com", "Demo Operator"});
    state_.users.push_back({kTeammateUserId, "teammate@example.com", "Team Mate"});
    Workspace demo;
    demo.id = kDemoWorkspaceId;
    demo.name = "Demo";
    demo.slug = "demo";
    demo.owner_user_id = kDemoUserId;
    demo.member_ids = {kDemoUserId};
    demo.created_at = start;
    demo.updated_at = start;
    state_.workspaces.push_back(std::move(demo));
}

// The caller gets a copy, which does not follow later changes in the world.
User World::add_user(const std::string& email, const std::string& name) {
    return with([&](WorldState& s) {
        s.users.push_back({s.new_id("usr"), email, name});
        return s.users.back();
    });
}

Workspace World::add_workspace(const std::string& name, const std::string& owner_user_id) {
    return with([&](WorldState& s) {
        Workspace workspace;
        workspace.id = s.new_id("ws");
        workspace.name = name;
        // The slug is the id, so workspaces with equal names still get different slugs.
        workspace.slug = workspace.id;
        workspace.owner_user_id = owner_user_id;
        workspace.member_ids = {owner_user_id};
        workspace.created_at = s.now();
        workspace.updated_at = workspace.created_at;
        s.workspaces.push_back(workspace);
        return workspace;
    });
}

App World::add_app(const std::string& workspace_id, const std::string& name, const std::string& code) {
    return with([&](WorldState& s) {
        // The fields are filled by position, so reordering the members of App would change what is
        // stored here.
        s.apps.push_back({s.new_id("app"), name, code, workspace_id, "active", s.now(), s.now()});
        return s.apps.back();
    });
}

std::optional<Workspace> World::workspace(const std::string& id) {
    return with([&](WorldState& s) -> std::optional<Workspace> {
        if (auto* found = s.find_workspace(id)) return *found;
        return std::nullopt;
    });
}

std::vector<Workspace> World::workspaces() {
    return with([](WorldState& s) { return s.workspaces; });
}

std::vector<Session> World::sessions() {
    return with([](WorldState& s) { return s.sessions; });
}

// Moving the clock by at least a token's lifetime expires it without waiting.
void World::advance_clock(std::chrono::seconds by) {
    with([&](WorldState& s) { s.clock_offset += by.count(); });
}

}  // namespace platform_sim
