/*
 * Guesses what kind of project a source directory holds and a default name for its app.
 * `detect_stack` walks a fixed table of manifest files; the first one present settles the stack,
 * and its rule says how a name is read from it. `default_app_name` prefers that name and otherwise
 * takes one from the directory's path. Nothing here reports an error: a manifest that cannot be
 * read or parsed just yields no name, and `launch_flow` then asks with whatever default is left.
 */
#include "commands/ship/stack.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "client_error.hpp"
#include "project_toml.hpp"
#include "sys/read_file.hpp"
#include "sys/text.hpp"

namespace cli::commands::ship {

namespace {

namespace fs = std::filesystem;

// `read_whole_file` is true on failure. Text that is not valid UTF-8 is refused too, so no name
// cut from it can carry broken bytes.
std::optional<std::string> read_text(const fs::path& path) {
    std::string text;
    if (sys::read_whole_file(path, text)) return std::nullopt;
    if (!sys::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// The views point into `text`, so the caller's string must outlive them. A final line end adds no
// empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Drops every double quote at either end; text made of quotes alone becomes the empty string.
std::string strip_quotes(std::string_view text) {
    size_t begin = text.find_first_not_of('"');
    if (begin == std::string_view::npos) return "";
    size_t end = text.find_last_not_of('"');
    return std::string(text.substr(begin, end - begin + 1));
}

// `name = "..."`: the first line that begins with "name" and holds an "="
// decides, whatever follows "name".
std::optional<std::string> cargo_name(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    for (std::string_view raw : lines_of(*text)) {
        std::string line = sys::trim(raw);
        if (line.rfind("name", 0) != 0) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        return strip_quotes(sys::trim(std::string_view(line).substr(eq + 1)));
    }
    return std::nullopt;
}

// `module example.com/team/svc` suggests "svc".
std::optional<std::string> go_module_name(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    constexpr std::string_view kWord = "module";
    for (std::string_view raw : lines_of(*text)) {
        std::string line = sys::trim(raw);
        if (line.rfind("module ", 0) != 0) continue;
        std::string_view rest = line;
        while (rest.substr(0, kWord.size()) == kWord) rest.remove_prefix(kWord.size());
        return after_last_slash(sys::trim(rest));
    }
    return std::nullopt;
}

// `None` still identifies the stack; the name then comes from the directory.
enum class NameRule { None, JsonName, JsonNameLastSegment, Cargo, GoModule };

struct Marker {
    const char* file;
    const char* stack;
    NameRule rule;
};

// Order matters: a folder with both package.json and go.mod is "node".
constexpr std::array<Marker, 8> kMarkers = {{
    {"package.json", "node", NameRule::JsonName},
    {"Cargo.toml", "rust", NameRule::Cargo},
    {"go.mod", "go", NameRule::GoModule},
    {"requirements.txt", "python", NameRule::None},
    {"pyproject.toml", "python", NameRule::None},
    {"Pipfile", "python", NameRule::None},
    {"composer.json", "php", NameRule::JsonNameLastSegment},
    {"Gemfile", "ruby", NameRule::None},
}};

std::optional<std::string> suggested_name(NameRule rule, const fs::path& path) {
    switch (rule) {
        case NameRule::None: return std::nullopt;
        case NameRule::JsonName: return read_json_field(path);
        case NameRule::JsonNameLastSegment: {
            auto name = read_json_field(path);
            if (!name) return std::nullopt;
            return after_last_slash(*name);
        }
        case NameRule::Cargo: return cargo_name(path);
        case NameRule::GoModule: return go_module_name(path);
    }
    // Every enumerator returns above; this covers a value outside the enum.
    return std::nullopt;
}

}  // namespace

// "acme/blog" gives "blog"; text without a slash comes back whole.
std::string after_last_slash(std::string_view text) {
    size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::string(text);
    return std::string(text.substr(slash + 1));
}

std::optional<std::string> read_json_field(std::filesystem::path path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    auto doc = client_error::parse_json_text(*text);
    if (!doc) return std::nullopt;
    return json::string_member(*doc, "name");
}

std::optional<StackInfo> detect_stack(const std::filesystem::path& source_dir) {
    for (const Marker& marker : kMarkers) {
        fs::path path = source_dir / marker.file;
        // A manifest linked out of the folder would hand a file of the
        // operator's to the prompt and the platform: it counts as absent.
        if (!project_toml::refuse_link_out_of_folder(path)) continue;
        // With an error code `exists` does not throw, and a path that cannot be inspected counts
        // as absent.
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        // The search ends here even when no name was found: a package.json that does not parse
        // still means "node", and later markers are not tried.
        return StackInfo{marker.stack, suggested_name(marker.rule, path)};
    }
    return std::nullopt;
}

std::optional<std::string> default_app_name(const std::optional<StackInfo>& stack,
                                            const std::filesystem::path& source_dir) {
    if (stack && stack->suggested_name) return stack->suggested_name;
    // The last named component as written: "." components and the slashes
    // around them do not count, and a trailing ".." names nothing.
    std::string_view text = source_dir.native();
    // For "/srv/shop/./" the parts are "", "srv", "shop", "." and "", which leaves "shop".
    std::optional<std::string_view> last;
    while (!text.empty()) {
        size_t slash = text.find('/');
        std::string_view part = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        last = part;
    }
    // `last` is unset for "." or "/", which name no folder.
    if (!last || *last == ".." || !sys::is_valid_utf8(*last)) return std::nullopt;
    return std::string(*last);
}

}  // namespace cli::commands::ship
