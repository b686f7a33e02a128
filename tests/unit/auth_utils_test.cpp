/*
 * Checks the token helpers on plain values, with no server and no configuration file. Tables of
 * tokens go through claim decoding, and the same claims then drive the times and scopes written
 * into a ProfileConfig. Separate tables pin how a token is taken from a response body, when an
 * expiry counts as near, and which characters a token may hold. Unusable claims give empty
 * results, while a missing response token or a forbidden character gives an error whose text is
 * compared in full.
 */
#include "commands/auth_utils.hpp"

#include <gtest/gtest.h>

#include "sys/base64.hpp"

namespace au = cli::commands::auth_utils;
using cli::JsonValue;
using cli::config::ProfileConfig;
using Scopes = std::optional<std::vector<std::string>>;

namespace {

// Wraps any bytes as the middle segment of a three-part token. The outer segments are fixed, so
// only the payload differs between cases, and it may be invalid JSON or invalid UTF-8 on purpose.
std::string jwt_with_payload(const std::string& payload) {
    return "eyJhbGciOiJIUzI1NiJ9." + cli::sys::base64::encode_url(payload) + ".c2ln";
}

}  // namespace

// Two segments are enough and further ones are ignored. Valid JSON of another type comes back as
// it is, an array or 42 for example, so callers cannot count on an object.
TEST(DecodeJwtClaims, ReadsTheSecondSegmentOrGivesAnEmptyObject) {
    const std::string obj = R"({"sub":"u1","exp":5})";
    const std::string enc = cli::sys::base64::encode_url(obj);
    struct Case {
        const char* name;
        std::string token;
        JsonValue want;
    };
    // The encoding is strict: padding, "+" from the ordinary base64 alphabet and leftover bits
    // after the last full byte each give an empty object. The payload of 100000 nested brackets
    // must end the same way and not exhaust the stack.
    const Case cases[] = {
        {"three segments", "h." + enc + ".s", JsonValue::parse(obj)},
        {"only one dot", "h." + enc, JsonValue::parse(obj)},
        {"more than three", "h." + enc + ".s.t", JsonValue::parse(obj)},
        {"empty header", "." + enc + ".", JsonValue::parse(obj)},
        {"no dot at all", enc, JsonValue::object()},
        {"empty token", "", JsonValue::object()},
        {"empty payload", "h..s", JsonValue::object()},
        {"padded payload", "h.eyJhIjoxfQ==.s", JsonValue::object()},
        {"plus sign", "h.e+J9.s", JsonValue::object()},
        {"trailing bits", "h.eyJhIjoxfR.s", JsonValue::object()},
        {"not JSON", jwt_with_payload("hello"), JsonValue::object()},
        {"invalid UTF-8 inside JSON", jwt_with_payload("{\"a\":\"\xff\"}"), JsonValue::object()},
        {"trailing garbage", jwt_with_payload("{} x"), JsonValue::object()},
        {"array payload", jwt_with_payload("[1,\"x\"]"), JsonValue::parse("[1,\"x\"]")},
        {"number payload", jwt_with_payload("42"), JsonValue(42)},
        {"nested beyond the limit", jwt_with_payload(std::string(100000, '[') + std::string(100000, ']')),
         JsonValue::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(au::decode_jwt_claims(c.token), c.want);
    }
}

// Words in "scope" win. If it is blank or not a string, the strings in the "scopes" array are
// used, so ["a","b",3,null] gives a and b. An empty array gives a present but empty list, and
// anything other than an array gives none.
TEST(StoreTokenMetadata, AccessClaims) {
    struct Case {
        const char* name;
        std::string token;
        // Only JSON integers that fit a signed 64-bit value count. 100.0, 1e3, "200" and
        // 9223372036854775808 all leave the field empty, while -5 is kept.
        std::optional<std::int64_t> iat, exp;
        Scopes scopes;
    };
    const Case cases[] = {
        {"integers and scope words", jwt_with_payload(R"({"iat":100,"exp":200,"scope":"read  write"})"), 100, 200,
         Scopes{{"read", "write"}}},
        {"unicode white space splits scope",
         jwt_with_payload("{\"scope\":\"\xc2\xa0read\xe2\x80\x83write\xe3\x80\x80\\t\\nadmin \"}"), std::nullopt,
         std::nullopt, Scopes{{"read", "write", "admin"}}},
        {"blank scope falls back to scopes strings",
         jwt_with_payload(R"({"scope":"   ","scopes":["a","b",3,null]})"), std::nullopt, std::nullopt,
         Scopes{{"a", "b"}}},
        {"non-string scope, empty scopes array", jwt_with_payload(R"({"scope":5,"scopes":[]})"), std::nullopt,
         std::nullopt, Scopes{std::vector<std::string>{}}},
        {"scopes not an array", jwt_with_payload(R"({"scopes":"read write"})"), std::nullopt, std::nullopt,
         std::nullopt},
        {"fraction and string times cleared", jwt_with_payload(R"({"iat":1.5,"exp":"200"})"), std::nullopt,
         std::nullopt, std::nullopt},
        {"integral float cleared", jwt_with_payload(R"({"iat":100.0,"exp":true})"), std::nullopt, std::nullopt,
         std::nullopt},
        {"negative and largest signed", jwt_with_payload(R"({"iat":-5,"exp":9223372036854775807})"), -5,
         INT64_MAX, std::nullopt},
        {"beyond signed range cleared", jwt_with_payload(R"({"iat":9223372036854775808,"exp":1e3})"),
         std::nullopt, std::nullopt, std::nullopt},
        {"claims not an object", jwt_with_payload(R"([{"iat":1}])"), std::nullopt, std::nullopt, std::nullopt},
        {"token without a dot", "opaque-token", std::nullopt, std::nullopt, std::nullopt},
        {"padded payload", "h.eyJpYXQiOjEyfQ==.s", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every access field starts with an old value, so an empty field afterwards shows that it
        // was cleared and not merely skipped.
        ProfileConfig p;
        p.access_token = "stored-access";
        p.access_token_issued_at = 1;
        p.access_token_expires_at = 2;
        p.access_token_scopes = std::vector<std::string>{"old"};
        p.access_token_source = "file";
        au::store_token_metadata(p, c.token, std::nullopt, "browser");
        EXPECT_EQ(p.access_token_issued_at, c.iat);
        EXPECT_EQ(p.access_token_expires_at, c.exp);
        EXPECT_EQ(p.access_token_scopes, c.scopes);
        EXPECT_EQ(p.access_token_source, "browser");
        // Only the data about the token is written. Storing the token itself is left to the
        // caller.
        EXPECT_EQ(p.access_token, "stored-access");
    }
}

TEST(StoreTokenMetadata, RefreshFieldsChangeOnlyWithARefreshToken) {
    ProfileConfig before;
    before.refresh_token = "stored-refresh";
    before.refresh_token_issued_at = 11;
    before.refresh_token_expires_at = 22;
    before.refresh_token_source = "browser";
    const std::string access = jwt_with_payload(R"({"iat":1,"exp":2})");

    // Without a refresh token the three refresh fields keep 11, 22 and "browser", although the
    // access expiry moves to 2 in the same call.
    ProfileConfig untouched = before;
    au::store_token_metadata(untouched, access, std::nullopt, "refresh");
    EXPECT_EQ(untouched.refresh_token_issued_at, 11);
    EXPECT_EQ(untouched.refresh_token_expires_at, 22);
    EXPECT_EQ(untouched.refresh_token_source, "browser");
    EXPECT_EQ(untouched.access_token_expires_at, 2);

    ProfileConfig with_claims = before;
    au::store_token_metadata(with_claims, access, jwt_with_payload(R"({"iat":300,"exp":400})"), "refresh");
    EXPECT_EQ(with_claims.refresh_token_issued_at, 300);
    EXPECT_EQ(with_claims.refresh_token_expires_at, 400);
    EXPECT_EQ(with_claims.refresh_token_source, "refresh");
    EXPECT_EQ(with_claims.refresh_token, "stored-refresh");

    // A token without a dot has no claims, so the old times go, yet the source is still updated
    // because a new token did arrive.
    ProfileConfig opaque = before;
    au::store_token_metadata(opaque, access, std::string("opaque"), "refresh");
    EXPECT_EQ(opaque.refresh_token_issued_at, std::nullopt);
    EXPECT_EQ(opaque.refresh_token_expires_at, std::nullopt);
    EXPECT_EQ(opaque.refresh_token_source, "refresh");
}

// A string is returned untouched, blanks and "" included. Null, a number, another key and a body
// that is not an object all end in the same error.
TEST(ExtractToken, StringMemberOrMissing) {
    struct Case {
        const char* body;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"access_token":"abc","other":1})", "abc"},
        {R"({"access_token":""})", ""},
        {R"({"access_token":"  spaced  "})", "  spaced  "},
        {R"({"access_token":null})", std::nullopt},
        {R"({"access_token":42})", std::nullopt},
        {R"({"token":"abc"})", std::nullopt},
        {R"(["access_token"])", std::nullopt},
        {R"("access_token")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = au::extract_token(JsonValue::parse(c.body), "access_token");
        if (c.want) {
            // ASSERT leaves the test function, so a failed result is never dereferenced below.
            ASSERT_TRUE(got.ok()) << got.error().chain();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().chain(), "response missing `access_token`");
        }
    }
}

// A refresh is due when the expiry is at most now + 30: 30 seconds ahead is due, 31 is not, and no
// expiry is never due. INT64_MIN is in the table because subtracting now from it would overflow.
TEST(NeedsRefresh, ThirtySecondWindowWithSignedComparison) {
    const std::int64_t now = 1'700'000'000;
    struct Case {
        std::optional<std::int64_t> expires_at;
        bool want;
    };
    const Case cases[] = {
        {std::nullopt, false}, {now + 31, false},  {now + 30, true},     {now + 29, true},
        {now, true},           {now - 3600, true}, {INT64_MIN, true},    {-1, true},
        {INT64_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_at ? std::to_string(*c.expires_at) : "none");
        EXPECT_EQ(au::needs_refresh(c.expires_at, now), c.want);
    }
    // A clock before 1970 reads as 0.
    EXPECT_TRUE(au::needs_refresh(30, 0));
    // With the clock at 0 the limit is 30 itself, so 31 is still outside the window.
    EXPECT_FALSE(au::needs_refresh(31, 0));
}

// The rule covers characters and not single bytes: é passes, while the two-byte C1 control and the
// no-break space are refused. An empty token passes too.
TEST(CheckToken, RefusesWhatCannotGoOutAsABearerToken) {
    struct Case {
        const char* name;
        std::string token;
        bool sendable;
    };
    // The NUL case gives its length, since a plain literal would end at the zero byte. The
    // no-break space literal is cut in two because "def" would otherwise be read as more hex
    // digits.
    const Case cases[] = {
        {"a signed token", jwt_with_payload(R"({"sub":"u1"})"), true},
        {"empty", "", true},
        {"punctuation and text beyond ASCII", "a-b_c.d~e+f/g=h\xC3\xA9", true},
        {"space inside", "abc def", false},
        {"space at the end", "abc ", false},
        {"tab", "abc\tdef", false},
        {"line feed", "abc\n", false},
        {"carriage return", "abc\rX-Evil: 1", false},
        {"NUL", std::string("abc\0def", 7), false},
        {"escape", "abc\x1b[2J", false},
        {"delete", "abc\x7f", false},
        {"next line (C1)", "abc\xC2\x85", false},
        {"no-break space", "abc\xC2\xA0" "def", false},
        {"ideographic space", "abc\xE3\x80\x80", false},
    };
    for (const auto& c : cases) {
        auto checked = au::check_token(c.token, "access token from somewhere");
        EXPECT_EQ(checked.ok(), c.sendable) << c.name;
        if (!checked.ok()) {
            // The caller's label opens the message and the token does not appear in it, so the
            // error can be printed without exposing the value.
            EXPECT_EQ(checked.error().chain(),
                      "access token from somewhere holds white space or a control character and cannot be used")
                << c.name;
        }
    }
}
