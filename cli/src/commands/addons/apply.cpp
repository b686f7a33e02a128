/*
 * Applies add-ons to one app: it settles the app and the wanted types, creates what is missing on
 * the platform and records the types in the project file. run_apply drives the steps, and the
 * functions before it read platform answers, edit the TOML table or talk to the terminal. The
 * order matters: the file is read and room for its new version prepared before the first create,
 * and the save comes after the last. One list answer, fetched before the creates, serves the whole
 * run as the picture of what exists.
 */
#include "commands/addons/apply.hpp"

#include <algorithm>
#include <utility>

#include "commands/interactive.hpp"
#include "commands/permission_hints.hpp"
#include "output/output.hpp"
#include "project_toml.hpp"
#include "sys/console.hpp"
#include "sys/locked_save.hpp"
#include "sys/read_file.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"
#include "sys/toml_reader.hpp"
#include "sys/toml_writer.hpp"

namespace fs = std::filesystem;

namespace cli::commands::addons_apply {

namespace {

// The permission names go to permission_hints along with the outcome of a call: kRead for the list
// and catalogue requests, kWrite for a failed create.
constexpr const char* kRead = "addons.read";
constexpr const char* kWrite = "addons.write";
// These two are compared with the "status" text of create answers, and only for the summary
// counts. They must match the platform's spelling exactly.
constexpr const char* kSecretStored = "addon_created_runtime_provisioned_secret_stored";
constexpr const char* kSecretUpdated = "addon_already_existed_secret_updated";
constexpr int kPageLimit = 500;

using json::array_member;
using json::member;
using json::member_or;
using json::or_null;
using json::string_member;

// Platform text on the operator's terminal; requests and the file keep it raw.
std::string shown(std::string_view text) { return sys::clean_platform_text(text); }

// The match is exact and case-sensitive, and a type outside the table gives nullopt. run_apply
// asks only when a secret value came without a key, so "redis" with a value and no key gets
// REDIS_URL.
std::optional<std::string> default_secret_key(const std::string& type) {
    static const std::pair<const char*, const char*> kDefaults[] = {{"postgres", "DATABASE_URL"},
                                                                     {"mysql", "MYSQL_URL"},
                                                                     {"mongodb", "MONGODB_URL"},
                                                                     {"redis", "REDIS_URL"},
                                                                     {"minio", "MINIO_URL"}};
    for (const auto& [name, key] : kDefaults)
        if (type == name) return key;
    return std::nullopt;
}

// Follows the keys one level at a time and gives nullopt at the first one missing. For runtime,
// allocation, endpoint, an answer without "allocation" ends the walk at the second step.
std::optional<std::string> text_at(const JsonValue& value, std::initializer_list<const char*> keys) {
    const JsonValue* at = &value;
    for (const char* key : keys) {
        at = member(*at, key);
        if (!at) return std::nullopt;
    }
    return json::string_value(at);
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
JsonValue string_array(const std::vector<std::string>& items) {
    JsonValue out = JsonValue::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// On a console: one type of the catalogue, or the run ends.
CliResult<std::string> pick_from_catalogue(const client::ApiClient& client, const std::string& token,
                                           const std::string& workspace_id, const std::set<std::string>& existing) {
    OLVY_TRY_ASSIGN(JsonValue catalogue,
                    permission_hints::with_required_permission(
                        client.post_json("/addons/catalog", {{"workspace_id", workspace_id}}, token), kRead));
    const std::vector<std::string> types = catalogue_addon_types(catalogue);
    if (types.empty()) return CliError("no addon types available in catalog");
    // Labels stand at the same index as their types, and Cancel is added last. With three types
    // Cancel is index 3, which is why an index at or past types.size() below counts as cancelled.
    std::vector<std::string> labels;
    for (const auto& type : types) labels.push_back((existing.count(type) ? "Add another " : "Add ") + shown(type));
    labels.emplace_back("Cancel");
    OLVY_TRY_ASSIGN(std::optional<size_t> picked,
                    sys::console::select("Select add-on to apply to current app", labels, 0,
                                         sys::console::Theme::Colored));
    if (!picked || *picked >= types.size()) return CliError("addon selection cancelled");
    sys::write_stderr("Selected add-on: " + shown(types[*picked]) + "\n");
    // The raw catalogue text is returned, not the shown form, because it goes into the create
    // request and the project file.
    return types[*picked];
}

// Collects the lines in one string and writes them at once. Only the status line is always there,
// with "unknown" for a missing status; the others appear when the answer holds their text.
void report_created(const std::string& type, const JsonValue& response) {
    std::string t = "`";
    t += shown(type);
    t += '`';
    std::string lines = t + " status: " + shown(string_member(response, "status").value_or("unknown")) + "\n";
    if (auto endpoint = text_at(response, {"runtime", "allocation", "endpoint"}))
        lines += t + " runtime endpoint: " + shown(*endpoint) + "\n";
    if (auto url = text_at(response, {"ui_url"})) lines += t + " ui URL: " + shown(*url) + "\n";
    if (auto user = text_at(response, {"ui_credentials", "username"}))
        lines += t + " ui username: " + shown(*user) + "\n";
    // The one credential the command prints, as the platform hands it over.
    if (auto password = text_at(response, {"ui_credentials", "password"}))
        lines += t + " ui password: " + shown(*password) + "\n";
    sys::write_stderr(lines);
}

// An answer without a "status" text compares unequal and is not counted.
size_t count_status(const std::vector<JsonValue>& responses, const char* status) {
    return static_cast<size_t>(std::count_if(responses.begin(), responses.end(), [&](const JsonValue& response) {
        return string_member(response, "status") == status;
    }));
}

}  // namespace

// When the current folder cannot be determined, the bare file name is returned as a relative path,
// so this never fails.
fs::path project_file_path() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return project_toml::kFileName;
    return dir / project_toml::kFileName;
}

std::optional<std::string> normalize_optional(const std::optional<std::string>& value) {
    return sys::trimmed_nonblank(value);
}

// Drops repeats without regard to case and keeps the first spelling in its original place:
// "Redis", "mysql", "redis" becomes "Redis", "mysql".
std::vector<std::string> unique_preserve(const std::vector<std::string>& items) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& item : items)
        if (seen.insert(sys::lower_case_full(item)).second) kept.push_back(item);
    return kept;
}

// Builds one block of lines for each list row whose type matches without regard to ASCII case, so
// several add-ons of a type are all described. No items or no match gives an empty string, and
// show_existing_addon_details then writes nothing.
std::string existing_addon_details(const std::string& addon_type, const JsonValue& list_response) {
    const JsonValue* items = array_member(list_response, "items");
    if (!items) return {};
    const std::string wanted = sys::ascii_lower(addon_type);
    std::string lines;
    for (const auto& item : *items) {
        const JsonValue* type = member_or(item, "addon_type", "type");
        if (!type) continue;
        if (sys::ascii_lower(json::string_value(type).value_or("")) != wanted) continue;
        const JsonValue* status = member_or(item, "addon_status", "status");
        lines += "You already have a " + shown(addon_type) + " addon (" +
                 shown(string_member(item, "addon_code").value_or("")) + ", status: " +
                 shown(json::string_value(status).value_or("unknown")) + ").\n";
        if (auto endpoint = text_at(item, {"runtime", "allocation", "endpoint"}))
            lines += "  endpoint:   " + shown(*endpoint) + "\n";
    }
    return lines;
}

void show_existing_addon_details(const std::string& addon_type, const JsonValue& list_response) {
    const std::string lines = existing_addon_details(addon_type, list_response);
    if (!lines.empty()) sys::write_stderr(lines);
}

// Without a terminal on standard input the answer is false and nothing is asked, so an unattended
// run skips types that are already there. On a terminal the default answer is also false.
CliResult<bool> prompt_add_another(const std::string& addon_type) {
    if (!sys::stdin_is_tty()) return false;
    return sys::console::confirm("Add another " + shown(addon_type) + " addon?", false, sys::console::Theme::Colored);
}

// There are three outcomes: an error when the file is refused, unreadable or malformed, an empty
// optional when there is no file, and the parsed table otherwise. Callers must keep the first two
// apart, since only a missing file may be replaced by a new table.
CliResult<std::optional<toml::table>> read_project_document(const fs::path& path, const std::string& shown_path) {
    // Read before the platform is asked and again before the write: a link
    // out of the folder is refused both times.
    OLVY_TRY(project_toml::refuse_link_out_of_folder(path));
    // Only a file that is not there is no project file: one that cannot be
    // inspected must not be replaced by a fresh table.
    bool exists = false;
    if (auto err = sys::check_exists(path, exists)) return CliError("failed to read " + shown_path + ": " + *err);
    if (!exists) return std::optional<toml::table>();
    std::string bytes;
    if (auto err = sys::read_whole_file(path, bytes)) return CliError("failed to read " + shown_path + ": " + *err);
    if (!sys::is_valid_utf8(bytes))
        return CliError("failed to read " + shown_path + ": stream did not contain valid UTF-8");
    // Not the record reader: a non-string `app` is kept or replaced here.
    auto parsed = sys::toml_reader::parse(bytes, shown_path);
    if (!parsed) return CliError("failed to parse " + shown_path + ": " + parsed.error().message());
    return std::optional<toml::table>(std::move(parsed).value());
}

// Accepts null for a missing document. Elements that are not strings and blank ones are passed
// over without an error: ["redis", 3, "", "Redis"] gives just "redis".
std::vector<std::string> listed_addon_types(const toml::table* document) {
    std::vector<std::string> listed;
    const toml::array* addons = document ? document->get_as<toml::array>("addons") : nullptr;
    if (!addons) return listed;
    for (const auto& element : *addons) {
        const auto* text = element.as_string();
        if (!text) continue;
        std::string type = sys::trim(text->get());
        if (!type.empty()) listed.push_back(std::move(type));
    }
    return unique_preserve(listed);
}

// Works on its own copy of the table and leaves keys other than app, environment and addons as
// they were. The addons list is replaced, not merged: a file listing "mysql" with "redis" desired
// ends up listing "redis" alone.
toml::table rewritten_document(toml::table document, const std::string& app_id,
                               const std::vector<std::string>& desired) {
    // The order of the tests matters: the node must exist and be a string before its text is read.
    // A missing, non-string or blank value counts as needing one.
    auto needs_value = [&](const char* key) {
        const toml::node* node = document.get(key);
        return !node || !node->is_string() || sys::is_blank(node->as_string()->get());
    };
    // A usable app already in the file wins over the app of this run: with app = "a1" in the file
    // and "b2" given as the option, the file keeps "a1".
    if (needs_value("app")) document.insert_or_assign("app", app_id);
    if (needs_value("environment")) document.insert_or_assign("environment", "prod");
    toml::array addons;
    for (const auto& type : desired) addons.push_back(type);
    document.insert_or_assign("addons", std::move(addons));
    return document;
}

// Collects the types that count as present, in the spelling the platform sent. A row marked
// deleted in any ASCII case is left out, while a row without a status text still counts.
std::set<std::string> existing_addon_types(const JsonValue& list_response) {
    std::set<std::string> existing;
    const JsonValue* items = array_member(list_response, "items");
    if (!items) return existing;
    for (const auto& item : *items) {
        // A present "addon_type" decides even when it is no text.
        auto type = sys::trimmed_nonblank(json::string_value(member_or(item, "addon_type", "type")));
        if (!type) continue;
        auto status = json::string_value(member_or(item, "addon_status", "status"));
        if (status && sys::ascii_lower(*status) == "deleted") continue;
        existing.insert(std::move(*type));
    }
    return existing;
}

std::vector<std::string> catalogue_addon_types(const JsonValue& catalogue_response) {
    std::vector<std::string> types;
    const JsonValue* items = array_member(catalogue_response, "items");
    if (items) {
        for (const auto& item : *items) {
            const JsonValue* type = member_or(item, "addon_type", "type");
            // The id serves only when both type members are absent. A type member that is there
            // but holds no text drops the item instead of falling back.
            if (!type) type = member(item, "id");
            if (auto trimmed = sys::trimmed_nonblank(json::string_value(type))) types.push_back(std::move(*trimmed));
        }
    }
    // Repeats go before the sort, so the spelling that survives is the first in catalogue order
    // and not the first in byte order.
    types = unique_preserve(types);
    std::stable_sort(types.begin(), types.end());  // bytes: upper case first
    return types;
}

// Recognizes the case from the client's error text, so it depends on how that message is worded.
// The 409 status alone is not enough: a conflict for another reason stays a failure and ends the
// run.
bool is_already_exists(const std::string& message) {
    return message.find("status 409") != std::string::npos &&
           (message.find("code addons_already_exists") != std::string::npos ||
            message.find("addon already exists") != std::string::npos);
}

// Returns an error when a step fails, and otherwise prints the summary. A type that already exists
// is no failure: it is counted as skipped and the loop goes on.
Status run_apply(const CliArgs& args, const client::ApiClient& client, const std::string& access_token,
                 const std::string& workspace_id, const std::optional<std::string>& app_id,
                 const std::vector<addons_types::AddonType>& addon_types,
                 const std::optional<std::string>& secret_key, const std::optional<std::string>& secret_value,
                 bool no_persist) {
    const fs::path path = project_file_path();
    // This form is for messages and the payload only. File access uses `path`, because replacing
    // bytes that are not UTF-8 could name another file.
    const std::string path_text = sys::lossy_utf8(path.string());

    // Read first, also with --no-persist: a broken file stops the run before
    // anything is asked of the platform.
    OLVY_TRY_ASSIGN(std::optional<toml::table> document, read_project_document(path, path_text));

    // The app_id parameter comes first, then args.app, then a string `app` in the project file.
    // What is found is still only a candidate, which the call below turns into the final id or an
    // error.
    std::optional<std::string> candidate = app_id ? app_id : args.app;
    if (!candidate && document)
        if (const auto* app = document->get_as<std::string>("app")) candidate = app->get();
    OLVY_TRY_ASSIGN(std::string app,
                    interactive::required_app_id_with_select(
                        candidate, "App ID  (the app to apply add-ons to):",
                        "app id is required; provide --app-id or set `app` in olvy.toml", &client, access_token,
                        workspace_id));

    const JsonValue list_body = {
        {"app_id", app}, {"limit", kPageLimit}, {"offset", 0}, {"workspace_id", workspace_id}};
    OLVY_TRY_ASSIGN(const JsonValue listed, permission_hints::with_required_permission(
                                                client.post_json("/addons/list", list_body, access_token), kRead));
    const std::set<std::string> existing = existing_addon_types(listed);

    // The types come from exactly one source: those given by the caller, else a single pick on a
    // terminal, else the list in the project file. The file's list is not consulted on a terminal.
    std::vector<std::string> desired;
    if (!addon_types.empty()) {
        for (auto type : addon_types) desired.emplace_back(addons_types::addon_type_name(type));
        desired = unique_preserve(desired);
    } else if (sys::stdin_is_tty()) {
        OLVY_TRY_ASSIGN(std::string picked, pick_from_catalogue(client, access_token, workspace_id, existing));
        desired.push_back(std::move(picked));
    } else {
        desired = listed_addon_types(document ? &*document : nullptr);
        if (desired.empty()) return CliError("no addon types provided and no `addons` list found in olvy.toml");
    }

    // The project file's room before any create: a folder that will not take
    // the file costs no add-on.
    const sys::LockedSave how{path, std::nullopt, "failed to write " + path_text};
    // Stays empty with --no-persist, and that emptiness is what skips the save after the loop.
    std::optional<sys::PreparedSave> room;
    if (!no_persist) {
        OLVY_TRY_ASSIGN(sys::PreparedSave made, sys::PreparedSave::prepare(how));
        room.emplace(std::move(made));
    }

    const std::optional<std::string> key_option = normalize_optional(secret_key);
    const std::optional<std::string> value = normalize_optional(secret_value);
    std::vector<std::string> created;
    std::vector<std::string> skipped;
    std::vector<JsonValue> responses;
    for (const auto& type : desired) {
        // The key is worked out afresh for each type, so a default for "postgres" does not carry
        // over to "redis". Without a value no default is looked up and the request carries a null
        // key.
        std::optional<std::string> key = key_option;
        if (!key && value) key = default_secret_key(type);
        sys::write_stderr("Applying addon `" + shown(type) + "`...\n");
        // `existing` is not updated as add-ons are created, so it describes the state before the
        // loop. A yes to the question falls through to the create request like a new type.
        if (existing.count(type)) {
            show_existing_addon_details(type, listed);
            OLVY_TRY_ASSIGN(bool another, prompt_add_another(type));
            if (!another) {
                skipped.push_back(type);
                continue;
            }
        }
        sys::write_stderr("Provisioning runtime for `" + shown(type) + "`...\n");
        const JsonValue body = {{"addon_type", type},
                                {"app_id", app},
                                {"secret_key", or_null(key)},
                                {"secret_value", or_null(value)},
                                {"workspace_id", workspace_id}};
        CliResult<JsonValue> answer = client.post_json("/addons/create", body, access_token);
        if (!answer) {
            // The list can be out of date by now, so the platform may report a type the check
            // above did not find. That answer is treated as a skip; other errors end the run with
            // a permission hint for kWrite.
            if (!is_already_exists(answer.error().message()))
                return permission_hints::hint_for(std::move(answer).error(), kWrite);
            // The first list answer tells what is there; the reply to the
            // question changes nothing, the type is there already.
            show_existing_addon_details(type, listed);
            OLVY_TRY(prompt_add_another(type));
            skipped.push_back(type);
            continue;
        }
        // Reporting has to come before the answer is moved into `responses`, since it still reads
        // from it.
        report_created(type, *answer);
        created.push_back(type);
        responses.push_back(std::move(answer).value());
    }

    if (room) {
        // Read again under the lock that every save of the file takes, so
        // that neither this write nor a concurrent `ship`'s is lost.
        const Status saved = room->commit([&]() -> CliResult<std::string> {
            // The table read at the start is not reused here. If another process added a key in
            // the meantime, the fresh read has it and rewritten_document keeps it; if the file is
            // gone, an empty table takes its place.
            OLVY_TRY_ASSIGN(std::optional<toml::table> now, read_project_document(path, path_text));
            sys::toml_writer::Document doc;
            doc.rest = rewritten_document(now ? std::move(*now) : toml::table{}, app, desired);
            return sys::toml_writer::render(std::move(doc));
        });
        // At this point the add-ons exist although the file does not list them, so the error names
        // them: one gives "add-on `redis` was created", two give "add-ons `mysql`, `redis` were
        // created".
        if (!saved && !created.empty()) {
            std::string names;
            for (const auto& type : created) names += (names.empty() ? "`" : ", `") + shown(type) + "`";
            const bool one = created.size() == 1;
            return CliError(saved.error().chain() + "; add-on" + (one ? " " : "s ") + names +
                            (one ? " was" : " were") + " created for app `" + shown(app) +
                            "`: rerun this `olvy addons apply` with `--app-id " + shown(app) +
                            "` to record " + (one ? "it" : "them") + " (none is created twice)");
        }
        // With nothing created, a failed save is passed on as it is.
        OLVY_TRY(saved);
    }

    sys::write_stderr(
        "Addon(s) provisioned. Connection details have been sent to your email \u2014 check your inbox.\n"
        "Run `olvy ship` so the app reloads and picks up the new addon secrets.\n");

    // The created and skipped counts add up to the desired count, because each pass of the loop
    // adds its type to one of the two lists or ends the run. The two secret counts cover only
    // answers with those exact statuses and may add up to less than the created count.
    const output::Rows rows = {
        {"desired_count", std::to_string(desired.size())},
        {"created_count", std::to_string(created.size())},
        {"skipped_existing_count", std::to_string(skipped.size())},
        {"created_runtime_secret_stored_count", std::to_string(count_status(responses, kSecretStored))},
        {"existing_secret_updated_count", std::to_string(count_status(responses, kSecretUpdated))},
        {"next_step", "run `olvy ship`"},
    };
    // Types and ids go in raw here, unlike the terminal lines. The persisted flag can be taken
    // from no_persist because a failed save has already returned.
    const JsonValue payload = {
        {"app_id", app},
        {"workspace_id", workspace_id},
        {"desired_addon_types", string_array(desired)},
        {"created_addon_types", string_array(created)},
        {"skipped_existing_addon_types", string_array(skipped)},
        {"persisted_to_olvy_toml", !no_persist},
        {"olvy_toml_path", path_text},
        {"next_step", {{"command", "olvy ship"}, {"reason", "reload app runtime to apply new secrets"}}},
    };
    return output::print_payload(args.output, rows, payload);
}

}  // namespace cli::commands::addons_apply
