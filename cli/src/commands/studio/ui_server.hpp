// The studio's UI host: the web UI's static files and the runtime settings
// the page needs to reach the studio server and the database agent, over
// plain HTTP on a loopback address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "sys/socket_server.hpp"

namespace cli::commands::studio_ui_server {

// Serves until the process ends; returns only when the listener cannot be
// bound.
Status run(const std::string& host, std::uint16_t port, const std::filesystem::path& ui_dir);

// The canonical file to serve for `candidate` (a folder stands for its
// index.html), or none when it is missing, holds a NUL, or lies outside the
// UI folder (by path components, links resolved).
std::optional<std::filesystem::path> resolve_target(const std::filesystem::path& ui_dir,
                                                    const std::filesystem::path& candidate);

struct Response {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;
    bool head_only = false;
};

// The answer to a request, given the bytes read (only the first line
// counts). The runtime settings are "{}" unless `asked_by_operator`, asked
// for that route alone, says the client is the user running this host.
Response respond(std::string_view request, const std::filesystem::path& ui_dir,
                 const std::function<bool()>& asked_by_operator);

// The status line and headers, ended by the empty line.
std::string response_head(std::uint16_t status, const std::string& content_type, std::size_t body_length);

// The head, then the body unless `head_only`.
std::string response_bytes(const Response& response);

// By the text after the last dot of the file name.
std::string content_type_for(const std::filesystem::path& file);

// "/__olvy_runtime.json" from the state file as it is now; "{}" when it
// cannot be had.
std::string runtime_json();

}  // namespace cli::commands::studio_ui_server
