// The project file `olvy.toml`: workspace, app and environment pinned for a
// source tree, found in the current directory or the nearest ancestor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "error.hpp"

namespace cli::project_toml {

inline constexpr const char* kFileName = "olvy.toml";

// Values as written in the file (not trimmed).
struct ProjectToml {
    std::optional<std::string> workspace;
    std::optional<std::string> app;
    std::optional<std::string> environment;
};

// Absent when no directory from here to the root holds an `olvy.toml`. The
// nearest entry of that name decides, even when it cannot be read or parsed
// (then this fails; a file further up is not consulted). A link there that
// leads nowhere (dangling, or a loop) counts as no file: the parent folder's
// decides.
CliResult<std::optional<ProjectToml>> load_from_current_dir();

// Parses the text of a project file; `path` names it in errors.
CliResult<ProjectToml> parse(const std::string& text, const std::string& path);

// A project file as read: the record and the whole document it came from.
struct ProjectDocument {
    ProjectToml record;
    toml::table document;
};

// Reads the file at `path` under the rules of every project-file reader:
// "failed to read {shown}: …" when it cannot be read or is not UTF-8,
// "failed to parse {shown}: …" when it is no valid TOML or a key of the
// record is not a string.
CliResult<ProjectDocument> read_file(const std::filesystem::path& path, const std::string& shown);

// For the runs that rewrite the file (`ship`, `addons apply`): a symbolic
// link at `path` is followed only to a file inside the folder that holds it
// and outside any `.git` folder there (links resolved; a file not there yet
// judged by its resolved folder), so a cloned repository cannot have another
// file of the user's, or of the user's clone, rewritten. Fails naming the
// link and where it leads. A link that cannot be followed (a loop) passes:
// reading it reports that.
Status refuse_link_out_of_folder(const std::filesystem::path& path);

// Where a link at `path` that this rule lets be followed leads, relative to
// the folder that holds it (links resolved); none when `path` is no link, or
// a link that cannot be followed, that the rule refuses or that names the
// folder itself.
std::optional<std::filesystem::path> link_target_within_folder(const std::filesystem::path& path);

// Each reads the file anew and never fails: any trouble means no value.
std::optional<std::string> workspace_from_current_dir();
std::optional<std::string> app_from_current_dir();
std::optional<std::string> environment_from_current_dir();

// Trimmed; absent when absent or blank.
std::optional<std::string> normalize(const std::optional<std::string>& value);

}  // namespace cli::project_toml
