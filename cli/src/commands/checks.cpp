/*
 * Asks each endpoint of a fixed table in turn, reduces every reply to its status word and folds
 * the words into one verdict. All replies are gathered before anything is printed, so a request
 * that fails on the second endpoint leaves no partial output.
 */
#include "commands/checks.hpp"

#include <array>
#include <string>

#include "client.hpp"
#include "json.hpp"
#include "output/output.hpp"

namespace cli::commands::checks {

namespace {

struct Check {
    const char* name;
    const char* path;
    const char* expected;
};

constexpr std::array<Check, 2> kChecks = {{
    {"healthz", "/healthz", "ok"},
    {"readyz", "/readyz", "ready"},
}};

// A body that was not JSON arrives as a string and so has no status.
std::string status_of(const JsonValue& reply) { return json::string_member(reply, "status").value_or("unknown"); }

}  // namespace

Status run(const CliArgs& args, const cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auto found, config.active_profile_of(args.profile));
    OLVY_TRY_ASSIGN(client::ApiClient client, client::ApiClient::from_profile(args, *found.second));

    std::array<std::string, kChecks.size()> statuses;
    for (size_t i = 0; i < kChecks.size(); ++i) {
        OLVY_TRY_ASSIGN(JsonValue reply, client.get_root(kChecks[i].path, std::nullopt));
        statuses[i] = status_of(reply);
    }

    JsonValue checks = JsonValue::array();
    JsonValue failing = JsonValue::array();
    for (size_t i = 0; i < kChecks.size(); ++i) {
        checks.push_back({{"name", kChecks[i].name}, {"status", statuses[i]}});
        // If /readyz answers "starting", this adds "readyz:starting" and the verdict becomes
        // "degraded"; a reply without a status adds "readyz:unknown".
        if (statuses[i] != kChecks[i].expected) failing.push_back(std::string(kChecks[i].name) + ":" + statuses[i]);
    }
    const std::string overall = failing.empty() ? "ok" : "degraded";

    JsonValue payload = {{"checks", checks}, {"failing_checks", failing}, {"overall_status", overall}};
    // The rows pick statuses by position, so the table must keep healthz at 0 and readyz at 1.
    output::Rows rows = {{"overall_status", overall}, {"healthz", statuses[0]}, {"readyz", statuses[1]}};
    return output::print_payload(args.output, rows, payload);
}

}  // namespace cli::commands::checks
