/*
 * Finds a workspace's display name by signing in, fetching the workspace list and scanning it for
 * an id. Each step that yields nothing ends the look-up, so a caller learns that there is no name
 * but not why. The scan works on the response alone and needs no connection.
 */
#include "commands/config/workspace_name.hpp"

#include "client.hpp"
#include "commands/auth_utils.hpp"
#include "sys/text.hpp"

namespace cli::commands::config {

namespace {

using json::array_member;
using json::member;
using json::string_member;

// For {"id": "a", "workspace": {"id": "b"}} this gives "a", so a search for "b" passes the item
// by.
std::optional<std::string> item_id(const JsonValue& item) {
    if (auto id = string_member(item, "workspace_id")) return id;
    if (auto id = string_member(item, "id")) return id;
    if (const JsonValue* inner = member(item, "workspace")) {
        if (auto id = string_member(*inner, "workspace_id")) return id;
        if (auto id = string_member(*inner, "id")) return id;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> listed_workspace_name(const JsonValue& response, const std::string& workspace_id) {
    const JsonValue* items = array_member(response, "items");
    if (!items) return std::nullopt;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto id = item_id(item);
        if (!id || *id != workspace_id) continue;
        auto name = string_member(item, "name");
        // The inner name is tried only when the outer one is missing, not when it is blank: "  "
        // outside and "Sales" inside give nothing.
        if (!name) {
            if (const JsonValue* inner = member(item, "workspace")) name = string_member(*inner, "name");
        }
        return sys::trimmed_nonblank(name);
    }
    return std::nullopt;
}

std::optional<FoundWorkspaceName> lookup_workspace_name(const CliArgs& args, cli::config::CliConfig& config,
                                                        const std::optional<std::string>& workspace_id) {
    auto ctx = auth_utils::authed_client(args, config);
    if (!ctx) return std::nullopt;
    // The fallback id comes from the signed-in profile, so it can be settled only after the
    // sign-in.
    std::optional<std::string> wanted = workspace_id ? workspace_id : ctx->profile.workspace;
    if (!wanted) return std::nullopt;
    auto client = client::ApiClient::from_profile(args, ctx->profile);
    if (!client) return std::nullopt;
    auto response = client->get("/workspaces/list", ctx->access_token);
    if (!response) return std::nullopt;
    auto name = listed_workspace_name(*response, *wanted);
    if (!name) return std::nullopt;
    return FoundWorkspaceName{ctx->profile_name, *name};
}

}  // namespace cli::commands::config
