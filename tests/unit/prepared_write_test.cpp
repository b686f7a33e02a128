// A write whose room is set aside before a step that cannot be taken back:
// once reserved, it goes through on a disk that has filled up since; where
// the room cannot be had, it fails at the reservation and leaves nothing.
// Whatever the write, only a regular file is replaced, the new one keeping
// the old one's owner and group; a record is removed only where it is one.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "run.hpp"
#include "small_fs.hpp"
#include "sys/atomic_file.hpp"
#include "user_namespace.hpp"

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

// The nodes a path may name besides a regular file, made where the run may
// make them (a device only as root); the type lstat sees, or 0 when the
// node cannot be made here.
struct Node {
    const char* what;
    std::function<bool(const fs::path&)> make;
    mode_t type;
    const char* kind;  // as the error names it
};

std::vector<Node> nodes() {
    return {
        {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO, "a FIFO"},
        {"a Unix socket", testsupport::make_unix_socket, S_IFSOCK, "a socket"},
        {"a folder", [](const fs::path& p) { return fs::create_directory(p); }, S_IFDIR, "a folder"},
        // The system's null device, as root would be handed "/dev/null".
        {"a character device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         S_IFCHR, "a character device"},
    };
}

mode_t type_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A run that Ctrl-C, SIGTERM or a closed terminal ends takes back the rooms
// it made (one handed from object to object too), so nothing is left in the
// user's folder; a write already committed is off the list, and its file
// stays.
TEST(PreparedWrite, ATerminatingSignalTakesTheRoomBack) {
    testsupport::Sandbox sandbox;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const fs::path folder = sandbox.home() / ("signal-" + std::to_string(sig));
        fs::create_directories(folder);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As an interactive run has it, whatever this test was started with.
            ::signal(sig, SIG_DFL);
            cli::sys::PreparedWrite written;
            cli::sys::PreparedWrite handed;
            cli::sys::PreparedWrite waiting;
            if (cli::sys::PreparedWrite::prepare(folder / "written.toml", 16 * 1024, std::nullopt, written) ||
                cli::sys::PreparedWrite::prepare(folder / "handed.toml", 16 * 1024, std::nullopt, handed) ||
                cli::sys::PreparedWrite::prepare(folder / "olvy.toml", 16 * 1024, std::nullopt, waiting) ||
                written.commit("app = \"a\"\n"))
                ::_exit(10);
            const cli::sys::PreparedWrite taken = std::move(handed);
            ::raise(sig);
            ::_exit(11);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(reserved_folder_names(folder), std::vector<std::string>{"written.toml"});
    }
}

TEST(AtomicWrite, OnlyARegularFileIsReplaced) {
    testsupport::Sandbox sandbox;
    const fs::path folder = sandbox.home() / "w";
    for (const Node& node : nodes()) {
        for (bool through_link : {false, true}) {
            SCOPED_TRACE(std::string(node.what) + (through_link ? ", through a link" : ""));
            fs::remove_all(folder);
            fs::create_directories(folder);
            const fs::path target = folder / "state.json";
            const fs::path node_path = through_link ? folder / "node" : target;
            if (!node.make(node_path)) {
                EXPECT_NE(node.type, S_IFIFO) << "a FIFO can be made anywhere";
                continue;  // a device, not as root
            }
            if (through_link) fs::create_symlink("node", target);
            const std::string expected = std::string("not a regular file (") + node.kind + ")";

            EXPECT_EQ(cli::sys::write_file_atomic(target, "x", 0600), expected);
            EXPECT_EQ(cli::sys::write_file_atomic(target, "x", std::nullopt), expected);
            cli::sys::PreparedWrite write;
            EXPECT_EQ(cli::sys::PreparedWrite::prepare(target, 64, 0600, write), expected);
            EXPECT_EQ(type_at(node_path), node.type);
            if (through_link) {
                EXPECT_EQ(type_at(target), static_cast<mode_t>(S_IFLNK));
            }
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            const std::vector<std::string> left =
                through_link ? std::vector<std::string>{"node", "state.json"} : std::vector<std::string>{"state.json"};
            EXPECT_EQ(names, left);
        }
    }

    // Put in the file's place after the room was made: the commit looks again.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path target = folder / "state.json";
    testsupport::write_file(target, "old");
    cli::sys::PreparedWrite write;
    ASSERT_EQ(cli::sys::PreparedWrite::prepare(target, 64, 0600, write), std::nullopt);
    fs::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_EQ(write.commit("new"), "not a regular file (a FIFO)");
    EXPECT_EQ(type_at(target), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// As a write into the old file would leave them: as root the owner and the
// group, otherwise the group when the user belongs to it.
TEST(AtomicWrite, TheNewFileKeepsTheOldOnesOwnerAndGroup) {
    testsupport::Sandbox sandbox;
    const fs::path target = sandbox.home() / "olvy.toml";
    struct Row {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::optional<unsigned> mode;  // given to the write
        unsigned expected_mode;
    };
    std::vector<Row> rows;
    if (::geteuid() == 0) {
        // sudo: the operator's file stays the operator's.
        rows.push_back({"another owner and group, the mode kept", 65534, 65534, std::nullopt, 0664});
        rows.push_back({"another owner and group, a private mode given", 65534, 65534, 0600, 0600});
        rows.push_back({"root's group, another owner", 65534, 0, std::nullopt, 0644});
    }
    // umask 002 in a shared group: the group stays the team's.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    for (gid_t g : groups)
        if (g != ::getegid()) {
            rows.push_back({"a group of the user's", ::geteuid(), g, std::nullopt, 0664});
            break;
        }
    if (rows.empty()) GTEST_SKIP() << "not root, and in no group but the user's own";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(target);
        testsupport::write_file(target, "app = \"a\"\n");
        ASSERT_EQ(::chown(target.c_str(), row.uid, row.gid), 0);
        ASSERT_EQ(::chmod(target.c_str(), row.expected_mode == 0600 ? 0664 : row.expected_mode), 0);
        ASSERT_EQ(cli::sys::write_file_atomic(target, "app = \"b\"\n", row.mode), std::nullopt);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, row.uid);
        EXPECT_EQ(st.st_gid, row.gid);
        EXPECT_EQ(st.st_mode & 07777, row.expected_mode);
        EXPECT_EQ(testsupport::read_file(target), "app = \"b\"\n");
    }

    // A user who is not root, in the team's group (umask 002 and a shared
    // folder): the team's group stays; one the user is not in cannot.
    if (::geteuid() == 0) {
        const fs::path shared = sandbox.home() / "shared";
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
        const gid_t team = 100;
        auto file_of_group = [&](const char* name, gid_t gid) {
            testsupport::write_file(shared / name, "app = \"a\"\n");
            ASSERT_EQ(::chown((shared / name).c_str(), 65534, gid), 0);
            ASSERT_EQ(::chmod((shared / name).c_str(), 0664), 0);
        };
        file_of_group("team.toml", team);
        file_of_group("root.toml", 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(shared.c_str()) != 0 || ::setgroups(1, &team) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0)
                ::_exit(10);
            for (const char* name : {"team.toml", "root.toml"})
                if (cli::sys::write_file_atomic(name, "app = \"b\"\n", std::nullopt)) ::_exit(11);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::pair<const char*, gid_t> expected[] = {{"team.toml", team}, {"root.toml", 65534}};
        for (const auto& [name, gid] : expected) {
            struct stat st {};
            ASSERT_EQ(::stat((shared / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u) << name;
            EXPECT_EQ(st.st_gid, gid) << name;
            EXPECT_EQ(st.st_mode & 07777, 0664u) << name;
            EXPECT_EQ(testsupport::read_file(shared / name), "app = \"b\"\n");
        }
    }

    // A new file is the user's own.
    fs::remove(target);
    ASSERT_EQ(cli::sys::write_file_atomic(target, "x", 0600), std::nullopt);
    struct stat fresh {};
    ASSERT_EQ(::stat(target.c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_uid, ::geteuid());
}

// Inside a user namespace that maps only part of the ids (a rootless
// container), an owner it does not map shows as the overflow id: handing the
// file to that id would give it to the namespace's own `nobody`, who could
// then read the tokens. Such an owner or group is the writer's instead; a
// mapped one is kept, and outside a namespace `nobody` is a real owner.
TEST(AtomicWrite, AnOwnerANamespaceCannotNameIsNotHandedOn) {
    if (auto why = testsupport::user_namespaces_unavailable()) GTEST_SKIP() << *why;
    const testsupport::IdRange ids{100000, 65536};
    const uid_t root_inside = ids.first;
    const uid_t nobody_inside = ids.first + 65534;
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "cfg";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), root_inside, root_inside), 0);

    struct Row {
        const char* file;
        uid_t uid, gid;                   // the old file's, as the host sees them
        uid_t expected_uid, expected_gid;  // the new file's
    };
    const Row rows[] = {
        {"owner and group outside the map", 0, 0, root_inside, root_inside},
        {"group outside the map", ids.first + 1000, 0, ids.first + 1000, root_inside},
        {"owner outside the map", 0, ids.first + 1000, root_inside, ids.first + 1000},
        {"a mapped user's", ids.first + 1000, ids.first + 1000, ids.first + 1000, ids.first + 1000},
    };
    for (const Row& row : rows) {
        testsupport::write_file(folder / row.file, "old\n");
        ASSERT_EQ(::chown((folder / row.file).c_str(), row.uid, row.gid), 0);
        ASSERT_EQ(::chmod((folder / row.file).c_str(), 0644), 0);
    }
    testsupport::UserNamespaceSetup setup(ids);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setup.enter_in_child();
        for (const Row& row : rows)
            if (cli::sys::write_file_atomic(folder / row.file, "new\n", std::nullopt)) ::_exit(1);
        ::_exit(0);
    }
    const bool mapped = setup.map_from_parent(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(mapped);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        struct stat st {};
        ASSERT_EQ(::stat((folder / row.file).c_str(), &st), 0);
        EXPECT_EQ(testsupport::read_file(folder / row.file), "new\n");
        EXPECT_NE(st.st_uid, nobody_inside);
        EXPECT_NE(st.st_gid, nobody_inside);
        EXPECT_EQ(st.st_uid, row.expected_uid);
        EXPECT_EQ(st.st_gid, row.expected_gid);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }

    // On the host, root rewriting a file of `nobody` leaves it `nobody`'s.
    const fs::path hosts = folder / "nobody.toml";
    testsupport::write_file(hosts, "old\n");
    ASSERT_EQ(::chown(hosts.c_str(), 65534, 65534), 0);
    ASSERT_EQ(cli::sys::write_file_atomic(hosts, "new\n", 0600), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(hosts.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST(AtomicWrite, ARecordIsRemovedOnlyWhereItIsOne) {
    testsupport::Sandbox sandbox;
    const fs::path folder = sandbox.home() / "r";
    const fs::path place = folder / "state.json";
    auto fresh = [&] {
        fs::remove_all(folder);
        fs::create_directories(folder);
    };

    fresh();
    testsupport::write_file(place, "{}");
    EXPECT_EQ(cli::sys::remove_record_file(place), std::nullopt);
    EXPECT_EQ(type_at(place), 0u);

    // A link to a record goes itself; the file it led to stays.
    fresh();
    testsupport::write_file(folder / "kept.json", "{}");
    fs::create_symlink("kept.json", place);
    EXPECT_EQ(cli::sys::remove_record_file(place), std::nullopt);
    EXPECT_EQ(type_at(place), 0u);
    EXPECT_EQ(testsupport::read_file(folder / "kept.json"), "{}");

    // Nothing there is nothing to remove.
    fresh();
    EXPECT_EQ(cli::sys::remove_record_file(place), std::nullopt);

    for (const Node& node : nodes()) {
        for (bool through_link : {false, true}) {
            SCOPED_TRACE(std::string(node.what) + (through_link ? ", through a link" : ""));
            fresh();
            const fs::path node_path = through_link ? folder / "node" : place;
            if (!node.make(node_path)) continue;
            if (through_link) fs::create_symlink("node", place);
            EXPECT_EQ(cli::sys::remove_record_file(place), std::nullopt);
            EXPECT_EQ(type_at(node_path), node.type);
            if (through_link) {
                EXPECT_EQ(type_at(place), static_cast<mode_t>(S_IFLNK));
            }
        }
    }
    // A link that leads nowhere holds no record either.
    fresh();
    fs::create_symlink("gone.json", place);
    EXPECT_EQ(cli::sys::remove_record_file(place), std::nullopt);
    EXPECT_EQ(type_at(place), static_cast<mode_t>(S_IFLNK));
}

}  // namespace
