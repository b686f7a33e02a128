// Saves under the lock beside the file: waiting for a holder, giving up with
// a message that names the file, leaving the file alone when the merge
// fails, and clearing away the temporary files of killed runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "run.hpp"
#include "sys/atomic_file.hpp"
#include "sys/locked_save.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::CliError;
using cli::CliResult;
using cli::sys::LockedSave;
using cli::sys::save_under_lock;

// The lock taken through a descriptor of its own, as another run holds it.
class OtherHolder {
public:
    explicit OtherHolder(const fs::path& lock) : fd_(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~OtherHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Sets the time a file was last written, `age` ago.
void age_file(const fs::path& path, std::chrono::seconds age) {
    const auto then = std::chrono::system_clock::now() - age;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(then);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class LockedSaveTest : public testing::Test {
protected:
    void SetUp() override { file_ = fs::canonical(tmp_.path()) / "data.toml"; }

    LockedSave how(std::chrono::milliseconds wait = 5s) const {
        return LockedSave{file_, 0600u, "failed to write " + file_.string(), wait};
    }
    fs::path lock() const { return cli::sys::lock_path(file_); }

    testsupport::TempDir tmp_;
    fs::path file_;
};

TEST_F(LockedSaveTest, WritesThroughAPrivateLockFileBesideTheFile) {
    testsupport::write_file(file_, "old\n");
    auto saved = save_under_lock(how(), [&]() -> CliResult<std::string> {
        // The merge reads the file as it is under the lock.
        return testsupport::read_file(file_) + "new\n";
    });
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    EXPECT_EQ(testsupport::read_file(file_), "old\nnew\n");
    EXPECT_EQ(lock(), fs::path(file_.string() + ".lock"));
    ASSERT_TRUE(fs::is_regular_file(lock()));
    EXPECT_EQ(testsupport::file_mode(lock()), 0600u);
    // The lock is released: a second save goes through at once.
    EXPECT_TRUE(save_under_lock(how(10ms), [] { return CliResult<std::string>("again\n"); }).ok());
}

TEST_F(LockedSaveTest, WaitsForTheHolderThenReadsWhatItWrote) {
    testsupport::write_file(file_, "before\n");
    OtherHolder holder(lock());
    std::atomic<bool> released{false};
    std::thread other([&] {
        std::this_thread::sleep_for(300ms);
        testsupport::write_file(file_, "theirs\n");
        released = true;
        holder.release();
    });
    const auto start = std::chrono::steady_clock::now();
    bool merged_after_release = false;
    auto saved = save_under_lock(how(), [&]() -> CliResult<std::string> {
        merged_after_release = released;
        return testsupport::read_file(file_) + "mine\n";
    });
    other.join();
    ASSERT_TRUE(saved.ok()) << saved.error().chain();
    EXPECT_TRUE(merged_after_release);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(testsupport::read_file(file_), "theirs\nmine\n");
}

TEST_F(LockedSaveTest, GivesUpAfterTheWaitNamingFileAndLock) {
    testsupport::write_file(file_, "kept\n");
    OtherHolder holder(lock());
    bool merged = false;
    auto saved = save_under_lock(how(200ms), [&]() -> CliResult<std::string> {
        merged = true;
        return std::string("lost\n");
    });
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().chain(), "failed to write " + file_.string() +
                                         ": timed out after 200 ms waiting for another run to release `data.toml.lock`");
    EXPECT_FALSE(merged);
    EXPECT_EQ(testsupport::read_file(file_), "kept\n");
}

TEST_F(LockedSaveTest, AFailedMergeWritesNothing) {
    testsupport::write_file(file_, "kept\n");
    auto saved = save_under_lock(how(), [] { return CliResult<std::string>(CliError("failed to parse data.toml: bad")); });
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().chain(), "failed to parse data.toml: bad");
    EXPECT_EQ(testsupport::read_file(file_), "kept\n");
}

// A lock path that is a link or a folder is not used: a repository could
// aim a link anywhere.
TEST_F(LockedSaveTest, ALockPathThatIsNoPlainFileFailsTheSave) {
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    struct Row {
        const char* title;
        std::function<void()> make;
        std::string cause;
    } rows[] = {
        {"link", [&] { fs::create_symlink(elsewhere, lock()); }, "Too many levels of symbolic links (os error 40)"},
        {"folder", [&] { fs::create_directory(lock()); }, "Is a directory (os error 21)"},
    };
    for (const Row& row : rows) {
        fs::remove_all(lock());
        row.make();
        auto saved = save_under_lock(how(), [] { return CliResult<std::string>("x\n"); });
        ASSERT_FALSE(saved.ok()) << row.title;
        EXPECT_EQ(saved.error().chain(), "failed to write " + file_.string() + ": " + row.cause) << row.title;
        EXPECT_FALSE(fs::exists(elsewhere)) << row.title;
        EXPECT_FALSE(fs::exists(file_)) << row.title;
    }
}

// Only our own temporary names, only plain files, only older than the age.
TEST_F(LockedSaveTest, StaleTemporaryFilesOfOursAreRemoved) {
    const fs::path dir = file_.parent_path();
    struct Row {
        const char* name;
        bool plain_file;
        std::chrono::seconds age;
        bool removed;
    } rows[] = {
        {".data.toml.tmp-0a1b2c", true, 120s, true},
        {".data.toml.tmp-ffffff", true, 61s, true},
        {".data.toml.tmp-3d4e5f", true, 30s, false},    // another run's write in progress
        {".data.toml.tmp-0A1B2C", true, 120s, false},   // not our spelling
        {".data.toml.tmp-0a1b2", true, 120s, false},
        {".data.toml.tmp-0a1b2c3", true, 120s, false},
        {".other.toml.tmp-0a1b2c", true, 120s, false},  // another file's
        {"data.toml.tmp-0a1b2c", true, 120s, false},
        {".data.toml.tmp-aaaaaa", false, 120s, false},  // a folder
    };
    testsupport::write_file(file_, "old\n");
    for (const Row& row : rows) {
        const fs::path p = dir / row.name;
        if (row.plain_file)
            testsupport::write_file(p, "access_token = \"secret\"\n");
        else
            fs::create_directory(p);
        age_file(p, row.age);
    }
    // A link of our naming to a stale file elsewhere: neither is touched.
    const fs::path target = tmp_.path() / "target";
    testsupport::write_file(target, "t\n");
    age_file(target, 120s);
    fs::create_symlink(target, dir / ".data.toml.tmp-bbbbbb");
    age_file(dir / ".data.toml.tmp-bbbbbb", 120s);

    ASSERT_TRUE(save_under_lock(how(), [] { return CliResult<std::string>("new\n"); }).ok());
    for (const Row& row : rows) EXPECT_EQ(fs::exists(dir / row.name), !row.removed) << row.name;
    EXPECT_TRUE(fs::is_symlink(dir / ".data.toml.tmp-bbbbbb"));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(testsupport::read_file(file_), "new\n");
}

// Through a link the temporary files live beside the file it names.
TEST_F(LockedSaveTest, StaleFilesAreLookedForBesideALinksTarget) {
    fs::create_directories(tmp_.path() / "real");
    const fs::path real = fs::canonical(tmp_.path() / "real") / "data.toml";
    testsupport::write_file(real, "old\n");
    fs::create_symlink(real, file_);
    const fs::path stale = real.parent_path() / ".data.toml.tmp-abcdef";
    testsupport::write_file(stale, "copy\n");
    age_file(stale, 300s);
    cli::sys::remove_stale_temp_files(file_, cli::sys::kStaleTempAge);
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
