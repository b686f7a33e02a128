// The `rbac` group's command record and declarations. Included by cli.hpp,
// so it must not include cli.hpp itself.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::rbac {

// Values are kept exactly as typed; trimming and asking happen at run time.
struct RolesList {};
struct RolesPermissionsList {
    std::optional<std::string> role_id;
};
struct RolesCreate {
    std::optional<std::string> role_name;
};
struct RolesPermissionsReplace {
    std::optional<std::string> role_id;
    std::vector<std::string> permissions;
};
struct MembersList {};
struct MembersAssignRole {
    std::optional<std::string> user_id;
    std::optional<std::string> role_id;
};
struct Check {
    std::optional<std::string> permission;
    std::optional<std::string> user_id;
};

using RbacSubcommand = std::variant<RolesList, RolesPermissionsList, RolesCreate, RolesPermissionsReplace, MembersList,
                                    MembersAssignRole, Check>;

struct RbacCommand {
    RbacSubcommand subcommand;

    // "roles-list", "members-assign-role", ...
    std::string subcommand_name() const;
};

// Subcommands below `rbac`; the frame sets the name and help line.
decl::CommandDecl declaration();
CliResult<RbacCommand> read(const decl::Matches& group);

}  // namespace cli::commands::rbac
