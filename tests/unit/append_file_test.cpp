// Appends from several processes at once to one file on a small disk that
// fills up while they write: whatever each one's last record met, the file
// holds only whole records, each exactly as one process wrote it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "run.hpp"
#include "small_fs.hpp"
#include "sys/append_file.hpp"

namespace {

namespace fs = std::filesystem;

// Record `n` of `writer`: its own text, of a length that lands records
// across page ends.
std::string appended_line(int writer, int n) {
    return "{\"writer\":" + std::to_string(writer) + ",\"n\":" + std::to_string(n) + ",\"pad\":\"" +
           std::string(static_cast<std::size_t>(300 + (writer * 37 + n * 101) % 1200), 'a' + writer) + "\"}\n";
}

TEST(AppendRecord, WritersFillingTheDiskTogetherLeaveOnlyWholeRecords) {
    if (auto why = testsupport::small_fs_unavailable()) GTEST_SKIP() << *why;
    testsupport::TempDir dir;
    testsupport::SmallFs disk(dir.path() / "disk");
    const fs::path file = disk.root() / "records.jsonl";
    constexpr int kWriters = 4;
    constexpr int kRecords = 200;  // several times what the disk holds

    // All of them start at once, once every one is there.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char go = 0;
            (void)::read(gate[0], &go, 1);
            for (int n = 0; n < kRecords; ++n) (void)cli::sys::append_record(file, appended_line(w, n), 0600);
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    const std::string text = testsupport::read_file(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the file ends in a cut record";
    std::map<int, int> next;  // each writer's records arrive in its order
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size() - 1;
        const std::string line = text.substr(start, end + 1 - start);
        start = end + 1;
        ++lines;
        int writer = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "{\"writer\":%d,\"n\":%d,", &writer, &n), 2) << "line " << lines;
        ASSERT_EQ(line, appended_line(writer, n)) << "line " << lines << " is not as written";
        EXPECT_GE(n, next[writer]);
        next[writer] = n + 1;
    }
    // The disk was full before the writers were done.
    EXPECT_LT(lines, kWriters * kRecords);
}

}  // namespace
