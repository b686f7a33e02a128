// olvy-platform-sim as a process: the first lines it prints, serving, and a
// clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform_sim/sim.hpp"
#include "run.hpp"

namespace {

using namespace std::chrono_literals;

// The sim started in the background with its standard output on a pipe;
// killed if a test leaves it running.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args) {
        // fds[0] is the read end kept by the parent and fds[1] the write end, which becomes the
        // child's standard output. If execv fails, the child leaves with 127 and no line appears.
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        // Built before fork: the child only calls async-signal-safe functions.
        std::string binary = OLVY_SIM_BINARY;
        // execv takes non-const char pointers, so the arguments are copied and argv points into
        // the copies. The vector must not change after argv is filled, or those pointers would
        // dangle.
        std::vector<std::string> copies = args;
        std::vector<char*> argv{binary.data()};
        for (auto& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has just closed its own write end, so read reports end of file once the child
        // is gone.
        out_ = fds[0];
    }
    // stop() sets pid_ to -1 after reaping, which keeps this from signalling a process id the
    // system may have reused.
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // The next whole line of standard output, or nullopt after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // The buffer is searched before the pipe is touched. When one read brings "a\nb\n",
            // this call returns "a" and the next returns "b" without polling.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                auto text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return text;
            }
            // The remaining time is worked out afresh on each pass, so a line arriving in small
            // pieces cannot extend the limit. Less than a millisecond truncates to 0 and counts as
            // time-out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{out_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            auto got = ::read(out_, chunk, sizeof chunk);
            // End of file also gives nullopt, so a sim that dies early ends the wait at once.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Sends `sig` and waits for the exit; the exit status, or -1 on time-out.
    int stop(int sig, std::chrono::milliseconds limit) {
        ::kill(pid_, sig);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes this a poll, repeated every 10 ms, so a child that ignores the signal
            // cannot hang the test. On time-out pid_ stays set and the destructor kills the child.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Death by signal maps to 128 plus its number, so an unhandled SIGTERM would give
                // 143 and fail a test that expects 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

TEST(PlatformSimBinary, PrintsItsAddressAndASignedInPairThenStopsCleanlyOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SimProcess sim({"--print-token"});
        // The order of the three reads is the order of printing: address, access token, refresh
        // token.
        auto base_url = sim.line(10s);
        auto access = sim.line(2s);
        auto refresh = sim.line(2s);
        ASSERT_TRUE(base_url && access && refresh);
        ASSERT_EQ(base_url->rfind("http://127.0.0.1:", 0), 0u) << *base_url;

        httplib::Client client(*base_url);
        auto me = client.Get("/v1/me", httplib::Headers{{"Authorization", "Bearer " + *access}});
        ASSERT_TRUE(me);
        EXPECT_EQ(me->status, 200);
        auto renewed = client.Post("/v1/auth/refresh", nlohmann::json{{"refresh_token", *refresh}}.dump(),
                                   "application/json");
        ASSERT_TRUE(renewed);
        EXPECT_EQ(renewed->status, 200);

        EXPECT_EQ(sim.stop(sig, 5s), 0) << "signal " << sig;
    }
}

TEST(PlatformSimBinary, ServesOnTheRequestedPort) {
    int port = 0;
    {
        platform_sim::Server probe;  // find a port that was free a moment ago
        port = probe.port();
    }
    SimProcess sim({"--port", std::to_string(port)});
    // A time-out yields nullopt, which never equals a string, so it fails here too.
    EXPECT_EQ(sim.line(10s), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(sim.stop(SIGTERM, 5s), 0);
}

TEST(PlatformSimBinary, RefusesBadArgumentsAndAPortInUse) {
    // Kept alive for the whole test so that its port is still taken when the last case runs.
    platform_sim::Server holder;
    testsupport::Sandbox sandbox;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string error;
    };
    std::vector<Case> cases = {
        {{"--port"}, 2, "--port needs a value"},
        {{"--port", "http"}, 2, "invalid port `http`"},
        {{"--port", "65536"}, 2, "invalid port `65536`"},
        {{"--port", "-1"}, 2, "invalid port `-1`"},
        {{"--verbose"}, 2, "unknown argument `--verbose`"},
        {{"--port", std::to_string(holder.port())}, 1, "cannot listen on 127.0.0.1:" + std::to_string(holder.port())},
    };
    for (const auto& c : cases) {
        testsupport::RunOptions options;
        // Were a bad argument accepted, the sim would go on serving; the limit ends such a run.
        options.time_limit = 10s;
        auto result = sandbox.run_binary(OLVY_SIM_BINARY, c.args, options);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back();
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "") << c.args.back();
    }
}

}  // namespace
