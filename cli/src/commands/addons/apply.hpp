// `addons apply`: brings an application's add-ons up to a wanted list (the
// options, a catalogue pick on a console, else the project file's `addons`)
// and records that list in `olvy.toml` of the current directory.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "cli.hpp"
#include "client.hpp"
#include "commands/addons/types.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::addons_apply {

// The whole workflow; `app_id` is apply's own --app-id (the global --app is
// read from `args`).
Status run_apply(const CliArgs& args, const client::ApiClient& client, const std::string& access_token,
                 const std::string& workspace_id, const std::optional<std::string>& app_id,
                 const std::vector<addons_types::AddonType>& addon_types,
                 const std::optional<std::string>& secret_key, const std::optional<std::string>& secret_value,
                 bool no_persist);

// `olvy.toml` of the current directory, as the system reports that; bare
// when it cannot.
std::filesystem::path project_file_path();

// Trimmed; blank counts as absent.
std::optional<std::string> normalize_optional(const std::optional<std::string>& value);

// Writes, for every listed add-on of `addon_type` (ASCII case ignored,
// deleted ones included), its code, status and endpoint to standard error.
void show_existing_addon_details(const std::string& addon_type, const JsonValue& list_response);
// The lines that writes.
std::string existing_addon_details(const std::string& addon_type, const JsonValue& list_response);

// Asks on a console whether to create one more; no without a console.
CliResult<bool> prompt_add_another(const std::string& addon_type);

// The first of each group of items equal after full lower-casing, in order.
std::vector<std::string> unique_preserve(const std::vector<std::string>& items);

// The steps the workflow is made of, each testable on its own.

// The project file at `path`: none when it does not exist; "failed to read
// {shown}: …" when it cannot be inspected or read or is not UTF-8, "failed
// to parse {shown}: …" when it is no TOML document. A symbolic link out of
// its folder is refused (project_toml::refuse_link_out_of_folder).
CliResult<std::optional<toml::table>> read_project_document(const std::filesystem::path& path,
                                                            const std::string& shown);
// The document's `addons` strings, trimmed, blanks and other values dropped,
// through unique_preserve; empty when there is no such list.
std::vector<std::string> listed_addon_types(const toml::table* document);
// `document` with the wanted list as `addons`, and `app` and `environment`
// filled where they are missing, not strings or blank.
toml::table rewritten_document(toml::table document, const std::string& app_id,
                               const std::vector<std::string>& desired);

// The trimmed types of the listed add-ons that are not deleted.
std::set<std::string> existing_addon_types(const JsonValue& list_response);
// The catalogue's types, trimmed, repeats dropped, sorted by bytes.
std::vector<std::string> catalogue_addon_types(const JsonValue& catalogue_response);
// Whether a failed create means the add-on is there already.
bool is_already_exists(const std::string& message);

}  // namespace cli::commands::addons_apply
