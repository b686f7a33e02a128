// The studio tree: what parses into which record, and every usage error.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "parser.hpp"

namespace studio = cli::commands::studio;

namespace {

// Runs the real command definition over the arguments, given without a program name, and returns
// the parser's outcome: matches on success, otherwise the exit code and the text for output or
// error. No command is executed, so usage errors and help can be checked here directly, while
// record goes on to turn matches into typed values.
cli::parser::Outcome parse(std::vector<std::string> args) {
    return cli::parser::parse(cli::CliArgs::command_definition(), args, "olvy 0.1.0", {});
}

// Takes arguments through both stages, parsing and from_matches, and returns the studio record.
// The arguments must name the studio group, because std::get throws when the variant holds another
// record.
studio::StudioCommand record(std::vector<std::string> args) {
    auto r = parse(std::move(args));
    EXPECT_TRUE(r.matches) << r.err;
    // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used where a value is
    // returned. Without this line, empty matches would be dereferenced below.
    if (!r.matches) return {};
    auto read = cli::CliArgs::from_matches(*r.matches);
    EXPECT_TRUE(read) << read.error().chain();
    return std::get<studio::StudioCommand>(read.value().command.record);
}

}  // namespace

TEST(StudioTree, UsageErrorsExitTwo) {
    // Numbers fail one past their type: 65536 for a 16-bit port, 18446744073709551616 for the
    // 64-bit lifetime. Options and switches may not be repeated, even with the same value.
    // `run-ui` needs all of host, port and folder, and an empty folder is refused even when a good
    // one follows.
    const std::vector<std::vector<std::string>> rows = {
        {"studio"},
        {"studio", "nope"},
        {"studio", "up", "--ui-port", "65536"},
        {"studio", "up", "--server-port", "-1"},
        {"studio", "up", "--agent-port", "x"},
        {"studio", "up", "--token-ttl", "-1"},
        {"studio", "up", "--token-ttl", "18446744073709551616"},
        {"studio", "up", "--host"},
        {"studio", "up", "--host", "a", "--host", "a"},
        {"studio", "up", "--no-open-browser", "--no-open-browser"},
        {"studio", "up", "--allow-secrets-read", "--allow-secrets-read"},
        {"studio", "up", "--host", "\xff"},
        {"studio", "up", "--ui", "1"},
        {"studio", "down", "--host", "127.0.0.1"},
        {"studio", "status", "extra"},
        {"studio", "run-ui", "--host", "127.0.0.1", "--port", "43117"},
        {"studio", "run-ui", "--host", "127.0.0.1", "--ui-dir", "d"},
        {"studio", "run-ui", "--port", "1", "--ui-dir", "d"},
        {"studio", "run-ui", "--host", "127.0.0.1", "--port", "1", "--ui-dir", ""},
        {"studio", "run-ui", "--host", "127.0.0.1", "--port", "1", "--ui-dir=", "--ui-dir", "d"},
        {"studio", "run-ui", "--host", "127.0.0.1", "--port", "1", "--ui-dir", "d", "--ui-dir", "d"},
    };
    for (const auto& argv : rows) {
        // Joined just for the failure message, to show which row broke.
        std::string line;
        for (const auto& a : argv) line += a + " ";
        auto r = parse(argv);
        EXPECT_FALSE(r.matches) << line;
        EXPECT_EQ(r.exit_code, 2) << line;
    }
    // The group alone shows its help as the error.
    EXPECT_NE(parse({"studio"}).err.find("Local Olvy Studio lifecycle commands"), std::string::npos);
}

// The record holds what was typed. Defaults, trimming and the localhost rule belong to later
// steps, so an absent option must stay distinguishable from a given one.
TEST(StudioTree, RecordsKeepAbsenceAndBytes) {
    auto bare = std::get<studio::StudioUpCommand>(record({"studio", "up"}).subcommand);
    // An optional tests true whenever it holds a value, even 0, so this proves absence and not
    // just zero.
    EXPECT_FALSE(bare.host || bare.ui_port || bare.server_port || bare.agent_port || bare.token_ttl);
    EXPECT_FALSE(bare.allow_secrets_read || bare.no_open_browser);

    auto full = std::get<studio::StudioUpCommand>(
        record({"studio", "up", "--ui-port", "0", "--server-port=65535", "--agent-port", "+7", "--token-ttl",
                "18446744073709551615", "--host", " LOCALHOST ", "--no-open-browser", "--allow-secrets-read"})
            .subcommand);
    // Port 0 is accepted by the parser and must not be mistaken for an absent option.
    EXPECT_EQ(full.ui_port, std::optional<std::uint16_t>(0));
    EXPECT_EQ(full.server_port, std::optional<std::uint16_t>(65535));
    // A leading plus sign is allowed: "+7" reads as 7.
    EXPECT_EQ(full.agent_port, std::optional<std::uint16_t>(7));
    EXPECT_EQ(full.token_ttl, std::optional<std::uint64_t>(18446744073709551615ull));
    // Blanks and capitals survive parsing; is_localhost_host ignores both when it compares.
    EXPECT_EQ(full.host, std::optional<std::string>(" LOCALHOST "));
    EXPECT_TRUE(full.no_open_browser && full.allow_secrets_read);

    auto ui = std::get<studio::StudioRunUiCommand>(
        record({"studio", "run-ui", "--host", "localhost", "--port", "0", "--ui-dir", "dist\xff/x"}).subcommand);
    EXPECT_EQ(ui.host, "localhost");
    EXPECT_EQ(ui.port, 0);
    // native() compares the raw bytes. The folder may contain bytes that are not UTF-8, whereas
    // the same byte in `--host` is a usage error.
    EXPECT_EQ(ui.ui_dir.native(), "dist\xff/x");

    EXPECT_EQ(record({"studio", "down"}).subcommand_name(), "down");
    EXPECT_EQ(record({"studio", "status", "--output", "json"}).subcommand_name(), "status");
}

TEST(StudioTree, HelpHidesTheUiHost) {
    auto help = parse({"studio", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The two leading spaces tie the match to an indented entry, so the word "up" inside a
    // sentence is less likely to satisfy it.
    for (const char* listed : {"up", "down", "status"}) EXPECT_NE(help.out.find(std::string("  ") + listed), std::string::npos) << listed;
    // `run-ui` parses like the others but is left out of the list, and the group itself is left
    // out of the top-level help.
    EXPECT_EQ(help.out.find("run-ui"), std::string::npos);
    EXPECT_EQ(parse({"--help"}).out.find("studio"), std::string::npos);
}

// Builds the matches by hand to reach errors that the parser would report first. The group starts
// with no subcommand, then gets an unknown one, then a known one lacking an argument.
TEST(StudioTree, ReaderNamesWhatTheParserMissed) {
    cli::decl::Matches group;
    group.name = "studio";
    EXPECT_EQ(studio::read(group).error().chain(), "a subcommand is required but one was not provided");
    group.sub = std::make_shared<cli::decl::Matches>();
    group.sub->name = "later";
    EXPECT_EQ(studio::read(group).error().chain(), "the subcommand 'later' wasn't recognized");
    group.sub->name = "run-ui";
    // Host and port are filled so that the folder is the one thing missing. The error names the
    // record's field, ui_dir, not the option.
    group.sub->values["--host"] = {"127.0.0.1"};
    group.sub->values["--port"] = {"1"};
    EXPECT_EQ(studio::read(group).error().chain(), "the following required argument was not provided: ui_dir");
}
