#include "commands/ship/launch.hpp"

#include "commands/interactive.hpp"
#include "commands/permission_hints.hpp"
#include "commands/ship/git.hpp"
#include "commands/ship/project_file.hpp"
#include "commands/ship/stack.hpp"
#include "commands/ship/style.hpp"
#include "output/color.hpp"
#include "project_toml.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::ship {

namespace {

constexpr const char* kFallbackName = "app";
constexpr const char* kWaitingNote = "waiting for another `ship` of this folder to create its app";

// A member that is present decides, whatever its type.
using json::member;

}  // namespace

CliResult<std::string> prompt_line(const std::string& prompt) {
    if (auto failed = sys::try_write_stdout(prompt)) return CliError("stdout flush: " + failed->text());
    auto line = sys::read_stdin_line();
    if (!line) return CliError("failed to read input: " + line.error().chain());
    return sys::trim(*line);
}

std::string created_app_id(const JsonValue& response, const std::string& sent) {
    const JsonValue* found = json::member_or(response, "app_id", "id");
    if (!found) {
        if (const JsonValue* app = member(response, "app")) found = json::member_or(*app, "app_id", "id");
    }
    return json::string_value(found).value_or(sent);
}

CliResult<Launched> launch_flow(const std::filesystem::path& source_dir, const std::string& workspace_id,
                                const client::ApiClient& client, const std::string& token,
                                std::optional<std::string> environment) {
    const ShipStyle style{output::color::enabled()};
    std::optional<StackInfo> stack = detect_stack(source_dir);
    std::optional<std::string> default_name = default_app_name(stack, source_dir);
    if (stack) sys::write_stdout(style.key_value("detected stack", stack->stack) + "\n");

    // The repository's own words (package name, folder name) reach the
    // terminal cleaned; the name itself is used as found.
    const std::string name_prompt = default_name ? "app name (press enter to keep \"" +
                                                       sys::clean_platform_text(*default_name) + "\"): "
                                                 : std::string("app name: ");
    OLVY_TRY_ASSIGN(std::string answer, prompt_line(name_prompt));
    const std::string base = !answer.empty() ? answer : default_name.value_or(kFallbackName);
    const std::string app_name = interactive::generate_app_id_from_name(base);

    if (!environment) {
        OLVY_TRY_ASSIGN(std::string chosen, prompt_line("environment (press enter to keep \"prod\"): "));
        environment = chosen.empty() ? std::string(kDefaultEnvironment) : chosen;
    }

    // The project file's room first: a folder that will not take the file
    // costs no app, and a rerun would create a second one.
    OLVY_TRY_ASSIGN(sys::PreparedSave room, OlvyToml::prepare_save(source_dir));
    // From before the create to the save, one first run of the folder at a
    // time: one started meanwhile ships the app the other named, so a script
    // shipping two environments side by side makes one app.
    OLVY_TRY_ASSIGN(sys::HeldLock lock, OlvyToml::hold_lock(source_dir, kWaitingNote));
    OLVY_TRY_ASSIGN(std::optional<OlvyToml> found, OlvyToml::load(source_dir));
    if (std::optional<std::string> named = found ? sys::trimmed_nonblank(found->app) : std::nullopt) {
        const std::optional<std::string> its_workspace = sys::trimmed_nonblank(found->workspace);
        if (its_workspace && *its_workspace != workspace_id)
            return CliError("another run named app `" + sys::clean_platform_text(*named) + "` of workspace `" +
                            sys::clean_platform_text(*its_workspace) + "` in " + std::string(project_toml::kFileName) +
                            " meanwhile, and this run is for workspace `" + sys::clean_platform_text(workspace_id) +
                            "`: rerun `olvy ship` to ship it");
        return Launched{std::move(*named), *environment, false};
    }
    sys::write_stdout(style.paint("creating app", "36") + " `" + style.paint(app_name, "1") + "`\n");

    // The application announced above is the one created.
    JsonValue body = {{"app_id", app_name},
                      {"expected_version", nullptr},
                      {"idempotency_key", nullptr},
                      {"workspace_id", workspace_id}};
    OLVY_TRY_ASSIGN(JsonValue created, permission_hints::with_required_permission(
                                           client.post_json("/apps/create", body, token), "deploy.write"));
    const std::string app_id = created_app_id(created, app_name);
    sys::write_stdout(style.key_value("app_id", sys::clean_platform_text(app_id)) + "\n");

    OlvyToml record{workspace_id, app_id, *environment};
    if (Status saved = OlvyToml::save(record, source_dir, std::move(room)); !saved) {
        const std::string shown = sys::clean_platform_text(app_id);
        return CliError(saved.error().chain() + "; app `" + shown + "` was created: rerun with `--app " + shown +
                        " --environment " + sys::clean_platform_text(*environment) + "` to ship it");
    }
    // Not held over git: a push may take longer than another run waits.
    lock = sys::HeldLock();
    commit_and_push_olvy_toml(source_dir);
    return Launched{app_id, *environment};
}

}  // namespace cli::commands::ship
