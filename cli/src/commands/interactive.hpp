// Values a command needs and the operator may leave out: taken from the
// command line, else the project file or profile where that applies, else
// asked for on a console (standard input), else an error naming the option.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "config.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::interactive {

// The trimmed value when it has text; else, on a console, the trimmed answer
// to `prompt`; else (no console, or an answer of blanks) the `missing` usage error.
CliResult<std::string> required_text(const std::optional<std::string>& value, const std::string& prompt,
                                     const std::string& missing);

// The workspace id: a non-blank override as given, else the project file,
// else the profile's workspace (trimmed), else a pick from the platform's
// workspace list on a console, else (no console) the client's own workspace
// id, trimmed: the global --workspace for a client made from the profile.
// The pick is announced on standard error but not stored. Of the profile
// only `workspace` is read.
CliResult<std::string> required_workspace_with_select_override(const std::string& profile_name,
                                                               const ::cli::config::ProfileConfig& profile,
                                                               const client::ApiClient& client,
                                                               const std::string& token,
                                                               const std::optional<std::string>& override_id);
CliResult<std::string> required_workspace_with_select(const std::string& profile_name,
                                                      const ::cli::config::ProfileConfig& profile,
                                                      const client::ApiClient& client, const std::string& token);

// The app id: the trimmed value, else the project file (never the profile),
// else on a console a pick from the workspace's first 500 apps when client,
// token and workspace are all given, else (or when that list is unavailable
// or the pick is cancelled) required_text with `prompt` and `missing`.
CliResult<std::string> required_app_id_with_select(const std::optional<std::string>& value, const std::string& prompt,
                                                   const std::string& missing, const client::ApiClient* client,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& workspace_id);

// A default app id: the name lower-cased, kept to ASCII letters and digits
// with single "-" between runs, "app" when nothing is left, then "-" and
// four random hexadecimal digits.
std::string generate_app_id_from_name(const std::string& name);
// The part before the random suffix.
std::string app_id_slug(const std::string& name);

struct PickerItem {
    std::string label;
    std::string id;
    bool operator==(const PickerItem&) const = default;
};

// The choices a list response offers ("items" elements that carry a usable
// id, in order); empty when there is no "items" array.
std::vector<PickerItem> workspace_items(const JsonValue& response);
std::vector<PickerItem> app_items(const JsonValue& response);

}  // namespace cli::commands::interactive
