// The rbac commands on a console: the member and role pickers, quitting a
// picker, and the permissions prompt.
#include <gtest/gtest.h>

#include "platform_sim/sim.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

// Fixture for commands that need a terminal. A test scripts the simulated platform's answers
// first, because the started binary may send its requests at once, then starts the session and
// waits for a text before sending the keys that answer it. The profile's workspace, ws_demo, is
// the workspace_id expected in the bodies below.
class RbacConsole : public SignedIn {
protected:
    RbacConsole() : SignedIn("workspace = \"ws_demo\"\n") {}

    // Takes the arguments by value so that "rbac" can be put in front: {"check"} becomes {"rbac",
    // "check"}. The SignedIn:: qualifier is needed, since this function hides the inherited one
    // and an unqualified call would recurse without end.
    std::unique_ptr<PtySession> start(std::vector<std::string> args) const {
        args.insert(args.begin(), "rbac");
        return SignedIn::start(args);
    }

    // Flattens the recorded requests to "METHOD path body". The separators are added even for an
    // empty body, hence the trailing space in "GET /v1/me ".
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : sim.requests()) out.push_back(r.method + " " + r.path() + " " + r.body);
        return out;
    }
};

// usr_demo stands second, so a test can tell preselection from a cursor that merely starts on the
// first row. It has no role_name, which the picker shows as "[no role]".
const std::string kMembers =
    R"({"items":[{"user_id":"u1","role_name":"Owner"},{"user_id":"usr_demo"},{"user_id":"u3","role_name":"Dev"}]})";
// r2 has no role_name, so its row falls back to the id and reads "r2  (r2)".
const std::string kRoles = R"({"items":[{"role_id":"r1","role_name":"Owner"},{"role_id":"r2"}]})";

}  // namespace

TEST_F(RbacConsole, CheckPreselectsTheCurrentUser) {
    sim.script("POST", "/v1/members/list", json_answer(200, kMembers));
    sim.script("POST", "/v1/roles/check", json_answer(200, R"({"allowed":true})"));
    auto s = start({"check"});
    ASSERT_TRUE(s->wait_for("Select member")) << s->plain_output();
    ASSERT_TRUE(s->wait_for("usr_demo  [no role]  (you)")) << s->plain_output();
    // Enter without an arrow key takes the row the picker starts on. The request expected below
    // carries usr_demo and not u1, which proves the preselection.
    s->send(keys::kEnter);
    ASSERT_TRUE(s->wait_for("Permission  (permission key to evaluate, for example apps.read):")) << s->plain_output();
    // The blanks around the key are dropped: the body sent holds "apps.read".
    s->send(" apps.read \r");
    ASSERT_TRUE(s->wait_for("allowed: true")) << s->plain_output();
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_TRUE(s->terminal_cooked());
    EXPECT_EQ(s->plain_output().find("u1  [Owner]  (you)"), std::string::npos);
    // GET /v1/me is not scripted, so the simulator's own answer tells the binary who the current
    // user is.
    const std::vector<std::string> expected = {
        "GET /v1/me ",
        R"(POST /v1/members/list {"workspace_id":"ws_demo"})",
        R"(POST /v1/roles/check {"permission":"apps.read","user_id":"usr_demo","workspace_id":"ws_demo"})",
    };
    EXPECT_EQ(sent(), expected);
}

TEST_F(RbacConsole, RolePickerAfterOneReauthentication) {
    // Answers for one path are used in the order they were scripted: the 401 meets the first list
    // request and the 200 meets its repeat.
    sim.script("POST", "/v1/roles/list", error_answer(401, "unauthorized", "expired"));
    sim.script("POST", "/v1/roles/list", json_answer(200, kRoles));
    sim.script("POST", "/v1/roles/permissions/list", json_answer(200, R"({"items":[]})"));
    auto s = start({"roles-permissions-list"});
    ASSERT_TRUE(s->wait_for("Select role")) << s->plain_output();
    ASSERT_TRUE(s->wait_for("r2  (r2)")) << s->plain_output();
    // One step down moves from r1 to r2, and Enter picks it; r2 then appears as role_id in the
    // last request.
    s->send(std::string(keys::kDown) + keys::kEnter);
    ASSERT_TRUE(s->wait_for("items_count: 0")) << s->plain_output();
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    const std::vector<std::string> expected = {
        R"(POST /v1/roles/list {"workspace_id":"ws_demo"})",
        R"(POST /v1/roles/list {"workspace_id":"ws_demo"})",
        R"(POST /v1/roles/permissions/list {"role_id":"r2","workspace_id":"ws_demo"})",
    };
    EXPECT_EQ(sent(), expected);
}

TEST_F(RbacConsole, EscapeCancels) {
    sim.script("POST", "/v1/members/list", json_answer(200, kMembers));
    auto s = start({"members-assign-role", "--role-id", "r1"});
    // u3 is the last row, so waiting for it means the list has been drawn before Escape is sent.
    ASSERT_TRUE(s->wait_for("u3  [Dev]")) << s->plain_output();
    s->send(keys::kEscape);
    ASSERT_TRUE(s->wait_for("error: cancelled\n")) << s->plain_output();
    EXPECT_EQ(s->wait_exit(), 1);
    EXPECT_TRUE(s->terminal_cooked());
    // The member list is the sole request: after Escape neither the role's permissions are fetched
    // nor the assignment sent.
    EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /v1/members/list {"workspace_id":"ws_demo"})"});
}

TEST_F(RbacConsole, PermissionsPromptComesFirst) {
    sim.script("POST", "/v1/roles/permissions/replace", json_answer(200, R"({"role_id":"r1"})"));
    auto s = start({"roles-permissions-replace"});
    ASSERT_TRUE(s->wait_for("Permissions  (comma-separated permission keys for this role):")) << s->plain_output();
    // The answer is split at commas, the pieces are trimmed and blank ones dropped, but duplicates
    // stay. Here four pieces come out, one of them blank, which leaves apps.read, logs.read and
    // apps.read in that order.
    s->send(" apps.read , ,logs.read,apps.read \r");
    ASSERT_TRUE(s->wait_for("Role ID  (identifier of the role to update permissions for):")) << s->plain_output();
    s->send("r1\r");
    ASSERT_TRUE(s->wait_for("status: updated")) << s->plain_output();
    EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
    EXPECT_EQ(sent(), std::vector<std::string>{
                          R"(POST /v1/roles/permissions/replace {"permissions":["apps.read","logs.read","apps.read"],"role_id":"r1"})"});
}

TEST_F(RbacConsole, OnlyCommasAreRefused) {
    auto s = start({"roles-permissions-replace"});
    ASSERT_TRUE(s->wait_for("Permissions  (comma-separated permission keys for this role):")) << s->plain_output();
    // Blank pieces alone leave an empty list. That is refused with the usage exit code 2 before
    // the role id is asked and before anything is sent.
    s->send(" , ,, \r");
    ASSERT_TRUE(s->wait_for("error: at least one permission is required; provide --permission\n"))
        << s->plain_output();
    EXPECT_EQ(s->wait_exit(), 2);
    EXPECT_EQ(s->plain_output().find("Role ID"), std::string::npos);
    EXPECT_TRUE(sent().empty());
}
