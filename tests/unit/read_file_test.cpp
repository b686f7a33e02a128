// The one reader of whole files: the system's reasons, a cap past which
// nothing is read on, and which answers mean "no file".
#include "sys/read_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "run.hpp"

namespace fs = std::filesystem;
using cli::sys::kMaxFileBytes;
using cli::sys::read_whole_file;

TEST(ReadWholeFile, ReadsUpToTheCapAndRefusesAnythingLarger) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "file";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::optional<std::string> error;
        size_t size;  // of what was read, when it succeeded
    };
    // The returned function runs later, from the loop, so it copies size, a parameter that is gone
    // by then. It may refer to path, which lives as long as the test.
    auto sized = [&](std::uintmax_t size) {
        return [&path, size] {
            testsupport::write_file(path, "");
            fs::resize_file(path, size);
        };
    };
    const Case cases[] = {
        {"empty", sized(0), std::nullopt, 0},
        {"exactly the cap", sized(kMaxFileBytes), std::nullopt, kMaxFileBytes},
        {"one byte more", sized(kMaxFileBytes + 1), "file is larger than 16 MiB", 0},
        {"far larger", sized(std::uintmax_t{1} << 30), "file is larger than 16 MiB", 0},
        {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", path); },
         "file is larger than 16 MiB", 0},
        {"a folder", [&] { fs::create_directory(path); }, "Is a directory (os error 21)", 0},
        {"missing", [] {}, "No such file or directory (os error 2)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing at this path: making a folder or a link would fail on a
        // leftover, and "missing" relies on the removal alone. For a link, remove_all deletes the
        // link and not the device it points to.
        fs::remove_all(path);
        c.make();
        // The old text shows that a successful read replaces the string instead of adding to it,
        // and that a failed one leaves it empty.
        std::string out = "left from before";
        const auto start = std::chrono::steady_clock::now();
        auto error = read_whole_file(path, out);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out.size(), c.size);
        // A refused read ends with size 0, so the size cannot tell how much was held on the way;
        // the capacity can.
        EXPECT_LE(out.capacity(), kMaxFileBytes + 1) << "never holds more than one byte past the cap";
    }
}

namespace {

TEST(CheckExists, OnlyDoesNotExistMeansNoFile) {
    testsupport::TempDir tmp;
    const fs::path base = tmp.path();
    testsupport::write_file(base / "file", "x");
    fs::create_directory(base / "folder");
    // Relative targets resolve from the link's own folder, so "nowhere" stays missing inside the
    // temporary folder and "loop" points at itself.
    fs::create_symlink("nowhere", base / "dangling");
    fs::create_symlink("loop", base / "loop");
    fs::create_symlink("file", base / "link");

    struct Row {
        fs::path path;
        bool exists;
        std::optional<std::string> error;
    };
    // Links are followed, so a dangling one counts as no file. A path below a plain file also
    // counts as missing, while a loop is an error, with the number Linux gives it.
    const Row rows[] = {
        {base / "file", true, std::nullopt},
        {base / "folder", true, std::nullopt},
        {base / "link", true, std::nullopt},
        {base / "missing", false, std::nullopt},
        {base / "missing" / "deeper", false, std::nullopt},
        {base / "file" / "below", false, std::nullopt},  // ENOTDIR
        {base / "dangling", false, std::nullopt},
        {base / "loop", false, "Too many levels of symbolic links (os error 40)"},
        {base / "loop" / "below", false, "Too many levels of symbolic links (os error 40)"},
    };
    for (const Row& row : rows) {
        // Starting from the opposite of the expected answer makes a call that never sets exists
        // fail, in the error rows too.
        bool exists = !row.exists;
        EXPECT_EQ(cli::sys::check_exists(row.path, exists), row.error) << row.path;
        EXPECT_EQ(exists, row.exists) << row.path;
    }
}

}  // namespace
