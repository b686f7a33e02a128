// Several runs saving cli.toml at once, through the real binary: each save
// merges under the lock beside the file, waits for another holder (or its
// death), and clears away what killed runs left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "config.hpp"
#include "json.hpp"
#include "platform_sim/sim.hpp"
#include "run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::config::CliConfig;
using testsupport::LiveRun;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

// Another process holding the lock until it is let go or killed.
class LockHolder {
public:
    explicit LockHolder(const fs::path& lock) {
        const std::string path = lock.string();
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe between fork and exit.
            ::close(ready[0]);
            ::close(hold[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            char c = 'x';
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            (void)::read(hold[0], &c, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c = 0;
        locked_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (pid_ > 0) kill_hard();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool locked() const { return locked_; }
    void release() {
        ::close(hold_);
        reap();
    }
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        ::close(hold_);
        reap();
    }

private:
    void reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int hold_ = -1;
    bool locked_ = false;
};

// "p0", "p1", ...; built piecewise, so the optimiser's false overflow
// warning stays away.
std::string profile_name(int i) {
    std::string name = "p";
    name += std::to_string(i);
    return name;
}

class ConcurrentSaves : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(sb.cli_toml().parent_path()); }

    fs::path lock() const { return fs::path(sb.cli_toml().string() + ".lock"); }
    CliConfig saved() const {
        auto text = sb.read_cli_toml();
        EXPECT_TRUE(text.has_value());
        auto parsed = CliConfig::parse(text.value_or(""));
        EXPECT_TRUE(parsed.ok()) << *text;
        return parsed.ok() ? *parsed : CliConfig{};
    }

    Sandbox sb;
};

TEST_F(ConcurrentSaves, TwentyParallelSetsOnTwentyProfilesKeepAllTwenty) {
    sb.write_cli_toml("[profiles.default]\nlocale = \"en\"\n");
    std::vector<std::unique_ptr<LiveRun>> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(std::make_unique<LiveRun>(
            sb, std::vector<std::string>{"--profile", profile_name(i), "config", "set", "--locale", "de"}));
    for (auto& run : runs) {
        RunResult r = run->wait(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    CliConfig config = saved();
    EXPECT_EQ(config.profiles.size(), 21u);
    EXPECT_EQ(config.profiles["default"].locale, "en");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(config.profiles[profile_name(i)].locale, "de") << i;
    ASSERT_TRUE(config.active_profile.has_value());
    EXPECT_EQ(config.active_profile->rfind("p", 0), 0u);
    EXPECT_EQ(testsupport::file_mode(sb.cli_toml()), 0600u);
    EXPECT_EQ(testsupport::file_mode(lock()), 0600u);
}

// Logout reports success: the token must stay gone whatever set does beside it.
TEST_F(ConcurrentSaves, LogoutRacingSetLeavesTheTokensGone) {
    for (int round = 0; round < 12; ++round) {
        sb.write_cli_toml(
            "[profiles.default]\naccess_token = \"tok\"\nrefresh_token = \"ref\"\nworkspace = \"ws_1\"\n");
        LiveRun logout(sb, {"auth", "logout"});
        LiveRun set(sb, {"config", "set", "--locale", "de"});
        RunResult out = logout.wait(30s);
        RunResult in = set.wait(30s);
        ASSERT_EQ(out.exit_code, 0) << out.err;
        ASSERT_EQ(in.exit_code, 0) << in.err;
        const CliConfig config = saved();
        ASSERT_TRUE(config.profiles.contains("default")) << "round " << round;
        const auto& p = config.profiles.at("default");
        EXPECT_EQ(p.access_token, std::nullopt) << "round " << round;
        EXPECT_EQ(p.refresh_token, std::nullopt) << "round " << round;
        EXPECT_EQ(p.workspace, std::nullopt) << "round " << round;
        EXPECT_EQ(p.locale, "de") << "round " << round;
    }
}

// A save waits while another process holds the lock, and goes on as soon as
// the holder lets go, or dies.
TEST_F(ConcurrentSaves, ASaveWaitsForTheHolderLettingGoOrKilled) {
    for (bool killed : {false, true}) {
        sb.write_cli_toml("[profiles.default]\nlocale = \"en\"\n");
        LockHolder holder(lock());
        ASSERT_TRUE(holder.locked());
        LiveRun set(sb, {"config", "set", "--locale", "de"});
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(sb.read_cli_toml(), "[profiles.default]\nlocale = \"en\"\n") << "saved while the lock was held";
        const auto let_go = std::chrono::steady_clock::now();
        if (killed)
            holder.kill_hard();
        else
            holder.release();
        RunResult r = set.wait(30s);
        // A save that missed the letting go would fail at its ten seconds.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - let_go, 25s);
        EXPECT_EQ(r.out, "profile: default\nupdated: true\n");
        EXPECT_EQ(sb.read_cli_toml(), "active_profile = \"default\"\n\n[profiles.default]\nlocale = \"de\"\n");
    }
}

// The wait outlasts a token refresh, which holds the lock over its request
// (up to 15 s).
TEST_F(ConcurrentSaves, AHolderThatNeverLetsGoFailsTheSaveAfterThirtySeconds) {
    const std::string before = "[profiles.default]\nlocale = \"en\"\n";
    sb.write_cli_toml(before);
    LockHolder holder(lock());
    ASSERT_TRUE(holder.locked());
    const auto start = std::chrono::steady_clock::now();
    RunOptions options;
    options.time_limit = 60s;
    RunResult r = sb.run({"config", "set", "--locale", "de"}, options);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: failed to write " + sb.cli_toml().string() +
                         ": timed out after 30 s waiting for another run to release `cli.toml.lock`\n");
    EXPECT_GE(waited, 30s);
    EXPECT_LT(waited, 90s);
    EXPECT_EQ(sb.read_cli_toml(), before);
}

// The platform's refresh tokens are single-use. Two runs that find the same
// pair expiring: the first to hold the lock trades it, the other waits and
// takes the pair the first saved; both go on with the new access token.
TEST_F(ConcurrentSaves, TwoRunsNearExpiryTradeTheRefreshTokenOnce) {
    platform_sim::Server sim;
    const auto stored = sim.issue_tokens();
    const auto traded = sim.issue_tokens();
    // The first trade is answered slowly, so the second run comes while it
    // is under way; any later trade of the same token is refused, as it is
    // spent.
    sim.world().with([&](platform_sim::WorldState& s) {
        s.tokens.at(stored.refresh_token).revoked = true;
        return 0;
    });
    platform_sim::Answer slow = platform_sim::json_answer(
        200, cli::JsonValue{{"access_token", traded.access_token}, {"refresh_token", traded.refresh_token}}.dump());
    slow.delay = 1500ms;
    sim.script("POST", "/v1/auth/refresh", slow);
    sb.write_cli_toml("active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + sim.base_url() +
                      "\"\nworkspace = \"" + platform_sim::kDemoWorkspaceId + "\"\naccess_token = \"" +
                      stored.access_token + "\"\nrefresh_token = \"" + stored.refresh_token +
                      "\"\naccess_token_expires_at = 1\n");

    LiveRun first(sb, {"whoami"});
    ASSERT_TRUE(sim.wait_for_requests(1, 20s));
    LiveRun second(sb, {"apps", "list"});
    RunResult a = first.wait(60s);
    RunResult b = second.wait(60s);
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;

    int trades = 0;
    for (const auto& request : sim.requests()) {
        if (request.path() == "/v1/auth/refresh") {
            ++trades;
            continue;
        }
        EXPECT_EQ(request.header("authorization").value_or(""), "Bearer " + traded.access_token) << request.target;
    }
    EXPECT_EQ(trades, 1);
    const CliConfig config = saved();
    ASSERT_TRUE(config.profiles.contains("default"));
    EXPECT_EQ(config.profiles.at("default").access_token, traded.access_token);
    EXPECT_EQ(config.profiles.at("default").refresh_token, traded.refresh_token);
}

// `auth refresh` trades the refresh token the file holds once it has the
// lock, not the one it loaded: another run may have traded that one and
// saved a new pair while this one waited.
TEST_F(ConcurrentSaves, AuthRefreshTradesTheTokenTheFileHoldsUnderTheLock) {
    platform_sim::Server sim;
    const auto loaded = sim.issue_tokens();
    const auto saved_meanwhile = sim.issue_tokens();
    // Spent by the other run's trade.
    sim.world().with([&](platform_sim::WorldState& s) {
        s.tokens.at(loaded.refresh_token).revoked = true;
        return 0;
    });
    auto file = [&](const platform_sim::TokenPair& pair) {
        return "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + sim.base_url() +
               "\"\naccess_token = \"" + pair.access_token + "\"\nrefresh_token = \"" + pair.refresh_token + "\"\n";
    };
    sb.write_cli_toml(file(loaded));

    LockHolder holder(lock());
    ASSERT_TRUE(holder.locked());
    LiveRun refresh(sb, {"auth", "refresh"});
    // Its room beside the file is made before it waits for the lock, after
    // it loaded the file.
    const fs::path folder = sb.cli_toml().parent_path();
    auto waiting = [&] {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path() != sb.cli_toml() && entry.path() != lock()) return true;
        return false;
    };
    auto came_to_the_lock = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return waiting();
    };
    ASSERT_TRUE(came_to_the_lock()) << "auth refresh never came to the lock";
    sb.write_cli_toml(file(saved_meanwhile));
    holder.release();

    RunResult r = refresh.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "profile: default\nrefreshed: true\n");
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"refresh_token":")" + saved_meanwhile.refresh_token + R"("})");
    // What the platform answered is what is kept: a pair it knows, unspent.
    const CliConfig config = saved();
    ASSERT_TRUE(config.profiles.contains("default"));
    const auto& kept = config.profiles.at("default");
    ASSERT_TRUE(kept.access_token && kept.refresh_token);
    EXPECT_NE(*kept.refresh_token, saved_meanwhile.refresh_token);
    EXPECT_NE(*kept.access_token, saved_meanwhile.access_token);
    EXPECT_EQ(kept.refresh_token_source, "refresh");
    sim.world().with([&](platform_sim::WorldState& s) {
        EXPECT_TRUE(s.tokens.at(saved_meanwhile.refresh_token).revoked) << "spent by this trade";
        EXPECT_TRUE(s.tokens.contains(*kept.access_token));
        EXPECT_FALSE(s.tokens.at(*kept.refresh_token).revoked);
        return 0;
    });

    // A profile whose refresh token is gone by then: nothing is traded or saved.
    sb.write_cli_toml(file(saved_meanwhile));
    LockHolder again(lock());
    ASSERT_TRUE(again.locked());
    sim.clear_requests();
    LiveRun late(sb, {"auth", "refresh"});
    ASSERT_TRUE(came_to_the_lock());
    const std::string signed_out = "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" +
                                   sim.base_url() + "\"\n";
    sb.write_cli_toml(signed_out);
    again.release();
    RunResult missing = late.wait(60s);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "error: refresh token missing for profile `default`\n");
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(sb.read_cli_toml(), signed_out);
}

// A run killed mid-save leaves a whole copy of the tokens; the next save
// removes it once it is a minute old, and spares a younger one.
TEST_F(ConcurrentSaves, StaleTemporaryCopiesAreRemovedByTheNextSave) {
    sb.write_cli_toml("[profiles.default]\naccess_token = \"tok\"\nrefresh_token = \"ref\"\n");
    const fs::path dir = sb.cli_toml().parent_path();
    const fs::path stale = dir / ".cli.toml.tmp-0a1b2c";
    const fs::path fresh = dir / ".cli.toml.tmp-3d4e5f";
    for (const fs::path& p : {stale, fresh}) {
        testsupport::write_file(p, "[profiles.default]\naccess_token = \"tok\"\n");
        fs::permissions(p, fs::perms(0600));
    }
    const auto old = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 2min);
    timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);

    RunResult r = sb.run({"auth", "logout"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(sb.read_cli_toml(), "[profiles.default]\n");
}

// Bytes that are not UTF-8 never reach the file, whichever way they come in,
// and every later run still reads it.
TEST_F(ConcurrentSaves, TextThatIsNotUtf8IsNeverSaved) {
    const std::string before = "[profiles.default]\nlocale = \"en\"\n";
    const std::vector<std::vector<std::string>> commands = {
        {"config", "set", "--locale", "\xff"},
        {"--profile", "\xff", "config", "set"},
        {"config", "profile", "use", "\xff"},
    };
    for (const auto& args : commands) {
        sb.write_cli_toml(before);
        RunResult r = sb.run(args);
        EXPECT_NE(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(sb.read_cli_toml(), before);
        RunResult later = sb.run({"config", "set", "--locale", "fr"});
        EXPECT_EQ(later.exit_code, 0) << later.err;
    }
    sb.write_cli_toml(before);
    RunResult r = sb.run({"config", "set", "--locale", "\xff"});
    if (r.exit_code == 1) {  // refused by the writer rather than by the parser
        EXPECT_EQ(r.err, "error: failed to serialize CLI config: `locale` of profile `default` is not valid UTF-8\n");
    }
}

}  // namespace
