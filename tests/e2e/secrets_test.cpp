// The secrets commands through the real binary against the stand-in platform:
// the command tree and its usage errors, the exact request of each command,
// the printed results and the "Secrets updated" notice, the order in which
// missing inputs are reported, the permission hints, the escaped app id in
// the listing's path, prompts and pickers on a console, and secret values
// kept out of everything but request bodies and JSON output.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "secrets_fixture.hpp"

using namespace secretstest;

// ---------------------------------------------------------------- the command line

TEST_F(Secrets, BareGroupShowsItsHelpOnStandardError) {
    // The group name alone is treated as a usage error, so the exit code is 2 and the help goes to
    // standard error. Standard output stays empty, so a script that captures it gets nothing to
    // mistake for a result.
    RunResult r = run({"secrets"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // The listing is compared as one block, from the heading to the start of the options, so a
    // command that is added, renamed, reordered or realigned fails here and this text has to
    // change with it.
    const std::string commands =
        "\nCommands:\n"
        "  list      List secrets for an app\n"
        "  set       Set one or more secrets\n"
        "  unset     Delete a secret\n"
        "  reveal    Reveal secret value (privileged)\n"
        "  history   Show secret version history\n"
        "  rollback  Rollback secret to a previous version\n"
        "  rotate    Rotate a secret value\n\nOptions:\n";
    // Calling rfind with position 0 can match only at the very start, which makes this a prefix
    // test: the help must open with these lines, while the option list further down may change
    // freely.
    EXPECT_EQ(r.err.rfind("Secret management and policy commands\n\nUsage: olvy secrets [OPTIONS] <COMMAND>\n", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(commands), std::string::npos) << r.err;
    // These subcommands still parse, as the next test shows with several of them, but they are
    // left out of the listing. The two leading spaces and the trailing one copy the shape of a
    // listed entry, so the same word inside a sentence of the help would not count.
    for (const char* hidden : {"bulk-upsert", "bulk-delete", "policy", "audit-query", "purge-deleted"})
        EXPECT_EQ(r.err.find(std::string("  ") + hidden + " "), std::string::npos) << hidden;
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Secrets, UsageErrorsComeBeforeTheConfigurationAndSendNothing) {
    // Parsing comes first: a broken configuration file is never read.
    sandbox.write_cli_toml("this is = = not toml");
    // A row without a first_line is checked for its exit code, its empty standard output and the
    // "error: " prefix, which leaves the rest of the parser's wording free to change.
    struct Row {
        std::vector<std::string> args;
        std::string first_line;  // empty: only "error: " is checked
    };
    // Two rows sit right at a limit. 4294967296 is 2^32, one more than the largest accepted
    // --max-versions, and "7.0" is refused although its value is whole. In the UTF-8 rows the
    // stray byte E9 or FF comes back as EF BF BD, the replacement character, so the message itself
    // is valid UTF-8.
    const std::vector<Row> rows = {
        {{"secrets", "rev"}, ""},
        {{"secrets", "Reveal"}, ""},
        {{"secrets", "--output", "json"}, "error: a subcommand is required but one was not provided"},
        {{"secrets", "policy", "--output", "jsonl"}, "error: a subcommand is required but one was not provided"},
        {{"secrets", "list", "--tenant-id", "t1"}, "error: The following arguments were not expected: --tenant-id t1"},
        {{"secrets", "set", "--app-id", "a"}, "error: the required argument '<PAIRS>' was not provided"},
        {{"secrets", "list", "--app", "shop"},
         "error: unexpected argument '--app' found (global options go before the command group)"},
        {{"secrets", "reveal", "--secret-key", "A", "--secret-key", "B"},
         "error: the argument '--secret-key <SECRET_KEY>' cannot be used multiple times"},
        {{"secrets", "rollback", "--target-version", "-1"}, ""},
        {{"secrets", "rollback", "--target-version", "7.0"},
         "error: --target-version: invalid value '7.0' (expected a signed 64-bit integer)"},
        {{"secrets", "policy", "upsert", "--max-versions", "4294967296"},
         "error: --max-versions: invalid value '4294967296' (expected an integer from 0 to 4294967295)"},
        {{"secrets", "policy", "upsert", "app_01", "DATABASE_URL"},
         "error: The following arguments were not expected: app_01 DATABASE_URL"},
        {{"secrets", "bulk-upsert", "--item", "A=1", "--item", "no pair here"},
         "error: --item: invalid value 'no pair here' (expected KEY=VALUE, got: \"no pair here\")"},
        {{"secrets", "list", "--app-id", "caf\xE9"},
         "error: --app-id: invalid value 'caf\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"secrets", "set", "A=\xFF"}, "error: PAIRS: invalid value 'A=\xEF\xBF\xBD' (the value is not valid UTF-8)"},
    };
    // Had the broken olvy configuration been read first, its own error would replace the texts
    // expected here, so the exact comparison below also proves the order of parsing and loading.
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 2) << describe(row.args) << r.err;
        EXPECT_EQ(r.out, "") << describe(row.args);
        if (row.first_line.empty())
            EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << describe(row.args) << r.err;
        else
            EXPECT_EQ(r.err, row.first_line + "\n\nFor more information, try '--help'.\n") << describe(row.args);
    }
    // The request log is not cleared in this test, so a single check after the loop covers all
    // rows.
    EXPECT_TRUE(sim.requests().empty());

    // The same hidden subcommand with the help flag is no usage error.
    RunResult help = run({"secrets", "audit-query", "--help"});
    // Help is a success: exit code 0 and text on standard output, in contrast to the bare group,
    // which prints its help on standard error with code 2. The broken configuration file is still
    // in place and does not get in the way.
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Query secrets audit events"), std::string::npos);
}

// ---------------------------------------------------------------- requests and output

TEST_F(Secrets, SetSendsOnePairAloneAndSeveralInBulk) {
    // The words are what follows "secrets set --app-id shop" on the command line, and sent is the
    // one request they must produce.
    struct Row {
        std::vector<std::string> words;
        SentRequest sent;
    };
    const std::string bulk = "/v1/secrets/bulk/upsert";
    // The number of pairs left after splitting picks the endpoint. "A=1,B = 2," splits at its
    // commas into "A=1", "B = 2" and an empty piece; the empty one is dropped and the spaces
    // around key and value go, which leaves two pairs and the bulk path. The words "A", "=", "x y"
    // join into one pair and use the single path. A repeated key is not merged: both entries go
    // out in the order typed. Without --tenant-id the body holds an explicit null.
    const std::vector<Row> rows = {
        {{"A=1"}, {"POST", "/v1/secrets", R"({"app_id":"shop","secret_key":"A","secret_value":"1","tenant_id":null})"}},
        {{"A", "=", "x y"},
         {"POST", "/v1/secrets", R"({"app_id":"shop","secret_key":"A","secret_value":"x y","tenant_id":null})"}},
        {{"A=1", "B=2"},
         {"POST", bulk,
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"},{"secret_key":"B","secret_value":"2"}],)"
          R"("tenant_id":null})"}},
        {{"A=1,B = 2,"},
         {"POST", bulk,
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"},{"secret_key":"B","secret_value":"2"}],)"
          R"("tenant_id":null})"}},
        // Words that begin with "-" follow the separator.
        {{"A=1", "--", "-B=2"},
         {"POST", bulk,
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"},{"secret_key":"-B","secret_value":"2"}],)"
          R"("tenant_id":null})"}},
        {{"A=1", "A=2"},
         {"POST", bulk,
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"},{"secret_key":"A","secret_value":"2"}],)"
          R"("tenant_id":null})"}},
    };
    for (const auto& row : rows) {
        // The log has to be emptied per row, because expect_sent compares the whole list of
        // requests received and would otherwise see those of earlier rows as well.
        sim.clear_requests();
        // Both endpoints get the same scripted answer, so one expected table serves the single and
        // the bulk form, and a difference in output could come only from the client.
        sim.script("POST", row.sent.target, json_answer(200, R"({"app_id":"shop","key_version":4,"secret_key":"A"})"));
        std::vector<std::string> args = {"secrets", "set", "--app-id", "shop"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        EXPECT_EQ(r.out, "app_id: shop\nkey_version: 4\nsecret_key: A\n") << describe(args);
        EXPECT_EQ(r.err, kNotice) << describe(args);
        expect_sent({row.sent}, describe(args));
    }
}

// All of these failures are found on the client. The exit codes tell two kinds apart: a missing
// app is a usage problem with code 2, while words that cannot be read as pairs give code 1.
TEST_F(Secrets, SetRefusesBadWordsAfterTheAppAndBeforeAnyRequest) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
        int exit_code;
    };
    // The words are split at commas before they are read as pairs. "A=x,y" becomes "A=x" and "y",
    // and the error quotes "y" because it has no equals sign. Words made of commas and blanks
    // leave no piece at all, which is reported as having no pair. "=2" has its equals sign but an
    // empty key, so it gets a message of its own.
    const std::vector<Row> rows = {
        // The app comes first, whatever the words are.
        {{"secrets", "set", "oops"}, kNoApp, 2},
        {{"secrets", "set", "--app-id", "shop", ","}, "provide at least one KEY=VALUE pair", 1},
        {{"secrets", "set", "--app-id", "shop", " , ", ",,"}, "provide at least one KEY=VALUE pair", 1},
        // No pair is sent when a later one is malformed.
        {{"secrets", "set", "--app-id", "shop", "A=1", "oops"}, "expected KEY=VALUE, got: \"oops\"", 1},
        {{"secrets", "set", "--app-id", "shop", "A=1", "=2"}, "secret key must not be empty", 1},
        // A comma splits a word, so a value cannot hold one here.
        {{"secrets", "set", "--app-id", "shop", "A=x,y"}, "expected KEY=VALUE, got: \"y\"", 1},
    };
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        EXPECT_EQ(r.err, "error: " + row.err + "\n") << describe(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.args);
        EXPECT_EQ(r.out, "");
    }
    // This matters most for the rows that start with a valid A=1: the whole list must be checked
    // before the first send, or a typing error would leave the app half updated.
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Secrets, KeyCommandsSendTheirExactBodies) {
    // The notice flag is set for the commands that change secrets, here unset and rollback, and
    // clear for reveal and history, which only read.
    struct Row {
        std::vector<std::string> args;
        SentRequest sent;
        bool notice;
    };
    // The key is trimmed, so " A " is sent as "A", but a tenant id goes out untouched: " t1 "
    // keeps its spaces and an empty one stays "" instead of turning into null. The delete body has
    // no tenant field at all. A rollback repeats the version in confirm_target_version. A negative
    // version needs the form with an equals sign, since "-1" as a separate word is a usage error.
    const std::vector<Row> rows = {
        {{"--yes", "secrets", "unset", "--app-id", "shop", "--secret-key", " A "},
         {"POST", "/v1/secrets/delete", R"({"app_id":"shop","secret_key":"A"})"},
         true},
        {{"secrets", "reveal", "--app-id", "shop", "--secret-key", "A"},
         {"POST", "/v1/secrets/reveal", R"({"app_id":"shop","secret_key":"A","tenant_id":null})"},
         false},
        {{"secrets", "reveal", "--app-id", "shop", "--secret-key", "A", "--tenant-id", ""},
         {"POST", "/v1/secrets/reveal", R"({"app_id":"shop","secret_key":"A","tenant_id":""})"},
         false},
        {{"secrets", "history", "--app-id", "shop", "--secret-key", "A", "--tenant-id", " t1 "},
         {"POST", "/v1/secrets/history", R"({"app_id":"shop","secret_key":"A","tenant_id":" t1 "})"},
         false},
        {{"--yes", "secrets", "rollback", "--app-id", "shop", "--secret-key", "A", "--target-version", "5"},
         {"POST", "/v1/secrets/rollback",
          R"({"app_id":"shop","confirm_target_version":5,"secret_key":"A","target_version":5,"tenant_id":null})"},
         true},
        {{"--yes", "secrets", "rollback", "--app-id", "shop", "--secret-key", "A", "--target-version=-1", "--tenant-id",
          "t1"},
         {"POST", "/v1/secrets/rollback",
          R"({"app_id":"shop","confirm_target_version":-1,"secret_key":"A","target_version":-1,"tenant_id":"t1"})"},
         true},
        {{"--yes", "secrets", "rollback", "--app-id", "shop", "--secret-key", "A", "--target-version", "0"},
         {"POST", "/v1/secrets/rollback",
          R"({"app_id":"shop","confirm_target_version":0,"secret_key":"A","target_version":0,"tenant_id":null})"},
         true},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        // The answer names the app "other" while the request named "shop", so a table that copied
        // the answer's app would fail below. The items array is shown as its length, 2, and not as
        // its elements.
        sim.script("POST", row.sent.target, json_answer(200, R"({"app_id":"other","status":"ok","items":[1,2]})"));
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args) << r.err;
        // The app row is the app the request named; then what the answer holds.
        EXPECT_EQ(r.out, "app_id: shop\nitems_count: 2\nstatus: ok\n") << describe(row.args);
        // The read commands must leave standard error completely empty, so a notice printed after
        // a reveal or a history would fail here.
        EXPECT_EQ(r.err, row.notice ? kNotice : "") << describe(row.args);
        expect_sent({row.sent}, describe(row.args));
    }
}

TEST_F(Secrets, ListPrintsRowsPerSecretOrTheBodyAsReceived) {
    // The items cover the shapes a row has to survive: a version as a number and as a string, a
    // null time, missing fields, terminal control characters inside a key, and an element that is
    // not an object. The second one also carries a secret_value, which must not show up in the
    // table.
    const std::string array = R"([{"secret_key":"A","key_version":3,"updated_at":"2024-05-01T12:00:00Z"},)"
                              R"({"secret_key":"B","key_version":"7","updated_at":null,"secret_value":"never"},)"
                              R"({"secret_key":"C\u001b[31m\u0007"},"loose"])";
    struct Row {
        std::vector<std::string> args;
        std::string body;
        std::string out;
    };
    // In the table a missing or null field prints as "-", and the string "loose" still counts as
    // an item with three dashes. The colour sequence and the bell are removed from the key,
    // leaving "C". JSON output is slightly reshaped: keys come out sorted, so key_version precedes
    // secret_key, and the top-level "path" is dropped. A control character stays in JSON, as an
    // escape.
    const std::vector<Row> rows = {
        {{"secrets", "list", "--app-id", "shop"},
         array,
         "app_id: shop\nitems_count: 4\n"
         "secret_key: A\nkey_version: 3\nupdated_at: 01/05/2024 12:00:00 UTC\n"
         "secret_key: B\nkey_version: 7\nupdated_at: -\n"
         "secret_key: C\nkey_version: -\nupdated_at: -\n"
         "secret_key: -\nkey_version: -\nupdated_at: -\n"},
        {{"secrets", "list", "--app-id", "shop"}, "[]", "app_id: shop\nitems_count: 0\n"},
        // Only an array counts, even when an object holds one.
        {{"secrets", "list", "--app-id", "shop"},
         R"({"items":[{"secret_key":"A"}]})",
         "app_id: shop\nitems_count: 0\n"},
        {{"--output", "json", "secrets", "list", "--app-id", "shop"},
         R"([{"secret_key":"A","key_version":3}])",
         "[\n  {\n    \"key_version\": 3,\n    \"secret_key\": \"A\"\n  }\n]\n"},
        {{"secrets", "list", "--app-id", "shop", "--output", "jsonl"},
         R"({"path":"/x","items":[],"note":"a\u0007"})",
         "{\"items\":[],\"note\":\"a\\u0007\"}\n"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("GET", "/v1/secrets/shop", json_answer(200, row.body));
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args) << r.err;
        EXPECT_EQ(r.out, row.out) << describe(row.args);
        EXPECT_EQ(r.err, "") << describe(row.args);
        // The listing is a GET with an empty body, so the app id travels in the path alone.
        expect_sent({{"GET", "/v1/secrets/shop", ""}}, describe(row.args));
    }
}

TEST_F(Secrets, NoticeFollowsTheResultInEveryModeAndOnlyAfterSuccess) {
    const std::string answer = R"({"app_id":"shop","key_version":2})";
    struct Row {
        std::string mode;
        std::string out;
    };
    // The answer's keys are already in sorted order and without spaces, which is why the jsonl row
    // can expect the answer text itself plus a newline.
    const std::vector<Row> rows = {
        {"table", "app_id: shop\nkey_version: 2\n"},
        {"json", "{\n  \"app_id\": \"shop\",\n  \"key_version\": 2\n}\n"},
        {"jsonl", answer + "\n"},
    };
    // The notice goes to standard error in the JSON modes too, so standard output remains a
    // document that a program can parse.
    for (const auto& row : rows) {
        sim.script("POST", "/v1/secrets", json_answer(200, answer));
        RunResult r = run({"--output", row.mode, "secrets", "set", "--app-id", "shop", "A=1"});
        EXPECT_EQ(r.exit_code, 0) << row.mode;
        EXPECT_EQ(r.out, row.out) << row.mode;
        EXPECT_EQ(r.err, kNotice) << row.mode;
    }

    // Both streams into one pipe: the result comes before the notice.
    sim.script("POST", "/v1/secrets/delete", json_answer(200, answer));
    RunOptions in_workdir;
    in_workdir.cwd = workdir.path();
    // With "sh -c", the first word after the script becomes $0 and the rest become $@, so the
    // shell starts the olvy binary with the remaining words as its arguments. The redirection is
    // applied inside the shell, which gives both streams the same pipe.
    RunResult merged = sandbox.run_binary("/bin/sh",
                                          {"-c", "\"$0\" \"$@\" 2>&1", olvy_binary(), "--yes", "--output", "jsonl",
                                           "secrets", "unset", "--app-id", "shop", "--secret-key", "A"},
                                          in_workdir);
    // C and C++ output to a pipe is normally held in a buffer, while standard error is not. If the
    // result were not flushed before the notice is written, the two would arrive here in the wrong
    // order.
    EXPECT_EQ(merged.out, answer + "\n" + kNotice);

    // A refused request prints nothing and writes no notice.
    struct Refused {
        std::vector<std::string> args;
        std::string path;
        Answer answer;
        std::string err;
        int exit_code;
    };
    // A 403 ends with the permission the command needs, secrets.write for set and secrets.read for
    // history, which each row appends to kForbidden. A 404 gets no such hint. The exit codes
    // differ as well: 1 for forbidden and 12 for not found.
    const std::vector<Refused> refused = {
        {{"secrets", "set", "--app-id", "shop", "A=1"},
         "/v1/secrets",
         error_answer(403, "forbidden", "no"),
         kForbidden + "secrets.write",
         1},
        {{"--yes", "secrets", "rollback", "--app-id", "shop", "--secret-key", "A", "--target-version", "9"},
         "/v1/secrets/rollback",
         error_answer(404, "version_not_found", "none"),
         "not found: verify identifier and active profile context (status 404, service unknown, code "
         "version_not_found): none",
         12},
        {{"secrets", "history", "--app-id", "shop", "--secret-key", "A"},
         "/v1/secrets/history",
         error_answer(403, "forbidden", "no"),
         kForbidden + "secrets.read",
         1},
        {{"secrets", "reveal", "--app-id", "shop", "--secret-key", "A"},
         "/v1/secrets/reveal",
         error_answer(404, "secret_not_found", "gone"),
         "not found: verify identifier and active profile context (status 404, service unknown, code "
         "secret_not_found): "
         "gone",
         12},
    };
    for (const auto& row : refused) {
        sim.script("POST", row.path, row.answer);
        RunResult r = run(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
        EXPECT_EQ(r.err, "error: " + row.err + "\n") << describe(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << describe(row.args);
    }
    // Without an idempotency key a POST is sent once, even when it may be retried.
    sim.clear_requests();
    // Two answers are queued although one request is expected. With --retries 2 a client that did
    // retry would take the second one, so the log would show two requests and no script would be
    // left pending.
    sim.script("POST", "/v1/secrets", error_answer(503, "unavailable", "later"));
    sim.script("POST", "/v1/secrets", error_answer(503, "unavailable", "later"));
    RunResult unavailable = run({"--retries", "2", "secrets", "set", "--app-id", "shop", "A=1"});
    // A 503 has its own exit code, 14, apart from the 1 and 12 of the refusals above.
    EXPECT_EQ(unavailable.exit_code, 14) << unavailable.err;
    EXPECT_EQ(sim.requests().size(), 1u);
    EXPECT_EQ(sim.pending_scripts(), 1u);
    EXPECT_EQ(unavailable.err.find(kNotice), std::string::npos);

    // The listing is a GET and not a POST like the other commands here, so its permission hint is
    // checked separately.
    sim.script("GET", "/v1/secrets/shop", error_answer(403, "forbidden", "no"));
    RunResult list = run({"secrets", "list", "--app-id", "shop"});
    EXPECT_EQ(list.err, "error: " + kForbidden + "secrets.read\n");
    EXPECT_EQ(list.exit_code, 1);
}

// ---------------------------------------------------------------- inputs and their order

TEST_F(Secrets, WithoutAConsoleMissingInputsFailInTheirOrder) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // The rows for rollback supply one more input at a time and so walk through the order: app,
    // key, version, confirmation. Asking for the confirmation last means nobody is told to add
    // --yes to a command that is still incomplete. A key of blanks counts as missing.
    const std::vector<Row> rows = {
        {{"secrets", "list"}, kNoApp},
        {{"secrets", "unset"}, kNoApp},
        // The key before the confirmation, the version before it too.
        {{"secrets", "unset", "--app-id", "shop"}, "secret key is required; provide --secret-key"},
        {{"secrets", "unset", "--app-id", "shop", "--secret-key", "  "},
         "secret key is required; provide --secret-key"},
        {{"secrets", "unset", "--app-id", "shop", "--secret-key", "A"},
         "secrets unset requires confirmation: rerun with --yes"},
        {{"secrets", "reveal", "--app-id", "shop"}, "secret key is required; provide --secret-key"},
        {{"secrets", "history", "--app-id", "shop"}, "secret key is required; provide --secret-key"},
        {{"secrets", "rollback", "--app-id", "shop"}, "secret key is required; provide --secret-key"},
        {{"secrets", "rollback", "--app-id", "shop", "--secret-key", "A"},
         "target version is required; provide --target-version"},
        {{"secrets", "rollback", "--app-id", "shop", "--secret-key", "A", "--target-version", "2"},
         "secrets rollback requires confirmation: rerun with --yes"},
        // A blank own --app-id hides the global --app.
        {{"--app", "shop", "secrets", "reveal", "--app-id", " ", "--secret-key", "A"}, kNoApp},
    };
    // Without a terminal nothing can be asked, so each gap is reported as a usage error with code
    // 2 and names the option that would fill it.
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        EXPECT_EQ(r.err, "error: " + row.err + "\n") << describe(row.args);
        EXPECT_EQ(r.exit_code, 2) << describe(row.args);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Secrets, TheAuthenticatedClientComesBeforeAnyInput) {
    // The expiry lies far in the past and the profile has no refresh token, so no usable client
    // can be built. The command also lacks its app, key and confirmation, and the error must be
    // about the token and not about any of those.
    write_profile("access_token_expires_at = 1\n");
    RunResult r = run({"secrets", "unset"});
    EXPECT_EQ(r.err,
              "error: access token expired for profile `default`: refresh token missing for profile `default`\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(Secrets, AppComesFromTheOptionsThenTheProjectFile) {
    // The project file sits two levels above sub/dir. The row that runs there finds the app only
    // if the search climbs from the working directory through its parents.
    TempDir project;
    write_file(project.path() / "olvy.toml", "app = \" from-file \"\nworkspace = \"ws_file\"\n");
    std::filesystem::create_directories(project.path() / "sub" / "dir");
    struct Row {
        std::vector<std::string> args;
        std::filesystem::path cwd;
        std::string target;
    };
    // The order of preference is the command's own --app-id, then the global --app, then the
    // project file, and the chosen value is trimmed: " global " and " from-file " lose their
    // spaces. In the last row the blank --app-id counts as given, which rules out "global", but it
    // names no app, so the file decides.
    const std::vector<Row> rows = {
        {{"--app", " global ", "secrets", "list"}, workdir.path(), "/v1/secrets/global"},
        {{"--app", "global", "secrets", "list", "--app-id", "own"}, workdir.path(), "/v1/secrets/own"},
        {{"--app", "global", "secrets", "list"}, project.path(), "/v1/secrets/global"},
        {{"secrets", "list"}, project.path() / "sub" / "dir", "/v1/secrets/from-file"},
        // A blank own --app-id leaves the global one out.
        {{"--app", "global", "secrets", "list", "--app-id", ""}, project.path(), "/v1/secrets/from-file"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        sim.script("GET", row.target, json_answer(200, "[]"));
        // The working directory is set for each row, because it alone decides whether a project
        // file is found.
        RunOptions options;
        options.cwd = row.cwd;
        RunResult r = run(row.args, options);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args) << r.err;
        expect_sent({{"GET", row.target, ""}}, describe(row.args));
    }
}

TEST_F(Secrets, TheAppIdIsOneEscapedPathSegment) {
    // Letters, digits and "-", "_", ".", "~" stay as they are, and other bytes become a percent
    // sign with two hex digits. The two bytes of the accented letter, C3 A9, turn into %C3%A9. A
    // slash becomes %2F, so "../admin" stays one segment and cannot climb to another path.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a/b", "/v1/secrets/a%2Fb"},           {"../admin", "/v1/secrets/..%2Fadmin"},
        {"a b+c%", "/v1/secrets/a%20b%2Bc%25"}, {"caf\xC3\xA9?x#y", "/v1/secrets/caf%C3%A9%3Fx%23y"},
        {"A-z_0.9~", "/v1/secrets/A-z_0.9~"},
    };
    for (const auto& [app, target] : rows) {
        sim.clear_requests();
        sim.script("GET", target, json_answer(200, "[]"));
        RunResult r = run({"secrets", "list", "--app-id", app});
        // Escaping applies to the path alone; the table shows the app id as it was typed.
        EXPECT_EQ(r.out, "app_id: " + app + "\nitems_count: 0\n") << app;
        EXPECT_EQ(r.exit_code, 0) << app << r.err;
        expect_sent({{"GET", target, ""}}, app);
    }
    sim.clear_requests();
    // Escaping does not help here: dots are left as they are, and a segment of "." or ".." has a
    // meaning of its own in URL paths. These ids are therefore refused before sending. " .. " is
    // trimmed first, so it is caught too and the message shows "..".
    for (const char* app : {".", "..", " .. "}) {
        RunResult r = run({"secrets", "list", "--app-id", app});
        const std::string shown = std::string(app) == " .. " ? ".." : app;
        EXPECT_EQ(r.err,
                  "error: invalid app id `" + shown + "`; provide --app-id or --app with the application's id\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(sim.requests().empty());
    // The stand-in reads the segment back: "+" stays a plus.
    sim.world().with([](platform_sim::WorldState& s) {
        // The secret is stored under the unescaped id, so the listing finds it only if the path
        // decodes to exactly "team/a+b c". No answer is scripted for this request; it comes from
        // the simulated platform's own state.
        s.secrets["team/a+b c"]["K"] = platform_sim::Secret{"K", {{1, "v", 0}}, false, 0};
        return 0;
    });
    RunResult listed = run({"secrets", "list", "--app-id", "team/a+b c"});
    EXPECT_NE(listed.out.find("secret_key: K\nkey_version: 1\n"), std::string::npos) << listed.out << listed.err;
}

// ---------------------------------------------------------------- values stay secret

TEST_F(Secrets, ValuesReachNoTraceTelemetryOrTable) {
    // The value is an unusual string, so a match in any output is a real leak and not chance text.
    const std::string value = "s3cr3t-V4lue";
    const auto trace = sandbox.home() / "trace.jsonl";
    const auto metrics = sandbox.home() / "metrics.jsonl";
    RunOptions options;
    options.env = {{"OLVY_CLI_TELEMETRY_ENABLED", "1"}, {"OLVY_CLI_METRICS_FILE", metrics.string()}};
    // Debug echo, trace file and telemetry are all switched on together, so one set of runs covers
    // each place where a value could escape.
    const std::vector<std::string> traced = {"--debug", "--trace-dump-file", trace.string(), "--telemetry", "true"};
    // These are global options and have to stand before the command group, which is why they are
    // inserted at the front of the arguments and not appended.
    auto with_trace = [&](std::vector<std::string> args) {
        args.insert(args.begin(), traced.begin(), traced.end());
        return args;
    };

    // Two pairs take the bulk path and the run after it sends one pair to the single path, so both
    // body shapes pass through the tracing code. TOKEN, stored by that second run, is what the
    // reveal reads back.
    RunResult set =
        run(with_trace({"secrets", "set", "--app-id", "shop", "DB_PASSWORD=" + value, "OTHER=" + value}), options);
    ASSERT_EQ(set.exit_code, 0) << set.err;
    RunResult one = run(with_trace({"secrets", "set", "--app-id", "shop", "TOKEN", "=", value}), options);
    ASSERT_EQ(one.exit_code, 0) << one.err;
    RunResult reveal = run(with_trace({"secrets", "reveal", "--app-id", "shop", "--secret-key", "TOKEN"}), options);
    ASSERT_EQ(reveal.exit_code, 0) << reveal.err;
    RunResult list = run(with_trace({"secrets", "list", "--app-id", "shop"}), options);
    ASSERT_EQ(list.exit_code, 0) << list.err;

    // The stand-in did receive the value, so its absence below means something.
    EXPECT_NE(sim.requests().at(0).body.find(value), std::string::npos);
    // The reveal is the hard case, since its answer really holds the value and the table must mask
    // it. The check for "trace: " guards against a silent pass: without any trace records, the
    // absence of the value would prove nothing.
    for (const auto* r : {&set, &one, &reveal, &list}) {
        EXPECT_EQ(r->out.find(value), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find(value), std::string::npos) << r->err;
        EXPECT_NE(r->err.find("trace: "), std::string::npos) << r->err;  // --debug did echo records
    }
    EXPECT_NE(reveal.out.find("secret_value: [REDACTED]\n"), std::string::npos) << reveal.out;
    // The four runs share one trace file. Finding the reveal's path here, although the listing ran
    // after it, shows that a later run adds to the file and does not replace it.
    const std::string trace_text = read_file(trace);
    const std::string metrics_text = read_file(metrics);
    EXPECT_NE(trace_text.find("/v1/secrets/reveal"), std::string::npos);
    EXPECT_EQ(trace_text.find(value), std::string::npos);
    // The metrics name the command group and nothing more precise about the secret: neither its
    // value nor the key TOKEN may appear.
    EXPECT_NE(metrics_text.find("\"command\":\"secrets\""), std::string::npos) << metrics_text;
    EXPECT_EQ(metrics_text.find(value), std::string::npos);
    EXPECT_EQ(metrics_text.find("TOKEN"), std::string::npos);

    // The JSON modes print the answer as received, value included.
    RunResult json = run({"--output", "jsonl", "secrets", "reveal", "--app-id", "shop", "--secret-key", "TOKEN"});
    // This is the one place where the client prints a value in clear, so anyone changing the
    // redaction must leave the JSON modes out of it.
    EXPECT_NE(json.out.find("\"secret_value\":\"" + value + "\""), std::string::npos) << json.out;
}

// ---------------------------------------------------------------- the stand-in's secrets

TEST_F(Secrets, VersionsTombstonesAndRollbackOnTheStandIn) {
    // The helper adds --yes so that no run stops for a confirmation, and jsonl so that the output
    // parses as JSON. It records a failed run and goes on; empty output gives a default JsonValue,
    // on which the later comparisons fail.
    auto ok = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--yes", "--output", "jsonl"});
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        return r.out.empty() ? cli::JsonValue() : cli::JsonValue::parse(r.out);
    };
    ok({"secrets", "set", "--app-id", "shop", "A=first", "B=b"});
    cli::JsonValue second = ok({"secrets", "set", "--app-id", "shop", "A=second"});
    // Versions count per key: the bulk set gave A version 1, and setting it again gives 2, while B
    // stays at 1.
    EXPECT_EQ(second["key_version"], 2);

    cli::JsonValue listed = ok({"secrets", "list", "--app-id", "shop"});
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["secret_key"], "A");
    EXPECT_EQ(listed[0]["key_version"], 2);
    EXPECT_EQ(listed[1]["secret_key"], "B");
    for (const auto& item : listed) {
        EXPECT_EQ(item.size(), 3u) << item.dump();  // key, version and time; never a value
        EXPECT_TRUE(item["updated_at"].is_string());
    }

    cli::JsonValue history = ok({"secrets", "history", "--app-id", "shop", "--secret-key", "A"});
    EXPECT_EQ(history["items"].size(), 2u);
    // The history lists both versions of A but must not show the value of either; the older one,
    // "first", is searched for in the whole answer.
    EXPECT_EQ(history.dump().find("first"), std::string::npos);

    cli::JsonValue restored =
        ok({"secrets", "rollback", "--app-id", "shop", "--secret-key", "A", "--target-version", "1"});
    // A rollback does not rewind the counter. It adds a version 3 that carries the value of
    // version 1, so the history stays complete and the reveal below returns "first".
    EXPECT_EQ(restored["key_version"], 3);
    EXPECT_EQ(ok({"secrets", "reveal", "--app-id", "shop", "--secret-key", "A"})["secret_value"], "first");

    ok({"secrets", "unset", "--app-id", "shop", "--secret-key", "B"});
    cli::JsonValue after = ok({"secrets", "list", "--app-id", "shop"});
    // The removed key disappears from the listing, although its version history is kept, as the
    // later set of B shows.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["secret_key"], "A");
    // An app without any secrets lists as an empty array and not as an error.
    EXPECT_EQ(ok({"secrets", "list", "--app-id", "other"}), cli::JsonValue::array());

    // The removed secret can no longer be read, and the run ends with 12, the code for not found.
    RunResult gone = run({"secrets", "reveal", "--app-id", "shop", "--secret-key", "B"});
    EXPECT_EQ(gone.exit_code, 12) << gone.err;
    // A version of -1 is a valid 64-bit integer, so the client accepts it and the platform refuses
    // it as unknown. The code is therefore 12 and not the 2 of a usage error.
    RunResult no_version =
        run({"--yes", "secrets", "rollback", "--app-id", "shop", "--secret-key", "A", "--target-version=-1"});
    EXPECT_EQ(no_version.exit_code, 12) << no_version.err;
    // Set again after removal: the versions go on.
    EXPECT_EQ(ok({"secrets", "set", "--app-id", "shop", "B=back"})["key_version"], 2);

    // The table of the listing: keys and versions only.
    RunResult table = run({"secrets", "list", "--app-id", "shop"});
    // The count is 2 because B is back, and A stands at 3 after its rollback. The prefix stops
    // before the time, which changes from run to run.
    EXPECT_EQ(table.out.rfind("app_id: shop\nitems_count: 2\nsecret_key: A\nkey_version: 3\nupdated_at: ", 0), 0u)
        << table.out;
    for (const char* value : {"first", "second", "back"}) EXPECT_EQ(table.out.find(value), std::string::npos);
}

// ---------------------------------------------------------------- on a console

TEST_F(Secrets, AppPickerUsesTheGlobalWorkspaceAndFallsBackToThePrompt) {
    // The app is added to the demo workspace, not to the profile's ws_profile, so the picker can
    // offer it only when it asks for the right workspace.
    auto app = sim.world().add_app(platform_sim::kDemoWorkspaceId, "Shop", "APP-1");
    {
        sim.script("GET", "/v1/secrets/" + app.id, json_answer(200, "[]"));
        auto s = start({"--workspace", platform_sim::kDemoWorkspaceId, "secrets", "list"});
        ASSERT_TRUE(s->wait_for("App  (search by name or code)")) << s->plain_output();
        ASSERT_TRUE(s->wait_for("Shop (APP-1)"));
        s->send(keys::kEnter);
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        EXPECT_NE(s->plain_output().find("app_id: " + app.id + "\nitems_count: 0\n"), std::string::npos)
            << s->plain_output();
        // Two requests are expected in this order: the picker's app list, then the secrets of the
        // chosen app. The first body proves that the workspace came from the global option.
        auto requests = sim.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/v1/apps/list");
        EXPECT_EQ(requests[0].body, R"({"limit":500,"offset":0,"workspace_id":"ws_demo"})");
        EXPECT_EQ(requests[1].target, "/v1/secrets/" + app.id);
    }
    {
        // Escape leaves the picker for the typed id.
        sim.clear_requests();
        sim.script("GET", "/v1/secrets/typed-app", json_answer(200, "[]"));
        auto s = start({"--workspace", platform_sim::kDemoWorkspaceId, "secrets", "list"});
        ASSERT_TRUE(s->wait_for("Shop (APP-1)")) << s->plain_output();
        s->send(keys::kEscape);
        ASSERT_TRUE(s->wait_for(kAppPrompt)) << s->plain_output();
        s->send("  typed-app \r");
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        // The last request is the one to look at, because the picker has already asked for the app
        // list before Escape is pressed.
        EXPECT_EQ(sim.requests().back().target, "/v1/secrets/typed-app");
    }
    {
        // No global --workspace and no project file: the profile's workspace
        // is not used, and the prompt comes at once.
        sim.clear_requests();
        sim.script("GET", "/v1/secrets/typed", json_answer(200, "[]"));
        auto s = start({"secrets", "list"});
        ASSERT_TRUE(s->wait_for(kAppPrompt)) << s->plain_output();
        s->send("typed\r");
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        auto requests = sim.requests();
        // A single request proves that the app list was not asked for, which would have shown the
        // profile's workspace in use.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/v1/secrets/typed");
    }
    {
        // The project file's workspace serves the picker when --workspace is absent.
        write_file(workdir.path() / "olvy.toml", "workspace = \"ws_demo\"\n");
        sim.clear_requests();
        sim.script("GET", "/v1/secrets/" + app.id, json_answer(200, "[]"));
        auto s = start({"secrets", "list"});
        ASSERT_TRUE(s->wait_for("Shop (APP-1)")) << s->plain_output();
        s->send(keys::kEnter);
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        EXPECT_EQ(sim.requests().at(0).body, R"({"limit":500,"offset":0,"workspace_id":"ws_demo"})");
    }
}

TEST_F(Secrets, KeyPromptsOnAConsole) {
    struct Row {
        std::string sub;
        std::string prompt;
        std::string path;
    };
    const std::vector<Row> rows = {
        {"unset", "Secret key  (identifier of the secret to delete):", "/v1/secrets/delete"},
        {"reveal", "Secret key  (identifier of the secret to reveal):", "/v1/secrets/reveal"},
        {"history", "Secret key  (identifier of the secret to inspect history for):", "/v1/secrets/history"},
    };
    for (const auto& row : rows) {
        // All rows pass --yes. For unset this skips the typed phrase, so the key is the only
        // question left and one loop can serve the three commands.
        sim.clear_requests();
        sim.script("POST", row.path, json_answer(200, "{}"));
        auto s = start({"--yes", "secrets", row.sub, "--app-id", "shop"});
        ASSERT_TRUE(s->wait_for(row.prompt)) << row.sub << s->plain_output();
        s->send(" DB_URL \r");
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        ASSERT_EQ(sim.requests().size(), 1u) << row.sub;
        // The spaces around the typed key are gone in the body, the same trimming that
        // --secret-key gets.
        EXPECT_NE(sim.requests()[0].body.find(R"("secret_key":"DB_URL")"), std::string::npos) << row.sub;
    }
}

TEST_F(Secrets, RollbackAsksForTheVersionThenThePhrase) {
    const std::string key_prompt = "Secret key  (identifier of the secret to roll back):";
    const std::string version_prompt = "Target version  (secret version number to roll back to):";
    const std::string phrase_prompt = "Type `secrets rollback` to confirm this destructive operation";
    {
        sim.script("POST", "/v1/secrets/rollback", json_answer(200, R"({"app_id":"shop","key_version":8})"));
        // Neither key nor version is given and --yes is absent, so the session must ask three
        // questions in the same order in which the inputs are reported as missing without a
        // console.
        auto s = start({"secrets", "rollback", "--app-id", "shop"});
        ASSERT_TRUE(s->wait_for(key_prompt)) << s->plain_output();
        s->send("A\r");
        ASSERT_TRUE(s->wait_for(version_prompt)) << s->plain_output();
        s->send(" 7 \r");
        ASSERT_TRUE(s->wait_for(phrase_prompt)) << s->plain_output();
        s->send("  secrets rollback \r");
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        // On the console both streams end up on one screen, and the notice has to follow directly
        // after the result.
        EXPECT_NE(s->plain_output().find("app_id: shop\nkey_version: 8\n" + kNotice), std::string::npos)
            << s->plain_output();
        ASSERT_EQ(sim.requests().size(), 1u);
        // The phrase confirms the operation, and the typed version fills both version fields, so "
        // 7 " arrives as the number 7 twice.
        EXPECT_EQ(
            sim.requests()[0].body,
            R"({"app_id":"shop","confirm_target_version":7,"secret_key":"A","target_version":7,"tenant_id":null})");
    }
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. "+-7" catches a
    // parser that skips a leading plus and then reads -7.
    for (const char* typed : {"7.0", "seven", "+-7", "9223372036854775808"}) {
        sim.clear_requests();
        auto s = start({"secrets", "rollback", "--app-id", "shop", "--secret-key", "A"});
        ASSERT_TRUE(s->wait_for(version_prompt)) << s->plain_output();
        s->send(std::string(typed) + "\r");
        ASSERT_TRUE(s->wait_for("error: target version must be a valid integer")) << typed << s->plain_output();
        // A bad version typed at the prompt ends the run with code 1, while the same text given as
        // an option is a usage error with code 2. There is no second try.
        EXPECT_EQ(s->wait_exit(), 1) << typed;
        // The version is checked before the confirmation is asked for, so nobody confirms a
        // rollback that cannot happen.
        EXPECT_EQ(s->plain_output().find("Type `secrets rollback`"), std::string::npos) << typed;
        EXPECT_TRUE(sim.requests().empty()) << typed;
    }
}

TEST_F(Secrets, ThePhraseMustMatchExactly) {
    struct Row {
        std::string typed;
        bool accepted;
    };
    // Spaces around the phrase are forgiven, but letter case and the inner space are not: two
    // spaces between the words are already a mismatch.
    const std::vector<Row> rows = {{"  secrets unset  ", true}, {"SECRETS UNSET", false}, {"secrets  unset", false}};
    for (const auto& row : rows) {
        sim.clear_requests();
        // The answer is queued for the refused phrases as well. If the client sent the delete
        // anyway, it would succeed and show up in the request log checked below.
        sim.script("POST", "/v1/secrets/delete", json_answer(200, R"({"status":"deleted"})"));
        auto s = start({"secrets", "unset", "--app-id", "shop", "--secret-key", "A"});
        ASSERT_TRUE(s->wait_for("Type `secrets unset` to confirm this destructive operation")) << s->plain_output();
        s->send(row.typed + "\r");
        if (row.accepted) {
            EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
            EXPECT_EQ(sim.requests().size(), 1u);
        } else {
            // A mismatch cancels the command at once with code 1 instead of asking again, and
            // nothing is sent.
            ASSERT_TRUE(s->wait_for("error: confirmation mismatch: expected `secrets unset`; operation cancelled"))
                << s->plain_output();
            EXPECT_EQ(s->wait_exit(), 1);
            EXPECT_TRUE(sim.requests().empty());
        }
    }
}
