// Whole-file writes that never leave a half-written file behind: the text goes
// to a temporary file beside the target, is flushed to disk and renamed over
// it. A symbolic link is kept: the file it points to is replaced. Only a
// regular file is ever replaced: a device, a FIFO, a socket or a folder in
// its place fails the write, and nothing is written. The new file keeps the
// old one's owner and group where the run may set them, but not an owner or
// group a user namespace shows only as the overflow id: that one is unknown.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace cli::sys {

class OnTerminatingSignal;

// Mode for files that hold a token, a password or a secret.
constexpr unsigned kPrivateFileMode = 0600;
constexpr unsigned kPrivateDirMode = 0700;

// A replacement of a file in two steps, for a run that must know the new text
// can be kept before it does what cannot be undone (spends a token, creates
// an app): prepare() makes the temporary file beside the target and reserves
// room in it, so a full disk, no inode, a read-only or forbidden folder fails
// there; commit() writes the text into that room and renames the file over
// the target. A write dropped without commit removes its temporary file, and
// so does a SIGINT, SIGTERM, SIGHUP or SIGQUIT that ends the run meanwhile
// (OnTerminatingSignal); one a killed run left is swept by
// remove_stale_temp_files.
class PreparedWrite {
public:
    PreparedWrite();
    PreparedWrite(PreparedWrite&& other) noexcept;
    PreparedWrite& operator=(PreparedWrite&& other) noexcept;
    PreparedWrite(const PreparedWrite&) = delete;
    PreparedWrite& operator=(const PreparedWrite&) = delete;
    ~PreparedWrite();

    // `reserve` bytes of room (0 reserves none); `mode` as write_file_atomic
    // takes it. The system's error text on failure, with nothing left behind.
    static std::optional<std::string> prepare(const std::filesystem::path& path, std::size_t reserve,
                                              std::optional<unsigned> mode, PreparedWrite& out);
    // Marks the temporary file as written now, so that a sweep of stale ones
    // (a save of this run's that comes later than a minute) spares it.
    void keep_fresh() const;
    // Writes `content` and renames; the system's error text on failure, the
    // target then intact and the temporary file removed. Once only.
    std::optional<std::string> commit(std::string_view content);

private:
    void discard();
    // A new temporary file beside the target, named where a terminating
    // signal's cleanup finds it.
    std::optional<std::string> open_temp(unsigned create_mode);
    // Takes the temporary file off that list, removing it first when asked.
    void let_go_of_temp(bool remove);
    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::optional<unsigned> final_mode_;
    int fd_ = -1;
    int listed_ = -1;  // its place in that list; -1 when it has none
    std::unique_ptr<OnTerminatingSignal> on_signal_;
};

// Replaces the file at `path` with `content`. The new file gets `mode` when
// given, else the old file's mode (0666 less the umask for a new file). On
// failure the old file is intact, no temporary file remains, and the result is
// the system's error text.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                             std::optional<unsigned> mode);

// Removes the record at `path`: a regular file, or a link that leads to one
// (the link itself, never what it leads to). Anything else there is left as
// it is and counts as nothing to remove. The system's error text when the
// removal fails.
std::optional<std::string> remove_record_file(const std::filesystem::path& path);

// The file a write to `path` replaces: symbolic links followed one by one
// to the first path that is no link, which may not exist. The system's error
// text when a link cannot be read or the chain does not end (a loop). With
// `own_links_only`, a link of an owner other than the operator's
// (operator_uids) is not followed but named in the error: in a folder others
// may write, it may be one of theirs.
std::optional<std::string> resolve_link_target(const std::filesystem::path& path, std::filesystem::path& out,
                                               bool own_links_only = false);

// "not a regular file (a FIFO)" and the like for what `st` says stands where
// a write would go; nullopt for a regular file.
std::optional<std::string> not_a_regular_file(const struct stat& st);

// Removes what write_file_atomic left when a run was killed while writing
// `path`: temporary files of its naming beside the file it writes (a link's
// target), regular files owned by this user, last written more than
// `min_age` ago. A younger one may be another run's write in progress. Best
// effort: what cannot be inspected or removed stays.
void remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds min_age);

// Creates `dir` and missing ancestors; folders created get `mode`. Returns the
// system's error text on failure. `created`, when given, gets the folders
// this call made, outermost first, so that a run whose write then fails can
// take back what it made (remove_created_directories).
std::optional<std::string> create_directories(const std::filesystem::path& dir, unsigned mode,
                                              std::vector<std::filesystem::path>* created = nullptr);
// Removes those folders, innermost first, each only while it is empty.
void remove_created_directories(const std::vector<std::filesystem::path>& created);

// Tests only: called after the content is written to the temporary file;
// returning an error text makes the write fail there.
void set_atomic_write_fault(std::function<std::optional<std::string>()> fault);

}  // namespace cli::sys
