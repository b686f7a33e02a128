/*
 * Merges discovered databases into the stored connections file and decides which of them are
 * already there. select_candidates_for_import narrows the candidates; import_candidates turns them
 * into entries and hands these to merge_import inside the callback of save_connections_file.
 * Matching rests on one text key, built by candidate_identity for a discovered server and by
 * saved_identity for a stored connection, so both sides must fill in absent parts alike.
 * default_database_name feeds the key, the display name and the stored parameters, which keeps an
 * imported connection recognisable on the next import.
 */
#include "commands/db/import.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "sys/clock.hpp"
#include "sys/console.hpp"
#include "sys/random.hpp"
#include "sys/text.hpp"

namespace cli::commands::db {

namespace {

// Only the first name of a list counts: a connection saved with "app" and "logs" matches a
// candidate for "app" but not one for "logs".
std::string first_database(const LocalDatabaseSelection& database) {
    if (const auto* one = std::get_if<std::string>(&database)) return *one;
    const auto& list = std::get<std::vector<std::string>>(database);
    return list.empty() ? std::string() : list.front();
}

// The group id of this run, appending the group when no stored name equals
// the trimmed one.
std::string find_or_add_group(LocalConnectionsFile& file, const std::string& name, std::uint64_t now_seconds) {
    for (const LocalConnectionGroup& g : file.groups)
        if (g.name == name) return g.id;

    // "Team A" at second 1700000000 gives "grp-team-a-1700000000". A group named "team-a" made in
    // that second has the same slug and so gets "-2" appended.
    const std::string base = "grp-" + group_slug(name) + "-" + std::to_string(now_seconds);
    auto taken = [&](const std::string& id) {
        for (const LocalConnectionGroup& g : file.groups)
            if (g.id == id) return true;
        return false;
    };
    std::string id = base;
    // Two groups made in the same second could otherwise share an id.
    for (std::uint64_t n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);

    std::int32_t sort_order = 0;
    if (!file.groups.empty()) {
        // Starting from the smallest value lets negative orders count: groups at -5 and -3 put the
        // new one at -2. At the largest value the order is reused, since adding one would
        // overflow.
        std::int32_t largest = std::numeric_limits<std::int32_t>::min();
        for (const LocalConnectionGroup& g : file.groups) largest = std::max(largest, g.sort_order);
        sort_order = largest == std::numeric_limits<std::int32_t>::max() ? largest : largest + 1;
    }
    file.groups.push_back(LocalConnectionGroup{id, name, false, sort_order});
    return id;
}

}  // namespace

std::string candidate_identity(std::string_view driver, std::string_view host, std::uint16_t port,
                               const std::optional<std::string>& database) {
    std::string key = std::string(driver) + "|" + std::string(host) + "|" + std::to_string(port) + "|" +
                      database.value_or(std::string());
    // Only the bytes of A to Z change, whatever the locale, so UTF-8 sequences in a host or
    // database name stay intact. "Postgres", "LOCALHOST", 5432 and no database give
    // "postgres|localhost|5432|".
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::string saved_identity(const LocalConnectionParams& params) {
    return candidate_identity(params.driver, params.host.value_or(std::string()), params.port.value_or(0),
                              first_database(params.database));
}

std::string group_slug(std::string_view name) {
    std::string slug;
    for (size_t pos = 0; pos < name.size();) {
        // next_code_point moves pos forward, which is why the loop header has no step. Working by
        // code point makes a multi-byte character one "-" instead of one per byte.
        const char32_t cp = sys::next_code_point(name, pos);
        if (cp >= 'A' && cp <= 'Z')
            slug += static_cast<char>(cp - 'A' + 'a');
        else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))
            slug += static_cast<char>(cp);
        else
            slug += '-';
    }
    // Only the ends are trimmed and runs inside stay: "Dev  DB!" becomes "dev--db-" and then
    // "dev--db". A name without ASCII letters or digits gives an empty slug, returned early
    // because substr would throw on npos.
    const size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

ImportReport merge_import(LocalConnectionsFile& file, const std::vector<ImportEntry>& entries,
                          const std::optional<std::string>& group, bool overwrite, std::uint64_t now_seconds,
                          const std::function<std::string()>& new_id) {
    ImportReport report;
    if (group) {
        std::string name = sys::trim(*group);
        // The group is settled before any entry is looked at, so a new one is added even when
        // every entry is then skipped.
        if (!name.empty()) report.group_id = find_or_add_group(file, name, now_seconds);
    }
    for (const ImportEntry& entry : entries) {
        LocalSavedConnection* match = nullptr;
        // Connections appended earlier in this loop are searched too. Two entries with the same
        // identity therefore add one connection, and the second counts as skipped, or as updated
        // with overwrite. The first match wins; further saved copies are left alone.
        for (LocalSavedConnection& saved : file.connections) {
            if (saved_identity(saved.params) == entry.identity) {
                match = &saved;
                break;
            }
        }
        if (match && overwrite) {
            match->name = entry.name;
            match->params = entry.params;
            // An overwrite without a group also clears the group the connection had.
            match->group_id = report.group_id;
            ++report.updated;
        } else if (match) {
            ++report.skipped;
        } else {
            // push_back may move the whole vector, so a match pointer must not outlive its round
            // of the loop.
            file.connections.push_back(LocalSavedConnection{new_id(), entry.name, entry.params, report.group_id, std::nullopt});
            ++report.imported;
        }
    }
    return report;
}

// Name, stored parameters and identity must all take the database from here; if one used
// candidate.database directly, they could disagree for a postgres server that reported none.
std::string default_database_name(const DbCandidate& candidate) {
    if (candidate.database) return *candidate.database;
    return candidate.driver == "postgres" ? std::string("postgres") : std::string();
}

std::string default_connection_name(const DbCandidate& candidate) {
    const std::string database = default_database_name(candidate);
    std::string name = candidate.driver + " " + candidate.host + ":" + std::to_string(candidate.port);
    if (!database.empty()) name += "/" + database;
    return name;
}

LocalConnectionParams candidate_to_connection_params(const DbCandidate& candidate) {
    LocalConnectionParams params;
    params.driver = candidate.driver;
    params.host = candidate.host;
    params.port = candidate.port;
    params.username = candidate.username;
    params.password = candidate.password;
    // Stored as a single name, which first_database returns unchanged, so saved_identity later
    // yields the key this candidate has now.
    params.database = default_database_name(candidate);
    params.ssh_enabled = false;
    params.save_in_keychain = false;
    return params;
}

std::string candidate_identity(const DbCandidate& candidate) {
    // Without this, a server saved as its "postgres" database would never
    // be recognised again and each import would add another copy.
    return candidate_identity(candidate.driver, candidate.host, candidate.port, default_database_name(candidate));
}

CliResult<std::vector<DbCandidate>> select_candidates_for_import(std::vector<DbCandidate> candidates, bool all,
                                                                 const std::vector<std::string>& ids,
                                                                 bool non_interactive) {
    if (all) return candidates;
    std::vector<DbCandidate> chosen;
    if (!ids.empty()) {
        // Walking the candidates rather than the ids keeps discovery order, takes a candidate once
        // even if its id is repeated, and passes over ids that match nothing without an error.
        for (DbCandidate& candidate : candidates)
            if (std::find(ids.begin(), ids.end(), candidate.id) != ids.end()) chosen.push_back(std::move(candidate));
        return chosen;
    }
    if (non_interactive) return chosen;
    std::vector<std::string> labels;
    labels.reserve(candidates.size());
    // Labels are built in candidate order because the prompt answers with indices, which are used
    // below to pick from candidates.
    for (const DbCandidate& c : candidates)
        labels.push_back(c.host + ":" + std::to_string(c.port) + " [" + c.driver + "] (" + c.id + ")");
    auto answer = sys::console::multi_select("Select local databases to import", labels,
                                             std::vector<bool>(labels.size(), false), sys::console::Theme::Colored);
    if (!answer) return std::move(answer).error().context("failed to read interactive selection");
    // The outer result tells whether the prompt worked, the inner optional whether it was
    // answered; a cancelled prompt leaves chosen empty and is still a success.
    if (*answer)
        for (size_t index : **answer) chosen.push_back(std::move(candidates[index]));
    return chosen;
}

CliResult<ImportReport> import_candidates(std::vector<DbCandidate> candidates, const std::optional<std::string>& group,
                                          bool overwrite, const std::filesystem::path& path,
                                          const std::function<bool()>& still_wanted) {
    std::vector<ImportEntry> entries;
    entries.reserve(candidates.size());
    for (const DbCandidate& c : candidates)
        entries.push_back({candidate_identity(c), default_connection_name(c), candidate_to_connection_params(c)});
    ImportReport report;
    // The merge is planned on the file as it is under the lock, so another
    // import (a run, the agent, its other requests) loses nothing to it.
    OLVY_TRY(save_connections_file(path, [&](LocalConnectionsFile& file) -> Status {
        // This replaces the whole report, so the path can only be filled in after the save has
        // succeeded.
        report = merge_import(file, entries, group, overwrite, sys::epoch_seconds(), new_connection_id);
        // Asked last, under the lock: whoever asked for this import may have
        // given up on it while discovery ran, and would never learn of it.
        if (still_wanted && !still_wanted()) return CliError("the import was given up before it was saved");
        return ok();
    }));
    report.connections_file = path.string();
    return report;
}

std::string new_connection_id() { return "conn-" + sys::random_token(12); }

}  // namespace cli::commands::db
