// The colour decision and the painters' colour tables.
#include <gtest/gtest.h>

#include "output/color.hpp"

namespace {

using cli::OutputMode;
using cli::output::color::clicolor_disables;
using cli::output::color::decide;

// Colour needs all four conditions at once: table mode, no NO_COLOR, a CLICOLOR that does not
// disable it, and a terminal. Each later row changes one input of the first.
TEST(Color, Decision) {
    struct Case {
        OutputMode mode;
        bool no_color;
        // nullptr means the variable is not set. Only a single "0", with white space around it
        // ignored, switches colour off; "00" and "false" do not.
        const char* clicolor;
        bool tty;
        bool on;
    } cases[] = {
        {OutputMode::Table, false, nullptr, true, true},
        {OutputMode::Json, false, nullptr, true, false},
        {OutputMode::Jsonl, false, nullptr, true, false},
        {OutputMode::Table, true, nullptr, true, false},   // NO_COLOR set, whatever its value
        {OutputMode::Table, false, " 0 ", true, false},
        {OutputMode::Table, false, "00", true, true},
        {OutputMode::Table, false, "false", true, true},
        {OutputMode::Table, false, "\xff", true, true},     // not Unicode: no effect
        {OutputMode::Table, false, nullptr, false, false},  // standard output redirected
    };
    for (const auto& c : cases) EXPECT_EQ(decide(c.mode, c.no_color, c.clicolor, c.tty), c.on);
    EXPECT_TRUE(clicolor_disables("\t0\n"));
    EXPECT_FALSE(clicolor_disables(nullptr));
}

// Names are matched exactly, so other capitals or a leading blank find no code and the text stays
// unpainted.
TEST(Color, Tables) {
    using cli::output::color::level_code;
    using cli::output::color::status_code;
    // Turns "no code" (nullptr) into "-", because a std::string must not be built from a null
    // pointer.
    auto code = [](const char* c) { return c ? std::string(c) : std::string("-"); };
    EXPECT_EQ(code(status_code("active")), "32");
    EXPECT_EQ(code(status_code("succeeded")), "32");
    EXPECT_EQ(code(status_code("rolled_back")), "31");
    EXPECT_EQ(code(status_code("starting")), "33");
    EXPECT_EQ(code(status_code("Active")), "-");
    EXPECT_EQ(code(status_code("OK")), "-");
    EXPECT_EQ(code(status_code(" ok")), "-");
    EXPECT_EQ(code(level_code("info")), "32");
    EXPECT_EQ(code(level_code("warning")), "33");
    EXPECT_EQ(code(level_code("error")), "31");
    EXPECT_EQ(code(level_code("trace")), "2");
    EXPECT_EQ(code(level_code("WARN")), "-");
}

// Process-wide cells: checked in a child process of their own, started
// afresh so that earlier tests in this binary cannot have set them already.
TEST(Color, ModeIsRecordedOnce) {
    // The flag is global to the test binary, so its old value is kept and put back at the end for
    // later death tests.
    const std::string kept_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first configure call wins: after Json, the call with Table changes nothing, so colour is
    // off and "failed" comes back bare. The child reports through its exit code, as its own failed
    // checks would not reach the parent.
    EXPECT_EXIT(
        {
            cli::output::color::configure(OutputMode::Json);
            cli::output::color::configure(OutputMode::Table);
            bool ok = cli::output::color::output_mode() == OutputMode::Json && !cli::output::color::enabled() &&
                      cli::output::color::status_value("failed") == "failed";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, kept_style);
}

}  // namespace
