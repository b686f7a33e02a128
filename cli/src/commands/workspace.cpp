/*
 * Runs the `workspace` subcommands against the platform's HTTP API. `declaration` describes the
 * command line, `read` turns the matched words into a variant of small records, and `run` signs in
 * once and visits that variant to pick a runner. The runners share the one authenticated context:
 * show, update, archive and transfer first settle a workspace id, then gather what else they need,
 * send their request and print the answer. There is no call that fetches a single workspace here,
 * so show searches the same list response that `list` prints.
 */
#include "commands/workspace.hpp"

#include <type_traits>
#include <utility>

#include "commands/auth_utils.hpp"
#include "commands/interactive.hpp"
#include "commands/output_support.hpp"
#include "commands/permission_hints.hpp"
#include "output/color.hpp"
#include "output/output.hpp"
#include "project_toml.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::workspace {

namespace {

// Used both for the request and as the "path" echoed in the output, so list and show report the
// route they really called.
constexpr const char* kListPath = "/workspaces/list";
// Named to the permission hint for update, archive and transfer; create does not use it.
constexpr const char* kWritePermission = "workspaces.write";

decl::CommandDecl subcommand(const char* name, const char* about, std::vector<decl::OptionDecl> options = {}) {
    decl::CommandDecl d = decl::command(name, about);
    d.options = std::move(options);
    return d;
}

using json::string_member;

// What `list` shows as the item's id, but absent rather than "-" so that an
// id of "-" never matches an item without one.
std::optional<std::string> identifier_of(const JsonValue& item) {
    // `workspace_id` wins over `id`, but only when it is a string: {"workspace_id": 7, "id": "w1"}
    // yields "w1".
    if (auto id = string_member(item, "workspace_id")) return id;
    return string_member(item, "id");
}

// Returns the whole response rather than its items, because run_list also prints it unchanged as
// "response".
CliResult<JsonValue> list_workspaces(const auth_utils::AuthedContext& ctx) {
    return ctx.client.get(kListPath, ctx.access_token);
}

// show, update, archive and transfer act on this workspace; it is settled
// before the subcommand asks for anything else.
CliResult<std::string> target_workspace(const auth_utils::AuthedContext& ctx, const CliArgs& args) {
    return interactive::required_workspace_with_select_override(ctx.profile_name, ctx.profile, ctx.client,
                                                                ctx.access_token, args.workspace);
}

// A write the platform may refuse for want of the write permission.
CliResult<JsonValue> post_write(const auth_utils::AuthedContext& ctx, const char* path, const JsonValue& body) {
    // The request has been sent by the time the wrapper sees its result, so the wrapper can shape
    // the outcome but not hold the request back.
    return permission_hints::with_required_permission(ctx.client.post_json(path, body, ctx.access_token),
                                                      kWritePermission);
}

// The shared ending of update, archive and transfer. The path is passed again by the caller and
// must be the one it posted to, since nothing here ties the two together.
Status print_changed(const CliArgs& args, const char* path, const JsonValue& body, const char* status_word) {
    JsonValue payload = {{"path", path}, {"response", body}};
    return output_support::print_response_table(args.output, payload, body, {}, std::string(status_word));
}

// Needs no target workspace, and posts directly rather than through post_write, so a refusal comes
// back without the `workspaces.write` hint.
Status run_create(const Create& cmd, const CliArgs& args, const auth_utils::AuthedContext& ctx) {
    OLVY_TRY_ASSIGN(std::string name,
                    interactive::required_text(cmd.name, "Workspace name  (display name for your workspace):",
                                               "workspace name is required; provide --name"));
    // The slug is sent as an explicit null; the operator has no option to set one.
    JsonValue request = {{"name", name}, {"slug", nullptr}};
    OLVY_TRY_ASSIGN(JsonValue body, ctx.client.post_json("/workspaces/create", request, ctx.access_token));

    // The new workspace may be the body itself or sit under "workspace": {"workspace": {"id":
    // "w1"}} and {"id": "w1"} both give the id "w1". The pointer refers into `body`, which must
    // stay alive and unchanged until the rows are built.
    const JsonValue* created = &body;
    if (body.is_object()) {
        auto it = body.find("workspace");
        if (it != body.end()) created = &*it;
    }
    // A field the platform leaves out becomes "-" instead of failing the command, since the
    // workspace already exists at this point.
    output::Rows rows = {
        {"id", field_value(*created, {"workspace_id", "id"})},
        {"name", field_value(*created, {"name"})},
        {"status", field_value(*created, {"workspace_status", "status"})},
    };
    return output::print_payload(args.output, rows, JsonValue{{"path", "/workspaces/create"}, {"response", body}});
}

Status run_list(const CliArgs& args, const auth_utils::AuthedContext& ctx) {
    OLVY_TRY_ASSIGN(JsonValue body, list_workspaces(ctx));
    // A response without an "items" array is treated as an empty list, not as an error.
    const JsonValue* listed = json::array_member(body, "items");
    const JsonValue items = listed ? *listed : JsonValue::array();

    // This comes before the empty check, so a script that reads the output gets "items_count": 0
    // and the response rather than the coloured sentence meant for people.
    if (args.output != OutputMode::Table) {
        JsonValue payload = {{"path", kListPath}, {"items_count", items.size()}, {"response", body}};
        return output::print_payload(args.output, {}, payload);
    }

    namespace color = output::color;
    if (items.empty()) {
        sys::write_stdout(color::warning("no workspaces found") + "\n");
        return ok();
    }
    // The profile's workspace is deliberately not consulted: only what this
    // run or this directory pins counts as current.
    std::optional<std::string> current = args.workspace;
    // A workspace given for this run wins; the project file is looked up only when there is none.
    // With neither, no line is marked.
    if (!current) current = project_toml::workspace_from_current_dir();

    std::string out;
    for (const auto& item : items) {
        // An item without an id shows "-" but is never the workspace "-".
        std::optional<std::string> id = identifier_of(item);
        // Platform text is cleaned before it is coloured or joined, so the colour codes and
        // brackets added here do not pass through the cleaner.
        out += sys::clean_platform_text(field_value(item, {"name"}));
        out += " (";
        out += color::status_value(sys::clean_platform_text(field_value(item, {"workspace_status", "status"})));
        // The raw ids are compared, not their cleaned form. An item named Acme with status active
        // prints as "Acme (active) (current)" on a match and "Acme (active)" otherwise.
        if (current && id && *current == *id) {
            out += ") ";
            out += color::success("(current)");
            out += "\n";
        } else {
            out += ")\n";
        }
    }
    sys::write_stdout(out);
    return ok();
}

// Only a workspace that the list response contains can be shown; any other id ends in the "not
// found" error even if it was settled successfully.
Status run_show(const CliArgs& args, const auth_utils::AuthedContext& ctx) {
    OLVY_TRY_ASSIGN(std::string id, target_workspace(ctx, args));
    OLVY_TRY_ASSIGN(JsonValue body, list_workspaces(ctx));
    std::optional<JsonValue> item = find_listed_workspace(body, id);
    // The id may come from a repository's olvy.toml: its line breaks must not
    // forge lines of the error.
    if (!item) return CliError("workspace `" + sys::clean_platform_text(id) + "` not found");
    // Here "response" holds just the matching item, unlike `list`, where it holds the full body.
    JsonValue payload = {{"path", kListPath}, {"workspace_id", id}, {"response", *item}};
    return output_support::print_response_table(args.output, payload, *item, {{"workspace_id", id}}, std::nullopt);
}

Status run_update(const Update& cmd, const CliArgs& args, const auth_utils::AuthedContext& ctx) {
    OLVY_TRY_ASSIGN(std::string id, target_workspace(ctx, args));
    OLVY_TRY_ASSIGN(std::string name,
                    interactive::required_text(cmd.name, "Workspace name  (new display name for this workspace):",
                                               "workspace name is required; provide --name"));
    OLVY_TRY_ASSIGN(JsonValue body, post_write(ctx, "/workspaces/update", {{"name", name}, {"workspace_id", id}}));
    return print_changed(args, "/workspaces/update", body, "updated");
}

Status run_archive(const CliArgs& args, const auth_utils::AuthedContext& ctx) {
    OLVY_TRY_ASSIGN(std::string id, target_workspace(ctx, args));
    // Sent at once: archiving asks for no confirmation, also on a console.
    OLVY_TRY_ASSIGN(JsonValue body, post_write(ctx, "/workspaces/archive", {{"workspace_id", id}}));
    return print_changed(args, "/workspaces/archive", body, "archived");
}

// The new owner's id is sent as entered; whether such a user exists is left to the platform to
// decide.
Status run_transfer(const Transfer& cmd, const CliArgs& args, const auth_utils::AuthedContext& ctx) {
    OLVY_TRY_ASSIGN(std::string id, target_workspace(ctx, args));
    OLVY_TRY_ASSIGN(std::string owner,
                    interactive::required_text(cmd.to_user_id,
                                               "New owner user ID  (user who will become workspace owner):",
                                               "new owner user id is required; provide --to-user-id"));
    OLVY_TRY_ASSIGN(JsonValue body, post_write(ctx, "/workspaces/transfer-ownership",
                                               {{"new_owner_user_id", owner}, {"workspace_id", id}}));
    return print_changed(args, "/workspaces/transfer-ownership", body, "transferred");
}

}  // namespace

// The last branch catches whatever is not named before it, so a new alternative in the variant
// would be called "transfer" until it gets its own branch.
std::string WorkspaceCommand::subcommand_name() const {
    return std::visit(
        [](const auto& sub) -> std::string {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, Create>) return "create";
            else if constexpr (std::is_same_v<T, List>) return "list";
            else if constexpr (std::is_same_v<T, Show>) return "show";
            else if constexpr (std::is_same_v<T, Update>) return "update";
            else if constexpr (std::is_same_v<T, Archive>) return "archive";
            else return "transfer";
        },
        subcommand);
}

// The names and options here are tied to `read` only by their spelling: an option renamed in one
// place must be renamed in the other.
decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.subcommands = {
        subcommand("create", "Create a new workspace", {decl::value_option("--name", "NAME")}),
        subcommand("list", "List workspaces visible to the current user"),
        subcommand("show", "Show one workspace by current context"),
        subcommand("update", "Update workspace metadata", {decl::value_option("--name", "NAME")}),
        subcommand("archive", "Archive current workspace"),
        subcommand("transfer", "Transfer workspace ownership to another user",
                   {decl::value_option("--to-user-id", "TO_USER_ID", decl::ValueKind::Text,
                                       "New owner user ID (hint: olvy rbac members-list)")}),
    };
    return d;
}

// An option that was not given stays an empty optional and is no error here; the runner later asks
// for it.
CliResult<WorkspaceCommand> read(const decl::Matches& group) {
    if (!group.sub) return CliError("a `workspace` subcommand is required");
    const decl::Matches& sub = *group.sub;
    const std::string& name = sub.name;
    if (name == "create") return WorkspaceCommand{Create{sub.text("--name")}};
    if (name == "list") return WorkspaceCommand{List{}};
    if (name == "show") return WorkspaceCommand{Show{}};
    if (name == "update") return WorkspaceCommand{Update{sub.text("--name")}};
    if (name == "archive") return WorkspaceCommand{Archive{}};
    if (name == "transfer") return WorkspaceCommand{Transfer{sub.text("--to-user-id")}};
    // Reached by a name without a branch above, such as one added to `declaration` alone.
    return CliError("unknown `workspace` subcommand `" + name + "`");
}

// The order of `keys` is the order of preference, and a value that is not a string is passed over
// like a missing one.
std::string field_value(const JsonValue& value, const std::vector<std::string>& keys) {
    for (const auto& key : keys)
        if (auto text = string_member(value, key.c_str())) return *text;
    return "-";
}

// Two passes keep an exact `workspace_id` ahead of a mere `id`. With items {"id": "a"} and
// {"workspace_id": "a"}, the id "a" finds the second item; a single pass by identifier would stop
// at the first.
std::optional<JsonValue> find_listed_workspace(const JsonValue& response, const std::string& id) {
    const JsonValue* items = json::array_member(response, "items");
    if (!items) return std::nullopt;
    for (const auto& item : *items) {
        // An absent member compares unequal to every string, so items without a `workspace_id` are
        // skipped here, even for an empty id.
        if (string_member(item, "workspace_id") == id) return item;
    }
    // The picker and `list` also name items by `id`; an id taken from either
    // must be found here too.
    for (const auto& item : *items) {
        if (identifier_of(item) == id) return item;
    }
    return std::nullopt;
}

// Signing in comes first, so a failure there ends the command before any prompt. Unlike in
// subcommand_name, a new alternative without a branch does not compile here, because run_transfer
// accepts only a Transfer.
Status run(const WorkspaceCommand& command, const CliArgs& args, cli::config::CliConfig& config) {
    OLVY_TRY_ASSIGN(auth_utils::AuthedContext ctx, auth_utils::authed_client(args, config));
    return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, Create>) return run_create(sub, args, ctx);
            else if constexpr (std::is_same_v<T, List>) return run_list(args, ctx);
            else if constexpr (std::is_same_v<T, Show>) return run_show(args, ctx);
            else if constexpr (std::is_same_v<T, Update>) return run_update(sub, args, ctx);
            else if constexpr (std::is_same_v<T, Archive>) return run_archive(args, ctx);
            else return run_transfer(sub, args, ctx);
        },
        command.subcommand);
}

}  // namespace cli::commands::workspace
