// The connections file: the saved local database connections and their
// groups, shared with the studio server, which reads and writes it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "sys/json_file.hpp"

namespace cli::commands::db {

// One database name, or several in order.
using LocalDatabaseSelection = sys::json_file::StringOrList;

struct LocalConnectionParams {
    std::string driver;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    LocalDatabaseSelection database;
    // The studio's own settings: carried from reading to writing untouched.
    std::optional<std::string> ssl_mode;
    std::optional<bool> ssh_enabled;
    std::optional<std::string> ssh_connection_id;
    std::optional<std::string> ssh_host;
    std::optional<std::uint16_t> ssh_port;
    std::optional<std::string> ssh_user;
    std::optional<std::string> ssh_password;
    std::optional<std::string> ssh_key_file;
    std::optional<std::string> ssh_key_passphrase;
    std::optional<bool> save_in_keychain;
    std::optional<std::string> connection_id;

    bool operator==(const LocalConnectionParams&) const = default;
};

struct LocalSavedConnection {
    std::string id;
    std::string name;
    LocalConnectionParams params;
    std::optional<std::string> group_id;
    std::optional<std::int32_t> sort_order;

    bool operator==(const LocalSavedConnection&) const = default;
};

struct LocalConnectionGroup {
    std::string id;
    std::string name;
    bool collapsed = false;
    std::int32_t sort_order = 0;

    bool operator==(const LocalConnectionGroup&) const = default;
};

struct LocalConnectionsFile {
    std::vector<LocalConnectionGroup> groups;
    std::vector<LocalSavedConnection> connections;

    bool operator==(const LocalConnectionsFile&) const = default;
};

const sys::json_file::Record<LocalConnectionParams>& json_record(const LocalConnectionParams*);
const sys::json_file::Record<LocalSavedConnection>& json_record(const LocalSavedConnection*);
const sys::json_file::Record<LocalConnectionGroup>& json_record(const LocalConnectionGroup*);
const sys::json_file::Record<LocalConnectionsFile>& json_record(const LocalConnectionsFile*);

// STUDIO_CONNECTIONS_FILE (trimmed; blank or not UTF-8 counts as unset),
// else ~/.olvy/studio.json, else the relative .olvy/studio.json.
std::filesystem::path studio_connections_path();

// The file's content from its text: the object form, else a bare array of
// connections. The error is the array reading's.
CliResult<LocalConnectionsFile> parse_connections_file(std::string_view text);

// Reads the file at `path`; no file there is empty content. Fails with
// "failed to read {path}" or "failed to parse {path}" over the cause.
CliResult<LocalConnectionsFile> read_connections_file(const std::filesystem::path& path);

// The exact text written: pretty JSON, keys in the file's order, every
// params key present, no line feed at the end.
std::string render_connections_file(const LocalConnectionsFile& file);

// Reads, changes and writes the file under the lock of its folder, so that
// no change another run or thread makes meanwhile is lost: creates missing
// folders ("failed to create {parent}"), takes the lock, reads the file as
// read_connections_file does, hands it to `change`, and replaces the file
// atomically with mode 0600 (it holds passwords). An error of the reading or
// of `change` is returned as it is, the file untouched; not getting the lock
// within 10 s, or a failed write, is "failed to write {path}" over the cause.
Status save_connections_file(const std::filesystem::path& path,
                             const std::function<Status(LocalConnectionsFile&)>& change);

}  // namespace cli::commands::db
