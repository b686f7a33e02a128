// What kind of project a source directory holds, and the application name it
// suggests, for the first `ship` of a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cli::commands::ship {

struct StackInfo {
    std::string stack;
    std::optional<std::string> suggested_name;

    bool operator==(const StackInfo&) const = default;
};

// The first marker file present in `source_dir` decides (a folder of that
// name counts too); a marker whose name cannot be read still reports its
// stack. A marker that is a link counts only where olvy.toml's would be
// followed (project_toml::refuse_link_out_of_folder). None when no marker is
// present.
std::optional<StackInfo> detect_stack(const std::filesystem::path& source_dir);

// The top-level string "name" of a JSON file; none for any trouble.
std::optional<std::string> read_json_field(std::filesystem::path path);

// The text after the last "/" (all of it without one, empty after a final "/").
std::string after_last_slash(std::string_view text);

// The offered application name: the stack's suggestion when it has one,
// else the last component of `source_dir` as written ("svc/" gives "svc";
// ".", "..", a path ending in "..", "/" and text that is not UTF-8 give none).
std::optional<std::string> default_app_name(const std::optional<StackInfo>& stack,
                                            const std::filesystem::path& source_dir);

}  // namespace cli::commands::ship
