/*
 * Turns one request attempt into a JSON record and sends it to standard error, a dump file or
 * both. emit stops early when neither is set; otherwise it renders the result of trace_record
 * once, so both places receive the same text. Nothing is kept between calls.
 */
#include "client_trace.hpp"

#include "output/color.hpp"
#include "sys/append_file.hpp"
#include "sys/atomic_file.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::client_trace {

JsonValue trace_record(const std::string& method, const std::string& url, std::uint32_t attempt,
                       std::optional<std::uint16_t> status, std::chrono::nanoseconds elapsed,
                       const std::string& outcome, const std::optional<std::string>& details) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    JsonValue record = JsonValue::object();
    record["attempt"] = attempt;
    record["details"] = json::or_null(details);
    // A negative duration is recorded as 0, because casting -1 to unsigned would give a huge
    // number. Parts of a millisecond are cut: 1.9 ms reads 1.
    record["elapsed_ms"] = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    record["method"] = method;
    record["outcome"] = outcome;
    record["status"] = json::or_null(status);
    record["url"] = url;
    return record;
}

void TraceOptions::emit(const std::string& method, const std::string& url, std::uint32_t attempt,
                        std::optional<std::uint16_t> status, std::chrono::nanoseconds elapsed,
                        const std::string& outcome, const std::optional<std::string>& details) const {
    if (!enabled()) return;
    const std::string rendered = sys::dump_json(trace_record(method, url, attempt, status, elapsed, outcome, details));
    if (echo) {
        sys::write_stderr(output::color::paint("trace", "36") + ": " + output::color::paint(rendered, "2") + "\n");
    }
    // The append result is discarded, so a failed write never reaches the caller.
    if (dump_file) (void)sys::append_record(*dump_file, rendered + "\n", sys::kPrivateFileMode);
}

}  // namespace cli::client_trace
