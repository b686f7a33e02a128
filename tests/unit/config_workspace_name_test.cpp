// Picking a workspace's display name out of the platform's workspace list.
#include "commands/config/workspace_name.hpp"

#include <gtest/gtest.h>

namespace {

using cli::JsonValue;
using cli::commands::config::listed_workspace_name;

// Every row looks up the same id, "w1", in a different response, so only the shape of the JSON
// decides the result. Of an item's own ids, the first one that is a string counts: a workspace_id
// of 5 is skipped and id is read, but a workspace_id of "x" ends the search for that item even
// though its id is "w1".
TEST(ListedWorkspaceName, IdAndNameRules) {
    struct Row {
        const char* what;
        const char* response;
        std::optional<std::string> expected;
    };
    // Names come back trimmed, so "  Team One \t" gives "Team One", while a name of blanks alone
    // gives no name at all. A response of the wrong shape also yields nullopt instead of an error.
    const Row rows[] = {
        {"workspace_id with a padded name", R"({"items":[{"workspace_id":"w1","name":"  Team One \t"}]})", "Team One"},
        {"id instead of workspace_id", R"({"items":[{"id":"w1","name":"By Id"}]})", "By Id"},
        {"id and name in a nested workspace", R"({"items":[{"workspace":{"id":"w1","name":" Nested "}}]})", "Nested"},
        {"nested workspace_id wins over nested id",
         R"({"items":[{"workspace":{"workspace_id":"w1","id":"x","name":"N"}}]})", "N"},
        {"the item's own name wins over the nested one",
         R"({"items":[{"workspace_id":"w1","name":"Outer","workspace":{"name":"Inner"}}]})", "Outer"},
        {"a non-string name falls back to the nested one",
         R"({"items":[{"workspace_id":"w1","name":7,"workspace":{"name":"Inner"}}]})", "Inner"},
        // Only the first id present is compared.
        {"workspace_id x hides id w1", R"({"items":[{"workspace_id":"x","id":"w1","name":"No"}]})", std::nullopt},
        {"a non-string workspace_id gives way to id", R"({"items":[{"workspace_id":5,"id":"w1","name":"Yes"}]})",
         "Yes"},
        {"ids compare case-sensitively", R"({"items":[{"workspace_id":"W1","name":"No"}]})", std::nullopt},
        {"items without an id are passed over",
         R"({"items":[{"name":"No id"},"text",null,{"workspace_id":"w1","name":"Second"}]})", "Second"},
        // The first match decides, even without a usable name.
        {"first match has a blank name",
         R"({"items":[{"workspace_id":"w1","name":"   "},{"workspace_id":"w1","name":"Later"}]})", std::nullopt},
        {"first match has no name",
         R"({"items":[{"workspace_id":"w1"},{"workspace_id":"w1","name":"Later"}]})", std::nullopt},
        {"no matching item", R"({"items":[{"workspace_id":"w2","name":"Other"}]})", std::nullopt},
        {"empty items", R"({"items":[]})", std::nullopt},
        {"items not an array", R"({"items":{"workspace_id":"w1","name":"N"}})", std::nullopt},
        {"no items", R"({"workspace_id":"w1","name":"N"})", std::nullopt},
        {"not an object", R"([{"workspace_id":"w1","name":"N"}])", std::nullopt},
    };
    for (const auto& row : rows) {
        // The optional is compared whole, so returning an empty string where nullopt is expected
        // fails the row. The description is printed because the responses look much alike.
        EXPECT_EQ(listed_workspace_name(JsonValue::parse(row.response), "w1"), row.expected) << row.what;
    }
}

}  // namespace
