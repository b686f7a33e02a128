// Deployments: started once per idempotency key, pending on their first
// status query and succeeded from the next, each success adding a release.
#include "routes.hpp"

namespace platform_sim {
namespace {

// The history is worked out from the state and the two timestamps on each call, not stored, so it
// can't disagree with the deployment.
Json history_of(const Deployment& deployment) {
    Json history = Json::array();
    history.push_back(
        {{"state", "pending"}, {"reason", "rollout scheduled"}, {"at", iso_time(deployment.created_at)}});
    if (deployment.state == "succeeded")
        history.push_back(
            {{"state", "succeeded"}, {"reason", "all replicas healthy"}, {"at", iso_time(deployment.finished_at)}});
    return history;
}

Json deployment_view(const Deployment& deployment) {
    // An empty `git_sha` is shown as null, whereas `release_id` is left out altogether until a
    // release exists.
    Json view = {{"deployment_id", deployment.id},
                 {"workspace_id", deployment.workspace_id},
                 {"app_id", deployment.app_id},
                 {"environment", deployment.environment},
                 {"image", deployment.image},
                 {"git_sha", deployment.git_sha.empty() ? Json() : Json(deployment.git_sha)},
                 {"state", deployment.state},
                 {"created_at", iso_time(deployment.created_at)},
                 {"history", history_of(deployment)}};
    if (!deployment.release_id.empty()) view["release_id"] = deployment.release_id;
    return view;
}

// Turns a pending deployment into a finished one and adds its release. It has no guard of its own:
// the caller must check the state, or a second call would add a second release.
void succeed(WorldState& world, Deployment& deployment) {
    // The sequence is one more than the number of earlier releases of the same app in the same
    // workspace: two earlier ones give 3. The environment is not compared, so all environments
    // share one sequence.
    std::uint64_t sequence = 1;
    for (auto& release : world.releases) {
        if (release.workspace_id != deployment.workspace_id || release.app_id != deployment.app_id) continue;
        // This must happen before the new release is stored, or the loop would supersede and count
        // that one as well.
        release.state = "superseded";
        ++sequence;
    }
    Release release;
    release.id = world.new_id("rel");
    release.workspace_id = deployment.workspace_id;
    release.app_id = deployment.app_id;
    release.sequence = sequence;
    release.deployment_id = deployment.id;
    release.image = deployment.image;
    release.environment = deployment.environment;
    release.created_at = world.now();
    world.releases.push_back(release);

    // Links both ways: the release holds the deployment's id and the deployment the release's,
    // which is how `status_query` gets from either to the other. Both carry the same finishing
    // time.
    deployment.state = "succeeded";
    deployment.release_id = release.id;
    deployment.finished_at = release.created_at;
}

// Order matters here: membership, required members and the app are checked first, then the
// idempotency key, and only then is an id drawn. A repeated request must therefore still pass the
// checks to get its earlier deployment back.
Answer start(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    auto target = member_workspace(world, call);
    if (auto* refused = std::get_if<Answer>(&target)) return *refused;
    const auto* workspace = std::get<Workspace*>(target);
    auto app_id = nonblank_string(call.body, "app_id");
    auto environment = nonblank_string(call.body, "environment");
    auto image = nonblank_string(call.body, "image");
    if (!app_id || !environment || !image)
        return error_reply(400, "invalid_request", "`app_id`, `environment` and `image` are required");
    if (world.find_app(workspace->id, *app_id) == nullptr)
        return error_reply(404, "app_not_found", "no app `" + *app_id + "` in workspace `" + workspace->id + "`");

    // An empty key stands for "no key" and skips the search, so requests without one each start a
    // deployment of their own.
    const std::string key = nonblank_string(call.body, "idempotency_key").value_or("");
    if (!key.empty()) {
        // Keys count per workspace, so two workspaces may use the same one. A repeat gets 200 and
        // the earlier deployment in its present state, even if the other members differ; a new
        // deployment gets 202.
        for (const auto& earlier : world.deployments)
            if (earlier.idempotency_key == key && earlier.workspace_id == workspace->id)
                return json_reply(200, Json{{"deployment_id", earlier.id}, {"deployment", deployment_view(earlier)}});
    }

    Deployment deployment;
    deployment.id = world.new_id("dep");
    deployment.workspace_id = workspace->id;
    deployment.app_id = *app_id;
    deployment.environment = *environment;
    deployment.image = *image;
    deployment.git_sha = nonblank_string(call.body, "git_sha").value_or("");
    deployment.idempotency_key = key;
    deployment.user_id = call.user_id;
    deployment.created_at = world.now();
    world.deployments.push_back(deployment);
    return json_reply(202, Json{{"deployment_id", deployment.id}, {"deployment", deployment_view(deployment)}});
}

// An unknown workspace and one the caller is not in both give false, so the callers answer the
// same 404 as for an id that doesn't exist.
bool visible(WorldState& world, const Call& call, const std::string& workspace_id) {
    const auto* workspace = world.find_workspace(workspace_id);
    return workspace != nullptr && workspace->has_member(call.user_id);
}

// By `deployment_id` the query moves the rollout on; by `release_id` (the
// release a finished rollout made) it only reads.
Answer status_query(WorldState& world, const Call& call) {
    if (auto refused = require_object_body(call)) return *refused;
    Deployment* deployment = nullptr;
    if (auto id = nonblank_string(call.body, "deployment_id")) {
        deployment = world.find_deployment(*id);
        if (deployment == nullptr || !visible(world, call, deployment->workspace_id))
            return error_reply(404, "deployment_not_found", "no deployment `" + *id + "`");
        // Counted only after the visibility check, so a caller outside the workspace can't move a
        // rollout on.
        ++deployment->status_queries;
        // The first query makes the count 1 and leaves the deployment pending; the second makes it
        // 2 and finishes it. The test for "pending" keeps later queries from adding more releases.
        if (deployment->state == "pending" && deployment->status_queries > 1) succeed(world, *deployment);
    } else if (auto release_id = nonblank_string(call.body, "release_id")) {
        // Leaves `deployment` null when the release is unknown or not visible to the caller, and
        // touches no counter.
        for (auto& release : world.releases)
            if (release.id == *release_id && visible(world, call, release.workspace_id))
                deployment = world.find_deployment(release.deployment_id);
        if (deployment == nullptr)
            return error_reply(404, "release_not_found", "no release `" + *release_id + "`");
    } else {
        return error_reply(400, "invalid_request", "`deployment_id` or `release_id` is required");
    }

    // Built after the possible `succeed`, so the query that finishes the rollout already shows the
    // result.
    Json answer = {{"deployment", deployment_view(*deployment)}};
    for (const auto& release : world.releases) {
        if (release.id != deployment->release_id) continue;
        answer["release"] = release_view(release);
        // The same value that `release_view` gives as `release_state`. It may read "superseded"
        // while the deployment itself stays "succeeded".
        answer["release"]["state"] = release.state;
    }
    return json_reply(200, answer);
}

}  // namespace

// Defined outside the unnamed namespace, so other source files can link to it too.
Json release_view(const Release& release) {
    return {{"release_id", release.id},
            {"release_sequence", release.sequence},
            {"release_state", release.state},
            {"deployment_id", release.deployment_id},
            {"workspace_id", release.workspace_id},
            {"app_id", release.app_id},
            {"image", release.image},
            {"environment", release.environment},
            {"created_at", iso_time(release.created_at)}};
}

void add_deploy_routes(Routes& routes) {
    routes.add("POST", "/v1/deploy/start", Access::Bearer, start);
    routes.add("POST", "/v1/deploy/status/query", Access::Bearer, status_query);
}

}  // namespace platform_sim
