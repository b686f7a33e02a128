// The start-up checks, made once per run before any command: time-out,
// retries, the profile, its API address and version, and the locale.
#pragma once

#include <string>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"

namespace cli::state {

constexpr const char* kDefaultApiBaseUrl = "https://api.olvy.example";
constexpr const char* kDefaultApiVersion = "v1";
constexpr const char* kDefaultLocale = "en";

struct AppState {
    CliArgs args;
    config::CliConfig config;

    // Takes both records over and gives them back inside the state.
    static CliResult<AppState> create(CliArgs args, config::CliConfig config);
};

// True for the commands that may run when their profile does not exist.
bool runs_without_profile(const CommandGroup& command);

Status validate_base_url(const std::string& url);
Status validate_api_version(const std::string& version);
Status validate_locale(const std::string& locale);

}  // namespace cli::state
