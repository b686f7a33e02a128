// The per-user configuration file `cli.toml` and its profiles.
//
// Loaded once per run; nothing is written back unless a runner calls save().
// Other runs may save meanwhile, so a save merges: under a lock it reads the
// file again, applies what this run changed and replaces the file
// atomically with mode 0600 (it holds tokens).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace cli::config {

struct ProfileConfig {
    std::optional<std::string> api_base_url;
    std::optional<std::string> api_version;
    std::optional<std::string> workspace;
    std::optional<std::string> workspace_name;
    std::optional<std::string> app;
    std::optional<std::string> environment;
    std::optional<std::string> locale;
    std::optional<bool> telemetry_enabled;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> access_token_issued_at;
    std::optional<std::int64_t> access_token_expires_at;
    std::optional<std::vector<std::string>> access_token_scopes;
    std::optional<std::string> access_token_source;
    std::optional<std::int64_t> refresh_token_issued_at;
    std::optional<std::int64_t> refresh_token_expires_at;
    std::optional<std::string> refresh_token_source;

    // All seventeen keys; null for absent fields. Tokens are not masked.
    JsonValue to_json() const;
    bool operator==(const ProfileConfig&) const = default;
};

constexpr const char* kDefaultProfile = "default";

// How long a save waits for another run's: longer than a token refresh,
// which holds the lock over its request (up to 15 s).
inline constexpr std::chrono::seconds kConfigLockWait{30};

// $XDG_CONFIG_HOME/olvy/cli.toml or $HOME/.config/olvy/cli.toml.
CliResult<std::filesystem::path> config_path();

struct CliConfig {
    std::optional<std::string> active_profile;
    std::map<std::string, ProfileConfig> profiles;  // byte order of names

    // A missing file is the empty configuration.
    static CliResult<CliConfig> load();
    // Applies to the file as it is now what this record changed since it was
    // loaded (or last saved): `active_profile`, each profile field whose value
    // differs (made absent included), profiles added or removed. Fields it
    // did not change keep what other runs wrote. Text that is not UTF-8 is
    // refused before anything is written.
    Status save() const;
    // save() with one step more under its lock: `update` is shown the file
    // as it is now and may change this record; what it changed is saved
    // with the rest, and an error of `update` writes nothing. For work that
    // two runs must not both do, such as spending a single-use refresh
    // token.
    Status save_with(const std::function<Status(const CliConfig& now)>& update);

    // Parses and renders the file's text (load and save without the disk).
    static CliResult<CliConfig> parse(const std::string& text);
    std::string render() const;
    // Fails naming the first field, profile name or active profile that is
    // not valid UTF-8.
    Status check_utf8() const;

    // The given name, else the active profile, else "default".
    std::string resolve_profile_name(const std::optional<std::string>& name) const;
    // Fails with "profile `{}` not found".
    CliResult<std::pair<std::string, const ProfileConfig*>> active_profile_of(
        const std::optional<std::string>& name) const;
    // Creates the profile when missing and makes it the active one.
    std::pair<std::string, ProfileConfig*> ensure_profile_mut(const std::optional<std::string>& name);
    // Removes the two tokens and the workspace; the caller saves.
    CliResult<std::string> clear_tokens(const std::optional<std::string>& name);

    // The contents alone; where changes are counted from does not matter.
    bool operator==(const CliConfig& other) const {
        return active_profile == other.active_profile && profiles == other.profiles;
    }

private:
    struct Contents {
        std::optional<std::string> active_profile;
        std::map<std::string, ProfileConfig> profiles;
    };
    // This record's changes are what differs from this: the file as loaded,
    // then the record as last saved.
    mutable Contents base_;

    void merge_into(CliConfig& current) const;
    Status save_merged(const std::function<Status(const CliConfig& now)>& update) const;
};

}  // namespace cli::config
