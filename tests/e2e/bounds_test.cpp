// Hostile sizes through the real binary: files that never end, answers that
// never end or pass their cap. Each run ends in bounded time and memory.
// Memory is measured against the same command's peak on a small input, the
// sanitizer's quarantine of freed blocks switched off so that only what the
// program holds counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform_sim/sim.hpp"
#include "run.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kMiB = 1024;  // in the KiB of max_rss_kib
constexpr size_t kBodyCap = size_t{64} << 20;
const std::string kOverCap =
    "error: response decode failed; verify gateway response envelope: response body is larger than 64 MiB\n";

// Runs with a time limit far past what a bounded run needs, measuring it.
RunResult timed_run(const Sandbox& sb, const std::vector<std::string>& args, Clock::duration& took,
                    RunOptions options = {}) {
    options.time_limit = 120s;
    options.measure_peak_memory = true;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    const auto start = Clock::now();
    RunResult r = sb.run(args, options);
    took = Clock::now() - start;
    return r;
}

TEST(Bounds, FilesThatNeverEndAreReadOnlyToTheirCap) {
    Sandbox sb;
    sb.write_cli_toml("[profiles.default]\n");
    Clock::duration took{};
    const long small = timed_run(sb, {"config", "show"}, took).max_rss_kib;

    fs::remove(sb.cli_toml());
    fs::create_symlink("/dev/zero", sb.cli_toml());
    auto r = timed_run(sb, {"config", "show"}, took);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: failed to read config at " + sb.cli_toml().string() + ": file is larger than 16 MiB\n");
    EXPECT_LT(took, 100s);
    EXPECT_LT(r.max_rss_kib, small + 16 * kMiB + 48 * kMiB);

    // The project file is read the same way; its problems stay silent.
    fs::remove(sb.cli_toml());
    sb.write_cli_toml("[profiles.default]\n");
    const fs::path project = sb.home() / "project";
    fs::create_directories(project);
    fs::create_symlink("/dev/zero", project / "olvy.toml");
    RunOptions inside;
    inside.cwd = project;
    auto context = timed_run(sb, {"config", "context", "show"}, took, inside);
    EXPECT_EQ(context.exit_code, 0) << context.err;
    EXPECT_EQ(context.out, "profile: default\nworkspace: <unset>\napp: <unset>\nenvironment: <unset>\n");
    EXPECT_LT(took, 100s);
    EXPECT_LT(context.max_rss_kib, small + 16 * kMiB + 48 * kMiB);
}

class BodyBounds : public testing::Test {
protected:
    void SetUp() override {
        sb.write_cli_toml("[profiles.default]\napi_base_url = \"" + sim.base_url() + "\"\naccess_token = \"t\"\n");
    }

    RunResult whoami(Clock::duration& took) {
        // A time-out past the run's own limit: a body read to its end by the
        // time-out alone would kill the run.
        return timed_run(sb, {"--timeout-secs", "600", "--retries", "0", "whoami"}, took);
    }

    // The peak of the same run on a small answer.
    long small_peak() {
        sim.script("GET", "/v1/me", platform_sim::json_answer(200, R"({"name":"Ann"})"));
        Clock::duration took{};
        auto r = whoami(took);
        EXPECT_EQ(r.out, "profile: default\nname: Ann\n");
        return r.max_rss_kib;
    }

    // Room for one body at the cap, not for a second copy of it.
    static constexpr long kOneBody = 64 * kMiB + 40 * kMiB;

    platform_sim::Server sim;
    Sandbox sb;
};

TEST_F(BodyBounds, AnswerWithoutEndStopsAtTheCap) {
    const long small = small_peak();
    platform_sim::Answer endless;
    endless.endless_body = std::string(65536, ' ');
    sim.script("GET", "/v1/me", endless);
    Clock::duration took{};
    auto r = whoami(took);
    // A success whose body never arrived whole is no answer.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kOverCap);
    EXPECT_LT(took, 100s) << "ended by the cap, not by the time-out";
    EXPECT_LT(r.max_rss_kib, small + kOneBody);
}

TEST_F(BodyBounds, AnswerJustUnderTheCapIsReadAndJustOverIsNot) {
    const long small = small_peak();
    // A name, then blanks up to the size: large on the wire, small parsed.
    auto padded = [](size_t size) {
        std::string text = R"({"name":"Ann")";
        text.resize(size - 1, ' ');
        return text + "}";
    };
    platform_sim::Answer text;
    text.content_type = "text/plain";
    text.body = std::string(kBodyCap, 'x');
    struct Case {
        const char* name;
        platform_sim::Answer answer;
        std::string out;
        long room;  // above the small run's peak
        std::string err = "";
    };
    const Case cases[] = {
        // The JSON reader keeps a copy of a run of blanks as it skips it.
        {"JSON at the cap", platform_sim::json_answer(200, padded(kBodyCap)), "profile: default\nname: Ann\n",
         kOneBody + 64 * kMiB},
        {"JSON one byte over", platform_sim::json_answer(200, padded(kBodyCap + 1)), "", kOneBody, kOverCap},
        // Text that is not JSON becomes the value itself, never copied.
        {"text at the cap", text, "profile: default\n", kOneBody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.script("GET", "/v1/me", c.answer);
        Clock::duration took{};
        auto r = whoami(took);
        EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_LT(r.max_rss_kib, small + c.room);
    }
}

}  // namespace
