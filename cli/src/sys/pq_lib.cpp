/*
 * Forwards calls to libpq through a table of function pointers filled at run time. load() has
 * open_and_resolve() open the library and look up each function by name; the wrappers at the end
 * then jump through that one shared table. They don't check the pointers, so a failed load() must
 * keep callers away from them.
 */
#include "sys/pq_lib.hpp"

#include <mutex>

#include "sys/shared_library.hpp"

namespace cli::sys::pq {

namespace {

// decltype takes only the type from the libpq header, so no symbol is referenced and nothing needs
// linking, yet a wrapper that passes the wrong arguments still fails to compile.
struct Api {
    decltype(&::PQconnectdbParams) connectdb_params;
    decltype(&::PQstatus) status;
    decltype(&::PQerrorMessage) error_message;
    decltype(&::PQsetNoticeProcessor) set_notice_processor;
    decltype(&::PQsetClientEncoding) set_client_encoding;
    decltype(&::PQsetnonblocking) set_nonblocking;
    decltype(&::PQsendQuery) send_query;
    decltype(&::PQsocket) socket;
    decltype(&::PQflush) flush;
    decltype(&::PQconsumeInput) consume_input;
    decltype(&::PQisBusy) is_busy;
    decltype(&::PQgetResult) get_result;
    decltype(&::PQresultStatus) result_status;
    decltype(&::PQresultErrorMessage) result_error_message;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQclear) clear;
    decltype(&::PQfinish) finish;
};

// Static storage starts every pointer as null. Only open_and_resolve() writes here, inside
// load()'s call_once, so a thread that has returned from load() reads the table without a lock.
Api api;

Status open_and_resolve() {
    OLVY_TRY_ASSIGN(SharedLibrary library, SharedLibrary::open("libpq.so.5", "libpq5"));
    // The compiler can't check that the string names the same function as the member's type, so
    // each pair must be kept matching by hand.
    OLVY_TRY(library.resolve(api.connectdb_params, "PQconnectdbParams"));
    OLVY_TRY(library.resolve(api.status, "PQstatus"));
    OLVY_TRY(library.resolve(api.error_message, "PQerrorMessage"));
    OLVY_TRY(library.resolve(api.set_notice_processor, "PQsetNoticeProcessor"));
    OLVY_TRY(library.resolve(api.set_client_encoding, "PQsetClientEncoding"));
    OLVY_TRY(library.resolve(api.set_nonblocking, "PQsetnonblocking"));
    OLVY_TRY(library.resolve(api.send_query, "PQsendQuery"));
    OLVY_TRY(library.resolve(api.socket, "PQsocket"));
    OLVY_TRY(library.resolve(api.flush, "PQflush"));
    OLVY_TRY(library.resolve(api.consume_input, "PQconsumeInput"));
    OLVY_TRY(library.resolve(api.is_busy, "PQisBusy"));
    OLVY_TRY(library.resolve(api.get_result, "PQgetResult"));
    OLVY_TRY(library.resolve(api.result_status, "PQresultStatus"));
    OLVY_TRY(library.resolve(api.result_error_message, "PQresultErrorMessage"));
    OLVY_TRY(library.resolve(api.ntuples, "PQntuples"));
    OLVY_TRY(library.resolve(api.getvalue, "PQgetvalue"));
    OLVY_TRY(library.resolve(api.clear, "PQclear"));
    OLVY_TRY(library.resolve(api.finish, "PQfinish"));
    return ok();
}

}  // namespace

Status load() {
    static std::once_flag once;
    static Status outcome;
    // Threads that arrive during the first run wait for it. A failure is kept too, so a library
    // installed later isn't found until the process restarts.
    std::call_once(once, [] { outcome = open_and_resolve(); });
    return outcome;
}

PGconn* connectdb_params(const char* const* keywords, const char* const* values, int expand_dbname) {
    return api.connectdb_params(keywords, values, expand_dbname);
}
ConnStatusType status(const PGconn* conn) { return api.status(conn); }
char* error_message(const PGconn* conn) { return api.error_message(conn); }
PQnoticeProcessor set_notice_processor(PGconn* conn, PQnoticeProcessor processor, void* arg) {
    return api.set_notice_processor(conn, processor, arg);
}
// Returns 0 on success, like set_nonblocking(), while send_query() and consume_input() return 1.
int set_client_encoding(PGconn* conn, const char* encoding) { return api.set_client_encoding(conn, encoding); }
int set_nonblocking(PGconn* conn, int on) { return api.set_nonblocking(conn, on); }
int send_query(PGconn* conn, const char* query) { return api.send_query(conn, query); }
int socket(const PGconn* conn) { return api.socket(conn); }
// 0 means all is sent, 1 that data is still queued, -1 failure.
int flush(PGconn* conn) { return api.flush(conn); }
int consume_input(PGconn* conn) { return api.consume_input(conn); }
int is_busy(PGconn* conn) { return api.is_busy(conn); }
// Blocks while is_busy() gives 1. Null ends the query's results; any other result must go to
// clear().
PGresult* get_result(PGconn* conn) { return api.get_result(conn); }
ExecStatusType result_status(const PGresult* result) { return api.result_status(result); }
char* result_error_message(const PGresult* result) { return api.result_error_message(result); }
int ntuples(const PGresult* result) { return api.ntuples(result); }
// The text belongs to the result, so copy it before clear().
char* getvalue(const PGresult* result, int row, int column) { return api.getvalue(result, row, column); }
void clear(PGresult* result) { api.clear(result); }
void finish(PGconn* conn) { api.finish(conn); }

}  // namespace cli::sys::pq
