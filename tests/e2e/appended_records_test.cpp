// The two files olvy appends a record to, the trace dump file and the
// telemetry file, in a folder that will not take a record: full, out of
// inodes, read-only, or not writable for the user. A record is there whole
// or not at all, the run goes on as if nothing happened, and the next run,
// once there is room again, adds a line that reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "json.hpp"
#include "other_user.hpp"
#include "platform_sim/sim.hpp"
#include "run.hpp"
#include "small_fs.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::DiskFault;
using testsupport::RunOptions;

// The file's lines when each is a whole JSON object with its line feed;
// nullopt when one is cut or glued to the next.
std::optional<std::vector<cli::JsonValue>> whole_records(const std::string& text) {
    std::vector<cli::JsonValue> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return std::nullopt;
        const std::string line = text.substr(start, end - start);
        if (!cli::JsonValue::accept(line)) return std::nullopt;
        out.push_back(cli::JsonValue::parse(line));
        if (!out.back().is_object()) return std::nullopt;
        start = end + 1;
    }
    return out;
}

// A whole line that leaves less room in the last page of its file than any
// record takes, so that a record meeting a full disk is written in part.
std::string nearly_a_page() {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::string head = "{\"earlier\":\"";
    const std::string tail = "\"}\n";
    return head + std::string(page - 40 - head.size() - tail.size(), 'x') + tail;
}

struct Record {
    fs::path file;
    const char* member;  // a member every record of this file has
};

TEST(AppendedRecords, WholeOrAbsentOnADiskThatWillNotTakeThem) {
    if (auto why = testsupport::small_fs_unavailable()) GTEST_SKIP() << *why;
    const std::string earlier = nearly_a_page();
    for (DiskFault fault : testsupport::kDiskFaults) {
        for (bool existed : {true, false}) {
            // The telemetry file at its default place beside cli.toml
            // when there is one, else where its variable says.
            const bool by_variable = !existed;
            SCOPED_TRACE(testsupport::fault_name(fault) + (existed ? ", files there" : ", no files"));
            platform_sim::Server sim;
            testsupport::Sandbox sandbox;
            const fs::path folder = sandbox.cli_toml().parent_path();
            testsupport::SmallFs disk(folder);
            sandbox.write_cli_toml("active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" +
                                   sim.base_url() + "\"\naccess_token = \"" + sim.issue_access_token() + "\"\n");
            const Record trace{folder / "trace.jsonl", "url"};
            const Record telemetry{by_variable ? folder / "metrics.jsonl" : sandbox.telemetry_file(), "command"};
            if (existed)
                for (const Record& r : {trace, telemetry}) testsupport::write_file(r.file, earlier);

            disk.impose(fault, sandbox);
            RunOptions options;
            options.cwd = sandbox.home();
            options.env["OLVY_CLI_TELEMETRY_ENABLED"] = "1";
            if (by_variable) options.env["OLVY_CLI_METRICS_FILE"] = telemetry.file.string();
            options = disk.run_options(options);
            const std::vector<std::string> args = {"--retries", "0", "--trace-dump-file", trace.file.string(),
                                                   "whoami"};
            auto faulted = sandbox.run(args, options);
            EXPECT_EQ(faulted.exit_code, 0) << faulted.err;
            EXPECT_EQ(faulted.err, "");
            EXPECT_NE(faulted.out, "");

            std::size_t before[2] = {0, 0};
            for (int i = 0; i < 2; ++i) {
                const Record& r = i == 0 ? trace : telemetry;
                SCOPED_TRACE(r.file.filename().string());
                if (!existed) {
                    EXPECT_FALSE(fs::exists(r.file)) << "left behind: \"" << testsupport::read_file(r.file) << "\"";
                    continue;
                }
                const std::string text = testsupport::read_file(r.file);
                ASSERT_EQ(text.substr(0, earlier.size()), earlier);
                auto records = whole_records(text);
                ASSERT_TRUE(records.has_value()) << "a cut line: \"" << text.substr(earlier.size()) << "\"";
                before[i] = records->size();
            }

            disk.lift();
            auto freed = sandbox.run(args, options);
            EXPECT_EQ(freed.exit_code, 0) << freed.err;
            for (int i = 0; i < 2; ++i) {
                const Record& r = i == 0 ? trace : telemetry;
                SCOPED_TRACE(r.file.filename().string());
                ASSERT_TRUE(fs::exists(r.file));
                const std::string text = testsupport::read_file(r.file);
                auto records = whole_records(text);
                ASSERT_TRUE(records.has_value()) << "not whole lines: \"" << text << "\"";
                ASSERT_EQ(records->size(), before[i] + 1);
                EXPECT_TRUE(records->back().contains(r.member)) << records->back().dump();
            }
        }
    }
}

// Either file named in a folder that another user may write too, such as a
// team's setgid folder (root:65534, 2775): what that user put there is not
// written to, nor is a FIFO waited on; the run goes on as without the file,
// and a file or link of the operator's own there still takes its line.
TEST(AppendedRecords, OnlyTheOperatorsOwnRegularFileInASharedFolderTakesALine) {
    const bool root = ::geteuid() == 0;
    const std::string earlier = "{\"earlier\":1}\n";
    // Makes what stands at `at` before the run; gives back the file that must
    // gain a line after what it held, or nullopt when none may.
    using Plant = std::function<std::optional<fs::path>(const fs::path& at, const fs::path& cli_toml)>;
    const auto theirs = [](const fs::path& p) {
        ASSERT_EQ(::lchown(p.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0) << p;
    };
    struct Row {
        const char* what;
        bool needs_root;  // to give an entry to another user
        Plant plant;
        bool under_sudo = false;  // run as root for that user
    } rows[] = {
        {"another user's link to cli.toml", true,
         [&](const fs::path& at, const fs::path& cli_toml) -> std::optional<fs::path> {
             fs::create_symlink(cli_toml, at);
             theirs(at);
             return std::nullopt;
         }},
        {"another user's link to a file yet to be made", true,
         [&](const fs::path& at, const fs::path&) -> std::optional<fs::path> {
             fs::create_symlink(at.parent_path().parent_path() / "made-for-them.jsonl", at);
             theirs(at);
             return std::nullopt;
         }},
        {"another user's file", true,
         [&](const fs::path& at, const fs::path&) -> std::optional<fs::path> {
             testsupport::write_file(at, "theirs\n");
             EXPECT_EQ(::chmod(at.c_str(), 0666), 0);
             theirs(at);
             return std::nullopt;
         }},
        {"a second name of cli.toml", false,
         [](const fs::path& at, const fs::path& cli_toml) -> std::optional<fs::path> {
             fs::create_hard_link(cli_toml, at);
             return std::nullopt;
         }},
        {"a FIFO nobody reads", false,
         [](const fs::path& at, const fs::path&) -> std::optional<fs::path> {
             EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
             return std::nullopt;
         }},
        {"a file of the user sudo runs for", true,
         [&](const fs::path& at, const fs::path&) -> std::optional<fs::path> {
             testsupport::write_file(at, earlier);
             theirs(at);
             return at;
         },
         true},
        {"a plain file of the operator's", false,
         [&](const fs::path& at, const fs::path&) -> std::optional<fs::path> {
             testsupport::write_file(at, earlier);
             return at;
         }},
        {"the operator's link to a file of theirs", false,
         [&](const fs::path& at, const fs::path&) -> std::optional<fs::path> {
             const fs::path own = at.parent_path().parent_path() / ("own-" + at.filename().string());
             testsupport::write_file(own, earlier);
             fs::create_symlink(own, at);
             return own;
         }},
        {"the operator's link to a file of theirs yet to be made", false,
         [](const fs::path& at, const fs::path&) -> std::optional<fs::path> {
             const fs::path own = at.parent_path().parent_path() / ("new-" + at.filename().string());
             fs::create_symlink(own, at);
             return own;
         }},
    };
    struct Named {
        const char* name;
        bool trace;          // else the telemetry file
        const char* member;  // a member every record of this file has
    } files[] = {{"trace.jsonl", true, "url"}, {"metrics.jsonl", false, "command"}};

    for (const Row& row : rows) {
        for (const Named& file : files) {
            SCOPED_TRACE(std::string(row.what) + " as " + file.name);
            if (row.needs_root && !root) continue;
            platform_sim::Server sim;
            testsupport::Sandbox sandbox;
            const std::string config = "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" +
                                       sim.base_url() + "\"\naccess_token = \"" + sim.issue_access_token() + "\"\n";
            sandbox.write_cli_toml(config);
            const fs::path team = sandbox.home() / "team";
            fs::create_directory(team);
            if (root) {
                ASSERT_EQ(::chown(team.c_str(), 0, testsupport::kOtherUid), 0);
            }
            ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
            const fs::path at = team / file.name;
            const std::optional<fs::path> gains = row.plant(at, sandbox.cli_toml());
            const std::string planted = fs::is_regular_file(fs::symlink_status(at)) ? testsupport::read_file(at) : "";
            const std::string held = gains && fs::exists(*gains) ? testsupport::read_file(*gains) : "";

            RunOptions options;
            options.cwd = sandbox.home();
            options.time_limit = std::chrono::seconds(15);  // guards the hang only
            if (row.under_sudo) options.env["SUDO_UID"] = std::to_string(testsupport::kOtherUid);
            std::vector<std::string> args = {"--retries", "0"};
            if (file.trace) {
                args.insert(args.end(), {"--trace-dump-file", at.string()});
            } else {
                options.env["OLVY_CLI_TELEMETRY_ENABLED"] = "1";
                options.env["OLVY_CLI_METRICS_FILE"] = at.string();
            }
            args.push_back("whoami");
            auto r = sandbox.run(args, options);
            EXPECT_FALSE(r.timed_out) << "the run waited on the file";
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out, "");

            EXPECT_EQ(sandbox.read_cli_toml(), config) << "cli.toml changed";
            EXPECT_FALSE(fs::exists(sandbox.home() / "made-for-them.jsonl"));
            if (gains) {
                const std::string text = testsupport::read_file(*gains);
                ASSERT_EQ(text.substr(0, held.size()), held);
                auto records = whole_records(text.substr(held.size()));
                ASSERT_TRUE(records.has_value()) << "not whole lines: \"" << text << "\"";
                ASSERT_GE(records->size(), 1u);
                EXPECT_TRUE(records->back().contains(file.member)) << records->back().dump();
            } else if (!planted.empty()) {
                EXPECT_EQ(testsupport::read_file(at), planted) << "another user's file changed";
            }

            auto next = sandbox.run({"whoami"}, options);
            EXPECT_EQ(next.exit_code, 0) << next.err;
            EXPECT_EQ(next.out, r.out);
        }
    }
    if (!root) GTEST_SKIP() << "the rows of another user's entries need root";
}

}  // namespace
