// Bytes from the system's cryptographically secure generator, for ids and tokens.
#pragma once

#include <cstddef>
#include <string>

namespace cli::sys {

// `count` random bytes. Blocks only until the system's generator is seeded
// at boot; throws std::runtime_error if the system refuses (it never
// falls back to a weaker source).
std::string random_bytes(std::size_t count);

// `count` random bytes in URL-safe Base64 without padding: the local
// services' tokens (24 bytes, 32 characters) and connection ids.
std::string random_token(std::size_t count);

}  // namespace cli::sys
