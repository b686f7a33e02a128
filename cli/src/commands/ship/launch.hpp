// The first `ship` of a source directory that names no application: ask for
// a name and an environment, create the application, and record it in the
// directory's olvy.toml.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "client.hpp"
#include "error.hpp"

namespace cli::commands::ship {

// The environment of a first ship when neither the operator nor the profile names one.
inline constexpr const char* kDefaultEnvironment = "prod";

// Writes `prompt` to standard output without a line end and reads one line
// from standard input, trimmed; the end of input is the empty answer. No
// console is needed: piped answers are read the same way.
CliResult<std::string> prompt_line(const std::string& prompt);

struct Launched {
    std::string app_id;
    std::string environment;
    // False when another run named an app in olvy.toml meanwhile, and that
    // one is shipped.
    bool created = true;
};

// `environment` is ship's own --environment: when given (even empty) it is
// used as it stands and not asked for. Prints the stack, the prompts, the
// creation and the id; writes, commits and pushes olvy.toml. From before
// the create to that write it holds the lock of olvy.toml's saves, and
// creates nothing when the file names an app once it has it.
CliResult<Launched> launch_flow(const std::filesystem::path& source_dir, const std::string& workspace_id,
                                const client::ApiClient& client, const std::string& token,
                                std::optional<std::string> environment);

// The application id in a creation response: the first member present of
// `app_id`, `id`, `app.app_id`, `app.id`, when it is a string; else `sent`.
std::string created_app_id(const JsonValue& response, const std::string& sent);

}  // namespace cli::commands::ship
