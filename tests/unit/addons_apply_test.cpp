// The apply workflow's readers and rules in this process: repeats ignoring
// case, the existing and catalogue types of platform answers, the lines
// about existing add-ons, the "already exists" markers, the project file as
// read and as rewritten, and a failed write that leaves the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <toml++/toml.h>

#include "commands/addons/apply.hpp"
#include "fd_capture.hpp"
#include "run.hpp"
#include "sim_session.hpp"
#include "sys/atomic_file.hpp"

namespace fs = std::filesystem;

namespace {

using namespace cli::commands::addons_apply;
using cli::JsonValue;
using Texts = std::vector<std::string>;

// Two entries are repeats when their full Unicode lower-case forms match. The fourth row shows why
// bytes or single characters are not enough: `İx` lower-cases to `i`, a combining dot and `x`,
// which equals the second entry, while plain `ix` lacks the dot and stays.
TEST(AddonsApply, UniquePreserveKeepsTheFirstSpelling) {
    struct Row {
        Texts in, out;
    } rows[] = {
        {{"redis", "postgres", "redis"}, {"redis", "postgres"}},
        {{"Redis", "redis", "REDIS"}, {"Redis"}},
        {{"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"}, {"\xC3\x89t\xC3\xA9"}},  // Été, éTÉ
        {{"\xC4\xB0x", "i\xCC\x87x", "ix"}, {"\xC4\xB0x", "ix"}},             // İ lower-cases to two characters
        {{" redis", "redis"}, {" redis", "redis"}},                              // no trimming here
        {{}, {}},
    };
    for (const auto& row : rows) EXPECT_EQ(unique_preserve(row.in), row.out);
    // Unlike unique_preserve, this one trims, and a text that is blank after trimming counts as
    // absent.
    EXPECT_EQ(normalize_optional(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_optional(std::string(" \t")), std::nullopt);
    EXPECT_EQ(normalize_optional(std::string(" K ")), "K");
}

// The first key present decides, even when its value is unusable: `addon_type` 5 hides the `redis`
// in `type`, and a null `addon_status` hides the `deleted` in `status`, so mongodb still counts as
// existing. Only mysql is dropped as deleted, whatever the case of its status.
TEST(AddonsApply, ExistingTypesOfTheListAnswer) {
    const JsonValue listed = JsonValue::parse(R"({"items":[
        {"addon_type":" postgres ","addon_status":"running"},
        {"addon_type":5,"type":"redis"},
        {"type":"mysql","status":"DeLeTeD"},
        {"type":"mongodb","addon_status":null,"status":"deleted"},
        {"addon_type":"  "},
        {"addon":{"addon_type":"minio"}},
        {"type":"Redis","status":7},
        "redis", null
    ]})");
    // `Redis` comes from the item with status 7, since a status that is not text does not mean
    // deleted. Its spelling is kept, and postgres has lost its spaces.
    EXPECT_EQ(existing_addon_types(listed), (std::set<std::string>{"postgres", "mongodb", "Redis"}));
    for (const char* shape : {R"({"items":{}})", R"({})", R"([1])", R"("x")"})
        EXPECT_TRUE(existing_addon_types(JsonValue::parse(shape)).empty()) << shape;
}

// Here `id` is a further fallback after `addon_type` and `type`, but again only for a missing key:
// the items with a null `addon_type` or a numeric `type` give nothing, although they have an `id`.
// Repeats are dropped ignoring case, yet the order is by bytes, so `Postgres` sorts before
// `mysql`, and `é`, whose UTF-8 form starts with 0xC3, after `z`.
TEST(AddonsApply, CatalogueTypesSortedByBytes) {
    struct Row {
        const char* answer;
        Texts types;
    } rows[] = {
        {R"({"items":[{"addon_type":"redis"},{"addon_type":"Postgres"},{"addon_type":"postgres"},{"addon_type":" mysql "}]})",
         {"Postgres", "mysql", "redis"}},
        {R"({"items":[{"type":"b"},{"id":"a"},{"addon_type":null,"id":"z"},{"type":3,"id":"y"},{"id":" "},{},7]})",
         {"a", "b"}},
        {R"({"items":[{"addon_type":"\u00e9"},{"addon_type":"z"},{"addon_type":"Y"},{"addon_type":"Z"}]})", {"Y", "z", "\u00e9"}},
        {R"({"items":null})", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(catalogue_addon_types(JsonValue::parse(row.answer)), row.types) << row.answer;
}

// The wanted type matches ignoring case but without trimming, so `REDIS` is reported and `redis `
// (ADD-3) is not. Deleted add-ons are reported too, unlike in existing_addon_types.
TEST(AddonsApply, LinesAboutExistingAddons) {
    const JsonValue listed = JsonValue::parse(R"({"items":[
        {"addon_type":"REDIS","addon_code":"ADD-1","addon_status":"running",
         "runtime":{"allocation":{"endpoint":"redis://a:6379"}}},
        {"type":"redis","status":"deleted","runtime":{"allocation":{"endpoint":5}}},
        {"addon_type":"redis ","addon_code":"ADD-3"},
        {"addon_type":null,"type":"redis"},
        {"addon_type":"redis","addon_code":"AD\u001b[31mD-4","addon_status":"r\u0007un",
         "runtime":{"allocation":{"endpoint":"x\u009b2Jy"}}},
        {"addon_code":"ADD-6"}
    ]})");
    // A missing code prints as nothing, and an endpoint that is not text gets no line. Platform
    // text loses its terminal controls before it is printed: the whole sequence ESC `[31m` goes
    // from `ADD-4`, the bell goes from `run`, but of U+009B followed by `2J` only the control
    // character goes and `2J` stays.
    EXPECT_EQ(existing_addon_details("redis", listed),
              "You already have a redis addon (ADD-1, status: running).\n"
              "  endpoint:   redis://a:6379\n"
              "You already have a redis addon (, status: deleted).\n"
              "You already have a redis addon (ADD-4, status: run).\n"
              "  endpoint:   x2Jy\n");
    // A non-text type counts as the empty text.
    EXPECT_EQ(existing_addon_details("", listed), "You already have a  addon (, status: unknown).\n");
    EXPECT_EQ(existing_addon_details("redis", JsonValue::parse(R"({"items":[]})")), "");
    // The items must sit under `items`; a bare top-level array reports nothing, even with a
    // matching type in it.
    EXPECT_EQ(existing_addon_details("redis", JsonValue::parse(R"([{"addon_type":"redis"}])")), "");
}

// Two things must hold together: the message is a 409 conflict, and it carries either the code
// `addons_already_exists` or the exact text `addon already exists`. The 403 row has the code and
// the last row the text, but neither is a conflict. The text is matched with its case, so `Addon`
// fails.
TEST(AddonsApply, WhatCountsAsAlreadyExisting) {
    const std::string head = "conflict: resource state conflict (status 409, service unknown, code ";
    struct Row {
        std::string message;
        bool exists;
    } rows[] = {
        {head + "addons_already_exists): taken", true},
        {head + "conflict): addon already exists", true},
        {head + "conflict): Addon already exists", false},
        {head + "conflict): busy", false},
        {"forbidden (status 403, service unknown, code addons_already_exists): no", false},
        {"addon already exists", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_already_exists(row.message), row.exists) << row.message;
}

// Entries are trimmed before they are compared, repeats are dropped ignoring case with the first
// spelling kept, and items that are blank or not strings are skipped. An `addons` key that is not
// an array counts as an empty list.
TEST(AddonsApply, TheProjectFilesList) {
    struct Row {
        const char* text;
        Texts types;
    } rows[] = {
        {"addons = [\"Redis\", \" redis \", 5, \"\"]\n", {"Redis"}},
        {"addons = [\" postgres\", \"minio\", \"Postgres\", { a = 1 }]\n", {"postgres", "minio"}},
        {"addons = \"redis\"\n", {}},
        {"[addons]\nredis = true\n", {}},
        {"app = \"a\"\n", {}},
    };
    for (const auto& row : rows) {
        const toml::table doc = toml::parse(row.text);
        EXPECT_EQ(listed_addon_types(&doc), row.types) << row.text;
    }
    // A null document, as for a project without a file, gives an empty list too.
    EXPECT_TRUE(listed_addon_types(nullptr).empty());
}

// A value is replaced by `shop` or `prod` when it is missing, blank or not a string. Blankness is
// judged on the trimmed text but the value itself is carried as it stands, so ` other ` keeps its
// spaces.
TEST(AddonsApply, RewriteFillsAppAndEnvironmentOnlyWhereNeeded) {
    struct Row {
        const char* before;
        const char* app;
        const char* environment;
    } rows[] = {
        {"", "shop", "prod"},
        {"app = \"other\"\nenvironment = \"staging\"\n", "other", "staging"},
        {"app = \"  \"\nenvironment = \" \\t\"\n", "shop", "prod"},
        {"app = 5\nenvironment = [\"x\"]\n", "shop", "prod"},
        {"app = \" other \"\n", " other ", "prod"},
    };
    for (const auto& row : rows) {
        const toml::table after = rewritten_document(toml::parse(row.before), "shop", {"postgres", "redis"});
        EXPECT_EQ(after["app"].value<std::string>(), row.app) << row.before;
        EXPECT_EQ(after["environment"].value<std::string>(), row.environment) << row.before;
        EXPECT_EQ(after["addons"], toml::array("postgres", "redis")) << row.before;
        // None of the inputs holds a key besides `app` and `environment`, so with `addons` there
        // must be exactly three.
        EXPECT_EQ(after.size(), 3u) << row.before;
    }
    // The list is replaced; everything else is carried, `workspace` untouched.
    toml::table kept = rewritten_document(
        toml::parse("workspace = 7\naddons = [\"mysql\"]\n[deploy]\nregion = \"eu\"\n"), "shop", {"redis"});
    // This compares keys and values, not text, so it says nothing about layout or where the added
    // keys land.
    EXPECT_EQ(kept, toml::parse("workspace = 7\naddons = [\"redis\"]\napp = \"shop\"\nenvironment = \"prod\"\n"
                                "[deploy]\nregion = \"eu\"\n"));
}

class ProjectFolder : public testing::Test {
protected:
    void SetUp() override {
        // The working directory is reported with its links resolved, and the failed-write test
        // compares a whole path in an error message, so the folder must be resolved here as well.
        dir_ = fs::canonical(tmp_.path());
        file_ = dir_ / "olvy.toml";
    }
    testsupport::TempDir tmp_;
    fs::path dir_, file_;
};

TEST_F(ProjectFolder, ReadingTheDocument) {
    struct Row {
        const char* what;
        std::function<void()> make;
        std::optional<std::string> app;  // when it reads
        std::string error;               // the start of the message, when it fails
    };
    // The text is captured by value because the returned function runs later, in the loop, when
    // the argument of this call is long gone.
    auto text = [&](std::string t) { return [this, t] { testsupport::write_file(file_, t); }; };
    const Row rows[] = {
        {"no file", [] {}, std::nullopt, ""},
        {"a dangling link", [&] { fs::create_symlink("nowhere", file_); }, std::nullopt, ""},
        {"a non-string app is kept", text("app = 5\n"), std::nullopt, ""},
        {"a string app", text("app = \" a \"\n"), " a ", ""},
        {"a named pipe without a writer does not hold the run",
         [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, std::nullopt, ""},
        {"a folder", [&] { fs::create_directory(file_); }, std::nullopt,
         "failed to read X: Is a directory (os error 21)"},
        {"a link loop", [&] { fs::create_symlink("olvy.toml", file_); }, std::nullopt, "failed to read X: "},
        {"not UTF-8", text("app = \"caf\xE9\"\n"), std::nullopt,
         "failed to read X: stream did not contain valid UTF-8"},
        {"not TOML", text("app = \"a\"\n[oops\n"), std::nullopt, "failed to parse X: "},
    };
    for (const auto& row : rows) {
        // Each row starts from nothing: this removes the file, folder, pipe or link the row before
        // left, and a link goes without its target being touched. A missing path is no error.
        fs::remove_all(file_);
        row.make();
        auto read = read_project_document(file_, "X");
        if (!row.error.empty()) {
            ASSERT_FALSE(read.ok()) << row.what;
            // Only the start is compared, as the rest of some messages is the wording of the
            // system or the TOML parser.
            EXPECT_EQ(read.error().chain().rfind(row.error, 0), 0u) << row.what << ": " << read.error().chain();
            continue;
        }
        ASSERT_TRUE(read.ok()) << row.what << ": " << read.error().chain();
        // fs::exists follows links, so the dangling link counts as absent and must read as no
        // document. The named pipe does exist, so it must give a document, one without an `app`.
        const bool present = fs::exists(file_);
        ASSERT_EQ(read->has_value(), present) << row.what;
        if (present) {
            EXPECT_EQ((**read)["app"].value<std::string>(), row.app) << row.what;
        }
    }
    testsupport::write_file(file_, "app = \"a\"\n[oops\n");
    const std::string parse_error = read_project_document(file_, "X").error().chain();
    EXPECT_NE(parse_error.find("(line 2, column"), std::string::npos) << parse_error;
}

// A write that fails only after the create: the error names what was created
// and how to record it, the old file is intact and no temporary file stays
// beside it.
TEST_F(ProjectFolder, AFailedWriteLeavesTheFileAsItWas) {
    testsupport::SimSession session;
    const std::string token = session.sim().issue_access_token();
    auto config = session.write_profile(token, "", std::nullopt);
    const auto client = session.client(config, "ws_demo");
    // The empty list lets the run go on to the create, and the create succeeds, so the first thing
    // to fail is the write of the project file.
    session.sim().script("POST", "/v1/addons/list", platform_sim::json_answer(200, R"({"items":[]})"));
    session.sim().script("POST", "/v1/addons/create", platform_sim::json_answer(200, R"({"status":"ok"})"));

    const std::string old_text = "# mine\napp = \"shop\"\n";
    testsupport::write_file(file_, old_text);
    const fs::path previous = fs::current_path();
    // run_apply is given no path and finds `olvy.toml` from the working directory. That directory
    // belongs to the whole process, as does the fault set next, so both are put back before the
    // first ASSERT, which would leave the test early.
    fs::current_path(dir_);
    cli::sys::set_atomic_write_fault([] { return std::optional<std::string>("No space left on device (os error 28)"); });
    testsupport::FdCapture capture;
    const cli::Status result =
        run_apply(session.args, client, token, "ws_demo", std::nullopt, {cli::commands::addons_types::AddonType::Redis},
                  std::nullopt, std::nullopt, false);
    // Ending the capture before the checks lets their own failure messages reach the real streams.
    const auto streams = capture.finish();
    cli::sys::set_atomic_write_fault(nullptr);
    fs::current_path(previous);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(),
              "failed to write " + file_.string() +
                  ": No space left on device (os error 28); add-on `redis` was created for app `shop`: rerun this "
                  "`olvy addons apply` with `--app-id shop` to record it (none is created twice)");
    EXPECT_EQ(streams.out, "");
    // Progress goes to stderr and is complete up to the create's status; stdout stays empty, since
    // nothing was recorded.
    EXPECT_EQ(streams.err, "Applying addon `redis`...\nProvisioning runtime for `redis`...\n`redis` status: ok\n");
    EXPECT_EQ(testsupport::read_file(file_), old_text);
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name, "olvy.toml");
    }
    // One list and one create: the failed write leads to no second create and no call to undo the
    // first.
    EXPECT_EQ(session.sim().requests().size(), 2u);
}

}  // namespace
