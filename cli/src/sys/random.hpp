// Bytes from the system's cryptographically secure generator, for ids and tokens.
#pragma once

#include <cstddef>
#include <string>

namespace cli::sys {

// `count` random bytes. Blocks only until the system's generator is seeded
// at boot; throws std::runtime_error if the system refuses (it never
// falls back to a weaker source).
std::string random_bytes(std::size_t count);

}  // namespace cli::sys
