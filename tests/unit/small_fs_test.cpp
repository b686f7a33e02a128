// The small file system the disk-fault tests stand on: each fault makes a new
// file fail to be written by the user a test runs as, and lifting it lets the
// same write through.
#include <gtest/gtest.h>

#include "run.hpp"
#include "small_fs.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::DiskFault;

class SmallFsFaults : public testing::TestWithParam<DiskFault> {};

TEST_P(SmallFsFaults, ANewFileFailsUnderTheFaultAndSucceedsOnceLifted) {
    if (auto why = testsupport::small_fs_unavailable()) GTEST_SKIP() << *why;
    testsupport::Sandbox sandbox;
    testsupport::SmallFs small(sandbox.config_home() / "olvy");
    testsupport::write_file(small.root() / "cli.toml", "kept = 1\n");
    small.impose(GetParam(), sandbox);

    const fs::path target = small.root() / "new.toml";
    const std::vector<std::string> write_new{"-c", "printf 'x = 1\\n' > \"$1\"", "sh", target.string()};
    const auto refused = sandbox.run_binary("/bin/sh", write_new, small.run_options());
    EXPECT_NE(refused.exit_code, 0) << refused.err;
    EXPECT_TRUE(!fs::exists(target) || fs::file_size(target) == 0);
    EXPECT_EQ(testsupport::read_file(small.root() / "cli.toml"), "kept = 1\n");

    small.lift();
    const auto written = sandbox.run_binary("/bin/sh", write_new, small.run_options());
    EXPECT_EQ(written.exit_code, 0) << written.err;
    EXPECT_EQ(testsupport::read_file(target), "x = 1\n");
}

std::string small_fs_case(const testing::TestParamInfo<DiskFault>& param) { return testsupport::fault_name(param.param); }

INSTANTIATE_TEST_SUITE_P(Each, SmallFsFaults, testing::ValuesIn(testsupport::kDiskFaults), small_fs_case);

}  // namespace
