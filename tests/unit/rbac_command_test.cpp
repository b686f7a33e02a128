// The rbac pickers' labels and preselection, and the permissions answer.
#include <gtest/gtest.h>

#include "commands/rbac/run.hpp"

namespace rbac = cli::commands::rbac;
using cli::JsonValue;
using cli::commands::interactive::PickerItem;

TEST(RbacPickers, MemberLabels) {
    // Five entries give three rows. An entry whose user_id is a number, or one that is not an
    // object, is dropped without an error, while a missing and a null role_name both become "no
    // role".
    const JsonValue listed = JsonValue::parse(R"({"items":[
        {"user_id":"u1","role_name":"Owner"},
        {"user_id":"u2"},
        {"user_id":5,"role_name":"Skipped"},
        "not an object",
        {"user_id":"u3","role_name":null}
    ]})");
    const std::vector<PickerItem> plain = {{"u1  [Owner]", "u1"}, {"u2  [no role]", "u2"}, {"u3  [no role]", "u3"}};
    EXPECT_EQ(rbac::member_items(listed, std::nullopt), plain);
    EXPECT_EQ(rbac::member_preselection(plain, std::nullopt), 0u);

    // Knowing the caller's own id only adds a suffix to the matching label; the rows and their
    // order stay the same.
    auto mine = rbac::member_items(listed, std::string("u2"));
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[1].label, "u2  [no role]  (you)");
    EXPECT_EQ(mine[0].label, "u1  [Owner]");
    EXPECT_EQ(rbac::member_preselection(mine, std::string("u2")), 1u);

    // Byte-for-byte comparison; someone absent from the list marks nobody.
    EXPECT_EQ(rbac::member_items(listed, std::string("U2")), plain);
    // Zero is also the answer when nobody matches, so it does not prove that the first row is the
    // person looked for.
    EXPECT_EQ(rbac::member_preselection(plain, std::string("nobody")), 0u);
    EXPECT_TRUE(rbac::member_items(JsonValue::parse(R"({"items":{}})"), std::nullopt).empty());
}

TEST(RbacPickers, RoleLabels) {
    // A role needs its role_id to be listed: r2 has no name and shows its id twice, while the
    // entry with only a name is dropped.
    const JsonValue listed =
        JsonValue::parse(R"({"items":[{"role_id":"r1","role_name":"Owner"},{"role_id":"r2"},{"role_name":"x"}]})");
    const std::vector<PickerItem> expected = {{"Owner  (r1)", "r1"}, {"r2  (r2)", "r2"}};
    EXPECT_EQ(rbac::role_items(listed), expected);
}

TEST(RbacPermissions, AnswerSplitsAtCommas) {
    // Pieces are trimmed, Unicode blanks included, and empty ones dropped, but repeats stay in the
    // order typed: apps.read comes back twice in the first row.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {" apps.read , logs.read,,apps.read ", {"apps.read", "logs.read", "apps.read"}},
        {"one", {"one"}},
        {" , ,\t,", {}},
        {"a,\u00A0b\u2003", {"a", "b"}},
    };
    for (const auto& [answer, keys] : cases) EXPECT_EQ(rbac::split_permissions(answer), keys) << answer;
}
