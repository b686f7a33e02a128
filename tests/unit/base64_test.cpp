#include "sys/base64.hpp"

#include <gtest/gtest.h>

namespace b64 = cli::sys::base64;

TEST(Base64Url, EncodesWithoutPaddingAndRoundTrips) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {std::string("\xfb\xff\xbf", 3), "-_-_"},
        {std::string("\x00\x00", 2), "AAA"},
        {"{\"sub\":\"u1\"}", "eyJzdWIiOiJ1MSJ9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(b64::encode_url(c.bytes), c.text);
        EXPECT_EQ(b64::decode_url(c.text), c.bytes);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(b64::decode_url(b64::encode_url(all)), all);
}

TEST(Base64Url, DecodeIsStrict) {
    const char* rejected[] = {
        "Zg==",   // padding
        "Zm8=",   // padding
        "Zh",     // non-zero bits after the last byte
        "Zm9",    // the same with two bytes
        "Z",      // one leftover character holds no whole byte
        "Zm9vY",  // likewise after a group
        "Zm+v",   // standard alphabet, not URL-safe
        "Zm/v",
        "Zm9 v",
        "Zm9\xc3\xa9",
    };
    for (const char* t : rejected) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(b64::decode_url(t).has_value());
    }
}
