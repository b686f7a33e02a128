// Base64url and the claims of a token. Properties: decoding undoes encoding
// for any bytes; the strict decoder accepts exactly the texts the encoder
// writes; any token gives claims (an object when unreadable) without a
// crash or an exception, and a token carrying a JSON object gives that object.
#include <cstdint>
#include <string>
#include <string_view>

#include "client_error.hpp"
#include "commands/auth_utils.hpp"
#include "config.hpp"
#include "fuzz_check.hpp"
#include "sys/base64.hpp"

namespace {

namespace base64 = cli::sys::base64;
namespace auth_utils = cli::commands::auth_utils;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string encoded = base64::encode_url(bytes);
    FUZZ_CHECK(base64::decode_url(encoded) == std::string(bytes));
    if (auto decoded = base64::decode_url(bytes)) FUZZ_CHECK(base64::encode_url(*decoded) == bytes);

    // The input as a whole token, and as the payload of one.
    const std::string token(bytes);
    const cli::JsonValue claims = auth_utils::decode_jwt_claims(token);
    const cli::JsonValue carried = auth_utils::decode_jwt_claims("eyJhbGciOiJub25lIn0." + encoded + ".c2ln");
    const auto json = cli::client_error::parse_json_text(bytes);
    if (json && json->is_object()) FUZZ_CHECK(carried == *json);
    if (!json) FUZZ_CHECK(carried == cli::JsonValue::object());
    (void)claims.dump();

    cli::config::ProfileConfig profile;
    auth_utils::store_token_metadata(profile, token, token, "browser");
    auth_utils::store_token_metadata(profile, "h." + encoded + ".s", std::nullopt, "refresh");
    FUZZ_CHECK(profile.access_token_source == "refresh" && profile.refresh_token_source == "browser");
    return 0;
}
