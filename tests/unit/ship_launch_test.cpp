// The first-run pieces in this process: the prompt's line reading and
// writing at the descriptors, and the id taken from a creation response.
#include "commands/ship/launch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "fd_capture.hpp"
#include "json.hpp"
#include "run.hpp"

namespace fs = std::filesystem;
using cli::JsonValue;
using cli::commands::ship::created_app_id;
using cli::commands::ship::prompt_line;

namespace {

// Standard input replaced by `fd` while the guard lives.
class StdinFrom {
public:
    // Takes ownership of `fd` and closes it once it is copied. The real input is duplicated in the
    // initializer, before dup2 replaces it.
    explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) {
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // A copy would put back and close the same saved descriptor a second time.
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved_;
};

// The caller owns the descriptor; the tests hand it straight to StdinFrom.
int file_with(const fs::path& path, const std::string& text) {
    testsupport::write_file(path, text);
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

TEST(PromptLine, WritesThePromptAloneAndReadsOneTrimmedLineAtATime) {
    testsupport::TempDir dir;
    // Three lines for four prompts: the first has space at both ends and a carriage return, the
    // third has no newline. Each call must leave the lines after its own unread, or the next
    // prompt would miss its answer.
    StdinFrom input(file_with(dir.path() / "answers", "  My Shop \t\r\nstaging\nlast without end"));
    std::vector<std::string> answers;
    testsupport::CapturedStreams streams = testsupport::capture_fds([&] {
        for (const char* prompt : {"app name: ", "environment: ", "third: ", "at the end: "}) {
            auto answer = prompt_line(prompt);
            ASSERT_TRUE(answer.ok()) << answer.error().chain();
            answers.push_back(*answer);
        }
    });
    // Nothing typed is echoed; the end of input is the empty answer.
    EXPECT_EQ(streams.out, "app name: environment: third: at the end: ");
    EXPECT_EQ(streams.err, "");
    EXPECT_EQ(answers, (std::vector<std::string>{"My Shop", "staging", "last without end", ""}));
}

TEST(PromptLine, FailuresToWriteOrReadAreNamed) {
    testsupport::TempDir dir;
    {
        // A folder as standard input cannot be read.
        StdinFrom input(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        testsupport::CapturedStreams streams;
        // The result is made inside the capture and checked outside it, so that a failure message
        // is not captured as well.
        std::optional<cli::CliResult<std::string>> got;
        streams = testsupport::capture_fds([&] { got.emplace(prompt_line("app name: ")); });
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error().chain(), "failed to read input: Is a directory (os error 21)");
        // The prompt is already out when the read fails.
        EXPECT_EQ(streams.out, "app name: ");
    }
    {
        // The byte e9 opens a three-byte UTF-8 sequence, and a newline follows in place of the
        // rest, so the line is not valid text. Only the start of the error is compared.
        StdinFrom input(file_with(dir.path() / "bad", "caf\xe9\n"));
        auto got = prompt_line("");
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().chain().rfind("failed to read input: ", 0), 0u) << got.error().chain();
    }
    {
        // Standard output that refuses the prompt: reported, nothing read.
        StdinFrom input(file_with(dir.path() / "unread", "kept\n"));
        int saved = ::dup(STDOUT_FILENO);
        // This device opens normally and fails each write with "no space left", so the error
        // arises from writing the prompt.
        int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ::dup2(full, STDOUT_FILENO);
        ::close(full);
        // The real output is put back before the checks, whose messages would otherwise be lost in
        // the full device.
        auto got = prompt_line("app name: ");
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().chain(), "stdout flush: No space left on device (os error 28)");
        // Reading the line now proves that the failed call took nothing from the input.
        auto next = prompt_line("");
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(*next, "kept");
    }
}

TEST(CreatedAppId, FirstPresentMemberDecidesAndOnlyAStringCounts) {
    struct Case {
        const char* body;
        const char* want;
    };
    // The order is app_id, id, app.app_id, app.id. An empty string is still a string and wins over
    // a later id. A wrong type ends the search instead of moving on: 7 in app_id gives the id
    // sent, not "b".
    const std::vector<Case> cases = {
        {R"({"app_id":"a1","id":"b","app":{"app_id":"c","id":"d"}})", "a1"},
        {R"({"id":"b","app":{"app_id":"c"}})", "b"},
        {R"({"app":{"app_id":"c","id":"d"}})", "c"},
        {R"({"app":{"id":"d"}})", "d"},
        {R"({"app_id":"","id":"b"})", ""},
        // A present value that is not a string means the id sent.
        {R"({"app_id":7,"id":"b"})", "sent-1a2b"},
        {R"({"app_id":null,"id":"b"})", "sent-1a2b"},
        {R"({"app":{"app_id":["x"],"id":"d"}})", "sent-1a2b"},
        {R"({"app":"d"})", "sent-1a2b"},
        {R"("created")", "sent-1a2b"},
        {R"({})", "sent-1a2b"},
    };
    for (const auto& c : cases) EXPECT_EQ(created_app_id(JsonValue::parse(c.body), "sent-1a2b"), c.want) << c.body;
}
