// The reading of a log stream line (its `terminal` and `msg` members)
// against a full parse into a document, as the stream once read every line.
// Properties, for any bytes: both find the same members; a line the full
// parse takes for the terminal record passes the quick test of the JSON
// modes; and each mode prints what the full parse would have it print.
//
// Input: the line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client_error.hpp"
#include "commands/logs_stream.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"
#include "sys/text.hpp"

namespace {

using cli::commands::logs::LineRecord;

LineRecord record_by_document(std::string_view line) {
    LineRecord found;
    if (std::optional<cli::JsonValue> document = cli::client_error::parse_json_text(line)) {
        const cli::JsonValue* terminal = cli::json::member(*document, "terminal");
        found.terminal = terminal != nullptr && terminal->is_boolean() && terminal->get<bool>();
        found.msg = cli::json::string_member(*document, "msg");
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const LineRecord expected = record_by_document(line);
    FUZZ_CHECK(cli::commands::logs::read_line_record(line) == expected);
    if (expected.terminal) FUZZ_CHECK(cli::commands::logs::may_end_stream(line));

    using cli::OutputMode;
    for (OutputMode mode : {OutputMode::Table, OutputMode::Json, OutputMode::Jsonl}) {
        for (bool to_terminal : {false, true}) {
            std::optional<std::string> shown;
            if (!expected.terminal) {
                if (mode == OutputMode::Table) shown = cli::sys::clean_platform_text(expected.msg.value_or(std::string(line)));
                else shown = to_terminal ? cli::sys::clean_platform_text(line) : std::string(line);
            }
            FUZZ_CHECK(cli::commands::logs::printed_text(line, mode, to_terminal) == shown);
        }
    }
    return 0;
}
