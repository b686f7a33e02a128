// The db commands that work on this machine alone: detect, import, doctor.
#pragma once

#include "cli.hpp"
#include "commands/db/types.hpp"
#include "error.hpp"

namespace cli::commands::db {

Status run_detect(const DbDetectCommand& command, const CliArgs& args);
Status run_import(const DbImportCommand& command, const CliArgs& args);
Status run_doctor(const CliArgs& args);

}  // namespace cli::commands::db
