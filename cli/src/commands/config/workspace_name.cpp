#include "commands/config/workspace_name.hpp"

#include "client.hpp"
#include "commands/auth_utils.hpp"
#include "sys/text.hpp"

namespace cli::commands::config {

namespace {

const JsonValue* string_member(const JsonValue& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &*it;
}

const JsonValue* nested_workspace(const JsonValue& item) {
    auto it = item.find("workspace");
    return it == item.end() ? nullptr : &*it;
}

std::optional<std::string> item_id(const JsonValue& item) {
    if (const auto* v = string_member(item, "workspace_id")) return v->get<std::string>();
    if (const auto* v = string_member(item, "id")) return v->get<std::string>();
    if (const JsonValue* inner = nested_workspace(item)) {
        if (const auto* v = string_member(*inner, "workspace_id")) return v->get<std::string>();
        if (const auto* v = string_member(*inner, "id")) return v->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> listed_workspace_name(const JsonValue& response, const std::string& workspace_id) {
    if (!response.is_object()) return std::nullopt;
    auto items = response.find("items");
    if (items == response.end() || !items->is_array()) return std::nullopt;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto id = item_id(item);
        if (!id || *id != workspace_id) continue;
        const JsonValue* name = string_member(item, "name");
        if (!name) {
            if (const JsonValue* inner = nested_workspace(item)) name = string_member(*inner, "name");
        }
        if (!name) return std::nullopt;
        std::string trimmed = sys::trim(name->get<std::string>());
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }
    return std::nullopt;
}

std::optional<FoundWorkspaceName> lookup_workspace_name(const CliArgs& args, cli::config::CliConfig& config,
                                                        const std::optional<std::string>& workspace_id) {
    auto ctx = auth_utils::authed_client(args, config);
    if (!ctx) return std::nullopt;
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
