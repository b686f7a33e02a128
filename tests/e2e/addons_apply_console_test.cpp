// `addons apply` on a console: the catalogue pick that replaces the project
// file's list, and the question about one more add-on of an existing type.
#include "apps_fixture.hpp"

using namespace appstest;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

// The workspace is `ws_1` although neither test here names one on the command line or in a project
// file.
const std::string kListBody = R"({"app_id":"shop","limit":500,"offset":0,"workspace_id":"ws_1"})";

// Each run here leaves out the secret options, so both secret fields must go out as null. The type
// is pasted in as it stands, so it must need no JSON escaping.
std::string create_body(const std::string& type) {
    return R"({"addon_type":")" + type + R"(","app_id":"shop","secret_key":null,"secret_value":null,"workspace_id":"ws_1"})";
}

class AddonsApplyConsole : public AppsFixture {};

}  // namespace

TEST_F(AddonsApplyConsole, CatalogueStandsInForTheProjectFilesList) {
    struct Row {
        std::string name;
        std::string keys;
        std::optional<std::string> chosen;  // none: cancelled
    };
    // The cursor starts on the first entry: one Down and Enter takes `mysql`, the second, and
    // three Downs reach `Cancel`, the fourth. Adding a type to the catalogue answer below shifts
    // these counts.
    const std::vector<Row> rows = {
        {"Escape", keys::kEscape, std::nullopt},
        {"Cancel", std::string(keys::kDown) + keys::kDown + keys::kDown + keys::kEnter, std::nullopt},
        {"the second", std::string(keys::kDown) + keys::kEnter, "mysql"},
    };
    // `postgres` is in the file but not in the account, so a run that used this list would create
    // `postgres` and not the type picked in the menu.
    const std::string before = "app = \"shop\"\naddons = [\"postgres\"]\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim.clear_requests();
        write_file(workdir.path() / "olvy.toml", before);
        sim.script("POST", "/v1/addons/list", json_answer(200, R"({"items":[{"addon_type":"redis"}]})"));
        // Four items give three choices: `postgres` falls to `Postgres`, which came first, and `
        // mysql ` is taken from `id` and trimmed. The order goes by type (`P`, `m`, `r`), not by
        // label, or `Add another redis` would stand before `Add mysql`.
        sim.script("POST", "/v1/addons/catalog",
                   json_answer(200, R"({"items":[{"addon_type":"redis"},{"addon_type":"Postgres"},)"
                                    R"({"addon_type":"postgres"},{"id":" mysql "}]})"));
        if (row.chosen) sim.script("POST", "/v1/addons/create", json_answer(200, "{}"));

        auto s = start({"addons", "apply"});
        ASSERT_TRUE(s->wait_for("Select add-on to apply to current app")) << s->plain_output();
        // Sorted by bytes, an existing type offered once more, then Cancel.
        for (const char* label : {"Add Postgres", "Add mysql", "Add another redis", "Cancel"})
            ASSERT_TRUE(s->wait_for(label)) << label << "\n" << s->plain_output();
        // The keys go out only once the last label, `Cancel`, is on the screen, so they cannot
        // arrive before the menu is there.
        s->send(row.keys);
        EXPECT_EQ(s->wait_exit(), row.chosen ? 0 : 1) << s->plain_output();
        EXPECT_TRUE(s->terminal_cooked());
        const std::string plain = s->plain_output();
        std::vector<SentRequest> sent = {v1_post("/addons/list", kListBody),
                                         v1_post("/addons/catalog", R"({"workspace_id":"ws_1"})")};
        if (row.chosen) {
            EXPECT_NE(plain.find("Selected add-on: mysql\nApplying addon `mysql`...\n"), std::string::npos) << plain;
            EXPECT_NE(plain.find("created_count: 1\n"), std::string::npos) << plain;
            sent.push_back(v1_post("/addons/create", create_body("mysql")));
            // The file's `postgres` is gone, not merged with the pick, and the missing environment
            // is filled in as `prod`.
            EXPECT_EQ(read_file(workdir.path() / "olvy.toml"),
                      "addons = [\"mysql\"]\napp = \"shop\"\nenvironment = \"prod\"\n");
        } else {
            EXPECT_NE(plain.find("error: addon selection cancelled\n"), std::string::npos) << plain;
            EXPECT_EQ(read_file(workdir.path() / "olvy.toml"), before);
        }
        expect_sent(sent, row.name);
    }
}

TEST_F(AddonsApplyConsole, AddAnotherOfAnExistingType) {
    struct Row {
        std::string name;
        std::string listed;
        bool conflict;   // the create answers that the add-on exists
        std::string key;
        bool created;
    };
    // In the third row the list is empty, so the create is tried first and its 409 leads to the
    // question. Even `y` then sends no second create, and the type counts as skipped.
    const std::vector<Row> rows = {
        {"yes creates one more", R"({"items":[{"addon_type":"redis","addon_code":"ADD-1"}]})", false, "y", true},
        {"Enter answers no", R"({"items":[{"addon_type":"redis","addon_code":"ADD-1"}]})", false, keys::kEnter, false},
        {"after an already-exists answer, yes changes nothing", R"({"items":[]})", true, "y", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim.clear_requests();
        sim.script("POST", "/v1/addons/list", json_answer(200, row.listed));
        if (row.conflict)
            sim.script("POST", "/v1/addons/create", error_answer(409, "addons_already_exists", "taken"));
        else if (row.created)
            sim.script("POST", "/v1/addons/create", json_answer(200, R"({"status":"made"})"));

        auto s = start({"addons", "apply", "--app-id", "shop", "--addon-type", "redis", "--no-persist"});
        // After the conflict there is no listed add-on to take a code from, so only the question
        // is waited for.
        if (!row.conflict) {
            ASSERT_TRUE(s->wait_for("You already have a redis addon (ADD-1, status: unknown).")) << s->plain_output();
        }
        ASSERT_TRUE(s->wait_for("Add another redis addon?")) << s->plain_output();
        s->send(row.key);
        // Declining is a normal outcome: the run still exits with 0 and reports the type as
        // skipped.
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        EXPECT_TRUE(s->terminal_cooked());
        const std::string plain = s->plain_output();
        EXPECT_NE(plain.find(row.created ? "created_count: 1\nskipped_existing_count: 0\n"
                                         : "created_count: 0\nskipped_existing_count: 1\n"),
                  std::string::npos)
            << plain;
        std::vector<SentRequest> sent = {v1_post("/addons/list", kListBody)};
        if (row.created || row.conflict) sent.push_back(v1_post("/addons/create", create_body("redis")));
        expect_sent(sent, row.name);
        if (row.created) {
            EXPECT_NE(plain.find("`redis` status: made\n"), std::string::npos) << plain;
        }
    }
}
