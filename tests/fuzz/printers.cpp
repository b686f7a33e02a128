// The printers on any JSON document the platform could send (read with the
// client's own depth guard). Properties: Table output is valid UTF-8, one
// line per row, with no control character but line feed and tab, and a
// secret-looking label never shows its value; JSON and JSON-lines output
// parse back to the document shown; the audit CSV of the document's events
// reads back as their strings (formulas behind an apostrophe), and its
// terminal form holds no control or bidirectional character but line feeds.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_stdout.hpp"
#include "client_error.hpp"
#include "commands/audit/run.hpp"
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

// The audit export reads back, cell for cell, as the events' strings, each
// that a spreadsheet would run as a formula behind an apostrophe.
std::vector<std::vector<std::string>> read_csv_records(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    size_t at = text.find('\n');
    FUZZ_CHECK(at != std::string_view::npos);
    ++at;
    while (at < text.size()) {
        std::vector<std::string> record;
        for (bool more = true; more;) {
            FUZZ_CHECK(at < text.size() && text[at] == '"');
            std::string cell;
            for (++at;; ++at) {
                FUZZ_CHECK(at < text.size());
                if (text[at] != '"') {
                    cell += text[at];
                } else if (at + 1 < text.size() && text[at + 1] == '"') {
                    cell += '"';
                    ++at;
                } else {
                    break;
                }
            }
            record.push_back(std::move(cell));
            FUZZ_CHECK(++at < text.size() && (text[at] == ',' || text[at] == '\n'));
            more = text[at++] == ',';
        }
        records.push_back(std::move(record));
    }
    return records;
}

bool formula_lead(std::string_view cell) { return !cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos; }

void check_audit_csv(const JsonValue& doc) {
    static const char* const kColumns[] = {"event_id", "workspace_id", "principal_id", "event_type",
                                           "method",   "route",        "outcome",      "occurred_at"};
    const std::vector<JsonValue> events = cli::commands::audit::events_of(doc);
    const auto records = read_csv_records(cli::commands::audit::csv(events, false));
    FUZZ_CHECK(records.size() == events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        FUZZ_CHECK(records[i].size() == 8);
        for (size_t c = 0; c < 8; ++c) {
            const JsonValue* value = events[i].is_object() && events[i].contains(kColumns[c]) ? &events[i][kColumns[c]] : nullptr;
            const std::string text = value && value->is_string() ? value->get<std::string>() : "";
            FUZZ_CHECK(records[i][c] == (formula_lead(text) ? "'" + text : text));
        }
    }

    // For a terminal: one line per event, nothing that moves, recolours or
    // reorders, and still no cell that starts a formula.
    const std::string shown = cli::commands::audit::csv(events, true);
    FUZZ_CHECK(cli::sys::is_valid_utf8(shown));
    FUZZ_CHECK(static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n')) == events.size() + 1);
    for (size_t at = 0; at < shown.size();) {
        const char32_t cp = cli::sys::next_code_point(shown, at);
        FUZZ_CHECK(cp == '\n' || !(cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cli::sys::is_bidi_control(cp)));
    }
    for (const auto& record : read_csv_records(shown))
        for (const auto& cell : record) FUZZ_CHECK(!formula_lead(cell));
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

    check_audit_csv(doc);

    for (OutputMode mode : {OutputMode::Json, OutputMode::Jsonl}) {
        check_json(mode, fuzz::capture_stdout([&] { FUZZ_CHECK(output::print_payload(mode, rows, doc).ok()); }), shown);
        check_json(mode, fuzz::capture_stdout([&] {
            FUZZ_CHECK(cli::commands::output_support::print_response_table(mode, doc, doc, rows, std::nullopt).ok());
        }), shown);
    }
    return 0;
}
