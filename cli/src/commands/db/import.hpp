// Import of discovered databases into the connections file: which candidates
// to take, how a saved connection is recognised, and how groups are found or
// made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/db/connections.hpp"
#include "commands/db/discovery.hpp"
#include "error.hpp"

namespace cli::commands::db {

struct ImportReport {
    std::string connections_file;  // the path as shown
    std::optional<std::string> group_id;
    std::uint64_t imported = 0;
    std::uint64_t updated = 0;
    std::uint64_t skipped = 0;
};

// Driver, host, port and database joined by "|", ASCII letters lower-cased.
std::string candidate_identity(std::string_view driver, std::string_view host, std::uint16_t port,
                               const std::optional<std::string>& database);
// The same key for a saved connection: a null host is "", a null port 0, and
// a list of databases counts by its first name ("" when empty).
std::string saved_identity(const LocalConnectionParams& params);

// ASCII letters lower-cased, digits kept, every other character one "-",
// then "-" trimmed from both ends.
std::string group_slug(std::string_view name);

// One candidate as the merge sees it.
struct ImportEntry {
    std::string identity;
    std::string name;
    LocalConnectionParams params;
};

// Finds or appends the group named by `group` (trimmed; blank is none) and
// merges the entries: a match is replaced with `overwrite` (id, sort order
// and place kept) or else left alone; anything else is appended under a new
// id from `new_connection_id`. `now_seconds` stamps a new group's id. Fills
// everything of the report but the path.
ImportReport merge_import(LocalConnectionsFile& file, const std::vector<ImportEntry>& entries,
                          const std::optional<std::string>& group, bool overwrite, std::uint64_t now_seconds,
                          const std::function<std::string()>& new_connection_id);

// The candidate's database, else "postgres" for a postgres server, else "".
std::string default_database_name(const DbCandidate& candidate);
// "{driver} {host}:{port}/{database}", without "/{database}" when that is empty.
std::string default_connection_name(const DbCandidate& candidate);
// The studio's settings at their import defaults; credentials as carried.
LocalConnectionParams candidate_to_connection_params(const DbCandidate& candidate);
// The identity a candidate is recognised by; a postgres server without a
// database counts as its "postgres" database, as it is saved.
std::string candidate_identity(const DbCandidate& candidate);

// All; else those named by `ids` (exact, in discovery order); else none when
// `non_interactive`; else the operator's ticks in a prompt on standard error
// (cancelling gives none). A prompt that cannot be shown or read fails with
// "failed to read interactive selection" over the console's error.
CliResult<std::vector<DbCandidate>> select_candidates_for_import(std::vector<DbCandidate> candidates, bool all,
                                                                 const std::vector<std::string>& ids,
                                                                 bool non_interactive);

// Reads the file at `path`, merges the candidates into it (see merge_import)
// and writes it back, also when nothing changed. `still_wanted`, when given,
// is asked just before the write: false fails the import, the file as it was.
CliResult<ImportReport> import_candidates(std::vector<DbCandidate> candidates, const std::optional<std::string>& group,
                                          bool overwrite, const std::filesystem::path& path,
                                          const std::function<bool()>& still_wanted = {});

// "conn-" and 12 random bytes in URL-safe Base64.
std::string new_connection_id();

}  // namespace cli::commands::db
