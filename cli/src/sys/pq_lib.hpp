// libpq, opened on first use (libpq.so.5), never linked: only the database
// commands need it, and its TLS, Kerberos and LDAP stack would otherwise be
// mapped by every start-up. This is the only code that names libpq's
// functions; <libpq-fe.h> still gives the types and constants.
//
// `load()` comes first; the calls below assume it succeeded.
#pragma once

#include <libpq-fe.h>

#include "error.hpp"

namespace cli::sys::pq {

// Opens the library once and resolves every function below. Every later
// call returns the first outcome.
Status load();

// Each takes and gives what the libpq function of the same meaning does.
PGconn* connectdb_params(const char* const* keywords, const char* const* values, int expand_dbname);
ConnStatusType status(const PGconn* conn);
char* error_message(const PGconn* conn);
PQnoticeProcessor set_notice_processor(PGconn* conn, PQnoticeProcessor processor, void* arg);
int set_client_encoding(PGconn* conn, const char* encoding);
int set_nonblocking(PGconn* conn, int on);
int send_query(PGconn* conn, const char* query);
int socket(const PGconn* conn);
int flush(PGconn* conn);
int consume_input(PGconn* conn);
int is_busy(PGconn* conn);
PGresult* get_result(PGconn* conn);
ExecStatusType result_status(const PGresult* result);
char* result_error_message(const PGresult* result);
int ntuples(const PGresult* result);
char* getvalue(const PGresult* result, int row, int column);
void clear(PGresult* result);
void finish(PGconn* conn);

}  // namespace cli::sys::pq
