// The red error line follows standard error and the two colour variables,
// whatever the output mode.
#include <gtest/gtest.h>

#include "pty.hpp"
#include "run.hpp"

namespace {

using testsupport::PtyOptions;
using testsupport::PtySession;
using testsupport::Sandbox;

const std::string kLine = "error: `--timeout` must be >= 1 second";

TEST(ErrorLine, ColourRules) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> extra;
        bool red;
    } cases[] = {
        {{}, {}, true},
        {{{"NO_COLOR", ""}}, {}, false},
        {{{"CLICOLOR", " 0 "}}, {}, false},
        {{{"CLICOLOR", "00"}}, {}, true},
        {{{"CLICOLOR", "false"}}, {}, true},
        {{}, {"--output", "json"}, true},
    };
    for (const auto& c : cases) {
        Sandbox sb;
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {"--timeout-secs", "0", "config", "show"});
        PtyOptions o;
        o.env = c.env;
        PtySession s(sb, testsupport::olvy_binary(), args, o);
        EXPECT_EQ(s.wait_exit(), 1);
        std::string expected = c.red ? "\x1b[31m" + kLine + "\x1b[0m" : kLine;
        EXPECT_NE(s.output().find(expected), std::string::npos) << s.output();
        if (!c.red) {
            EXPECT_EQ(s.output().find('\x1b'), std::string::npos) << s.output();
        }
    }
}

TEST(ErrorLine, PlainWhenStandardErrorIsNotAConsole) {
    Sandbox sb;
    PtyOptions o;
    o.stderr_file = sb.home() / "err.txt";
    PtySession s(sb, testsupport::olvy_binary(), {"--timeout-secs", "0", "config", "show"}, o);
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(testsupport::read_file(sb.home() / "err.txt"), kLine + "\n");
}

}  // namespace
