// The JWT shape of the tokens this platform issues: three URL-safe Base64
// segments without "=" padding, joined by ".".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform_sim {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);  // nullopt on padding or a stray byte

// header.payload.signature, signed with HMAC-SHA256 under `key`.
std::string make_jwt(const nlohmann::json& claims, std::string_view key);
// The payload of a token, unverified; nullopt when it is not JWT-shaped.
std::optional<nlohmann::json> jwt_claims(std::string_view token);

// `count` bytes from the system's secure generator.
std::string random_bytes(std::size_t count);

}  // namespace platform_sim
