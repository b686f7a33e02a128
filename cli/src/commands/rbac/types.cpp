/*
 * Declares the options of the `rbac` group and turns a parsed match back into a typed record. The
 * subcommand and option strings given to the parser are the same ones read() compares and looks
 * up, and subcommand_name() maps the stored variant alternative back to such a string. These are
 * three separate lists, so a new subcommand must be added to all of them as well as to the variant
 * in the header.
 */
#include "commands/rbac/types.hpp"

#include <type_traits>

namespace cli::commands::rbac {

namespace {

// The hidden mark is off unless asked for; declaration() sets it for roles-create and
// roles-permissions-replace, which read() still accepts like the others.
decl::CommandDecl subcommand(const char* name, const char* about, std::vector<decl::OptionDecl> options = {},
                             bool hidden = false) {
    decl::CommandDecl d = decl::command(name, about);
    d.options = std::move(options);
    d.hidden = hidden;
    return d;
}

decl::OptionDecl text(const char* name, const char* value_name, const char* help = "") {
    return decl::value_option(name, value_name, decl::ValueKind::Text, help);
}

}  // namespace

// The last branch tests no type, so an alternative added to RbacSubcommand without a branch of its
// own would compile and be named "check".
std::string RbacCommand::subcommand_name() const {
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, RolesList>) return "roles-list";
            else if constexpr (std::is_same_v<T, RolesPermissionsList>) return "roles-permissions-list";
            else if constexpr (std::is_same_v<T, RolesCreate>) return "roles-create";
            else if constexpr (std::is_same_v<T, RolesPermissionsReplace>) return "roles-permissions-replace";
            else if constexpr (std::is_same_v<T, MembersList>) return "members-list";
            else if constexpr (std::is_same_v<T, MembersAssignRole>) return "members-assign-role";
            else return "check";
        },
        subcommand);
}

decl::CommandDecl declaration() {
    decl::CommandDecl d;
    d.subcommands = {
        subcommand("roles-list", "List workspace roles"),
        subcommand("roles-permissions-list", "List permissions assigned to a role", {text("--role-id", "ROLE_ID")}),
        subcommand("roles-create", "Create a new role", {text("--role-name", "ROLE_NAME")}, true),
        subcommand("roles-permissions-replace", "Replace permissions assigned to a role",
                   {text("--role-id", "ROLE_ID"), decl::list_option("--permission", "PERMISSIONS")}, true),
        subcommand("members-list", "List workspace members and role bindings"),
        subcommand("members-assign-role", "Assign role to a member",
                   {text("--user-id", "USER_ID", "Workspace member user ID (hint: olvy rbac members-list)"),
                    text("--role-id", "ROLE_ID")}),
        subcommand("check", "Check whether a user has a permission",
                   {text("--permission", "PERMISSION"),
                    text("--user-id", "USER_ID",
                         "User ID to check (default: current user; hint: olvy rbac members-list)")}),
    };
    return d;
}

// Records are filled by position, so the arguments must follow the field order in the header.
// Swapping the two ids of MembersAssignRole would still compile, since both are optional strings.
CliResult<RbacCommand> read(const decl::Matches& group) {
    // Tested before the dereference below: a bare `rbac` ends here.
    if (!group.sub) return CliError("an `rbac` subcommand is required");
    const decl::Matches& sub = *group.sub;
    const std::string& name = sub.name;
    if (name == "roles-list") return RbacCommand{RolesList{}};
    if (name == "roles-permissions-list") return RbacCommand{RolesPermissionsList{sub.text("--role-id")}};
    if (name == "roles-create") return RbacCommand{RolesCreate{sub.text("--role-name")}};
    if (name == "roles-permissions-replace")
        return RbacCommand{RolesPermissionsReplace{sub.text("--role-id"), sub.list("--permission")}};
    if (name == "members-list") return RbacCommand{MembersList{}};
    if (name == "members-assign-role")
        return RbacCommand{MembersAssignRole{sub.text("--user-id"), sub.text("--role-id")}};
    if (name == "check") return RbacCommand{Check{sub.text("--permission"), sub.text("--user-id")}};
    // A subcommand that is declared above but has no branch here ends in this error instead of in
    // a wrong record.
    return CliError("unknown `rbac` subcommand `" + name + "`");
}

}  // namespace cli::commands::rbac
