// The build phase of `ship`: log events and status, polled until the build
// completes or fails.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/auth_utils.hpp"
#include "commands/ship/progress.hpp"
#include "commands/ship/style.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::ship {

namespace {

using json::member;

using json::string_member;

// The code is passed to ShipStyle::paint. A stage not listed, including the "build" fallback used
// for events without a stage, gets "36".
const char* stage_code(std::string_view stage) {
    if (stage == "completed") return "32";
    if (stage == "failed") return "31";
    if (stage == "running" || stage == "queued") return "33";
    return "36";
}

// The length test must come first: for a shorter stage the unsigned subtraction would wrap and
// substr would throw. "build_heartbeat" matches, while "heartbeat" is one character too short.
bool is_heartbeat(std::string_view stage) {
    constexpr std::string_view suffix = "_heartbeat";
    return stage.size() >= suffix.size() && stage.substr(stage.size() - suffix.size()) == suffix;
}

// What has to survive from one poll to the next. `seen` holds the id of every event met so far,
// printed or not, so overlapping log responses don't repeat lines.
struct BuildPhase {
    const ShipStyle style;
    Spinner spinner;
    std::set<std::string> seen;

    // Prints the events of a log response not seen before, oldest first.
    void print_new_events(const JsonValue& response) {
        const JsonValue* items = member(response, "items");
        if (items == nullptr || !items->is_array()) return;
        std::vector<const JsonValue*> kept;
        for (const auto& item : *items) {
            auto id = string_member(item, "event_id");
            // insert() reports true only for a new id, which also drops repeats within one
            // response. An event without an id is skipped, as it could not be recognised next
            // time. The kept pointers refer into `response` and are used only during this call.
            if (id && seen.insert(*id).second) kept.push_back(&item);
        }
        // The platform lists newest first.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            const std::string stage = string_member(**it, "stage").value_or("build");
            const std::string message = string_member(**it, "message").value_or("");
            // Skipped events were already added to `seen`, so they too silence the log failure
            // warning in follow_build().
            if (is_heartbeat(stage) || message.empty()) continue;
            std::string line = "[";
            line += style.paint(sys::clean_platform_text(stage), stage_code(stage));
            line += "] ";
            line += sys::clean_platform_text(message);
            line += '\n';
            spinner.clear();
            sys::write_stdout(line);
        }
    }

    void warn_log_query_failed(const CliError& error) {
        spinner.clear();
        // Painted by standard output's switch, as every line of the phase. The
        // permission hint's line break is the program's own and stays.
        sys::write_stderr(style.paint("log query failed", "31") + ": " +
                          style.paint(sys::clean_message_text(error.message()), "2") + "\n");
    }
};

}  // namespace

// Each round queries the logs, then the status, so fetched events are printed before a final
// status ends the loop. Only the status decides the outcome.
Status follow_build(const CliArgs& args, cli::config::CliConfig& config, const std::string& workspace_id,
                    client::ApiClient& client, std::string& token, const std::string& build_id,
                    std::uint64_t poll_interval_secs, std::uint64_t timeout_secs, bool color,
                    const PhaseClock& clock) {
    BuildPhase phase{ShipStyle{color}, {}, {}};
    const std::optional<std::string> workspace(workspace_id);
    // Zero is raised to 1 so that the polls keep a pause between them.
    const std::uint64_t interval = std::max<std::uint64_t>(poll_interval_secs, 1);
    std::string last_status;
    std::uint64_t polls = 0;

    JsonValue log_query = JsonValue::object();
    log_query["build_id"] = build_id;
    log_query["limit"] = 200u;
    JsonValue status_query = JsonValue::object();
    status_query["build_id"] = build_id;

    const auto started = clock.now();
    for (;;) {
        auto logs = auth_utils::post_with_reauth(args, config, workspace, client, token, "/builder/logs/query",
                                                 log_query, "deploy.read");
        // A failed log query doesn't end the wait. Until a first event is seen, the warning is
        // repeated on every failing round.
        if (logs) {
            phase.print_new_events(*logs);
        } else if (phase.seen.empty()) {
            // Once any event was seen, a failing log query is not worth a word.
            phase.warn_log_query_failed(logs.error());
        }

        auto answered = auth_utils::post_with_reauth(args, config, workspace, client, token, "/build/status",
                                                     status_query, "deploy.read");
        // Unlike a failed log query, a failed status query ends the phase at once with its error.
        if (!answered) {
            phase.spinner.clear();
            return std::move(answered).error();
        }
        // A response without a status counts as "unknown", which is not final, so polling goes on
        // until the time-out.
        const std::string status = string_member(*answered, "status").value_or("unknown");
        // Only changes are printed: "queued", "queued", "running" gives two lines.
        if (status != last_status) {
            phase.spinner.clear();
            sys::write_stdout(phase.style.build_status(status) + "\n");
            last_status = status;
        }
        if (status == "failed") {
            phase.spinner.clear();
            auto reason = string_member(*answered, "error_message");
            return CliError("build failed: " + (reason ? sys::clean_platform_text(*reason) : "unknown error"));
        }
        if (status == "completed") {
            phase.spinner.clear();
            return ok();
        }

        phase.spinner.tick(phase.style.waiting_line(phase.style.build_status(status), polls));
        // Stops at the maximum instead of wrapping back to zero.
        if (polls != UINT64_MAX) ++polls;
        // The limit is tested after the status, so even a very short time-out allows one complete
        // round.
        if (!wait_next_poll(clock, started, interval, timeout_secs)) {
            phase.spinner.clear();
            return CliError("build `" + sys::clean_platform_text(build_id) + "` did not finish within " +
                            std::to_string(timeout_secs) + " seconds (--build-timeout-secs)");
        }
    }
}

}  // namespace cli::commands::ship
