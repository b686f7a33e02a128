// Stack detection and the offered application name of a first `ship`, on
// real folders.
#include "commands/ship/stack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "run.hpp"

namespace fs = std::filesystem;
using cli::commands::ship::default_app_name;
using cli::commands::ship::detect_stack;
using cli::commands::ship::read_json_field;
using cli::commands::ship::StackInfo;

namespace {

// A file's content, or a folder when the content is kFolder.
const std::string kFolder = "<folder>";

// Names are relative to dir. The folder form lets a case give a marker's name to something that
// exists but cannot be read as a file.
void populate(const fs::path& dir, const std::map<std::string, std::string>& entries) {
    for (const auto& [name, content] : entries) {
        if (content == kFolder)
            fs::create_directories(dir / name);
        else
            testsupport::write_file(dir / name, content);
    }
}

// Returns an optional so that a case can hold either this or std::nullopt and be compared directly
// with the result of detect_stack. Leaving out the name means a known stack without a suggestion,
// which is not the same as an empty name.
std::optional<StackInfo> stack(const std::string& word, std::optional<std::string> name = std::nullopt) {
    return StackInfo{word, std::move(name)};
}

}  // namespace

// Each case fills a folder and compares the whole result. The mixed cases fix the precedence:
// package.json beats Cargo.toml, pyproject.toml beats composer.json, and composer.json beats
// Gemfile. Once a marker decides, an unreadable or nameless manifest only costs the name and does
// not pass the choice to the next marker.
TEST(DetectStack, FirstMarkerOfTheTableDecidesAndNamesFollowTheirFileRules) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> entries;
        // Three outcomes differ here: nullopt for no stack, a stack without a name, and a stack
        // whose name is empty, as with "name =" in Cargo.toml.
        std::optional<StackInfo> want;
    };
    // Cargo.toml is read line by line, not as TOML: namespace_x begins with "name" and holds =, so
    // its value "first" wins. Doubled double quotes are stripped, single quotes stay. For go.mod,
    // "module modulemodule/x/y" loses one leading word, and the part after the last slash is y.
    // The scope in @team/shop-api is kept, while acme/billing is cut to billing.
    const std::vector<Case> cases = {
        {"nothing known", {{"README.md", "# hi"}, {"main.c", ""}}, std::nullopt},
        {"package.json keeps its scope", {{"package.json", R"({"name":"@team/shop-api","version":"1.0.0"})"}},
         stack("node", "@team/shop-api")},
        {"node wins over rust", {{"package.json", R"({"name":"web"})"}, {"Cargo.toml", "name = \"core\"\n"}},
         stack("node", "web")},
        {"a folder named package.json counts, without a name",
         {{"package.json", kFolder}, {"Cargo.toml", "name = \"core\"\n"}}, stack("node")},
        {"package.json that is not JSON", {{"package.json", "{name: x}"}}, stack("node")},
        {"package.json whose name is a number", {{"package.json", R"({"name":7})"}}, stack("node")},
        {"package.json holding an array", {{"package.json", R"(["name"])"}}, stack("node")},
        {"package.json not UTF-8", {{"package.json", "{\"name\":\"caf\xe9\"}"}}, stack("node")},
        {"cargo: first line beginning with name and holding = decides",
         {{"Cargo.toml", "[package]\nnamespace_x = \"first\"\nname = \"second\"\n"}}, stack("rust", "first")},
        {"cargo: quotes and blanks around the value go",
         {{"Cargo.toml", "[package]\r\n  name   =   \"\"shop-core\"\"  \r\n"}}, stack("rust", "shop-core")},
        {"cargo: a line without = is passed over",
         {{"Cargo.toml", "name\nname = 'lit'\n"}}, stack("rust", "'lit'")},
        {"cargo: nothing after = gives an empty name", {{"Cargo.toml", "name =\n"}}, stack("rust", "")},
        {"cargo without a name line", {{"Cargo.toml", "[package]\nversion = \"1\"\n"}}, stack("rust")},
        {"go.mod: the last path segment of the module",
         {{"go.mod", "// header\nmodule github.com/team/svc\n\ngo 1.22\n"}}, stack("go", "svc")},
        {"go.mod: module without a slash", {{"go.mod", "  module   plain  \n"}}, stack("go", "plain")},
        {"go.mod: only the leading word goes", {{"go.mod", "module modulemodule/x/y\n"}}, stack("go", "y")},
        {"go.mod: a tab after module is not a module line", {{"go.mod", "module\tx\n"}}, stack("go")},
        {"go.mod: module path ending in a slash", {{"go.mod", "module example.com/\n"}}, stack("go", "")},
        {"requirements.txt", {{"requirements.txt", "flask\n"}}, stack("python")},
        {"pyproject.toml", {{"pyproject.toml", "[project]\nname = \"x\"\n"}}, stack("python")},
        {"Pipfile only", {{"Pipfile", ""}}, stack("python")},
        {"composer keeps the package part",
         {{"composer.json", R"({"name":"acme/billing"})"}, {"Gemfile", ""}}, stack("php", "billing")},
        {"composer without a vendor", {{"composer.json", R"({"name":"billing"})"}}, stack("php", "billing")},
        {"Gemfile", {{"Gemfile", "source 'x'\n"}}, stack("ruby")},
        {"python rows come before php", {{"composer.json", R"({"name":"a/b"})"}, {"pyproject.toml", ""}},
         stack("python")},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a marker from an earlier one cannot decide a later
        // one.
        testsupport::TempDir dir;
        populate(dir.path(), c.entries);
        EXPECT_EQ(detect_stack(dir.path()), c.want) << c.what;
    }
}

// A manifest is read only within the folder: one linked out of it counts as
// absent, as olvy.toml's link would be refused.
TEST(DetectStack, AManifestLinkedOutOfTheFolderCountsAsAbsent) {
    // src plays the project folder; secret.json lies one level above it, so a link to that file
    // leads out of the project.
    testsupport::TempDir top;
    const fs::path dir = top.path() / "src";
    fs::create_directories(dir / "web");
    testsupport::write_file(top.path() / "secret.json", R"({"name":"private"})");
    testsupport::write_file(dir / "web" / "package.json", R"({"name":"web"})");
    struct Case {
        const char* what;
        fs::path link;  // what package.json holds
        // Further manifests show what happens after the link is passed over: detection goes on to
        // the next marker, and without one there is no stack.
        std::map<std::string, std::string> others;
        std::optional<StackInfo> want;
    };
    const std::vector<Case> cases = {
        {"a link within", "web/package.json", {}, stack("node", "web")},
        {"a link out, alone", "../secret.json", {}, std::nullopt},
        {"a link out, by its absolute path", top.path() / "secret.json", {}, std::nullopt},
        {"a link out, beside a Gemfile", "../secret.json", {{"Gemfile", ""}}, stack("ruby")},
        {"a link into .git", ".git/config", {{"Cargo.toml", "name = \"core\"\n"}}, stack("rust", "core")},
    };
    fs::create_directories(dir / ".git");
    // The content is valid JSON with a name, so following the link would give the node stack named
    // "clone" instead of rust. The target lies inside the folder, yet a link into .git counts as
    // absent too.
    testsupport::write_file(dir / ".git" / "config", R"({"name":"clone"})");
    for (const auto& c : cases) {
        // These are the names a case may have created. remove deletes a link and not its target,
        // so web/package.json and secret.json remain for the following cases, and a missing name
        // is no error.
        for (const char* name : {"package.json", "Gemfile", "Cargo.toml"}) fs::remove(dir / name);
        fs::create_symlink(c.link, dir / "package.json");
        populate(dir, c.others);
        EXPECT_EQ(detect_stack(dir), c.want) << c.what;
    }
}

TEST(DetectStack, MissingFolderHasNoStackAndReadJsonFieldRefusesEveryOtherShape) {
    testsupport::TempDir dir;
    EXPECT_EQ(detect_stack(dir.path() / "absent"), std::nullopt);
    EXPECT_EQ(read_json_field(dir.path() / "absent.json"), std::nullopt);
    testsupport::write_file(dir.path() / "ok.json", R"({"name":"","other":1})");
    // An empty name is still a string and is returned as one; only a missing or unusable field
    // gives nullopt.
    EXPECT_EQ(read_json_field(dir.path() / "ok.json"), std::optional<std::string>(""));
    testsupport::write_file(dir.path() / "nested.json", R"({"app":{"name":"inner"}})");
    // Only the top level counts: the name inside app is not picked up.
    EXPECT_EQ(read_json_field(dir.path() / "nested.json"), std::nullopt);
    // The name itself is fine and comes first, but 200 nested arrays follow it. The whole document
    // is refused, so the result is nullopt and not "x".
    testsupport::write_file(dir.path() / "deep.json",
                            "{\"name\":\"x\",\"d\":" + std::string(200, '[') + std::string(200, ']') + "}");
    EXPECT_EQ(read_json_field(dir.path() / "deep.json"), std::nullopt);
}

TEST(DefaultAppName, StackSuggestionElseTheLastNamedComponent) {
    struct Case {
        std::optional<StackInfo> stack;
        std::string path;
        std::optional<std::string> want;
    };
    // A name from the stack wins even when it is empty, so rust with "" gives "" and not "svc";
    // python without a name falls back to the path. There, trailing slashes and "." are skipped,
    // so "a/b//" gives b and "svc/." gives svc. A path ending in ".." gives nothing, since its
    // text does not name the folder it reaches. A last component that is not UTF-8 gives nothing
    // either.
    const std::vector<Case> cases = {
        {stack("node", "@team/shop-api"), "anything", "@team/shop-api"},
        {stack("rust", ""), "svc", ""},
        {stack("python"), "/work/billing", "billing"},
        {std::nullopt, "svc/", "svc"},
        {std::nullopt, "a/b//", "b"},
        {std::nullopt, "./svc", "svc"},
        {std::nullopt, "svc/.", "svc"},
        {std::nullopt, ".", std::nullopt},
        {std::nullopt, "./", std::nullopt},
        {std::nullopt, "..", std::nullopt},
        {std::nullopt, "svc/..", std::nullopt},
        {std::nullopt, "../..", std::nullopt},
        {std::nullopt, "/", std::nullopt},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "../shop", "shop"},
        {std::nullopt, "src/caf\xe9", std::nullopt},
        {std::nullopt, "src/café", "café"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_app_name(c.stack, c.path), c.want) << "path " << c.path;
}
