#include "project_toml.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <toml++/toml.h>

#include "sys/text.hpp"

namespace fs = std::filesystem;

namespace cli::project_toml {

namespace {

// The whole file, or the system's reason it could not be read.
CliResult<std::string> read_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CliError(std::strerror(errno));
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return CliError(std::strerror(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string position(const toml::source_region& src) {
    if (!src.begin) return {};
    return " (line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column) + ")";
}

}  // namespace

CliResult<ProjectToml> parse(const std::string& text, const std::string& path) {
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return CliError("failed to parse " + path + ": " + std::string(e.description()) + position(e.source()));
    }
    ProjectToml out;
    for (auto [key, field] : {std::pair{"workspace", &out.workspace}, std::pair{"app", &out.app},
                              std::pair{"environment", &out.environment}}) {
        const toml::node* node = doc.get(key);
        if (!node) continue;
        if (!node->is_string())
            return CliError("failed to parse " + path + ": invalid type for `" + key + "`: expected a string" +
                            position(node->source()));
        *field = node->as_string()->get();
    }
    return out;
}

CliResult<std::optional<ProjectToml>> load_from_current_dir() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return CliError("failed to read current directory: " + ec.message());

    for (;;) {
        fs::path candidate = dir / kFileName;
        std::error_code probe;
        if (fs::exists(candidate, probe)) {
            const std::string shown = candidate.string();
            auto bytes = read_bytes(candidate);
            if (!bytes) return CliError("failed to read " + shown + ": " + bytes.error().message());
            if (!sys::is_valid_utf8(*bytes))
                return CliError("failed to read " + shown + ": stream did not contain valid UTF-8");
            OLVY_TRY_ASSIGN(ProjectToml record, parse(*bytes, shown));
            return std::optional<ProjectToml>(std::move(record));
        }
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) return std::optional<ProjectToml>();
        dir = std::move(parent);
    }
}

namespace {

std::optional<std::string> field_from_current_dir(std::optional<std::string> ProjectToml::*field) {
    auto loaded = load_from_current_dir();
    if (!loaded || !loaded->has_value()) return std::nullopt;
    return normalize((**loaded).*field);
}

}  // namespace

std::optional<std::string> workspace_from_current_dir() { return field_from_current_dir(&ProjectToml::workspace); }
std::optional<std::string> app_from_current_dir() { return field_from_current_dir(&ProjectToml::app); }
std::optional<std::string> environment_from_current_dir() {
    return field_from_current_dir(&ProjectToml::environment);
}

std::optional<std::string> normalize(const std::optional<std::string>& value) {
    return sys::trimmed_nonblank(value);
}

}  // namespace cli::project_toml
