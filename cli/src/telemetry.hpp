// Opt-in usage telemetry: one JSON line per run that reaches its command,
// appended to a local file. Never sent anywhere; every failure is silent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "cli.hpp"
#include "config.hpp"

namespace cli::telemetry {

class Session {
public:
    static Session start(const CliArgs& args, const config::CliConfig& config);
    // Appends the record when telemetry is on. Call at most once.
    void finish(bool success, int exit_code);

    bool enabled() const { return enabled_; }
    const std::optional<std::filesystem::path>& metrics_file() const { return metrics_file_; }

private:
    std::string command_;
    std::string output_mode_;
    std::optional<std::filesystem::path> metrics_file_;
    std::chrono::steady_clock::time_point started_;
    bool enabled_ = false;
    bool finished_ = false;
};

// The switch from the option, the environment variable, then the profile.
bool decide_enabled(const CliArgs& args, const config::CliConfig& config, const char* env_value);

}  // namespace cli::telemetry
