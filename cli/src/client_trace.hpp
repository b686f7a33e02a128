// One JSON record per attempt of a platform request, echoed on standard
// error and/or appended to a dump file. The record never carries headers,
// bodies or tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json.hpp"

namespace cli::client_trace {

struct TraceOptions {
    std::optional<std::filesystem::path> dump_file;
    bool echo = false;

    bool enabled() const { return echo || dump_file.has_value(); }

    // Never fails: a dump file that cannot be written is skipped silently.
    // A dump file the program creates is private to the user (0600).
    void emit(const std::string& method, const std::string& url, std::uint32_t attempt,
              std::optional<std::uint16_t> status, std::chrono::nanoseconds elapsed, const std::string& outcome,
              const std::optional<std::string>& details) const;
};

// The record as emitted: exactly attempt, details, elapsed_ms, method,
// outcome, status and url.
JsonValue trace_record(const std::string& method, const std::string& url, std::uint32_t attempt,
                       std::optional<std::uint16_t> status, std::chrono::nanoseconds elapsed,
                       const std::string& outcome, const std::optional<std::string>& details);

}  // namespace cli::client_trace
