// The teardown helper finds what a test started, also what those processes
// started and left behind, and nothing else.
#include "children.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "run.hpp"

using namespace std::chrono_literals;

TEST(ChildMarker, KillsMarkedProcessesAndTheirDetachedChildrenOnly) {
    testsupport::Sandbox sandbox;
    // Not marked: a process of the same test started another way.
    pid_t unmarked = ::fork();
    ASSERT_GE(unmarked, 0);
    if (unmarked == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }

    std::vector<pid_t> killed;
    {
        testsupport::ChildMarker marker;
        testsupport::ChildMarker other;
        // The child leaves a grandchild behind in a session of its own.
        testsupport::ChildProcess child(sandbox, marker,
                                        {"-c", "setsid sleep 30 & exec sleep 30"}, {}, "/bin/sh");
        testsupport::ChildProcess bystander(sandbox, other, {"30"}, {}, "/bin/sleep");
        for (int i = 0; i < 500 && marker.processes().size() < 2; ++i) std::this_thread::sleep_for(10ms);
        auto found = marker.processes();
        ASSERT_EQ(found.size(), 2u);
        EXPECT_NE(std::find(found.begin(), found.end(), child.pid()), found.end());

        killed = marker.kill_all();
        EXPECT_EQ(killed.size(), 2u);
        EXPECT_TRUE(marker.processes().empty());
        EXPECT_EQ(child.ended(), 128 + SIGKILL);
        EXPECT_EQ(other.processes(), std::vector<pid_t>{bystander.pid()});
    }
    EXPECT_EQ(::kill(unmarked, 0), 0) << "an unmarked process was hit";
    ::kill(unmarked, SIGKILL);
    ::waitpid(unmarked, nullptr, 0);
}
