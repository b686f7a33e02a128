// The `secrets` command tree: what the parser accepts and refuses, and the
// records read from a parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.hpp"
#include "parser.hpp"

namespace {

namespace secrets = cli::commands::secrets;

// Words start at the command group, without a program name. The definition is built anew for each
// call, so one parse leaves nothing behind for the next.
cli::parser::Outcome parse(const std::vector<std::string>& args) {
    return cli::parser::parse(cli::CliArgs::command_definition(), args, "olvy 0.1.0", {});
}

// Brackets make empty and blank-padded words visible in a failure message: " a " shows as "[ a ]
// ".
std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "] ";
    return out;
}

// Goes the whole way from words to record: parse, then from_matches, then the variant member for
// this group. The checks are EXPECT because ASSERT can only be used in a function returning void,
// so each failure is followed by a return of an empty command instead.
secrets::SecretsCommand read(const std::vector<std::string>& args) {
    auto parsed = parse(args);
    EXPECT_TRUE(parsed.matches) << describe(args) << parsed.err;
    // EXPECT records the failure but goes on, and the next line dereferences matches, so a refused
    // parse has to leave here.
    if (!parsed.matches) return {};
    auto read_args = cli::CliArgs::from_matches(*parsed.matches);
    EXPECT_TRUE(read_args) << describe(args);
    if (!read_args) return {};
    EXPECT_EQ(read_args->command.id, cli::GroupId::Secrets);
    // If the record belonged to another group, std::get would throw, and the test would fail there
    // with an exception.
    return std::get<secrets::SecretsCommand>(read_args->command.record);
}

// Picks one subcommand's record out of the variant by its type. T must be default constructible,
// since an empty T stands in when the variant holds something else.
template <class T>
T read_as(const std::vector<std::string>& args) {
    // The command is kept in a local because get_if points into it; the record is copied out
    // before the local goes.
    secrets::SecretsCommand command = read(args);
    const T* sub = std::get_if<T>(&command.subcommand);
    EXPECT_NE(sub, nullptr) << describe(args);
    return sub ? *sub : T{};
}

TEST(SecretsTree, RecordsHoldTheValuesAsTyped) {
    // After "--" a word with a leading dash is a plain value, so "-B=2" is taken as a pair. The
    // lone "=" stays a word of its own at this stage; normalize_set_args is what joins it to its
    // neighbours.
    auto set = read_as<secrets::Set>({"secrets", "set", "--app-id", " a ", "A", "=", "1", "--", "-B=2"});
    EXPECT_EQ(set.app_id, " a ");
    EXPECT_EQ(set.pairs, (std::vector<std::string>{"A", "=", "1", "-B=2"}));

    // An option that was not given reads as nullopt, which differs from the empty text given to
    // --tenant-id below.
    auto list = read_as<secrets::List>({"secrets", "list"});
    EXPECT_EQ(list.app_id, std::nullopt);

    auto reveal = read_as<secrets::Reveal>({"secrets", "reveal", "--tenant-id", "", "--secret-key", " K "});
    EXPECT_EQ(reveal.tenant_id, "");
    EXPECT_EQ(reveal.secret_key, " K ");

    // The lowest signed 64-bit value is attached with "=" because it begins with a dash; as a
    // separate word, "-1" is refused in UsageErrors.
    auto rollback = read_as<secrets::Rollback>({"secrets", "rollback", "--target-version=-9223372036854775808"});
    EXPECT_EQ(rollback.target_version, INT64_MIN);
    EXPECT_EQ(read_as<secrets::Rollback>({"secrets", "rollback", "--target-version", "+7"}).target_version, 7);
    EXPECT_EQ(read_as<secrets::Rollback>({"secrets", "rollback"}).target_version, std::nullopt);

    // The --item values become pairs during the parse. " B = 'x, y' ," loses its last comma, then
    // the outer blanks, then splits at "=" and loses its quotes, which leaves B and "x, y". The
    // file is only named: nothing here creates f.env.
    auto upsert = read_as<secrets::BulkUpsert>(
        {"secrets", "bulk-upsert", "--item", "A=1", "--item", " B = 'x, y' ,", "--items-file", "f.env"});
    EXPECT_EQ(upsert.items, (std::vector<secrets::SecretPair>{{"A", "1"}, {"B", "x, y"}}));
    EXPECT_EQ(upsert.items_file, "f.env");
    EXPECT_EQ(upsert.tenant_id, std::nullopt);

    // The positional keys are gathered in order from both sides of the option between them.
    auto bulk_delete = read_as<secrets::BulkDelete>({"secrets", "bulk-delete", "K1", "--keys-file", "k.txt", "K2"});
    EXPECT_EQ(bulk_delete.secret_keys, (std::vector<std::string>{"K1", "K2"}));
    EXPECT_EQ(bulk_delete.keys_file, "k.txt");
    // No keys at all still parses, since they may come from a file; resolve_bulk_delete_keys
    // refuses the command when neither source gives one.
    EXPECT_TRUE(read_as<secrets::BulkDelete>({"secrets", "bulk-delete"}).secret_keys.empty());

    // The numbers sit at the ends of the unsigned 64-bit range, and a limit of 0 stays a given
    // value, unlike nullopt. The dates are kept as text, so "yesterday" passes the parser.
    auto audit = read_as<secrets::AuditQuery>({"secrets", "audit-query", "--limit", "0", "--offset",
                                               "18446744073709551615", "--from", "2024-01-01", "--to", "yesterday"});
    EXPECT_EQ(audit.limit, 0u);
    EXPECT_EQ(audit.offset, UINT64_MAX);
    EXPECT_EQ(audit.from, "2024-01-01");
    EXPECT_EQ(audit.to, "yesterday");
    EXPECT_EQ(audit.actor_id, std::nullopt);

    auto rotate = read_as<secrets::Rotate>({"secrets", "rotate", "--secret-key", "DB", "--reason", "leak"});
    EXPECT_EQ(rotate.reason, "leak");
    auto purge = read_as<secrets::PurgeDeleted>({"secrets", "purge-deleted", "--before", "last week"});
    EXPECT_EQ(purge.before, "last week");

    // The policy group nests a command of its own, so its record is reached through a second
    // variant. 4294967295 is the largest value of an unsigned 32-bit number.
    auto policy =
        read_as<secrets::Policy>({"secrets", "policy", "upsert", "--secret-key", "K", "--max-versions", "4294967295"});
    const auto* policy_upsert = std::get_if<secrets::policy::Upsert>(&policy.command.subcommand);
    // ASSERT stops the test here, because the lines below dereference the pointer.
    ASSERT_NE(policy_upsert, nullptr);
    EXPECT_EQ(policy_upsert->max_versions, 4294967295u);
    EXPECT_EQ(policy_upsert->rotation_interval_days, std::nullopt);
    auto policy_delete = read_as<secrets::Policy>({"secrets", "policy", "delete", "--tenant-id", "t1"});
    EXPECT_TRUE(std::holds_alternative<secrets::policy::Delete>(policy_delete.command.subcommand));
}

// Each row is the least its subcommand parses with: set needs a pair and policy needs a
// subcommand, while the others stand alone. For policy the name is that of the group, not of the
// "list" inside it.
TEST(SecretsTree, SubcommandNames) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"secrets", "list"}, "list"},
        {{"secrets", "set", "A=1"}, "set"},
        {{"secrets", "unset"}, "unset"},
        {{"secrets", "reveal"}, "reveal"},
        {{"secrets", "history"}, "history"},
        {{"secrets", "rollback"}, "rollback"},
        {{"secrets", "bulk-upsert"}, "bulk-upsert"},
        {{"secrets", "bulk-delete"}, "bulk-delete"},
        {{"secrets", "policy", "list"}, "policy"},
        {{"secrets", "audit-query"}, "audit-query"},
        {{"secrets", "rotate"}, "rotate"},
        {{"secrets", "purge-deleted"}, "purge-deleted"},
    };
    for (const auto& [args, name] : rows) EXPECT_EQ(read(args).subcommand_name(), name) << describe(args);
}

// Covers names that are shortened or in the wrong case, options a subcommand does not have,
// repeated options, missing values, and values of the wrong form, range or encoding.
TEST(SecretsTree, UsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::string first_line;  // empty: only the exit code is checked
    };
    // The large numbers are each one past their limit: 9223372036854775808 for signed 64 bits,
    // 4294967296 for unsigned 32 and 18446744073709551616 for unsigned 64. In the encoding rows
    // the bad byte is echoed as EF BF BD, the UTF-8 form of U+FFFD, so the message itself stays
    // valid text.
    const std::vector<Row> rows = {
        {{"secrets", "rev"}, ""},
        {{"secrets", "Reveal"}, ""},
        {{"secrets", "--output", "json"}, "error: a subcommand is required but one was not provided"},
        {{"secrets", "policy", "--output", "json"}, "error: a subcommand is required but one was not provided"},
        {{"secrets", "list", "--tenant-id", "t"}, "error: The following arguments were not expected: --tenant-id t"},
        {{"secrets", "set", "--tenant-id", "t", "A=1"}, ""},
        {{"secrets", "unset", "--tenant-id", "t"}, ""},
        {{"secrets", "bulk-delete", "--tenant-id", "t"}, ""},
        {{"secrets", "audit-query", "--tenant-id", "t"}, ""},
        {{"secrets", "set"}, "error: the required argument '<PAIRS>' was not provided"},
        {{"secrets", "set", "-A=1"}, ""},
        {{"secrets", "list", "--app", "x"},
         "error: unexpected argument '--app' found (global options go before the command group)"},
        {{"secrets", "reveal", "--secret-key", "a", "--secret-key", "b"},
         "error: the argument '--secret-key <SECRET_KEY>' cannot be used multiple times"},
        {{"secrets", "rollback", "--target-version", "-1"}, ""},
        {{"secrets", "rollback", "--target-version", "1.5"},
         "error: --target-version: invalid value '1.5' (expected a signed 64-bit integer)"},
        {{"secrets", "rollback", "--target-version", "9223372036854775808"}, ""},
        {{"secrets", "policy", "upsert", "--max-versions", "4294967296"},
         "error: --max-versions: invalid value '4294967296' (expected an integer from 0 to 4294967295)"},
        {{"secrets", "policy", "upsert", "--rotation-interval-days", "-1"}, ""},
        {{"secrets", "policy", "upsert", "app_01", "DATABASE_URL"}, ""},
        {{"secrets", "audit-query", "--limit=-1"}, ""},
        {{"secrets", "audit-query", "--offset", "18446744073709551616"}, ""},
        {{"secrets", "bulk-upsert", "--item", "abc,"},
         "error: --item: invalid value 'abc,' (expected KEY=VALUE, got: \"abc\")"},
        {{"secrets", "bulk-upsert", "--item", "A=1", "--item", " =1"},
         "error: --item: invalid value ' =1' (secret key must not be empty)"},
        {{"secrets", "list", "--app-id", "caf\xE9"},
         "error: --app-id: invalid value 'caf\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"secrets", "set", "A=\xFF"}, "error: PAIRS: invalid value 'A=\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"secrets", "bulk-upsert", "--item", "A=\xC3"},
         "error: --item: invalid value 'A=\xEF\xBF\xBD' (the value is not valid UTF-8)"},
        {{"secrets", "bulk-delete", "K\xFF"}, ""},
        {{"secrets", "bulk-upsert", "--items-file", "\xFF.env"}, ""},
    };
    for (const auto& row : rows) {
        auto r = parse(row.args);
        EXPECT_FALSE(r.matches) << describe(row.args);
        EXPECT_EQ(r.exit_code, 2) << describe(row.args);
        // Usage errors go to the error text alone, so a script reading standard output gets
        // nothing from a refused command.
        EXPECT_EQ(r.out, "") << describe(row.args);
        // A row with a first line fixes the whole error text, closing hint included. For the
        // others rfind from position 0 can match only at the very start, so the text has to begin
        // with "error: ".
        if (!row.first_line.empty())
            EXPECT_EQ(r.err, row.first_line + "\n\nFor more information, try '--help'.\n") << describe(row.args);
        else
            EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << describe(row.args) << r.err;
    }
}

// bulk-upsert, bulk-delete, policy, audit-query and purge-deleted all parse but must not appear in
// the group's list.
TEST(SecretsTree, HelpListsTheVisibleSubcommandsOnly) {
    auto bare = parse({"secrets"});
    // A group without a subcommand shows its help as an error, with code 2 and nothing in out,
    // whereas help that was asked for ends with code 0 and goes to out.
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Usage: olvy secrets [OPTIONS] <COMMAND>\n"), std::string::npos) << bare.err;
    // The match runs from the heading to the blank line after rotate, so an extra row anywhere in
    // the list would break it. Descriptions line up two blanks after the longest name, here
    // "rollback".
    EXPECT_NE(bare.err.find("Commands:\n"
                            "  list      List secrets for an app\n"
                            "  set       Set one or more secrets\n"
                            "  unset     Delete a secret\n"
                            "  reveal    Reveal secret value (privileged)\n"
                            "  history   Show secret version history\n"
                            "  rollback  Rollback secret to a previous version\n"
                            "  rotate    Rotate a secret value\n\n"),
              std::string::npos)
        << bare.err;

    // The global option stands before the group, where it is accepted. Though policy is absent
    // from the list above, it shows its own commands when called bare.
    auto policy = parse({"--output", "json", "secrets", "policy"});
    EXPECT_EQ(policy.exit_code, 2);
    EXPECT_NE(policy.err.find("Commands:\n"
                              "  list    List secret policies\n"
                              "  upsert  Create or update a secret policy\n"
                              "  delete  Delete a secret policy\n"),
              std::string::npos)
        << policy.err;

    // A hidden subcommand has its own help, like a listed one.
    auto audit = parse({"secrets", "audit-query", "--help"});
    EXPECT_EQ(audit.exit_code, 0);
    EXPECT_NE(audit.out.find("Query secrets audit events\n"), std::string::npos);
    EXPECT_NE(audit.out.find("--limit <LIMIT>"), std::string::npos);
    auto upsert = parse({"secrets", "bulk-upsert", "-h"});
    EXPECT_NE(upsert.out.find("--item <ITEMS>"), std::string::npos) << upsert.out;
    auto set = parse({"secrets", "set", "-h"});
    // PAIRS has no square brackets because at least one is required, and the dots show that it
    // repeats.
    EXPECT_NE(set.out.find("Usage: olvy secrets set [OPTIONS] <PAIRS>...\n"), std::string::npos) << set.out;
}

}  // namespace
