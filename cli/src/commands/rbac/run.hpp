// The `rbac` group's runner: roles, role permissions and members of one
// workspace, and permission checks. One client and token serve the whole
// command; a 401 replaces both once per request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "client.hpp"
#include "commands/interactive.hpp"
#include "commands/rbac/types.hpp"
#include "config.hpp"
#include "json.hpp"

namespace cli::commands::rbac {

Status run(const RbacCommand& command, const CliArgs& args, cli::config::CliConfig& config);

// The member picker's choices: "items" elements with a string "user_id",
// labelled "user  [role]" and "  (you)" for the current user.
std::vector<interactive::PickerItem> member_items(const JsonValue& response,
                                                  const std::optional<std::string>& current_user);
// The role picker's choices: "name  (id)" for elements with a string "role_id".
std::vector<interactive::PickerItem> role_items(const JsonValue& response);
// The current user's choice, else the first.
size_t member_preselection(const std::vector<interactive::PickerItem>& items,
                           const std::optional<std::string>& current_user);

// The user id: the trimmed option, else a pick from the workspace's members
// on a console. The list request may replace `client` and `token`.
CliResult<std::string> resolve_member_id(const std::optional<std::string>& user_id, client::ApiClient& client,
                                         std::string& token, const std::string& workspace_id, const CliArgs& args,
                                         cli::config::CliConfig& config,
                                         const std::optional<std::string>& current_user);
CliResult<std::string> resolve_role_id(const std::optional<std::string>& role_id, client::ApiClient& client,
                                       std::string& token, const std::string& workspace_id, const CliArgs& args,
                                       cli::config::CliConfig& config);

// A prompt answer for permissions: split at ",", pieces trimmed, empty ones
// dropped; order and duplicates kept.
std::vector<std::string> split_permissions(const std::string& answer);

}  // namespace cli::commands::rbac
