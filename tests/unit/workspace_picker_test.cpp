// The workspace picker without a console: project file, then profile, then
// the workspace the run was given with --workspace, else the usage error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "cli.hpp"
#include "client.hpp"
#include "commands/interactive.hpp"
#include "exit_codes.hpp"
#include "run.hpp"

namespace fs = std::filesystem;

namespace {

// Standard input on the null device and the current folder in a temporary
// one for the length of a test.
class NoConsoleIn {
public:
    // The old folder is stored before anything changes. The duplicate keeps the original standard
    // input open while the null device takes its descriptor number; the extra descriptor can then
    // be closed, as standard input holds its own.
    explicit NoConsoleIn(const fs::path& folder) : previous_(fs::current_path()) {
        saved_ = ::dup(STDIN_FILENO);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, STDIN_FILENO);
        ::close(null);
        fs::current_path(folder);
    }
    // Undoes both changes even when a failed assertion leaves the test early.
    ~NoConsoleIn() {
        fs::current_path(previous_);
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // A copy would restore standard input and close the saved descriptor a second time.
    NoConsoleIn(const NoConsoleIn&) = delete;
    NoConsoleIn& operator=(const NoConsoleIn&) = delete;

private:
    fs::path previous_;
    int saved_ = -1;
};

// Looks only above the given folder: for /tmp/x it checks /tmp, then stops at the root, which is
// its own parent.
bool olvy_toml_above(const fs::path& dir) {
    for (fs::path p = dir.parent_path(); p != p.parent_path(); p = p.parent_path())
        if (fs::exists(p / "olvy.toml")) return true;
    return false;
}

}  // namespace

TEST(WorkspacePicker, WithoutAConsoleTheGivenWorkspaceComesLast) {
    struct Row {
        const char* name;
        std::optional<std::string> project_file;  // olvy.toml's text
        std::optional<std::string> profile;
        std::optional<std::string> option;        // --workspace
        std::optional<std::string> expect;        // else the missing-workspace error
    };
    // The first row sets all three sources and each later one takes some away or blanks them, so
    // the order of precedence shows row by row. A blank value falls through to the next source
    // instead of being an error.
    const std::vector<Row> rows = {
        {"the project file wins", "workspace = \" ws_file \"\n", "ws_profile", "ws_option", "ws_file"},
        {"then the profile, trimmed", std::nullopt, "\tws_profile ", "ws_option", "ws_profile"},
        {"then the option, trimmed", std::nullopt, std::nullopt, "  ws_option\t", "ws_option"},
        {"a blank profile is no workspace", std::nullopt, "   ", "ws_option", "ws_option"},
        {"a blank project value is no workspace", "workspace = \"  \"\n", std::nullopt, "ws_option", "ws_option"},
        {"a blank option is no workspace", std::nullopt, std::nullopt, " \t ", std::nullopt},
        {"no option at all", "app = \"a\"\n", "", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TempDir dir;
        // Symbolic links are resolved first, so that the folders walked upwards are the real
        // parents.
        const fs::path here = fs::canonical(dir.path());
        // Skipping returns from the whole test, the remaining rows included, because such a file
        // could supply a workspace that the row doesn't expect.
        if (olvy_toml_above(here)) GTEST_SKIP() << "an olvy.toml above the temporary folder";
        if (row.project_file) testsupport::write_file(here / "olvy.toml", *row.project_file);
        // Declared after the temporary folder and so destroyed before it: the process has left the
        // folder by the time that object goes.
        NoConsoleIn guard(here);

        cli::CliArgs args;
        // The option goes only into the arguments the client is built from. The picker call below
        // doesn't receive it directly, so it can reach the picker only through the client.
        args.workspace = row.option;
        cli::config::ProfileConfig profile;
        profile.workspace = row.profile;
        auto client = cli::client::ApiClient::from_profile(args, profile);
        ASSERT_TRUE(client.ok()) << client.error().chain();

        auto picked = cli::commands::interactive::required_workspace_with_select_override("default", profile, *client,
                                                                                         "token", std::nullopt);
        if (row.expect) {
            ASSERT_TRUE(picked.ok()) << picked.error().chain();
            EXPECT_EQ(*picked, *row.expect);
        } else {
            ASSERT_FALSE(picked.ok()) << *picked;
            EXPECT_EQ(picked.error().chain(),
                      "workspace id is required; provide --workspace or set `workspace` in olvy.toml");
            // The error must also map to exit code 2, so that scripts can rely on the code and not
            // the wording.
            EXPECT_EQ(cli::exit_codes::from_error(picked.error()), 2);
        }
    }
}
