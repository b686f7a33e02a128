// `ship`'s record of the source directory's `olvy.toml`: the workspace, app
// and environment it deploys. Only that directory is looked at, never its
// parents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "sys/locked_save.hpp"

namespace cli::commands::ship {

struct OlvyToml {
    std::optional<std::string> workspace;
    std::optional<std::string> app;
    std::optional<std::string> environment;

    bool operator==(const OlvyToml&) const = default;

    // None when the path names nothing or cannot be inspected. Values are
    // kept as written (not trimmed). A symbolic link leading out of `dir` is
    // refused, as by `save`.
    static CliResult<std::optional<OlvyToml>> load(const std::filesystem::path& dir);

    // Writes the present fields first, in the order workspace, app,
    // environment, and keeps every other key and table the file held (not its
    // comments), read again under the lock `olvy.toml.lock` that every save
    // of the file takes. A file that is there but cannot be inspected, read
    // or parsed, or a link leading out of `dir`, is left alone and fails the
    // save with the message `load` gives. Prints "wrote: " and the path on
    // standard output.
    static Status save(const OlvyToml& record, const std::filesystem::path& dir);

    // The room for a save of `dir`'s olvy.toml, made before the app it will
    // name is created, so that a folder that will not take the file costs no
    // app. Fails with the save's "failed to write olvy.toml: " text.
    static CliResult<sys::PreparedSave> prepare_save(const std::filesystem::path& dir);
    // `save` into that room.
    static Status save(const OlvyToml& record, const std::filesystem::path& dir, sys::PreparedSave prepared);

    // The lock every save of `dir`'s olvy.toml takes, for a first run to
    // hold from before it creates the app until its save: a first run
    // started meanwhile then finds the app named. Says `waiting` on standard
    // error once the wait has lasted a second, and waits as long as a save
    // would, failing with the save's "failed to write olvy.toml: " text.
    static CliResult<sys::HeldLock> hold_lock(const std::filesystem::path& dir, const std::string& waiting);
};

}  // namespace cli::commands::ship
