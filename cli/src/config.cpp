/*
 * Loads, checks, changes and saves the user's CLI settings: a TOML file with an active profile
 * name and a table of profiles. Parsing keeps a second copy of what was read in `base_`, and the
 * accessors then edit the object in memory only. Saving reads the file again, applies just the
 * differences between the object and `base_`, and writes the whole text anew, so what another run
 * stored in other fields survives. A new profile field must be added to read_profile, each_field,
 * to_json and render alike, or it is lost on one of these paths.
 */
#include "config.hpp"

#include <type_traits>

#include <toml++/toml.h>

#include "sys/atomic_file.hpp"
#include "sys/locked_save.hpp"
#include "sys/paths.hpp"
#include "sys/read_file.hpp"
#include "sys/text.hpp"
#include "sys/toml_reader.hpp"
#include "sys/toml_writer.hpp"

namespace cli::config {

namespace fs = std::filesystem;
namespace tw = sys::toml_writer;

// Only builds the path; neither the folder nor the file has to exist yet. Saving creates the
// folder when needed.
CliResult<fs::path> config_path() {
    auto dir = sys::user_config_dir();
    if (!dir) return CliError("failed to resolve user config directory");
    return *dir / "olvy" / "cli.toml";
}

namespace {

std::string where(const toml::node& node) {
    const auto& src = node.source();
    if (!src.begin) return {};
    return " (line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column) + ")";
}

// Thrown by the readers below and caught in CliConfig::parse, which turns it into a CliError; this
// spares the long list in read_profile a check after each field.
struct ReadError {
    std::string text;
};

// A missing key leaves `out` as it was, while a key of the wrong type is an error. Treating
// `workspace = 5` as absent would let the next save silently drop the line.
void read_string(const toml::table& t, const char* key, std::optional<std::string>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (!n->is_string()) throw ReadError{"invalid type for `" + std::string(key) + "`: expected a string" + where(*n)};
    out = n->as_string()->get();
}

// Takes TOML integers alone: 1.0 and "1" are refused, not converted.
void read_int(const toml::table& t, const char* key, std::optional<std::int64_t>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (!n->is_integer()) throw ReadError{"invalid type for `" + std::string(key) + "`: expected an integer" + where(*n)};
    out = n->as_integer()->get();
}

void read_bool(const toml::table& t, const char* key, std::optional<bool>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (!n->is_boolean()) throw ReadError{"invalid type for `" + std::string(key) + "`: expected a boolean" + where(*n)};
    out = n->as_boolean()->get();
}

// A missing key and an empty array stay distinct: the first leaves `out` empty, the second stores
// a list of no items. render keeps the same distinction.
void read_strings(const toml::table& t, const char* key, std::optional<std::vector<std::string>>& out) {
    const toml::node* n = t.get(key);
    if (!n) return;
    const toml::array* arr = n->as_array();
    if (!arr) throw ReadError{"invalid type for `" + std::string(key) + "`: expected an array of strings" + where(*n)};
    std::vector<std::string> items;
    for (const auto& el : *arr) {
        // The position is that of the offending element, which helps in an array spread over
        // several lines.
        if (!el.is_string())
            throw ReadError{"invalid type for `" + std::string(key) + "`: expected an array of strings" + where(el)};
        items.push_back(el.as_string()->get());
    }
    // Stored only once every element has passed, so a failed read leaves no partial list behind.
    out = std::move(items);
}

// Every field is optional. Keys not named here are ignored rather than refused, and since render
// writes known fields only, they are not carried through a save.
ProfileConfig read_profile(const toml::table& t) {
    ProfileConfig p;
    read_string(t, "api_base_url", p.api_base_url);
    read_string(t, "api_version", p.api_version);
    read_string(t, "workspace", p.workspace);
    read_string(t, "workspace_name", p.workspace_name);
    read_string(t, "app", p.app);
    read_string(t, "environment", p.environment);
    read_string(t, "locale", p.locale);
    read_bool(t, "telemetry_enabled", p.telemetry_enabled);
    read_string(t, "access_token", p.access_token);
    read_string(t, "refresh_token", p.refresh_token);
    read_int(t, "access_token_issued_at", p.access_token_issued_at);
    read_int(t, "access_token_expires_at", p.access_token_expires_at);
    read_strings(t, "access_token_scopes", p.access_token_scopes);
    read_string(t, "access_token_source", p.access_token_source);
    read_int(t, "refresh_token_issued_at", p.refresh_token_issued_at);
    read_int(t, "refresh_token_expires_at", p.refresh_token_expires_at);
    read_string(t, "refresh_token_source", p.refresh_token_source);
    return p;
}

// Calls `visit(key, member)` for each field of a profile, in the declared order.
template <class Visit>
void each_field(Visit&& visit) {
    // The members differ in type, so `visit` must be generic. check_utf8 and merge_into both
    // depend on this list: a field missing from it would be neither checked nor carried into the
    // file when it changes.
    visit("api_base_url", &ProfileConfig::api_base_url);
    visit("api_version", &ProfileConfig::api_version);
    visit("workspace", &ProfileConfig::workspace);
    visit("workspace_name", &ProfileConfig::workspace_name);
    visit("app", &ProfileConfig::app);
    visit("environment", &ProfileConfig::environment);
    visit("locale", &ProfileConfig::locale);
    visit("telemetry_enabled", &ProfileConfig::telemetry_enabled);
    visit("access_token", &ProfileConfig::access_token);
    visit("refresh_token", &ProfileConfig::refresh_token);
    visit("access_token_issued_at", &ProfileConfig::access_token_issued_at);
    visit("access_token_expires_at", &ProfileConfig::access_token_expires_at);
    visit("access_token_scopes", &ProfileConfig::access_token_scopes);
    visit("access_token_source", &ProfileConfig::access_token_source);
    visit("refresh_token_issued_at", &ProfileConfig::refresh_token_issued_at);
    visit("refresh_token_expires_at", &ProfileConfig::refresh_token_expires_at);
    visit("refresh_token_source", &ProfileConfig::refresh_token_source);
}

// An absent value passes, and so do numbers and booleans, which cannot hold bad bytes; a list
// fails on its first bad item.
template <class T>
bool holds_utf8(const std::optional<T>& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return !value || sys::is_valid_utf8(*value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (!value) return true;
        for (const auto& item : *value)
            if (!sys::is_valid_utf8(item)) return false;
        return true;
    } else {
        return true;
    }
}

// The file's text: only a file that is not there is the empty configuration.
CliResult<CliConfig> read_at(const fs::path& path) {
    // Anything but "not there" must not let a later save replace a file we
    // could not read.
    bool exists = false;
    if (auto err = sys::check_exists(path, exists))
        return CliError(*err).context("failed to read config at " + path.string());
    // The result has an empty base, so everything set on it later counts as added when it is
    // saved.
    if (!exists) return CliConfig{};
    std::string text;
    if (auto err = sys::read_whole_file(path, text))
        return CliError(*err).context("failed to read config at " + path.string());
    if (!sys::is_valid_utf8(text))
        return CliError("stream did not contain valid UTF-8").context("failed to read config at " + path.string());
    auto parsed = CliConfig::parse(text);
    // The parser knows nothing of the path, so it is added here.
    if (!parsed) return std::move(parsed).error().context("failed to parse config at " + path.string());
    return parsed;
}

using json::or_null;

}  // namespace

// Every key is present, with null for a field that is not set, so the shape does not depend on the
// profile. Both tokens are included as stored.
JsonValue ProfileConfig::to_json() const {
    JsonValue j = JsonValue::object();
    j["api_base_url"] = or_null(api_base_url);
    j["api_version"] = or_null(api_version);
    j["workspace"] = or_null(workspace);
    j["workspace_name"] = or_null(workspace_name);
    j["app"] = or_null(app);
    j["environment"] = or_null(environment);
    j["locale"] = or_null(locale);
    j["telemetry_enabled"] = or_null(telemetry_enabled);
    j["access_token"] = or_null(access_token);
    j["refresh_token"] = or_null(refresh_token);
    j["access_token_issued_at"] = or_null(access_token_issued_at);
    j["access_token_expires_at"] = or_null(access_token_expires_at);
    j["access_token_scopes"] = or_null(access_token_scopes);
    j["access_token_source"] = or_null(access_token_source);
    j["refresh_token_issued_at"] = or_null(refresh_token_issued_at);
    j["refresh_token_expires_at"] = or_null(refresh_token_expires_at);
    j["refresh_token_source"] = or_null(refresh_token_source);
    return j;
}

// Syntax errors come from the TOML reader, errors of shape from the checks below. One bad profile
// fails the whole parse, so a caller never gets a configuration with some profiles missing.
CliResult<CliConfig> CliConfig::parse(const std::string& text) {
    OLVY_TRY_ASSIGN(toml::table doc, sys::toml_reader::parse(text));
    try {
        CliConfig cfg;
        read_string(doc, "active_profile", cfg.active_profile);
        const toml::node* profiles = doc.get("profiles");
        // An existing but empty file therefore fails, unlike a file that is not there. render
        // writes a bare `[profiles]` header for the same reason.
        if (!profiles) return CliError("missing field `profiles`");
        const toml::table* pt = profiles->as_table();
        if (!pt) return CliError("invalid type for `profiles`: expected a table" + where(*profiles));
        for (const auto& [name, node] : *pt) {
            const toml::table* t = node.as_table();
            if (!t)
                return CliError("invalid type for profile `" + std::string(name.str()) + "`: expected a table" +
                                where(node));
            // Caught inside the loop because only here is the profile's name known; the outer
            // handler serves `active_profile`.
            try {
                cfg.profiles[std::string(name.str())] = read_profile(*t);
            } catch (const ReadError& e) {
                return CliError(e.text + " in profile `" + std::string(name.str()) + "`");
            }
        }
        // Taken before anyone can edit the object, so that merge_into can later tell the caller's
        // changes from what the file already held.
        cfg.base_ = Contents{cfg.active_profile, cfg.profiles};
        return cfg;
    } catch (const ReadError& e) {
        return CliError(e.text);
    }
}

CliResult<CliConfig> CliConfig::load() {
    OLVY_TRY_ASSIGN(fs::path path, config_path());
    return read_at(path);
}

Status CliConfig::check_utf8() const {
    // Named as the operator would recognise them, invalid bytes shown as U+FFFD.
    if (active_profile && !sys::is_valid_utf8(*active_profile))
        return CliError("active profile `" + sys::lossy_utf8(*active_profile) + "` is not valid UTF-8");
    for (const auto& [name, profile] : profiles) {
        if (!sys::is_valid_utf8(name))
            return CliError("profile name `" + sys::lossy_utf8(name) + "` is not valid UTF-8");
        std::optional<std::string> bad;
        // Named apart: clang 14 (the fuzzing build) cannot capture a structured binding.
        const ProfileConfig& fields = profile;
        each_field([&](const char* key, auto member) {
            // Keeps the first bad field in each_field's order. Only its key is reported, never the
            // value, which may be a token.
            if (!bad && !holds_utf8(fields.*member)) bad = key;
        });
        if (bad) return CliError("`" + *bad + "` of profile `" + name + "` is not valid UTF-8");
    }
    return ok();
}

// A three-way merge of `base_`, this object and the file as it is now. If the base had api_version
// "1" and locale "en", this run set "fr" and another run stored "2", the result is "2" with "fr".
// Where both changed the same field, this object wins.
void CliConfig::merge_into(CliConfig& current) const {
    // Clearing the name counts as a change too: an empty optional that differs from the base is
    // copied over.
    if (active_profile != base_.active_profile) current.active_profile = active_profile;
    const ProfileConfig none;
    for (const auto& [name, mine] : profiles) {
        auto was_it = base_.profiles.find(name);
        const bool added = was_it == base_.profiles.end();
        // An added profile is compared with an empty one, so only its set fields are copied. If
        // another run has meanwhile created a profile of that name, its remaining fields stay.
        const ProfileConfig& was = added ? none : was_it->second;
        // Without this skip, the indexing below would bring back, as an empty profile, one that
        // another run has deleted. An added profile passes even when it is empty, so that it gets
        // created.
        if (!added && mine == was) continue;
        // A profile changed here but deleted elsewhere comes back holding only the fields changed
        // here.
        ProfileConfig& target = current.profiles[name];
        const ProfileConfig& ours = mine;  // clang 14 cannot capture the binding itself
        each_field([&](const char*, auto member) {
            if (ours.*member != was.*member) target.*member = ours.*member;
        });
    }
    // A profile that was loaded and then removed from this object goes from the file as well, even
    // if another run has edited it since.
    for (const auto& entry : base_.profiles)
        if (!profiles.contains(entry.first)) current.profiles.erase(entry.first);
}

// Builds the text from the fields alone, so comments and layout added by hand do not survive a
// save. Unset fields are left out, which reads back as unset.
std::string CliConfig::render() const {
    std::string out;
    // Must come before the first header: in TOML, a key after `[profiles.x]` would belong to that
    // table.
    if (active_profile) out += "active_profile = " + tw::string(*active_profile) + "\n";
    // Puts an empty line between sections but none at the top of the file.
    auto header = [&](const std::string& h) {
        if (!out.empty()) out += "\n";
        out += h + "\n";
    };
    if (profiles.empty()) header("[profiles]");
    for (const auto& [name, p] : profiles) {
        // The name goes through the key writer because a bare `a.b` would be read as a table `b`
        // inside `a`.
        header("[profiles." + tw::key(name) + "]");
        auto s = [&](const char* k, const std::optional<std::string>& v) {
            if (v) out += std::string(k) + " = " + tw::string(*v) + "\n";
        };
        auto i = [&](const char* k, const std::optional<std::int64_t>& v) {
            if (v) out += std::string(k) + " = " + std::to_string(*v) + "\n";
        };
        s("api_base_url", p.api_base_url);
        s("api_version", p.api_version);
        s("workspace", p.workspace);
        s("workspace_name", p.workspace_name);
        s("app", p.app);
        s("environment", p.environment);
        s("locale", p.locale);
        if (p.telemetry_enabled) out += std::string("telemetry_enabled = ") + (*p.telemetry_enabled ? "true" : "false") + "\n";
        s("access_token", p.access_token);
        s("refresh_token", p.refresh_token);
        i("access_token_issued_at", p.access_token_issued_at);
        i("access_token_expires_at", p.access_token_expires_at);
        // An empty list is written as `[]` and so stays distinct from an unset one. A single scope
        // stays on the line; two or more get a line each, with a trailing comma that TOML allows
        // in arrays.
        if (p.access_token_scopes) {
            const auto& sc = *p.access_token_scopes;
            out += "access_token_scopes = [";
            if (sc.size() == 1) {
                out += tw::string(sc[0]);
            } else if (sc.size() > 1) {
                out += "\n";
                for (const auto& v : sc) out += "    " + tw::string(v) + ",\n";
            }
            out += "]\n";
        }
        s("access_token_source", p.access_token_source);
        i("refresh_token_issued_at", p.refresh_token_issued_at);
        i("refresh_token_expires_at", p.refresh_token_expires_at);
        s("refresh_token_source", p.refresh_token_source);
    }
    return out;
}

Status CliConfig::save() const { return save_merged(nullptr); }

// `update` is given the file's contents as just read, before this object's changes are merged in,
// so it can see what another run has stored since the load.
Status CliConfig::save_with(const std::function<Status(const CliConfig& now)>& update) {
    return save_merged(update);
}

// The order matters: check the values, make the folder, prepare the write, then read, update,
// merge and render inside the commit. `base_` moves only after success, so a failed save can be
// tried again with the same changes still pending.
Status CliConfig::save_merged(const std::function<Status(const CliConfig& now)>& update) const {
    OLVY_TRY_ASSIGN(fs::path path, config_path());
    // A file that does not read back would stop every later run, the one
    // that could mend it included.
    OLVY_TRY(with_context(check_utf8(), "failed to serialize CLI config"));
    fs::path dir = path.parent_path();
    // A save that fails leaves no folder it made: nothing that was not there.
    std::vector<fs::path> made;
    // `made` collects the folders this call creates, so the cleanup on failure spares those that
    // were there before.
    if (auto err = sys::create_directories(dir, sys::kPrivateDirMode, &made)) {
        sys::remove_created_directories(made);
        return CliError(*err).context("failed to create config dir " + dir.string());
    }

    sys::LockedSave how{path, sys::kPrivateFileMode, "failed to write " + path.string(), kConfigLockWait,
                        sys::LockPlace::FileBeside};
    // The room is made first: an update may spend what cannot be had again
    // (a refresh token), and must not unless its result can be kept.
    auto prepared = sys::PreparedSave::prepare(how);
    if (!prepared) {
        sys::remove_created_directories(made);
        return std::move(prepared).error();
    }
    // The file is read within the commit, not earlier, so that the merge starts from its present
    // contents. An error returned from the callback becomes the result of the save.
    const Status saved = prepared->commit([&]() -> CliResult<std::string> {
        OLVY_TRY_ASSIGN(CliConfig current, read_at(path));
        if (update) {
            OLVY_TRY(update(current));
            // Checked again because `update` may have changed this object after the first check.
            // `current` needs no check, as read_at accepts valid UTF-8 only.
            OLVY_TRY(with_context(check_utf8(), "failed to serialize CLI config"));
        }
        merge_into(current);
        return current.render();
    });
    if (!saved) {
        sys::remove_created_directories(made);
        return saved;
    }
    // The base becomes this object's own contents, not the merged result. Were it the merged one,
    // a field that another run set to "2" while this object still holds "1" would look like a
    // change made here, and the next save would put "1" back.
    base_ = Contents{active_profile, profiles};
    return ok();
}

// A name passed in wins over the active profile, and the built-in default comes last. The result
// need not exist in `profiles`; the callers deal with that.
std::string CliConfig::resolve_profile_name(const std::optional<std::string>& name) const {
    if (name) return *name;
    if (active_profile) return *active_profile;
    return kDefaultProfile;
}

// Looks up without creating. The pointer refers into this object's own map, so it must not outlive
// the object or the removal of that profile.
CliResult<std::pair<std::string, const ProfileConfig*>> CliConfig::active_profile_of(
    const std::optional<std::string>& name) const {
    std::string resolved = resolve_profile_name(name);
    auto it = profiles.find(resolved);
    if (it == profiles.end()) return CliError("profile `" + sys::clean_platform_text(resolved) + "` not found");
    return std::pair<std::string, const ProfileConfig*>(resolved, &it->second);
}

// Creates the profile if it is missing and also makes it the active one, even when the name was
// passed in. The pointer is never null; nothing reaches the file until a save.
std::pair<std::string, ProfileConfig*> CliConfig::ensure_profile_mut(const std::optional<std::string>& name) {
    std::string resolved = resolve_profile_name(name);
    active_profile = resolved;
    ProfileConfig& p = profiles[resolved];
    return {resolved, &p};
}

// Changes memory only, so the caller has to save. The emptied fields then differ from `base_`,
// which makes merge_into clear them in the file too. The active profile's name stays as it is.
CliResult<std::string> CliConfig::clear_tokens(const std::optional<std::string>& name) {
    std::string resolved = resolve_profile_name(name);
    auto it = profiles.find(resolved);
    if (it == profiles.end()) return CliError("profile `" + sys::clean_platform_text(resolved) + "` not found");
    it->second.access_token.reset();
    it->second.refresh_token.reset();
    it->second.workspace.reset();
    return resolved;
}

}  // namespace cli::config
