/*
 * Finds the workspace or app id a command needs by trying sources in a fixed order and stopping at
 * the first that gives one, and makes up ids from app names. Prompts and pickers run only when
 * standard input is a terminal. For a pick, a list response becomes PickerItems, their labels go
 * to the selector, and the index that comes back chooses the id. An unusable workspace list ends
 * in an error, while an unusable app list leads on to a typed prompt.
 */
#include "commands/interactive.hpp"

#include <cstdio>
#include <random>

#include "output/color.hpp"
#include "project_toml.hpp"
#include "sys/console.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::interactive {

namespace {

using json::array_member;
using json::member_or;
using json::string_member;
using json::string_value;

// "name" when it has text (used as it is), else the id.
std::string display_name(const JsonValue& element, const std::string& id) {
    auto name = string_member(element, "name");
    return name && !sys::is_blank(*name) ? *name : id;
}

// Keeps the order of items, because callers use the index of the chosen label to look up the id.
std::vector<std::string> labels_of(const std::vector<PickerItem>& items) {
    std::vector<std::string> labels;
    labels.reserve(items.size());
    for (const auto& item : items) labels.push_back(item.label);
    return labels;
}

}  // namespace

std::vector<PickerItem> workspace_items(const JsonValue& response) {
    std::vector<PickerItem> out;
    const JsonValue* items = array_member(response, "items");
    if (!items) return out;
    for (const auto& element : *items) {
        if (!element.is_object()) continue;
        // A present "workspace_id" decides, even when it is not a string.
        auto id = string_value(member_or(element, "workspace_id", "id"));
        if (!id) continue;
        // Having the id in the label lets the search match it: name "Demo" with id "ws1" gives
        // "Demo  (ws1)", and without a name the label is "ws1  (ws1)".
        out.push_back({display_name(element, *id) + "  (" + *id + ")", *id});
    }
    return out;
}

std::vector<PickerItem> app_items(const JsonValue& response) {
    std::vector<PickerItem> out;
    const JsonValue* items = array_member(response, "items");
    if (!items) return out;
    for (const auto& element : *items) {
        if (!element.is_object()) continue;
        auto id = string_member(element, "id");
        // Unlike "workspace_id" above, a present "id" that is not a string does not decide:
        // "app_id" is still tried.
        if (!id) id = string_member(element, "app_id");
        if (!id) continue;
        auto code = string_member(element, "code");
        if (!code) code = string_member(element, "app_code");
        // The brackets hold the code, not the id, so the id shows only when the name is missing:
        // id "a1" with code "WEB" gives "a1 (WEB)".
        out.push_back({display_name(element, *id) + " (" + code.value_or("APP-UNKNOWN") + ")", *id});
    }
    return out;
}

CliResult<std::string> required_text(const std::optional<std::string>& value, const std::string& prompt,
                                     const std::string& missing) {
    if (sys::has_text(value)) return sys::trim(*value);
    if (!sys::stdin_is_tty()) return CliError::usage(missing);
    OLVY_TRY_ASSIGN(std::string answer, sys::console::input_text(prompt, sys::console::Theme::Colored));
    if (sys::is_blank(answer)) return CliError::usage(missing);
    return sys::trim(answer);
}

CliResult<std::string> required_workspace_with_select_override(const std::string& profile_name,
                                                               const ::cli::config::ProfileConfig& profile,
                                                               const client::ApiClient& client,
                                                               const std::string& token,
                                                               const std::optional<std::string>& override_id) {
    // A blank override counts as not given and falls through to the full search.
    if (sys::has_text(override_id)) return *override_id;
    return required_workspace_with_select(profile_name, profile, client, token);
}

CliResult<std::string> required_workspace_with_select(const std::string& profile_name,
                                                      const ::cli::config::ProfileConfig& profile,
                                                      const client::ApiClient& client, const std::string& token) {
    // The project file outranks the profile, so a project directory can pin its own workspace.
    if (auto from_project = project_toml::workspace_from_current_dir()) return *from_project;
    if (sys::has_text(profile.workspace)) return sys::trim(*profile.workspace);
    // Decided before the request below, so a run without a terminal never asks for a list it could
    // not offer.
    if (!sys::stdin_is_tty()) {
        // The message asks for --workspace, so a given one must count. With
        // no project file, the client's workspace is exactly that option.
        if (auto given = sys::trimmed_nonblank(client.workspace_id())) return *given;
        return CliError::usage("workspace id is required; provide --workspace or set `workspace` in olvy.toml");
    }

    // Shared by three exits: a failed request, a list with no usable entry and a cancelled pick.
    const CliError none("no workspace selected");
    // The list is a convenience: its failure (even a 401 or 403) is not shown.
    auto listed = client.get("/workspaces/list", token);
    if (!listed) return none;
    std::vector<PickerItem> items = workspace_items(*listed);
    if (items.empty()) return none;

    OLVY_TRY_ASSIGN(std::optional<size_t> picked,
                    sys::console::fuzzy_select("Workspace  (search by name or id)", labels_of(items), 0,
                                               sys::console::Theme::Colored));
    if (!picked) return none;
    const PickerItem& item = items[*picked];
    namespace color = output::color;
    // The label holds the platform's name for the workspace.
    sys::write_stderr(color::key("Workspace set to") + ": " + color::success(sys::clean_platform_text(item.label)) +
                      " (" + color::dim(profile_name) + ")\n");
    return item.id;
}

CliResult<std::string> required_app_id_with_select(const std::optional<std::string>& value, const std::string& prompt,
                                                   const std::string& missing, const client::ApiClient* client,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& workspace_id) {
    if (sys::has_text(value)) return sys::trim(*value);
    if (auto from_project = project_toml::app_from_current_dir()) return *from_project;
    if (!sys::stdin_is_tty()) return CliError::usage(missing);

    // The request needs all three. The client may be null, and a caller that lacks any of them
    // goes on to the typed prompt.
    if (client && token && workspace_id) {
        JsonValue body = {{"limit", 500}, {"offset", 0}, {"workspace_id", *workspace_id}};
        // Any trouble with the list falls back to typing the id.
        auto listed = client->post_json("/apps/list", body, token);
        std::vector<PickerItem> items = listed ? app_items(*listed) : std::vector<PickerItem>{};
        if (!items.empty()) {
            OLVY_TRY_ASSIGN(std::optional<size_t> picked,
                            sys::console::fuzzy_select("App  (search by name or code)", labels_of(items), 0,
                                                       sys::console::Theme::Colored));
            // A cancelled pick leaves this block and reaches the typed prompt, whereas an error
            // from the selector itself has already been returned above.
            if (picked) return items[*picked].id;
        }
    }
    // The value is known to be absent or blank by now, so passing none goes straight to the
    // question.
    return required_text(std::nullopt, prompt, missing);
}

namespace {

// Capital letters fail this test, so text has to be lower-cased before it gets here.
bool is_ascii_alnum(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); }

}  // namespace

// A run of other characters adds a single "-", because in_run stays set until the next letter or
// digit: "My App!! 2" becomes "my-app-2".
std::string app_id_slug(const std::string& name) {
    std::string slug;
    bool in_run = false;
    // Some characters lower-case to ASCII letters (KELVIN SIGN to "k").
    const std::string lower = sys::lower_case_full(name);
    size_t pos = 0;
    while (pos < lower.size()) {
        const char32_t cp = sys::next_code_point(lower, pos);
        if (is_ascii_alnum(cp)) {
            slug += static_cast<char>(cp);
            in_run = false;
        } else if (!in_run) {
            slug += '-';
            in_run = true;
        }
    }
    // " Demo!" has become "-demo-" at this point and leaves as "demo". A name without a usable
    // character is "-" or empty here, so the search finds nothing and the fallback applies.
    size_t begin = slug.find_first_not_of('-');
    if (begin == std::string::npos) return "app";
    size_t end = slug.find_last_not_of('-');
    return slug.substr(begin, end - begin + 1);
}

std::string generate_app_id_from_name(const std::string& name) {
    std::random_device device;
    std::uniform_int_distribution<unsigned> sixteen_bits(0, 0xFFFF);
    char suffix[8];
    // Zero padding keeps the suffix at four digits, so 47 becomes "002f"; with the closing null
    // that takes five of the eight bytes.
    std::snprintf(suffix, sizeof suffix, "%04x", sixteen_bits(device));
    return app_id_slug(name) + "-" + suffix;
}

}  // namespace cli::commands::interactive
