// The way out an error suggests must set exactly the folder it names when
// pasted into a shell, and run nothing.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "run.hpp"
#include "sys/literal.hpp"
#include "sys/text.hpp"

namespace {

TEST(ShellWord, APastedWordSetsExactlyTheTextAndRunsNothing) {
    struct Case {
        std::string text;
        std::string word;  // empty: only pasted back
    };
    const Case cases[] = {
        {"/srv/proj-1/x_y.z@2,a=b+c%d:e", "/srv/proj-1/x_y.z@2,a=b+c%d:e"},
        {"/home/me/my proj", "'/home/me/my proj'"},
        {"/tmp/it's", "'/tmp/it'\\''s'"},
        {"/tmp/~me", "'/tmp/~me'"},
        {"/tmp/$(touch ran-dollar)", ""},
        {"/tmp/`touch ran-backquote`", ""},
        {"/tmp/a\"b\\c$HOME;touch ran-semicolon", ""},
        {"/tmp/two\nlines", "'/tmp/two\nlines'"},
        {"/tmp/tab\there", ""},
        {"/tmp/caf\xc3\xa9", "'/tmp/caf\xc3\xa9'"},
        // What the error line would change or drop is written as bytes.
        {"/tmp/\x1b[31mred", "'/tmp/'$'\\x1b''[31mred'"},
        {"/tmp/bad\xff\xfe'", "'/tmp/bad'$'\\xff\\xfe'\\'"},
        {"/tmp/cr\r\x7f\xc2\x85\xe2\x80\xae", "'/tmp/cr'$'\\x0d\\x7f\\xc2\\x85\\xe2\\x80\\xae'"},
        {"\x01", "$'\\x01'"},
    };
    std::optional<std::string> bash;
    for (const char* path : {"/bin/bash", "/usr/bin/bash"})
        if (!bash && ::access(path, X_OK) == 0) bash = path;
    testsupport::Sandbox sb;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string word = cli::sys::shell_word(c.text);
        if (!c.word.empty()) {
            EXPECT_EQ(word, c.word);
        }
        // The error line prints it as it is.
        EXPECT_EQ(cli::sys::clean_message_text(word), word);
        std::vector<std::string> shells;
        if (bash) shells.push_back(*bash);
        // sh needs no $'...' for what plain quotes can hold.
        if (word.find("$'") == std::string::npos) shells.push_back("/bin/sh");
        for (const std::string& shell : shells) {
            SCOPED_TRACE(shell);
            testsupport::TempDir cwd;
            testsupport::RunOptions o;
            o.cwd = cwd.path();
            const auto r = sb.run_binary(
                shell, {"-c", "OLVY_STUDIO_REPO_ROOT=" + word + "\nprintf %s \"$OLVY_STUDIO_REPO_ROOT\""}, o);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, c.text);
            EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << "the pasted word ran something";
        }
    }
}

}  // namespace
