// Which answers of the system mean "no file" and which mean "could not tell".
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "run.hpp"
#include "sys/read_file.hpp"

namespace fs = std::filesystem;

namespace {

TEST(CheckExists, OnlyDoesNotExistMeansNoFile) {
    testsupport::TempDir tmp;
    const fs::path base = tmp.path();
    testsupport::write_file(base / "file", "x");
    fs::create_directory(base / "folder");
    fs::create_symlink("nowhere", base / "dangling");
    fs::create_symlink("loop", base / "loop");
    fs::create_symlink("file", base / "link");

    struct Row {
        fs::path path;
        bool exists;
        std::optional<std::string> error;
    };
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
        bool exists = !row.exists;
        EXPECT_EQ(cli::sys::check_exists(row.path, exists), row.error) << row.path;
        EXPECT_EQ(exists, row.exists) << row.path;
    }
}

}  // namespace
