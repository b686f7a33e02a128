// A write whose room is set aside before a step that cannot be taken back:
// once reserved, it goes through on a disk that has filled up since; where
// the room cannot be had, it fails at the reservation and leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run.hpp"
#include "small_fs.hpp"
#include "sys/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::DiskFault;

// What the folder holds besides the small file system's filler.
std::vector<std::string> reserved_folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != ".filler") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PreparedWrite, RoomSetAsideCarriesTheWriteOnceTheDiskIsFull) {
    if (auto why = testsupport::small_fs_unavailable()) GTEST_SKIP() << *why;
    testsupport::Sandbox sandbox;
    testsupport::SmallFs disk(sandbox.home() / "disk");
    const fs::path target = disk.root() / "state.json";
    testsupport::write_file(target, "old");
    const std::string text(6000, 'n');  // more than a page

    cli::sys::PreparedWrite write;
    ASSERT_EQ(cli::sys::PreparedWrite::prepare(target, text.size(), 0600, write), std::nullopt);
    disk.impose(DiskFault::full, sandbox);
    // Without the reservation there is no room for it now.
    EXPECT_NE(cli::sys::write_file_atomic(target, text, 0600), std::nullopt);
    EXPECT_EQ(testsupport::read_file(target), "old");

    EXPECT_EQ(write.commit(text), std::nullopt);
    EXPECT_EQ(testsupport::read_file(target), text);
    EXPECT_EQ(testsupport::file_mode(target), 0600u);
    EXPECT_EQ(reserved_folder_names(disk.root()), std::vector<std::string>{"state.json"});
}

TEST(PreparedWrite, NoRoomFailsTheReservationAndLeavesNothing) {
    if (auto why = testsupport::small_fs_unavailable()) GTEST_SKIP() << *why;
    struct Case {
        DiskFault fault;
        std::string error;
    };
    const Case cases[] = {
        {DiskFault::full, "No space left on device (os error 28)"},
        {DiskFault::no_inodes, "No space left on device (os error 28)"},
        {DiskFault::read_only, "Read-only file system (os error 30)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::fault_name(c.fault));
        testsupport::Sandbox sandbox;
        testsupport::SmallFs disk(sandbox.home() / "disk");
        const fs::path target = disk.root() / "state.json";
        testsupport::write_file(target, "old");
        disk.impose(c.fault, sandbox);
        cli::sys::PreparedWrite write;
        EXPECT_EQ(cli::sys::PreparedWrite::prepare(target, 200, 0600, write), c.error);
        EXPECT_EQ(reserved_folder_names(disk.root()), std::vector<std::string>{"state.json"});
        EXPECT_EQ(testsupport::read_file(target), "old");
    }

    // Room that was had but not used goes with the object.
    testsupport::Sandbox sandbox;
    testsupport::SmallFs disk(sandbox.home() / "disk");
    const fs::path target = disk.root() / "state.json";
    {
        cli::sys::PreparedWrite dropped;
        ASSERT_EQ(cli::sys::PreparedWrite::prepare(target, 200, 0600, dropped), std::nullopt);
        EXPECT_EQ(reserved_folder_names(disk.root()).size(), 1u);
    }
    EXPECT_EQ(reserved_folder_names(disk.root()), std::vector<std::string>{});
}

}  // namespace
