#include "sys/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace cli::sys {

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home);
}

CliResult<std::filesystem::path> current_dir() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    if (ec)
        return CliError("failed to read current directory: " + ec.message() + " (os error " + std::to_string(ec.value()) +
                        ")");
    return dir;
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
