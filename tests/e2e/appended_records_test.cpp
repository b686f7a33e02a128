// The two files olvy appends a record to, the trace dump file and the
// telemetry file, in a folder that will not take a record: full, out of
// inodes, read-only, or not writable for the user. A record is there whole
// or not at all, the run goes on as if nothing happened, and the next run,
// once there is room again, adds a line that reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "json.hpp"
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

}  // namespace
