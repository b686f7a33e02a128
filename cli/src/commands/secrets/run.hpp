// The `secrets` group's runner. Every subcommand runs in one frame: the
// authenticated client first, then the app id, the subcommand's own inputs
// and confirmation, one request, the permission hint, the printed result
// and, after a change of values, the reminder that a ship applies it.
// Values travel only in request bodies and in the answer to `reveal`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "client.hpp"
#include "commands/secrets/types.hpp"
#include "config.hpp"
#include "json.hpp"

namespace cli::commands::secrets {

Status run(const SecretsCommand& command, const CliArgs& args, cli::config::CliConfig& config);

// The app id: the subcommand's own --app-id when given (even blank, which
// then hides the global --app), else the global --app; then the project
// file, the app picker over `workspace_id`, or the prompt.
CliResult<std::string> resolve_app_id(const std::optional<std::string>& app_id, const CliArgs& args,
                                      const client::ApiClient& client, const std::string& token,
                                      const std::optional<std::string>& workspace_id);

// A member of a listed secret as table text: strings as they are, numbers
// in decimal, booleans as words; "-" for anything else or nothing.
std::string field_str(const JsonValue& item, const std::string& name);

// One {"secret_key", "secret_value"} object per pair, in order.
std::vector<JsonValue> secret_item_objects(const std::vector<SecretPair>& pairs);

}  // namespace cli::commands::secrets
