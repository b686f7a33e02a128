// What an import makes of a discovered candidate, and which candidates it
// takes without asking.
#include "commands/db/import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace db = cli::commands::db;

// Sets just the fields these tests depend on and leaves the others, such as the origin, at their
// defaults.
db::DbCandidate candidate(std::string id, std::string driver, std::uint16_t port, std::optional<std::string> database) {
    db::DbCandidate c;
    c.id = std::move(id);
    c.driver = std::move(driver);
    c.host = "127.0.0.1";
    c.port = port;
    c.database = std::move(database);
    return c;
}

TEST(ImportCandidate, NameIdentityAndParamsFollowTheDefaultDatabase) {
    // The identity lower-cases driver and database, while the connection name and the parameters
    // keep the spelling: "Shop" is saved as "Shop" but identified as "shop". A missing database
    // becomes "postgres" for the driver spelled exactly "postgres"; "Postgres" gets an empty one.
    // An empty database also leaves the "/" out of the name.
    struct Case {
        const char* name;
        db::DbCandidate candidate;
        const char* connection_name;
        const char* identity;
        const char* database;
    };
    const Case cases[] = {
        {"named database", candidate("a", "postgres", 5432, "Shop"), "postgres 127.0.0.1:5432/Shop",
         "postgres|127.0.0.1|5432|shop", "Shop"},
        {"postgres server without one", candidate("b", "postgres", 15432, std::nullopt),
         "postgres 127.0.0.1:15432/postgres", "postgres|127.0.0.1|15432|postgres", "postgres"},
        {"driver in other case", candidate("c", "Postgres", 5432, std::nullopt), "Postgres 127.0.0.1:5432",
         "postgres|127.0.0.1|5432|", ""},
        {"redis", candidate("d", "redis", 6379, std::nullopt), "redis 127.0.0.1:6379", "redis|127.0.0.1|6379|", ""},
        {"empty database name", candidate("e", "mysql", 3306, ""), "mysql 127.0.0.1:3306", "mysql|127.0.0.1|3306|", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db::default_connection_name(c.candidate), c.connection_name);
        EXPECT_EQ(db::candidate_identity(c.candidate), c.identity);
        const db::LocalConnectionParams params = db::candidate_to_connection_params(c.candidate);
        // Absent and empty both arrive here as an empty selection, which is why the table can hold
        // a plain string.
        EXPECT_EQ(params.database, db::LocalDatabaseSelection(std::string(c.database)));
        // What is saved is recognised as the same candidate next time.
        EXPECT_EQ(db::saved_identity(params), c.identity);
    }
}

TEST(ImportCandidate, ParamsCarryCredentialsAsFoundAndStudioDefaults) {
    db::DbCandidate with = candidate("a", "mysql", 3306, std::nullopt);
    with.username = "root";
    with.password = "secret";
    // Fields not set below must equal the defaults of the type, because the comparison covers the
    // whole record.
    db::LocalConnectionParams expected;
    expected.driver = "mysql";
    expected.host = "127.0.0.1";
    expected.port = 3306;
    expected.username = "root";
    expected.password = "secret";
    // A MySQL candidate without a database gives an empty string here, not an absent value.
    expected.database = std::string();
    expected.ssh_enabled = false;
    expected.save_in_keychain = false;
    EXPECT_EQ(db::candidate_to_connection_params(with), expected);

    // Credentials that were not found stay absent; they are not turned into empty strings.
    expected.username.reset();
    expected.password.reset();
    EXPECT_EQ(db::candidate_to_connection_params(candidate("a", "mysql", 3306, std::nullopt)), expected);
}

TEST(ImportSelection, AllThenIdsThenNoneWithoutAsking) {
    // The ids are out of alphabetical order on purpose, so a result that was sorted would not
    // match.
    const std::vector<db::DbCandidate> found = {candidate("b", "redis", 1, std::nullopt),
                                                candidate("a", "redis", 2, std::nullopt),
                                                candidate("c", "redis", 3, std::nullopt)};
    struct Case {
        const char* name;
        bool all;
        std::vector<std::string> ids;
        bool non_interactive;
        std::vector<std::string> chosen;
    };
    // The rules apply in this order: `all` wins over ids, and ids win over the non-interactive
    // flag. Asking for "c", "b", "c" gives "b", "c", as the found list is walked and not the
    // request. Ids that match nothing are no error; the result is then an empty list.
    const Case cases[] = {
        {"all, ids ignored", true, {"c"}, false, {"b", "a", "c"}},
        {"ids in discovery order, once each", false, {"c", "b", "c"}, false, {"b", "c"}},
        {"ids exact, case counts", false, {"A", "x", " c"}, true, {}},
        {"non-interactive", false, {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = db::select_candidates_for_import(found, c.all, c.ids, c.non_interactive);
        // `chosen` is dereferenced below, so a failed selection must stop here with its message.
        ASSERT_TRUE(chosen.ok()) << chosen.error().chain();
        std::vector<std::string> ids;
        for (const auto& one : *chosen) ids.push_back(one.id);
        EXPECT_EQ(ids, c.chosen);
    }
}

}  // namespace
