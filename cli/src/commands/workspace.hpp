// The `workspace` group's runner: create, list, show, rename, archive and
// hand over workspaces. It never writes the configuration or project file
// (a token refresh inside the authenticated client aside).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands/workspace_types.hpp"
#include "config.hpp"
#include "json.hpp"

namespace cli::commands::workspace {

Status run(const WorkspaceCommand& command, const CliArgs& args, cli::config::CliConfig& config);

// The string under the first of `keys` that holds one (empty counts); "-"
// when none does or `value` is not an object.
std::string field_value(const JsonValue& value, const std::vector<std::string>& keys);

// The item of a list response that `id` names: the first whose
// `workspace_id` is that string, else the first whose identifier (its
// `workspace_id` when a string, else its `id` when a string) is. Items that
// the picker offers by `id` alone are found this way too.
std::optional<JsonValue> find_listed_workspace(const JsonValue& response, const std::string& id);

}  // namespace cli::commands::workspace
