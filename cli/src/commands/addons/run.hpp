// The `addons` group's runner: the catalogue, the add-ons of an application
// with their runtime state, their lifecycle, the guarded delete and hosted
// studio sessions. It writes no file, starts nothing and opens no browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "client.hpp"
#include "commands/addons/types.hpp"
#include "config.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::addons {

Status run(const addons_types::AddonsCommand& command, const CliArgs& args, cli::config::CliConfig& config);

// POSTs `body` unchanged and prints the reply: in Table mode the record's
// id, code and status and the reply's runtime facts (or "status: ok" when
// none is there); in the JSON modes {"response": reply}. A 403 names
// `permission`.
Status run_json_rpc(OutputMode mode, const client::ApiClient& client, const std::string& path, const JsonValue& body,
                    const std::string& token, const std::string& permission);

// The status word: "addon_status", else "status", whichever first holds
// text; else "-".
std::string field_str(const JsonValue& item);
// The first of `keys` present in `item` decides: text as it is, numbers and
// booleans as JSON writes them, anything else "unknown". None: "unknown".
std::string field_value(const JsonValue& item, const std::vector<std::string>& keys);

// The record inside a response or list item: its "addon" member when it has
// that key, else the object itself.
const JsonValue& addon_record(const JsonValue& item);
// Where a runtime answers: the allocation's own endpoint, else scheme, host
// and port built from it; "n/a" without a host.
std::string runtime_endpoint(const JsonValue& runtime);

// The add-on id named by the first non-blank of id, code and target (a
// target starting with "ADD-" being a code), else picked on a console.
CliResult<std::string> resolve_addon_id_with_select(std::optional<std::string> addon_id,
                                                    std::optional<std::string> addon_code,
                                                    std::optional<std::string> target,
                                                    std::optional<std::string> app_id,
                                                    const client::ApiClient& client, const std::string& token,
                                                    const std::string& workspace_id);
// The id of the first listed add-on whose code matches, deleted ones included.
CliResult<std::string> resolve_addon_id_by_code(const std::string& code, std::optional<std::string> app_id,
                                                const client::ApiClient& client, const std::string& token,
                                                const std::string& workspace_id);
// Passes with --yes; asks on a console; refuses otherwise.
Status confirm_addon_delete(bool yes, const std::string& addon_id);

struct SelectedDbAddon {
    std::string addon_id;
    std::string addon_type;
    std::string addon_code;
    bool operator==(const SelectedDbAddon&) const = default;
};

// The app of `open`: --app, the project file, the profile's app, the picker.
CliResult<std::string> resolve_app_id_for_open(const CliArgs& args, const cli::config::ProfileConfig& profile,
                                               const client::ApiClient& client, const std::string& token,
                                               const std::string& workspace_id);
// The one database add-on among `items` that the selectors leave, or the
// operator's pick among several on a console.
CliResult<SelectedDbAddon> select_db_addon(const JsonValue* items, const std::optional<std::string>& addon_id,
                                           const std::optional<std::string>& addon_type);

}  // namespace cli::commands::addons
