/*
 * Sends an apps request and prints its reply, settles which application a subcommand is about, and
 * prints the context record. run_json_rpc takes the ids for its table from the request body, not
 * from the reply, so a caller has to put them there first. No state is kept between calls, and
 * failures go back to the caller as the returned result.
 */
#include "commands/apps/support.hpp"

#include "commands/interactive.hpp"
#include "commands/output_support.hpp"
#include "commands/permission_hints.hpp"
#include "output/output.hpp"

namespace cli::commands::apps_support {

namespace {

constexpr const char* kAppPrompt = "App ID  (the app to target in the current workspace):";
constexpr const char* kAppMissing = "app id is required; provide --app-id or set `app` in olvy.toml";

using json::string_member;

// The size test has to come first: for "/x" and "/create" the unsigned 2 - 7 would wrap to a huge
// position, and compare throws on one past the end.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A reply that has "app" speaks for the app there, even when that holds no
// status: its top-level "status" may be about the request instead.
std::optional<std::string> reply_status(const JsonValue& response) {
    if (response.is_object()) {
        auto app = response.find("app");
        // Returns whatever the lookup finds, with no second try at the top level: {"app": {},
        // "status": "ok"} gives no status row.
        if (app != response.end()) return string_member(*app, "status");
    }
    return string_member(response, "status");
}

}  // namespace

Status run_json_rpc(OutputMode mode, const client::ApiClient& client, const std::string& path, const JsonValue& body,
                    const std::string& token, const std::string& permission) {
    // A failed request leaves the function here, before anything is printed.
    OLVY_TRY_ASSIGN(JsonValue response,
                    permission_hints::with_required_permission(client.post_json(path, body, token), permission));
    JsonValue payload = {{"path", path}, {"response", response}};

    output::Rows rows;
    // An id that the body does not hold as text adds no row, so the table may start with none of
    // these three.
    if (auto app_id = string_member(body, "app_id")) rows.emplace_back("app_id", *app_id);
    if (auto workspace_id = string_member(body, "workspace_id")) rows.emplace_back("workspace_id", *workspace_id);
    if (auto status = reply_status(response)) rows.emplace_back("status", *status);

    std::optional<std::string> status_word;
    // Chosen by the path alone, whatever the reply says: "/apps/create" gives the word,
    // "/apps/create/" does not.
    if (ends_with(path, "/create")) status_word = "created";
    return output_support::print_response_table(mode, payload, response, rows, status_word);
}

CliResult<std::string> required_app_id(const std::optional<std::string>& app_id, const CliArgs& args,
                                       const client::ApiClient& client, const std::string& token,
                                       const std::string& workspace_id) {
    // Tests presence, not content: --app-id "" beside --app "a1" hands on the empty text.
    const std::optional<std::string>& given = app_id ? app_id : args.app;
    return interactive::required_app_id_with_select(given, kAppPrompt, kAppMissing, &client, token, workspace_id);
}

Status print_context(OutputMode mode, const std::string& profile, const std::optional<std::string>& workspace_id,
                     const std::optional<std::string>& app_id) {
    // The same ids are laid out twice, because null in JSON cannot be mistaken for an id, while a
    // table needs something visible. Only an absent id is replaced; an empty one stays empty.
    JsonValue payload = {
        {"app_id", json::or_null(app_id)}, {"profile", profile}, {"workspace_id", json::or_null(workspace_id)}};
    output::Rows rows = {{"profile", profile},
                         {"workspace_id", workspace_id.value_or("<unset>")},
                         {"app_id", app_id.value_or("<unset>")}};
    return output::print_payload(mode, rows, payload);
}

Status context_use(const std::optional<std::string>& workspace_id, const std::optional<std::string>& app_id,
                   const CliArgs& args, const cli::config::CliConfig& config) {
    // The lookup's error is dropped on purpose of the fallback below, so a failed lookup does not
    // fail the command.
    auto found = config.active_profile_of(args.profile);
    const std::string profile = found ? found.value().first : std::string("default");
    return print_context(args.output, profile, workspace_id, app_id);
}

}  // namespace cli::commands::apps_support
