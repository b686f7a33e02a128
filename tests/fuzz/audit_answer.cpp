// The audit answer read from its text an event at a time, on any body the
// platform could send. Property: in every output mode it prints exactly what
// the client's document of the whole body printed (its events copied out,
// one print), whether the body is an object, another value or no JSON.
#include <cstdint>
#include <string>
#include <vector>

#include "capture_stdout.hpp"
#include "client_error.hpp"
#include "commands/audit/run.hpp"
#include "fuzz_check.hpp"
#include "sys/text.hpp"

namespace {

namespace audit = cli::commands::audit;
using cli::JsonValue;
using cli::OutputMode;

std::string printed_from_document(const JsonValue& doc, bool as_csv, bool on_terminal, OutputMode mode) {
    const std::vector<JsonValue> events = audit::events_of(doc);
    if (as_csv) return audit::csv(events, on_terminal);
    if (mode == OutputMode::Table) return audit::table(events);
    const JsonValue payload = {{"events_count", events.size()}, {"response", doc}};
    return cli::sys::dump_json(payload, mode == OutputMode::Json ? 2 : -1) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto parsed = cli::client_error::parse_response(200, body);
    FUZZ_CHECK(parsed.ok());
    const JsonValue& doc = *parsed;
    struct Mode {
        bool as_csv, on_terminal;
        OutputMode mode;
    };
    for (const Mode& m : {Mode{false, false, OutputMode::Table}, Mode{true, false, OutputMode::Table},
                          Mode{true, true, OutputMode::Table}, Mode{false, false, OutputMode::Json},
                          Mode{false, false, OutputMode::Jsonl}}) {
        const std::string printed = fuzz::capture_stdout(
            [&] { FUZZ_CHECK(audit::print_answer(body, m.as_csv, m.on_terminal, m.mode).ok()); });
        FUZZ_CHECK(printed == printed_from_document(doc, m.as_csv, m.on_terminal, m.mode));
    }
    return 0;
}
