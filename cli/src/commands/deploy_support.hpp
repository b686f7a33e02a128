// The guard in front of destructive requests, and the body and idempotency
// key of a deploy start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::deploy_support {

// Succeeds when `--yes` was given, or when the operator types the phrase
// (blanks around it allowed, case counts) at the console. Without a console
// it fails with "<phrase> requires confirmation: rerun with --yes".
Status ensure_confirmed(const CliArgs& args, const std::string& phrase);

// The twelve-key deploy start body: the values given, absent optional ones
// as null, and the fixed rolling strategy (surge 1, unavailable 1, not
// billable).
JsonValue start_payload(const std::string& workspace_id, const std::string& app_id, const std::string& environment,
                        const std::string& image, const std::optional<std::string>& git_sha,
                        std::string idempotency_key, std::optional<JsonValue> runtime,
                        std::optional<JsonValue> release_command);

// "cli:ship:" and the nanoseconds since 1970 now; a retried request that
// carries it is recognised by the platform as the same one.
std::string effective_idempotency_key();

// "cli:", the sanitised operation, ":" and the nanoseconds since 1970 at
// `now` (0 before 1970).
std::string idempotency_key(std::string_view operation, std::chrono::system_clock::time_point now);
// Every character but an ASCII letter or digit becomes one "-"; the count of
// characters stays the same.
std::string sanitize_operation(std::string_view operation);

}  // namespace cli::commands::deploy_support
