// Reading workspace objects of the platform's responses.
#include <gtest/gtest.h>

#include "commands/workspace.hpp"

using cli::JsonValue;
using cli::commands::workspace::field_value;

// Keys are tried in the order given, and one that is missing or holds no string is passed over.
// When none is left the result is "-", which a caller can't tell from a field that really holds a
// dash.
TEST(WorkspaceFieldValue, FirstKeyHoldingAStringWins) {
    struct Row {
        const char* value;
        std::vector<std::string> keys;
        const char* expect;
    };
    // A nested object isn't searched: the id inside workspace_id doesn't count. A document that is
    // no object gives "-" as well.
    const std::vector<Row> rows = {
        {R"({"workspace_id":"ws_1","id":"x"})", {"workspace_id", "id"}, "ws_1"},
        {R"({"workspace_id":null,"id":"ws_2"})", {"workspace_id", "id"}, "ws_2"},
        {R"({"workspace_id":{"id":"n"},"id":7})", {"workspace_id", "id"}, "-"},
        // An empty string is a value, not an absence.
        {R"({"workspace_id":"","id":"ws_3"})", {"workspace_id", "id"}, ""},
        {R"({"name":12})", {"name"}, "-"},
        {R"(["name"])", {"name"}, "-"},
        {R"("name")", {"name"}, "-"},
        {R"(null)", {"name"}, "-"},
    };
    for (const auto& row : rows) EXPECT_EQ(field_value(JsonValue::parse(row.value), row.keys), row.expect) << row.value;
}
