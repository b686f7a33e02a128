/*
 * Settles at the start of a run whether a usage record is wanted and where it goes, then appends
 * it as one JSON line at the end. Session::start fixes the switch, path, command and start time,
 * and finish reads them, so start must come first. A default-built Session is off and writes
 * nothing.
 */
#include "telemetry.hpp"

#include <cstdlib>

#include "json.hpp"
#include "sys/append_file.hpp"
#include "sys/paths.hpp"
#include "sys/text.hpp"

namespace cli::telemetry {

namespace {

// As a plain append makes it: the file holds no secret.
constexpr unsigned kTelemetryFileMode = 0666;

}  // namespace

bool decide_enabled(const CliArgs& args, const config::CliConfig& config, const char* env_value) {
    if (args.telemetry) return *args.telemetry;
    // Text that is not UTF-8 or matches no word below, such as "maybe", falls through to the
    // profile; " ON " becomes "on" and enables.
    if (env_value && sys::is_valid_utf8(env_value)) {
        std::string v = sys::ascii_lower(sys::trim(env_value));
        if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
        if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    }
    std::string name = config.resolve_profile_name(args.profile);
    auto it = config.profiles.find(name);
    // An unknown profile, or one without the setting, means off.
    return it != config.profiles.end() && it->second.telemetry_enabled.value_or(false);
}

Session Session::start(const CliArgs& args, const config::CliConfig& config) {
    Session s;
    s.started_ = std::chrono::steady_clock::now();
    s.command_ = group_name(args.command.id);
    s.output_mode_ = output_mode_name(args.output);
    s.enabled_ = decide_enabled(args, config, std::getenv("OLVY_CLI_TELEMETRY_ENABLED"));
    const char* file = std::getenv("OLVY_CLI_METRICS_FILE");
    // A blank value counts as unset; without a config directory either, the path stays empty and
    // finish writes nothing.
    if (file && !sys::is_blank(file)) {
        s.metrics_file_ = std::filesystem::path(sys::trim(file));
    } else if (auto dir = sys::user_config_dir()) {
        s.metrics_file_ = *dir / "olvy" / "telemetry.jsonl";
    }
    return s;
}

void Session::finish(bool success, int exit_code) {
    if (finished_) return;
    // Set before the switch is checked, so a second call never adds a record.
    finished_ = true;
    if (!enabled_ || !metrics_file_) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    JsonValue record = {{"command", command_},
                        {"duration_ms", static_cast<std::int64_t>(elapsed.count())},
                        {"exit_code", exit_code},
                        {"output_mode", output_mode_},
                        {"success", success}};
    std::string line = sys::dump_json(record) + "\n";
    (void)sys::append_record(*metrics_file_, line, kTelemetryFileMode);
}

}  // namespace cli::telemetry
