/*
 * Turns project-file text into a record of three optional strings and decides where a symbolic
 * link in that file's place may lead. Text in memory and files on disk both pass through
 * parse_document, so they share one set of type checks and error wording. The search from the
 * current directory reads through read_file, and the single-field lookups sit on top of that
 * search. Nothing is cached between calls. The link functions share one judgement, which one turns
 * into an error and the other into a relative path.
 */
#include "project_toml.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#include <toml++/toml.h>

#include "sys/atomic_file.hpp"
#include "sys/paths.hpp"
#include "sys/read_file.hpp"
#include "sys/text.hpp"
#include "sys/toml_reader.hpp"

namespace fs = std::filesystem;

namespace cli::project_toml {

namespace {

// A region without a start gives empty text, so the caller's message simply ends there. The
// leading space lets the result be appended as it is.
std::string position(const toml::source_region& src) {
    if (!src.begin) return {};
    return " (line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column) + ")";
}

// A missing key leaves its field unset, and keys other than the three are not checked but stay in
// the document. A wrong type fails the whole parse: `app = 5` is an error, not an absent app.
CliResult<ProjectDocument> parse_document(const std::string& text, const std::string& path) {
    ProjectDocument out;
    auto parsed = sys::toml_reader::parse(text, path);
    if (!parsed) return CliError("failed to parse " + path + ": " + parsed.error().message());
    out.document = std::move(parsed).value();
    ProjectToml& record = out.record;
    // The pairs point into `out.record`, so the loop fills it in place. With several wrong types,
    // the first in this order is the one reported.
    for (auto [key, field] : {std::pair{"workspace", &record.workspace}, std::pair{"app", &record.app},
                              std::pair{"environment", &record.environment}}) {
        const toml::node* node = out.document.get(key);
        if (!node) continue;
        if (!node->is_string())
            return CliError("failed to parse " + path + ": invalid type for `" + key + "`: expected a string" +
                            position(node->source()));
        *field = node->as_string()->get();
    }
    return out;
}

}  // namespace

CliResult<ProjectToml> parse(const std::string& text, const std::string& path) {
    OLVY_TRY_ASSIGN(ProjectDocument parsed, parse_document(text, path));
    return std::move(parsed.record);
}

CliResult<ProjectDocument> read_file(const fs::path& path, const std::string& shown) {
    std::string bytes;
    // A value here is the error text; an empty optional means the read succeeded.
    if (auto err = sys::read_whole_file(path, bytes)) return CliError("failed to read " + shown + ": " + *err);
    // toml++ would call this a parse error; it is the file that is unreadable.
    if (!sys::is_valid_utf8(bytes)) return CliError("failed to read " + shown + ": stream did not contain valid UTF-8");
    return parse_document(bytes, shown);
}

namespace {

// Links resolved; for a file that is not there, its folder's links.
fs::path physical_path(const fs::path& path) {
    std::error_code ec;
    // This needs the whole path to exist, so a missing file or dangling link falls through to
    // resolving the folder alone and adding the name back.
    fs::path whole = fs::canonical(path, ec);
    if (!ec) return whole;
    fs::path folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
    if (!ec) return folder / path.filename();
    // Nowhere to write either; judged as written.
    return fs::absolute(path, ec).lexically_normal();
}

// `.git` holds the operator's own clone (its exclude list, hooks and
// settings), never the repository's files; any case, since some file
// systems fold it.
bool under_git_folder(const fs::path& relative) {
    // Compares whole components: `.GIT/config` matches, `.github/x` does not.
    for (const fs::path& part : relative)
        if (sys::ascii_lower(part.string()) == ".git") return true;
    return false;
}

// Where a link at `path` leads, judged by refuse_link_out_of_folder's rule;
// none when `path` is no link or cannot be followed.
struct LinkJudgement {
    fs::path folder;  // the one that holds the link, links resolved
    fs::path target;  // links resolved
    const char* refused = nullptr;  // why the target is out of bounds
};

std::optional<LinkJudgement> judge_link(const fs::path& path) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and never report a link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    fs::path written;
    if (sys::resolve_link_target(path, written)) return std::nullopt;
    // Both sides are resolved before they are compared, since an unresolved link in either would
    // make the containment test meaningless.
    LinkJudgement judged{physical_path(path.has_parent_path() ? path.parent_path() : fs::path(".")),
                         physical_path(written)};
    // The `.git` test sees only the part below the folder: for `/w` and `/w/.git/config` it gets
    // `.git/config`. A `.git` higher up in the folder's own path does not count.
    if (!sys::lies_within(judged.folder, judged.target))
        judged.refused = "outside the folder that holds it";
    else if (under_git_folder(judged.target.lexically_relative(judged.folder)))
        judged.refused = "inside the `.git` folder of the folder that holds it";
    return judged;
}

}  // namespace

Status refuse_link_out_of_folder(const fs::path& path) {
    const std::optional<LinkJudgement> judged = judge_link(path);
    // No judgement (no link, or one that cannot be followed) passes just like an allowed target.
    if (!judged || judged->refused == nullptr) return ok();
    std::string message = "`";
    message += sys::lossy_utf8(path.string());
    message += "` is a symbolic link to `";
    message += sys::lossy_utf8(judged->target.string());
    message += "`, ";
    message += judged->refused;
    message += "; replace the link with a file";
    return CliError(std::move(message));
}

std::optional<fs::path> link_target_within_folder(const fs::path& path) {
    const std::optional<LinkJudgement> judged = judge_link(path);
    if (!judged || judged->refused != nullptr) return std::nullopt;
    // For a link in `/w` whose target is `/w/conf/a.toml` this gives `conf/a.toml`.
    fs::path relative = judged->target.lexically_relative(judged->folder);
    // The folder itself is no file in it.
    if (relative.empty() || relative == ".") return std::nullopt;
    return relative;
}

CliResult<std::optional<ProjectToml>> load_from_current_dir() {
    OLVY_TRY_ASSIGN(fs::path dir, sys::current_dir());

    for (;;) {
        fs::path candidate = dir / kFileName;
        std::error_code probe;
        // With the error code, a failed probe returns false instead of throwing, so the search
        // moves on to the parent.
        if (fs::exists(candidate, probe)) {
            OLVY_TRY_ASSIGN(ProjectDocument found, read_file(candidate, candidate.string()));
            return std::optional<ProjectToml>(std::move(found.record));
        }
        fs::path parent = dir.parent_path();
        // The root is its own parent, which ends the loop: `/a/b`, `/a`, `/`, then an empty result
        // that is a success, not an error.
        if (parent == dir || parent.empty()) return std::optional<ProjectToml>();
        dir = std::move(parent);
    }
}

namespace {

// The member pointer picks the field, so the three lookups share one body. A blank value in the
// nearest file gives none; the search does not go on to a file further up.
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
