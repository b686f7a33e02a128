// The ship runner: from a source directory to a running application.
#include "commands/ship/run.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "commands/auth_utils.hpp"
#include "commands/deploy_support.hpp"
#include "commands/ship/git.hpp"
#include "commands/ship/launch.hpp"
#include "commands/ship/progress.hpp"
#include "commands/ship/project_file.hpp"
#include "commands/ship/style.hpp"
#include "output/color.hpp"
#include "project_toml.hpp"
#include "sys/paths.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::ship {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWritePermission = "deploy.write";
constexpr size_t kShortShaBytes = 12;

void print_line(const std::string& line) { sys::write_stdout(line + "\n"); }

// At most `max_bytes` bytes, never ending inside a UTF-8 character.
std::string cut_at_boundary(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// A reply of any other shape counts as one without the member.
using json::string_member;

// Trimmed values compared byte for byte: blanks around a value do not make
// a rewrite, a change of letter case does.
bool in_step(const std::optional<OlvyToml>& file, const std::string& workspace_id, const std::string& app_id,
             const std::string& environment) {
    if (!file) return false;
    auto same = [](const std::optional<std::string>& stored, const std::string& wanted) {
        auto value = sys::trimmed_nonblank(stored);
        return value && *value == wanted;
    };
    return same(file->workspace, workspace_id) && same(file->app, app_id) && same(file->environment, environment);
}

// --source-path as given, else the working directory when it can be had.
std::optional<fs::path> given_source_dir(const ShipCommand& command) {
    if (command.source_path) return fs::path(*command.source_path);
    if (auto cwd = sys::current_dir()) return std::move(*cwd);
    return std::nullopt;
}

// The workspace the source directory's own olvy.toml names. A file that
// cannot be read is reported by the loads that follow.
std::optional<std::string> source_workspace(const ShipCommand& command) {
    const std::optional<fs::path> dir = given_source_dir(command);
    if (!dir) return std::nullopt;
    auto loaded = OlvyToml::load(*dir);
    if (!loaded || !*loaded) return std::nullopt;
    return sys::trimmed_nonblank((*loaded)->workspace);
}

}  // namespace

Status run(const ShipCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    // Lines come between the app's creation, the project file, the build and
    // the deployment: a reader that leaves must not stop the run in between.
    sys::OutlastReader outlast;
    // A project file that would be written out of its folder ends the run
    // before anything is asked of the platform.
    if (auto dir = given_source_dir(command))
        OLVY_TRY(project_toml::refuse_link_out_of_folder(*dir / project_toml::kFileName));

    // A source project deployed from elsewhere keeps its own workspace; the
    // global --workspace does not choose it.
    OLVY_TRY_ASSIGN(auth_utils::AuthedContext ctx,
                    auth_utils::authed_client(
                        args, config, {.pick_workspace = true, .workspace_override = source_workspace(command)}));
    const std::string workspace_id = ctx.workspace_id;
    // The run owns its token and client: a re-authentication replaces both
    // for every later request, build and deploy phases included.
    std::string token = ctx.access_token;
    client::ApiClient client = ctx.client.with_workspace_id(workspace_id);
    const bool color = output::color::enabled();
    const ShipStyle style{color};

    fs::path source_dir;
    if (command.source_path) {
        source_dir = fs::path(*command.source_path);
    } else {
        OLVY_TRY_ASSIGN(source_dir, sys::current_dir());
    }
    std::error_code ec;
    if (!fs::is_directory(source_dir, ec))
        return CliError("source path does not exist or is not a directory: " +
                        (command.source_path ? *command.source_path : sys::lossy_utf8(source_dir.native())));

    // The app as given (untrimmed, an empty value counts), else the source's
    // project file, else a first run that creates one. The global
    // --environment plays no part.
    const std::optional<std::string> given_app = command.app ? command.app : args.app;
    OLVY_TRY_ASSIGN(std::optional<OlvyToml> pinned, OlvyToml::load(source_dir));
    const std::optional<std::string> pinned_app = pinned ? sys::trimmed_nonblank(pinned->app) : std::nullopt;
    const std::optional<std::string> pinned_environment =
        pinned ? sys::trimmed_nonblank(pinned->environment) : std::nullopt;

    std::string app_id;
    std::string environment;
    // Announced when the project file names it, also when another first run
    // has named it there since this run looked.
    bool named_by_file = !given_app;
    if (!given_app && !pinned_app) {
        OLVY_TRY_ASSIGN(Launched launched, launch_flow(source_dir, workspace_id, client, token, command.environment));
        app_id = std::move(launched.app_id);
        environment = std::move(launched.environment);
        named_by_file = !launched.created;
    } else {
        app_id = given_app ? *given_app : *pinned_app;
        if (command.environment)
            environment = *command.environment;
        else if (pinned_environment)
            environment = *pinned_environment;
        else
            environment = ctx.profile.environment.value_or(kDefaultEnvironment);
    }
    if (named_by_file)
        print_line(style.paint("using app", "36") + " `" + sys::clean_platform_text(app_id) + "` (" +
                   style.paint("environment", "36") + ": " + sys::clean_platform_text(environment) + ")");

    // The project file follows the run; it is committed before the commit id
    // is read, so the build names the commit that holds it.
    OLVY_TRY_ASSIGN(std::optional<OlvyToml> current, OlvyToml::load(source_dir));
    if (!in_step(current, workspace_id, app_id, environment)) {
        OLVY_TRY(OlvyToml::save(OlvyToml{workspace_id, app_id, environment}, source_dir));
        commit_and_push_olvy_toml(source_dir);
    }

    std::string git_sha;
    if (command.git_sha) {
        git_sha = *command.git_sha;
    } else {
        OLVY_TRY_ASSIGN(git_sha, detect_git_sha(source_dir));
    }
    print_line(style.building_line(sys::clean_platform_text(app_id), cut_at_boundary(git_sha, kShortShaBytes)));
    const std::optional<std::string> git_url = detect_git_remote_url_optional(source_dir);

    JsonValue build_body = {{"app_id", app_id}, {"git_sha", git_sha}};
    if (git_url)
        build_body["git_url"] = *git_url;
    else
        build_body["source_path"] = command.source_path ? sys::lossy_utf8(*command.source_path)
                                                        : sys::lossy_utf8(source_dir.native());
    OLVY_TRY_ASSIGN(JsonValue started, auth_utils::post_with_reauth(args, config, workspace_id, client, token,
                                                                    "/build/start", build_body, kWritePermission));
    const std::optional<std::string> build_id = string_member(started, "build_id");
    if (!build_id) return CliError("build/start response missing build_id");
    const std::optional<std::string> image_tag = string_member(started, "image_tag");
    if (!image_tag) return CliError("build/start response missing image_tag");
    print_line(style.key_value("build_id", sys::clean_platform_text(*build_id)));

    OLVY_TRY(follow_build(args, config, workspace_id, client, token, *build_id,
                          std::max<std::uint64_t>(command.poll_secs, 1), command.build_timeout_secs, color));
    print_line(style.build_complete(sys::clean_platform_text(*image_tag)));
    // The environment may come from the repository's olvy.toml.
    print_line(style.deploying_to(sys::clean_platform_text(environment)));

    // One key for the run: a retried deploy start is the same deployment.
    JsonValue deploy_body =
        deploy_support::start_payload(workspace_id, app_id, environment, *image_tag, git_sha,
                                      deploy_support::effective_idempotency_key(), std::nullopt, std::nullopt);
    OLVY_TRY_ASSIGN(JsonValue deployed, auth_utils::post_with_reauth(args, config, workspace_id, client, token,
                                                                     "/deploy/start", deploy_body, kWritePermission));
    const std::optional<std::string> deployment_text = string_member(deployed, "deployment_id");
    if (!deployment_text || sys::is_blank(*deployment_text))
        return CliError("deploy/start response missing deployment_id");
    const std::string deployment_id = sys::trim(*deployment_text);
    print_line(style.key_value("deployment_id", sys::clean_platform_text(deployment_id)));

    // The deploy phase raises a poll interval of 0 itself.
    return stream_deploy_progress(args, config, workspace_id, client, token, deployment_id, app_id,
                                  command.poll_secs, color, command.deploy_wait_timeout_secs);
}

}  // namespace cli::commands::ship
