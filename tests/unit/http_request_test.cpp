// What the local listeners read of a request's head: the request line, the
// header lines and the Host rule of the loopback services.
#include "sys/http_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

// Feeds raw request bytes to the head readers and compares what each makes of them. The tables
// cover finding the last or the single header of a name, splitting off the request line, checking
// that a head is well formed, and deciding from the Host whether a loopback service may answer.
// The readers differ on purposeful edge cases such as repeated or unfinished lines, so a row that
// holds for one need not hold for another. They share no state, and the tests can run in any
// order.
TEST(HttpRequest, HeadersAndTheLoopbackHostRule) {
    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> host;  // last_header(request, "host")
        bool loopback;
    };
    // The closing "\r\n" is the empty line that ends the head, so a header passed in must bring
    // its own line end. Text appended to the result, as in get("") + "Host: ...", therefore lies
    // in the body.
    auto get = [](const std::string& headers) { return "GET / HTTP/1.1\r\n" + headers + "\r\n"; };
    // The last two columns are separate answers. last_header reports what the last Host line says,
    // even if the line is unfinished; may_answer also weighs the rest of the head, so "localhost"
    // can stand beside false when a line is repeated, folded or holds a bare CR. An absent or
    // empty Host may be answered. Otherwise the value must be localhost in any case, a 127.x.x.x
    // address or bracketed [::1], with an optional numeric port: 65536 is one too many, and a
    // colon with no digits is refused.
    const Case cases[] = {
        {"no host", get(""), std::nullopt, true},
        {"empty host", get("Host:   \r\n"), "", true},
        {"localhost", get("Host: localhost\r\n"), "localhost", true},
        {"localhost with port, any case", get("hOST: LocalHost:4060\r\n"), "LocalHost:4060", true},
        {"loopback v4 with port", get("Host: 127.8.9.10:80\r\n"), "127.8.9.10:80", true},
        {"loopback v6", get("Host: [::1]:4060\r\n"), "[::1]:4060", true},
        {"loopback v6 without port", get("Host: [::1]\r\n"), "[::1]", true},
        {"blanks trimmed, line feed alone", "GET / HTTP/1.1\nHost: \t127.0.0.1:1 \n\n", "127.0.0.1:1", true},
        {"foreign", get("Host: evil.example\r\n"), "evil.example", false},
        {"foreign with our port", get("Host: evil.example:4060\r\n"), "evil.example:4060", false},
        {"name under localhost", get("Host: localhost.evil.example\r\n"), "localhost.evil.example", false},
        {"bare v6", get("Host: ::1\r\n"), "::1", false},
        {"other v6", get("Host: [::2]:80\r\n"), "[::2]:80", false},
        {"empty port", get("Host: localhost:\r\n"), "localhost:", false},
        {"port not a number", get("Host: localhost:http\r\n"), "localhost:http", false},
        {"port too large", get("Host: localhost:65536\r\n"), "localhost:65536", false},
        {"not loopback v4", get("Host: 128.0.0.1\r\n"), "128.0.0.1", false},
        {"trailing dot", get("Host: localhost.\r\n"), "localhost.", false},
        // Two Host lines are refused, whichever comes last.
        {"two, loopback last", get("Host: evil.example\r\nHost: localhost\r\n"), "localhost", false},
        {"two, foreign last", get("Host: localhost\r\nHost: evil.example\r\n"), "evil.example", false},
        {"two, both loopback", get("Host: localhost\r\nhost: 127.0.0.1\r\n"), "127.0.0.1", false},
        {"two, the second cut short", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: l", "l", false},
        {"a bare CR in another line", get("Host: localhost\r\nOrigin: http://a\rX-Injected: 1\r\n"), "localhost",
         false},
        {"a fold after the Host", get("Host: localhost\r\n evil.example\r\n"), "localhost", false},
        {"space before the colon is no header", get("Host : evil.example\r\n"), std::nullopt, true},
        {"after the blank line is body", get("") + "Host: evil.example\r\n", std::nullopt, true},
        {"the request line is no header", "Host: evil.example\r\n\r\n", std::nullopt, true},
        {"cut short", "GET / HTTP/1.1\r\nHost: evil.exa", "evil.exa", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::sys::http_request::last_header(c.request, "host"), c.host);
        // Both checks are EXPECT, so a wrong header value does not hide a wrong decision for the
        // same row.
        EXPECT_EQ(cli::sys::http_request::may_answer(c.request), c.loopback);
    }
}

// A control character in a head could end a line in another reader's
// view of it, or in an answer that echoes it: only a tab may stand there.
TEST(HttpRequest, AWellFormedHead) {
    struct Case {
        const char* name;
        std::string request;
        bool well_formed;
    };
    // A CR may stand only directly before a line feed, or as the last byte received, where the
    // line feed may still be to come. The check ends at the empty line, so control bytes in the
    // body do not matter. Bytes from 0x80 up pass even when they are not UTF-8. The two rows with
    // a NUL give their length, 38 and 41, because a string built from a plain literal would stop
    // at the NUL; a changed text needs a new count.
    const Case cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5173\r\n\r\n", true},
        {"line feeds alone", "GET / HTTP/1.1\nHost: localhost\n\n", true},
        {"tabs", "GET / HTTP/1.1\r\nHost:\tlocalhost\t\r\nX-A: a\tb\r\n\r\n", true},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", true},
        {"cut after a CR", "GET / HTTP/1.1\r\nHost: localhost\r", true},
        {"UTF-8 and stray high bytes", "GET /\xC3\xA9 HTTP/1.1\r\nX-A: \xff\r\n\r\n", true},
        {"anything after the empty line", std::string("POST / HTTP/1.1\r\nHost: a\r\n\r\n\0\rHost: b\x1b", 38), true},
        {"a bare CR in a header", "GET / HTTP/1.1\r\nOrigin: http://a\rX-Injected: 1\r\n\r\n", false},
        {"a CR doubled before the line feed", "GET / HTTP/1.1\r\nX-A: a\r\r\n\r\n", false},
        {"a bare CR in the request line", "GET /\r HTTP/1.1\r\n\r\n", false},
        {"a NUL", std::string("GET / HTTP/1.1\r\nHost: localhost\0.evil\r\n\r\n", 41), false},
        {"an escape", "GET / HTTP/1.1\r\nX-A: \x1b[31m\r\n\r\n", false},
        {"a DEL", "GET / HTTP/1.1\r\nX-A: \x7f\r\n\r\n", false},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: localhost\r\nHOST: localhost\r\n\r\n", false},
        {"a Host line and a Host-like one", "GET / HTTP/1.1\r\nHost: a\r\nHost-X: b\r\nHost : c\r\n\r\n", true},
        // An obsolete fold: an unfolding reader sees one Host "localhost evil.example".
        {"a line folded with a space", "GET / HTTP/1.1\r\nHost: localhost\r\n evil.example\r\n\r\n", false},
        {"a line folded with a tab", "GET / HTTP/1.1\nHost: localhost\n\tevil.example\n\n", false},
        {"blanks first in the first header line", "GET / HTTP/1.1\r\n Host: localhost\r\n\r\n", false},
        {"a fold cut short", "GET / HTTP/1.1\r\nHost: localhost\r\n ev", false},
        {"blanks inside and at the ends of values", "GET / HTTP/1.1\r\nHost:  localhost \r\nX-A: a b\t\r\n\r\n", true},
        {"a blank first after the empty line is body", "POST / HTTP/1.1\r\nHost: a\r\n\r\n b\r\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::sys::http_request::head_is_well_formed(c.request), c.well_formed) << c.name;
    }
}

TEST(HttpRequest, RequestLine) {
    // The line ends at the first line feed, and just one CR before it is dropped: "a\r\r\nb"
    // leaves "a\r". Without a line feed the whole input is the line and a final CR stays. A
    // leading empty line is not skipped but gives the empty string. Each of the two invalid bytes
    // becomes its own U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"GET /x HTTP/1.1\r\nHost: y\r\n\r\n", "GET /x HTTP/1.1"},
        {"GET /x HTTP/1.1\nHost: y", "GET /x HTTP/1.1"},
        {"no line feed\r", "no line feed\r"},
        {"a\r\r\nb", "a\r"},
        {"\r\nGET / HTTP/1.1", ""},
        {"", ""},
        {"GET /\xff\xfe HTTP/1.1\r\n", "GET /\xEF\xBF\xBD\xEF\xBF\xBD HTTP/1.1"},
    };
    for (const auto& [bytes, line] : cases) EXPECT_EQ(cli::sys::http_request::request_line(bytes), line) << bytes;
}

// The sign-in listener's reading of its Host: one whole line or nothing.
TEST(HttpRequest, SingleHeader) {
    // An empty host and no host are different results: "Host:" gives the empty string, a missing
    // or repeated header gives nullopt.
    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> host;  // single_header(request, "host")
    };
    auto get = [](const std::string& headers) { return "GET / HTTP/1.1\r\n" + headers + "\r\n"; };
    // A line counts only once its line feed has arrived. An unfinished Host is thus not found, and
    // an unfinished second one does not spoil the first, whereas last_header reads such a line.
    // Two finished lines give nothing even when they agree. Only spaces and tabs are trimmed, so
    // the vertical tab and the extra CR stay. The literal is split after \x0b because the
    // following "a" would otherwise be read as another hex digit.
    const Case cases[] = {
        {"one", get("Host: 127.0.0.1:1\r\n"), "127.0.0.1:1"},
        {"any case, spaces and tabs trimmed", get("hOsT: \t localhost:80 \t\r\n"), "localhost:80"},
        {"other blanks kept", get("Host: \x0b" "a\r\r\n"), "\x0b" "a\r"},
        {"empty", get("Host:\r\n"), ""},
        {"line feed alone", "GET / HTTP/1.1\nX: 1\nHost: a\n\n", "a"},
        {"none", get("X-Host: a\r\n"), std::nullopt},
        {"twice, the same", get("Host: a\r\nHost: a\r\n"), std::nullopt},
        {"twice, the second empty", get("Host: a\r\nhost:\r\n"), std::nullopt},
        {"space before the colon is no header", get("Host : a\r\n"), std::nullopt},
        {"a second after the blank line is body", get("Host: a\r\n") + "Host: b\r\n", "a"},
        {"the request line is no header", "Host: a\r\n\r\n", std::nullopt},
        {"cut short", "GET / HTTP/1.1\r\nHost: a", std::nullopt},
        {"a second cut short", "GET / HTTP/1.1\r\nHost: a\r\nHost: b", "a"},
        {"no line feed at all", "GET / HTTP/1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::sys::http_request::single_header(c.request, "host"), c.host);
    }
}
