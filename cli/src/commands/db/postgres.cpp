#include "commands/db/postgres.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>

#include "sys/pq_lib.hpp"
#include "sys/socket_server.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace cli::commands::db_postgres {

const char* const kDatabaseQuery =
    "SELECT datname\n"
    "         FROM pg_database\n"
    "         WHERE datallowconn = TRUE\n"
    "           AND datistemplate = FALSE\n"
    "           AND datname NOT IN ('postgres', 'template0', 'template1')\n"
    "         ORDER BY datname";

namespace {

// libpq's messages end in a line feed.
std::string message_of(const char* text) {
    std::string m = sys::lossy_utf8(text ? text : "");
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

std::string or_default(const std::optional<std::string>& value) {
    if (!value) return "postgres";
    std::string t = sys::trim(*value);
    return t.empty() ? "postgres" : t;
}

struct Finish {
    void operator()(PGconn* c) const { sys::pq::finish(c); }
};
struct Clear {
    void operator()(PGresult* r) const { sys::pq::clear(r); }
};

using Clock = sys::socket_server::Clock;

// The query reads a few rows of one small catalogue, less work for the
// server than the login that connect_timeout allows 2 s (a backend started,
// the user authenticated), so a server that cannot answer it in as long is
// taken as unreachable too. Without a bound a server that goes silent after
// the login would hold its caller (a discovery, an agent request) for good.
constexpr std::chrono::seconds kQueryBound{2};

using Result = std::unique_ptr<PGresult, Clear>;

// Runs the query on the connection within kQueryBound: the connection is
// made non-blocking and every wait is a poll of its socket. The result as
// PQexec would give it (a failed one kept over a later one), or libpq's
// error, or the time-out.
CliResult<Result> query_within_bound(PGconn* conn, const char* query) {
    const auto deadline = Clock::now() + kQueryBound;
    auto failed = [conn] { return CliError(message_of(sys::pq::error_message(conn))); };
    if (sys::pq::set_nonblocking(conn, 1) != 0 || sys::pq::send_query(conn, query) == 0) return failed();
    const int fd = sys::pq::socket(conn);
    // Whatever the server sends is taken in while waiting, as libpq asks.
    auto wait_then_read = [&](short events) -> Status {
        const int got = sys::socket_server::wait_ready(fd, events, deadline);
        if (got < 0) return CliError(sys::errno_text(errno));
        if (got == 0)
            return CliError("the server did not answer the query within " + std::to_string(kQueryBound.count()) + " s");
        if (sys::pq::consume_input(conn) == 0) return failed();
        return ok();
    };
    while (true) {
        const int flushed = sys::pq::flush(conn);
        if (flushed < 0) return failed();
        if (flushed == 0) break;
        OLVY_TRY(wait_then_read(POLLIN | POLLOUT));
    }
    Result kept;
    while (true) {
        while (sys::pq::is_busy(conn) != 0) OLVY_TRY(wait_then_read(POLLIN));
        Result next(sys::pq::get_result(conn));
        if (!next) break;
        if (!kept || sys::pq::result_status(kept.get()) == PGRES_TUPLES_OK) kept = std::move(next);
    }
    if (!kept) return failed();
    return kept;
}

}  // namespace

// libpq fills every setting we leave unset from a PG* variable, a password
// among them; only what the caller gave may be used.
void drop_libpq_environment() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.rfind("PG", 0) != 0) continue;
        names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

CliResult<std::vector<std::string>> enumerate_databases(const PostgresEnumerationInput& input) {
    OLVY_TRY(with_context(sys::pq::load(), "failed to connect to postgres instance"));
    drop_libpq_environment();
    const std::string port = std::to_string(input.port);
    const std::string user = or_default(input.username);
    const std::string dbname = or_default(input.database);
    std::vector<const char*> keys = {"host",    "port",       "user",         "dbname",     "connect_timeout",
                                     "sslmode", "gssencmode", "client_encoding", "passfile"};
    // A password file that can never exist: libpq warns on standard error
    // about one that is not a plain file, such as /dev/null itself.
    std::vector<const char*> values = {input.host.c_str(), port.c_str(), user.c_str(), dbname.c_str(), "2",
                                       "disable",          "disable",    "UTF8",       "/dev/null/none"};
    if (input.password && !input.password->empty()) {
        keys.push_back("password");
        values.push_back(input.password->c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    // expand_dbname 0: a database name holding "=" or a URI stays a name.
    std::unique_ptr<PGconn, Finish> conn(sys::pq::connectdb_params(keys.data(), values.data(), 0));
    if (!conn) return CliError("out of memory").context("failed to connect to postgres instance");
    if (sys::pq::status(conn.get()) != CONNECTION_OK)
        return CliError(message_of(sys::pq::error_message(conn.get())))
            .context("failed to connect to postgres instance");
    sys::pq::set_notice_processor(conn.get(), [](void*, const char*) {}, nullptr);

    OLVY_TRY_ASSIGN(Result result, query_within_bound(conn.get(), kDatabaseQuery));
    if (sys::pq::result_status(result.get()) != PGRES_TUPLES_OK)
        return CliError(message_of(sys::pq::result_error_message(result.get())));

    std::vector<std::string> names;
    const int rows = sys::pq::ntuples(result.get());
    for (int i = 0; i < rows; ++i) {
        // A server in SQL_ASCII hands names over as they are stored.
        std::string name = sys::lossy_utf8(sys::pq::getvalue(result.get(), i, 0));
        if (sys::is_blank(name)) continue;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace cli::commands::db_postgres
