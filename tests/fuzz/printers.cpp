// The printers on any JSON document the platform could send (read with the
// client's own depth guard). Properties: Table output is valid UTF-8, one
// line per row, with no control character but line feed and tab, and a
// secret-looking label never shows its value; JSON and JSON-lines output
// parse back to the document shown.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture_stdout.hpp"
#include "client_error.hpp"
#include "commands/output_support.hpp"
#include "fuzz_check.hpp"
#include "output/output.hpp"
#include "output/redact.hpp"
#include "sys/text.hpp"

namespace {

using cli::JsonValue;
using cli::OutputMode;
namespace output = cli::output;

// Labels are the program's own words; values come from the platform.
bool label_like(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

output::Rows rows_of(const JsonValue& doc) {
    output::Rows rows;
    if (!doc.is_object()) {
        rows.emplace_back("result", cli::sys::dump_json(doc));
        return rows;
    }
    for (const auto& [key, value] : doc.items()) {
        if (!label_like(key)) continue;
        rows.emplace_back(key, value.is_string() ? value.get<std::string>() : cli::sys::dump_json(value));
    }
    return rows;
}

void check_table(const std::string& text) {
    FUZZ_CHECK(cli::sys::is_valid_utf8(text));
    size_t at = 0;
    while (at < text.size()) {
        char32_t cp = cli::sys::next_code_point(text, at);
        FUZZ_CHECK(!(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) || cp == '\n' || cp == '\t');
    }
}

void check_json(OutputMode mode, const std::string& text, const JsonValue& shown) {
    FUZZ_CHECK(!text.empty() && text.back() == '\n');
    if (mode == OutputMode::Jsonl) FUZZ_CHECK(text.find('\n') == text.size() - 1);
    const auto back = cli::client_error::parse_json_text(text);
    FUZZ_CHECK(back.has_value() && *back == shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = cli::client_error::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const JsonValue& doc = *parsed;
    JsonValue shown = doc;
    if (shown.is_object()) shown.erase("path");

    const output::Rows rows = rows_of(doc);
    const std::string table = fuzz::capture_stdout([&] { FUZZ_CHECK(output::print_payload(OutputMode::Table, rows, doc).ok()); });
    check_table(table);
    size_t start = 0;
    for (const auto& [label, value] : rows) {
        const size_t end = table.find('\n', start);
        FUZZ_CHECK(end != std::string::npos);
        const std::string printed = table.substr(start, end - start);
        FUZZ_CHECK(printed.starts_with(label + ": "));
        if (output::redact::is_secret_key(label)) FUZZ_CHECK(printed == label + ": [REDACTED]");
        start = end + 1;
    }
    FUZZ_CHECK(start == table.size());

    const std::string summary = fuzz::capture_stdout([&] {
        FUZZ_CHECK(cli::commands::output_support::print_response_table(OutputMode::Table, doc, doc, rows, "done").ok());
    });
    check_table(summary);
    const std::string bare = fuzz::capture_stdout([&] {
        FUZZ_CHECK(cli::commands::output_support::print_response_table(OutputMode::Table, doc, doc, {}, std::nullopt).ok());
    });
    check_table(bare);

    for (OutputMode mode : {OutputMode::Json, OutputMode::Jsonl}) {
        check_json(mode, fuzz::capture_stdout([&] { FUZZ_CHECK(output::print_payload(mode, rows, doc).ok()); }), shown);
        check_json(mode, fuzz::capture_stdout([&] {
            FUZZ_CHECK(cli::commands::output_support::print_response_table(mode, doc, doc, rows, std::nullopt).ok());
        }), shown);
    }
    return 0;
}
