// The client's rules that need no server: URLs, time-outs, headers, the
// locale, back-off and the transport hints.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "client.hpp"
#include "client_http.hpp"

namespace {

using namespace cli::client;
using namespace std::chrono_literals;

// Takes args by value, so the fallback workspace set here never reaches the caller's copy. The
// base URL and version come from the profile; the ids, workspace and locale come from args.
ApiClient make_client(const std::string& base, cli::CliArgs args = {}) {
    cli::config::ProfileConfig profile;
    profile.api_base_url = base;
    profile.api_version = "v1";
    // A workspace given by the test wins; "ws" just fills the gap.
    if (!args.workspace) args.workspace = "ws";
    auto built = ApiClient::from_profile(args, profile);
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
}

TEST(ClientUrl, SlashesAreNormalisedVersionIsNot) {
    // Slashes at the end of the base and at the start of the path are trimmed and a single one is
    // put between the parts, so "///" and "//me" still meet as "/v1/me".
    ApiClient c = make_client("http://127.0.0.1:9/base///");
    EXPECT_EQ(c.url("//me"), "http://127.0.0.1:9/base/v1/me");
    EXPECT_EQ(c.url("workspaces/list"), "http://127.0.0.1:9/base/v1/workspaces/list");
    // An empty path keeps the separator after the version, and the next check shows that a slash
    // at the end of the path survives too. Trimming touches just the joints.
    EXPECT_EQ(c.url(""), "http://127.0.0.1:9/base/v1/");
    EXPECT_EQ(c.url("/a/b/"), "http://127.0.0.1:9/base/v1/a/b/");
    // root_url joins in the same way but leaves the version out.
    EXPECT_EQ(c.root_url("/healthz"), "http://127.0.0.1:9/base/healthz");
    EXPECT_EQ(c.root_url(""), "http://127.0.0.1:9/base/");

    cli::config::ProfileConfig profile;
    // The version is pasted in as it stands: base + "/" + "/v2/" + "/" + "me" gives "//v2//me".
    // With no base URL in the profile or the arguments, the built-in address is used.
    profile.api_version = "/v2/";
    auto other = ApiClient::from_profile(cli::CliArgs{}, profile);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->base_url(), "https://api.olvy.example");
    EXPECT_EQ(other->url("/me"), "https://api.olvy.example//v2//me");
}

// A known first path segment overrides the client's own seconds in both directions: 120 shrinks to
// 15 under /auth/, and 5 grows to 60 under /deploy/.
TEST(ClientTimeouts, ChosenByThePathAsWritten) {
    struct Case {
        const char* path;
        std::uint64_t client_secs;
        long expected;
    };
    // The prefix must include its closing slash and stand at the very start. So "/authx", "/auth",
    // "auth/refresh" without a leading slash and "/apps/logs/a/stream" all keep the client's
    // value. Zero seconds is raised to 1.
    const Case cases[] = {
        {"/auth/refresh", 120, 15}, {"/deploy/start", 5, 60},   {"/builder/status", 5, 45},
        {"/logs/x", 5, 45},         {"/audit/query", 5, 30},    {"/authx", 120, 120},
        {"auth/refresh", 120, 120}, {"/apps/logs/a/stream", 7, 7}, {"/auth", 3, 3},
        {"/me", 0, 1},              {"", 30, 30},
    };
    for (const Case& c : cases) EXPECT_EQ(request_timeout(c.path, c.client_secs).count(), c.expected) << c.path;
    // A huge --timeout-secs must not overflow into a short or negative time-out.
    EXPECT_GT(request_timeout("/me", UINT64_MAX), std::chrono::hours(24 * 365));
}

// The delay is 200 ms doubled n times. n = 6 gives 12800; n = 7 would give 25600 and is held at
// 20000.
TEST(ClientBackoff, DoublesFrom200AndCapsAt20Seconds) {
    const long expected[] = {200, 400, 800, 1600, 3200, 6400, 12800, 20000, 20000, 20000, 20000};
    for (std::uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(backoff_delay(n).count(), expected[n]) << n;
    // Doubling this many times overflows an integer of any width, so the cap must hold without the
    // product being computed.
    EXPECT_EQ(backoff_delay(UINT32_MAX).count(), 20000);
}

// The retryable statuses are a list, not a range: 501 and 505 are refused although 500 and 502 to
// 504 pass, and 409 is refused although 408 and 429 pass.
TEST(ClientRetry, StatusesWorthRetrying) {
    for (int s : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(is_retryable_status(static_cast<std::uint16_t>(s))) << s;
    for (int s : {200, 400, 401, 403, 404, 409, 501, 505}) EXPECT_FALSE(is_retryable_status(static_cast<std::uint16_t>(s))) << s;
}

// The value is cut at its first dot, then underscores become hyphens. In "sr_RS.UTF-8@latin" the
// cut also takes the modifier, which leaves "sr-RS".
TEST(ClientLocale, FromLang) {
    struct Case {
        // nullopt stands for a variable that is not set. It ends in "en" like the empty string,
        // but is a separate input.
        std::optional<std::string> lang;
        const char* locale;
    };
    // The fallback "en" applies when nothing but blanks remains before the dot, or when the bytes
    // are not UTF-8. Blanks are not trimmed otherwise: " _ .x" becomes " - ", and "C" is passed on
    // as a locale.
    const Case cases[] = {
        {std::string("fr_CA.UTF-8"), "fr-CA"}, {std::string("de_DE.UTF-8"), "de-DE"}, {std::string("C"), "C"},
        {std::string(".UTF-8"), "en"},         {std::string(""), "en"},                {std::nullopt, "en"},
        {std::string(" _ .x"), " - "},         {std::string("   .x"), "en"},          {std::string("pt_BR"), "pt-BR"},
        {std::string("sr_RS.UTF-8@latin"), "sr-RS"}, {std::string("fr_\xff"), "en"},
    };
    for (const Case& c : cases) EXPECT_EQ(locale_from_lang(c.lang), c.locale) << c.lang.value_or("<unset>");
}

TEST(ClientHeaders, OrderAndControlByteFilter) {
    cli::CliArgs args;
    args.request_id = "req\n1";             // a line feed would start a second header line
    args.correlation_id = "corr\t1\x80";    // tab and high bytes pass
    args.workspace = "ws\r";
    args.locale = "fr-CA";
    ApiClient c = make_client("http://127.0.0.1:9", args);
    // A value with a control byte costs the whole header; it is not cleaned and sent. The request
    // id and workspace are therefore missing here, while the others keep their fixed order, with
    // Authorization last.
    EXPECT_EQ(c.with_headers({}, std::string("tok"), std::string("k1")),
              (Headers{{"x-correlation-id", "corr\t1\x80"},
                       {"x-locale", "fr-CA"},
                       {"x-idempotency-key", "k1"},
                       {"Authorization", "Bearer tok"}}));

    args.request_id = "r";
    args.correlation_id = "c";
    args.workspace = "w";
    ApiClient d = make_client("http://127.0.0.1:9", args);
    // An empty token is still a token and gives "Bearer " with nothing behind it, whereas an
    // absent idempotency key leaves its header out.
    EXPECT_EQ(d.with_headers({}, std::string(""), std::nullopt),
              (Headers{{"x-request-id", "r"},
                       {"x-correlation-id", "c"},
                       {"x-workspace-id", "w"},
                       {"x-locale", "fr-CA"},
                       {"Authorization", "Bearer "}}));
    // The token and the idempotency key pass through the same filter as the values from the
    // command line, so DEL and 0x01 remove both headers.
    EXPECT_EQ(d.with_headers({}, std::string("a\x7f"), std::string("k\x01")),
              (Headers{{"x-request-id", "r"}, {"x-correlation-id", "c"}, {"x-workspace-id", "w"}, {"x-locale", "fr-CA"}}));

    // Walks all 256 byte values. Where char is signed, the cast turns 0x80 and above negative, so
    // a filter that compared plain chars with 0x20 would wrongly refuse them.
    for (int b = 0; b < 256; ++b) {
        const bool control = (b <= 0x1F && b != '\t') || b == 0x7F;
        EXPECT_EQ(header_value_allowed(std::string("a") + static_cast<char>(b)), !control) << b;
    }
}

// with_workspace_id returns a changed copy and leaves its source alone. nullopt clears the
// workspace instead of keeping the old one.
TEST(ClientWorkspace, CopyReplacesOnlyTheWorkspace) {
    cli::CliArgs args;
    args.workspace = "from-option";
    args.request_id = "r";
    ApiClient first = make_client("http://127.0.0.1:9", args);
    ApiClient copy = first.with_workspace_id(std::nullopt);
    // Read after the copy was made, so a change leaking back into the source would show.
    EXPECT_EQ(first.workspace_id(), "from-option");
    EXPECT_EQ(copy.workspace_id(), std::nullopt);
    EXPECT_EQ(copy.request_id(), "r");
    EXPECT_EQ(first.with_workspace_id(std::string("other")).workspace_id(), "other");
}

TEST(ClientTransport, CodesFallIntoFiveClasses) {
    struct Case {
        CURLcode code;
        TransportFailure failure;
    };
    // TLS failures, a bad certificate included, count as Connect. A connection that breaks while
    // sending or receiving is Request, and trouble with writing or decoding the received bytes is
    // Body. Codes outside these groups end in Other.
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, TransportFailure::Timeout},  {CURLE_COULDNT_CONNECT, TransportFailure::Connect},
        {CURLE_COULDNT_RESOLVE_HOST, TransportFailure::Connect}, {CURLE_SSL_CONNECT_ERROR, TransportFailure::Connect},
        {CURLE_PEER_FAILED_VERIFICATION, TransportFailure::Connect}, {CURLE_GOT_NOTHING, TransportFailure::Request},
        {CURLE_SEND_ERROR, TransportFailure::Request},          {CURLE_RECV_ERROR, TransportFailure::Request},
        {CURLE_PARTIAL_FILE, TransportFailure::Request},        {CURLE_WRITE_ERROR, TransportFailure::Body},
        {CURLE_BAD_CONTENT_ENCODING, TransportFailure::Body},   {CURLE_URL_MALFORMAT, TransportFailure::Other},
        {CURLE_TOO_MANY_REDIRECTS, TransportFailure::Other},    {CURLE_UNSUPPORTED_PROTOCOL, TransportFailure::Other},
        {CURLE_WEIRD_SERVER_REPLY, TransportFailure::Request},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_transport_code(c.code), c.failure) << c.code;
    // Timeout, Connect and Request may pass on another attempt; Body and Other are treated as
    // final.
    EXPECT_TRUE(is_transient(TransportFailure::Timeout));
    EXPECT_TRUE(is_transient(TransportFailure::Connect));
    EXPECT_TRUE(is_transient(TransportFailure::Request));
    EXPECT_FALSE(is_transient(TransportFailure::Body));
    EXPECT_FALSE(is_transient(TransportFailure::Other));
}

TEST(ClientTransport, HintsForEachClass) {
    const std::string local =
        "dependency unavailable: failed to connect to local gateway; verify API base URL and run "
        "`docker compose -f infra/docker-compose.dev.yml up -d`: boom";
    const std::string remote =
        "dependency unavailable: failed to connect to gateway; verify API base URL and upstream availability: boom";
    struct Case {
        TransportFailure failure;
        const char* base;
        std::string expected;
    };
    const Case cases[] = {
        {TransportFailure::Timeout, "http://127.0.0.1:1",
         "request timed out; consider increasing --timeout and verify upstream response latency: boom"},
        {TransportFailure::Connect, "http://127.0.0.1:1", local},
        {TransportFailure::Connect, "http://localhost", local},
        {TransportFailure::Connect, "http://0.0.0.0:80", local},
        {TransportFailure::Connect, "https://api.notlocalhost.example", local},  // a plain substring test
        {TransportFailure::Connect, "http://127.0.0.2:1", remote},
        {TransportFailure::Connect, "https://api.olvy.example", remote},
        {TransportFailure::Request, "x", "request construction failed; verify request context and configuration: boom"},
        {TransportFailure::Body, "x", "response decode failed; verify gateway response envelope: boom"},
        {TransportFailure::Other, "x", "request failed: boom"},
    };
    for (const Case& c : cases) EXPECT_EQ(map_transport_error(c.failure, "boom", c.base), c.expected) << c.base;
}

TEST(ClientWireUrl, EncodedTheWayTheWebDoes) {
    struct Case {
        std::string url;
        std::string wire;
    };
    // Path and query have different escape sets: the path escapes backticks and braces but keeps
    // the apostrophe, and the query does the reverse. A backslash turns into a slash in the path
    // and stays in the query. Existing escapes such as %20 are not encoded twice, tabs and line
    // breaks vanish, and the fragment is dropped.
    const Case cases[] = {
        {"http://h:1/v1/me", "http://h:1/v1/me"},
        {"http://h", "http://h"},
        {"http://h/a b/c%20d", "http://h/a%20b/c%20d"},
        {"http://h/caf\xC3\xA9\x7F", "http://h/caf%C3%A9%7F"},
        {"http://h/p\"<>`{}'|", "http://h/p%22%3C%3E%60%7B%7D'|"},
        {"http://h/p?q=\"<>'`{}", "http://h/p?q=%22%3C%3E%27`{}"},
        {"http://h/a?b?c/d", "http://h/a?b?c/d"},
        {"http://h/a\\b?c\\d", "http://h/a/b?c\\d"},
        {" \thttp://h/a\tb\nc\r\n ", "http://h/abc"},
        {"http://h/a#frag ment", "http://h/a"},
        {"http://h#frag", "http://h"},
        {" http://h:1 /v1/me", "http://h:1/v1/me"},  // a saved base URL with blanks around it
        {"no scheme here", "no scheme here"},
        // The web reads any run of slashes and backslashes after http(s): as "//".
        {"http:h/v1/me", "http://h/v1/me"},
        {"HTTPS:\\\\h\\v1", "HTTPS://h/v1"},
        {"http:////h:1/x", "http://h:1/x"},
        {"https:h", "https://h"},
        {"ftp:h/x", "ftp:h/x"},
        // User names and passwords go escaped; a NUL would end the URL early.
        {std::string("http://evil.test") + '\0' + "@127.0.0.1:1/v1", "http://evil.test%00@127.0.0.1:1/v1"},
        {"http://a b:p w@h/", "http://a%20b:p%20w@h/"},
        {"http://u@v@h", "http://u%40v@h"},
        {"http://u:p:q@h", "http://u:p%3Aq@h"},
        {"http://u%5C\xC3\xA9\"@h", "http://u%5C%C3%A9%22@h"},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::client::wire_url(c.url), c.wire) << c.url;
}

// What is written about a request names its address as given, less the
// part that wire_url sends as user and password.
TEST(ClientWireUrl, WithoutUserInformationAsTheWireReadsIt) {
    struct Case {
        std::string url;
        // The text for people, so nothing is encoded: blanks, tabs and backslashes outside the
        // removed part stay as given.
        std::string shown;
    };
    // The cut runs to the last "@" inside the authority, so "u@v@h" leaves "h", while an "@" in a
    // path, query or fragment is untouched. The authority must be found as wire_url finds it, with
    // odd slashes or a tab inside the scheme too, or a password could stay in the text.
    const Case cases[] = {
        {"http://ops:hunter2@h:1/v1/me", "http://h:1/v1/me"},
        {"https://token@h/v1", "https://h/v1"},
        {"http://u@v@h/x", "http://h/x"},
        {"http://a b:p\tw@h/a b", "http://h/a b"},
        {" http://u:p\n@h:1 /v1/me", " http://h:1 /v1/me"},
        {"HTTPS:\\\\u:p@h\\v1", "HTTPS:\\\\h\\v1"},
        {"http:u:p@h/v1", "http:h/v1"},
        {"ht\ttp://u:p@h/", "ht\ttp://h/"},
        {"http://h/v1/a@b?c=d@e#f@g", "http://h/v1/a@b?c=d@e#f@g"},
        {"http://h:1/v1/me", "http://h:1/v1/me"},
        {"no scheme u:p@h", "no scheme u:p@h"},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::client::without_userinfo(c.url), c.shown) << c.url;
}

}  // namespace

namespace {

// The lines a splitter hands out for these chunks, read after each one and
// at the end; "!" stands for the error of a line that is not UTF-8. Before
// the end it says beforehand whether a line is there.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    std::vector<std::string> out;
    // Takes out everything available at this point. `ended` tells the splitter whether a rest
    // without a line feed now counts as a line.
    auto drain = [&](bool ended) {
        for (;;) {
            // Must be asked before next(), which takes the line away.
            const bool announced = splitter.has_line();
            auto line = splitter.next(ended);
            // Before the end, an announcement must match exactly what next() gives, and an error
            // counts as a line. At the end the check is skipped, because an unfinished rest comes
            // out without having been announced.
            EXPECT_TRUE(ended || announced == (!line || line.value().has_value())) << testing::PrintToString(chunks);
            if (!line) {
                EXPECT_EQ(line.error().message(), "stream did not contain valid UTF-8");
                out.push_back("!");
                // The loop stops at an empty result alone, so a bad line has to be used up by its
                // error; if it were handed out again, this would never finish.
                continue;
            }
            if (!line.value()) return;
            out.push_back(*line.value());
        }
    };
    for (const auto& chunk : chunks) {
        splitter.feed(chunk);
        drain(false);
    }
    // Brings out a last line that has no line feed.
    drain(true);
    return out;
}

}  // namespace

TEST(ClientLineSplitter, LinesComeOutWholeWhereverTheChunksAreCut) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // A carriage return is removed just before the line end, even when the chunk boundary falls
    // between the two bytes; one inside a line stays. At the end of the body a lone "\r" still
    // makes an empty line, but no bytes at all make none.
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a", "", "b\r", "\nc"}, {"ab", "c"}},
        // A character cut in two is whole again in its line.
        {{"caf\xC3", "\xA9\n\xF0\x9F", "\x98", "\x80"}, {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
        {{"\n\r\n", "\r"}, {"", "", ""}},
        {{"a\rb\r\n"}, {"a\rb"}},
        // A line that is not UTF-8 is an error in its place; the next still comes.
        {{"ok\n\xC3", "(\nnext\n"}, {"ok", "!", "next"}},
        {{"end \xE2\x82"}, {"!"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << testing::PrintToString(c.chunks);

    // Handed-out lines are dropped as the body grows; none is lost.
    std::vector<std::string> many(5000, std::string(40, 'x') + "\n");
    // 5000 lines of 41 bytes, about 205 kB, each drained before the next is fed.
    EXPECT_EQ(split(many), std::vector<std::string>(5000, std::string(40, 'x')));
}
