// Command records of `auth sessions` and of the account-security commands
// (api-key, mfa, devices, password-reset), with their declarations.
//
// The account-security commands are parsed in full but refused at run time;
// their records hold values exactly as typed and no code reads them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_decl.hpp"
#include "error.hpp"

namespace cli::commands::auth_access {

// auth sessions
struct SessionsList {};
struct SessionsRevoke {
    std::optional<std::string> session_id;
};
struct SessionsRevokeAll {};
using SessionsSubcommand = std::variant<SessionsList, SessionsRevoke, SessionsRevokeAll>;
struct SessionsCommand {
    SessionsSubcommand command;
};

// auth api-key
struct ApiKeyList {};
struct ApiKeyCreateArgs {
    std::optional<std::string> name;
    std::vector<std::string> scopes;
    std::optional<std::string> expires_at;
};
struct ApiKeyUpdateArgs {
    std::optional<std::string> key_id;
    std::optional<std::string> name;
    std::optional<std::string> expires_at;
};
struct ApiKeyRotate {
    std::optional<std::string> key_id;
};
struct ApiKeyRevoke {
    std::optional<std::string> key_id;
};
using ApiKeySubcommand = std::variant<ApiKeyList, ApiKeyCreateArgs, ApiKeyUpdateArgs, ApiKeyRotate, ApiKeyRevoke>;
struct ApiKeyCommand {
    ApiKeySubcommand command;
};

// auth mfa
struct MfaSetup {};
struct MfaEnable {
    std::optional<std::string> code;
};
struct MfaDisable {};
struct MfaRegenerateBackupCodes {};
using MfaSubcommand = std::variant<MfaSetup, MfaEnable, MfaDisable, MfaRegenerateBackupCodes>;
struct MfaCommand {
    MfaSubcommand command;
};

// auth devices
struct DevicesList {};
struct DevicesTrust {
    std::optional<std::string> device_fingerprint;
};
struct DevicesUntrust {
    std::optional<std::string> device_fingerprint;
};
using DevicesSubcommand = std::variant<DevicesList, DevicesTrust, DevicesUntrust>;
struct DevicesCommand {
    DevicesSubcommand command;
};

// auth password-reset
struct PasswordResetRequest {
    std::optional<std::string> email;
};
struct PasswordResetConfirm {
    std::optional<std::string> token;
    std::optional<std::string> new_password;
};
using PasswordResetSubcommand = std::variant<PasswordResetRequest, PasswordResetConfirm>;
struct PasswordResetCommand {
    PasswordResetSubcommand command;
};

// Declarations carry the command's name; the four account-security
// commands are hidden from the listing of `auth`.
decl::CommandDecl sessions_declaration();
decl::CommandDecl api_key_declaration();
decl::CommandDecl mfa_declaration();
decl::CommandDecl devices_declaration();
decl::CommandDecl password_reset_declaration();

// Read a parsed command level back into its record. They fail only when the
// matches do not come from the declaration above.
CliResult<SessionsCommand> read_sessions(const decl::Matches& m);
CliResult<ApiKeyCommand> read_api_key(const decl::Matches& m);
CliResult<MfaCommand> read_mfa(const decl::Matches& m);
CliResult<DevicesCommand> read_devices(const decl::Matches& m);
CliResult<PasswordResetCommand> read_password_reset(const decl::Matches& m);

}  // namespace cli::commands::auth_access
