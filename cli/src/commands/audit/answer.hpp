// The answer of the audit query read from its text, an event at a time: a
// trail of 10^5 events held as one document would take several times the
// memory of the text itself. Everything shown is what the client's own
// reading of the same text gives (client_error::parse_response).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "error.hpp"
#include "json.hpp"

namespace cli::commands::audit {

// A member of the answer's top-level object whose value is an array: which
// member of the text it is, counted in the text's order (a name given twice
// counts twice, and the last one holds), its length, and where its opening
// bracket stands in the text.
struct ArrayMember {
    std::size_t position = 0;
    std::size_t length = 0;
    std::size_t offset = 0;
};

// Output written in pieces of some KiB through sys::write_stdout.
class StdoutChunks {
public:
    StdoutChunks() = default;
    StdoutChunks(const StdoutChunks&) = delete;
    StdoutChunks& operator=(const StdoutChunks&) = delete;
    // What is gathered and not yet written is dropped: a failed write has
    // already ended the run there.
    ~StdoutChunks() = default;

    void add(std::string_view text);
    void add(char c) { add(std::string_view(&c, 1)); }
    // For appending in place; settle() then writes a full chunk.
    std::string& text() { return pending_; }
    void settle();
    // Writes what is gathered.
    void flush();

private:
    std::string pending_;
};

class EventsAnswer {
public:
    // `body`: a 2xx body as the client received it.
    explicit EventsAnswer(std::string body);

    // "items" when an array, else "events" when an array, else none.
    std::size_t events_count() const;
    // Each event in order, read from the text when it is visited.
    void for_each_event(const std::function<void(const JsonValue&)>& visit) const;
    // print_payload's JSON (pretty) or JSON lines form of
    // {"events_count": count, "response": the answer}.
    Status print_json(OutputMode mode, StdoutChunks& out) const;
    // The bytes of the text read again after the parser's pass, all told:
    // one pass to find the arrays, then each array once, so at most twice
    // the answer whatever its shape.
    std::size_t bytes_read_again() const { return bytes_read_again_; }

private:
    const ArrayMember* events_member() const;
    void visit_array(const ArrayMember& member, const std::function<void(const JsonValue&)>& visit) const;

    std::string body_;
    // The top-level object with each array member empty, when the answer is
    // an object; the arrays themselves are read from the text again.
    std::optional<JsonValue> skeleton_;
    std::map<std::string, ArrayMember> arrays_;
    // What the client makes of any other answer (a value, or the text).
    JsonValue document_;
    mutable std::size_t bytes_read_again_ = 0;
};

}  // namespace cli::commands::audit
