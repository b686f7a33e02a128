// Identity, the refresh exchange and sign-in sessions.
#include "routes.hpp"

namespace platform_sim {
namespace {

// The role is worked out and not stored. Whoever is not the owner is called a member, so the
// caller must have checked membership first, as me does.
Json workspace_summary(const Workspace& workspace, const std::string& user_id) {
    return {{"workspace_id", workspace.id},
            {"name", workspace.name},
            {"workspace_status", workspace.status},
            {"role", workspace.owner_user_id == user_id ? "owner" : "member"}};
}

Answer me(WorldState& world, const Call& call) {
    const auto* user = world.find_user(call.user_id);
    // A token can name a user who is no longer there; that is answered as a failed sign-in, not as
    // a missing resource.
    if (user == nullptr) return error_reply(401, "unauthorized", "the signed-in user no longer exists");
    Json workspaces = Json::array();
    for (const auto& workspace : world.workspaces)
        if (workspace.has_member(user->id)) workspaces.push_back(workspace_summary(workspace, user->id));
    return json_reply(200, Json{{"user_id", user->id},
                                {"email", user->email},
                                {"name", user->name},
                                {"session_id", call.session_id},
                                {"principal_type", "jwt"},
                                {"principal_id", user->id},
                                {"workspaces", workspaces}});
}

Answer refresh(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto found = call.body.find("refresh_token");
    if (found == call.body.end() || !found->is_string())
        return error_reply(400, "invalid_request", "`refresh_token` must be a string");
    // A reference into the request body, not a copy. Taking it requires the member to be a string,
    // which the check above ensures.
    const auto& presented = found->get_ref<const std::string&>();
    const auto* record = world.live_token(presented, TokenKind::Refresh);
    if (record == nullptr)
        return error_reply(401, "invalid_refresh_token", "refresh token is unknown, expired, revoked or already used");

    // Rotation: the presented refresh token is spent; the session goes on.
    auto user_id = record->user_id;
    // The fields are copied out before the token table changes, so nothing below has to read
    // through the record.
    auto session_id = record->session_id;
    auto scopes = record->scopes;
    // The spent token is marked and stays in the table, so a second use finds it revoked and ends
    // in the 401 above. The new pair gets the same session id and scopes, which keeps the
    // session's identity across refreshes.
    world.tokens.at(presented).revoked = true;
    auto pair = world.issue_pair(user_id, session_id, scopes);
    if (auto* session = world.find_session(session_id)) session->last_used_at = world.now();

    std::string scope_text;
    // Joins the scopes with single spaces and none in front: read and write become "read write".
    for (const auto& scope : scopes) scope_text += (scope_text.empty() ? "" : " ") + scope;
    return json_reply(200, Json{{"access_token", pair.access_token},
                                {"refresh_token", pair.refresh_token},
                                {"token_type", "Bearer"},
                                {"expires_in", kAccessTokenLifetime.count()},
                                {"scope", scope_text}});
}

// The status is a constant, so pass only sessions that are not revoked, as list_sessions does.
// `current` marks the session the request itself came in on.
Json session_view(const Session& session, const std::string& current_id) {
    return {{"session_id", session.id},
            {"client", session.client},
            {"status", "active"},
            {"current", session.id == current_id},
            {"created_at", iso_time(session.created_at)},
            {"last_used_at", iso_time(session.last_used_at)}};
}

Answer list_sessions(WorldState& world, const Call& call) {
    Json sessions = Json::array();
    for (const auto& session : world.sessions)
        if (session.user_id == call.user_id && !session.revoked)
            sessions.push_back(session_view(session, call.session_id));
    return json_reply(200, Json{{"sessions", sessions}});
}

// Revoking the same session twice gives a 404 the second time. The caller's current session is
// accepted here, unlike in revoke_all_sessions.
Answer revoke_session(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto id = nonblank_string(call.body, "session_id");
    if (!id) return error_reply(400, "invalid_request", "`session_id` is required");
    const auto* session = world.find_session(*id);
    // Another user's session is as unknown as a missing one.
    if (session == nullptr || session->user_id != call.user_id || session->revoked)
        return error_reply(404, "session_not_found", "no active session `" + *id + "`");
    world.revoke_session(*id);
    return json_reply(200, Json{{"session_id", *id}, {"status", "revoked"}});
}

// Signs out every other session of the user; the caller's own stays usable.
Answer revoke_all_sessions(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    // The ids are gathered first and revoked afterwards, so the session list is not changed while
    // it is being walked. The list also supplies the count.
    std::vector<std::string> doomed;
    for (const auto& session : world.sessions)
        if (session.user_id == call.user_id && !session.revoked && session.id != call.session_id)
            doomed.push_back(session.id);
    for (const auto& id : doomed) world.revoke_session(id);
    // With no other session open the count is 0 and the answer is still a 200.
    return json_reply(200, Json{{"revoked_count", doomed.size()}, {"status", "revoked"}});
}

}  // namespace

// The refresh route is the only public one: its caller may no longer hold a valid access token,
// and the refresh token in the body proves who it is. The two GET handlers read no body, so they
// skip the body check.
void add_auth_routes(Routes& routes) {
    routes.add("GET", "/v1/me", Access::Bearer, me);
    routes.add("POST", "/v1/auth/refresh", Access::Public, refresh);
    routes.add("GET", "/v1/auth/sessions", Access::Bearer, list_sessions);
    routes.add("POST", "/v1/auth/sessions/revoke", Access::Bearer, revoke_session);
    routes.add("POST", "/v1/auth/sessions/revoke-all", Access::Bearer, revoke_all_sessions);
}

}  // namespace platform_sim
