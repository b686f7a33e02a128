// The per-attempt trace record, its echo and its dump file.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include "client_trace.hpp"
#include "run.hpp"

namespace {

using cli::client_trace::TraceOptions;
using namespace std::chrono_literals;

// Opens and closes the capture in one place, since GoogleTest allows one stderr capture at a time.
// `emit` is a callable that receives the options under test.
std::string captured_stderr(const TraceOptions& trace, auto&& emit) {
    testing::internal::CaptureStderr();
    emit(trace);
    return testing::internal::GetCapturedStderr();
}

// The members come in alphabetical order, and those without a value are written as null instead of
// being left out.
TEST(TraceRecord, ExactlyTheSevenMembersInOrder) {
    // The first field is the dump file, the second the echo to standard error.
    TraceOptions echo{std::nullopt, true};
    std::string err = captured_stderr(echo, [](const TraceOptions& t) {
        // Elapsed time is cut to whole milliseconds, not rounded: 1999999 us gives 1999, and 42 ms
        // + 700 us gives 42.
        t.emit("GET", "http://127.0.0.1:1/v1/me", 2, 503, 1999999us, "response", std::nullopt);
        t.emit("POST", "http://127.0.0.1:1/v1/x", 1, std::nullopt, 42ms + 700us, "error", std::string("refused \"x\""));
    });
    // Plain: the test's standard output is no console, so nothing is painted.
    EXPECT_EQ(err,
              "trace: {\"attempt\":2,\"details\":null,\"elapsed_ms\":1999,\"method\":\"GET\",\"outcome\":\"response\","
              "\"status\":503,\"url\":\"http://127.0.0.1:1/v1/me\"}\n"
              "trace: {\"attempt\":1,\"details\":\"refused \\\"x\\\"\",\"elapsed_ms\":42,\"method\":\"POST\","
              "\"outcome\":\"error\",\"status\":null,\"url\":\"http://127.0.0.1:1/v1/x\"}\n");
}

TEST(TraceDumpFile, AppendsOneLinePerRecordPrivatelyAndSilently) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "trace.jsonl";
    // Earlier content shows that records are appended and the file is not started afresh.
    testsupport::write_file(file, "earlier\n");
    ::chmod(file.c_str(), 0644);
    TraceOptions trace{file, false};
    // With the echo off, the records go to the file alone and standard error stays empty.
    std::string err = captured_stderr(trace, [](const TraceOptions& t) {
        t.emit("GET", "u1", 1, 200, 5ms, "response", std::nullopt);
        t.emit("GET", "u2", 2, 200, 5ms, "response", std::nullopt);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(testsupport::read_file(file),
              "earlier\n"
              "{\"attempt\":1,\"details\":null,\"elapsed_ms\":5,\"method\":\"GET\",\"outcome\":\"response\","
              "\"status\":200,\"url\":\"u1\"}\n"
              "{\"attempt\":2,\"details\":null,\"elapsed_ms\":5,\"method\":\"GET\",\"outcome\":\"response\","
              "\"status\":200,\"url\":\"u2\"}\n");
    EXPECT_EQ(testsupport::file_mode(file), 0644u);  // an existing file keeps its mode

    const auto fresh = dir.path() / "fresh.jsonl";
    // A file that emit has to create gets mode 0600, unlike the existing one above.
    TraceOptions{fresh, false}.emit("GET", "u", 1, 200, 1ms, "response", std::nullopt);
    EXPECT_EQ(testsupport::file_mode(fresh), 0600u);
}

TEST(TraceDumpFile, UnwritableFileIsIgnoredAndEchoStillWorks) {
    testsupport::TempDir dir;
    // The parent folder does not exist, so the file cannot be opened. emit neither creates the
    // folder nor reports the failure.
    TraceOptions trace{dir.path() / "missing" / "trace.jsonl", true};
    std::string err = captured_stderr(trace, [](const TraceOptions& t) {
        t.emit("GET", "u", 1, 200, 1ms, "response", std::nullopt);
    });
    // rfind with position 0 is a prefix test: the record comes first, with no complaint before it.
    EXPECT_EQ(err.rfind("trace: {\"attempt\":1,", 0), 0u) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(TraceOff, WritesNothing) {
    testsupport::TempDir dir;
    // Default options have no dump file and no echo, which turns tracing off.
    TraceOptions trace;
    std::string err = captured_stderr(trace, [](const TraceOptions& t) {
        t.emit("GET", "u", 1, 200, 1ms, "response", std::nullopt);
    });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
