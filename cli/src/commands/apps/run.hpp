// The `apps` group's runner: reads, lifecycle, history and releases of the
// applications of one workspace. It writes no file and changes nothing in
// the configuration (a token refresh inside the authenticated client aside).
#pragma once

#include "cli.hpp"
#include "commands/apps/types.hpp"
#include "commands/workspace.hpp"
#include "config.hpp"

namespace cli::commands::apps {

Status run(const apps_types::AppsCommand& command, const CliArgs& args, cli::config::CliConfig& config);

// The text of the first of `keys` that holds a JSON string in `item`; "-"
// when none does or `item` is not an object. The same rule as workspace's.
using workspace::field_value;

// One line of the release choice: id, "rev=" and sequence, state, joined by
// two blanks, "-" standing in for each part the item lacks.
std::string release_line(const JsonValue& item);
// What choosing that line yields: the item's "release_id" text, else "-".
std::string release_choice(const JsonValue& item);

}  // namespace cli::commands::apps
