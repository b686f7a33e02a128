// Saving a file that several runs may save at once. A save holds an
// exclusive lock on `<file>.lock` beside the file while it reads the file
// again, merges its own changes into what it finds and replaces the file
// atomically, so that no run's change is lost to another run's stale copy.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"

namespace cli::sys {

inline constexpr std::chrono::seconds kSaveLockWait{10};
// Temporary files of a killed run older than this are removed by the next save.
inline constexpr std::chrono::seconds kStaleTempAge{60};

struct LockedSave {
    std::filesystem::path path;
    // The written file's mode; when absent, write_file_atomic's rule.
    std::optional<unsigned> mode;
    // The outermost message of a failure to lock or to write, such as
    // "failed to write /home/me/.config/olvy/cli.toml".
    std::string failure_context;
    std::chrono::milliseconds wait = kSaveLockWait;
};

// Takes the lock (created 0600, waited for at most `wait`), removes stale
// temporary files of earlier runs, asks `merge` for the text to write (it
// reads the file as it is now), writes that text atomically and releases
// the lock, also when the process dies. An error of `merge` is returned as
// it is and nothing is written.
Status save_under_lock(const LockedSave& save, const std::function<CliResult<std::string>()>& merge);

// The lock file that guards `path`.
std::filesystem::path lock_path(const std::filesystem::path& path);

}  // namespace cli::sys
