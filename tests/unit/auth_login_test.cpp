#include "commands/auth/login.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using cli::commands::auth::query_get;

TEST(LoginQueryGet, DecodesTheFirstUsablePieceOfThatExactName) {
    struct Case {
        std::string query;
        std::string key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"access_token=abc&refresh_token=def", "refresh_token", "def"},
        {"a=1&a=2", "a", "1"},
        {"access_token&access_token=v", "access_token", "v"},  // a piece without "=" is skipped
        {"access_token=a=b=c", "access_token", "a=b=c"},
        {"access_token=", "access_token", ""},  // present and empty
        {"&&access_token=x&", "access_token", "x"},
        {"", "access_token", std::nullopt},
        {"token=x", "access_token", std::nullopt},
        // Names are compared as sent: no case folding, no decoding.
        {"ACCESS_TOKEN=x", "access_token", std::nullopt},
        {"access%5Ftoken=x", "access_token", std::nullopt},
        {"access+token=x", "access token", std::nullopt},
        // Values: "+" is a space, escapes in either case of hex digit.
        {"access_token=A%2Bb", "access_token", "A+b"},
        {"refresh_token=c+d", "refresh_token", "c d"},
        {"access_token=%e2%82%AC", "access_token", "\xE2\x82\xAC"},
        {"access_token=%41%2b", "access_token", "A+"},
        // A "%" with fewer than two characters after it stays.
        {"access_token=%", "access_token", "%"},
        {"access_token=ab%4", "access_token", "ab%4"},
        // A malformed escape or invalid UTF-8 makes the piece absent; a later one counts.
        {"access_token=%zz&access_token=ok", "access_token", "ok"},
        {"access_token=%4g", "access_token", std::nullopt},
        {"access_token=%ff&access_token=second", "access_token", "second"},
        {"access_token=%C3", "access_token", std::nullopt},
        {"access_token=%C3%A9", "access_token", "\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_get(c.query, c.key), c.value) << c.query << " / " << c.key;
}

TEST(LoginCallbackBaseUrl, TakenOnlyWhenRequestsStayEncryptedOrOnThisMachine) {
    using cli::commands::auth::accepted_callback_base_url;
    struct Case {
        std::optional<std::string> sent;
        std::optional<std::string> taken;
    };
    const Case cases[] = {
        {"https://api.example.test", "https://api.example.test"},
        {" https://api.example.test/ ", "https://api.example.test/"},
        {"HTTPS://api.example.test", "HTTPS://api.example.test"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://LOCALHOST:3000/", "http://LOCALHOST:3000/"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://127.9.8.7", "http://127.9.8.7"},
        // Plain http to another host, or a name that only looks local.
        {"http://192.0.2.7", std::nullopt},
        {"http://127.0.0.1.example.test", std::nullopt},
        {"http://localhost.example.test:80", std::nullopt},
        {"http://127.0.0.1@evil.example.test", std::nullopt},
        // A URL reader sees 127.0.0.1 behind the "@", but on the wire the
        // backslash ends the host and the request goes to the first name.
        {"http://evil.example.test\\@127.0.0.1:8080", std::nullopt},
        // An escaped one is user information, and the host is loopback.
        {"http://user%5C@127.0.0.1:8080", "http://user%5C@127.0.0.1:8080"},
        // Not a usable base URL at all.
        {"ftp://127.0.0.1", std::nullopt},
        {"127.0.0.1:8080", std::nullopt},
        {"http://127.0.0.1:99999", std::nullopt},
        {"  ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accepted_callback_base_url(c.sent), c.taken) << c.sent.value_or("<none>");
}
