// The display name of a workspace, looked up in the platform's workspace
// list. Used by `config show` and `config context show`, both of which treat
// the look-up as best effort.
#pragma once

#include <optional>
#include <string>

#include "cli.hpp"
#include "config.hpp"
#include "json.hpp"

namespace cli::commands::config {

// The name listed for `workspace_id` in a /workspaces/list response, trimmed.
// An item's id is the first string among its "workspace_id", "id", and the
// "workspace_id" and "id" of its "workspace" object; the first item whose id
// matches byte for byte decides, and a missing or blank name there gives
// nothing (later items are not consulted).
std::optional<std::string> listed_workspace_name(const JsonValue& response, const std::string& workspace_id);

struct FoundWorkspaceName {
    std::string profile_name;  // as resolved by the authenticated client
    std::string name;
};

// Signs in as the run's profile (which may refresh and save its tokens),
// asks for the workspace list and picks the name of `workspace_id`, or of
// the profile's own workspace when none is given. Every failure gives
// nothing, silently.
std::optional<FoundWorkspaceName> lookup_workspace_name(const CliArgs& args, cli::config::CliConfig& config,
                                                        const std::optional<std::string>& workspace_id);

}  // namespace cli::commands::config
