// The loaders of libcurl and libpq: what a missing library or symbol reads
// as, and calls through the opened libraries that need no server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ports.hpp"
#include "sys/curl_lib.hpp"
#include "sys/pq_lib.hpp"
#include "sys/shared_library.hpp"

using cli::sys::SharedLibrary;

// Each row gives a library, a function and the whole error text expected, so a change of wording
// in the loader shows here. The rows cover a symbol that is found, a library that loads but lacks
// the function, and a library that cannot be loaded.
TEST(SharedLibrary, ErrorsNameTheLibraryAndThePackage) {
    struct Row {
        std::string soname;
        const char* symbol;
        std::string error;  // empty: the symbol is found
    };
    const std::vector<Row> rows = {
        {"libc.so.6", "strlen", ""},
        {"libc.so.6", "olvy_no_such_function",
         "libc.so.6 lacks the function olvy_no_such_function; install a current Debian package pkg-x"},
        {"libolvy-absent.so.9", "strlen",
         "cannot load libolvy-absent.so.9 (libolvy-absent.so.9: cannot open shared object file: No such file or "
         "directory); install the Debian package pkg-x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.soname + " " + row.symbol);
        auto library = SharedLibrary::open(row.soname, "pkg-x");
        // A failed open is turned into the result type of a lookup, so the checks below treat both
        // kinds of failure alike and a missing library is never dereferenced.
        auto address = library ? library->symbol(row.symbol) : cli::CliResult<void*>(library.error());
        if (row.error.empty()) {
            ASSERT_TRUE(address.ok()) << address.error().chain();
            EXPECT_NE(*address, nullptr);
        } else {
            ASSERT_FALSE(address.ok());
            EXPECT_EQ(address.error().chain(), row.error);
        }
    }
}

TEST(CurlLibrary, LoadsOnceAndParsesThroughTheLibrary) {
    namespace curl = cli::sys::curl;
    ASSERT_TRUE(curl::load().ok()) << curl::load().error().chain();
    // Loading again after a success must succeed too, since callers may ask more than once.
    EXPECT_TRUE(curl::load().ok());
    CURLU* url = curl::url();
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(curl::url_set(url, CURLUPART_URL, "HTTP://127.0.0.1:8080/v1/me", 0), CURLUE_OK);
    char* host = nullptr;
    ASSERT_EQ(curl::url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
    EXPECT_STREQ(host, "127.0.0.1");
    // The host string was allocated by libcurl for the caller, so it goes back through the
    // library's own free and not through delete or the handle's cleanup.
    curl::free(host);
    curl::url_cleanup(url);
    EXPECT_STREQ(curl::easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(PqLibrary, ConnectionFailureAndEmptyResultsThroughTheLibrary) {
    namespace pq = cli::sys::pq;
    ASSERT_TRUE(pq::load().ok()) << pq::load().error().chain();
    // The string must stay alive until the connect call returns, because the values array holds a
    // bare pointer into it.
    const std::string port = std::to_string(testsupport::closed_port());
    const char* keywords[] = {"host", "port", "user", "dbname", "connect_timeout", "sslmode", "gssencmode", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), "olvy", "host=elsewhere dbname=x", "2", "disable", "disable",
                            nullptr};
    PGconn* conn = pq::connectdb_params(keywords, values, 0);
    // A refused connection still yields an object. It carries the error text and has to be given
    // to finish, like a working one.
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(pq::status(conn), CONNECTION_BAD);
    const std::string message = pq::error_message(conn);
    EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
    EXPECT_NE(message.find(port), std::string::npos) << message;
    EXPECT_EQ(pq::set_client_encoding(conn, "UTF8"), -1);
    EXPECT_NE(pq::set_notice_processor(conn, [](void*, const char*) {}, nullptr), nullptr) << "libpq's default";
    // For this call 0 means that nothing was sent, so no result is waiting and the next call
    // returns null at once.
    EXPECT_EQ(pq::send_query(conn, "select 1"), 0);
    EXPECT_EQ(pq::get_result(conn), nullptr);
    pq::finish(conn);

    // libpq's answers for a missing result, as the database code meets them.
    EXPECT_EQ(pq::result_status(nullptr), PGRES_FATAL_ERROR);
    EXPECT_EQ(pq::ntuples(nullptr), 0);
    EXPECT_STREQ(pq::result_error_message(nullptr), "");
    pq::clear(nullptr);
}
