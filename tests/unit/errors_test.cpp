// The error envelope, HttpError display and the exit-code policy.
#include <gtest/gtest.h>

#include "client_error.hpp"
#include "exit_codes.hpp"

namespace {

using cli::CliError;
using cli::client_error::parse_response;

// Turns a status and a raw body into the CliError that the tests below take apart. parse_response
// gives a JSON value for a success and an error otherwise; the error's display, debug text,
// context chain and exit code are then compared with fixed texts and numbers. EXPECT is used
// because ASSERT cannot stand in a function that returns a value. The exit-code table calls this
// while gtest builds its parameters, before a test body runs.
CliError http(std::uint16_t status, const std::string& body) {
    auto r = parse_response(status, body);
    EXPECT_FALSE(r);
    return std::move(r).error();
}

// A body that parses as JSON comes back as that value; other text comes back as a JSON string
// holding it. An empty body is no JSON document, so it becomes the empty string and not null, with
// 200 and 204 alike.
TEST(ParseResponse, SuccessBodies) {
    EXPECT_EQ(*parse_response(200, "{\"a\":1}"), (cli::JsonValue{{"a", 1}}));
    EXPECT_EQ(*parse_response(200, ""), cli::JsonValue(""));
    EXPECT_EQ(*parse_response(204, ""), cli::JsonValue(""));
    EXPECT_EQ(*parse_response(201, "plain text"), cli::JsonValue("plain text"));
    // Bytes that are not UTF-8 become U+FFFD before they are JSON.
    EXPECT_EQ(*parse_response(200, "a\xff"), cli::JsonValue("a\xEF\xBF\xBD"));
}

TEST(ParseResponse, NestingBeyondTheLimitStaysText) {
    // The argument is the depth: nested(2) gives "[[]]", a text of twice as many characters.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const int limit = cli::client_error::kMaxJsonDepth;
    EXPECT_TRUE(parse_response(200, nested(limit))->is_array());
    // Brackets inside strings do not count.
    const std::string quoted = "[\"" + std::string(1000, '[') + "\\\"\"]";
    // The one string in this text holds 1000 opening brackets and an escaped quote, so the real
    // depth is one level.
    EXPECT_TRUE(parse_response(200, quoted)->is_array());
    // One level more is no error: the success stays a success, with the whole body kept as a
    // string.
    EXPECT_EQ(*parse_response(200, nested(limit + 1)), cli::JsonValue(nested(limit + 1)));

    // Deep enough to exhaust the stack if it were copied or printed as JSON.
    const std::string hostile = nested(1000000);
    CliError e = http(500, hostile);
    ASSERT_NE(e.http_error(), nullptr);
    EXPECT_TRUE(e.http_error()->body.is_string());
    // rfind with position 0 can match only at the start, so this is a prefix check that does not
    // search the two million characters of the body. The quote before the brackets shows that the
    // body is printed as a JSON string.
    EXPECT_EQ(e.message().rfind("request failed (status 500): \"[[[", 0), 0u);
}

struct DisplayCase {
    std::uint16_t status;
    std::string body;
    std::string display;
};

class HttpErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(HttpErrorDisplay, Text) {
    CliError e = http(GetParam().status, GetParam().body);
    ASSERT_NE(e.http_error(), nullptr);
    EXPECT_EQ(e.http_error()->status, GetParam().status);
    EXPECT_EQ(e.chain(), GetParam().display);
}

// With an envelope the text gives the mapped message, then status, service and code, then the
// envelope's message; absent parts read "unknown" and "request failed". Without one the body
// follows as JSON, which is why plain text stands in quotes. An empty object counts as no
// envelope, as the 504 row shows.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, HttpErrorDisplay,
    ::testing::Values(
        DisplayCase{500, "Bad Gateway", "request failed (status 500): \"Bad Gateway\""},
        DisplayCase{404, R"({"error":{"code":"app_not_found","message":"no such app"}})",
                    "not found: verify identifier and active profile context (status 404, service unknown, code "
                    "app_not_found): no such app"},
        DisplayCase{401, R"({"source":"gateway","error_message":"expired"})",
                    "unauthorized: run `olvy auth login` (status 401, service gateway, code unknown): expired"},
        // A top-level field wins; the "error" member is then ignored.
        DisplayCase{409, R"({"service":"apps","error":{"code":"x","message":"y"}})",
                    "conflict: resource state prevents this operation (status 409, service apps, code unknown): "
                    "request failed"},
        // A present key with a non-string value hides the second key.
        DisplayCase{403, R"({"service":null,"source":"s","code":"c"})",
                    "forbidden: verify workspace id (`--workspace` or `workspace` in olvy.toml) and RBAC permissions "
                    "(status 403, service unknown, code c): request failed"},
        DisplayCase{429, "[1,2]", "rate limited: retry later (status 429): [1,2]"},
        DisplayCase{503, "7", "dependency unavailable: gateway or upstream service is currently unavailable (status 503): 7"},
        DisplayCase{502, "", "request failed (status 502): \"\""},
        DisplayCase{504, "{}", "request failed (status 504): {}"}));

TEST(HttpErrorDebug, NamesTypeAndFields) {
    CliError e = http(404, R"({"code":"c"})");
    // Unlike the display, the debug form shows absent envelope fields as None rather than filling
    // in "unknown", and adds the body as compact JSON.
    EXPECT_EQ(e.http_error()->debug(),
              "HttpError { status: 404, mapped_message: \"not found: verify identifier and active profile context\", "
              "envelope: Some(ErrorEnvelope { service: None, code: Some(\"c\"), message: None }), body: {\"code\":\"c\"} }");
}

struct ExitCase {
    CliError error;
    int code;
};

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodes, Policy) { EXPECT_EQ(cli::exit_code_for_error(GetParam().error), GetParam().code); }

// Four statuses have a code of their own, the retryable ones share 14, and the remaining ones here
// give 1. Code 2 needs two things at once: an error made by CliError::usage and an outermost
// message with one of the known wordings. Either one alone gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodes,
    ::testing::Values(
        ExitCase{http(401, ""), 10}, ExitCase{http(403, ""), 11}, ExitCase{http(404, ""), 12},
        ExitCase{http(409, ""), 13}, ExitCase{http(408, ""), 14}, ExitCase{http(429, ""), 14},
        ExitCase{http(502, ""), 14}, ExitCase{http(503, ""), 14}, ExitCase{http(504, ""), 14},
        ExitCase{http(400, ""), 1}, ExitCase{http(422, ""), 1}, ExitCase{http(500, ""), 1}, ExitCase{http(501, ""), 1},
        // Context layers never hide the status, and it wins over usage texts.
        ExitCase{http(404, "").context("inner").context("outer"), 12},
        ExitCase{http(404, "").context("x is required; provide --x"), 12},
        ExitCase{CliError::usage("secrets purge-deleted requires confirmation: rerun with --yes"), 2},
        ExitCase{CliError::usage("app id is required; provide --app-id"), 2},
        ExitCase{CliError::usage("provide --workspace-id or --app-id to scope the query"), 2},
        // Only the outermost message counts for the usage texts.
        ExitCase{CliError::usage("routes delete requires confirmation: rerun with --yes").context("failed"), 1},
        ExitCase{CliError::usage("is required; provide --x"), 1},  // needs the leading blank
        // The same texts in words the run did not write as a usage error
        // (the platform's, passed on in a plain message) are a plain failure.
        ExitCase{CliError("forbidden (status 403): role is required; provide a grant\nrequired permission: x"), 1},
        ExitCase{CliError("deployment failed: apps requires confirmation: rerun with --yes"), 1},
        ExitCase{CliError("provide --workspace-id or --app-id"), 1},
        ExitCase{CliError("inner").context("x is required; provide --x"), 1},
        ExitCase{CliError("authorization required: run `olvy auth login`"), 1}));

TEST(CliErrorChain, OutermostFirst) {
    // Each context call puts its text in front, so the last one added, "a", becomes the message.
    // The HTTP text stays innermost, which makes three messages joined by ": ".
    CliError e = http(404, "{}").context("b").context("a");
    EXPECT_EQ(e.message(), "a");
    EXPECT_EQ(e.chain(), "a: b: not found: verify identifier and active profile context (status 404): {}");
    EXPECT_EQ(e.messages().size(), 3u);
}

}  // namespace
