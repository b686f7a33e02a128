#include "commands/doctor.hpp"

#include <optional>
#include <string>

#include "client.hpp"
#include "json.hpp"
#include "output/output.hpp"
#include "project_toml.hpp"
#include "sys/text.hpp"

namespace cli::commands::doctor {

namespace {

// Any failure, a body that is not JSON or a status that is not a string
// reads the same: the request's error is not part of the report.
std::string gateway_item(const client::ApiClient& client, const char* path) {
    auto reply = client.get_root(path, std::nullopt);
    if (!reply) return "unreachable";
    return json::string_member(*reply, "status").value_or("unreachable");
}

using json::or_null;

}  // namespace

decl::CommandDecl declaration() { return decl::CommandDecl{}; }

CliResult<DoctorCommand> read(const decl::Matches&) { return DoctorCommand{}; }

Status run(const DoctorCommand&, const CliArgs& args, const cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auto found, config.active_profile_of(args.profile));
    const auto& [profile_name, profile] = found;
    OLVY_TRY_ASSIGN(client::ApiClient client, client::ApiClient::from_profile(args, *profile));

    // The authorization pre-check's own test, so the two never disagree.
    const bool token_present = sys::has_text(profile->access_token);
    const std::optional<std::string> workspace =
        args.workspace ? args.workspace : project_toml::workspace_from_current_dir();
    const std::optional<std::string> app = args.app ? args.app : project_toml::app_from_current_dir();
    // Both are always asked, whatever the first one gave.
    const std::string health = gateway_item(client, "/healthz");
    const std::string ready = gateway_item(client, "/readyz");

    JsonValue payload = {{"app_context", or_null(app)},
                         {"gateway_health", health},
                         {"gateway_ready", ready},
                         {"profile", profile_name},
                         {"token_present", token_present},
                         {"workspace_context", or_null(workspace)}};
    output::Rows rows = {{"profile", profile_name},
                         {"token_present", token_present ? "true" : "false"},
                         {"gateway_health", health},
                         {"gateway_ready", ready}};
    return output::print_payload(args.output, rows, payload);
}

}  // namespace cli::commands::doctor
