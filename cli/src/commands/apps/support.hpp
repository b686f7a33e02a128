// What the apps subcommands share: the application id of a subcommand and
// the one-request-one-result pattern most of them follow.
#pragma once

#include <optional>
#include <string>

#include "cli.hpp"
#include "client.hpp"
#include "config.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::apps_support {

// POSTs `body` to `path` and prints the reply: in Table mode the body's
// "app_id" and "workspace_id", the reply's status (from "app" when the reply
// has that key, else from the top level) and the shared printer's own rows,
// with the status word "created" for a path ending in "/create"; in the JSON
// modes the reply alone. A 403 names `permission`.
Status run_json_rpc(OutputMode mode, const client::ApiClient& client, const std::string& path, const JsonValue& body,
                    const std::string& token, const std::string& permission);

// The subcommand's --app-id whenever it was given (even empty or blank, and
// then the global --app is passed over), else the global --app, handed to
// the app picker: a value with text, else the project file's app, else a
// choice or prompt on a console, else the missing-value error.
CliResult<std::string> required_app_id(const std::optional<std::string>& app_id, const CliArgs& args,
                                       const client::ApiClient& client, const std::string& token,
                                       const std::string& workspace_id);

// The context record: profile, workspace id and app id, an absent id shown
// as "<unset>" in a table and as null in JSON.
Status print_context(OutputMode mode, const std::string& profile, const std::optional<std::string>& workspace_id,
                     const std::optional<std::string>& app_id);

// Echoes the given ids, untouched, under the profile the run resolves
// ("default" when it names none that exists). Writes no file.
Status context_use(const std::optional<std::string>& workspace_id, const std::optional<std::string>& app_id,
                   const CliArgs& args, const cli::config::CliConfig& config);

}  // namespace cli::commands::apps_support
