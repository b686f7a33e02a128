/*
 * Builds the text of `ship`'s status and waiting lines and redraws a one-line spinner on standard
 * output. The painters only return strings, so a waiting line is put together first and can then
 * be given to the spinner as its message. The spinner remembers which frame comes next and whether
 * a line of its own is standing. That line has no line end, so it has to be cleared before
 * ordinary output, or the new text would run on from it.
 */
#include "commands/ship/style.hpp"

#include "output/color.hpp"
#include "sys/stdio.hpp"
#include "sys/text.hpp"

namespace cli::commands::ship {

// The size is fixed in the type, here and in the header. A comma lost between two entries would
// join them and leave an empty last one, which quip_for would show as a blank.
const std::array<std::string_view, 20> QUIPS = {
    "once saw a deploy fail because someone sneezed on the keyboard, so now we're performing the ancient ritual of "
    "everyone holding their breath",
    "the last guy who deployed on a Friday is still in witness protection, so we're being extra careful with this one",
    "currently explaining to the servers that this is a 'special' deploy and they shouldn't tell the other "
    "environments",
    "negotiating with the legacy system that refuses to acknowledge that it's 2026 and not 1998",
    "waiting for the one senior engineer who understands this codebase to return from their 'quick' coffee run three "
    "hours ago",
    "performing the traditional pre-deploy dance that definitely prevents outages and is absolutely not just "
    "superstition",
    "holding a s\u00e9ance to contact the previous team who built this and ask them what they were thinking",
    "currently in hour four of 'it works on my machine' investigations and contemplating a career in goat farming "
    "instead",
    "explaining to the interns that the 'deploy button' is actually just a sticker over the 'random outage' button "
    "and hoping they don't notice",
    "waiting for the build to finish while the project manager hovers behind us asking if it's done yet every thirty "
    "seconds",
    "performing the sacred tradition of pretending to read the entire diff while actually just scrolling to the "
    "bottom and clicking approve",
    "currently bribing the office plants to photosynthesize harder because the AC in the server room is broken again",
    "explaining to the database that yes, we know this query is inefficient, but we promised to fix it 'next "
    "sprint' six sprints ago",
    "holding a team meeting to decide which of the three people who actually know how this works should be the one "
    "to press the button",
    "waiting for the team chat bot to finish its motivational speech about 'embracing failure' before we embrace "
    "actual failure",
    "currently drafting the apology email to users that we'll need if this goes wrong, which is just good time "
    "management really",
    "performing the quarterly sacrifice of a perfectly good Friday afternoon to the gods of 'just one quick fix'",
    "explaining to the new hire that 'CI/CD' stands for 'Constant Interruptions / Continuous Disappointment' and "
    "watching their hope die",
    "waiting for someone to admit they don't actually know what 'idempotent' means so we can all stop pretending and "
    "look it up together",
    "currently in the 'staring silently at the logs hoping the problem resolves itself through sheer willpower' "
    "phase of debugging",
};

// Each frame is one character but several bytes, hence text views and not single chars.
const std::array<std::string_view, 10> SPINNER_FRAMES = {
    "\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826", "\u2827", "\u2807", "\u280f",
};

// Integer division keeps one entry for ten counts: 57 gives entry 5, and 205 gives 20 % 20, entry
// 0 again.
std::string_view quip_for(std::uint64_t count) { return QUIPS[(count / 10) % QUIPS.size()]; }

namespace {

// Terminal colour codes: 32 green, 31 red, 33 yellow, 36 cyan. The match is exact, and a word not
// listed here is still shown, in cyan.
const char* build_status_code(std::string_view status) {
    if (status == "completed") return "32";
    if (status == "failed") return "31";
    if (status == "running" || status == "queued") return "33";
    return "36";
}

// Unlike a build status, an unlisted state shares yellow with the states still in progress.
const char* deploy_state_code(std::string_view state) {
    if (state == "succeeded") return "32";
    if (state == "failed" || state == "aborted") return "31";
    return "33";
}

// The carriage return is needed as well as the erase sequence, which empties the line but leaves
// the cursor in its column.
constexpr std::string_view kEraseLine = "\r\x1b[2K";

}  // namespace

// The one place `color` is consulted; the other painters go through here and write no escape codes
// themselves.
std::string ShipStyle::paint(std::string_view text, std::string_view code) const {
    return output::color::paint_if(color, text, code);
}

std::string ShipStyle::key_value(std::string_view key, std::string_view value) const {
    return paint(key, "36") + ": " + std::string(value);
}

// The sha is shown as given, so the caller shortens it.
std::string ShipStyle::building_line(std::string_view app_id, std::string_view short_sha) const {
    return paint("building", "36") + " " + std::string(app_id) + " (" + paint(short_sha, "2") + ")";
}

std::string ShipStyle::build_status(std::string_view status) const {
    return paint("build", "36") + ": " + paint(sys::clean_platform_text(status), build_status_code(status));
}

std::string ShipStyle::build_complete(std::string_view image_tag) const {
    return paint("build complete", "32") + ": " + std::string(image_tag);
}

std::string ShipStyle::deploying_to(std::string_view environment) const {
    return paint("deploying to", "36") + " " + paint(environment, "1");
}

std::string ShipStyle::deploy_status_spinning(std::string_view state) const {
    return paint("deploy", "36") + ": " + paint(sys::clean_platform_text(state), deploy_state_code(state));
}

// The status line is not painted again, so it can come straight from build_status or
// deploy_status_spinning with its own colours.
std::string ShipStyle::waiting_line(std::string_view status_line, std::uint64_t count) const {
    return std::string(status_line) + " " + paint("\u2022", "35") + " " + paint(quip_for(count), "2");
}

// The erase, frame and message go out as one write, so no empty line shows between two frames. The
// message should fit on one terminal row, since only the row the cursor is on gets erased.
void Spinner::tick(std::string_view message) {
    std::string line(kEraseLine);
    line += SPINNER_FRAMES[frame_ % SPINNER_FRAMES.size()];
    line += ' ';
    line += message;
    // Unbuffered: the line shows at once although it has no line end.
    sys::write_stdout(line);
    // clear() does not reset this, so a later spinner carries on from the next frame.
    ++frame_;
    active_ = true;
}

// The cursor is left at the start of an emptied line, ready for ordinary output.
void Spinner::clear() {
    if (!active_) return;
    sys::write_stdout(kEraseLine);
    active_ = false;
}

}  // namespace cli::commands::ship
