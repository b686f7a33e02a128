// The client's reading of a response: status and body in, a JSON value or
// an HttpError out. Properties: a 2xx body is its JSON value when it is JSON
// and else the text (invalid UTF-8 replaced); any other status is an error
// with the HttpError at its root, whose one-line and diagnostic forms are
// valid UTF-8.
//
// Input: two bytes of status (big-endian), then the body.
#include <cstdint>
#include <string>
#include <string_view>

#include "client_error.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view exact(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string body(exact);

    const auto json = cli::client_error::parse_json_text(exact);
    const cli::JsonValue expected = json ? *json : cli::JsonValue(cli::sys::lossy_utf8(body));
    auto parsed = cli::client_error::parse_response(status, body);
    if (status >= 200 && status <= 299) {
        FUZZ_CHECK(parsed.ok() && *parsed == expected);
        return 0;
    }
    FUZZ_CHECK(!parsed.ok());
    const auto* http = parsed.error().http_error();
    FUZZ_CHECK(http && http->status == status && http->body == expected);
    FUZZ_CHECK(parsed.error().message() == http->display());
    FUZZ_CHECK(cli::sys::is_valid_utf8(http->display()) && cli::sys::is_valid_utf8(http->debug()));
    return 0;
}
