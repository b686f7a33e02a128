/*
 * Checks three functions on URL text against tables of inputs and expected results. The parser
 * splits an absolute address into a lower-cased scheme and host, and yields nothing when either is
 * missing. The loopback check takes a host alone and accepts IPv6 with or without brackets, so the
 * bracketed form the parser returns can be handed to it. The encoder turns text into one path
 * segment, or returns an error for the two names no encoding can make harmless.
 */
#include "sys/url.hpp"

#include <gtest/gtest.h>

namespace url = cli::sys::url;

TEST(Url, SchemeAndHostOfAbsoluteAddresses) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> parts;
    };
    // User info, port, path and query are all left out of the host. "localhost:8080" has a colon
    // but no slashes after it, so localhost isn't taken for a scheme; a leading space is refused,
    // not trimmed.
    const Case cases[] = {
        {"https://api.olvy.example", std::pair{"https", "api.olvy.example"}},
        {"HTTP://LocalHost:8080/v1", std::pair{"http", "localhost"}},
        {"http://127.0.0.1:5/x?y#z", std::pair{"http", "127.0.0.1"}},
        {"http://[::1]:8080/", std::pair{"http", "[::1]"}},
        {"http://user:pw@Example.COM/", std::pair{"http", "example.com"}},
        {"ftp://files.example", std::pair{"ftp", "files.example"}},
        {"api.example.com", std::nullopt},
        {"localhost:8080", std::nullopt},
        {"http://", std::nullopt},
        {"", std::nullopt},
        {" https://api.example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = url::parse(c.text);
        // This must stop the test on a mismatch, since the expected parts are dereferenced below
        // whenever a result exists.
        ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->scheme, c.parts->first) << c.text;
            EXPECT_EQ(got->host, c.parts->second) << c.text;
        }
    }
}

TEST(Url, LoopbackHosts) {
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.254", "127.000.000.001", "::1",
                             "[::1]"})
        EXPECT_TRUE(url::is_loopback_host(host)) << host;
    for (const char* host : {"", "localhost.", "localhost.example", "128.0.0.1", "127.0.0", "127.0.0.1.1",
                             "127.0.0.256", "1127.0.0.1", "0.0.0.0", "::", "[::2]", "127.0.0.1:80",
                             "127.0.0.1.nip.example"})
        EXPECT_FALSE(url::is_loopback_host(host)) << host;
}

TEST(Url, PathSegmentEncoding) {
    struct Case {
        std::string text;
        std::string segment;
    };
    // Letters, digits and - . _ ~ stay; every other byte becomes a percent sign and two upper-case
    // hex digits. Input is never taken as already encoded, so %2F turns into %252F.
    const Case cases[] = {
        {"shop-api", "shop-api"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a/b c", "a%2Fb%20c"},
        {"../x", "..%2Fx"},
        {"...", "..."},
        {"%2F", "%252F"},
        {"a+b?c=d#e&f;g", "a%2Bb%3Fc%3Dd%23e%26f%3Bg"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
        {"\\:@!$'()*,", "%5C%3A%40%21%24%27%28%29%2A%2C"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto got = url::encode_path_segment(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.segment) << c.text;
    }
    // Dots need no encoding, so these two would pass unchanged and be resolved as steps in the
    // path. Three dots have no such meaning and are accepted above.
    for (const char* dots : {".", ".."}) {
        auto refused = url::encode_path_segment(dots);
        ASSERT_FALSE(refused) << dots;
        // Neutral: the callers name their own option.
        EXPECT_EQ(refused.error().chain(), std::string("`") + dots + "` cannot be a path segment");
    }
}
