// The rbac commands through the real binary against the stand-in platform:
// bodies and headers sent, outputs per mode, hints, re-authentication and
// the missing-value errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "json.hpp"

#include "platform_sim/sim.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using platform_sim::error_answer;
using platform_sim::json_answer;

namespace {

// Fixture for runs without a terminal: run() waits for the binary to end and hands back its exit
// code and both output streams. A value that is left out therefore gives an error here and not a
// prompt. GoogleTest builds a new fixture for each test, so scripted answers and recorded requests
// do not leak from one test to the next, only between runs inside one test.
class Rbac : public SignedIn {
protected:
    Rbac() : SignedIn("workspace = \"ws_demo\"\n") {}

    // "METHOD path body" of every request, the bearer token checked.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : sim.requests()) {
            // An absent header becomes "" and fails the comparison. EXPECT is used because a fatal
            // ASSERT cannot stand in a function that returns a value; the loop goes on and the
            // caller still gets the full list. A test that calls sent() so checks the token as
            // well.
            EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + token) << r.target;
            // The blank before the body is added only when there is a body, so a GET is expected
            // as "GET /v1/me" with nothing after it.
            out.push_back(r.method + " " + r.path() + (r.body.empty() ? "" : " " + r.body));
        }
        return out;
    }
};

// One row of the table test: the command line, the POST answers to script, and then what must come
// of it. Requests, standard output and standard error are compared whole, so a row also states
// what must not be sent or printed.
struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> answers;  // path, JSON body (status 200)
    std::vector<std::string> requests;
    std::string out;
    std::string err;
    int exit_code = 0;

    // Gives the last two columns defaults, so a row that succeeds quietly can stop after its
    // expected output. Rows that expect an error have to spell out the empty output before the
    // error text and the exit code.
    Case(std::string name_, std::vector<std::string> argv_,
         std::vector<std::pair<std::string, std::string>> answers_, std::vector<std::string> requests_,
         std::string out_, std::string err_ = "", int exit_code_ = 0)
        : name(std::move(name_)), argv(std::move(argv_)), answers(std::move(answers_)),
          requests(std::move(requests_)), out(std::move(out_)), err(std::move(err_)), exit_code(exit_code_) {}
};

}  // namespace

TEST_F(Rbac, SubcommandsSendAndPrint) {
    // r2 tells an absent value from an empty one in the table: its missing role_code prints "-",
    // while its empty role_name prints as nothing after the colon.
    const std::string roles = R"({"items":[{"role_code":"OWN","role_id":"r1","role_name":"Owner"},{"role_id":"r2","role_name":""}]})";
    // u1 carries both membership_status and status. The table must show "active" from the first
    // and not "x" from the second. u2 has neither and no role name, so both rows print "-".
    const std::string members =
        R"({"items":[{"user_id":"u1","role_name":"Owner","membership_status":"active","status":"x"},{"user_id":"u2"}]})";
    // The error rows have no scripted answers. Most of them expect no request either, since the
    // value is found missing before anything is sent; the two for check expect GET /v1/me, which
    // goes out ahead of the tests for user id and permission. In the preview row the key 5 is no
    // string and is skipped, and the colour sequence inside "logs.read" is removed before it is
    // printed on standard error.
    const std::vector<Case> cases = {
        {"roles-list table",
         {"rbac", "roles-list"},
         {{"/v1/roles/list", roles}},
         {R"(POST /v1/roles/list {"workspace_id":"ws_demo"})"},
         "items_count: 2\nrole_code: OWN\nrole_id: r1\nrole_name: Owner\nrole_code: -\nrole_id: r2\nrole_name: \n"},
        {"roles-list json, --output after the subcommand",
         {"rbac", "roles-list", "--output", "json"},
         {{"/v1/roles/list", R"({"path":"inner","items":[]})"}},
         {R"(POST /v1/roles/list {"workspace_id":"ws_demo"})"},
         "{\n  \"response\": {\n    \"items\": [],\n    \"path\": \"inner\"\n  }\n}\n"},
        {"roles-list without items",
         {"rbac", "roles-list"},
         {{"/v1/roles/list", R"({"items":{}})"}},
         {R"(POST /v1/roles/list {"workspace_id":"ws_demo"})"},
         "items_count: 0\n"},
        {"members-list status from membership_status",
         {"rbac", "members-list"},
         {{"/v1/members/list", members}},
         {R"(POST /v1/members/list {"workspace_id":"ws_demo"})"},
         "items_count: 2\nuser_id: u1\nrole_name: Owner\nstatus: active\nuser_id: u2\nrole_name: -\nstatus: -\n"},
        {"members-list jsonl",
         {"--output", "jsonl", "rbac", "members-list"},
         {{"/v1/members/list", R"({"items":[]})"}},
         {R"(POST /v1/members/list {"workspace_id":"ws_demo"})"},
         "{\"response\":{\"items\":[]}}\n"},
        {"roles-permissions-list with a trimmed role id",
         {"rbac", "roles-permissions-list", "--role-id", "  r1 "},
         {{"/v1/roles/permissions/list", R"({"items":[{"role_name":"Owner","role_id":"r1","permission_key":"apps.read"}]})"}},
         {R"(POST /v1/roles/permissions/list {"role_id":"r1","workspace_id":"ws_demo"})"},
         "items_count: 1\nrole_name: Owner\nrole_id: r1\npermission_key: apps.read\n"},
        {"roles-create table with status word",
         {"rbac", "roles-create", "--role-name", " Ops "},
         {{"/v1/roles/create", R"({"role_id":"r9","role_name":"Ops"})"}},
         {R"(POST /v1/roles/create {"role_name":"Ops","workspace_id":"ws_demo"})"},
         "role_id: r9\nrole_name: Ops\nstatus: created\n"},
        {"roles-create json prints the body alone",
         {"rbac", "roles-create", "--role-name", "Ops", "--output", "json"},
         {{"/v1/roles/create", R"({"role_id":"r9"})"}},
         {R"(POST /v1/roles/create {"role_name":"Ops","workspace_id":"ws_demo"})"},
         "{\n  \"role_id\": \"r9\"\n}\n"},
        {"roles-permissions-replace sends values as typed",
         {"rbac", "roles-permissions-replace", "--role-id", "r1", "--permission", "a,b", "--permission", " c ",
          "--permission", "a,b", "--permission", ""},
         {{"/v1/roles/permissions/replace", R"({"status":"replaced"})"}},
         {R"(POST /v1/roles/permissions/replace {"permissions":["a,b"," c ","a,b",""],"role_id":"r1"})"},
         "status: replaced\n"},
        {"members-assign-role with the grants preview",
         {"--yes", "rbac", "members-assign-role", "--user-id", "u2", "--role-id", "r1"},
         {{"/v1/roles/permissions/list",
           R"({"items":[{"permission_key":"apps.read"},{"permission_key":5},{"permission_key":"logs.\u001b[31mread"}]})"},
          {"/v1/members/assign-role", R"({"user_id":"u2"})"}},
         {R"(POST /v1/roles/permissions/list {"role_id":"r1","workspace_id":"ws_demo"})",
          R"(POST /v1/members/assign-role {"role_id":"r1","user_id":"u2","workspace_id":"ws_demo"})"},
         "user_id: u2\nstatus: assigned\n",
         "Role r1 grants: apps.read, logs.read\n"},
        {"members-assign-role without string keys prints no preview",
         {"rbac", "members-assign-role", "--user-id", "u2", "--role-id", "r1"},
         {{"/v1/roles/permissions/list", R"({"items":[{"key":"x"}]})"},
          {"/v1/members/assign-role", R"({})"}},
         {R"(POST /v1/roles/permissions/list {"role_id":"r1","workspace_id":"ws_demo"})",
          R"(POST /v1/members/assign-role {"role_id":"r1","user_id":"u2","workspace_id":"ws_demo"})"},
         "status: assigned\n"},
        {"check table",
         {"rbac", "check", "--permission", " apps.read ", "--user-id", "u2"},
         {{"/v1/roles/check", R"({"allowed":true})"}},
         {"GET /v1/me", R"(POST /v1/roles/check {"permission":"apps.read","user_id":"u2","workspace_id":"ws_demo"})"},
         "user_id: u2\npermission: apps.read\nallowed: true\n"},
        {"check without a boolean",
         {"rbac", "check", "--permission", "apps.read", "--user-id", "u2"},
         {{"/v1/roles/check", R"({"allowed":"yes"})"}},
         {"GET /v1/me", R"(POST /v1/roles/check {"permission":"apps.read","user_id":"u2","workspace_id":"ws_demo"})"},
         "user_id: u2\npermission: apps.read\nallowed: -\n"},
        {"check json wraps the response",
         {"rbac", "check", "--permission", "apps.read", "--user-id", "u2", "--output", "jsonl"},
         {{"/v1/roles/check", R"({"allowed":false})"}},
         {"GET /v1/me", R"(POST /v1/roles/check {"permission":"apps.read","user_id":"u2","workspace_id":"ws_demo"})"},
         "{\"response\":{\"allowed\":false}}\n"},
        {"missing role name",
         {"rbac", "roles-create", "--role-name", "  "},
         {},
         {},
         "",
         "error: role name is required; provide --role-name\n",
         2},
        {"missing permissions",
         {"rbac", "roles-permissions-replace", "--role-id", "r1"},
         {},
         {},
         "",
         "error: at least one permission is required; provide --permission\n",
         2},
        {"missing role id for replace",
         {"rbac", "roles-permissions-replace", "--permission", "a"},
         {},
         {},
         "",
         "error: role id is required; provide --role-id\n",
         2},
        {"missing role id for the picker",
         {"rbac", "roles-permissions-list"},
         {},
         {},
         "",
         "error: role id is required; provide --role-id\n",
         2},
        {"missing user id",
         {"rbac", "members-assign-role", "--role-id", "r1"},
         {},
         {},
         "",
         "error: user id is required; provide --user-id\n",
         2},
        {"check sends GET /me before failing on the user id",
         {"rbac", "check", "--permission", "apps.read"},
         {},
         {"GET /v1/me"},
         "",
         "error: user id is required; provide --user-id\n",
         2},
        {"missing permission for check",
         {"rbac", "check", "--user-id", "u2"},
         {},
         {"GET /v1/me"},
         "",
         "error: permission is required; provide --permission\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // sent() returns everything recorded so far, so without this a row would also see the
        // requests of the rows before it.
        sim.clear_requests();
        // Only POST answers are scripted. GET /v1/me in the check rows is answered by the
        // simulator itself.
        for (const auto& [path, body] : c.answers) sim.script("POST", path, json_answer(200, body));
        RunResult r = run(c.argv);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(sent(), c.requests);
        // An answer left over would be handed to a later row that uses the same path, and that row
        // would then fail for no fault of its own. It also shows that the binary asked for
        // everything the row prepared.
        EXPECT_EQ(sim.pending_scripts(), 0u);
    }
}

TEST_F(Rbac, RefusalsCarryTheHint) {
    sim.script("POST", "/v1/members/list", error_answer(403, "forbidden", "no"));
    RunResult listed = run({"rbac", "members-list"});
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.out, "");
    // The leading and trailing newlines in the pattern require the hint to be a line of its own.
    ASSERT_NE(listed.err.find("\nrequired permission: members.write\n"), std::string::npos) << listed.err;
    EXPECT_EQ(sim.requests().size(), 1u);  // a hinted refusal never re-authenticates

    sim.clear_requests();
    // The same 403 on the identity request gets no hint and ends with 11, where the hinted refusal
    // above ended with 1. Callers can tell the two apart by the exit code.
    sim.script("GET", "/v1/me", error_answer(403, "forbidden", "no"));
    RunResult me = run({"rbac", "check", "--user-id", "u1", "--permission", "p"});
    EXPECT_EQ(me.exit_code, 11);
    EXPECT_EQ(me.err.find("required permission"), std::string::npos) << me.err;

    // A refused preview is silent and the assignment still goes out.
    sim.clear_requests();
    // Contrast with the preview row of the table test: when the role's permissions cannot be read,
    // nothing at all is written to standard error and the run still succeeds. The two requests
    // counted below are the refused preview and the assignment.
    sim.script("POST", "/v1/roles/permissions/list", error_answer(403, "forbidden", "no"));
    sim.script("POST", "/v1/members/assign-role", json_answer(200, "{}"));
    RunResult assigned = run({"rbac", "members-assign-role", "--user-id", "u1", "--role-id", "r1"});
    EXPECT_EQ(assigned.exit_code, 0) << assigned.err;
    EXPECT_EQ(assigned.err, "");
    EXPECT_EQ(assigned.out, "status: assigned\n");
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Rbac, OneReauthenticationPerRequest) {
    // One 401, then the same request again with the normal output.
    sim.script("POST", "/v1/roles/list", error_answer(401, "unauthorized", "expired"));
    // Taken by the second attempt, because answers for a path are used up in scripting order.
    sim.script("POST", "/v1/roles/list", json_answer(200, R"({"items":[]})"));
    RunResult once = run({"rbac", "roles-list"});
    EXPECT_EQ(once.exit_code, 0) << once.err;
    EXPECT_EQ(once.out, "items_count: 0\n");
    const std::vector<std::string> twice = {R"(POST /v1/roles/list {"workspace_id":"ws_demo"})",
                                            R"(POST /v1/roles/list {"workspace_id":"ws_demo"})"};
    EXPECT_EQ(sent(), twice);

    // Two 401s: the second is final.
    sim.clear_requests();
    // With both attempts refused the run ends with 10. The comparison with the same two-entry list
    // shows that no third attempt is made.
    sim.script("POST", "/v1/roles/list", error_answer(401, "unauthorized", "expired"));
    sim.script("POST", "/v1/roles/list", error_answer(401, "unauthorized", "expired"));
    RunResult refused = run({"rbac", "roles-list"});
    EXPECT_EQ(refused.exit_code, 10);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(sent(), twice);

    // The identity request follows the same rule.
    sim.clear_requests();
    // The simulator's own answer serves the repeated GET /v1/me, as only one refusal is scripted.
    // That makes three requests: the identity request twice and the check once.
    sim.script("GET", "/v1/me", error_answer(401, "unauthorized", "expired"));
    sim.script("POST", "/v1/roles/check", json_answer(200, R"({"allowed":true})"));
    RunResult checked = run({"rbac", "check", "--user-id", "u1", "--permission", "p"});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(Rbac, GroupHelpHidesTheWriteSubcommands) {
    RunResult help = run({"rbac", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    // members-assign-role changes data too, yet it is listed. Only the two names tested next are
    // kept out of the help; other tests show that they still run when typed.
    EXPECT_NE(help.out.find("members-assign-role"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("roles-create"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("roles-permissions-replace"), std::string::npos) << help.out;

    RunResult bare = run({"rbac"});
    EXPECT_EQ(bare.exit_code, 2);
    // Covers both runs above: neither the help nor the bare group contacts the platform.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Rbac, AgainstThePlatformsOwnRolesAndTrail) {
    // Nothing is scripted in this test, so the simulator answers from its own state and each
    // command sees what the earlier ones changed. The order of the runs is part of the test.
    RunResult roles = run({"--output", "json", "rbac", "roles-list"});
    ASSERT_EQ(roles.exit_code, 0) << roles.err;
    const cli::JsonValue listed = cli::JsonValue::parse(roles.out)["response"]["items"];
    ASSERT_EQ(listed.size(), 2u);
    // The role ids belong to the simulator, so the second one is read from its answer and not
    // written down here. The size assertion before it keeps this index valid.
    const std::string member_role = listed[1]["role_id"];

    RunResult members = run({"rbac", "members-list"});
    EXPECT_EQ(members.out, "items_count: 1\nuser_id: usr_demo\nrole_name: Owner\nstatus: active\n");

    RunResult allowed = run({"rbac", "check", "--permission", "roles.write", "--user-id", "usr_demo"});
    EXPECT_EQ(allowed.out, "user_id: usr_demo\npermission: roles.write\nallowed: true\n");

    // The role is cut down to apps.read before the user gets it. That is why roles.write, allowed
    // to the Owner above, is denied after the assignment.
    RunResult replaced =
        run({"rbac", "roles-permissions-replace", "--role-id", member_role, "--permission", "apps.read"});
    ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
    RunResult assigned = run({"rbac", "members-assign-role", "--user-id", "usr_demo", "--role-id", member_role});
    ASSERT_EQ(assigned.exit_code, 0) << assigned.err;
    // The preview reads back the permission that was stored a moment ago.
    EXPECT_EQ(assigned.err, "Role " + member_role + " grants: apps.read\n");
    RunResult denied = run({"rbac", "check", "--permission", "roles.write", "--user-id", "usr_demo"});
    EXPECT_EQ(denied.out, "user_id: usr_demo\npermission: roles.write\nallowed: false\n");

    // The trail holds what the commands did, newest first.
    RunResult trail = run({"audit", "--csv", "--limit", "2", "--action", "check permission"});
    ASSERT_EQ(trail.exit_code, 0) << trail.err;
    const std::string head = "event_id,workspace_id,principal_id,event_type,method,route,outcome,occurred_at\n";
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the header.
    ASSERT_EQ(trail.out.rfind(head, 0), 0u) << trail.out;
    // One header and, with a limit of 2, two entries make three line ends.
    EXPECT_EQ(std::count(trail.out.begin(), trail.out.end(), '\n'), 3);
    EXPECT_NE(trail.out.find(R"("usr_demo","api.request","POST","/v1/roles/check","allow",")"), std::string::npos)
        << trail.out;

    // The prefix is given without /v1, although the route column of the CSV shows it. The newest
    // match is the assignment made above.
    RunResult table = run({"audit", "--limit", "1", "--route-prefix", "/members/"});
    EXPECT_NE(table.out.find("  allow     Assign member role                          usr_demo\n"), std::string::npos)
        << table.out;
}
