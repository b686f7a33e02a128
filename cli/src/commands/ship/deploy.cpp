// Following a deployment until it runs or fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "client.hpp"
#include "client_error.hpp"
#include "commands/auth_utils.hpp"
#include "commands/ship/progress.hpp"
#include "commands/ship/style.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::ship {
namespace {

// Transient failures in a row that are ridden out; the next one ends the wait.
constexpr unsigned kTransientBudget = 5;

// "succeeded" is tested separately by the polling loop; a state in neither test means keep
// waiting.
bool is_final_failure(std::string_view state) {
    return state == "failed" || state == "aborted" || state == "stopped" || state == "rolled_back";
}

using json::member;

// The first state found wins, in the order deployment, release, top level. A release in state
// "running" therefore hides a top-level "failed". An object without a state text falls through to
// the next place, and "unknown" at the end is not final, so the caller polls again.
std::string state_of(const JsonValue& response) {
    for (const char* holder : {"deployment", "release"}) {
        if (const auto* inner = member(response, holder))
            if (auto state = json::string_member(*inner, "state")) return *state;
    }
    if (auto state = json::string_member(response, "state")) return *state;
    return "unknown";
}

// The reason of the last entry of `holder`.history, when there is one.
std::optional<std::string> last_history_reason(const JsonValue& response, const char* holder) {
    const auto* inner = member(response, holder);
    if (inner == nullptr) return std::nullopt;
    const auto* history = member(*inner, "history");
    // The emptiness test is needed because back() on an empty array has no valid element.
    if (history == nullptr || !history->is_array() || history->empty()) return std::nullopt;
    return json::string_member(history->back(), "reason");
}

// Worth another poll: the statuses the client itself retries, and every
// failure without a status (no answer, or a refusal the permission hint
// already turned into plain text).
bool is_transient(const CliError& error) {
    const auto* http = error.http_error();
    return http == nullptr || client::is_retryable_status(http->status);
}

// Called once the state is "succeeded", and returns ok whatever the lookup gives. It posts
// directly through the client, using the token as the polling left it.
Status report_running(const ShipStyle& style, const client::ApiClient& client, const std::string& token,
                      const std::string& workspace_id, const std::string& app_id) {
    // The deployment already succeeded: a failure to show the app only costs the address.
    auto shown = client.post_json("/apps/show", JsonValue{{"workspace_id", workspace_id}, {"app_id", app_id}}, token);
    // Stays "unknown" when the request fails or the answer has no hostname; the line is still
    // printed.
    std::string host = "unknown";
    if (shown) {
        if (auto name = json::string_member(*shown, "hostname")) host = *name;
    }
    const std::string address =
        host.starts_with("http") ? sys::clean_platform_text(host) : "https://" + sys::clean_platform_text(host);
    sys::write_stdout(style.paint("your app is running at:", "32") + " " + style.paint(address, "1") + "\n");
    return ok();
}

// The reason comes from the deployment's history, then the release's, then the state itself: an
// "aborted" deployment without any history reason prints "reason: aborted". The same cleaned text
// becomes the returned error, so this never reports success.
Status report_not_running(const ShipStyle& style, const JsonValue& response, const std::string& state,
                          const std::string& app_id) {
    std::optional<std::string> reason = last_history_reason(response, "deployment");
    if (!reason) reason = last_history_reason(response, "release");
    const std::string clean = sys::clean_platform_text(reason.value_or(state));
    sys::write_stdout(style.paint("your app is not running", "31") + "\n" +  //
                      "  reason: " + style.paint(clean, "2") + "\n" +        //
                      "  inspect logs: " + style.paint("olvy logs --app-id " + sys::clean_platform_text(app_id), "36") + "\n");
    return CliError(clean);
}

}  // namespace

// Polls until a final state, a lasting error or the time-out. The spinner is cleared before each
// way out, so that the closing message doesn't land on its line.
Status stream_deploy_progress(const CliArgs& args, cli::config::CliConfig& config, const std::string& workspace_id,
                              client::ApiClient& client, std::string& token, const std::string& deployment_id,
                              const std::string& app_id, std::uint64_t poll_secs, bool color,
                              std::uint64_t timeout_secs, const PhaseClock& clock) {
    const ShipStyle style{color};
    const std::uint64_t interval = poll_secs == 0 ? 1 : poll_secs;
    const JsonValue body{{"deployment_id", deployment_id}};
    Spinner spinner;
    // Counts answered polls that were not final, for the waiting line only; ridden-out failures
    // don't advance it.
    std::uint64_t waiting = 0;
    unsigned failures = 0;
    // Taken once before the first poll, so the time-out covers the whole wait, failed polls
    // included.
    const auto started = clock.now();

    for (;;) {
        auto polled = auth_utils::post_with_reauth(args, config, workspace_id, client, token, "/deploy/status/query",
                                                   body, "deploy.read");
        if (!polled) {
            const CliError& error = polled.error();
            // An error that another poll can't be expected to cure ends the wait without touching
            // the budget.
            if (!is_transient(error)) {
                spinner.clear();
                return CliError("deploy status polling failed for deployment `" +
                                sys::clean_platform_text(deployment_id) + "`: " + error.message());
            }
            // Tested before the count is raised: with a budget of 5, failures one to five find
            // counts 0 to 4 and are ridden out, and a sixth in a row finds 5 and ends the wait.
            if (failures >= kTransientBudget) {
                spinner.clear();
                return CliError("deploy status polling exceeded transient retry budget for deployment `" +
                                sys::clean_platform_text(deployment_id) + "` (last_error: " + error.message() + ")");
            }
            spinner.tick(style.deploy_status_spinning("waiting"));
            ++failures;
        } else {
            const std::string state = state_of(*polled);
            if (state == "succeeded") {
                spinner.clear();
                return report_running(style, client, token, workspace_id, app_id);
            }
            if (is_final_failure(state)) {
                spinner.clear();
                return report_not_running(style, *polled, state, app_id);
            }
            spinner.tick(style.waiting_line(style.deploy_status_spinning(state), waiting));
            if (waiting != UINT64_MAX) ++waiting;
            // Any answered poll restores the full budget, so only consecutive failures add up.
            failures = 0;
        }
        // Reached after a ridden-out failure as well as after a non-final state, so retries keep
        // the same interval and can't outlast the time-out.
        if (!wait_next_poll(clock, started, interval, timeout_secs)) {
            spinner.clear();
            return CliError("deployment `" + sys::clean_platform_text(deployment_id) + "` did not finish within " +
                            std::to_string(timeout_secs) + " seconds (--deploy-wait-timeout-secs)");
        }
    }
}

}  // namespace cli::commands::ship
