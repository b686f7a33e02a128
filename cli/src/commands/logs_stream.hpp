// The printing of the runtime log stream. It runs at the speed of the wire:
// a line costs little more than its bytes (no document is built for it) and
// what one receive brought is written at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "client.hpp"
#include "error.hpp"
#include "sys/stdio.hpp"

namespace cli::commands::logs {

// The two members the stream interprets. A line that is not a JSON object
// (invalid JSON included) has neither.
struct LineRecord {
    bool terminal = false;           // `terminal` is the boolean true
    std::optional<std::string> msg;  // `msg` is a string

    bool operator==(const LineRecord&) const = default;
};

// Decides as a full parse into a document would (the same depth bound, the
// last of two equal keys, escaped key names), holding only those members.
LineRecord read_line_record(std::string_view line);

// False when the line cannot be the terminal record: its key is spelled
// "terminal" or written with \u escapes, so a line holding neither is not
// worth reading.
bool may_end_stream(std::string_view line);

// What a trimmed, non-empty stream line prints (without its line feed), or
// nothing when it ends the stream. Table mode shows `msg` or the line,
// cleaned; the JSON modes pass the line on as it came, except to a terminal,
// which is sent no control of the platform's.
std::optional<std::string> printed_text(std::string_view line, OutputMode mode, bool to_terminal);

// Standard output, in the program (sys::write_stdout): the whole text is
// written, or the failure is thrown for sys::guard_stdout to judge.
using OutputWriter = std::function<void(std::string_view)>;

// Prints the stream's lines until its body ends, the terminal record comes
// or `limit` lines were printed (0: no limit). Lines are gathered while the
// next one is already at hand and written when it is not, in pieces of at
// most 32 KiB. A failed read ends the run with its error once the lines
// before it are written.
Status print_stream(client::StreamResponse& body, std::uint32_t limit, OutputMode mode, bool to_terminal,
                    const OutputWriter& write);

}  // namespace cli::commands::logs
