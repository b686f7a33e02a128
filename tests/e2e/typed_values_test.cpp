// A value reaches its command byte for byte as it was typed, whatever its
// first byte: the parser's own marks for values that begin with "-" never
// take a byte of a typed word, nor let such a word past the "-" checks.
#include <gtest/gtest.h>

#include <filesystem>

#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "signed_in.hpp"

using namespace testsupport;
using platform_sim::json_answer;

namespace {

namespace fs = std::filesystem;

class TypedValues : public SignedIn {
protected:
    TypedValues() : SignedIn("workspace = \"ws1\"\n") {}
};

// The control character the parser marks its values with: a terminal
// passes it on as typed ($'\x1f...').
const std::string kUnitSeparator = "\x1f";

TEST_F(TypedValues, EveryValueIsSentAsTyped) {
    struct Row {
        std::string what;
        std::vector<std::string> args;
        std::string path;     // the request that carries the value
        std::string pointer;  // where its body holds it
        std::string value;    // as typed
    };
    const std::string secret = kUnitSeparator + "s3cr3t";
    const std::vector<Row> rows = {
        {"an option's value",
         {"addons", "create", "--app-id", "app1", "--addon-type", "postgres", "--secret-key", "K", "--secret-value",
          secret},
         "/v1/addons/create", "/secret_value", secret},
        {"a joined value",
         {"addons", "create", "--app-id", "app1", "--addon-type", "postgres", "--secret-key", "K",
          "--secret-value=" + secret},
         "/v1/addons/create", "/secret_value", secret},
        {"a value that begins with the mark and then \"-\"",
         {"rbac", "roles-permissions-replace", "--role-id", "r1", "--permission", kUnitSeparator + "-x"},
         "/v1/roles/permissions/replace", "/permissions/0", kUnitSeparator + "-x"},
        {"a value that reads like a global switch after the mark",
         {"rbac", "check", "--permission", "p", "--user-id", kUnitSeparator + "--yes"},
         "/v1/roles/check", "/user_id", kUnitSeparator + "--yes"},
        {"a positional",
         {"--yes", "addons", "delete", kUnitSeparator + "-weird"},
         "/v1/addons/delete", "/addon_id", kUnitSeparator + "-weird"},
        // What the mark is for keeps its meaning.
        {"a joined value that begins with \"-\"",
         {"rbac", "roles-permissions-replace", "--role-id", "r1", "--permission=-x"},
         "/v1/roles/permissions/replace", "/permissions/0", "-x"},
        {"a positional after the separator", {"--yes", "addons", "delete", "--", "-weird"}, "/v1/addons/delete",
         "/addon_id", "-weird"},
        {"a typed empty value",
         {"rbac", "roles-permissions-replace", "--role-id", "r1", "--permission", ""},
         "/v1/roles/permissions/replace", "/permissions/0", ""},
        {"a joined value with the mark after the first byte",
         {"rbac", "roles-permissions-replace", "--role-id", "r1", "--permission=a" + kUnitSeparator},
         "/v1/roles/permissions/replace", "/permissions/0", "a" + kUnitSeparator},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        sim.clear_requests();
        sim.script("POST", row.path, json_answer(200, R"({"status":"ok"})"));
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::vector<platform_sim::Request> requests = sim.requests();
        const platform_sim::Request* carried = nullptr;
        for (const auto& request : requests)
            if (request.path() == row.path) carried = &request;
        ASSERT_NE(carried, nullptr) << describe(row.args) << r.err;
        const cli::JsonValue body = cli::JsonValue::parse(carried->body);
        const cli::JsonValue::json_pointer at(row.pointer);
        ASSERT_TRUE(body.contains(at)) << carried->body;
        EXPECT_EQ(body.at(at), row.value) << carried->body;
        EXPECT_EQ(sim.pending_scripts(), 0u);
    }
}

// A path is a value too: the file named is the one written.
TEST_F(TypedValues, APathOptionNamesTheFileAsTyped) {
    const std::string name = kUnitSeparator + "trace.log";
    sim.script("POST", "/v1/roles/list", json_answer(200, R"({"items":[]})"));
    RunResult r = run({"--trace-dump-file", name, "rbac", "roles-list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(workdir.path() / name));
    EXPECT_FALSE(fs::exists(workdir.path() / "trace.log"));
}

}  // namespace
