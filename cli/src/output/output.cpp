#include "output/output.hpp"

#include "output/color.hpp"
#include "output/redact.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::output {

namespace {

// Values come from the platform: escape sequences and control characters in
// them must not reach the terminal. The JSON modes print what was received.
std::string table_cell(const std::string& label, const std::string& value) {
    std::string cell = redact::sanitize_table_value(label, sys::clean_platform_text(value));
    if (label == "status" || label == "state" || label == "outcome") return color::status_value(cell);
    if (label == "level") return color::level_value(cell);
    return cell;
}

}  // namespace

Status print_payload(OutputMode mode, const Rows& rows, const JsonValue& payload) {
    if (mode == OutputMode::Table) {
        std::string text;
        for (const auto& [label, value] : rows) {
            // Labels are mostly the program's, but some name what a file or
            // the platform holds.
            text += color::key(sys::clean_platform_text(label));
            text += ": ";
            text += table_cell(label, value);
            text += '\n';
        }
        if (!text.empty()) sys::write_stdout(text);
        return ok();
    }

    // The endpoint path is bookkeeping of the command, never shown.
    const JsonValue* shown = &payload;
    JsonValue trimmed;
    if (payload.is_object() && payload.contains("path")) {
        trimmed = payload;
        trimmed.erase("path");
        shown = &trimmed;
    }
    sys::write_stdout(sys::dump_json(*shown, mode == OutputMode::Json ? 2 : -1) + "\n");
    return ok();
}

}  // namespace cli::output
