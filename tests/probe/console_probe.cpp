// Drives the prompts, pickers and guards from its arguments, so that tests
// can run them on a pseudo-terminal or without one before any command uses
// them. Prints "result=[...]" on success; an error is reported the way the
// program reports it: "error: " and the chain, and the exit code it chooses.
//
//   text PROMPT MISSING [VALUE]          required_text
//   confirm PHRASE [--yes]               ensure_confirmed
//   input PROMPT [plain]                 input_text
//   twice PROMPT1 PROMPT2                two input_text prompts in a row
//   fuzzy-then-input PICK TEXT ITEM...   a fuzzy picker, then input_text
//   yesno PROMPT y|n                     confirm with that default
//   select|fuzzy PROMPT INITIAL ITEM...  single choice
//   multi PROMPT TICKS ITEM...           TICKS like "010", one digit per item
//   workspace key=value...               workspace picker (base, token, profile, ws, override)
//   app key=value...                     app picker (value, prompt, missing, base, token, workspace)
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "client.hpp"
#include "commands/deploy_support.hpp"
#include "commands/interactive.hpp"
#include "exit_codes.hpp"
#include "sys/console.hpp"
#include "sys/stdio.hpp"

namespace {

using namespace cli;
namespace console = cli::sys::console;

int report(const CliResult<std::string>& result) {
    if (!result) {
        sys::write_stderr("error: " + result.error().chain() + "\n");
        return exit_codes::from_error(result.error());
    }
    sys::write_stdout("result=[" + result.value() + "]\n");
    return 0;
}

std::map<std::string, std::string> key_values(int argc, char** argv, int from) {
    std::map<std::string, std::string> out;
    for (int i = from; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq != std::string::npos) out[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    return out;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& kv, const std::string& key) {
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    return it->second;
}

CliResult<client::ApiClient> client_for(const std::string& base_url) {
    config::ProfileConfig profile;
    profile.api_base_url = base_url;
    CliArgs args;
    args.retries = 0;
    return client::ApiClient::from_profile(args, profile);
}

CliResult<std::string> choice(const CliResult<std::optional<size_t>>& picked) {
    if (!picked) return picked.error();
    if (!picked.value()) return std::string("cancelled");
    return std::to_string(*picked.value());
}

CliResult<std::string> run(int argc, char** argv) {
    if (argc < 2) return CliError("usage: console_probe MODE ARGS...");
    std::string mode = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);

    if (mode == "text" && rest.size() >= 2) {
        std::optional<std::string> value;
        if (rest.size() >= 3) value = rest[2];
        return commands::interactive::required_text(value, rest[0], rest[1]);
    }
    if (mode == "confirm" && !rest.empty()) {
        CliArgs args;
        args.yes = rest.size() >= 2 && rest[1] == "--yes";
        OLVY_TRY(commands::deploy_support::ensure_confirmed(args, rest[0]));
        return std::string("confirmed");
    }
    if (mode == "input" && !rest.empty()) {
        bool plain = rest.size() >= 2 && rest[1] == "plain";
        return console::input_text(rest[0], plain ? console::Theme::Plain : console::Theme::Colored);
    }
    if (mode == "twice" && rest.size() >= 2) {
        OLVY_TRY_ASSIGN(std::string first, console::input_text(rest[0], console::Theme::Colored));
        OLVY_TRY_ASSIGN(std::string second, console::input_text(rest[1], console::Theme::Colored));
        return first + "|" + second;
    }
    if (mode == "fuzzy-then-input" && rest.size() >= 3) {
        std::vector<std::string> items(rest.begin() + 2, rest.end());
        OLVY_TRY_ASSIGN(std::string first, choice(console::fuzzy_select(rest[0], items, 0, console::Theme::Colored)));
        OLVY_TRY_ASSIGN(std::string second, console::input_text(rest[1], console::Theme::Colored));
        return first + "|" + second;
    }
    if (mode == "yesno" && rest.size() >= 2) {
        OLVY_TRY_ASSIGN(bool yes, console::confirm(rest[0], rest[1] == "y", console::Theme::Colored));
        return std::string(yes ? "yes" : "no");
    }
    if ((mode == "select" || mode == "fuzzy") && rest.size() >= 2) {
        std::vector<std::string> items(rest.begin() + 2, rest.end());
        size_t initial = std::stoul(rest[1]);
        if (mode == "select") return choice(console::select(rest[0], items, initial, console::Theme::Colored));
        return choice(console::fuzzy_select(rest[0], items, initial, console::Theme::Colored));
    }
    if (mode == "multi" && rest.size() >= 2) {
        std::vector<std::string> items(rest.begin() + 2, rest.end());
        std::vector<bool> ticks;
        for (char c : rest[1]) ticks.push_back(c == '1');
        OLVY_TRY_ASSIGN(auto picked, console::multi_select(rest[0], items, ticks, console::Theme::Colored));
        if (!picked) return std::string("cancelled");
        std::string out;
        for (size_t i : *picked) out += (out.empty() ? "" : ",") + std::to_string(i);
        return out;
    }
    auto kv = key_values(argc, argv, 2);
    if (mode == "workspace") {
        OLVY_TRY_ASSIGN(auto client, client_for(lookup(kv, "base").value_or("http://127.0.0.1:9")));
        config::ProfileConfig profile;
        profile.workspace = lookup(kv, "ws");
        std::string profile_name = lookup(kv, "profile").value_or("default");
        std::string token = lookup(kv, "token").value_or("");
        if (auto over = lookup(kv, "override"))
            return commands::interactive::required_workspace_with_select_override(profile_name, profile, client, token,
                                                                                  over);
        return commands::interactive::required_workspace_with_select(profile_name, profile, client, token);
    }
    if (mode == "app") {
        std::optional<client::ApiClient> client;
        if (auto base = lookup(kv, "base")) {
            OLVY_TRY_ASSIGN(auto built, client_for(*base));
            client.emplace(std::move(built));
        }
        return commands::interactive::required_app_id_with_select(
            lookup(kv, "value"), lookup(kv, "prompt").value_or("App ID  (the app):"),
            lookup(kv, "missing").value_or("app id is required; provide --app-id"), client ? &*client : nullptr,
            lookup(kv, "token"), lookup(kv, "workspace"));
    }
    return CliError("unknown probe mode `" + mode + "`");
}

}  // namespace

int main(int argc, char** argv) { return report(run(argc, argv)); }
