// The secrets commands beyond single values, through the real binary against
// the stand-in: bulk upserts from options and an items file, bulk deletes
// from keys and a keys file, rotation, purging, policies and the secret audit
// query. Their exact bodies, the audit page size, where each one asks for its
// confirmation, the notice, the permission hints, and the stand-in's record
// of it all, which never holds a value.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "secrets_fixture.hpp"

using namespace secretstest;

namespace {

// Compared in full, after the "error: " prefix, wherever a key is left out or is only whitespace
// and no console is there to ask for one; those runs end with exit code 2.
const std::string kNoKey = "secret key is required; provide --secret-key";

class SecretChanges : public Secrets {
protected:
    // A file in the working folder, named as the commands will name it.
    std::string file(const std::string& name, const std::string& text) {
        // The bare name is returned, not the full path, because the error messages quote the path
        // as it was typed and the tests compare them word for word.
        write_file(workdir.path() / name, text);
        return name;
    }
};

// `args` is taken by value, so the shared command table is never altered. The order matters:
// global options go in first and the command after them, as in `--output json` followed by
// `secrets rotate ...`.
std::vector<std::string> with_more(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One run of each command, every input given, and the path it posts to.
struct Command {
    // Complete enough to run without a console: the commands that ask for a confirmation carry
    // `--yes` in front.
    std::vector<std::string> args;
    std::string target;
    // Whether a success also prints `kNotice` on stderr. It is true for the bulk upsert, the bulk
    // delete and the rotation, and false for purging, policies and the audit query.
    bool notice;
    // The permission a 403 must name, appended to `kForbidden` to form the expected error line.
    const char* permission;
};

// Built on the first call and then shared by reference. A row added here goes through both the
// JSON output test and the refusal test; its position also decides which JSON mode it gets, since
// that test alternates.
const std::vector<Command>& every_command() {
    static const std::vector<Command> commands = {
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--item", "A=1"},
         "/v1/secrets/bulk/upsert",
         true,
         "secrets.write"},
        {{"--yes", "secrets", "bulk-delete", "--app-id", "shop", "A"},
         "/v1/secrets/bulk/delete",
         true,
         "secrets.write"},
        {{"--yes", "secrets", "rotate", "--app-id", "shop", "--secret-key", "A"},
         "/v1/secrets/rotate",
         true,
         "secrets.write"},
        {{"--yes", "secrets", "purge-deleted", "--app-id", "shop"},
         "/v1/secrets/purge-deleted",
         false,
         "secrets.write"},
        {{"secrets", "policy", "list", "--app-id", "shop"}, "/v1/secrets/policy/list", false, "secrets.read"},
        {{"secrets", "policy", "upsert", "--app-id", "shop", "--secret-key", "A"},
         "/v1/secrets/policy/upsert",
         false,
         "secrets.write"},
        {{"--yes", "secrets", "policy", "delete", "--app-id", "shop", "--secret-key", "A"},
         "/v1/secrets/policy/delete",
         false,
         "secrets.write"},
        {{"secrets", "audit-query", "--app-id", "shop"}, "/v1/secrets/audit/query", false, "secrets.read"},
    };
    return commands;
}

}  // namespace

// ---------------------------------------------------------------- requests and output

TEST_F(SecretChanges, EachCommandSendsItsExactBody) {
    // A stands twice here and once more as an `--item` in one row. All three must reach the body
    // in order, as values 1, 2, 3 and 4 with C between, so neither a repeat in the file nor one
    // across the two sources is dropped.
    const std::string items = file("items.env", "A=2\nC=3\nA=4\n");
    // Windows line ends, a comment, an empty line, spaces around "=" and a quoted value: what must
    // remain is A with `1` and B with `x y`, without a stray carriage return or quotes.
    const std::string crlf = file("crlf.env", "A=1\r\n# note\r\n\r\nB = 'x y'\r\n");
    // Lines are trimmed, comments and blanks skipped, and repeats dropped with case respected, so
    // this file alone yields K1, K2 and k1. Positional keys get none of that treatment: `K1 K1` is
    // sent twice, and a typed " K2" does not count as the file's K2.
    const std::string keys = file("keys.txt", "K1\n  K2  \n# K3\nK2\n\nk1\n");
    const std::string bulk_upsert = "/v1/secrets/bulk/upsert";
    const std::string audit = "/v1/secrets/audit/query";
    // An option that was not given travels as an explicit null, not as a missing member. An option
    // given as an empty string stays an empty string, which the `--tenant-id ""`, `--reason ""`
    // and `--action ""` rows keep apart from null.
    const std::string seven_nulls =
        R"({"action":null,"actor_id":null,"app_id":"shop","from":null,"limit":null,"offset":null,"outcome":null,"to":null})";
    struct Row {
        std::vector<std::string> args;
        // Method, path and body expected on the wire; the path also tells the loop which endpoint
        // to script.
        SentRequest sent;
        bool notice;
    };
    const std::vector<Row> rows = {
        // bulk-upsert: the --item pairs, then the file's; nothing merged.
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--item", "A=1", "--item", "B= two "},
         {"POST", bulk_upsert,
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"},{"secret_key":"B","secret_value":"two"}],)"
          R"("tenant_id":null})"},
         true},
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--item", "A=1", "--tenant-id", ""},
         {"POST", bulk_upsert, R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"}],"tenant_id":""})"},
         true},
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--items-file", items, "--item", "A=1", "--tenant-id", " t1 "},
         {"POST", bulk_upsert,
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"},{"secret_key":"A","secret_value":"2"},)"
          R"({"secret_key":"C","secret_value":"3"},{"secret_key":"A","secret_value":"4"}],"tenant_id":" t1 "})"},
         true},
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--items-file", crlf},
         {"POST", bulk_upsert,
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"},{"secret_key":"B","secret_value":"x y"}],)"
          R"("tenant_id":null})"},
         true},
        // bulk-delete: positional keys as typed, then the file's new keys.
        {{"--yes", "secrets", "bulk-delete", "--app-id", "shop", "K1", "--keys-file", keys},
         {"POST", "/v1/secrets/bulk/delete", R"({"app_id":"shop","secret_keys":["K1","K2","k1"]})"},
         true},
        {{"--yes", "secrets", "bulk-delete", "--app-id", "shop", "K1", "K1", " K2", ""},
         {"POST", "/v1/secrets/bulk/delete", R"({"app_id":"shop","secret_keys":["K1","K1"," K2",""]})"},
         true},
        {{"--yes", "secrets", "bulk-delete", "--app-id", "shop", " K2", "--keys-file", keys},
         {"POST", "/v1/secrets/bulk/delete", R"({"app_id":"shop","secret_keys":[" K2","K1","K2","k1"]})"},
         true},
        // rotate: the key trimmed, no value.
        {{"--yes", "secrets", "rotate", "--app-id", "shop", "--secret-key", " DB_URL "},
         {"POST", "/v1/secrets/rotate", R"({"app_id":"shop","reason":null,"secret_key":"DB_URL","tenant_id":null})"},
         true},
        {{"--yes", "secrets", "rotate", "--app-id", "shop", "--secret-key", "A", "--reason", "", "--tenant-id", "t1"},
         {"POST", "/v1/secrets/rotate", R"({"app_id":"shop","reason":"","secret_key":"A","tenant_id":"t1"})"},
         true},
        {{"--yes", "secrets", "rotate", "--app-id", "shop", "--secret-key", "A", "--reason", " leaked "},
         {"POST", "/v1/secrets/rotate", R"({"app_id":"shop","reason":" leaked ","secret_key":"A","tenant_id":null})"},
         true},
        // purge-deleted: `before` as it stands.
        {{"--yes", "secrets", "purge-deleted", "--app-id", "shop"},
         {"POST", "/v1/secrets/purge-deleted", R"({"app_id":"shop","before":null,"tenant_id":null})"},
         false},
        {{"--yes", "secrets", "purge-deleted", "--app-id", "shop", "--before", "2024-01-01", "--tenant-id", ""},
         {"POST", "/v1/secrets/purge-deleted", R"({"app_id":"shop","before":"2024-01-01","tenant_id":""})"},
         false},
        {{"--yes", "secrets", "purge-deleted", "--app-id", "shop", "--before", " last week "},
         {"POST", "/v1/secrets/purge-deleted", R"({"app_id":"shop","before":" last week ","tenant_id":null})"},
         false},
        // policies
        {{"secrets", "policy", "list", "--app-id", "shop"},
         {"POST", "/v1/secrets/policy/list", R"({"app_id":"shop","tenant_id":null})"},
         false},
        {{"secrets", "policy", "list", "--app-id", "shop", "--tenant-id", "t1"},
         {"POST", "/v1/secrets/policy/list", R"({"app_id":"shop","tenant_id":"t1"})"},
         false},
        {{"secrets", "policy", "upsert", "--app-id", "shop", "--secret-key", "DB_URL", "--max-versions", "0"},
         {"POST", "/v1/secrets/policy/upsert",
          R"({"app_id":"shop","max_versions":0,"rotation_interval_days":null,"secret_key":"DB_URL","tenant_id":null})"},
         false},
        {{"secrets", "policy", "upsert", "--app-id", "shop", "--secret-key", " A ", "--max-versions", "4294967295",
          "--rotation-interval-days", "0", "--tenant-id", ""},
         {"POST", "/v1/secrets/policy/upsert",
          R"({"app_id":"shop","max_versions":4294967295,"rotation_interval_days":0,"secret_key":"A","tenant_id":""})"},
         false},
        {{"secrets", "policy", "upsert", "--app-id", "shop", "--secret-key", "A", "--rotation-interval-days",
          "4294967295"},
         {"POST", "/v1/secrets/policy/upsert",
          R"({"app_id":"shop","max_versions":null,"rotation_interval_days":4294967295,"secret_key":"A","tenant_id":null})"},
         false},
        {{"--yes", "secrets", "policy", "delete", "--app-id", "shop", "--secret-key", " A ", "--tenant-id", "t1"},
         {"POST", "/v1/secrets/policy/delete", R"({"app_id":"shop","secret_key":"A","tenant_id":"t1"})"},
         false},
        // audit-query: all eight members, the texts untouched.
        {{"secrets", "audit-query", "--app-id", "shop"}, {"POST", audit, seven_nulls}, false},
        {{"secrets", "audit-query", "--app-id", "shop", "--from", "2024-01-01", "--to", "yesterday", "--actor-id",
          " usr_demo ", "--action", "", "--outcome", "DENY", "--limit", "7", "--offset", "0"},
         {"POST", audit,
          R"({"action":"","actor_id":" usr_demo ","app_id":"shop","from":"2024-01-01","limit":7,"offset":0,)"
          R"("outcome":"DENY","to":"yesterday"})"},
         false},
        {{"secrets", "audit-query", "--app-id", "shop", "--offset", "100000"},
         {"POST", audit,
          R"({"action":null,"actor_id":null,"app_id":"shop","from":null,"limit":null,"offset":100000,"outcome":null,)"
          R"("to":null})"},
         false},
        {{"secrets", "audit-query", "--app-id", "shop", "--offset", "18446744073709551615"},
         {"POST", audit,
          R"({"action":null,"actor_id":null,"app_id":"shop","from":null,"limit":null,)"
          R"("offset":18446744073709551615,"outcome":null,"to":null})"},
         false},
    };
    for (const auto& row : rows) {
        // Earlier rows' requests would otherwise still be in the record when `expect_sent` looks
        // at it.
        sim.clear_requests();
        // The answer names the app `other` on purpose: the printed `app_id: shop` can then only
        // come from the request. The two arrays hold 2 and 3 elements, which must be printed as
        // counts and not as contents.
        sim.script("POST", row.sent.target,
                   json_answer(200, R"({"app_id":"other","events":[1,2,3],"items":[1,2],"secret_key":"A"})"));
        RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << describe(row.args) << r.err;
        // The app row is the app the request named; then what the answer holds.
        EXPECT_EQ(r.out, "app_id: shop\nitems_count: 2\nevents_count: 3\nsecret_key: A\n") << describe(row.args);
        // Compared in full, so a command without the notice must leave stderr empty, not merely
        // lack that text.
        EXPECT_EQ(r.err, row.notice ? kNotice : "") << describe(row.args);
        expect_sent({row.sent}, describe(row.args));
    }
}

TEST_F(SecretChanges, AuditPageSizeStaysBetweenOneAndFiveHundred) {
    struct Row {
        // No value means that `--limit` is left off the command line, which is a different case
        // from `--limit 0`.
        std::optional<std::string> limit;
        // Spliced into the expected body without quotes, so `null` becomes a JSON null and `500` a
        // number.
        std::string sent;
    };
    // Values are clamped, not refused: 0 rises to 1, while 501 and the largest 64-bit unsigned
    // number fall to 500. The neighbours 1, 499 and 500 pass unchanged, and a missing limit stays
    // null instead of being filled in by the client.
    const std::vector<Row> rows = {
        {std::nullopt, "null"},          {"0", "1"}, {"1", "1"}, {"499", "499"}, {"500", "500"}, {"501", "500"},
        {"18446744073709551615", "500"},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        std::vector<std::string> args = {"secrets", "audit-query", "--app-id", "shop"};
        if (row.limit) args = with_more(args, {"--limit", *row.limit});
        RunResult r = run(args);
        // The stand-in refuses a page size outside 1 to 500.
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        EXPECT_EQ(r.out, "app_id: shop\nevents_count: 0\n") << describe(args);
        expect_sent({{"POST", "/v1/secrets/audit/query",
                      R"({"action":null,"actor_id":null,"app_id":"shop","from":null,"limit":)" + row.sent +
                          R"(,"offset":null,"outcome":null,"to":null})"}},
                    describe(args));
    }
}

TEST_F(SecretChanges, JsonModesPrintTheBodyAloneAndTheNoticeStays) {
    // The `path` member is there to be dropped: neither expected output below contains it, while
    // `app_id` and `status` pass through.
    const std::string answer = R"({"app_id":"shop","path":"/not/shown","status":"ok"})";
    // Each command in one of the two modes, turn about.
    bool pretty = true;
    for (const auto& command : every_command()) {
        sim.script("POST", command.target, json_answer(200, answer));
        // The output mode is a global option, so it goes ahead of `secrets`. With eight commands
        // taking turns, bulk-upsert, rotate, policy list and policy delete run as `json`, the
        // other four as `jsonl`.
        RunResult r = run(with_more({"--output", pretty ? "json" : "jsonl"}, command.args));
        EXPECT_EQ(r.exit_code, 0) << describe(command.args) << r.err;
        // `json` indents by two spaces over several lines, `jsonl` puts the object on a single
        // line, and both end with a newline. No count or app row from the table mode may be mixed
        // in.
        EXPECT_EQ(r.out, pretty ? "{\n  \"app_id\": \"shop\",\n  \"status\": \"ok\"\n}\n"
                                : "{\"app_id\":\"shop\",\"status\":\"ok\"}\n")
            << describe(command.args);
        // The notice goes to stderr in these modes too, which keeps stdout parseable as JSON.
        EXPECT_EQ(r.err, command.notice ? kNotice : "") << describe(command.args);
        pretty = !pretty;
    }
}

TEST_F(SecretChanges, RefusalsNameThePermissionAndPrintNothing) {
    for (const auto& command : every_command()) {
        // The server's own code and message are not shown: the expected error consists only of
        // `kForbidden` and the permission.
        sim.script("POST", command.target, error_answer(403, "forbidden", "no"));
        RunResult r = run(command.args);
        // Equality over the whole of stderr also proves that a refused change prints no notice.
        // For the audit query and the policy listing the line ends in `secrets.read`, for the
        // other commands in `secrets.write`.
        EXPECT_EQ(r.err, "error: " + kForbidden + command.permission + "\n") << describe(command.args);
        EXPECT_EQ(r.exit_code, 1) << describe(command.args);
        EXPECT_EQ(r.out, "") << describe(command.args);
    }
    // Other refusals keep their status's code.
    sim.script("POST", "/v1/secrets/rotate", error_answer(404, "secret_not_found", "gone"));
    // A 404 ends with exit code 12 where the 403 above gave 1, so a script can tell a missing
    // secret from a missing permission.
    RunResult missing = run({"--yes", "secrets", "rotate", "--app-id", "shop", "--secret-key", "A"});
    EXPECT_EQ(missing.exit_code, 12) << missing.err;
    // The 404's wording is not pinned here, only that the notice is absent: it belongs to changes
    // that took effect.
    EXPECT_EQ(missing.err.find(kNotice), std::string::npos);
}

// ---------------------------------------------------------------- files

TEST_F(SecretChanges, FileProblemsSendNothing) {
    const std::string crlf = file("bad.env", "A=1\r\n# note\r\n\r\nB = 'x y'\r\noops\r\nC=3\r\n");
    // Serves as items file and as keys file. In both roles it is readable but yields nothing, so
    // it must end in the same "at least one" message as giving no input.
    const std::string comments = file("comments.env", "# only\n\n   # notes\n");
    // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, which
    // the newline after it cannot continue. The file is therefore refused as a whole, not sent
    // with a replaced character.
    file("latin1.env", "A=caf\xE9\n");
    struct Row {
        std::vector<std::string> args;
        std::string err;  // a prefix of the message when it ends with ": "
    };
    const std::vector<Row> rows = {
        // The bad line is line 5, skipped lines counted; the --item pair stays unsent too.
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--item", "Z=0", "--items-file", crlf},
         "invalid item in `bad.env` at line 5: expected KEY=VALUE"},
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--items-file", comments},
         "bulk-upsert requires at least one secret; use --item KEY=VALUE or --items-file"},
        {{"secrets", "bulk-upsert", "--app-id", "shop"},
         "bulk-upsert requires at least one secret; use --item KEY=VALUE or --items-file"},
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--item", "A=1", "--items-file", "latin1.env"},
         "failed to read items file `latin1.env`: stream did not contain valid UTF-8"},
        {{"secrets", "bulk-upsert", "--app-id", "shop", "--item", "A=1", "--items-file", "missing.env"},
         "failed to read items file `missing.env`: "},
        {{"--yes", "secrets", "bulk-delete", "--app-id", "shop", "K1", "--keys-file", "missing.txt"},
         "failed to read keys file `missing.txt`: "},
        {{"--yes", "secrets", "bulk-delete", "--app-id", "shop", "--keys-file", comments},
         "bulk-delete requires at least one key; pass positional keys or --keys-file"},
    };
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        const std::string expected = "error: " + row.err;
        // What follows the colon in a missing-file message is the system's own reason, so only the
        // start is compared; `rfind(expected, 0)` equal to 0 means "starts with". The other
        // messages must match to the last character.
        if (row.err.ends_with(": "))
            EXPECT_EQ(r.err.rfind(expected, 0), 0u) << describe(row.args) << r.err;
        else
            EXPECT_EQ(r.err, expected + "\n") << describe(row.args);
        EXPECT_EQ(r.exit_code, 1) << describe(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
    }
    // The record is not cleared between rows, so this one check covers the whole table. It matters
    // most for rows with a valid `--item` or positional key beside the bad file: nothing may be
    // sent in part.
    EXPECT_TRUE(sim.requests().empty());
}

// A file keeps its values off the command line; a line whose "=" was mistyped
// must not put its value into the error, on a terminal's scrollback or a CI log.
TEST_F(SecretChanges, AMistypedItemsFileLineIsNamedNotShown) {
    const std::string secret = "Sup3r-S3cret-Value";
    // The folder has to exist, or the system could not resolve `sub/../blank.env` and the run
    // would fail on opening the file instead of on its line.
    std::filesystem::create_directories(workdir.path() / "sub");
    file("colon.env", "A=1\r\n# note\r\n\r\nDATABASE_URL: postgres://shop:" + secret + "@db/shop\r\nB=2\r\n");
    file("blank.env", "API_KEY " + secret + "\n");
    // The bad line is the fourth and last, with no newline after it, so it also checks that an
    // unterminated final line is parsed and numbered. The comment above holds the secret as well.
    file("dash.env", "\n\n# A=" + secret + "\nTOKEN-" + secret);
    // The name carries a terminal colour sequence. The error must show it as `term.env`, while the
    // file itself is still opened under its real name.
    file("term\x1b[31m.env", "TOKEN " + secret + "\n");
    struct Row {
        std::string path;  // as typed on the command line
        // The message up to the line number; the loop appends the fixed ending. The path is quoted
        // as typed, so `./` and `sub/../` are not normalised away.
        std::string named;
    };
    const std::vector<Row> rows = {
        {"./colon.env", "invalid item in `./colon.env` at line 4"},
        {"sub/../blank.env", "invalid item in `sub/../blank.env` at line 1"},
        {"dash.env", "invalid item in `dash.env` at line 4"},
        // Cleaned as every error line is.
        {"term\x1b[31m.env", "invalid item in `term.env` at line 1"},
    };
    for (const auto& row : rows) {
        // The error has to be the same plain line in both output modes; a JSON mode must not wrap
        // it or add detail.
        for (const char* mode : {"table", "json"}) {
            const std::vector<std::string> args = {"--output", mode,      "secrets",       "bulk-upsert", "--app-id",
                                                   "shop",     "--item", "Z=0", "--items-file", row.path};
            RunResult r = run(args);
            EXPECT_EQ(r.err, "error: " + row.named + ": expected KEY=VALUE\n") << describe(args);
            EXPECT_EQ(r.exit_code, 1) << describe(args);
            EXPECT_EQ(r.out, "") << describe(args);
            // Already implied by the equality above, but stated on its own so that a later change
            // of the wording cannot loosen the rule that the value stays out of the error.
            EXPECT_EQ(r.err.find(secret), std::string::npos) << describe(args);
        }
    }
    EXPECT_TRUE(sim.requests().empty());
}

// ---------------------------------------------------------------- inputs and their order

TEST_F(SecretChanges, WithoutAConsoleEachErrorComesWhereItsCommandAsks) {
    // Builds the message for a confirmation that cannot be asked for: `confirm("secrets rotate")`
    // gives "secrets rotate requires confirmation: rerun with --yes".
    auto confirm = [](const std::string& phrase) { return phrase + " requires confirmation: rerun with --yes"; };
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // Most rows lack more than one input, and the error shows which is checked first. Rotate goes
    // app, key, confirmation: without an app it reports the app, with an app the key, and with
    // both the confirmation. Bulk-delete goes app, confirmation, keys. Policy delete goes
    // confirmation, app, key, which is why `--yes` has to be given before its other two errors can
    // appear.
    const std::vector<Row> rows = {
        {{"secrets", "bulk-upsert", "--item", "A=1"}, kNoApp},
        // The keys come after the confirmation: neither a missing file nor no key at all is noticed.
        {{"secrets", "bulk-delete", "K1"}, kNoApp},
        {{"secrets", "bulk-delete", "--app-id", "shop"}, confirm("secrets bulk-delete")},
        {{"secrets", "bulk-delete", "--app-id", "shop", "--keys-file", "missing.txt"}, confirm("secrets bulk-delete")},
        // The key comes before the confirmation.
        {{"secrets", "rotate", "--secret-key", "A"}, kNoApp},
        {{"secrets", "rotate", "--app-id", "shop"}, kNoKey},
        {{"secrets", "rotate", "--app-id", "shop", "--secret-key", " \t "}, kNoKey},
        {{"secrets", "rotate", "--app-id", "shop", "--secret-key", "A"}, confirm("secrets rotate")},
        {{"secrets", "purge-deleted"}, kNoApp},
        {{"secrets", "purge-deleted", "--app-id", "shop"}, confirm("secrets purge-deleted")},
        {{"secrets", "policy", "list"}, kNoApp},
        {{"secrets", "policy", "upsert", "--secret-key", "A"}, kNoApp},
        {{"secrets", "policy", "upsert", "--app-id", "shop", "--secret-key", ""}, kNoKey},
        // policy delete confirms before anything else.
        {{"secrets", "policy", "delete"}, confirm("secrets policy delete")},
        {{"secrets", "policy", "delete", "--app-id", "shop"}, confirm("secrets policy delete")},
        {{"--yes", "secrets", "policy", "delete"}, kNoApp},
        {{"--yes", "secrets", "policy", "delete", "--app-id", "shop"}, kNoKey},
        {{"secrets", "audit-query", "--limit", "5"}, kNoApp},
        // A blank own --app-id hides the global --app.
        {{"--app", "shop", "secrets", "audit-query", "--app-id", ""}, kNoApp},
    };
    for (const auto& row : rows) {
        RunResult r = run(row.args);
        EXPECT_EQ(r.err, "error: " + row.err + "\n") << describe(row.args);
        // Missing input or confirmation ends with 2, unlike the file problems and the refused
        // permission, which end with 1.
        EXPECT_EQ(r.exit_code, 2) << describe(row.args);
        EXPECT_EQ(r.out, "") << describe(row.args);
    }
    EXPECT_TRUE(sim.requests().empty());

    // bulk-upsert never asks, with or without --yes; the global --app serves every command.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--app", "shop", "secrets", "bulk-upsert", "--item", "A=1"},
          std::vector<std::string>{"--app", "shop", "--yes", "secrets", "bulk-upsert", "--item", "A=1"}}) {
        // Each run must account for exactly one request, so the record starts empty.
        sim.clear_requests();
        RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        EXPECT_EQ(r.err, kNotice) << describe(args);
        // An ASSERT, because the next line reads the first request and must not run on an empty
        // record.
        ASSERT_EQ(sim.requests().size(), 1u) << describe(args);
        EXPECT_EQ(sim.requests()[0].target, "/v1/secrets/bulk/upsert");
    }
}

// Walks through a policy deletion on a console, where missing inputs are asked for instead of
// refused. The order is the same as without a console: confirmation, app, key.
TEST_F(SecretChanges, PolicyDeleteAsksForThePhraseThenTheAppThenTheKey) {
    const std::string phrase = "Type `secrets policy delete` to confirm this destructive operation";
    const std::string key_prompt = "Secret key  (policy key to delete):";
    {
        // Scripted before the program starts, since from then on it runs alongside the test and
        // could post before a later script is in place.
        sim.script("POST", "/v1/secrets/policy/delete", json_answer(200, R"({"status":"deleted"})"));
        auto s = start({"secrets", "policy", "delete"});
        ASSERT_TRUE(s->wait_for(phrase)) << s->plain_output();
        // While the program waits for the phrase it cannot print further prompts, so the absence
        // of the app prompt at this point proves the order. The key prompt is checked the same way
        // below.
        EXPECT_EQ(s->plain_output().find(kAppPrompt), std::string::npos);
        // The carriage return is what the Enter key sends on a terminal.
        s->send("secrets policy delete\r");
        ASSERT_TRUE(s->wait_for(kAppPrompt)) << s->plain_output();
        EXPECT_EQ(s->plain_output().find(key_prompt), std::string::npos);
        // Typed with blanks on both sides; the body expected below has `shop` and `DB_URL`, so
        // answers to these prompts are trimmed.
        s->send(" shop \r");
        ASSERT_TRUE(s->wait_for(key_prompt)) << s->plain_output();
        s->send(" DB_URL \r");
        EXPECT_EQ(s->wait_exit(), 0) << s->plain_output();
        EXPECT_NE(s->plain_output().find("app_id: shop\nstatus: deleted\n"), std::string::npos) << s->plain_output();
        EXPECT_EQ(s->plain_output().find("Secrets updated"), std::string::npos);
        expect_sent(
            {{"POST", "/v1/secrets/policy/delete", R"({"app_id":"shop","secret_key":"DB_URL","tenant_id":null})"}},
            "console");
    }
    {
        // A wrong phrase ends it before the app is asked for.
        sim.clear_requests();
        auto s = start({"secrets", "policy", "delete"});
        ASSERT_TRUE(s->wait_for(phrase)) << s->plain_output();
        // Close to the phrase but not equal to it. A mismatch is not asked again: the program ends
        // with 1 and sends nothing.
        s->send("secrets delete\r");
        ASSERT_TRUE(s->wait_for("error: confirmation mismatch: expected `secrets policy delete`; operation cancelled"))
            << s->plain_output();
        EXPECT_EQ(s->wait_exit(), 1);
        EXPECT_EQ(s->plain_output().find(kAppPrompt), std::string::npos);
        EXPECT_TRUE(sim.requests().empty());
    }
}

TEST_F(SecretChanges, PromptsOnAConsole) {
    struct Row {
        std::vector<std::string> args;
        // Played in order: the test waits for each prompt before it sends the answer, so a prompt
        // that comes out of turn is never answered correctly and the row fails.
        std::vector<std::pair<std::string, std::string>> dialogue;  // prompt, then the answer
        SentRequest sent;
    };
    const std::string rotate_key = "Secret key  (identifier of the secret to rotate):";
    const std::vector<Row> rows = {
        // A blank --secret-key counts as missing; the key comes before the phrase.
        {{"secrets", "rotate", "--app-id", "shop", "--secret-key", " "},
         {{rotate_key, " DB_URL "}, {"Type `secrets rotate` to confirm", "secrets rotate"}},
         {"POST", "/v1/secrets/rotate", R"({"app_id":"shop","reason":null,"secret_key":"DB_URL","tenant_id":null})"}},
        {{"secrets", "policy", "upsert", "--app-id", "shop"},
         {{"Secret key  (policy target key):", "A"}},
         {"POST", "/v1/secrets/policy/upsert",
          R"({"app_id":"shop","max_versions":null,"rotation_interval_days":null,"secret_key":"A","tenant_id":null})"}},
        // The keys file is read once the operator has agreed.
        {{"secrets", "bulk-delete", "--app-id", "shop", "--keys-file", "keys.txt"},
         {{"Type `secrets bulk-delete` to confirm", "secrets bulk-delete"}},
         {"POST", "/v1/secrets/bulk/delete", R"({"app_id":"shop","secret_keys":["LATE"]})"}},
        // No phrase before the app of a command that has none.
        {{"secrets", "bulk-upsert", "--item", "A=1"},
         {{kAppPrompt, "shop"}},
         {"POST", "/v1/secrets/bulk/upsert",
          R"({"app_id":"shop","items":[{"secret_key":"A","secret_value":"1"}],"tenant_id":null})"}},
    };
    for (const auto& row : rows) {
        sim.clear_requests();
        // The keys file must not exist when the command starts. If bulk-delete read it before the
        // confirmation, it would fail on the missing file instead of asking for the phrase.
        std::filesystem::remove(workdir.path() / "keys.txt");
        // An empty object is enough, as only the exit code and the request are checked here.
        sim.script("POST", row.sent.target, json_answer(200, "{}"));
        auto s = start(row.args);
        for (const auto& [prompt, answer] : row.dialogue) {
            ASSERT_TRUE(s->wait_for(prompt)) << describe(row.args) << s->plain_output();
            // Written after the prompt has appeared and before the answer is sent; the other way
            // round, the program could look for the file before it is there. The body with `LATE`
            // then proves that it was read after the agreement. Other rows get the file too, but
            // do not name it.
            file("keys.txt", "LATE\n");
            s->send(answer + "\r");
        }
        EXPECT_EQ(s->wait_exit(), 0) << describe(row.args) << s->plain_output();
        expect_sent({row.sent}, describe(row.args));
    }
}

// ---------------------------------------------------------------- the stand-in's record

TEST_F(SecretChanges, TheStandInKeepsEveryOperationAndNoValue) {
    // One distinct value for each way in: `set`, the items file and `--item`. A failed search at
    // the end then shows which way leaked.
    const std::string old_value = "0ld-V4lue-9";
    const std::string file_value = "f1le-V4lue-7";
    const std::string item_value = "1tem-V4lue-3";
    const auto trace = sandbox.home() / "trace.jsonl";
    // Turns on debug output and the trace file, the places where a request body could most easily
    // slip out, and adds `--yes` so that no command stops to ask.
    auto traced = [&](std::vector<std::string> args) {
        return with_more({"--debug", "--trace-dump-file", trace.string(), "--yes"}, args);
    };
    // Output of the traced runs, kept for the search for values at the end.
    std::vector<RunResult> runs;
    // Runs with tracing and keeps the result; the setup that handles the three values goes through
    // here so that its output is searched.
    auto ok = [&](const std::vector<std::string>& args) {
        RunResult r = run(traced(args));
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        runs.push_back(r);
        return r;
    };
    // For reading state back: no tracing, and the result is not kept in `runs`. Empty output
    // becomes an empty value, since an empty text is not valid JSON and could not be parsed.
    auto json = [&](const std::vector<std::string>& args) {
        RunResult r = run(with_more({"--yes", "--output", "jsonl"}, args));
        EXPECT_EQ(r.exit_code, 0) << describe(args) << r.err;
        return r.out.empty() ? cli::JsonValue() : cli::JsonValue::parse(r.out);
    };
    const std::string items = file("items.env", "# values\nB=" + file_value + "\nC=" + file_value + "\n");

    ok({"secrets", "set", "--app-id", "shop", "A=" + old_value});
    // D comes from the option and B and C from the file; the audit event further down must list
    // them in that order and carry the tenant.
    ok({"secrets", "bulk-upsert", "--app-id", "shop", "--item", "D=" + item_value, "--items-file", items, "--tenant-id",
        "t1"});
    RunResult rotated = ok({"secrets", "rotate", "--app-id", "shop", "--secret-key", "A", "--reason", "leaked"});
    // The time changes from run to run, so the comparison stops in front of it and the rows after
    // it are searched for separately.
    EXPECT_EQ(rotated.out.rfind("app_id: shop\nstatus: rotated\nupdated_at: ", 0), 0u) << rotated.out;
    EXPECT_NE(rotated.out.find("\nkey_version: 2\nsecret_key: A\n"), std::string::npos) << rotated.out;
    // GONE never existed, yet the bulk delete succeeds. It leaves no tombstone either: the purge
    // below counts 2, for C and D.
    ok({"secrets", "bulk-delete", "--app-id", "shop", "C", "D", "GONE"});
    ok({"secrets", "policy", "upsert", "--app-id", "shop", "--secret-key", "A", "--max-versions", "3"});
    // Added only to be deleted by the next command, so that the policy listing must come back with
    // A alone.
    ok({"secrets", "policy", "upsert", "--app-id", "shop", "--secret-key", "B", "--rotation-interval-days", "0"});
    ok({"secrets", "policy", "delete", "--app-id", "shop", "--secret-key", "B"});

    // The rotation made a value of its own, and the listing goes on without C and D.
    EXPECT_NE(json({"secrets", "reveal", "--app-id", "shop", "--secret-key", "A"})["secret_value"], old_value);
    cli::JsonValue listed = json({"secrets", "list", "--app-id", "shop"});
    // The listing is a bare array, whereas the policy listing further down wraps its entries in
    // `items`. Asserted first, because both elements are read next.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["secret_key"], "A");
    EXPECT_EQ(listed[0]["key_version"], 2);
    EXPECT_EQ(listed[1]["secret_key"], "B");

    cli::JsonValue policies = json({"secrets", "policy", "list", "--app-id", "shop"});
    EXPECT_EQ(policies["items"].size(), 1u) << policies.dump();
    EXPECT_EQ(policies["items"][0]["secret_key"], "A");
    EXPECT_EQ(policies["items"][0]["max_versions"], 3);
    // The interval was never given for A, so it is stored as null and not as 0, which is a value
    // of its own.
    EXPECT_TRUE(policies["items"][0]["rotation_interval_days"].is_null());

    // Tombstones go with a purge; a `before` that sorts before every time keeps them.
    cli::JsonValue kept = json({"secrets", "purge-deleted", "--app-id", "shop", "--before", "1970"});
    EXPECT_EQ(kept["purged_count"], 0) << kept.dump();
    // The cutoff is compared as text, not parsed as a date. "last week" begins with a letter,
    // which sorts after the digits a time begins with, so every tombstone counts as older.
    cli::JsonValue purged = json({"secrets", "purge-deleted", "--app-id", "shop", "--before", "last week"});
    EXPECT_EQ(purged["purged_count"], 2) << purged.dump();
    // A purged key starts again from its first version.
    EXPECT_EQ(json({"secrets", "set", "--app-id", "shop", "C=c"})["key_version"], 1);

    // The audit trail: newest first, each operation with its keys, filters and pages.
    RunResult table = ok({"secrets", "audit-query", "--app-id", "shop", "--limit", "500"});
    cli::JsonValue all = json({"secrets", "audit-query", "--app-id", "shop", "--limit", "500"});
    std::vector<std::string> actions;
    for (const auto& event : all["events"]) {
        actions.push_back(event["action"]);
        EXPECT_EQ(event["actor_id"], platform_sim::kDemoUserId);
        EXPECT_EQ(event["app_id"], "shop");
    }
    // Read from the end, this is the order of the commands above, from the first `set` to the
    // `set` of C after the purge. Reads such as `reveal`, `list` and `policy_list` are recorded,
    // but audit queries are not: the table query ran just before this one and does not appear. A
    // command added above needs its entry here.
    const std::vector<std::string> expected = {
        "set",           "purge_deleted", "purge_deleted", "policy_list", "list",        "reveal", "policy_delete",
        "policy_upsert", "policy_upsert", "bulk_delete",   "rotate",      "bulk_upsert", "set"};
    EXPECT_EQ(actions, expected) << all.dump();
    EXPECT_EQ(table.out.rfind("app_id: shop\nevents_count: " + std::to_string(expected.size()) + "\n", 0), 0u)
        << table.out;

    cli::JsonValue bulk = json({"secrets", "audit-query", "--app-id", "shop", "--action", "bulk_upsert"});
    ASSERT_EQ(bulk["events"].size(), 1u) << bulk.dump();
    EXPECT_EQ(bulk["events"][0]["secret_keys"], cli::JsonValue::array({"D", "B", "C"}));
    EXPECT_EQ(bulk["events"][0]["tenant_id"], "t1");
    EXPECT_EQ(bulk["events"][0]["outcome"], "success");
    // Offset 1 skips the newest event, the `set` of C, so a page of two holds exactly the two
    // purges.
    cli::JsonValue page = json({"secrets", "audit-query", "--app-id", "shop", "--limit", "2", "--offset", "1"});
    ASSERT_EQ(page["events"].size(), 2u);
    EXPECT_EQ(page["events"][0]["action"], "purge_deleted");
    EXPECT_EQ(page["events"][1]["action"], "purge_deleted");
    EXPECT_TRUE(json({"secrets", "audit-query", "--app-id", "other"})["events"].empty());
    // "9999" sorts after every recorded time, so a trail starting there is empty.
    EXPECT_TRUE(json({"secrets", "audit-query", "--app-id", "shop", "--from", "9999"})["events"].empty());

    // A failed operation is kept as one.
    RunResult gone = run({"--yes", "secrets", "rotate", "--app-id", "shop", "--secret-key", "GONE"});
    EXPECT_EQ(gone.exit_code, 12) << gone.err;
    cli::JsonValue failures = json({"secrets", "audit-query", "--app-id", "shop", "--outcome", "failure"});
    // Exactly one failure in the whole trail, so the bulk delete that named GONE was recorded as a
    // success.
    ASSERT_EQ(failures["events"].size(), 1u) << failures.dump();
    EXPECT_EQ(failures["events"][0]["action"], "rotate");
    EXPECT_EQ(failures["events"][0]["secret_keys"], cli::JsonValue::array({"GONE"}));

    // No value in any event, trace record or table line; the stand-in did receive them.
    std::string bodies;
    // The record was never cleared in this test, so it holds every request. Finding the values
    // here gives the searches below their meaning: the values were really sent and are missing
    // elsewhere because they were kept out.
    for (const auto& request : sim.requests()) bodies += request.body;
    const std::string trace_text = read_file(trace);
    // Guards against an empty trace file, in which no value could be found either.
    EXPECT_NE(trace_text.find("/v1/secrets/rotate"), std::string::npos);
    for (const std::string& value : {old_value, file_value, item_value}) {
        EXPECT_NE(bodies.find(value), std::string::npos) << value;
        // `all` was fetched before the failed rotation, so this search covers the 13 events listed
        // above.
        EXPECT_EQ(all.dump().find(value), std::string::npos) << value;
        EXPECT_EQ(trace_text.find(value), std::string::npos) << value;
        for (const auto& r : runs) {
            EXPECT_EQ(r.out.find(value), std::string::npos) << value << r.out;
            // Stderr counts as much as stdout, because the kept runs had `--debug` switched on.
            EXPECT_EQ(r.err.find(value), std::string::npos) << value;
        }
    }
    // Nor the value the rotation made.
    sim.world().with([&](platform_sim::WorldState& s) {
        const std::string made = s.secrets.at("shop").at("A").versions.back().value;
        EXPECT_EQ(all.dump().find(made), std::string::npos);
        EXPECT_EQ(rotated.out.find(made), std::string::npos);
        return 0;
    });
}
