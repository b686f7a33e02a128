#include "sys/paths.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "sys/text.hpp"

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
        return CliError("failed to read current directory: " + errno_text(ec.value()));
    return dir;
}

std::filesystem::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) {
        std::filesystem::path p(tmp);
        if (p.is_absolute()) return p;
    }
    return "/tmp";
}

namespace {

std::optional<struct stat> link_status(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

bool owned_by_another_user(const std::filesystem::path& path) {
    const auto st = link_status(path);
    return st && st->st_uid != ::geteuid();
}

bool kept_from_other_users(const std::filesystem::path& path, bool sticky_will_do) {
    const auto st = link_status(path);
    if (!st || (st->st_uid != ::geteuid() && st->st_uid != 0)) return false;
    if (S_ISLNK(st->st_mode)) return true;
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return sticky_will_do && S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX) != 0;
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

bool planted_by_another_user(const std::filesystem::path& file) {
    return owned_by_another_user(file.parent_path()) || owned_by_another_user(file);
}

bool lies_within(const std::filesystem::path& dir, const std::filesystem::path& path) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (p == path.end() || *d != *p) return false;
    }
    return true;
}

}  // namespace cli::sys
