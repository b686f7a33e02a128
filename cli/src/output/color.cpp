/*
 * Decides once per process whether standard output gets colour, and wraps text in ANSI sequences
 * to match. The output mode and the decision each sit behind a once flag, so configure() must run
 * before anything calls output_mode() or enabled(), which includes the first paint(). Status and
 * level words are looked up first, and unknown ones pass through plain.
 */
#include "output/color.hpp"

#include <cstdlib>
#include <mutex>

#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::output::color {

namespace {
std::once_flag mode_once;
OutputMode recorded_mode = OutputMode::Table;
std::once_flag color_once;
bool color_on = false;
}  // namespace

void configure(OutputMode mode) {
    // The first mode wins; later calls are ignored without notice.
    std::call_once(mode_once, [mode] { recorded_mode = mode; });
}

OutputMode output_mode() {
    // If no mode was recorded yet, this settles on Table for good; otherwise it changes nothing.
    configure(OutputMode::Table);
    return recorded_mode;
}

bool clicolor_disables(const char* value) {
    if (!value) return false;
    std::string_view v(value);
    return sys::is_valid_utf8(v) && sys::trim(v) == "0";
}

// Works from its arguments alone; enabled() gathers the real environment for it.
bool decide(OutputMode mode, bool no_color_set, const char* clicolor, bool stdout_tty) {
    if (mode != OutputMode::Table) return false;
    if (no_color_set) return false;
    if (clicolor_disables(clicolor)) return false;
    return stdout_tty;
}

bool enabled() {
    std::call_once(color_once, [] {
        OutputMode mode = output_mode();
        if (mode != OutputMode::Table) {
            color_on = false;
            return;
        }
        // Only the presence of NO_COLOR counts here, so an empty value also turns colour off.
        color_on = decide(mode, std::getenv("NO_COLOR") != nullptr, std::getenv("CLICOLOR"), sys::stdout_is_tty());
    });
    return color_on;
}

std::string paint_if(bool on, std::string_view text, std::string_view code) {
    if (!on) return std::string(text);
    std::string out = "\x1b[";
    out += code;
    out += "m";
    out += text;
    // The reset clears every attribute, so text painted inside painted text ends the outer colour
    // too.
    out += "\x1b[0m";
    return out;
}

std::string paint(std::string_view text, std::string_view code) { return paint_if(enabled(), text, code); }

std::string key(std::string_view text) { return paint(text, "36"); }
std::string success(std::string_view text) { return paint(text, "32"); }
std::string warning(std::string_view text) { return paint(text, "33"); }
std::string dim(std::string_view text) { return paint(text, "2"); }

// Matches whole words in exact case: "active" is green, "Active" gives nullptr.
const char* status_code(std::string_view v) {
    for (const char* s : {"ok", "live", "active", "enabled", "success", "completed", "succeeded"})
        if (v == s) return "32";
    for (const char* s : {"error", "failed", "denied", "aborted", "stopped", "rolled_back"})
        if (v == s) return "31";
    for (const char* s : {"queued", "running", "pending", "warning", "starting"})
        if (v == s) return "33";
    return nullptr;
}

const char* level_code(std::string_view v) {
    if (v == "info") return "32";
    if (v == "warn" || v == "warning") return "33";
    if (v == "error") return "31";
    if (v == "debug" || v == "trace") return "2";
    return nullptr;
}

std::string status_value(std::string_view v) {
    const char* code = status_code(v);
    // A null code must not reach paint(), whose string_view parameter cannot be built from it.
    return code ? paint(v, code) : std::string(v);
}

std::string level_value(std::string_view v) {
    const char* code = level_code(v);
    return code ? paint(v, code) : std::string(v);
}

}  // namespace cli::output::color
