#include "sys/paths.hpp"

#include <cstdlib>

namespace cli::sys {

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::filesystem::path> user_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) {
        std::filesystem::path p(xdg);
        if (p.is_absolute()) return p;
    }
    auto home = home_dir();
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / ".config";
}

}  // namespace cli::sys
