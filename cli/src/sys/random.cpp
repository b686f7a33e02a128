#include "sys/random.hpp"

#include "sys/base64.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cli::sys {

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // Large requests may be answered in parts, and a signal may cut one short.
        const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("failed to read random bytes: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

std::string random_token(std::size_t count) { return base64::encode_url(random_bytes(count)); }

}  // namespace cli::sys
