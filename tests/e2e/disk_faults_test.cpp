// What a folder that will not take a file costs: nothing. The file's folder
// sits on a small tmpfs that is full, out of inodes, read-only, or not
// writable for the user who runs (uid 65534 in a 0555 folder); each run must
// stop before the platform is asked for what cannot be undone (a refresh
// token spent, an app or add-on created), keep what was there, and leave
// nothing that was not; once the folder takes files again, the next run works.
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>

#include "platform_sim/sim.hpp"
#include "run.hpp"
#include "small_fs.hpp"

using namespace testsupport;
using platform_sim::json_answer;

namespace fs = std::filesystem;

namespace {

class DiskFaults : public testing::TestWithParam<DiskFault> {
protected:
    void SetUp() override {
        if (auto why = small_fs_unavailable()) GTEST_SKIP() << *why;
    }

    // The signed-in default profile; `extra` adds lines.
    std::string profile(const std::string& access, const std::string& extra = "") const {
        return "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + sim.base_url() +
               "\"\naccess_token = \"" + access + "\"\n" + extra;
    }

    std::size_t sent(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : sim.requests())
            if (r.path() == "/v1" + path) ++n;
        return n;
    }

    // What the folder holds besides the fault's own filler.
    static std::set<std::string> names_in(const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename() != ".filler") names.insert(entry.path().filename().string());
        return names;
    }

    static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

    platform_sim::Server sim;
    Sandbox sb;
};

std::string fault_label(const testing::TestParamInfo<DiskFault>& info) { return fault_name(info.param); }

}  // namespace

TEST_P(DiskFaults, AuthRefreshSpendsNoTokenItCannotKeep) {
    SmallFs small(sb.cli_toml().parent_path());
    const auto pair = sim.issue_tokens();
    const std::string start = profile(pair.access_token, "refresh_token = \"" + pair.refresh_token + "\"\n");
    sb.write_cli_toml(start);
    small.impose(GetParam(), sb);

    const RunResult r = sb.run({"auth", "refresh"}, small.run_options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err).rfind("error: failed to write " + sb.cli_toml().string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(sent("/auth/refresh"), 0u);
    EXPECT_EQ(read_file(sb.cli_toml()), start);
    EXPECT_EQ(names_in(small.root()), std::set<std::string>{"cli.toml"});

    // The stored refresh token was never spent: the next refresh works.
    small.lift();
    const RunResult again = sb.run({"auth", "refresh"}, small.run_options());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "profile: default\nrefreshed: true\n");
    EXPECT_EQ(read_file(sb.cli_toml()).find(pair.refresh_token), std::string::npos);
}

TEST_P(DiskFaults, ARefreshInsideASessionSpendsNoTokenItCannotKeep) {
    SmallFs small(sb.cli_toml().parent_path());
    const auto pair = sim.issue_tokens();
    // The stored expiry is long past: the session refreshes first.
    const std::string start = profile(pair.access_token, "refresh_token = \"" + pair.refresh_token +
                                                             "\"\naccess_token_expires_at = 1\n");
    sb.write_cli_toml(start);
    // The lock file an earlier save left: the refresh can take the lock.
    write_file(small.root() / "cli.toml.lock", "");
    small.impose(GetParam(), sb);

    const RunResult r = sb.run({"auth", "whoami"}, small.run_options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err).rfind("error: access token expired for profile `default`: failed to write " +
                                          sb.cli_toml().string() + ": ",
                                      0),
              0u)
        << r.err;
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(read_file(sb.cli_toml()), start);
    EXPECT_EQ(names_in(small.root()), (std::set<std::string>{"cli.toml", "cli.toml.lock"}));

    small.lift();
    const RunResult again = sb.run({"auth", "whoami"}, small.run_options());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(sent("/auth/refresh"), 1u);
    EXPECT_EQ(sent("/me"), 1u);
}

TEST_P(DiskFaults, ShipsFirstRunCreatesNoAppItCannotRecord) {
    SmallFs small(sb.home() / "src");
    sb.write_cli_toml(profile(sim.issue_access_token(), "workspace = \"" + std::string(platform_sim::kDemoWorkspaceId) + "\"\n"));
    small.impose(GetParam(), sb);

    RunOptions options = small.run_options();
    options.cwd = small.root();
    const RunResult r = sb.run({"--retries", "0", "ship", "--poll-secs", "0"}, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(first_line(r.err).rfind("error: failed to write olvy.toml: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("creating app"), std::string::npos) << r.out;
    EXPECT_EQ(sent("/apps/create"), 0u);
    EXPECT_EQ(names_in(small.root()), std::set<std::string>{});
}

TEST_P(DiskFaults, AddonsApplyCreatesNoAddOnItCannotRecord) {
    SmallFs small(sb.home() / "project");
    sb.write_cli_toml(profile(sim.issue_access_token(), "workspace = \"ws_1\"\n"));
    sim.script("POST", "/v1/addons/list", json_answer(200, R"({"items":[]})"));
    small.impose(GetParam(), sb);

    RunOptions options = small.run_options();
    options.cwd = small.root();
    const RunResult r = sb.run({"addons", "apply", "--app-id", "shop", "--addon-type", "redis"}, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: failed to write " + (fs::canonical(small.root()) / "olvy.toml").string() + ": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sent("/addons/create"), 0u);
    EXPECT_EQ(names_in(small.root()), std::set<std::string>{});
}

TEST_P(DiskFaults, ConfigSetLeavesNothingThatWasNotThere) {
    SmallFs small(sb.config_home());
    small.impose(GetParam(), sb);

    const RunResult r = sb.run({"config", "set", "--locale", "en-US"}, small.run_options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(small.root()), std::set<std::string>{}) << r.err;

    small.lift();
    const RunResult again = sb.run({"config", "set", "--locale", "en-US"}, small.run_options());
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(read_file(sb.cli_toml()).find("locale = \"en-US\"\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Each, DiskFaults, testing::ValuesIn(kDiskFaults), fault_label);

// A project file that fails only after the app was created (the folder taken
// from the user while the platform answers): the error names the app and how
// to use it, so that no rerun creates a second one.
TEST(DiskFaultAfterCreate, ShipNamesTheAppItCreated) {
    if (auto why = small_fs_unavailable()) GTEST_SKIP() << *why;
    platform_sim::Server sim;
    Sandbox sb;
    SmallFs small(sb.home() / "src");
    sb.write_cli_toml("active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + sim.base_url() +
                      "\"\naccess_token = \"" + sim.issue_access_token() + "\"\nworkspace = \"" +
                      platform_sim::kDemoWorkspaceId + "\"\n");
    // The user's own folder, writable for now.
    small.impose(DiskFault::not_writable, sb);
    small.lift();

    auto gate = std::make_shared<platform_sim::StreamGate>();
    platform_sim::Answer created;
    created.stream_chunks = {{R"({"app_id":"shop-7"})", std::chrono::milliseconds(0), gate}};
    sim.script("POST", "/v1/apps/create", created);

    RunOptions options = small.run_options();
    options.cwd = small.root();
    LiveRun run(sb, {"--retries", "0", "ship", "--poll-secs", "0"}, options);
    bool asked = false;
    for (int i = 0; i < 400 && !asked; ++i) {
        for (const auto& r : sim.requests()) asked = asked || r.path() == "/v1/apps/create";
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(asked);
    fs::permissions(small.root(), fs::perms(0555));
    gate->open();
    const RunResult r = run.wait(std::chrono::seconds(20));

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: failed to write olvy.toml: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; app `shop-7` was created: rerun with `--app shop-7 --environment prod` to ship it\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(small.root() / "olvy.toml"));
}
