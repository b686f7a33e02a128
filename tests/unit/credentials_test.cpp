/*
 * Checks where access and refresh tokens are looked up: first the environment, then the profile's
 * stored value, then the command-line tools security and secret-tool, in that order. The fixture
 * replaces PATH with a folder of small shell scripts that stand in for the tools. Each script logs
 * its arguments before it acts, so a test can prove from the log both what a tool was asked and
 * that it was not run at all. A resolved token carries the name of its source, which the tests
 * compare along with the value.
 */
#include "credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "run.hpp"
#include "scoped_env.hpp"

namespace cred = cli::credentials;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cred::TokenValue;

namespace {

// Fake credential-store tools in a folder that is the whole PATH, so the
// machine's own tools (if any) are never asked. Each fake logs its
// arguments, one per line, to <name>.log.
class CredentialsTest : public ::testing::Test {
protected:
    // Both token variables are cleared so that values from the developer's own shell can't decide
    // a test. With PATH cut down to one folder, scripts can rely on shell builtins, but other
    // programs need a full path, as /bin/sleep does.
    void SetUp() override {
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        env_.set("PATH", bin_.string());
        env_.unset("OLVY_ACCESS_TOKEN");
        env_.unset("OLVY_REFRESH_TOKEN");
    }

    // Logging comes before the body, so a script that fails or hangs still leaves its trace. The
    // log is appended to, so repeated runs add up in one file.
    void tool(const std::string& name, const std::string& body) {
        fs::path p = bin_ / name;
        testsupport::write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                       log_path(name).string() + "'\n" + body + "\n");
        // Without the execute permission the script could not be started and would look like a
        // missing tool.
        fs::permissions(p, fs::perms::owner_all);
    }
    fs::path log_path(const std::string& name) const { return dir_.path() / (name + ".log"); }
    // nullopt means the tool never ran. A run without arguments would still create the file and
    // give an empty string.
    std::optional<std::string> log(const std::string& name) const {
        if (!fs::exists(log_path(name))) return std::nullopt;
        return testsupport::read_file(log_path(name));
    }

    testsupport::TempDir dir_;
    fs::path bin_;
    testsupport::ScopedEnv env_;
};

}  // namespace

TEST_F(CredentialsTest, ResolutionOrderAndBlanks) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> stored;
        std::optional<std::string> security;     // script body; absent = not installed
        std::optional<std::string> secret_tool;  // likewise
        std::optional<TokenValue> want;
    };
    // The format %065536d pads 7 with zeros to exactly 65536 bytes, which is 64 KiB and still
    // accepted. One byte more and the whole answer is refused, not cut, and the next tool is
    // asked. Bytes that are not UTF-8 are also treated by source: a tool's answer gets a
    // replacement mark, while such an environment value is ignored.
    const Case cases[] = {
        {"env wins over file", " env-tok \n", "file-tok", "echo kc", "echo st", TokenValue{"env-tok", "env"}},
        {"blank env ignored", " \t\n", "file-tok\n", "echo kc", std::nullopt, TokenValue{"file-tok", "file"}},
        {"non-UTF-8 env ignored", "\xff\xfe", "file-tok", std::nullopt, std::nullopt, TokenValue{"file-tok", "file"}},
        {"blank file, security", std::nullopt, "   ", "printf 'kc-tok\\n'", "echo st",
         TokenValue{"kc-tok", "keyring"}},
        {"security 44 then secret-tool", std::nullopt, std::nullopt, "exit 44", "printf 'st-tok\\n'",
         TokenValue{"st-tok", "keyring"}},
        {"security missing", std::nullopt, std::nullopt, std::nullopt, "printf '  st-tok\\n'",
         TokenValue{"st-tok", "keyring"}},
        {"security prints but fails", std::nullopt, std::nullopt, "echo kc-tok; exit 1", "echo st-tok",
         TokenValue{"st-tok", "keyring"}},
        {"security blank output", std::nullopt, std::nullopt, "printf ' \\n'", "echo st-tok",
         TokenValue{"st-tok", "keyring"}},
        {"invalid UTF-8 replaced", std::nullopt, std::nullopt, "printf 'a\\377b\\n'", std::nullopt,
         TokenValue{"a\xEF\xBF\xBD" "b", "keyring"}},
        {"answer of 64 KiB", std::nullopt, std::nullopt, "printf '%065536d' 7", "echo st-tok",
         TokenValue{std::string(65535, '0') + "7", "keyring"}},
        {"answer past 64 KiB", std::nullopt, std::nullopt, "printf '%065537d' 7", "echo st-tok",
         TokenValue{"st-tok", "keyring"}},
        {"both answer past 64 KiB", std::nullopt, std::nullopt, "printf '%01048576d' 7", "printf '%065537d' 7",
         std::nullopt},
        {"both missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"both fail", std::nullopt, "", "exit 44", "echo oops >&2; exit 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case, or a script from the case before would still be
        // found where this one wants the tool absent.
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        if (c.env)
            env_.set("OLVY_ACCESS_TOKEN", *c.env);
        else
            env_.unset("OLVY_ACCESS_TOKEN");
        if (c.security) tool("security", *c.security);
        if (c.secret_tool) tool("secret-tool", *c.secret_tool);
        cli::config::ProfileConfig profile;
        profile.access_token = c.stored;
        // A refresh token is present in every case, so the rows that expect nothing also show that
        // it is never handed out as an access token.
        profile.refresh_token = "refresh-is-not-asked";
        EXPECT_EQ(cred::resolve_access_token("default", profile), c.want);
    }
}

TEST_F(CredentialsTest, ToolsAreAskedOnlyWhenNeededAndInOrder) {
    tool("security", "echo kc-tok");
    tool("secret-tool", "echo st-tok");
    cli::config::ProfileConfig profile;
    profile.access_token = "file-tok";
    EXPECT_EQ(cred::resolve_access_token("default", profile), (TokenValue{"file-tok", "file"}));
    EXPECT_FALSE(log("security"));

    profile.access_token.reset();
    EXPECT_EQ(cred::resolve_access_token("default", profile), (TokenValue{"kc-tok", "keyring"}));
    EXPECT_TRUE(log("security"));
    EXPECT_FALSE(log("secret-tool"));
}

TEST_F(CredentialsTest, ArgumentsNameProfileAndKindOnePerArgument) {
    tool("security", "exit 44");
    tool("secret-tool", "exit 1");
    env_.set("OLVY_REFRESH_TOKEN", "");
    cli::config::ProfileConfig profile;
    profile.access_token = "only the access token is stored";
    // A shell would split this name at the blank and run the $(x) part. The logs show it arriving
    // unchanged inside a single argument.
    EXPECT_EQ(cred::resolve_refresh_token("my team $(x)", profile), std::nullopt);
    EXPECT_EQ(log("security"), "find-generic-password\n-s\nolvy-cli-my team $(x)-refresh\n-w\n");
    EXPECT_EQ(log("secret-tool"), "lookup\nservice\nolvy-cli\nprofile\nmy team $(x)\nkind\nrefresh\n");
}

TEST_F(CredentialsTest, RefreshTokenComesFromItsOwnPlaces) {
    cli::config::ProfileConfig profile;
    profile.access_token = "acc";
    profile.refresh_token = " ref\n";
    // The access token's variable is set to show that it has no effect on the refresh lookup,
    // which still answers from the file.
    env_.set("OLVY_ACCESS_TOKEN", "env-acc");
    EXPECT_EQ(cred::resolve_refresh_token("default", profile), (TokenValue{"ref", "file"}));
    env_.set("OLVY_REFRESH_TOKEN", "env-ref");
    EXPECT_EQ(cred::resolve_refresh_token("default", profile), (TokenValue{"env-ref", "env"}));
}

TEST_F(CredentialsTest, ProfileNameThatLooksLikeAnOptionNeverReachesTheTools) {
    tool("security", "echo kc-tok");
    tool("secret-tool", "echo st-tok");
    // Both scripts would answer if asked, so nullopt and the missing logs together show that the
    // name is refused before any tool starts. A hyphen further in, as in "a-b", is fine.
    EXPECT_EQ(cred::resolve_keyring_token("-w", cred::TokenKind::Access), std::nullopt);
    EXPECT_EQ(cred::resolve_keyring_token("--help", cred::TokenKind::Refresh), std::nullopt);
    EXPECT_FALSE(log("security"));
    EXPECT_FALSE(log("secret-tool"));
    EXPECT_EQ(cred::resolve_keyring_token("a-b", cred::TokenKind::Access), (TokenValue{"kc-tok", "keyring"}));
}

TEST_F(CredentialsTest, HangingToolIsKilledAndCountsAsNoToken) {
    // The script prints before it hangs, so this also checks that output from a tool that ran out
    // of time is thrown away. With exec the sleep takes over the shell's process, so killing the
    // tool leaves no child holding the pipe open.
    tool("security", "echo too-late; exec /bin/sleep 30");
    tool("secret-tool", "echo st-tok");
    auto start = std::chrono::steady_clock::now();
    auto got = cred::resolve_keyring_token("default", cred::TokenKind::Access, 250ms);
    // The bound is far above the 250 ms limit to allow for slow machines, yet below the 30 seconds
    // that waiting for the script would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(got, (TokenValue{"st-tok", "keyring"}));

    tool("secret-tool", "exec /bin/sleep 30");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(cred::resolve_keyring_token("default", cred::TokenKind::Access, 250ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}
