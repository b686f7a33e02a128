// `db agent start`, `status` and `stop` through the real binary: the agent
// it spawns, the state file, and which processes it may stop. Every process
// started here, the detached agents included, carries the test's marker and
// is gone when the test ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <future>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "children.hpp"
#include "fake_docker.hpp"
#include "ports.hpp"
#include "raw_client.hpp"
#include "run.hpp"
#include "small_fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Client;
using testsupport::RunOptions;
using testsupport::RunResult;

const std::string kBanner = "Local DB agent is localhost-only and token-protected; stop it after use";
// Start prints this sentence in its JSON output, where the table output carries kBanner. Both are
// compared as part of the whole text, so a changed word on either side fails the start tests.
const std::string kJsonBanner =
    "Local DB agent is bound to localhost. Keep token private. Run `olvy db agent stop` when done.";
// "Connection: close" asks the server to end the connection after its answer, so a client that
// reads to the end does not have to sit out an idle limit.
const std::string kHealth = "GET /v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

using testsupport::free_port;

// The first number after `key` in the text, or -1.
long long number_after(const std::string& text, const std::string& key) {
    // The key goes into the pattern unescaped, so it must hold no regex metacharacters. "\D*" also
    // crosses line ends and minus signs: "pid: " in "status: running\npid: 417\n" gives 417, but a
    // key with no number behind it gives the next number further down the text. std::stoll throws
    // above 2^63 - 1, so the largest lifetime cannot be read this way.
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(key + "\\D*(\\d+)"))) return -1;
    return std::stoll(m[1]);
}

// Writes the file, creating its folder.
void put_file(const fs::path& path, const std::string& text) {
    // Nothing happens when the folder already exists, so a test may write the same path twice.
    fs::create_directories(path.parent_path());
    testsupport::write_file(path, text);
}

// A refused connection counts as no answer, and the status line must open the reply. True says
// only that something on the port answers 200, not that it is the agent: AnswersOkToAnything
// passes this check too, and one test relies on that.
bool answers_health(int port, const std::string& host = "127.0.0.1") {
    Client client(port, host);
    if (!client.connected()) return false;
    return client.exchange(kHealth).find("HTTP/1.1 200 OK\r\n") == 0;
}

// Another program on a port: answers "200 OK" to whatever connects, as
// long as it lives.
class AnswersOkToAnything {
public:
    // Binds, listens and only then starts the serving thread, so a client may connect as soon as
    // the constructor returns. ASSERT macros cannot be used in a constructor, hence ADD_FAILURE
    // and an early return. That return leaves thread_ empty, which the destructor allows for.
    explicit AnswersOkToAnything(int port) {
        // Close-on-exec keeps the socket out of the programs the test runs later. An inherited
        // copy would hold the port open after this object is gone.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without SO_REUSEADDR, connections of the dead agent still in TIME_WAIT could block the
        // bind. On Linux a socket still listening on the port blocks it all the same, which is
        // what the wait below is for.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A killed listener lets go of its port a moment after it is gone
        // from the process list.
        const auto until = Clock::now() + 10s;
        bool bound = false;
        // The comparison binds tighter than the assignment, so `bound` holds whether bind returned
        // 0. A failure of whatever kind is tried again every 10 ms until the 10 s are over.
        while (!(bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        if (!bound || ::listen(fd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on port " << port;
            return;
        }
        // The thread works on `this`, so the object must stay where it is until the destructor has
        // joined. fd_ is set before the thread starts and does not change afterwards, so it needs
        // no lock.
        thread_ = std::thread([this] {
            while (!done_) {
                // The 50 ms limit is what lets the thread notice done_. A bare accept would block
                // with no client there, and the join in the destructor would hang. A time-out and
                // a poll error both go back to the loop condition.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // Connections are served one at a time, so a client that connects and sends
                // nothing may hold up the next one for a second at most. What was read does not
                // matter, since the reply is the same.
                timeval read_bound{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &read_bound, sizeof read_bound);
                char request[1024];
                (void)::recv(c, request, sizeof request, 0);
                // Content-Length counts the two bytes of "ok". The reply goes out with
                // MSG_NOSIGNAL because a client that has already hung up would otherwise raise
                // SIGPIPE and end the whole test program.
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~AnswersOkToAnything() {
        // The order matters: flag, join, then close. Closing first would leave the thread polling
        // a descriptor number that another open could already have taken over.
        done_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    // Written by the destructor and read by the serving thread, hence atomic.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Gives each test a home folder and a process marker of its own. Tests run the binary through
// olvy(), read the record at one of the three paths, and ask the marker which of their processes
// are still alive. GoogleTest builds a new fixture for each test, so no record or agent carries
// over through these members.
class DbAgentLifecycle : public ::testing::Test {
protected:
    // The three places where these tests look for a record, in the order the binary tries them:
    // the path the variable names, the configuration folder, the temporary folder. The last two
    // come into play when the variable is blank or its place takes no record.
    fs::path state_file() const { return sandbox.home() / "state" / "db-agent-state.json"; }
    fs::path config_state() const { return sandbox.config_home() / "olvy" / "db-agent-state.json"; }
    fs::path temp_state() const { return sandbox.home() / "olvy" / "db-agent-state.json"; }

    // The environment of every run: the test's marker, and the state file
    // in the test's folder unless the test says otherwise.
    RunResult olvy(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                   std::vector<std::string> unset = {}) const {
        // Later steps win: first the marker, then the default state path, then the test's own
        // values, and last the removals. The options are local to the call, so several threads may
        // call this at once, as the concurrent-start test does.
        RunOptions options;
        options.env = marker.env();
        // The test is for the key, not for a value: a test that passes an empty path keeps it
        // empty, and that is how the tests reach the configuration and temporary folders.
        if (!env.count("OLVY_DB_AGENT_STATE_PATH")) options.env["OLVY_DB_AGENT_STATE_PATH"] = state_file().string();
        for (auto& [k, v] : env) options.env[k] = v;
        for (auto& name : unset) options.env.erase(name);
        // Moved only after the loop above has read the names.
        options.unset_env = std::move(unset);
        return sandbox.run(args, options);
    }

    // Members are destroyed in reverse order, so the marker goes first, while the sandbox its
    // processes ran in still exists.
    testsupport::Sandbox sandbox;
    testsupport::ChildMarker marker;
};

// The plain life of one agent, with each output compared whole. The pid, token and start time
// cannot be known beforehand, so they are taken from the first output and the state file and then
// expected unchanged in what follows.
TEST_F(DbAgentLifecycle, StartStatusStop) {
    const std::string port = free_port();
    auto start = olvy({"db", "agent", "start", "--port", port});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.err, "");
    const long long pid = number_after(start.out, "pid: ");
    // number_after gives -1 when the line is missing. Stopping here keeps such a value out of the
    // /proc path and the process comparison below.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(start.out, "status: running\npid: " + std::to_string(pid) + "\naddress: 127.0.0.1:" + port +
                             "\ntoken: [REDACTED]\nexpires_at_epoch: never\nsecurity_banner: " + kBanner + "\n");

    // The state file: seven keys in their order, private to the user.
    const std::string state = testsupport::read_file(state_file());
    // The match results point into `state`, so that string must stay alive and unchanged while m
    // is read. Group 1 is the token and group 2 the start time. regex_match takes the whole text,
    // so even a line end after the closing brace would fail.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(state, m,
                                 std::regex("\\{\n  \"pid\": " + std::to_string(pid) +
                                            ",\n  \"host\": \"127.0.0.1\",\n  \"port\": " + port +
                                            ",\n  \"token\": \"([A-Za-z0-9_-]{32})\",\n  \"token_ttl\": 0,\n"
                                            "  \"allow_secrets_read\": false,\n  \"started_at_epoch\": (\\d+)\n\\}")))
        << state;
    const std::string token = m[1];
    EXPECT_EQ(testsupport::file_mode(state_file()), 0600u);
    EXPECT_TRUE(answers_health(std::stoi(port)));
    // One marked process is left: the start command has ended, and no helper of it stays beside
    // the agent.
    EXPECT_EQ(marker.processes(), std::vector<pid_t>{static_cast<pid_t>(pid)});

    // Every local user may read a command line: the token is not on it,
    // yet the agent takes it.
    const std::string cmdline = testsupport::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel ends each argument in this file with a NUL byte, so the expected text is built
    // the same way. It shows the start time handed over as an argument, equal to the one in the
    // state file.
    std::string expected;
    for (const std::string& arg : std::vector<std::string>{"db", "agent", "run", "--host", "127.0.0.1", "--port", port,
                                                           "--token-ttl", "0", "--started-at-epoch", m[2]})
        expected += arg + '\0';
    // Cutting after the first NUL drops the program's own name, whose path is not under test:
    // "olvy\0db\0agent\0" becomes "db\0agent\0".
    EXPECT_EQ(cmdline.substr(cmdline.find('\0') + 1), expected);
    EXPECT_EQ(cmdline.find(token), std::string::npos);
    // An unknown path tells the two cases apart: the right token gets past the authorization and
    // meets 404, a wrong one is turned away with 401. The wrong token is the right one plus a
    // letter, so a comparison of the leading part alone would be caught.
    for (const std::string& bearer : {token, token + "x"}) {
        Client client(std::stoi(port));
        const std::string answer = client.exchange("GET /nothing HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                                   bearer + "\r\n\r\n");
        EXPECT_EQ(answer.rfind(bearer == token ? "HTTP/1.1 404 " : "HTTP/1.1 401 ", 0), 0u) << answer;
    }

    // Another start finds it, whatever it is given.
    auto again = olvy({"db", "agent", "start", "--port", free_port(), "--allow-secrets-read"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "status: already_running\npid: " + std::to_string(pid) + "\naddress: 127.0.0.1:" + port + "\n");
    // The record is the same byte for byte, so neither the second port nor --allow-secrets-read
    // found its way into it.
    EXPECT_EQ(testsupport::read_file(state_file()), state);

    auto status = olvy({"--output", "json", "db", "agent", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    const std::string started = m[2];
    // The JSON keys come in alphabetical order, unlike those in the state file. A lifetime of 0
    // means no expiry, shown as null here and as "never" in the table. The JSON form shows the
    // token in full, where the table of start redacts it.
    EXPECT_EQ(status.out, "{\n  \"allow_secrets_read\": false,\n  \"expires_at_epoch\": null,\n  \"host\": \"127.0.0.1\",\n"
                          "  \"pid\": " + std::to_string(pid) + ",\n  \"port\": " + port +
                              ",\n  \"started_at_epoch\": " + started + ",\n  \"status\": \"running\",\n  \"token\": \"" +
                              token + "\",\n  \"token_ttl\": 0\n}\n");

    auto stop = olvy({"db", "agent", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.err, "");
    EXPECT_EQ(stop.out, "status: stopped\npid: " + std::to_string(pid) + "\n");
    // These checks follow at once, without waiting, so stop may return only when the record, the
    // listening port and the process are all gone.
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_FALSE(Client(std::stoi(port)).connected()) << "the port still answers";
    EXPECT_TRUE(marker.processes().empty());

    struct After {
        std::vector<std::string> args;
        std::string err;
    };
    // With no record left, status and stop both fail with exit code 1. The reason after the colon
    // is the same for both, while the advice before it differs.
    const After after[] = {
        {{"db", "agent", "status"},
         "error: db agent is not configured; run `olvy db agent start`: failed to read db-agent state: no state file "
         "found\n"},
        {{"db", "agent", "stop"},
         "error: db agent is not configured; nothing to stop: failed to read db-agent state: no state file found\n"},
    };
    for (const auto& a : after) {
        auto r = olvy(a.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, a.err);
    }
}

// The largest 64-bit lifetime, a host given by name and a blank state path in one JSON run.
TEST_F(DbAgentLifecycle, JsonStartByNameWithLongestLifetimeInTheConfigurationFolder) {
    const std::string port = free_port();
    // A blank path counts as none: the configuration folder's file is used.
    auto start = olvy({"--output", "json", "db", "agent", "start", "--host", "localhost", "--port", port,
                       "--token-ttl", "18446744073709551615"},
                      {{"OLVY_DB_AGENT_STATE_PATH", " \t "}});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.err, "");
    // Only the pid and the start time are read as numbers. The lifetime and expiry are 2^64 - 1,
    // too large for number_after, and are compared as text.
    const long long pid = number_after(start.out, "\"pid\": ");
    const long long started = number_after(start.out, "\"started_at_epoch\": ");
    std::smatch token;
    ASSERT_TRUE(std::regex_search(start.out, token, std::regex("\"token\": \"([A-Za-z0-9_-]{32})\"")));
    // The expiry stays at the maximum instead of wrapping. Plain 64-bit addition of a start time
    // of 1700000000 and this lifetime would give 1699999999, an agent that had expired before it
    // began.
    EXPECT_EQ(start.out, "{\n  \"allow_secrets_read\": false,\n  \"expires_at_epoch\": 18446744073709551615,\n"
                         "  \"host\": \"localhost\",\n  \"pid\": " + std::to_string(pid) + ",\n  \"port\": " + port +
                             ",\n  \"security_banner\": \"" + kJsonBanner + "\",\n  \"started_at_epoch\": " +
                             std::to_string(started) + ",\n  \"status\": \"running\",\n  \"token\": \"" +
                             token[1].str() + "\",\n  \"token_ttl\": 18446744073709551615\n}\n");
    ASSERT_TRUE(fs::exists(config_state()));
    EXPECT_EQ(testsupport::file_mode(config_state()), 0600u);
    // The mask leaves the permission bits alone, so a set-group-id bit on the folder would not
    // matter.
    EXPECT_EQ(testsupport::file_mode(config_state().parent_path()) & 0777, 0700u);
    EXPECT_FALSE(fs::exists(state_file()));
    EXPECT_TRUE(answers_health(std::stoi(port)));

    // Killed behind its back: stopped, and the file stays.
    marker.kill_all();
    // An empty value leads to the same file as the blanks did at the start. Status still exits
    // with 0 for a dead agent: a record was found, and "stopped" is an answer, not an error.
    auto status = olvy({"db", "agent", "status"}, {{"OLVY_DB_AGENT_STATE_PATH", ""}});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "status: stopped\npid: " + std::to_string(pid) + "\naddress: localhost:" + port +
                              "\nallow_secrets_read: false\n");
    EXPECT_TRUE(fs::exists(config_state()));
}

// A port answers for an agent only while the agent started then is alive:
// another program that took the port of a dead one is not it.
TEST_F(DbAgentLifecycle, DeadAgentsPortAnsweredByAnotherProgramIsStopped) {
    const std::string port = free_port();
    auto start = olvy({"db", "agent", "start", "--port", port});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const long long pid = number_after(start.out, "pid: ");
    // The key is given without its quotes here; the closing quote, the colon and the space are
    // skipped as non-digits.
    const std::string started = std::to_string(number_after(testsupport::read_file(state_file()), "started_at_epoch"));
    // The returned list must be exactly the recorded agent. If another process had been killed, or
    // none, the port might still belong to the live agent and the test would prove nothing.
    ASSERT_EQ(marker.kill_all(), std::vector<pid_t>{static_cast<pid_t>(pid)});

    AnswersOkToAnything other(std::stoi(port));
    // Makes sure the health check really succeeds on this port. If nothing answered, "stopped"
    // below would follow from the silent port, and the case under test would not arise.
    ASSERT_TRUE(answers_health(std::stoi(port)));
    auto table = olvy({"db", "agent", "status"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.err, "");
    EXPECT_EQ(table.out, "status: stopped\npid: " + std::to_string(pid) + "\naddress: 127.0.0.1:" + port +
                             "\nallow_secrets_read: false\n");
    auto json = olvy({"--output", "json", "db", "agent", "status"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    std::smatch token;
    ASSERT_TRUE(std::regex_search(json.out, token, std::regex("\"token\": \"([A-Za-z0-9_-]{32})\"")));
    EXPECT_EQ(json.out, "{\n  \"allow_secrets_read\": false,\n  \"expires_at_epoch\": null,\n  \"host\": \"127.0.0.1\",\n"
                        "  \"pid\": " + std::to_string(pid) + ",\n  \"port\": " + port +
                            ",\n  \"started_at_epoch\": " + started + ",\n  \"status\": \"stopped\",\n  \"token\": \"" +
                            token[1].str() + "\",\n  \"token_ttl\": 0\n}\n");
    EXPECT_TRUE(fs::exists(state_file()));
}

// A discovery runs docker with a time-out, in a process group of its own:
// stopping the agent in the middle of it leaves no part of its session.
TEST_F(DbAgentLifecycle, StopEndsTheAgentsWholeSession) {
    // The fake docker's `ps` is made to hang, so the discovery is still under way when stop comes.
    // install() fills in a RunOptions, but olvy() builds its own, so the environment and the names
    // to unset are handed over separately.
    testsupport::FakeDocker docker;
    docker.hang("ps");
    testsupport::RunOptions with_docker;
    docker.install(with_docker);
    const std::string port = free_port();
    // JSON output, because the request below needs the token and the table form would redact it.
    auto start = olvy({"--output", "json", "db", "agent", "start", "--port", port}, with_docker.env,
                      with_docker.unset_env);
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const pid_t agent = static_cast<pid_t>(number_after(start.out, "\"pid\": "));
    std::smatch token;
    ASSERT_TRUE(std::regex_search(start.out, token, std::regex("\"token\": \"([A-Za-z0-9_-]{32})\"")));

    // Asked for, never awaited.
    Client discovery(std::stoi(port));
    discovery.send("GET /v1/local-db/candidates HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                   token[1].str() + "\r\n\r\n");
    const auto until = Clock::now() + 20s;
    while (!docker.hung_pid() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(docker.hung_pid().has_value()) << "docker was never run";
    const pid_t stuck = static_cast<pid_t>(*docker.hung_pid());
    const auto ids = testsupport::process_ids(stuck);
    ASSERT_TRUE(ids.has_value());
    // The hanging docker is in the agent's session but leads a process group of its own. A signal
    // to the agent's group would therefore miss it, and stop has to end the session as a whole.
    EXPECT_EQ(ids->session, agent);
    EXPECT_EQ(ids->group, stuck);

    auto stop = olvy({"db", "agent", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "status: stopped\npid: " + std::to_string(agent) + "\n");
    // Asked in two ways: by session and by marker. The second would also show a process that had
    // moved to another session.
    EXPECT_EQ(testsupport::session_processes(agent), std::vector<pid_t>{});
    EXPECT_EQ(marker.processes(), std::vector<pid_t>{});
}

// A SIGTERM to the agent reaches every `docker` it has under way, however
// many requests run one: none is left running once the agent is gone.
TEST_F(DbAgentLifecycle, ATerminatingSignalEndsEveryDockerUnderWay) {
    // Each round has its own fake docker, port and agent. The larger one shows that the clean-up
    // does not depend on a small number of requests.
    for (const int requests : {4, 20}) {
        SCOPED_TRACE(requests);
        testsupport::FakeDocker docker;
        docker.hang("ps");
        testsupport::RunOptions with_docker;
        docker.install(with_docker);
        // The agent is run directly instead of through start, so it is the test's own child and
        // its exit can be read. Its token must then be known beforehand; this one has 32
        // characters, like the generated ones.
        const std::string token = "agentTokenForTheSignalTest_01234";
        const std::string port = free_port();
        testsupport::ChildProcess agent(sandbox, marker,
                                        {"db", "agent", "run", "--host", "127.0.0.1", "--port", port, "--token", token,
                                         "--token-ttl", "0", "--started-at-epoch", "1"},
                                        with_docker);
        ASSERT_TRUE(agent.wait_accepting(std::stoi(port))) << agent.err();

        // The clients stay in the vector so that their connections remain open until after the
        // signal.
        std::vector<std::unique_ptr<Client>> asking;
        for (int i = 0; i < requests; ++i) {
            asking.push_back(std::make_unique<Client>(std::stoi(port)));
            asking.back()->send("GET /v1/local-db/candidates HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                token + "\r\n\r\n");
        }
        // Counts the recorded calls whose first argument is "ps". Other docker commands the agent
        // might run do not count towards the number of requests.
        const auto started = [&] {
            const auto calls = docker.invocations();
            return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return !c.empty() && c[0] == "ps"; });
        };
        const auto until = Clock::now() + 30s;
        while (started() < requests && Clock::now() < until) std::this_thread::sleep_for(10ms);
        // Equality also catches a request that had run `ps` twice by then. The signal is sent only
        // after this, so each request has a docker to lose.
        ASSERT_EQ(started(), requests) << "not every request ran docker";

        ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
        std::optional<int> ended;
        const auto gone_by = Clock::now() + 30s;
        while (!(ended = agent.ended()) && Clock::now() < gone_by) std::this_thread::sleep_for(10ms);
        // SIGTERM is 15, so the expected value is 143. An agent still running after 30 s leaves
        // `ended` empty, which differs from 143 and fails as well.
        EXPECT_EQ(ended, 128 + SIGTERM) << agent.err();
        // What the signal did not reach outlives the agent for good.
        std::vector<pid_t> left = marker.processes();
        // Shares its deadline with the wait above: the agent and its docker processes together get
        // 30 s from the signal.
        while (!left.empty() && Clock::now() < gone_by) {
            std::this_thread::sleep_for(10ms);
            left = marker.processes();
        }
        EXPECT_EQ(left, std::vector<pid_t>{});
        // The check above does not end the test, so leftovers are cleared here; otherwise they
        // would be counted again in the next round.
        marker.kill_all();
    }
}

// "::1" goes to the resolver as a host of its own: the agent listens there
// and the pings reach it.
TEST_F(DbAgentLifecycle, OnTheIPv6Loopback) {
    const std::string port = free_port();
    auto start = olvy({"db", "agent", "start", "--host", "::1", "--port", port});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    // Host and port are joined with a plain colon and no brackets, so the address reads "::1:"
    // followed by the port.
    EXPECT_NE(start.out.find("\naddress: ::1:" + port + "\n"), std::string::npos) << start.out;
    EXPECT_TRUE(answers_health(std::stoi(port), "::1"));
    auto status = olvy({"db", "agent", "status"});
    // "status: running\n" is 16 characters long, and so is "status: stopped\n". A shorter output
    // is no problem: substr then returns what there is and the comparison fails.
    EXPECT_EQ(status.out.substr(0, 16), "status: running\n");
    EXPECT_EQ(olvy({"db", "agent", "stop"}).exit_code, 0);
    EXPECT_TRUE(marker.processes().empty());
}

TEST_F(DbAgentLifecycle, RefusedBeforeAnythingIsSpawned) {
    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    const std::string host_error = "error: invalid host: db agent host must be localhost only\n";
    // "[::1]" is refused although plain "::1" is accepted, and "127.0.0.1.example" shows that
    // beginning like a loopback address is not enough. Port 0 would let the system pick a port, so
    // the recorded one would not be where the agent listens.
    const Case cases[] = {
        {{"--host", "0.0.0.0"}, host_error},
        {{"--host", "[::1]"}, host_error},
        {{"--host", "db.example"}, host_error},
        {{"--host", "127.0.0.1.example"}, host_error},
        {{"--port", "0"}, "error: invalid port: db agent port must not be 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front() + " " + c.options.back());
        std::vector<std::string> args = {"db", "agent", "start"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = olvy(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Checked in each case, so an agent or a record left by one refusal is reported under the
        // options that caused it.
        EXPECT_TRUE(marker.processes().empty());
        EXPECT_FALSE(fs::exists(state_file()));
    }
}

TEST_F(DbAgentLifecycle, DamagedStateInTheTemporaryFolder) {
    // Without the variable: the configuration folder first, then the
    // temporary one, where a damaged file waits.
    put_file(temp_state(), "{\"pid\":");
    const std::string port = free_port();
    auto start = olvy({"db", "agent", "start", "--port", port}, {{"OLVY_DB_AGENT_STATE_PATH", ""}});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    // Start gets past the damaged file and records its agent in the configuration folder; the
    // damaged text is neither repaired nor replaced.
    EXPECT_TRUE(fs::exists(config_state()));
    EXPECT_EQ(testsupport::read_file(temp_state()), "{\"pid\":");

    auto status = olvy({"db", "agent", "status"}, {{"OLVY_DB_AGENT_STATE_PATH", ""}});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out.substr(0, 16), "status: running\n");

    // The damaged file is no record: stop leaves it.
    auto stop = olvy({"db", "agent", "stop"}, {{"OLVY_DB_AGENT_STATE_PATH", ""}});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_FALSE(fs::exists(config_state()));
    EXPECT_EQ(testsupport::read_file(temp_state()), "{\"pid\":");
    EXPECT_TRUE(marker.processes().empty());

    // Alone, the damaged file is what status and stop report.
    put_file(temp_state(), "{\"pid\":");
    auto damaged = olvy({"db", "agent", "status"}, {{"OLVY_DB_AGENT_STATE_PATH", ""}});
    EXPECT_EQ(damaged.exit_code, 1);
    // Only the beginning is compared: it must name the file, while the decoder's own wording after
    // the colon is left open.
    EXPECT_EQ(damaged.err.rfind("error: db agent is not configured; run `olvy db agent start`: failed to decode " +
                                    temp_state().string() + ": ",
                                0),
              0u)
        << damaged.err;
}

TEST_F(DbAgentLifecycle, AnotherUsersStateInTheTemporaryFolderIsNotThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::map<std::string, std::string> no_path = {{"OLVY_DB_AGENT_STATE_PATH", ""}};
    // Their file, planted where ours would be: neither read nor removed.
    put_file(temp_state(), "{\"pid\":1}");
    // The ids only have to differ from those of root, which this test runs as.
    ASSERT_EQ(::chown(temp_state().c_str(), 65534, 65534), 0);
    auto status = olvy({"db", "agent", "status"}, no_path);
    EXPECT_EQ(status.exit_code, 1);
    // The same message as when no file exists. Had the file been read, its incomplete record would
    // have led to "failed to decode", as in the test before.
    EXPECT_EQ(status.err, "error: db agent is not configured; run `olvy db agent start`: failed to read db-agent "
                          "state: no state file found\n");
    EXPECT_EQ(olvy({"db", "agent", "stop"}, no_path).exit_code, 1);
    EXPECT_TRUE(fs::exists(temp_state()));

    // Their folder: not written through, even when nothing else is left.
    fs::remove(temp_state());
    // Now the folder belongs to the other user and is empty. Root may write there whatever the
    // permission bits say, so the refusal has to come from a look at the owner.
    ASSERT_EQ(::chown(temp_state().parent_path().c_str(), 65534, 65534), 0);
    const fs::path blocker = sandbox.home() / "blocker";
    testsupport::write_file(blocker, "");
    // A plain file as XDG_CONFIG_HOME means that no folder can be made below it. That leaves the
    // temporary folder as the last place, and start must fail sooner than use it.
    auto start = olvy({"db", "agent", "start", "--port", free_port()},
                      {{"OLVY_DB_AGENT_STATE_PATH", ""}, {"XDG_CONFIG_HOME", blocker.string()}});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "error: failed to persist db-agent state in available locations\n");
    EXPECT_FALSE(fs::exists(temp_state()));
    EXPECT_TRUE(marker.processes().empty());
}

TEST_F(DbAgentLifecycle, StopSignalsOnlyTheRecordedAgent) {
    // A live process of the test that is no agent.
    testsupport::ChildProcess bystander(sandbox, marker, {"600"}, {}, "/bin/sleep");
    // The record claims to be as fresh as the bystander process, so an old start time cannot be
    // what gives it away.
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    // Cut to a signed 32-bit pid, this number is the bystander's pid negated: for 4242 it is
    // 4294963054, which becomes -4242. kill() takes a negative pid for a process group, so a
    // careless conversion would signal the bystander's group.
    const std::uint64_t wraps_to_group = (std::uint64_t{1} << 32) - static_cast<std::uint64_t>(bystander.pid());
    // Each value is a trap of its own. For kill(), 0 means the caller's own process group; the
    // second wraps to a group; the third names a live process that is no agent.
    for (std::uint64_t pid : {std::uint64_t{0}, wraps_to_group, static_cast<std::uint64_t>(bystander.pid())}) {
        SCOPED_TRACE(pid);
        put_file(state_file(), "{\"pid\":" + std::to_string(pid) +
                                                  ",\"host\":\"127.0.0.1\",\"port\":" + free_port() +
                                                  ",\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
                                                  "\"started_at_epoch\":" + std::to_string(now) + "}");
        auto stop = olvy({"db", "agent", "stop"});
        EXPECT_EQ(stop.exit_code, 0) << stop.err;
        // The pid is printed as recorded, in full 64 bits. Stop counts as done and removes the
        // record even though it had nothing to signal.
        EXPECT_EQ(stop.out, "status: stopped\npid: " + std::to_string(pid) + "\n");
        EXPECT_FALSE(fs::exists(state_file()));
        EXPECT_FALSE(bystander.ended().has_value()) << "a process that is no agent was signalled";
    }
}

TEST_F(DbAgentLifecycle, StartWhoseStateCannotBeWrittenTakesItsAgentAlong) {
    // Every candidate lies under a plain file.
    const fs::path blocker = sandbox.home() / "blocker";
    testsupport::write_file(blocker, "");
    // The variable, the configuration folder and the temporary folder all lead below the plain
    // file. Making a folder there fails for root too, which permission bits alone would not
    // achieve.
    auto r = olvy({"db", "agent", "start", "--port", free_port()},
                  {{"OLVY_DB_AGENT_STATE_PATH", (blocker / "state.json").string()},
                   {"XDG_CONFIG_HOME", blocker.string()},
                   {"TMPDIR", blocker.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: failed to persist db-agent state in available locations\n");
    // In this case the record fails at each place, so start has to end the agent it may already
    // have spawned.
    EXPECT_TRUE(marker.processes().empty());
}

// An agent that never answers (stopped the moment it is recorded): the
// start that gives up on it stops it before it removes its record, so no
// moment leaves it running unrecorded. The witness notes what still ran
// when the record went.
TEST_F(DbAgentLifecycle, AStartThatGivesUpStopsItsAgentBeforeItsRecord) {
    const std::string port = free_port();
    const fs::path report = sandbox.home() / "at-removal";
    // olvy() returns only when its run is over, but this test must act while start is still
    // waiting. So the same environment is put together by hand for a ChildProcess.
    RunOptions options;
    options.env = marker.env();
    options.env["OLVY_DB_AGENT_STATE_PATH"] = state_file().string();
    // The witness program is run in place of the binary. It gets the record to watch, the report
    // to write and the marker setting to look for, followed by the command line of the start
    // itself.
    testsupport::ChildProcess start(sandbox, marker,
                                    {state_file().string(), report.string(),
                                     std::string(testsupport::ChildMarker::kVariable) + "=" + marker.value(),
                                     OLVY_BINARY, "db", "agent", "start", "--port", port},
                                    options, OLVY_REMOVAL_WITNESS);
    long long agent = -1;
    // Polled every millisecond, since the agent must be halted between the moment it is recorded
    // and its first answer. A missing file or one without a pid gives -1 and the loop goes on.
    for (const auto until = Clock::now() + 20s; agent <= 0 && Clock::now() < until;) {
        agent = number_after(testsupport::read_proc_file(state_file()), "\"pid\": ");
        if (agent <= 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(agent, 1) << start.err();
    // SIGSTOP cannot be caught or ignored, so from here on the agent answers no ping, yet it
    // remains a live process that start has to deal with.
    ASSERT_EQ(::kill(static_cast<pid_t>(agent), SIGSTOP), 0);

    std::optional<int> status;
    for (const auto until = Clock::now() + 60s; !(status = start.ended()) && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(status.has_value()) << "start did not end";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(start.err(), "error: db agent failed to become ready on 127.0.0.1:" + port + "\n");
    EXPECT_EQ(start.out(), "");
    EXPECT_FALSE(fs::exists(state_file()));
    // A lone line end is an empty list: no marked process was alive when the record disappeared.
    // Removing the record first would leave the agent's pid in the report.
    EXPECT_EQ(testsupport::read_file(report), "\n") << "still running when the record went";
    EXPECT_TRUE(marker.processes().empty());
}

TEST_F(DbAgentLifecycle, AnotherProgramOnThePortIsNotOurAgent) {
    // Something that answers the health check where ours would listen.
    const std::string port = free_port();
    // The other program is a real agent run by hand, so its health answer looks just like the
    // right one. No record mentions it, and its token is "t".
    testsupport::ChildProcess squatter(sandbox, marker,
                                       {"db", "agent", "run", "--host", "127.0.0.1", "--port", port, "--token", "t",
                                        "--token-ttl", "0", "--started-at-epoch", "0"});
    ASSERT_TRUE(squatter.wait_accepting(std::stoi(port))) << squatter.err();
    auto start = olvy({"db", "agent", "start", "--port", port});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.out, "");
    // The new agent cannot listen on the taken port, so the health answer comes from the other
    // one. Start must not take that answer for its own agent being ready.
    EXPECT_EQ(start.err, "error: db agent failed to become ready on 127.0.0.1:" + port + "\n");
    EXPECT_FALSE(fs::exists(state_file()));
    // The agent that start spawned is gone, and the program that was there first is left running.
    EXPECT_EQ(marker.processes(), std::vector<pid_t>{squatter.pid()});
    EXPECT_FALSE(squatter.ended().has_value());
}

TEST_F(DbAgentLifecycle, BusyAgentKeepsItsRecordAndStops) {
    const std::string port = free_port();
    auto start = olvy({"db", "agent", "start", "--port", port});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    const long long pid = number_after(start.out, "pid: ");
    const std::string state = testsupport::read_file(state_file());
    // Too busy to answer the ping: it neither reads nor answers.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // Status goes by the health answer and calls the halted agent stopped. The next start must not
    // rely on that alone: it finds the process alive and keeps its record instead of spawning a
    // second agent.
    EXPECT_EQ(olvy({"db", "agent", "status"}).out.substr(0, 16), "status: stopped\n");

    auto again = olvy({"db", "agent", "start", "--port", port});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "status: already_running\npid: " + std::to_string(pid) + "\naddress: 127.0.0.1:" + port + "\n");
    EXPECT_EQ(testsupport::read_file(state_file()), state);
    EXPECT_EQ(marker.processes(), std::vector<pid_t>{static_cast<pid_t>(pid)});

    // A halted process does not act on SIGTERM until it is continued; the signal stays pending.
    // Stop must therefore get further than a plain SIGTERM to see this agent gone.
    auto stop = olvy({"db", "agent", "stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "status: stopped\npid: " + std::to_string(pid) + "\n");
    EXPECT_TRUE(marker.processes().empty());
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(DbAgentLifecycle, ConcurrentStartsLeaveOneAgent) {
    const std::string port = free_port();
    std::vector<std::future<RunResult>> runs;
    // The lambdas hold `port` by reference, which works because the futures are all collected
    // before this scope ends.
    for (int i = 0; i < 3; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return olvy({"db", "agent", "start", "--port", port}); }));
    int running = 0;
    for (auto& run : runs) {
        RunResult r = run.get();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // A start that has to wait for its turn says so on the error stream. Whether that happens
        // depends on timing, so both an empty stream and the notice are accepted.
        EXPECT_TRUE(r.err.empty() || r.err == "waiting for another `db agent start` or `db agent stop` to finish\n")
            << r.err;
        // Of the three runs, one reports "running"; the others come after it and report
        // "already_running", which does not match this beginning.
        running += r.out.rfind("status: running\n", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(marker.processes().size(), 1u);
    EXPECT_EQ(olvy({"db", "agent", "stop"}).exit_code, 0);
    EXPECT_TRUE(marker.processes().empty());
}

// Idle connections (a browser's spare sockets, or any local process) hide a
// live agent from no one: served one after the other at 5 s each, twenty
// of them kept the health answer back for over a minute, and status called
// the agent stopped.
TEST_F(DbAgentLifecycle, IdleConnectionsHideNoLiveAgent) {
    const std::string port = free_port();
    auto start = olvy({"db", "agent", "start", "--port", port});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    // The connections are opened before the health request and send nothing, so a server that
    // takes them in order has twenty silent clients in front of it.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Client>(std::stoi(port)));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const auto began = Clock::now();
    Client health(std::stoi(port));
    health.send(kHealth);
    bool closed = false;
    const std::string answer = health.read_all(closed, 30s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // Two idle limits of 5 s in a row would already exceed this bound, while the 30 s above only
    // keep a failing run from hanging.
    EXPECT_LT(Clock::now() - began, 8s);

    auto status = olvy({"db", "agent", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out.rfind("status: running\n", 0), 0u) << status.out;

    // Each idle one is still let go after its own time.
    for (auto& c : idle) {
        // The server closes an idle connection without sending a byte, not even an error reply.
        // `closed` tells that end apart from running out of the 15 s.
        EXPECT_EQ(c->read_all(closed, 15s), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(olvy({"db", "agent", "stop"}).exit_code, 0);
}

// A dead agent's record beside cli.toml, in a folder that will not take a
// new one: a start that recorded its agent at a later place would leave a
// running agent that status and stop never reach. It fails before any
// agent is started, and starts as usual once the folder takes the record.
TEST_F(DbAgentLifecycle, AStaleRecordThatCannotBeReplacedStopsTheStartBeforeItsAgent) {
    if (auto why = testsupport::small_fs_unavailable()) GTEST_SKIP() << *why;
    // The error texts expected from start, one for each fault. Running out of space and running
    // out of inodes are the same error to the caller. The lookup by at() throws for a fault
    // without an entry, so a new one must be added here too.
    const std::map<testsupport::DiskFault, std::string> causes = {
        {testsupport::DiskFault::full, "No space left on device (os error 28)"},
        {testsupport::DiskFault::no_inodes, "No space left on device (os error 28)"},
        {testsupport::DiskFault::read_only, "Read-only file system (os error 30)"},
        {testsupport::DiskFault::not_writable, "Permission denied (os error 13)"},
    };
    for (testsupport::DiskFault fault : testsupport::kDiskFaults) {
        SCOPED_TRACE(testsupport::fault_name(fault));
        // A new home for each fault, so that no record or imposed fault reaches the next round.
        // The marker is still the fixture's, and its process list must be empty at the end of a
        // round.
        testsupport::Sandbox home;
        const fs::path recorded = home.config_home() / "olvy" / "db-agent-state.json";
        const fs::path later = home.home() / "olvy" / "db-agent-state.json";
        // The small file system covers only the folder of the first record. `later` lies outside
        // it and stays writable, so a start that merely moved on to the next place would succeed
        // there and be noticed.
        testsupport::SmallFs disk(recorded.parent_path());
        RunOptions options;
        options.env = marker.env();
        options.env["OLVY_DB_AGENT_STATE_PATH"] = "";
        options.cwd = home.home();
        // Does the work of olvy() for this round's home and passes the options through the disk.
        // The arguments are taken by value because "db" and "agent" are put in front of them.
        auto agent = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"db", "agent"});
            return home.run(args, disk.run_options(options));
        };

        // This start comes before the fault, since the stale record has to be written while the
        // folder still accepts it.
        auto first = agent({"start", "--port", free_port()});
        ASSERT_EQ(first.exit_code, 0) << first.err;
        const long long dead = number_after(first.out, "pid: ");
        ASSERT_EQ(marker.kill_all(), std::vector<pid_t>{static_cast<pid_t>(dead)});
        const std::string stale = testsupport::read_file(recorded);

        disk.impose(fault, home);
        const std::string port = free_port();
        auto refused = agent({"start", "--port", port});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        // The error names the first place and the system's reason, unlike the general "available
        // locations" message given when each place fails without a stale record.
        EXPECT_EQ(refused.err, "error: failed to write " + recorded.string() + ": " + causes.at(fault) + "\n");
        EXPECT_TRUE(marker.processes().empty());
        EXPECT_FALSE(Client(std::stoi(port)).connected()) << "something listens on the port";
        EXPECT_FALSE(fs::exists(later));
        EXPECT_EQ(testsupport::read_file(recorded), stale);
        // The faults hinder writing, not reading: status still finds the dead agent's record.
        auto status = agent({"status"});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_EQ(status.out.rfind("status: stopped\npid: " + std::to_string(dead) + "\n", 0), 0u) << status.out;

        disk.lift();
        // The same port again, which also shows that the refused start left nothing listening on
        // it.
        auto started = agent({"start", "--port", port});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        const long long pid = number_after(started.out, "pid: ");
        EXPECT_EQ(number_after(testsupport::read_file(recorded), "\"pid\": "), pid);
        EXPECT_FALSE(fs::exists(later));
        EXPECT_TRUE(answers_health(std::stoi(port)));
        auto stop = agent({"stop"});
        EXPECT_EQ(stop.out, "status: stopped\npid: " + std::to_string(pid) + "\n") << stop.err;
        EXPECT_TRUE(marker.processes().empty());
    }
}

// An agent recorded at a later place than a dead one's record (as an earlier
// version left it when the first place would not take its record): start,
// status and stop find it all the same.
TEST_F(DbAgentLifecycle, AnAgentRecordedPastAStaleRecordIsFound) {
    const std::map<std::string, std::string> places = {{"OLVY_DB_AGENT_STATE_PATH", ""}};
    auto first = olvy({"db", "agent", "start", "--port", free_port()}, places);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const long long dead = number_after(first.out, "pid: ");
    ASSERT_EQ(marker.kill_all(), std::vector<pid_t>{static_cast<pid_t>(dead)});
    ASSERT_TRUE(fs::exists(config_state()));

    // The configuration folder out of reach: recorded in the temporary one.
    const fs::path blocker = sandbox.home() / "blocker";
    testsupport::write_file(blocker, "");
    const std::string port = free_port();
    // For this one run the configuration folder is a plain file, so the record goes to the
    // temporary folder. The runs after it see both places again, with the dead record first and
    // the live one behind it.
    auto live = olvy({"db", "agent", "start", "--port", port},
                     {{"OLVY_DB_AGENT_STATE_PATH", ""}, {"XDG_CONFIG_HOME", blocker.string()}});
    ASSERT_EQ(live.exit_code, 0) << live.err;
    const std::string pid = std::to_string(number_after(live.out, "pid: "));
    ASSERT_TRUE(fs::exists(temp_state()));
    ASSERT_TRUE(fs::exists(config_state()));

    auto status = olvy({"db", "agent", "status"}, places);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // Status must not settle for the first record it can read: a dead agent's record is passed
    // over while a live one exists further on.
    EXPECT_EQ(status.out, "status: running\npid: " + pid + "\naddress: 127.0.0.1:" + port + "\nallow_secrets_read: false\n");
    auto again = olvy({"db", "agent", "start", "--port", free_port()}, places);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "status: already_running\npid: " + pid + "\naddress: 127.0.0.1:" + port + "\n");
    EXPECT_EQ(marker.processes().size(), 1u);

    auto stop = olvy({"db", "agent", "stop"}, places);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "status: stopped\npid: " + pid + "\n");
    EXPECT_TRUE(marker.processes().empty());
    EXPECT_FALSE(Client(std::stoi(port)).connected()) << "the agent still listens";
    // Stop clears both records. If the dead one stayed, a later status would report that agent
    // instead of having nothing to report.
    EXPECT_FALSE(fs::exists(config_state()));
    EXPECT_FALSE(fs::exists(temp_state()));
}

// The place the variable names may hold a file of the operator's that was
// never a record: stop stops the agent recorded elsewhere and leaves that
// file as it is. A record there, a dead agent's too, goes. Past such a file
// stop finds a dead agent's record too, and clears it.
TEST_F(DbAgentLifecycle, StopRemovesOnlyWhatReadsAsARecord) {
    const fs::path named = sandbox.home() / "notes.txt";
    // A complete record that names no live agent, as its pid is 0. One row uses it whole, and
    // another without its last character, the closing brace.
    const std::string dead_record = "{\"pid\":0,\"host\":\"127.0.0.1\",\"port\":" + free_port() +
                                    ",\"token\":\"t\",\"token_ttl\":0,\"allow_secrets_read\":false,"
                                    "\"started_at_epoch\":1}";
    struct Row {
        const char* what;
        std::string text;
        bool kept;
        // Rows that leave this out get false, so their agent is still alive when stop runs.
        bool agent_dead = false;  // the agent recorded beside cli.toml
    };
    // What decides is whether the text reads as a complete record. A missing brace or missing keys
    // is enough for the file to be kept, even where it has a "pid".
    const Row rows[] = {
        {"notes", "my notes, not a record\n", true},
        {"a record cut short", dead_record.substr(0, dead_record.size() - 1), true},
        {"JSON of another kind", "{\"pid\":12,\"name\":\"mine\"}", true},
        {"a dead agent's record", dead_record, false},
        {"notes before a dead agent's record", "my notes, not a record\n", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The agent is started with an empty path, so its record goes to the configuration folder.
        // The named file comes into play only at stop.
        auto start = olvy({"db", "agent", "start", "--port", free_port()}, {{"OLVY_DB_AGENT_STATE_PATH", ""}});
        ASSERT_EQ(start.exit_code, 0) << start.err;
        const std::string pid = std::to_string(number_after(start.out, "pid: "));
        ASSERT_TRUE(fs::exists(config_state()));
        if (row.agent_dead) {
            ASSERT_EQ(marker.kill_all(), std::vector<pid_t>{static_cast<pid_t>(std::stoll(pid))});
        }
        testsupport::write_file(named, row.text);

        auto stop = olvy({"db", "agent", "stop"}, {{"OLVY_DB_AGENT_STATE_PATH", named.string()}});
        EXPECT_EQ(stop.exit_code, 0) << stop.err;
        EXPECT_EQ(stop.err, "");
        // The pid is that of the agent recorded in the configuration folder, not the 0 or 12 that
        // the named file may contain.
        EXPECT_EQ(stop.out, "status: stopped\npid: " + pid + "\n");
        EXPECT_TRUE(marker.processes().empty());
        EXPECT_FALSE(fs::exists(config_state()));
        if (row.kept) {
            EXPECT_EQ(testsupport::read_file(named), row.text);
        } else {
            EXPECT_FALSE(fs::exists(named));
        }
        fs::remove(named);
    }
}

// A state path that names no regular file (a FIFO, a socket, as root a
// device: "/dev/null" said "keep no record") is a place that takes no
// record: the record goes to the next place, and neither start nor stop
// replaces or removes what stands there.
TEST_F(DbAgentLifecycle, AStatePathThatIsNoRegularFileIsLeftAsItIs) {
    const fs::path nodes = sandbox.home() / "nodes";
    fs::create_directories(nodes);
    struct Row {
        const char* what;
        // Makes the node at the given path and returns false when the system refuses.
        std::function<bool(const fs::path&)> make;
        mode_t type;
    };
    // The link's target is relative and so resolves in the link's own folder, to nodes/fifo.
    // create_symlink returns nothing and throws on failure; the comma expression turns its success
    // into true.
    const Row rows[] = {
        {"a FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO},
        {"a Unix socket", testsupport::make_unix_socket, S_IFSOCK},
        {"the null device's twin", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         S_IFCHR},
        {"a link to a FIFO",
         [&](const fs::path& p) { return ::mkfifo((nodes / "fifo").c_str(), 0600) == 0 && (fs::create_symlink("fifo", p), true); },
         S_IFLNK},
    };
    auto type_at = [](const fs::path& p) {
        // lstat looks at the link itself instead of what it points to, so a link replaced by a
        // regular file would show. A node that is gone gives 0, which matches no row.
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the nodes of the previous row; mkfifo, for one, fails when its path already
        // exists.
        fs::remove_all(nodes);
        fs::create_directories(nodes);
        const fs::path node = nodes / "dev";
        // Making a device takes a privilege an ordinary user lacks, so that row is passed over
        // there. In the other rows a refusal fails the test.
        if (!row.make(node)) {
            EXPECT_EQ(row.type, static_cast<mode_t>(S_IFCHR)) << "only a device needs root";
            continue;
        }
        const std::map<std::string, std::string> env = {{"OLVY_DB_AGENT_STATE_PATH", node.string()}};
        const std::string port = free_port();
        auto start = olvy({"db", "agent", "start", "--port", port}, env);
        ASSERT_EQ(start.exit_code, 0) << start.err;
        const std::string pid = std::to_string(number_after(start.out, "pid: "));
        EXPECT_EQ(type_at(node), row.type);
        // The record went on to the configuration folder, and the node kept its type.
        EXPECT_EQ(number_after(testsupport::read_file(config_state()), "\"pid\": "), std::stoll(pid));

        auto status = olvy({"db", "agent", "status"}, env);
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_EQ(status.out, "status: running\npid: " + pid + "\naddress: 127.0.0.1:" + port +
                                  "\nallow_secrets_read: false\n");

        auto stop = olvy({"db", "agent", "stop"}, env);
        EXPECT_EQ(stop.exit_code, 0) << stop.err;
        EXPECT_EQ(stop.out, "status: stopped\npid: " + pid + "\n");
        EXPECT_EQ(type_at(node), row.type);
        // The link's target must survive as well: a record written or removed through the link
        // would have changed the FIFO.
        if (row.type == S_IFLNK) {
            EXPECT_EQ(type_at(nodes / "fifo"), static_cast<mode_t>(S_IFIFO));
        }
        EXPECT_FALSE(fs::exists(config_state()));
        EXPECT_TRUE(marker.processes().empty());

        // Stopped through the node by a run that recorded its agent elsewhere.
        auto elsewhere = olvy({"db", "agent", "start", "--port", free_port()}, {{"OLVY_DB_AGENT_STATE_PATH", ""}});
        ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
        auto stopped = olvy({"db", "agent", "stop"}, env);
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(type_at(node), row.type);
        EXPECT_FALSE(fs::exists(config_state()));
        EXPECT_TRUE(marker.processes().empty());
    }
}

}  // namespace
