// Result printing: table rows, JSON documents, cell sanitising, and the
// completion of raw responses into rows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "client_trace.hpp"
#include "commands/output_support.hpp"
#include "output/output.hpp"
#include "output/redact.hpp"

namespace {

using cli::JsonValue;
using cli::OutputMode;
using cli::commands::output_support::find_key_value;
using cli::commands::output_support::print_response_table;
using cli::output::print_payload;
using cli::output::Rows;
using cli::output::redact::sanitize_table_value;

// Runs `print` with standard output captured. Colour stays off: the test
// binary's standard output is not a console.
template <class F>
std::string captured(F&& print) {
    // GetCapturedStdout both ends the capture and returns the text, so the status is checked only
    // after standard output is restored. EXPECT is used because the ASSERT macros need a function
    // that returns void.
    testing::internal::CaptureStdout();
    auto status = print();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status.ok());
    return out;
}

// "path" occurs twice, at the top level and inside "response", so a removal that reached too deep
// would show. The empty array and object pin how empty containers are printed.
JsonValue sample_payload() {
    return JsonValue::parse(R"({"path":"/apps/get","response":{"app_id":"a1","path":"/nested","tags":[],"meta":{}}})");
}

// ------------------------------------------------------------ print_payload

TEST(PrintPayload, JsonModesDropOnlyTheTopLevelPath) {
    const JsonValue payload = sample_payload();
    // The row says "x" and the payload "a1". Seeing "a1" proves that JSON output comes from the
    // payload and ignores the rows. Keys come out sorted, so "meta" precedes "path" although it
    // was written last.
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Json, {{"app_id", "x"}}, payload); }),
              "{\n"
              "  \"response\": {\n"
              "    \"app_id\": \"a1\",\n"
              "    \"meta\": {},\n"
              "    \"path\": \"/nested\",\n"
              "    \"tags\": []\n"
              "  }\n"
              "}\n");
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Jsonl, {{"app_id", "x"}}, payload); }),
              "{\"response\":{\"app_id\":\"a1\",\"meta\":{},\"path\":\"/nested\",\"tags\":[]}}\n");
    // The caller's value is left alone.
    EXPECT_TRUE(payload.contains("path"));
}

TEST(PrintPayload, JsonModesPrintNonObjectsUnchanged) {
    // The word "path" as an array element, and as a key of an object inside the array, must both
    // survive: only a member of a top-level object is dropped.
    const JsonValue array = JsonValue::parse(R"(["path",{"path":1}])");
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Jsonl, {}, array); }), "[\"path\",{\"path\":1}]\n");
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Json, {}, JsonValue("path")); }), "\"path\"\n");
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Json, {}, JsonValue::object()); }), "{}\n");
}

TEST(PrintPayload, InvalidUtf8InAStringIsReplacedNotFatal) {
    // The literal is split because a hex escape takes as many hex digits as follow; "\xffb" would
    // be read as one escape. The lone 0xFF is not valid UTF-8 and comes out as U+FFFD, bytes EF BF
    // BD.
    const JsonValue payload = {{"msg", std::string("a\xff" "b")}};
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Jsonl, {}, payload); }),
              "{\"msg\":\"a\xEF\xBF\xBD" "b\"}\n");
}

TEST(PrintPayload, TableSanitisesCellsKeepsOrderAndDuplicates) {
    // Rows are a sequence, not a map: both "app_id" entries print, in the places they were given.
    // Blanks around the timestamp go because its value is rewritten, while those in "note" stay.
    const Rows rows = {
        {"app_id", "a1"},
        {"access_token", "eyJ.secret"},
        {"created_at", " 2024-03-05T07:08:09.5Z "},
        {"app_id", "a2"},
        {"note", "  spaced  "},
        {"status", "failed"},
        {"level", "error"},
    };
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Table, rows, sample_payload()); }),
              "app_id: a1\n"
              "access_token: [REDACTED]\n"
              "created_at: 05/03/2024 07:08:09 UTC\n"
              "app_id: a2\n"
              "note:   spaced  \n"
              "status: failed\n"
              "level: error\n");
}

TEST(PrintPayload, TableCleansPlatformTextJsonModesPrintItAsReceived) {
    // Traced through the table rules: ESC[2J goes as a whole sequence, but ESC followed by "]"
    // loses just the ESC, so "]0;title" stays as harmless text. BEL, CR, LF and U+009B (C2 9B)
    // vanish and the tab is kept, which leaves "dep-1]0;title", a tab and "x".
    const std::string raw = "dep\x1b[2J-1\x1b]0;title\x07\r\n\xC2\x9B\tx";
    const Rows rows = {
        {"deployment_id", raw},
        // Cleaned before the timestamp and status rules look at the value.
        {"created_at", "2024-03-05T07:08:09Z\x1b[0m"},
        {"state", "\x1b[31mfailed"},
        {"name", "Caf\xC3\xA9 \xE2\x80\x8B"},
        // Right-to-left overrides and isolates would reorder what follows.
        {"email", "\xE2\x80\xAEmoc.example@eve\xE2\x81\xA6"},
        // A label made of what a file held is cleaned like a value.
        {"team\x1b[8m\n\xE2\x80\xAE", "x"},
    };
    // Not every invisible character is removed: the zero-width space (E2 80 8B) in "name" stays,
    // while U+202E and U+2066 in "email" go. The cleaned "created_at" then has the timestamp shape
    // and is rewritten.
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Table, rows, JsonValue::object()); }),
              "deployment_id: dep-1]0;title\tx\n"
              "created_at: 05/03/2024 07:08:09 UTC\n"
              "state: failed\n"
              "name: Caf\xC3\xA9 \xE2\x80\x8B\n"
              "email: moc.example@eve\n"
              "team: x\n");
    const JsonValue payload = {{"deployment_id", raw}};
    // In JSON the control bytes below 0x20 are escaped rather than dropped, so a reader can
    // recover the exact value. U+009B needs no escape in JSON and passes through as its two bytes.
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Jsonl, rows, payload); }),
              "{\"deployment_id\":\"dep\\u001b[2J-1\\u001b]0;title\\u0007\\r\\n\xC2\x9B\\tx\"}\n");
}

TEST(PrintPayload, TableWithoutRowsPrintsNothing) {
    // The non-empty payload is no fallback for missing rows. The "Done" line belongs to
    // print_response_table, not to this function.
    EXPECT_EQ(captured([&] { return print_payload(OutputMode::Table, {}, sample_payload()); }), "");
}

// ------------------------------------------------------------ sanitize_table_value

TEST(SanitizeTableValue, SecretLikeKeysAreRedactedWhateverTheValue) {
    // Matching ignores case and takes in more than whole names: "refresh_token" matches by its
    // ending, "password_hint" by its beginning and "proxy-authorization-header" by its middle.
    for (const char* key : {"token", "Access_Token", "refresh_token", "_token", "secret", "SECRET_VALUE",
                            "client_secret", "DB_PASSWORD", "password_hint", "api_key", "stripe_api_key",
                            "private_key", "ssh_private_key", "Authorization", "proxy-authorization-header"}) {
        EXPECT_EQ(sanitize_table_value(key, "v"), "[REDACTED]") << key;
        // An empty value is masked as well, so the table does not reveal whether a secret is set.
        EXPECT_EQ(sanitize_table_value(key, ""), "[REDACTED]") << key;
    }
    // Near misses that must stay readable. Loosening a rule to a plain substring test for "token",
    // "secret" or "api_key" would redact some of these.
    for (const char* key : {"token_count", "tokens", "secretary", "secret_key", "api_keys", "private_keys",
                            "secrets", "tokenized"}) {
        EXPECT_EQ(sanitize_table_value(key, "v"), "v") << key;
    }
}

TEST(SanitizeTableValue, TimestampRewrite) {
    struct Case {
        const char* key;
        const char* value;
        const char* shown;
    };
    // The rewrite moves pieces by position: year-month-day becomes day/month/year, the fraction is
    // cut and "UTC" replaces the "Z". "20240-3-05" has the same ten characters as a good date, so
    // checking the total length would not be enough; the length of the parts matters too. The last
    // two rows show that "_at" needs its underscore.
    const Case cases[] = {
        {"created_at", "2024-03-05T07:08:09Z", "05/03/2024 07:08:09 UTC"},
        {"Updated_At", "\t 2024-03-05T07:08:09Z \n", "05/03/2024 07:08:09 UTC"},
        {"_at", "2024-03-05T07:08:09.123456Z", "05/03/2024 07:08:09 UTC"},
        {"start_time", "2024-12-31T23:59:59Z", "31/12/2024 23:59:59 UTC"},
        {"LastTimestampSeen", "2024-03-05T07:08:09Z", "05/03/2024 07:08:09 UTC"},
        // Shape only: digits, ranges and colons are not checked.
        {"created_at", "abcd-ef-ghTxx:yy:zzZ", "gh/ef/abcd xx:yy:zz UTC"},
        // Not the shape: left exactly as given, blanks included.
        {"created_at", " 2024-03-05 07:08:09Z ", " 2024-03-05 07:08:09Z "},
        {"created_at", "2024-3-5T07:08:09Z", "2024-3-5T07:08:09Z"},
        {"created_at", "2024-03-05T07:08:09+00:00", "2024-03-05T07:08:09+00:00"},
        {"created_at", "2024-03-05T7:08:09Z", "2024-03-05T7:08:09Z"},
        {"created_at", "2024-03-05T07:08:09", "2024-03-05T07:08:09"},
        {"created_at", "2024-03-0-5T07:08:09Z", "2024-03-0-5T07:08:09Z"},
        {"created_at", "20240-3-05T07:08:09Z", "20240-3-05T07:08:09Z"},
        {"created_at", "", ""},
        {"created_at", "Z", "Z"},
        // Not a timestamp key.
        {"created", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
        {"at", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
    };
    // The value is part of the failure message because many rows share the key "created_at".
    for (const Case& c : cases) EXPECT_EQ(sanitize_table_value(c.key, c.value), c.shown) << c.key << " " << c.value;
}

TEST(SanitizeTableValue, RedactionWinsOverTimestamp) {
    EXPECT_EQ(sanitize_table_value("token_issued_at_token", "2024-03-05T07:08:09Z"), "[REDACTED]");
    // This key meets both rules, with "password" in it and "_at" at its end, so the result depends
    // on redaction being decided first.
    EXPECT_EQ(sanitize_table_value("password_changed_at", "2024-03-05T07:08:09Z"), "[REDACTED]");
}

// ------------------------------------------------------------ find_key_value

TEST(FindKeyValue, ScalarsAndTheirText) {
    // "big" is 2^64 - 1, which fits neither a signed 64-bit integer nor, exactly, a double; its
    // digits survive only if it is handled as unsigned.
    const JsonValue v = JsonValue::parse(
        R"({"s":"text","t":true,"f":false,"i":42,"neg":-7,"big":18446744073709551615,"fl":1.5,"n":null})");
    EXPECT_EQ(find_key_value(v, "s"), "text");
    EXPECT_EQ(find_key_value(v, "t"), "true");
    EXPECT_EQ(find_key_value(v, "f"), "false");
    EXPECT_EQ(find_key_value(v, "i"), "42");
    EXPECT_EQ(find_key_value(v, "neg"), "-7");
    EXPECT_EQ(find_key_value(v, "big"), "18446744073709551615");
    EXPECT_EQ(find_key_value(v, "fl"), "1.5");
    // A null counts as no value, so callers cannot tell it from a missing key.
    EXPECT_EQ(find_key_value(v, "n"), std::nullopt);
    EXPECT_EQ(find_key_value(v, "missing"), std::nullopt);
    // The key is compared with member names, never with string values, so a bare string equal to
    // the key finds nothing.
    EXPECT_EQ(find_key_value(JsonValue("name"), "name"), std::nullopt);
}

TEST(FindKeyValue, DepthFirstInSortedKeyOrder) {
    // b is written first, but a sorts first and is searched first.
    const JsonValue v = JsonValue::parse(R"({"outer":{"b":{"name":"from-b"},"a":{"x":{"name":"from-a"}}}})");
    EXPECT_EQ(find_key_value(v, "name"), "from-a");
    // A non-scalar member under the key itself is searched like any other.
    const JsonValue nested = JsonValue::parse(R"({"a":{"status":"inner-a"},"status":{"status":"deep"}})");
    // The outer "status" is an object and so no answer itself. The search goes into the children
    // in key order, and "a" comes before "status", so "inner-a" is met before "deep".
    EXPECT_EQ(find_key_value(nested, "status"), "inner-a");
    const JsonValue null_first = JsonValue::parse(R"({"name":null,"z":[{"name":"later"}]})");
    // A null under the key does not end the search; it continues into the array under "z".
    EXPECT_EQ(find_key_value(null_first, "name"), "later");
    // A scalar at a level wins over deeper ones found earlier in key order.
    const JsonValue shallow = JsonValue::parse(R"({"a":{"name":"deep"},"name":"top"})");
    EXPECT_EQ(find_key_value(shallow, "name"), "top");
}

TEST(FindKeyValue, ArraysAreSearchedOnlyInTheirFirstFiveElements) {
    JsonValue items = JsonValue::array();
    for (int i = 0; i < 10; ++i) items.push_back(JsonValue::object());
    // Index 5 is the sixth element, just past the limit. The entry at index 4, added below, is the
    // last one that is still looked at.
    items[5]["app_id"] = "sixth";
    EXPECT_EQ(find_key_value(JsonValue{{"items", items}}, "app_id"), std::nullopt);
    items[4]["app_id"] = "fifth";
    EXPECT_EQ(find_key_value(JsonValue{{"items", items}}, "app_id"), "fifth");
    // Nested arrays each get their own five.
    const JsonValue deep = JsonValue::parse(R"([[0,1,2,3,4,{"k":"no"}],1,2,3,[{"k":"yes"}]])");
    // "no" sits at index 5 of the inner array and is out of reach. "yes" is in the array at index
    // 4 of the outer one, and the count starts afresh inside it.
    EXPECT_EQ(find_key_value(deep, "k"), "yes");
}

TEST(FindKeyValue, VeryDeepNestingIsSearched) {
    JsonValue v = JsonValue{{"name", "bottom"}};
    // Each pass wraps the previous value in one more object, which puts "name" under 200 levels. A
    // small depth limit in the search would make this return nothing.
    for (int i = 0; i < 200; ++i) v = JsonValue{{"level", v}};
    EXPECT_EQ(find_key_value(v, "name"), "bottom");
}

// ------------------------------------------------------------ print_response_table

struct ResponseTableCase {
    const char* title;
    // The caller's own rows, which go ahead of anything taken from the response.
    Rows rows;
    const char* response;
    // The caller's word for the status, used when neither a row nor the response supplies one;
    // nullopt means there is none.
    std::optional<std::string> status;
    const char* printed;
};

// The table is built in steps: the caller's rows without the empty ones, then counts of top-level
// arrays, then well-known keys looked up in the response. A key that already has a row is not
// added again, and "✓ Done" is printed when no row results. Counting and searching differ in
// reach: with ten items the count says 10, yet an "app_id" in the sixth is not found.
TEST(PrintResponseTable, TableCompletesRows) {
    const ResponseTableCase cases[] = {
        {"nothing to show prints done", {}, R"({"other":1,"list":[1,2]})", std::nullopt, "✓ Done\n"},
        {"non-object response prints done", {}, R"("ok")", std::nullopt, "✓ Done\n"},
        {"empty caller row is dropped and refilled from the response",
         {{"name", ""}, {"app_id", "mine"}},
         R"({"app_id":"theirs","name":"web"})",
         std::nullopt,
         "app_id: mine\nname: web\n"},
        {"response status wins over the caller's word",
         {},
         R"({"data":{"status":"active"}})",
         std::string("revoked"),
         "status: active\n"},
        {"caller's word fills a missing status", {}, R"({"ok":true})", std::string("revoked"), "status: revoked\n"},
        {"caller's status row wins over both",
         {{"status", "mine"}},
         R"({"status":"active"})",
         std::string("revoked"),
         "status: mine\n"},
        {"counts of top-level arrays in table order, then well-known keys in table order",
         {},
         R"({"devices":[],"keys":[1],"sessions":[1,2],"events":[1,2,3],"items":[{"user_id":"u1","app_id":"a1"}]})",
         std::nullopt,
         "items_count: 1\nevents_count: 3\nsessions_count: 2\nkeys_count: 1\ndevices_count: 0\n"
         "app_id: a1\nuser_id: u1\n"},
        {"a caller's count row is not repeated",
         {{"items_count", "99"}},
         R"({"items":[1,2]})",
         std::nullopt,
         "items_count: 99\n"},
        {"nested arrays are not counted", {}, R"({"data":{"items":[1,2]}})", std::nullopt, "✓ Done\n"},
        {"sixth list element is never searched",
         {},
         R"({"items":[{},{},{},{},{},{"app_id":"a6"},{},{},{},{}]})",
         std::nullopt,
         "items_count: 10\n"},
        {"found values are sanitised",
         {},
         R"({"secret_value":"hunter2","secret_key":"DB_URL","created_at":"2024-03-05T07:08:09Z","version_no":3})",
         std::nullopt,
         "created_at: 05/03/2024 07:08:09 UTC\nversion_no: 3\nsecret_key: DB_URL\nsecret_value: [REDACTED]\n"},
    };
    // The payload differs from the responses so that a table built from the wrong argument would
    // fail the comparison.
    const JsonValue payload = JsonValue{{"path", "/x"}, {"response", "never printed"}};
    for (const auto& c : cases) {
        const JsonValue response = JsonValue::parse(c.response);
        EXPECT_EQ(captured([&] { return print_response_table(OutputMode::Table, payload, response, c.rows, c.status); }),
                  c.printed)
            << c.title;
    }
}

TEST(PrintResponseTable, JsonModesPrintTheResponseBodyAlone) {
    const JsonValue payload = JsonValue{{"path", "/x"}, {"response", "payload"}};
    const JsonValue response = JsonValue::parse(R"({"path":"/gone","status":"active","items":[1]})");
    const Rows rows = {{"app_id", "row-value"}};
    // Rows, status word and payload each carry a value that is absent from the expected text,
    // which shows that just the response is printed, less its top-level "path".
    EXPECT_EQ(captured([&] {
                  return print_response_table(OutputMode::Jsonl, payload, response, rows, std::string("word"));
              }),
              "{\"items\":[1],\"status\":\"active\"}\n");
    EXPECT_EQ(captured([&] {
                  return print_response_table(OutputMode::Json, payload, response, rows, std::string("word"));
              }),
              "{\n  \"items\": [\n    1\n  ],\n  \"status\": \"active\"\n}\n");
}

// ------------------------------------------------------------ painted output

// The colour switch is decided once per process from the real standard
// output, so painted output is checked in a fresh copy of this test binary
// whose standard output is a pseudo-terminal.
constexpr const char* kPaintChildVar = "OLVY_TEST_PAINT_CHILD";
// The two markers let the parent cut the painted part out of the test framework's own output.
constexpr const char* kBegin = "<<<painted>>>";
constexpr const char* kEnd = "<<<end>>>";

TEST(PaintedTableChild, Print) {
    // An ordinary run of the whole binary also reaches this test. Without the variable it skips,
    // so the markers and colours stay out of the normal log.
    if (!std::getenv(kPaintChildVar)) GTEST_SKIP() << "runs only as the child of PaintedTable";
    // "Status" and "status" hold the same word, but only the lower-case key gets a coloured value,
    // so the status rule is case-sensitive here, unlike redaction.
    const Rows rows = {{"Status", "failed"}, {"status", "failed"}, {"state", "active"}, {"outcome", "pending"},
                       {"level", "warn"},    {"name", "web"}};
    // The markers are written straight to the descriptor, past any stdio buffer. Whatever is
    // printed between them must have reached the descriptor before the end marker, or it falls
    // outside the part the parent compares.
    std::string out = std::string(kBegin);
    ::write(STDOUT_FILENO, out.data(), out.size());
    // A failed ASSERT returns before the end marker is written. The parent then finds no end and
    // reports the child's full output.
    ASSERT_TRUE(print_payload(OutputMode::Table, rows, JsonValue()).ok());
    ASSERT_TRUE(print_response_table(OutputMode::Table, JsonValue(), JsonValue(), {}, std::nullopt).ok());
    // The trace echo on standard error follows the same switch.
    cli::client_trace::TraceOptions{std::nullopt, true}.emit("GET", "u", 1, 200, std::chrono::milliseconds(3),
                                                             "response", std::nullopt);
    out = kEnd;
    ::write(STDOUT_FILENO, out.data(), out.size());
}

// Runs the tests matching `filter` in a new process on a pseudo-terminal and returns the text
// between the markers. Failures come back as text too, so the caller's comparison fails and shows
// the reason.
std::string run_on_console(const char* filter) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
    pid_t pid = ::fork();
    // The child puts both output streams on the terminal, because the trace goes to standard error
    // and is compared in the same text. The colour variables are removed so that the developer's
    // environment cannot change the result. The exec is needed because a mere fork would inherit a
    // colour decision already made.
    if (pid == 0) {
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(master);
        ::close(slave);
        ::unsetenv("NO_COLOR");
        ::unsetenv("CLICOLOR");
        ::setenv(kPaintChildVar, "1", 1);
        // The string must outlive the execl call, which takes a pointer into it. Colour is turned
        // off for the framework's own messages only.
        std::string flag = std::string("--gtest_filter=") + filter;
        ::execl("/proc/self/exe", "unit_tests", flag.c_str(), "--gtest_color=no", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    // The parent's copy of the slave end has to be closed before this loop. While it stayed open
    // the terminal would still have a user, and the read would block after the child's exit
    // instead of failing.
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the child has closed the console
    }
    ::close(master);
    // Waiting comes after the output is drained: a child that filled the terminal's buffer would
    // block in write while the parent waited for it. The exit status is not examined; the markers
    // decide whether the run worked.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    size_t b = all.find(kBegin);
    size_t e = all.find(kEnd);
    if (b == std::string::npos || e == std::string::npos) return "child output: " + all;
    // The length excludes the 13 characters of the begin marker: with b = 100 and e = 150 the text
    // starts at 113 and is 37 long.
    std::string shown = all.substr(b + std::string(kBegin).size(), e - b - std::string(kBegin).size());
    // The console turns line feeds into CR LF.
    std::string plain;
    for (char c : shown)
        if (c != '\r') plain += c;
    return plain;
}

TEST(PaintedTable, LabelsCyanStatusWordsByMeaningTraceDimOnAConsole) {
    // The codes are 36 cyan, 31 red, 32 green, 33 yellow, 2 dim and 0 reset. Each reset comes
    // before the colon or the line end, so no colour runs on into the next text. The "Done" line
    // comes from a null response without rows.
    EXPECT_EQ(run_on_console("PaintedTableChild.Print"),
              "\x1b[36mStatus\x1b[0m: failed\n"
              "\x1b[36mstatus\x1b[0m: \x1b[31mfailed\x1b[0m\n"
              "\x1b[36mstate\x1b[0m: \x1b[32mactive\x1b[0m\n"
              "\x1b[36moutcome\x1b[0m: \x1b[33mpending\x1b[0m\n"
              "\x1b[36mlevel\x1b[0m: \x1b[33mwarn\x1b[0m\n"
              "\x1b[36mname\x1b[0m: web\n"
              "\x1b[32m✓ Done\x1b[0m\n"
              "\x1b[36mtrace\x1b[0m: \x1b[2m{\"attempt\":1,\"details\":null,\"elapsed_ms\":3,\"method\":\"GET\","
              "\"outcome\":\"response\",\"status\":200,\"url\":\"u\"}\x1b[0m\n");
}

}  // namespace
