// The standard-stream helpers that report their failures: writing to
// standard output, and reading answers line by line from standard input.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "sys/stdio.hpp"

namespace {

// Puts `fd` in place of `target` (0 or 1) for the guard's lifetime.
class Redirect {
public:
    Redirect(int target, int fd) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
    ~Redirect() {
        ::dup2(saved_, target_);
        ::close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int target_;
    int saved_;
};

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// What the pipe holds now, without waiting for its writer to close.
std::string drain_some(int fd) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST(TryWriteStdout, WritesEverythingOrReportsWhy) {
    {
        Pipe p;
        std::optional<cli::sys::WriteFailure> failed;
        {
            Redirect to_pipe(STDOUT_FILENO, p.write);
            failed = cli::sys::try_write_stdout("line one\nline two\n");
        }
        p.close_write();
        EXPECT_FALSE(failed);
        EXPECT_EQ(drain(p.read), "line one\nline two\n");
    }
    {
        // The reader has gone: SIGPIPE is ignored by the program (and here),
        // so the write fails with a broken pipe instead of killing the process.
        Pipe p;
        p.close_read();
        auto old = std::signal(SIGPIPE, SIG_IGN);
        std::optional<cli::sys::WriteFailure> failed;
        {
            Redirect to_pipe(STDOUT_FILENO, p.write);
            failed = cli::sys::try_write_stdout("lost\n");
        }
        std::signal(SIGPIPE, old);
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->broken_pipe());
        EXPECT_EQ(failed->text(), "Broken pipe (os error 32)");
    }
    {
        int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        std::optional<cli::sys::WriteFailure> failed;
        {
            Redirect to_full(STDOUT_FILENO, full);
            failed = cli::sys::try_write_stdout("no room\n");
        }
        ::close(full);
        ASSERT_TRUE(failed);
        EXPECT_FALSE(failed->broken_pipe());
        EXPECT_EQ(failed->text(), "No space left on device (os error 28)");
    }
}

// Under an OutlastReader a reader that left takes the rest of the output
// without a word, and the work goes on; a write failing for any other
// reason, a prompt, and every write once the scope is left still fail.
TEST(OutlastReader, OnlyAReaderThatLeftIsOutlasted) {
    auto old = std::signal(SIGPIPE, SIG_IGN);
    auto failure_of = [](const std::function<void()>& write) -> std::optional<cli::sys::WriteFailure> {
        try {
            write();
        } catch (const cli::sys::StdoutWriteFailed& failed) {
            return failed.failure;
        }
        return std::nullopt;
    };
    {
        // Results are judged once standard output is back, where they can be seen.
        Pipe p;
        std::string read;
        std::optional<cli::sys::WriteFailure> dropped, dropped_again, prompt, after;
        {
            Redirect to_pipe(STDOUT_FILENO, p.write);
            {
                cli::sys::OutlastReader outlast;
                cli::sys::write_stdout("read\n");
                read = drain_some(p.read);
                p.close_read();
                dropped = failure_of([] { cli::sys::write_stdout("dropped\n"); });
                dropped_again = failure_of([] { cli::sys::write_stdout("dropped too\n"); });
                prompt = cli::sys::try_write_stdout("name: ");
            }
            after = failure_of([] { cli::sys::write_stdout("after\n"); });
        }
        EXPECT_EQ(read, "read\n");
        EXPECT_FALSE(dropped);
        EXPECT_FALSE(dropped_again);
        ASSERT_TRUE(prompt);
        EXPECT_TRUE(prompt->broken_pipe());
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->broken_pipe());
    }
    {
        int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        std::optional<cli::sys::WriteFailure> failed;
        {
            Redirect to_full(STDOUT_FILENO, full);
            cli::sys::OutlastReader outlast;
            failed = failure_of([] { cli::sys::write_stdout("no room\n"); });
        }
        ::close(full);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->text(), "No space left on device (os error 28)");
    }
    std::signal(SIGPIPE, old);
}

// A non-blocking stream that is full has a slow reader, not a failed one:
// the writer waits until it takes more, on standard output and error alike.
TEST(TryWriteStdout, AFullNonBlockingStreamIsWaitedFor) {
    std::string text;
    for (int n = 0; text.size() < (1u << 20); ++n) text += "line " + std::to_string(n) + "\n";
    struct Row {
        int target;
        std::function<bool(const std::string&)> write;  // false: a failure reported
    } rows[] = {
        {STDOUT_FILENO, [](const std::string& t) { return !cli::sys::try_write_stdout(t); }},
        {STDERR_FILENO, [](const std::string& t) { return !cli::sys::try_write_stderr(t); }},
        // What the frame writes errors with reports nothing: all of it must arrive.
        {STDERR_FILENO, [](const std::string& t) { return cli::sys::write_stderr(t), true; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        Pipe p;
        ASSERT_EQ(::fcntl(p.write, F_SETFL, ::fcntl(p.write, F_GETFL) | O_NONBLOCK), 0);
        std::string got;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            got = drain(p.read);
        });
        bool written = false;
        {
            Redirect to_pipe(row.target, p.write);
            written = row.write(text);
        }
        p.close_write();
        reader.join();
        EXPECT_TRUE(written);
        EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
    }
}

TEST(ReadStdinLine, OneLineAtATimeAndTheEmptyAnswerAtTheEnd) {
    struct Row {
        std::string input;
        std::vector<std::string> answers;  // successive reads
    };
    const std::vector<Row> rows = {
        {"My Shop\nstaging\n", {"My Shop", "staging", "", ""}},
        {"\n", {"", ""}},
        {"", {""}},
        // A last line without a line feed, line breaks of other systems and
        // blanks are the caller's to trim.
        {"  first \r\nno end", {"  first \r", "no end", ""}},
        {"caf\xC3\xA9\n", {"caf\xC3\xA9"}},
    };
    for (const auto& row : rows) {
        Pipe p;
        ASSERT_EQ(::write(p.write, row.input.data(), row.input.size()), static_cast<ssize_t>(row.input.size()));
        p.close_write();
        Redirect from_pipe(STDIN_FILENO, p.read);
        for (const auto& expected : row.answers) {
            auto got = cli::sys::read_stdin_line();
            ASSERT_TRUE(got) << got.error().chain();
            EXPECT_EQ(*got, expected) << row.input;
        }
    }
}

TEST(ReadStdinLine, TakesNothingPastTheLineAndRefusesWhatIsNotText) {
    Pipe p;
    const std::string input = "answer\nleft for the next reader\nbad \xFF\n";
    ASSERT_EQ(::write(p.write, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    p.close_write();
    Redirect from_pipe(STDIN_FILENO, p.read);
    EXPECT_EQ(cli::sys::read_stdin_line().value(), "answer");
    // Another reader of the same stream sees the rest untouched.
    char buf[26] = {};
    ASSERT_EQ(::read(STDIN_FILENO, buf, 25), 25);
    EXPECT_EQ(std::string(buf), "left for the next reader\n");
    auto bad = cli::sys::read_stdin_line();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(), "stream did not contain valid UTF-8");

    // A stream that cannot be read reports the system's reason.
    int write_only = ::open("/dev/null", O_WRONLY);
    Redirect unreadable(STDIN_FILENO, write_only);
    ::close(write_only);
    auto failed = cli::sys::read_stdin_line();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "Bad file descriptor (os error 9)");
}

// A closed standard stream is held so that its use fails as on the closed
// descriptor and nothing opened later takes its number; without the null
// device, a pipe's other end does the same. Checked in a child, whose
// streams may be closed.
TEST(HoldClosedStandardStreams, UseStillFailsAndLaterOpensGoElsewhere) {
    struct Row {
        std::vector<int> closed;
        const char* device;
    };
    const Row rows[] = {
        {{1}, "/dev/null"},         {{0}, "/dev/null"},          {{2}, "/dev/null"},
        {{0, 1, 2}, "/dev/null"},   {{1, 2}, "/no/such/device"}, {{0}, "/no/such/device"},
        {{0, 2}, "/no/such/device"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.device) + ", " + std::to_string(row.closed.size()) + " closed from " +
                     std::to_string(row.closed.front()));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct stat before[3] {};
            for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
            for (int fd : row.closed) ::close(fd);
            if (cli::sys::hold_closed_standard_streams(row.device)) ::_exit(10);
            // A file opened now takes a number of its own.
            const int later = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
            if (later <= 2) ::_exit(11);
            char c = 'x';
            for (int fd = 0; fd <= 2; ++fd) {
                struct stat now {};
                if (::fstat(fd, &now) != 0) ::_exit(12);
                if (std::find(row.closed.begin(), row.closed.end(), fd) == row.closed.end()) {
                    // An open stream is left as it was.
                    if (now.st_ino != before[fd].st_ino || now.st_dev != before[fd].st_dev) ::_exit(13);
                    continue;
                }
                const ssize_t n = fd == 0 ? ::read(fd, &c, 1) : ::write(fd, &c, 1);
                if (n != -1 || errno != EBADF) ::_exit(20 + fd);
                // Children started with our streams get the held one too.
                if (::fcntl(fd, F_GETFD) != 0) ::_exit(30 + fd);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
