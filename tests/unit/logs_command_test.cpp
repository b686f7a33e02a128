// The logs record read from the command line, and the printing of the log
// stream: each line read for its two members without a document, decided
// exactly as a full parse decides, and what arrives together written
// together, stopping where the stream ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "client_error.hpp"
#include "commands/logs_stream.hpp"
#include "json.hpp"
#include "parser.hpp"
#include "sys/text.hpp"

namespace {

using cli::commands::logs::LogsCommand;

// Parses a whole command line and hands back the matches of its group, the part that the record's
// read and update_from take. A parse that fails is reported as a test failure and yields empty
// matches, so the missing value is not dereferenced.
cli::decl::Matches group_matches(const std::vector<std::string>& args) {
    auto parsed = cli::parser::parse(cli::CliArgs::command_definition(), args, "olvy 0.1.0", {});
    EXPECT_TRUE(parsed.matches) << parsed.err;
    return parsed.matches ? *parsed.matches->sub : cli::decl::Matches{};
}

}  // namespace

TEST(LogsCommandRecord, ReadFromTheCommandLine) {
    struct Row {
        std::vector<std::string> args;
        std::optional<std::string> app_id;
        // Three cases are kept apart: no value when --tail is absent, 0 when it is given bare, and
        // otherwise the number given.
        std::optional<std::uint32_t> tail;
    };
    // A bare --tail does not swallow the option after it, a value that begins with a dash is
    // accepted after an equals sign, and the largest 32-bit number still fits. An empty app id
    // counts as given, unlike an absent one.
    const std::vector<Row> rows = {
        {{"logs"}, std::nullopt, std::nullopt},
        {{"logs", "--app-id", " a b "}, " a b ", std::nullopt},
        {{"logs", "--app-id", ""}, "", std::nullopt},
        {{"logs", "--tail"}, std::nullopt, 0u},
        {{"logs", "--tail", "--app-id", "x"}, "x", 0u},
        {{"logs", "--tail=7", "--app-id=-x"}, "-x", 7u},
        {{"logs", "--tail", "4294967295"}, std::nullopt, 4294967295u},
    };
    for (const auto& row : rows) {
        auto parsed = cli::parser::parse(cli::CliArgs::command_definition(), row.args, "olvy 0.1.0", {});
        ASSERT_TRUE(parsed.matches) << parsed.err;
        auto args = cli::CliArgs::from_matches(*parsed.matches);
        ASSERT_TRUE(args);
        EXPECT_EQ(args->command.id, cli::GroupId::Logs);
        // The logs group has no subcommand, so its name reads as empty.
        EXPECT_EQ(args->command.subcommand_name(), "");
        const auto& record = std::get<LogsCommand>(args->command.record);
        EXPECT_EQ(record.app_id, row.app_id) << row.args.back();
        EXPECT_EQ(record.tail, row.tail) << row.args.back();
    }
}

TEST(LogsCommandRecord, UpdatingKeepsWhatWasNotGiven) {
    LogsCommand record = cli::commands::logs::read(group_matches({"logs", "--app-id", "first", "--tail", "3"})).value();
    // A bare --tail is still a given option, so it replaces 3 with 0, while the app id, absent
    // from this line, keeps its earlier value.
    record.update_from(group_matches({"logs", "--tail"}));
    EXPECT_EQ(record.app_id, "first");
    EXPECT_EQ(record.tail, 0u);
    record.update_from(group_matches({"logs", "--app-id", "second"}));
    EXPECT_EQ(record.app_id, "second");
    EXPECT_EQ(record.tail, 0u);
}

namespace {

using cli::OutputMode;
using cli::commands::logs::LineRecord;

// How every line used to be read: a whole document, then its members.
LineRecord full_parse_record(std::string_view line) {
    std::optional<cli::JsonValue> value = cli::client_error::parse_json_text(line);
    // A line that does not parse gives the default record: not terminal and without a message.
    if (!value) return {};
    // The type is tested before the value is read, so a string "true" or the number 1 does not end
    // the stream.
    const cli::JsonValue* terminal = cli::json::member(*value, "terminal");
    return LineRecord{terminal && terminal->is_boolean() && terminal->get<bool>(),
                      cli::json::string_member(*value, "msg")};
}

}  // namespace

TEST(LogsStreamLine, ReadingDecidesAsAFullParse) {
    struct Row {
        std::string line;
        LineRecord expected;
    };
    // The enclosing object counts as a level: 126 arrays inside it make 127 levels, which parse,
    // and 127 arrays make 128, which are refused. The two strings sit on either side of the
    // parser's depth limit.
    const std::string deep_ok = R"({"msg":"x","a":)" + std::string(126, '[') + std::string(126, ']') + "}";
    const std::string too_deep = R"({"msg":"x","a":)" + std::string(127, '[') + std::string(127, ']') + "}";
    const std::vector<Row> rows = {
        {R"({"msg":"done","terminal":true})", {true, "done"}},
        {R"({"level":"info","msg":"GET / 200","ts":"2024-01-01T00:00:00Z"})", {false, "GET / 200"}},
        // Invalid JSON is no record, however close it comes.
        {R"({"terminal":true,"msg":"gone")", {}},
        {R"({"terminal":true}x)", {}},
        {R"({"terminal":true,})", {}},
        {R"({"terminal":tru})", {}},
        {R"({"msg":"a" /* note */})", {}},
        {R"({"msg":"a"} {"terminal":true})", {}},
        {"{\"msg\":\"\xFF\"}", {}},
        {R"({"msg":"\ud800"})", {}},
        {R"({"msg":"a","n":1e999})", {}},
        {too_deep, {}},
        {deep_ok, {false, "x"}},
        // The last of two equal keys counts.
        {R"({"terminal":false,"terminal":true})", {true, std::nullopt}},
        {R"({"terminal":true,"terminal":false})", {}},
        {R"({"msg":1,"msg":"b"})", {false, "b"}},
        {R"({"msg":"a","msg":[]})", {}},
        // An escaped key name counts; escapes in values are decoded.
        {R"({"\u0074erminal":true})", {true, std::nullopt}},
        {R"({"te\u0072minal":true,"\u006dsg":"x"})", {true, "x"}},
        {R"({"msg":"caf\u00e9 \u001b[31mred\n"})", {false, "caf\xC3\xA9 \x1b[31mred\n"}},
        // Only the boolean true ends the stream, and only at the top.
        {R"({"terminal":"true","msg":7})", {}},
        {R"({"terminal":1})", {}},
        {R"({"terminal":null,"msg":null})", {}},
        {R"({"terminal":{"x":true},"msg":{"m":"y"}})", {}},
        {R"({"inner":{"terminal":true,"msg":"deep"},"tail":[{"msg":"z"}]})", {}},
        {R"([{"terminal":true}])", {}},
        {R"("terminal")", {}},
        {"true", {}},
        {"{}", {}},
        {"", {}},
        // The parser skips a byte order mark and JSON white space first.
        {"\xEF\xBB\xBF{\"terminal\":true}", {true, std::nullopt}},
        {"\xEF\xBB{\"terminal\":true}", {}},
        {" \t\r\n{\"terminal\":true} \n", {true, std::nullopt}},
        {"\xEF\xBB\xBF \"msg\"", {}},
        {"not json at all", {}},
        {R"({"n":123456789012345678901234567890,"terminal":true})", {true, std::nullopt}},
        // The common flat shape, read by hand, and its edges, left to the parser.
        {R"({ "msg" : "x" , "n" : -0 , "terminal" : true } )", {true, "x"}},
        {R"({"n":123456789012345678,"msg":"x"})", {false, "x"}},
        {R"({"n":1234567890123456789,"msg":"x"})", {false, "x"}},
        {R"({"n":1.5e3,"msg":"x"})", {false, "x"}},
        {R"({"n":01,"terminal":true})", {}},
        {R"({"n":-,"terminal":true})", {}},
        {R"({"msg":"x",})", {}},
        {R"({"msg":"x""terminal":true})", {}},
        {"{\"msg\":\"a\tb\"}", {}},
        {"{\"msg\":\"a\x7F\"}", {false, "a\x7F"}},
        {R"({"msg":"x","terminal":truex})", {}},
    };
    for (const auto& row : rows) {
        const LineRecord got = cli::commands::logs::read_line_record(row.line);
        // The reader is held both to the full parse and to the values written in the row, so the
        // two ways of reading cannot drift together unnoticed.
        EXPECT_EQ(got, full_parse_record(row.line)) << row.line;
        EXPECT_EQ(got.terminal, row.expected.terminal) << row.line;
        EXPECT_EQ(got.msg, row.expected.msg) << row.line;
        // The JSON modes look closer only at lines that may end the stream.
        EXPECT_TRUE(!got.terminal || cli::commands::logs::may_end_stream(row.line)) << row.line;

        for (OutputMode mode : {OutputMode::Table, OutputMode::Json, OutputMode::Jsonl}) {
            for (bool to_terminal : {false, true}) {
                std::optional<std::string> before;
                // A terminal record prints nothing in any mode, so the expected text stays absent.
                // Otherwise the table shows the message, or the whole line when there is none, and
                // cleans it wherever it goes; the JSON modes keep the line as it came unless it
                // goes to a terminal.
                if (!row.expected.terminal) {
                    if (mode == OutputMode::Table) before = cli::sys::clean_platform_text(row.expected.msg.value_or(row.line));
                    else before = to_terminal ? cli::sys::clean_platform_text(row.line) : row.line;
                }
                EXPECT_EQ(cli::commands::logs::printed_text(row.line, mode, to_terminal), before)
                    << row.line << " mode " << static_cast<int>(mode) << " terminal " << to_terminal;
            }
        }
    }
    // A key that merely starts like "terminal" does not mark the line for a closer look.
    EXPECT_FALSE(cli::commands::logs::may_end_stream(R"({"msg":"a","level":"info","term":true})"));
}

TEST(LogsStreamLine, APlatformLineReachesATerminalWithoutControls) {
    // The text mixes an escape byte, a bell, a backspace and the right-to-left override U+202E.
    // Cleaning drops these and keeps the printable rest, so "]0;" stays behind as plain
    // characters.
    const std::string hostile = "\x1b]0;owned\x07title\x08X \xE2\x80\xAEtxt.exe";
    EXPECT_EQ(cli::commands::logs::printed_text(hostile, OutputMode::Json, false), hostile);
    EXPECT_EQ(cli::commands::logs::printed_text(hostile, OutputMode::Json, true), "]0;ownedtitleX txt.exe");
    EXPECT_EQ(cli::commands::logs::printed_text(hostile, OutputMode::Jsonl, true), "]0;ownedtitleX txt.exe");
    EXPECT_EQ(cli::commands::logs::printed_text(hostile, OutputMode::Table, false), "]0;ownedtitleX txt.exe");
    // JSON text itself passes unchanged.
    const std::string record = R"({"msg":"a\u001b","level":"info"})";
    // The escape in this record is six ordinary characters of JSON text, not a control byte, so
    // cleaning finds nothing to remove.
    EXPECT_EQ(cli::commands::logs::printed_text(record, OutputMode::Jsonl, true), record);
}

namespace {

// A body whose lines arrive in receives: next_line() waits only to start
// the next receive; an entry of "!" is a failed read.
class LogsReceivedStream final : public cli::client::StreamResponse {
public:
    explicit LogsReceivedStream(std::vector<std::vector<std::string>> receives) {
        for (auto& lines : receives) receives_.emplace_back(lines.begin(), lines.end());
    }
    std::uint16_t status() const override { return 200; }
    // Used-up receives are dropped at the start of the next call, not when their last line is
    // taken. The empty one left in front is how line_ready() can tell that a further line would
    // mean waiting.
    cli::CliResult<std::optional<std::string>> next_line() override {
        while (!receives_.empty() && receives_.front().empty()) receives_.pop_front();
        // An empty optional inside a good result marks the end of the body, as distinct from a
        // failed read.
        if (receives_.empty()) return std::optional<std::string>();
        std::string line = std::move(receives_.front().front());
        receives_.front().pop_front();
        // Counted before the failure check, so a failed read is included in the number.
        ++lines_read;
        if (line == "!") return cli::CliError("connection reset");
        return std::optional<std::string>(std::move(line));
    }
    // A line is ready when the first receive that still has lines is the front one. With {"a"},
    // {"b"} and "a" taken, the front is empty and "b" belongs to the second, so the answer is
    // false.
    bool line_ready() const override {
        for (const auto& lines : receives_)
            if (!lines.empty()) return &lines == &receives_.front();
        return true;  // the body is over
    }

    int lines_read = 0;

private:
    std::deque<std::deque<std::string>> receives_;
};

// Standard output as the test sees it: each write, or a failure with this errno.
struct LogsWritten {
    std::vector<std::string> writes;
    int fail_with = 0;

    // The returned function points back to this object, which must therefore stay in place while
    // the writer is in use. A failing write throws before anything is recorded.
    cli::commands::logs::OutputWriter writer() {
        return [this](std::string_view text) {
            if (fail_with != 0) throw cli::sys::StdoutWriteFailed{cli::sys::WriteFailure{fail_with}};
            writes.emplace_back(text);
        };
    }
};

}  // namespace

TEST(LogsStreamPrint, WritesWhatEachReceiveBroughtOnce) {
    struct Row {
        std::string name;
        std::vector<std::vector<std::string>> receives;
        // Zero means no limit.
        std::uint32_t limit;
        std::vector<std::string> writes;
        int lines_read;  // nothing past the end is read
    };
    // Blank lines are read but do not count toward the limit. In "the limit across receives", "a"
    // is written when its receive runs out, then the blank and "b" are read; "b" is the second
    // printed line, so three lines were read and "c" is left alone. A terminal record is read but
    // not printed, and lines gathered before it are still written.
    const std::vector<Row> rows = {
        {"one write per receive", {{"a", "b"}, {"c"}, {"d", "e", "f"}}, 0, {"a\nb\n", "c\n", "d\ne\nf\n"}, 6},
        {"blank lines neither print nor write", {{"a", " ", "b", "\t"}, {"  "}, {"c"}}, 0, {"a\nb\n", "c\n"}, 6},
        {"nothing after the terminal record",
         {{"a", R"({"msg":"x","terminal":true})", "after"}, {"later"}}, 0, {"a\n"}, 2},
        {"nothing past the limit", {{"a", "b", "c"}, {"d"}}, 2, {"a\nb\n"}, 2},
        {"the limit across receives", {{"a"}, {" ", "b", "c"}}, 2, {"a\n", "b\n"}, 3},
        {"the terminal record first", {{R"({"terminal":true})", "a"}}, 0, {}, 1},
    };
    for (const auto& row : rows) {
        LogsReceivedStream body(row.receives);
        LogsWritten out;
        auto status = cli::commands::logs::print_stream(body, row.limit, OutputMode::Jsonl, false, out.writer());
        EXPECT_TRUE(status.ok()) << row.name;
        EXPECT_EQ(out.writes, row.writes) << row.name;
        EXPECT_EQ(body.lines_read, row.lines_read) << row.name;
    }
}

TEST(LogsStreamPrint, ABurstIsWrittenInBoundedPieces) {
    // With its newline each line takes 100 bytes, which makes the sums below easy to follow.
    const std::string line(99, 'x');
    LogsReceivedStream body({std::vector<std::string>(5000, line)});
    LogsWritten out;
    ASSERT_TRUE(cli::commands::logs::print_stream(body, 0, OutputMode::Table, false, out.writer()).ok());
    std::string all;
    for (const auto& piece : out.writes) {
        // A piece may pass 32 KiB by no more than one line, hence the extra 100 bytes.
        EXPECT_LE(piece.size(), 32u * 1024u + 100u);
        all += piece;
    }
    // 32,768 bytes hold 327 whole lines, and the 328th crosses the mark. Whether a piece ends
    // before or after that line, 5,000 lines come to 15 full pieces and a shorter last one.
    EXPECT_EQ(out.writes.size(), 16u);  // 500,000 bytes in pieces of about 32 KiB
    EXPECT_EQ(all.size(), 5000u * 100u);
}

TEST(LogsStreamPrint, FailuresInTheMiddleOfAReceive) {
    {
        // Lines before a failed read are written, then the failure ends the run.
        LogsReceivedStream body({{"a", "b", "!", "c"}});
        LogsWritten out;
        auto status = cli::commands::logs::print_stream(body, 0, OutputMode::Table, false, out.writer());
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().chain(), "connection reset");
        // The two lines gathered before the failure arrive as one write, and "c" behind it is not
        // printed.
        EXPECT_EQ(out.writes, std::vector<std::string>{"a\nb\n"});
    }
    {
        // A reader that went away has all it wanted: quiet, and nothing more is read.
        LogsReceivedStream body({{"a", "b"}, {"c"}});
        LogsWritten out;
        out.fail_with = EPIPE;
        // The writer throws from inside print_stream, and guard_stdout turns the exception into a
        // result. For a closed pipe that result is a success.
        EXPECT_TRUE(cli::sys::guard_stdout([&] {
                        return cli::commands::logs::print_stream(body, 0, OutputMode::Table, false, out.writer());
                    }).ok());
        // Both lines of the first receive are read before the write is tried, so the count is 2
        // and not 1; the exception then ends the run before "c".
        EXPECT_EQ(body.lines_read, 2);
    }
    {
        LogsReceivedStream body({{"a", "b"}, {"c"}});
        LogsWritten out;
        // Same body, but a full disk is a real failure: here the guard returns an error that
        // carries the system's text and number.
        out.fail_with = ENOSPC;
        auto status = cli::sys::guard_stdout(
            [&] { return cli::commands::logs::print_stream(body, 0, OutputMode::Table, false, out.writer()); });
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().chain(), "failed to write to standard output: No space left on device (os error 28)");
    }
}
