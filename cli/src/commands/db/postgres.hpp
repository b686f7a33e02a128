// The databases of one PostgreSQL server, through libpq.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace cli::commands::db_postgres {

struct PostgresEnumerationInput {
    std::string host;                     // used unchanged; libpq resolves names
    std::optional<std::string> username;  // absent or blank: "postgres"
    std::optional<std::string> password;  // absent or empty: none is sent
    std::optional<std::string> database;  // absent or blank: "postgres"
    std::uint16_t port = 0;
};

// Databases that accept connections and are not templates, without the
// three the server always has, by name.
extern const char* const kDatabaseQuery;

// The names in the query's order. A failed connect is "failed to connect to
// postgres instance" over libpq's message; a failed query is libpq's
// message alone; a query the server leaves unanswered for 2 s fails too.
// Nothing comes from PG* variables or a password file: the
// variables are removed from this process's environment first.
CliResult<std::vector<std::string>> enumerate_databases(const PostgresEnumerationInput& input);

// Removes the PG* variables from this process's environment. A program that
// enumerates on several threads calls it before they start: the removal
// then finds nothing left to change the environment under them.
void drop_libpq_environment();

}  // namespace cli::commands::db_postgres
