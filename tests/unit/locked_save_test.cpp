// Saves under a lock: waiting for a holder, giving up with a message that
// names the file, leaving the file alone when the merge fails, and clearing
// away the temporary files of killed runs. The folder lock leaves nothing
// beside the file; the lock file beside it is for olvy's own configuration.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>
#include <thread>

#include "git_repo.hpp"
#include "run.hpp"
#include "scoped_env.hpp"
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

// The folder's lock taken through a descriptor of its own.
class OtherFolderHolder {
public:
    explicit OtherFolderHolder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~OtherFolderHolder() { release(); }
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
        return LockedSave{file_, 0600u, "failed to write " + file_.string(), wait, cli::sys::LockPlace::FileBeside};
    }
    LockedSave in_folder(std::chrono::milliseconds wait = 5s) const {
        return LockedSave{file_, 0600u, "failed to write " + file_.string(), wait, cli::sys::LockPlace::Folder};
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

// ------------------------------------------------------------ the folder lock

// Another run holds the folder: the save waits for it, reads what it wrote,
// gives up after the wait naming the file, and leaves no file beside it.
TEST_F(LockedSaveTest, TheFolderLockIsWaitedForAndLeavesNothingBeside) {
    testsupport::write_file(file_, "before\n");
    {
        OtherFolderHolder holder(file_.parent_path());
        auto saved = save_under_lock(in_folder(200ms), [] { return CliResult<std::string>("lost\n"); });
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().chain(), "failed to write " + file_.string() +
                                             ": timed out after 200 ms waiting for another run to release `data.toml`");
        EXPECT_EQ(testsupport::read_file(file_), "before\n");

        std::thread other([&] {
            std::this_thread::sleep_for(300ms);
            testsupport::write_file(file_, "theirs\n");
            holder.release();
        });
        saved = save_under_lock(in_folder(), [&]() -> CliResult<std::string> {
            return testsupport::read_file(file_) + "mine\n";
        });
        other.join();
        ASSERT_TRUE(saved.ok()) << saved.error().chain();
    }
    EXPECT_EQ(testsupport::read_file(file_), "theirs\nmine\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"data.toml"});
}

// A run that holds a lock takes it again at once (a save inside a longer
// hold); another thread still waits, and is told so after a second.
TEST_F(LockedSaveTest, TheHolderTakesItsLockAgainOthersWait) {
    auto outer = cli::sys::hold_lock(file_);
    ASSERT_TRUE(outer.ok()) << outer.error().chain();
    ASSERT_TRUE(save_under_lock(in_folder(10ms), [] { return CliResult<std::string>("inner\n"); }).ok());

    std::atomic<bool> told{false};
    std::atomic<bool> taken{false};
    std::thread other([&] {
        cli::sys::LockOptions options;
        options.wait = std::chrono::milliseconds::max();
        options.on_slow = [&] { told = true; };
        auto held = cli::sys::hold_lock(file_.parent_path() / "other.toml", options);
        taken = held.ok();
    });
    while (!told) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(taken);
    *outer = cli::sys::HeldLock();
    other.join();
    EXPECT_TRUE(taken);
}

// An `data.toml.lock` an earlier version left goes only when it is an empty
// plain file of ours that nobody holds and git does not track.
TEST_F(LockedSaveTest, ALeftoverLockFileGoesOnlyWhenPlainlyOurs) {
    testsupport::GitWorld world;
    testsupport::ScopedEnv env;
    world.apply(env);
    const fs::path repo = fs::canonical(tmp_.path());
    world.git_ok(repo, {"init", "-q"});
    const fs::path leftover = cli::sys::lock_path(file_);
    struct Row {
        const char* title;
        std::function<void()> make;
        bool removed;
    } rows[] = {
        {"empty and untracked", [&] { testsupport::write_file(leftover, ""); }, true},
        {"holding text", [&] { testsupport::write_file(leftover, "mine\n"); }, false},
        {"a link", [&] { fs::create_symlink(repo / "elsewhere", leftover); }, false},
        {"tracked by git",
         [&] {
             testsupport::write_file(leftover, "");
             world.git_ok(repo, {"add", "data.toml.lock"});
         },
         false},
    };
    for (const Row& row : rows) {
        std::error_code ec;
        fs::remove(leftover, ec);
        row.make();
        ASSERT_TRUE(save_under_lock(in_folder(), [] { return CliResult<std::string>("x\n"); }).ok()) << row.title;
        EXPECT_EQ(fs::symlink_status(leftover).type() == fs::file_type::not_found, row.removed) << row.title;
    }
    world.git_ok(repo, {"rm", "-q", "--cached", "data.toml.lock"});
    testsupport::write_file(leftover, "");
    {
        OtherHolder holder(leftover);  // an earlier version saving now
        ASSERT_TRUE(save_under_lock(in_folder(), [] { return CliResult<std::string>("x\n"); }).ok());
        EXPECT_TRUE(fs::exists(leftover));
    }
}

// Where the folder cannot be locked, a file in the runtime folder stands in,
// named from the resolved path: a link and its target share it.
TEST_F(LockedSaveTest, TheFallbackLockIsNamedFromTheResolvedPath) {
    const fs::path runtime = fs::canonical(tmp_.path()) / "run";
    fs::create_directory(runtime);
    testsupport::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.string());
    testsupport::write_file(file_, "x\n");
    fs::create_symlink(file_, file_.parent_path() / "link.toml");
    const auto direct = cli::sys::fallback_lock_path(file_);
    const auto through_link = cli::sys::fallback_lock_path(file_.parent_path() / "link.toml");
    ASSERT_TRUE(direct && through_link);
    EXPECT_EQ(*direct, *through_link);
    EXPECT_EQ(direct->parent_path(), runtime);
    EXPECT_TRUE(std::regex_match(direct->filename().string(), std::regex("olvy-[0-9a-f]{16}\\.lock")));
    EXPECT_NE(*direct, *cli::sys::fallback_lock_path(file_.parent_path() / "other.toml"));
}

// ------------------------------------------------------------ a file's own lock

// Where no runtime folder is handed over, the system's one of the user may
// still be there; a test of the other places cannot run then.
bool system_runtime_folder_is_ours() {
    struct stat st {};
    const std::string dir = "/run/user/" + std::to_string(::geteuid());
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Its own lock file in the runtime folder, named for the file: another file
// of the folder, and the folder's own lock, are not in its way, and nothing
// is made beside the file.
TEST_F(LockedSaveTest, AFilesOwnLockIsSharedWithNothingElseOfItsFolder) {
    const fs::path runtime = fs::canonical(tmp_.path()) / "run";
    fs::create_directory(runtime, tmp_.path());
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directory(tmp_.path() / "project");
    const fs::path file = fs::canonical(tmp_.path() / "project") / "state.json";
    testsupport::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.string());
    cli::sys::LockOptions own;
    own.place = cli::sys::LockPlace::OwnFile;
    own.wait = 200ms;

    const auto place = cli::sys::fallback_lock_path(file);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->parent_path(), runtime);
    {
        OtherHolder holder(*place);
        OtherFolderHolder folder(file.parent_path());
        // Another file of the folder, and a save of one there under the folder lock.
        std::thread other([&] {
            EXPECT_TRUE(cli::sys::hold_lock(file.parent_path() / "other.json", own).ok());
        });
        other.join();
        auto held = cli::sys::hold_lock(file, own);
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error().chain(), "timed out after 200 ms waiting for another run to release `state.json`");
    }
    EXPECT_TRUE(cli::sys::hold_lock(file, own).ok());
    EXPECT_EQ(testsupport::file_mode(*place), 0600u);
    EXPECT_TRUE(fs::is_empty(file.parent_path()));

    // A runtime folder others may write to is no place for it.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_write);
    EXPECT_NE(cli::sys::fallback_lock_path(file)->parent_path(), runtime);
}

// Without a runtime folder the lock file is kept in olvy's configuration
// folder, made when missing; with nowhere for one, the folder's own lock
// stands in.
TEST_F(LockedSaveTest, AFilesOwnLockWithoutARuntimeFolder) {
    if (system_runtime_folder_is_ours()) GTEST_SKIP() << "the system keeps a runtime folder for this user";
    const fs::path config = fs::canonical(tmp_.path()) / "config";
    testsupport::ScopedEnv env;
    env.unset("XDG_RUNTIME_DIR");
    env.set("XDG_CONFIG_HOME", config.string());
    cli::sys::LockOptions own;
    own.place = cli::sys::LockPlace::OwnFile;
    own.wait = 200ms;
    {
        auto held = cli::sys::hold_lock(file_, own);
        ASSERT_TRUE(held.ok()) << held.error().chain();
        const auto place = cli::sys::fallback_lock_path(file_);
        ASSERT_TRUE(place);
        EXPECT_EQ(place->parent_path(), config / "olvy");
        EXPECT_TRUE(fs::exists(*place));
        EXPECT_EQ(testsupport::file_mode(config / "olvy") & 0077, 0u);
    }

    testsupport::write_file(tmp_.path() / "blocker", "");
    env.set("XDG_CONFIG_HOME", (tmp_.path() / "blocker").string());
    OtherFolderHolder folder(file_.parent_path());
    auto held = cli::sys::hold_lock(file_, own);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().chain(), "timed out after 200 ms waiting for another run to release `data.toml`");
}

}  // namespace

namespace {

std::vector<std::string> names_beside(const fs::path& file) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The room of a prepared save is a temporary file beside the file; what a run
// did not commit, or could not, leaves nothing it made.
TEST_F(LockedSaveTest, APreparedSaveThatIsDroppedOrFailsLeavesNothingItMade) {
    testsupport::write_file(file_, "kept\n");
    {
        auto prepared = cli::sys::PreparedSave::prepare(how());
        ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
        EXPECT_EQ(names_beside(file_).size(), 2u);  // the file and its room
    }
    EXPECT_EQ(names_beside(file_), std::vector<std::string>{"data.toml"});

    struct Row {
        const char* what;
        bool lock_there_before;
        bool merge_fails;  // else the write fails
    };
    for (const Row& row : {Row{"a failed merge", false, true}, Row{"a failed write", false, false},
                           Row{"a lock file that was there stays", true, true}}) {
        // Prepared, the save is still held when its caller looks (and takes
        // back the folder it made).
        for (const bool prepared_first : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (prepared_first ? ", prepared" : ", unprepared"));
            fs::remove(lock());
            if (row.lock_there_before) testsupport::write_file(lock(), "");
            auto save = prepared_first ? cli::sys::PreparedSave::prepare(how())
                                       : CliResult<cli::sys::PreparedSave>(cli::sys::PreparedSave::unprepared(how()));
            ASSERT_TRUE(save.ok()) << save.error().chain();
            if (!row.merge_fails)
                cli::sys::set_atomic_write_fault([] { return std::optional<std::string>("No space left on device"); });
            auto saved = save->commit([&]() -> CliResult<std::string> {
                if (row.merge_fails) return CliError("failed to parse data.toml: bad");
                return std::string("lost\n");
            });
            cli::sys::set_atomic_write_fault(nullptr);
            EXPECT_FALSE(saved.ok());
            EXPECT_EQ(testsupport::read_file(file_), "kept\n");
            std::vector<std::string> expected{"data.toml"};
            if (row.lock_there_before) expected.push_back("data.toml.lock");
            EXPECT_EQ(names_beside(file_), expected);
        }
    }
}

// A room prepared before a slow request (a create that takes minutes) is
// still written: this run's own later sweep spares it, and where another
// run's sweep took it, a new one is made.
TEST_F(LockedSaveTest, APreparedSaveOutlivesAWaitLongerThanTheSweepsMinute) {
    testsupport::write_file(file_, "old\n");
    for (const bool swept_by_another : {false, true}) {
        SCOPED_TRACE(swept_by_another ? "swept by another run" : "aged only");
        auto prepared = cli::sys::PreparedSave::prepare(how());
        ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
        for (const auto& name : names_beside(file_)) {
            if (name.rfind(".data.toml.tmp-", 0) != 0) continue;
            age_file(file_.parent_path() / name, 2min);
            if (swept_by_another) cli::sys::remove_stale_temp_files(file_, cli::sys::kStaleTempAge);
        }
        auto saved = prepared->commit([&] { return CliResult<std::string>(testsupport::read_file(file_) + "new\n"); });
        ASSERT_TRUE(saved.ok()) << saved.error().chain();
        EXPECT_EQ(testsupport::read_file(file_).substr(0, 8), "old\nnew\n");
        EXPECT_EQ(testsupport::file_mode(file_), 0600u);
        EXPECT_EQ(names_beside(file_), (std::vector<std::string>{"data.toml", "data.toml.lock"}));
    }
}
