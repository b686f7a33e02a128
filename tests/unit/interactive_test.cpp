// Picker labels, default app ids and the permission hint.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "client_error.hpp"
#include "commands/interactive.hpp"
#include "commands/permission_hints.hpp"
#include "exit_codes.hpp"

namespace interactive = cli::commands::interactive;
using interactive::PickerItem;

// Turns list responses into picker items, names into default app ids, and forbidden errors into
// errors that name the needed permission. The first tests pass parsed JSON to the item builders,
// which drop rows without a usable id and keep the order of the rest. The id tests check the fixed
// slug apart from its random suffix. The hint tests build errors through parse_response and check
// both the text and the exit code that results.
TEST(PickerItems, WorkspaceLabelsAndIds) {
    auto response = cli::JsonValue::parse(R"({"items": [
        {"id": "ws_1", "name": "Acme"},
        {"workspace_id": "ws_2", "id": "ignored", "name": "  Beta  "},
        {"id": "ws_3"},
        {"id": "ws_4", "name": "   "},
        {"id": "ws_5", "name": 7},
        {"workspace_id": 9, "id": "ws_6", "name": "skipped: workspace_id is not a string"},
        {"name": "no id at all"},
        "not an object",
        {"id": 12}
    ]})");
    // Five of the nine rows survive. A workspace_id that is present decides alone: "ws_2" beats
    // "id", and the number 9 drops its row although "ws_6" is there. A name that is missing, blank
    // or not a string is replaced by the id. Otherwise the name keeps its own blanks, so "  Beta
    // " plus the two separating blanks gives four before the bracket.
    EXPECT_EQ(interactive::workspace_items(response), (std::vector<PickerItem>{
                                                          {"Acme  (ws_1)", "ws_1"},
                                                          {"  Beta    (ws_2)", "ws_2"},
                                                          {"ws_3  (ws_3)", "ws_3"},
                                                          {"ws_4  (ws_4)", "ws_4"},
                                                          {"ws_5  (ws_5)", "ws_5"},
                                                      }));
}

TEST(PickerItems, AppLabelsAndIds) {
    auto response = cli::JsonValue::parse(R"({"items": [
        {"id": "app_1", "name": "Shop", "code": "APP-1"},
        {"app_id": "app_2", "app_code": "APP-2"},
        {"id": "app_3", "app_id": "other", "name": "Blog"},
        {"id": 4, "app_id": "app_4", "code": 5, "app_code": "APP-4"},
        {"name": "no id"}
    ]})");
    // Here "id" comes before "app_id", and a value of the wrong type falls through to the second
    // key, unlike workspace_id above: id 4 yields "app_4" and code 5 yields "APP-4". With no code
    // the label says APP-UNKNOWN.
    EXPECT_EQ(interactive::app_items(response), (std::vector<PickerItem>{
                                                    {"Shop (APP-1)", "app_1"},
                                                    {"app_2 (APP-2)", "app_2"},
                                                    {"Blog (APP-UNKNOWN)", "app_3"},
                                                    {"app_4 (APP-4)", "app_4"},
                                                }));
}

TEST(PickerItems, NoItemsArrayMeansNoChoices) {
    // The last two bodies are not objects, so the lookup of "items" must cope with an array and a
    // string at the top.
    for (const char* body : {R"({})", R"({"items": {}})", R"({"data": [{"id": "x"}]})", R"([{"id": "x"}])", R"("x")"}) {
        EXPECT_TRUE(interactive::workspace_items(cli::JsonValue::parse(body)).empty()) << body;
        EXPECT_TRUE(interactive::app_items(cli::JsonValue::parse(body)).empty()) << body;
    }
}

TEST(GenerateAppId, SlugFromTheName) {
    struct Row {
        std::string name;
        std::string slug;
    };
    // Lower-casing works on Unicode and comes before the ASCII filter; that is how the Kelvin sign
    // survives as "k". Each run of other characters becomes one hyphen, hyphens at the ends go,
    // and an empty result becomes "app". The literals are split where the next letter, such as the
    // "e" of "elvin", would be taken for a hex digit.
    const std::vector<Row> rows = {
        {"My  App!", "my-app"},
        {"***", "app"},
        {"", "app"},
        {"--a--b--", "a-b"},
        {"caf\xc3\xa9 bar", "caf-bar"},         // é is a separator
        {"Shop 2024", "shop-2024"},
        {"\xe2\x84\xaa" "elvin", "kelvin"},     // KELVIN SIGN lower-cases to ASCII k
        {"\xc4\xb0stanbul", "i-stanbul"},       // İ lower-cases to i + combining dot
        {"\xef\xbc\xa1\xef\xbc\xa2", "app"},    // fullwidth letters stay non-ASCII
        {"a\xff" "b", "a-b"},                   // invalid bytes separate too
        {"\xe6\x97\xa5\xe6\x9c\xac app", "app"},
        {"UPPER_snake-Case", "upper-snake-case"},
    };
    for (const auto& row : rows) EXPECT_EQ(interactive::app_id_slug(row.name), row.slug) << row.name;
}

TEST(GenerateAppId, RandomHexSuffix) {
    const std::regex shape("my-app-[0-9a-f]{4}");
    // The set keeps one copy of each id, so its size counts distinct draws. Twenty draws form 190
    // pairs, and with 65536 values a repeat is expected in about 0.3 percent of runs, far from the
    // bound below.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string id = interactive::generate_app_id_from_name("My  App!");
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    // Twenty draws from 65536 values: a repeat every time would mean no randomness.
    EXPECT_GT(seen.size(), 10u);
}

namespace {

// Makes a real HTTP error from a status and body; the status must be one that parse_response
// treats as a failure.
cli::CliError http_error(std::uint16_t status, const std::string& body) {
    auto result = cli::client_error::parse_response(status, body);
    EXPECT_FALSE(result.ok());
    return std::move(result).error();
}

}  // namespace

TEST(PermissionHint, ForbiddenBecomesATwoLinePlainError) {
    cli::CliError refused = http_error(403, R"({"error":{"code":"forbidden","message":"missing role"}})");
    auto hinted = cli::commands::permission_hints::with_required_permission(cli::CliResult<cli::JsonValue>(refused),
                                                                           "apps.read");
    ASSERT_FALSE(hinted.ok());
    EXPECT_EQ(hinted.error().chain(), refused.message() + "\nrequired permission: apps.read");
    // The hinted error no longer carries the HTTP error, so the exit code falls from 11 to the
    // plain 1.
    EXPECT_EQ(hinted.error().http_error(), nullptr);
    EXPECT_EQ(cli::exit_codes::from_error(hinted.error()), 1);
    EXPECT_EQ(cli::exit_codes::from_error(refused), 11);

    // A context message on top: the outermost message is the one kept.
    auto wrapped = cli::commands::permission_hints::with_required_permission(
        cli::Status(cli::CliError(refused).context("failed to list apps")), "apps.read");
    ASSERT_FALSE(wrapped.ok());
    // The 403 is still recognised below the context layer, but its own text is gone from the
    // result.
    EXPECT_EQ(wrapped.error().chain(), "failed to list apps\nrequired permission: apps.read");
}

TEST(PermissionHint, OtherOutcomesPassUnchanged) {
    using cli::commands::permission_hints::with_required_permission;
    cli::CliError missing = http_error(404, R"({"error":{"code":"not_found","message":"no such app"}})");
    auto passed = with_required_permission(cli::CliResult<cli::JsonValue>(missing), "apps.read");
    ASSERT_FALSE(passed.ok());
    EXPECT_EQ(passed.error().chain(), missing.chain());
    // Exit code 12 shows that the HTTP status survived the pass, which the equal text alone would
    // not prove.
    EXPECT_EQ(cli::exit_codes::from_error(passed.error()), 12);

    cli::CliError transport("request to the platform failed: connection refused");
    auto plain = with_required_permission(cli::Status(transport), "apps.read");
    EXPECT_EQ(plain.error().chain(), transport.chain());

    // unique_ptr cannot be copied, so this compiles only while the helper moves a successful value
    // through.
    auto good = with_required_permission(cli::CliResult<std::unique_ptr<int>>(std::make_unique<int>(7)), "logs.read");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good.value(), 7);
    EXPECT_TRUE(with_required_permission(cli::Status(), "x.y").ok());
}
