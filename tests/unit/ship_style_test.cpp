// The look of ship's lines: painters with colour on and off, the spinner's
// exact bytes and the choice of waiting message.
#include "commands/ship/style.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fd_capture.hpp"

namespace {

using cli::commands::ship::quip_for;
using cli::commands::ship::QUIPS;
using cli::commands::ship::ShipStyle;
using cli::commands::ship::Spinner;

// Spells out the escape bytes instead of asking the painters for them, so the expected text does
// not depend on the code under test. Code "36" with "build" gives ESC[36m, build, ESC[0m.
std::string style_sgr(const std::string& code, const std::string& text) { return "\x1b[" + code + "m" + text + "\x1b[0m"; }

// Runs every painter with both styles. Status words are matched exactly, case included:
// "completed" is 32, while "Completed" falls back to 36. The fallback differs by line: an unknown
// build status gets 36, an unknown or empty deploy state gets 33.
TEST(ShipStyle, PaintersWithColourOffAndOn) {
    const ShipStyle off{false};
    const ShipStyle on{true};
    struct Case {
        const char* name;
        // The style is a parameter and not captured, so one lambda serves both the plain and the
        // painted check.
        std::function<std::string(const ShipStyle&)> paint;
        // plain is the complete text without any escape; painted carries the same visible text,
        // with a reset after each coloured part, so that separators and values outside the parts
        // stay uncoloured.
        std::string plain, painted;
    } cases[] = {
        {"paint", [](const ShipStyle& s) { return s.paint("x", "35"); }, "x", style_sgr("35", "x")},
        {"key_value", [](const ShipStyle& s) { return s.key_value("build_id", "b-123"); }, "build_id: b-123",
         style_sgr("36", "build_id") + ": b-123"},
        {"building_line", [](const ShipStyle& s) { return s.building_line("shop-api", "3f2a9c41d7e0"); },
         "building shop-api (3f2a9c41d7e0)", style_sgr("36", "building") + " shop-api (" + style_sgr("2", "3f2a9c41d7e0") + ")"},
        {"build_status queued", [](const ShipStyle& s) { return s.build_status("queued"); }, "build: queued",
         style_sgr("36", "build") + ": " + style_sgr("33", "queued")},
        {"build_status running", [](const ShipStyle& s) { return s.build_status("running"); }, "build: running",
         style_sgr("36", "build") + ": " + style_sgr("33", "running")},
        {"build_status completed", [](const ShipStyle& s) { return s.build_status("completed"); },
         "build: completed", style_sgr("36", "build") + ": " + style_sgr("32", "completed")},
        {"build_status Completed", [](const ShipStyle& s) { return s.build_status("Completed"); },
         "build: Completed", style_sgr("36", "build") + ": " + style_sgr("36", "Completed")},
        {"build_status failed", [](const ShipStyle& s) { return s.build_status("failed"); }, "build: failed",
         style_sgr("36", "build") + ": " + style_sgr("31", "failed")},
        {"build_complete", [](const ShipStyle& s) { return s.build_complete("shop-api:3f2a9c4"); },
         "build complete: shop-api:3f2a9c4", style_sgr("32", "build complete") + ": shop-api:3f2a9c4"},
        {"deploying_to", [](const ShipStyle& s) { return s.deploying_to("prod"); }, "deploying to prod",
         style_sgr("36", "deploying to") + " " + style_sgr("1", "prod")},
        {"deploy pending", [](const ShipStyle& s) { return s.deploy_status_spinning("pending"); },
         "deploy: pending", style_sgr("36", "deploy") + ": " + style_sgr("33", "pending")},
        {"deploy succeeded", [](const ShipStyle& s) { return s.deploy_status_spinning("succeeded"); },
         "deploy: succeeded", style_sgr("36", "deploy") + ": " + style_sgr("32", "succeeded")},
        {"deploy aborted", [](const ShipStyle& s) { return s.deploy_status_spinning("aborted"); },
         "deploy: aborted", style_sgr("36", "deploy") + ": " + style_sgr("31", "aborted")},
        {"deploy rolled_back", [](const ShipStyle& s) { return s.deploy_status_spinning("rolled_back"); },
         "deploy: rolled_back", style_sgr("36", "deploy") + ": " + style_sgr("33", "rolled_back")},
        {"deploy empty state", [](const ShipStyle& s) { return s.deploy_status_spinning(""); }, "deploy: ",
         style_sgr("36", "deploy") + ": " + style_sgr("33", "")},
        // Platform words are shown clean; the colour follows the raw word.
        {"build_status with escapes", [](const ShipStyle& s) { return s.build_status("\x1b[32mcompleted"); },
         "build: completed", style_sgr("36", "build") + ": " + style_sgr("36", "completed")},
        {"deploy state with a bell", [](const ShipStyle& s) { return s.deploy_status_spinning("fail\x07" "ed"); },
         "deploy: failed", style_sgr("36", "deploy") + ": " + style_sgr("33", "failed")},
        {"waiting_line", [](const ShipStyle& s) { return s.waiting_line("build: queued", 10); },
         "build: queued \xE2\x80\xA2 " + std::string(QUIPS[1]),
         "build: queued " + style_sgr("35", "\xE2\x80\xA2") + " " + style_sgr("2", std::string(QUIPS[1]))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.paint(off), c.plain) << c.name;
        EXPECT_EQ(c.paint(on), c.painted) << c.name;
    }
}

// The position is the count divided by ten, modulo twenty: 199 gives 19, 200 gives 20 and so 0
// again, 210 gives 21 and so 1. The largest 64-bit count lands on position 1 and shows that the
// calculation does not overflow.
TEST(ShipStyle, QuipsStayTenLinesAndStartOverAfterTwoHundred) {
    struct Case {
        std::uint64_t count;
        std::size_t position;
    } cases[] = {{0, 0}, {9, 0}, {10, 1}, {19, 1}, {190, 19}, {199, 19}, {200, 0}, {209, 0}, {210, 1},
                 {UINT64_MAX, (UINT64_MAX / 10) % 20}};
    for (const auto& c : cases) EXPECT_EQ(quip_for(c.count), QUIPS[c.position]) << c.count;

    EXPECT_EQ(QUIPS[0].substr(0, 55), "once saw a deploy fail because someone sneezed on the k");
    // The literal is split after \xA9 because the next letter, a, is also a hex digit and would be
    // read as part of the escape.
    EXPECT_EQ(QUIPS[6], "holding a s\xC3\xA9" "ance to contact the previous team who built this and ask them what "
                        "they were thinking");
    EXPECT_EQ(QUIPS[19], "currently in the 'staring silently at the logs hoping the problem resolves itself through "
                         "sheer willpower' phase of debugging");
    // Compares each pair once. The position checks above compare texts, so two equal or empty
    // lines could hide a wrong position.
    for (std::size_t i = 0; i < QUIPS.size(); ++i) {
        EXPECT_FALSE(QUIPS[i].empty()) << i;
        for (std::size_t j = i + 1; j < QUIPS.size(); ++j) EXPECT_NE(QUIPS[i], QUIPS[j]) << i << " " << j;
    }
}

TEST(Spinner, ElevenTicksWrapTheFramesAndClearWritesOnce) {
    // Ten frames of one character each, three bytes long in UTF-8. The eleventh tick is needed to
    // see the first frame return.
    const std::vector<std::string> frames = {"\xE2\xA0\x8B", "\xE2\xA0\x99", "\xE2\xA0\xB9", "\xE2\xA0\xB8",
                                             "\xE2\xA0\xBC", "\xE2\xA0\xB4", "\xE2\xA0\xA6", "\xE2\xA0\xA7",
                                             "\xE2\xA0\x87", "\xE2\xA0\x8F"};
    Spinner spinner;
    // Collected during the capture and checked after it, because a failed expectation inside would
    // print its message into the caught output.
    std::vector<bool> active_after;
    auto got = testsupport::capture_fds([&] {
        spinner.clear();  // never ticked: nothing
        for (int i = 0; i < 11; ++i) {
            spinner.tick("msg " + std::to_string(i));
            active_after.push_back(spinner.active());
        }
        // After eleven ticks the first call erases the line and makes the spinner inactive, so the
        // second finds nothing to do. The expected text therefore ends with a single erase
        // sequence.
        spinner.clear();
        spinner.clear();
    });
    std::string want;
    // Each tick returns to the start of the line, erases it with ESC[2K and writes frame, blank
    // and message without a newline, so a shorter message leaves no rest of a longer one. Tick 10
    // uses frame 10 % 10, which is 0.
    for (std::size_t i = 0; i < 11; ++i) want += "\r\x1b[2K" + frames[i % 10] + " msg " + std::to_string(i);
    want += "\r\x1b[2K";
    EXPECT_EQ(got.out, want);
    // The spinner's bytes belong on standard output alone; nothing may reach standard error.
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(active_after, std::vector<bool>(11, true));
    EXPECT_FALSE(spinner.active());
}

}  // namespace
