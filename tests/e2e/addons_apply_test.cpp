// `addons apply` through the real binary against the stand-in, without a
// console: one table of runs (argv, the project file before, scripted
// answers; then stdout, all of stderr, the exit code, every request and the
// project file after), the read failures, what happens to the file itself
// (links, modes, a write that cannot finish), and `ship`'s save of the same
// file before and after.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "apps_fixture.hpp"
#include "commands/ship/project_file.hpp"
#include "fd_capture.hpp"
#include "git_repo.hpp"

using namespace appstest;
using platform_sim::Answer;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace fs = std::filesystem;

namespace {

// Ends stderr in each run here that exits with 0, also when all the types were skipped and with
// `--output json`, where stdout must hold nothing but the payload.
const std::string kClosing =
    "Addon(s) provisioned. Connection details have been sent to your email \u2014 check your inbox.\n"
    "Run `olvy ship` so the app reloads and picks up the new addon secrets.\n";
const std::string kNoTypes = "no addon types provided and no `addons` list found in olvy.toml";
// Stops right before the error code, so that a row adds the code and the platform's message
// itself, as in `conflict): busy`.
const std::string kConflict = "conflict: resource state prevents this operation (status 409, service unknown, code ";

// In each use here `created` and `skipped` add up to `desired`. The last two numbers split the
// created ones by the status the platform answered, and an unknown status counts in neither. A
// type answered with `addon_already_existed_secret_updated` is still counted as created: the first
// row of `Runs` has 2 created, 1 stored and 1 updated.
std::string counts(int desired, int created, int skipped, int stored, int updated) {
    return "desired_count: " + std::to_string(desired) + "\ncreated_count: " + std::to_string(created) +
           "\nskipped_existing_count: " + std::to_string(skipped) +
           "\ncreated_runtime_secret_stored_count: " + std::to_string(stored) +
           "\nexisting_secret_updated_count: " + std::to_string(updated) + "\nnext_step: run `olvy ship`\n";
}

std::string list_body(const std::string& app, const std::string& workspace = "ws_1") {
    return R"({"app_id":")" + app + R"(","limit":500,"offset":0,"workspace_id":")" + workspace + R"("})";
}

// `key` and `value` are pasted in as raw JSON, so a string has to bring its own quotes, as in
// `R"("K")"`, while `null` is passed bare. The type, app and workspace get their quotes here.
std::string create_body(const std::string& type, const std::string& app, const std::string& key,
                        const std::string& value, const std::string& workspace = "ws_1") {
    return R"({"addon_type":")" + type + R"(","app_id":")" + app + R"(","secret_key":)" + key +
           R"(,"secret_value":)" + value + R"(,"workspace_id":")" + workspace + R"("})";
}

// Both lines appear only when a create is sent. A type skipped because the list already has it
// prints just the first line, so rows with such a type write that line out by hand.
std::string applying(const std::string& type) {
    return "Applying addon `" + type + "`...\nProvisioning runtime for `" + type + "`...\n";
}

// The search goes on behind the inserted path, so a path that itself held `{path}` would not be
// replaced again and the loop ends. The 6 is the length of `{path}`.
std::string replaced(std::string text, const std::string& path) {
    for (size_t at = text.find("{path}"); at != std::string::npos; at = text.find("{path}", at + path.size()))
        text.replace(at, 6, path);
    return text;
}

// With nothing listed, each wanted type goes on to a create.
const Scripted kNoneListed = reply("/addons/list", R"({"items":[]})");

class AddonsApply : public AppsFixture {
protected:
    // Answers for the same path are used up in the order given. A row with two creates therefore
    // lists them in the order of its types: the first row answers `postgres` first, then `redis`.
    void script(const std::vector<Scripted>& answers) {
        for (const auto& scripted : answers) sim.script("POST", "/v1" + scripted.path, scripted.answer);
    }
};

}  // namespace

TEST_F(AddonsApply, Runs) {
    // The defaults let a row name only what matters to it. A row that leaves out `sent` expects no
    // request at all, and one that leaves out `err` expects nothing on stderr, since the loop
    // compares each field in full.
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> before;  // olvy.toml; none: no file
        std::vector<Scripted> answers = {};
        std::string out = "";  // "{path}" stands for olvy.toml's real path
        std::string err = "";
        int exit_code = 0;
        std::vector<SentRequest> sent = {};
        std::optional<std::string> after = std::nullopt;  // none: as before, and no lock was taken
    };
    // The row that uses these passes a blank `--secret-key`, so each type falls back to its own
    // default name, and ` s3cr3t ` loses its spaces. The default needs a secret value: rows
    // without one send null for both fields. It also goes by the exact spelling, since `Redis`
    // with the value `v` is sent with a null key.
    const std::string pg_secret = create_body("postgres", "shop-api", R"("DATABASE_URL")", R"("s3cr3t")");
    const std::string redis_secret = create_body("redis", "shop-api", R"("REDIS_URL")", R"("s3cr3t")");
    // Each line tries one thing the rewrite has to handle. `app = 5` is not a string and the
    // environment is blank, so both are replaced, while `replicas` and `workspace` stay. The
    // result has its keys sorted, plain tables before `[[hooks]]`, and the inline `limits` turned
    // into a `[deploy.limits]` table with the time's offset intact. The comment at the top is
    // lost.
    const std::string kept_text =
        "# the team's notes\n"
        "workspace = \"ws_1\"\n"
        "app = 5\n"
        "environment = \"  \"\n"
        "replicas = 3\n"
        "addons = [\"mysql\"]\n"
        "\n"
        "[[hooks]]\n"
        "run = \"make\"\n"
        "\n"
        "[deploy]\n"
        "region = \"eu\"\n"
        "limits = { cpu = 0.5, when = 2024-03-05T07:08:09+02:00 }\n";

    // For the row with both already-exists answers: `postgres` is listed as deleted, which does
    // not spare it the create; the 409 then has it reported with the listed code ADD-9. `redis`
    // gets the code `conflict` with the message `addon already exists`, which also counts as a
    // skip, and `minio` is created, giving 3 desired, 1 created, 2 skipped. The next row has the
    // same code `conflict` but the message `busy`, and that ends the run with exit code 13, so the
    // message decides between the two.
    const std::vector<Row> rows = {
        {.name = "from options: repeats dropped, default keys, trimmed secrets; a new file as in the example",
         .args = {"addons", "apply", "--app-id", "shop-api", "--addon-type", "postgres", "--addon-type", "redis",
                  "--addon-type", "postgres", "--secret-key", "  ", "--secret-value", " s3cr3t "},
         .before = std::nullopt,
         .answers = {kNoneListed,
                     reply("/addons/create",
                           R"({"status":"addon_created_runtime_provisioned_secret_stored",)"
                           R"("runtime":{"allocation":{"endpoint":"postgresql://db:5432"}}})"),
                     reply("/addons/create",
                           R"({"status":"addon_already_existed_secret_updated","runtime":{"allocation":{"endpoint":5}}})")},
         .out = counts(2, 2, 0, 1, 1),
         .err = applying("postgres") + "`postgres` status: addon_created_runtime_provisioned_secret_stored\n" +
                "`postgres` runtime endpoint: postgresql://db:5432\n" + applying("redis") +
                "`redis` status: addon_already_existed_secret_updated\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("shop-api")),
                  v1_post("/addons/create", pg_secret),
                  v1_post("/addons/create", redis_secret)},
         .after = "addons = [\n    \"postgres\",\n    \"redis\",\n]\napp = \"shop-api\"\nenvironment = \"prod\"\n"},
        {.name = "an explicit key is trimmed and kept, a blank value is null",
         .args = {"addons", "apply", "--app-id", "shop", "--addon-type", "redis", "--secret-key", " K ",
                  "--secret-value", " "},
         .before = "app = \"shop\"\nenvironment = \"staging\"\naddons = [\"redis\", \"mysql\"]\n",
         .answers = {kNoneListed, reply("/addons/create", R"({"status":7})")},
         .out = counts(1, 1, 0, 0, 0),
         .err = applying("redis") + "`redis` status: unknown\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("redis", "shop", R"("K")", "null"))},
         .after = "addons = [\"redis\"]\napp = \"shop\"\nenvironment = \"staging\"\n"},
        {.name = "from the project file: non-strings, blanks and case repeats dropped; existing types skipped; "
                 "platform text cleaned",
         .args = {"addons", "apply", "--secret-value", "v"},
         .before = "app = \"shop\"\naddons = [\"Redis\", \" redis \", 5, \"\", \"postgres\"]\n\n[deploy]\nregion = \"eu\"\n",
         .answers = {reply("/addons/list",
                           R"({"items":[{"addon_type":"redis","addon_code":"ADD-1","addon_status":"running"},)"
                           R"({"type":"postgres","addon_code":"AD\u001b[2JD-2","status":"run\u0007ning",)"
                           R"("runtime":{"allocation":{"endpoint":"pg://h\u001b[31m:1"}}}]})"),
                     reply("/addons/create",
                           R"({"status":"made\u001b[1m","runtime":{"allocation":{"endpoint":"r://\u009bh"}}})")},
         .out = counts(2, 1, 1, 0, 0),
         .err = applying("Redis") + "`Redis` status: made\n`Redis` runtime endpoint: r://h\n" +
                "Applying addon `postgres`...\nYou already have a postgres addon (ADD-2, status: running).\n"
                "  endpoint:   pg://h:1\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("Redis", "shop", "null", R"("v")"))},
         .after = "addons = [\n    \"Redis\",\n    \"postgres\",\n]\napp = \"shop\"\nenvironment = \"prod\"\n\n"
                  "[deploy]\nregion = \"eu\"\n"},
        {.name = "both already-exists answers skip the type; a different app and an environment stay; ui lines",
         .args = {"addons", "apply", "--app-id", "shop", "--addon-type", "postgres", "--addon-type", "redis",
                  "--addon-type", "minio"},
         .before = "environment = \"staging\"\napp = \"other\"\n",
         .answers = {reply("/addons/list",
                           R"({"items":[{"addon_type":"postgres","addon_code":"ADD-9","addon_status":"deleted"}]})"),
                     {"/addons/create", error_answer(409, "addons_already_exists", "taken")},
                     {"/addons/create", error_answer(409, "conflict", "addon already exists")},
                     reply("/addons/create",
                           R"({"status":"addon_created_runtime_provisioned_secret_stored","ui_url":"https://c.m",)"
                           R"("ui_credentials":{"username":"admin","password":"pw-1"}})")},
         .out = counts(3, 1, 2, 1, 0),
         .err = applying("postgres") + "You already have a postgres addon (ADD-9, status: deleted).\n" +
                applying("redis") + applying("minio") +
                "`minio` status: addon_created_runtime_provisioned_secret_stored\n`minio` ui URL: https://c.m\n"
                "`minio` ui username: admin\n`minio` ui password: pw-1\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("postgres", "shop", "null", "null")),
                  v1_post("/addons/create", create_body("redis", "shop", "null", "null")),
                  v1_post("/addons/create", create_body("minio", "shop", "null", "null"))},
         .after = "addons = [\n    \"postgres\",\n    \"redis\",\n    \"minio\",\n]\napp = \"other\"\n"
                  "environment = \"staging\"\n"},
        {.name = "any other 409 ends the run: no second create, the file as it was",
         .args = {"addons", "apply", "--app-id", "shop", "--addon-type", "postgres", "--addon-type", "redis"},
         .before = "addons = [\"mysql\"]  # mine\n",
         .answers = {kNoneListed, {"/addons/create", error_answer(409, "conflict", "busy")}},
         .err = applying("postgres") + error_line(kConflict + "conflict): busy"),
         .exit_code = 13,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("postgres", "shop", "null", "null"))}},
        {.name = "a refused create names addons.write",
         .args = {"addons", "apply", "--app-id", "shop", "--addon-type", "redis"},
         .before = std::nullopt,
         .answers = {kNoneListed, {"/addons/create", error_answer(403, "forbidden", "no")}},
         .err = applying("redis") + error_line(kForbidden + "\nrequired permission: addons.write"),
         .exit_code = 1,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("redis", "shop", "null", "null"))}},
        {.name = "a refused list comes before the wanted types are settled",
         .args = {"addons", "apply", "--app-id", "shop"},
         .before = std::nullopt,
         .answers = {{"/addons/list", error_answer(403, "forbidden", "no")}},
         .err = error_line(kForbidden + "\nrequired permission: addons.read"),
         .exit_code = 1,
         .sent = {v1_post("/addons/list", list_body("shop"))}},
        {.name = "no usable list, after the list request",
         .args = {"addons", "apply", "--app-id", "shop"},
         .before = "addons = [5, \" \"]\n",
         .answers = {kNoneListed},
         .err = error_line(kNoTypes),
         .exit_code = 1,
         .sent = {v1_post("/addons/list", list_body("shop"))}},
        {.name = "the global --app over the file's; the payload as pretty JSON",
         .args = {"--app", " g ", "addons", "apply", "--addon-type", "redis", "--output", "json"},
         .before = "app = \"file-app\"\nworkspace = \"ws_1\"\n",
         .answers = {reply("/addons/list", R"({"items":[{"addon_type":"redis"}]})")},
         .out = "{\n  \"app_id\": \"g\",\n  \"created_addon_types\": [],\n  \"desired_addon_types\": [\n    \"redis\"\n"
                "  ],\n  \"next_step\": {\n    \"command\": \"olvy ship\",\n    \"reason\": \"reload app runtime to apply "
                "new secrets\"\n  },\n  \"olvy_toml_path\": \"{path}\",\n  \"persisted_to_olvy_toml\": true,\n"
                "  \"skipped_existing_addon_types\": [\n    \"redis\"\n  ],\n  \"workspace_id\": \"ws_1\"\n}\n",
         .err = "Applying addon `redis`...\nYou already have a redis addon (, status: unknown).\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("g"), "ws_1")},  // the file's workspace is the header too
         .after = "addons = [\"redis\"]\napp = \"file-app\"\nenvironment = \"prod\"\nworkspace = \"ws_1\"\n"},
        {.name = "--no-persist creates no file; the payload as a JSON line",
         .args = {"addons", "apply", "--app-id", "shop", "--addon-type", "redis", "--no-persist", "--output", "jsonl"},
         .before = std::nullopt,
         .answers = {kNoneListed, reply("/addons/create", "{}")},
         .out = R"({"app_id":"shop","created_addon_types":["redis"],"desired_addon_types":["redis"],)"
                R"("next_step":{"command":"olvy ship","reason":"reload app runtime to apply new secrets"},)"
                R"("olvy_toml_path":"{path}","persisted_to_olvy_toml":false,"skipped_existing_addon_types":[],)"
                R"("workspace_id":"ws_1"})"
                "\n",
         .err = applying("redis") + "`redis` status: unknown\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("redis", "shop", "null", "null"))}},
        {.name = "--no-persist changes no file",
         .args = {"addons", "apply", "--no-persist"},
         .before = "app = \"shop\"\naddons = [\"mysql\"]\n",
         .answers = {kNoneListed, reply("/addons/create", "{}")},
         .out = counts(1, 1, 0, 0, 0),
         .err = applying("mysql") + "`mysql` status: unknown\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("mysql", "shop", "null", "null"))}},
        {.name = "every other key and table kept; a non-string app and a blank environment replaced",
         .args = {"addons", "apply", "--app-id", "shop", "--addon-type", "redis"},
         .before = kept_text,
         .answers = {kNoneListed, reply("/addons/create", "{}")},
         .out = counts(1, 1, 0, 0, 0),
         .err = applying("redis") + "`redis` status: unknown\n" + kClosing,
         .sent = {v1_post("/addons/list", list_body("shop")),
                  v1_post("/addons/create", create_body("redis", "shop", "null", "null"))},
         .after = "addons = [\"redis\"]\napp = \"shop\"\nenvironment = \"prod\"\nreplicas = 3\nworkspace = \"ws_1\"\n\n"
                  "[deploy]\nregion = \"eu\"\n\n[deploy.limits]\ncpu = 0.5\nwhen = 2024-03-05T07:08:09+02:00\n\n"
                  "[[hooks]]\nrun = \"make\"\n"},
    };
    // Each row gets its own folder, so no project file or lock carries over from the row before.
    // What the fixture shares between rows are the recorded requests and the queued answers.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim.clear_requests();
        TempDir dir;
        // The program prints the resolved path, so the expected text has to be built from it too.
        // The temporary folder may itself be reached through a link.
        const fs::path real = fs::canonical(dir.path());
        const fs::path file = real / "olvy.toml";
        if (row.before) write_file(file, *row.before);
        script(row.answers);
        RunOptions options;
        options.cwd = dir.path();

        RunResult r = run(row.args, options);
        EXPECT_EQ(r.out, replaced(row.out, file.string()));
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.exit_code, row.exit_code);
        expect_sent(row.sent, describe(row.args));
        // This one stops the whole test, because a leftover answer would be given to a later row's
        // request and make that row fail for the wrong reason.
        ASSERT_EQ(sim.pending_scripts(), 0u) << "an answer was not asked for";
        if (row.after) {
            EXPECT_EQ(read_file(file), *row.after);
        } else {
            // Covers both ways a run may leave the file alone: one that was absent must not have
            // been created, and one that was there must still have the same text.
            EXPECT_EQ(fs::exists(file), row.before.has_value());
            if (row.before) {
                EXPECT_EQ(read_file(file), *row.before);
            }
            // Holds for runs that fail before saving as well as for `--no-persist`.
            EXPECT_FALSE(fs::exists(real / "olvy.toml.lock"));
        }
    }
}

// The project file is read before anything is asked of the platform, also
// with --no-persist; only one that is not there counts as no file. A cloned
// repository's file that links out of its folder, or into its `.git`, would
// have apply rewrite another file of the user's (after creating the add-ons):
// it is refused.
constexpr const char* kExcludeList = "# git ls-files --others --exclude-from=.git/info/exclude\n*.local\n";

// The app and the type come from the command line, so these runs could do without the file's
// contents. A bad file must stop them all the same, with exit code 1, nothing on stdout and no
// request sent.
TEST_F(AddonsApply, AFileThatCannotBeReadStopsTheRunFirst) {
    struct Row {
        std::string name;
        // Puts the bad entry at the path it is given, the `olvy.toml` of a new folder. It runs
        // twice per row, once without and once with `--no-persist`, so it must not rely on what an
        // earlier call made.
        std::function<void(const fs::path&)> make;
        std::string error;  // the start of the error line after "error: "
        // Looked for anywhere in stderr. Only the row with broken TOML sets it: the parser's own
        // wording in the middle is left open, but a line number has to be there.
        std::string also = "";
    };
    // The inner function keeps its own copy of the text, since it is called long after `text` has
    // returned.
    auto text = [](std::string t) { return [t](const fs::path& p) { write_file(p, t); }; };
    // A real file of the user's that one row links to. Its contents are kept so that the end of
    // the test can show that nothing was written through the link.
    const fs::path config = fs::canonical(sandbox.cli_toml());
    const std::string config_before = read_file(config);
    TempDir outside;
    // Lies in a second temporary folder that outlives all the rows, so it is outside each project
    // folder and can be checked once at the end.
    const fs::path team = fs::canonical(outside.path()) / "team.toml";
    const std::string team_before = "# the team's settings\naddons = [\"redis\"]\napp = \"shop\"\n";
    write_file(team, team_before);
    // The target is worked out when the link is made, because the relative one depends on the
    // project folder, which is new in each round.
    auto link_to = [](std::function<fs::path(const fs::path&)> target) {
        return [target](const fs::path& p) { fs::create_symlink(target(p.parent_path()), p); };
    };
    auto refused = [](const fs::path& target) {
        return "`{path}` is a symbolic link to `" + target.string() +
               "`, outside the folder that holds it; replace the link with a file\n";
    };
    // In the UTF-8 row, `\xE9` opens a three-byte sequence but a quote follows, so the text is
    // invalid. The loop is a link that points to its own name. Two rows link to files that do not
    // exist yet; they must be refused too, and not taken for a missing project file, or a save
    // through the link would create the target.
    const std::vector<Row> rows = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); },
         "failed to read {path}: Is a directory (os error 21)\n"},
        {"not UTF-8", text("addons = [\"caf\xE9\"]\n"), "failed to read {path}: stream did not contain valid UTF-8\n"},
        {"not TOML", text("app = \"shop\"\naddons = [\"redis\"\n"), "failed to parse {path}: ", "(line "},
        {"a link loop", [](const fs::path& p) { fs::create_symlink("olvy.toml", p); },
         "failed to read {path}: Too many levels of symbolic links (os error 40)\n"},
        {"a link to the user's configuration", link_to([&](const fs::path&) { return config; }), refused(config)},
        {"a relative link to another file", link_to([&](const fs::path& dir) { return fs::relative(team, dir); }),
         refused(team)},
        {"a link to a file not there yet", link_to([&](const fs::path&) { return team.parent_path() / "new.toml"; }),
         refused(team.parent_path() / "new.toml")},
        // The clone's own files are not the repository's, though in its folder.
        {"a link to git's exclude list",
         [&](const fs::path& p) {
             // Nothing here runs `git init`, and in the row after this one there is not even a
             // `.git` folder. The refusal therefore has to come from the path alone and cannot
             // depend on git's answer.
             fs::create_directories(p.parent_path() / ".git" / "info");
             write_file(p.parent_path() / ".git" / "info" / "exclude", kExcludeList);
             fs::create_symlink(".git/info/exclude", p);
         },
         "`{path}` is a symbolic link to `{dir}/.git/info/exclude`, inside the `.git` folder of the folder that "
         "holds it; replace the link with a file\n"},
        {"a link to a name git has not made yet", link_to([](const fs::path&) { return ".git/hooks/post-checkout"; }),
         "`{path}` is a symbolic link to `{dir}/.git/hooks/post-checkout`, inside the `.git` folder of the folder "
         "that holds it; replace the link with a file\n"},
    };
    for (const auto& row : rows) {
        for (bool no_persist : {false, true}) {
            SCOPED_TRACE(row.name + (no_persist ? " with --no-persist" : ""));
            sim.clear_requests();
            TempDir dir;
            // Only the folder is resolved. Resolving the whole path would follow the link under
            // test and fail on the loop.
            const fs::path file = fs::canonical(dir.path()) / "olvy.toml";
            row.make(file);
            RunOptions options;
            options.cwd = dir.path();
            std::vector<std::string> args = {"addons", "apply", "--app-id", "shop", "--addon-type", "redis"};
            if (no_persist) args.push_back("--no-persist");
            RunResult r = run(args, options);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            std::string error = replaced(row.error, file.string());
            // `{dir}` is the folder without the file name. It occurs at most once in a message, so
            // a single replacement is enough.
            if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, file.parent_path().string());
            // Searching backwards from position 0 makes this a test for the start of stderr, so no
            // progress line may come before the error.
            EXPECT_EQ(r.err.rfind("error: " + error, 0), 0u) << r.err;
            EXPECT_NE(r.err.find(row.also), std::string::npos) << r.err;
            EXPECT_TRUE(sim.requests().empty());
            // Only one row makes this file, hence the check that it exists. The refused run must
            // leave git's exclude list as it was.
            const fs::path exclude = file.parent_path() / ".git" / "info" / "exclude";
            if (fs::exists(exclude)) {
                EXPECT_EQ(read_file(exclude), kExcludeList);
            }
            // The link to `post-checkout` must not have led to the folder being made for it,
            // either.
            EXPECT_FALSE(fs::exists(file.parent_path() / ".git" / "hooks"));
        }
    }
    // These files are shared by all the rows, so one look after the last row covers each of them.
    // `new.toml` would exist if a save had gone through the dangling link.
    EXPECT_EQ(read_file(config), config_before);
    EXPECT_EQ(read_file(team), team_before);
    EXPECT_FALSE(fs::exists(team.parent_path() / "new.toml"));
}

TEST_F(AddonsApply, TheFileItself) {
    // The mask can only be read by setting another one, so it is put back at once. Left at 022, it
    // would change the mode of files made later in this process.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const std::vector<std::string> args = {"addons", "apply", "--app-id", "shop", "--addon-type", "redis"};
    const std::string written = "addons = [\"redis\"]\napp = \"shop\"\nenvironment = \"prod\"\n";
    // Queues an empty list and one successful create, so a run that gets through creates `redis`
    // and saves. The options are taken by value, so setting the folder does not touch the caller's
    // copy.
    auto apply_in = [&](const fs::path& dir, RunOptions options = {}) {
        script({kNoneListed, reply("/addons/create", "{}")});
        options.cwd = dir;
        return run(args, options);
    };

    // A new file holds no secret: the ordinary mode.
    TempDir fresh;
    ASSERT_EQ(apply_in(fresh.path()).exit_code, 0);
    // With a mask of 022 this comes to 0644.
    EXPECT_EQ(file_mode(fresh.path() / "olvy.toml"), 0666u & ~static_cast<unsigned>(mask));

    // An existing file keeps its mode.
    TempDir owned;
    write_file(owned.path() / "olvy.toml", "app = \"shop\"\n");
    // 0640 differs from the 0644 that a new file gets under the usual mask of 022, so a
    // replacement that was created afresh without copying the mode would be noticed.
    ASSERT_EQ(::chmod((owned.path() / "olvy.toml").c_str(), 0640), 0);
    ASSERT_EQ(apply_in(owned.path()).exit_code, 0);
    EXPECT_EQ(file_mode(owned.path() / "olvy.toml"), 0640u);
    EXPECT_EQ(read_file(owned.path() / "olvy.toml"), written);

    // A link stays a link; the file it points to is replaced.
    TempDir linked;
    fs::create_directory(linked.path() / "shared");
    write_file(linked.path() / "shared" / "project.toml", "app = \"shop\"\n");
    // Unlike the links refused in the test before, this one stays inside the project folder and
    // out of `.git`, so it is followed.
    fs::create_symlink("shared/project.toml", linked.path() / "olvy.toml");
    ASSERT_EQ(apply_in(linked.path()).exit_code, 0);
    // Replacing `olvy.toml` by name would put a plain file in the link's place and leave
    // `shared/project.toml` with its old text, so both ends are checked.
    EXPECT_TRUE(fs::is_symlink(linked.path() / "olvy.toml"));
    EXPECT_EQ(read_file(linked.path() / "shared" / "project.toml"), written);

    // A write that cannot finish: found out before any add-on is created,
    // the old file intact, no temporary file.
    TempDir full;
    const std::string old_text = "app = \"shop\"\n";
    write_file(full.path() / "olvy.toml", old_text);
    RunOptions limited;
    // The limit is the size of the old text, 13 bytes, while the new text with its three keys
    // takes 53. The old file fits, and the new one cannot be written in full.
    limited.file_size_limit = old_text.size();
    RunResult r = apply_in(full.path(), limited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string path = (fs::canonical(full.path()) / "olvy.toml").string();
    EXPECT_EQ(r.err.rfind("error: failed to write " + path + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Addon(s) provisioned"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(full.path() / "olvy.toml"), old_text);
    // `olvy.toml` must be the only entry, so a half-written temporary file or a lock file left
    // behind fails here.
    for (const auto& entry : fs::directory_iterator(full.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name, "olvy.toml");
    }
}

// An empty `olvy.toml.lock` that an earlier version left goes with the next
// save only when git says it does not track it. Where git cannot answer (a
// repository of another user, a broken git folder), it stays.
TEST_F(AddonsApply, ALockFileGitCannotAnswerForIsKept) {
    struct Row {
        std::string name;
        // Giving files to another user takes root, so this row is passed over for everyone else.
        bool needs_root;
        std::function<void(const GitWorld&, const fs::path&)> make;
    };
    const std::vector<Row> rows = {
        {"a repository of another user", true,
         [](const GitWorld& world, const fs::path& repo) {
             world.git_ok(repo, {"init", "-q"});
             // The lock file is put in the index, so it is tracked and deleting it would show up
             // as a change in the repository. Git refuses to work in a repository owned by someone
             // else, so the program cannot learn this from it.
             world.git_ok(repo, {"add", "olvy.toml.lock"});
             // The repository is theirs; the lock file, as an earlier run left it, ours.
             for (const auto& entry : fs::recursive_directory_iterator(repo)) {
                 // An assertion that fails in here leaves only this lambda, not the test, and the
                 // row would go on with a half-changed repository.
                 if (entry.path().filename() != "olvy.toml.lock") {
                     ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
                 }
             }
             // The walk above yields what is in the folder but not the folder itself, so its owner
             // is changed separately.
             ASSERT_EQ(::chown(repo.c_str(), 65534, 65534), 0);
         }},
        {"a broken git folder", false,
         [](const GitWorld&, const fs::path& repo) { write_file(repo / ".git", "gitdir: nowhere\n"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Goes on to the next row and does not skip the test here, because the broken git folder
        // can be checked without root. The skip is reported after the loop.
        if (row.needs_root && ::geteuid() != 0) continue;
        GitWorld world;
        const fs::path repo = world.src();
        fs::create_directories(repo);
        write_file(repo / "olvy.toml", "app = \"shop\"\n");
        write_file(repo / "olvy.toml.lock", "");
        row.make(world, repo);
        script({kNoneListed, reply("/addons/create", "{}")});
        RunOptions options;
        options.cwd = repo;
        world.apply(options);
        RunResult r = run({"addons", "apply", "--app-id", "shop", "--addon-type", "redis"}, options);
        // Not knowing about the lock file is no reason to fail: the add-on is created and the file
        // saved as usual, and only the clean-up is left undone.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(repo / "olvy.toml"), "addons = [\"redis\"]\napp = \"shop\"\nenvironment = \"prod\"\n");
        EXPECT_TRUE(fs::exists(repo / "olvy.toml.lock"));
    }
    if (::geteuid() != 0) GTEST_SKIP() << "another user's repository needs root";
}

// `ship`'s save and `apply` write the one file with the one writer: each
// keeps what the other wrote, `ship` with its three keys first.
TEST_F(AddonsApply, ShipAndApplyKeepEachOthersKeys) {
    TempDir dir;
    const fs::path file = dir.path() / "olvy.toml";
    // Has none of the keys that `ship` and `apply` write, so whatever else is in the file later
    // came from one of the two, and `replicas` and `[deploy]` have to survive both.
    write_file(file, "replicas = 3\n[deploy]\nregion = \"eu\"\n");
    script({kNoneListed, reply("/addons/create", "{}"), reply("/addons/create", "{}")});
    RunOptions options;
    options.cwd = dir.path();
    ASSERT_EQ(run({"addons", "apply", "--app-id", "shop", "--addon-type", "postgres", "--addon-type", "redis"}, options)
                  .exit_code,
              0);

    testsupport::FdCapture capture;
    // Called in this process and not through the binary, with its output captured meanwhile. The
    // workspace `ws_9` is new to the file and differs from the default `ws_1`, so the later run
    // shows where it took its workspace from.
    const cli::Status saved = cli::commands::ship::OlvyToml::save({"ws_9", "shop", "prod"}, dir.path());
    capture.finish();
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    // The three keys of `ship` lead in its own order, and the rest follows: the `addons` list that
    // `apply` wrote, then `replicas` and the table.
    EXPECT_EQ(read_file(file),
              "workspace = \"ws_9\"\napp = \"shop\"\nenvironment = \"prod\"\naddons = [\n    \"postgres\",\n    \"redis\",\n"
              "]\nreplicas = 3\n\n[deploy]\nregion = \"eu\"\n");

    sim.clear_requests();
    // Both types are listed as existing, so no create is expected and none is queued. The command
    // line names neither app nor types, so both must come from the file `ship` has just saved.
    script({reply("/addons/list", R"({"items":[{"addon_type":"postgres"},{"addon_type":"redis"}]})")});
    RunResult again = run({"addons", "apply"}, options);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // The file's workspace is the run's.
    expect_sent({v1_post("/addons/list", list_body("shop", "ws_9"), "ws_9")}, "again");
    // The file is rewritten although nothing was created. The values are the same as after `ship`,
    // but `apply` sorts all the keys, so `workspace` moves from first to last.
    EXPECT_EQ(read_file(file),
              "addons = [\n    \"postgres\",\n    \"redis\",\n]\napp = \"shop\"\nenvironment = \"prod\"\nreplicas = 3\n"
              "workspace = \"ws_9\"\n\n[deploy]\nregion = \"eu\"\n");
}

// Against the stand-in's own add-ons: created once, reported as existing
// the second time.
TEST_F(AddonsApply, TwiceAgainstTheStandIn) {
    write_profile("workspace = \"ws_demo\"\n");
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    TempDir dir;
    write_file(dir.path() / "olvy.toml", "app = \"" + app.id + "\"\naddons = [\"postgres\", \"minio\"]\n");
    RunOptions options;
    options.cwd = dir.path();
    // The secret goes only into the create bodies: not into the trace, the
    // telemetry record or anything printed.
    const std::string secret = "postgres://u:s3cr3t@db/shop";
    const fs::path trace = sandbox.home() / "trace.jsonl";
    const fs::path metrics = sandbox.home() / "metrics.jsonl";
    // A copy, so that the trace and telemetry belong to the first run only and the second runs
    // with the plain options.
    RunOptions traced = options;
    traced.env["OLVY_CLI_TELEMETRY_ENABLED"] = "1";
    traced.env["OLVY_CLI_METRICS_FILE"] = metrics.string();
    RunResult first =
        run({"--trace-dump-file", trace.string(), "addons", "apply", "--secret-value", " " + secret + " "}, traced);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, counts(2, 2, 0, 2, 0));
    // Looks for the password part alone, so that a secret printed in pieces, or with only the rest
    // of the URL masked, is still caught.
    EXPECT_EQ(first.err.find("s3cr3t"), std::string::npos) << first.err;
    // Both files must have been written, or finding no secret in them would prove nothing.
    ASSERT_TRUE(fs::exists(trace) && fs::exists(metrics));
    EXPECT_EQ(read_file(trace).find("s3cr3t"), std::string::npos);
    EXPECT_EQ(read_file(metrics).find("s3cr3t"), std::string::npos);
    // The counterpart to the searches above: the secret has to arrive, trimmed of the spaces
    // around it, in both create bodies. Without this count those searches would also pass if the
    // value had been dropped on the way.
    size_t carried = 0;
    for (const auto& request : sim.requests())
        if (request.body.find("\"secret_value\":\"" + secret + "\"") != std::string::npos) ++carried;
    EXPECT_EQ(carried, 2u);
    EXPECT_NE(first.err.find("`postgres` status: addon_created_runtime_provisioned_secret_stored\n"
                             "`postgres` runtime endpoint: postgresql://add-1.addons.olvy.example:5432\n"),
              std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("`minio` ui URL: https://console.add-2.addons.olvy.example\n`minio` ui username: "),
              std::string::npos)
        << first.err;

    RunResult second = run({"addons", "apply"}, options);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    // The same two types, now all skipped: 2 desired, 0 created, 2 skipped. The types come from
    // the list that the first run saved.
    EXPECT_EQ(second.out, counts(2, 0, 2, 0, 0));
    // Compared in full, so neither a `Provisioning` line nor a status line may appear. Codes and
    // endpoints match those of the first run, which shows that the same add-ons were found again.
    EXPECT_EQ(second.err, "Applying addon `postgres`...\nYou already have a postgres addon (ADD-1, status: running).\n"
                          "  endpoint:   postgresql://add-1.addons.olvy.example:5432\n"
                          "Applying addon `minio`...\nYou already have a minio addon (ADD-2, status: running).\n"
                          "  endpoint:   http://add-2.addons.olvy.example:9000\n" +
                              kClosing);
}
