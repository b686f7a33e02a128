// Browser sign-in through the real binary: the sign-in address and the
// login page chain, the callback listener byte for byte, pasted tokens,
// validation, the saved file, the default workspace and the browser opener.
// Every address involved is on this machine; the login page is the stand-in
// platform's, the browser is the test browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform_sim/sim.hpp"
#include "platform_sim/token.hpp"
#include "ports.hpp"
#include "pty.hpp"
#include "raw_client.hpp"
#include "run.hpp"

namespace {

using testsupport::Client;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A browser keeps the part of an address after `#` to itself and does not put it in the request.
// This page moves it into the query and loads `/callback?` again, so
// `#access_token=a&refresh_token=b` comes back as parameters the listener can read. The tests
// compare the page byte for byte, so a change of one blank here or in the binary fails them.
const std::string kFragmentBody =
    "<!doctype html><html><body><script>\n"
    "const h=(window.location.hash||\"\").replace(/^#/,\"\");\n"
    "if(h){window.location.href=\"/callback?\"+h;} else {document.body.textContent=\"No token fragment found.\";}\n"
    "</script></body></html>";

// Builds a whole expected reply, headers included. Content-Length is counted from the body, so a
// changed body text needs no second edit, but header order, letter case and the charset are part
// of the comparison.
std::string http_reply(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kFragmentReply = http_reply("text/html; charset=utf-8", kFragmentBody);
// The answer to a callback that carries both parameters. It says nothing about whether the tokens
// are any good: an empty access token and one with white space get this same text, and the run
// fails afterwards.
const std::string kCompletedReply =
    http_reply("text/plain; charset=utf-8", "CLI login completed. You can close this tab.");
// The answer when either parameter is absent or cannot be unescaped. The listener goes on waiting
// after it, so a complete callback can still follow.
const std::string kMissingReply =
    http_reply("text/plain; charset=utf-8", "Missing access_token/refresh_token in callback URL.");

// A browser's request for `target` on the listener at `port`.
std::string browser_get(const std::string& target, int port) {
    // `target` goes out as it stands, so the caller does any percent-escaping. The Host line must
    // name both the address and the port, because the listener does not count a callback whose
    // Host lacks the port.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string taken_notice(const std::string& port) {
    // The whole line on standard error, newline included, so that a test can put the error line
    // expected after it directly behind.
    return "callback port " + port + " is taken (Address already in use (os error 98)); `--callback-port` picks another\n";
}

std::string profile_toml(const std::string& base_url, const std::string& extra = "") {
    // `extra` is appended last and so falls inside the `[profiles.default]` table. Each setting in
    // it must bring its own newline.
    return "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + base_url + "\"\n" + extra;
}

// Waits until `path` holds `needle`; gives the file's text.
std::string wait_for_text(const fs::path& path, const std::string& needle, std::chrono::milliseconds bound = 10000ms) {
    // The steady clock keeps the bound right when the system time is changed. A missing file
    // counts as not written yet. The file is read afresh and whole on each turn, so a needle that
    // arrives in two writes is still found.
    auto until = Clock::now() + bound;
    std::string text;
    while (Clock::now() < until) {
        if (fs::exists(path)) {
            text = testsupport::read_file(path);
            if (text.find(needle) != std::string::npos) return text;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A timeout marks the test as failed but does not end it: the caller goes on with the text
    // read last, which may be empty, and has to cope with that.
    ADD_FAILURE() << "no `" << needle << "` in " << path << ":\n" << text;
    return text;
}

using testsupport::free_port;

// Listens on a free loopback port for as long as it lives, so a sign-in
// cannot bind it.
class HeldPort {
public:
    // The port field stays zero, so the system picks a free port at bind, and getsockname then
    // overwrites `a` with the one picked. Listening matters as well as binding: on Linux a
    // listening socket keeps others off the port even if they set SO_REUSEADDR. Close-on-exec
    // stops a program started by the test from inheriting the socket and holding the port longer
    // than this object does.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot hold a port";
        port_ = std::to_string(ntohs(a.sin_port));
    }
    ~HeldPort() { ::close(fd_); }
    const std::string& port() const { return port_; }

private:
    int fd_ = -1;
    std::string port_;
};

// The port a running sign-in listens on, read from its waiting line.
int callback_port(const fs::path& stdout_file) {
    const std::string marker = "Waiting for browser callback on http://127.0.0.1:";
    // The needle is the end of the waiting line, not its start, so the port digits are complete by
    // the time they are read.
    std::string text = wait_for_text(stdout_file, " ...\n");
    auto at = text.find(marker);
    // The tests compare the result with the port they asked for, or check that it is above zero,
    // so -1 stops them before they connect anywhere.
    if (at == std::string::npos) return -1;
    // stoi stops at the first character that is no digit: from `47812/callback ...` it takes
    // 47812.
    return std::stoi(text.substr(at + marker.size()));
}

// Collects the test browser a run started, once it has ended, unless the
// run collected it itself. Needs this process to be the subreaper.
void reap_browser(const fs::path& log_file) {
    // Waiting for the last log line first means the `pid` line can be expected in the text. A log
    // without one leaves nothing to collect, and the function returns quietly.
    std::string log = wait_for_text(log_file, "done\n");
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("pid ([0-9]+)\n"))) return;
    pid_t browser = std::stoi(m[1]);
    auto until = Clock::now() + 10s;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(browser, &status, WNOHANG);
        // ECHILD means there is no such child of this process any more, which is the case when the
        // run has already collected the browser. Both outcomes leave no zombie behind.
        if (r == browser || (r < 0 && errno == ECHILD)) return;
        // The bound keeps a hanging browser from hanging the test. It is then killed and collected
        // with a blocking wait, which returns soon because SIGKILL cannot be ignored.
        if (Clock::now() >= until) {
            ADD_FAILURE() << "test browser " << browser << " did not end";
            ::kill(browser, SIGKILL);
            ::waitpid(browser, &status, 0);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The nonce differs from run to run, so it is replaced before output is compared. The pattern also
// checks its form: `cli-` and exactly 13 digits, followed by `&`. A nonce of another length stays
// in the text and fails the comparison.
std::string without_nonce(const std::string& text) {
    return std::regex_replace(text, std::regex("nonce=cli-[0-9]{13}&"), "nonce=NONCE&");
}

class AuthLogin : public ::testing::Test {
protected:
    platform_sim::Server server;
    Sandbox sandbox;

    std::string login_page() const { return server.base_url() + "/cli-login"; }
    fs::path stdout_file() const { return sandbox.home() / "stdout.txt"; }
    fs::path browser_log() const { return sandbox.home() / "browser.log"; }

    // Sets up a run that opens the test browser. The browser writes what it was given and what it
    // saw to the log file, which is how a test learns about a process it did not start itself.
    RunOptions browser_options(const std::string& login_url) const {
        RunOptions o;
        o.env["BROWSER"] = OLVY_TEST_BROWSER;
        o.env["TEST_BROWSER_LOG"] = browser_log().string();
        o.env["OLVY_AUTH_LOGIN_URL"] = login_url;
        return o;
    }

    // Starts `olvy args` in the background with standard output in a file.
    std::future<RunResult> start(std::vector<std::string> args, RunOptions options = {}) {
        // Output goes to a file because the test has to read the waiting line, and the port in it,
        // while the run is still going. A `stdout_file` set by the caller is overwritten.
        options.stdout_file = stdout_file();
        fs::remove(stdout_file());  // no stale waiting line from an earlier run
        // The arguments and options are copied into the task, so the caller's may go away. `this`
        // is not, but a future from std::async blocks in its destructor until the run has ended,
        // so a test that returns early on a failed ASSERT still waits here before the fixture is
        // destroyed.
        return std::async(std::launch::async, [this, args, options] { return sandbox.run(args, options); });
    }

    std::vector<platform_sim::Request> requests_to(const std::string& path) const {
        std::vector<platform_sim::Request> out;
        for (const auto& r : server.requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }
};

TEST_F(AuthLogin, SignInAddressFollowsTheLoginPageChain) {
    struct Case {
        const char* name;
        std::optional<std::string> profile_url;  // the saved profile's api_base_url, if any
        std::vector<std::string> args;  // "auth login" options, or the whole command when it names a profile
        std::map<std::string, std::string> env;
        std::string page;  // the expected login page, before the sign-in query
        // What stands between the page and the sign-in query. A page that already has a query
        // needs `&`, or its own parameters would be damaged.
        std::string join = "?";
    };
    const std::string port = std::to_string(server.port());
    // The order these cases pin down: `--auth-url` first, then OLVY_AUTH_LOGIN_URL unless blank,
    // then the host of the profile's API address. A local host gives localhost with the client
    // port, or 3000 when that is unset or unusable; the service's host gives the service's own
    // page. For other hosts, or no saved profile, OLVY_CLOUD_CLIENT_ORIGIN decides, with outer
    // blanks and trailing slashes removed. With none of these set, the service's page is used.
    const Case cases[] = {
        {"nothing configured", std::nullopt, {}, {}, "https://olvy.example/cli-login"},
        {"explicit page keeps its query", std::nullopt, {"--auth-url", "http://127.0.0.1:9/login?lang=en"}, {},
         "http://127.0.0.1:9/login?lang=en", "&"},
        {"explicit page wins over everything",
         "http://127.0.0.1:" + port,
         {"--auth-url", "http://127.0.0.1:9/x"},
         {{"OLVY_AUTH_LOGIN_URL", "http://127.0.0.1:8/y"}, {"OLVY_CLOUD_CLIENT_ORIGIN", "http://127.0.0.1:7"}},
         "http://127.0.0.1:9/x"},
        {"login page variable, as given",
         "http://127.0.0.1:" + port,
         {},
         {{"OLVY_AUTH_LOGIN_URL", " http://127.0.0.1:8/y"}, {"OLVY_CLOUD_CLIENT_ORIGIN", "http://127.0.0.1:7"}},
         " http://127.0.0.1:8/y"},
        {"blank login page variable counts as unset", std::nullopt, {},
         {{"OLVY_AUTH_LOGIN_URL", "  "}, {"OLVY_CLOUD_CLIENT_ORIGIN", "http://127.0.0.1:7"}},
         "http://127.0.0.1:7/cli-login"},
        {"local API host in capitals", "http://LOCALHOST:" + port, {}, {{"OLVY_CLOUD_CLIENT_ORIGIN", "http://127.0.0.1:7"}},
         "http://localhost:3000/cli-login"},
        {"local API address with client port", "http://127.0.0.1:" + port, {}, {{"OLVY_CLOUD_CLIENT_PORT", " 5173 "}},
         "http://localhost:5173/cli-login"},
        {"client port with plus", "http://127.0.0.1:" + port, {}, {{"OLVY_CLOUD_CLIENT_PORT", "+08080"}},
         "http://localhost:8080/cli-login"},
        {"client port out of range", "http://127.0.0.1:" + port, {}, {{"OLVY_CLOUD_CLIENT_PORT", "65536"}},
         "http://localhost:3000/cli-login"},
        {"client port not a number", "http://127.0.0.1:" + port, {}, {{"OLVY_CLOUD_CLIENT_PORT", "5173x"}},
         "http://localhost:3000/cli-login"},
        {"client port of a plus alone", "http://127.0.0.1:" + port, {}, {{"OLVY_CLOUD_CLIENT_PORT", "+"}},
         "http://localhost:3000/cli-login"},
        // Never contacted: the run stops at the missing token.
        {"service API host", "https://eu.olvy.example", {}, {{"OLVY_CLOUD_CLIENT_ORIGIN", "http://127.0.0.1:7"}},
         "https://olvy.example/cli-login"},
        {"other API host", "http://[::1]:" + port, {}, {{"OLVY_CLOUD_CLIENT_ORIGIN", " http://127.0.0.1:7// "}},
         "http://127.0.0.1:7/cli-login"},
        {"client origin of slashes only", std::nullopt, {}, {{"OLVY_CLOUD_CLIENT_ORIGIN", "///"}}, "/cli-login"},
        {"profile named but not saved", "http://127.0.0.1:" + port, {"--profile", "other", "auth", "login"},
         {{"OLVY_CLOUD_CLIENT_ORIGIN", "http://127.0.0.1:7/"}}, "http://127.0.0.1:7/cli-login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox for each case, because a case without a profile address needs the file to
        // be absent, not left over from the case before.
        Sandbox sb;
        if (c.profile_url) sb.write_cli_toml(profile_toml(*c.profile_url));
        RunOptions o;
        o.env = c.env;
        // Both token options, the first blank: no listener, and the run ends
        // at the missing token before any request.
        std::vector<std::string> args = c.args;
        // A case that names a profile brings the whole command, since `--profile` stands before
        // `auth login`. For the others the two words are put in front. The test for emptiness must
        // come first, as `args[0]` does not exist in an empty list.
        if (args.empty() || args[0] != "--profile") args.insert(args.begin(), {"auth", "login"});
        for (std::string a : {"--no-open", "--access-token", " ", "--refresh-token", "r"}) args.push_back(a);
        auto before = sb.read_cli_toml();
        auto r = sb.run(args, o);
        // No port is given here, so the address carries 47812, the port used by default. There is
        // no waiting line after the address, since nothing listens when both token options are
        // present.
        EXPECT_EQ(without_nonce(r.out), "Login URL:\n" + c.page + c.join +
                                            "source=cli&nonce=NONCE&redirect_uri=http://127.0.0.1:47812/callback\n");
        EXPECT_EQ(r.err, "error: access token is required to finish login\n");
        EXPECT_EQ(r.exit_code, 1);
        // The comparison covers the missing file too: where none existed before, none may have
        // been created by the failed sign-in.
        EXPECT_EQ(sb.read_cli_toml(), before);
    }
    EXPECT_TRUE(server.requests().empty());

    // The port given on the command line, 0 included, goes into the address as given.
    for (const char* given : {"0", "65535", "1"}) {
        auto r = sandbox.run({"auth", "login", "--no-open", "--callback-port", given, "--access-token", "",
                              "--refresh-token", "r", "--auth-url", "http://127.0.0.1:9/p"});
        EXPECT_EQ(without_nonce(r.out), std::string("Login URL:\nhttp://127.0.0.1:9/p?source=cli&nonce=NONCE&redirect_uri="
                                                     "http://127.0.0.1:") +
                                            given + "/callback\n");
    }
}

TEST_F(AuthLogin, PastedTokensAreValidatedThenSavedWithTheDefaultWorkspace) {
    // The claims reappear in the saved file: `iat` and `exp` as issue and expiry times, `scope` as
    // a list. The two blanks between the scopes are deliberate: the list must have two entries,
    // with no empty one between them. The refresh token has no scope, and the expected file has no
    // line for one.
    auto access = platform_sim::make_jwt({{"iat", 1700000000}, {"exp", 1700003600}, {"scope", "apps.read  deploy.write"}},
                                         "k");
    auto refresh = platform_sim::make_jwt({{"iat", 1700000000}, {"exp", 1702592000}}, "k");
    const std::string base = server.base_url();
    // Two shapes of an entry: one with `id`, one with `workspace_id`, a status and a padded name.
    // The expected file names `w2`, so the active entry is chosen although it is listed second,
    // and ` B ` is saved as `B`.
    const std::string workspaces =
        R"({"items":[{"id":"w1","name":"A"},{"workspace_id":"w2","workspace_status":"active","name":" B "}]})";
    // The whole file is compared, so the order of the keys and the layout of the list count as
    // well. `workspace = "w2"` takes the place of the `old` one written before each run.
    const std::string expected_file =
        "active_profile = \"default\"\n\n[profiles.default]\napi_base_url = \"" + base +
        "\"\nworkspace = \"w2\"\nworkspace_name = \"B\"\naccess_token = \"" + access + "\"\nrefresh_token = \"" +
        refresh +
        "\"\naccess_token_issued_at = 1700000000\naccess_token_expires_at = 1700003600\naccess_token_scopes = [\n"
        "    \"apps.read\",\n    \"deploy.write\",\n]\naccess_token_source = \"browser\"\n"
        "refresh_token_issued_at = 1700000000\nrefresh_token_expires_at = 1702592000\nrefresh_token_source = "
        "\"browser\"\n";
    const std::string message = "successfully logged in on profile `default`. token validated and ready. enjoy.";
    const std::string url_lines = "Login URL:\nhttp://127.0.0.1:9/p?source=cli&nonce=NONCE&redirect_uri=http://127.0.0.1:47812/callback\n";

    struct Case {
        std::vector<std::string> output_args;
        std::string result;
    };
    const Case cases[] = {
        {{}, "profile: default\nmessage: " + message + "\n"},
        {{"--output", "json"}, "{\n  \"message\": \"" + message + "\",\n  \"profile\": \"default\"\n}\n"},
        {{"--output", "jsonl"}, "{\"message\":\"" + message + "\",\"profile\":\"default\"}\n"},
    };
    for (const auto& c : cases) {
        // The checks below index the recorded requests from zero and expect exactly two, so those
        // of the previous case have to go first.
        server.clear_requests();
        sandbox.write_cli_toml(profile_toml(base, "workspace = \"old\"\n"));
        server.script("GET", "/v1/me", platform_sim::json_answer(200, R"({"email":"ops@example.test"})"));
        server.script("GET", "/v1/workspaces/list", platform_sim::json_answer(200, workspaces));
        // `--output` is placed before `auth login`, so this also shows that the option is accepted
        // in front of the command. The address line stays plain text in all three formats; only
        // the result after it changes.
        std::vector<std::string> args = c.output_args;
        // Surrounding blanks of pasted tokens are dropped.
        for (std::string a : {"auth", "login", "--no-open", "--auth-url", "http://127.0.0.1:9/p", "--access-token"})
            args.push_back(a);
        args.push_back("  " + access + "\t");
        args.push_back("--refresh-token");
        args.push_back(refresh);
        auto r = sandbox.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(without_nonce(r.out), url_lines + c.result);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sandbox.read_cli_toml(), expected_file);
        // The file now holds both tokens, so its owner alone may read and write it.
        EXPECT_EQ(testsupport::file_mode(sandbox.cli_toml()), 0600u);

        auto requests = server.requests();
        // Two requests in a fixed order: the token is validated first, and only then used to list
        // the workspaces. Both must carry the new token without the blanks it was pasted with.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/v1/me");
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + access);
        EXPECT_EQ(requests[1].target, "/v1/workspaces/list");
        EXPECT_EQ(requests[1].header("authorization"), "Bearer " + access);
    }
}

TEST_F(AuthLogin, RefusedValidationSavesNothingAndAFailedWorkspaceListKeepsTheSignIn) {
    const std::string base = server.base_url();
    // The stored token `before` and workspace `old` are there to be lost: a refused sign-in must
    // leave the file byte for byte as it was. In this test the name hides the fixture's `start()`.
    const std::string start = profile_toml(base, "workspace = \"old\"\naccess_token = \"before\"\n");
    std::vector<std::string> args{"auth", "login", "--no-open", "--auth-url", "http://127.0.0.1:9/p",
                                  "--access-token", "a1", "--refresh-token", "r1"};

    // The status does not choose the exit code: the message replaces the error.
    for (int status : {401, 403, 404, 503}) {
        SCOPED_TRACE(status);
        sandbox.write_cli_toml(start);
        server.script("GET", "/v1/me", platform_sim::error_answer(status, "nope", "token refused"));
        // Without retries a refused request is not repeated, so a status such as 503 ends the run
        // directly. The option goes in front of the command, so the list is built from it and the
        // common arguments are appended.
        std::vector<std::string> no_retry{"--retries", "0"};
        no_retry.insert(no_retry.end(), args.begin(), args.end());
        auto r = sandbox.run(no_retry);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("error: browser login token validation failed for profile `default`: "))
            << r.err;
        EXPECT_TRUE(r.err.ends_with(". ensure login URL backend matches profile API base URL\n")) << r.err;
        // The first newline found is also the last character, which proves that the message is a
        // single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line, the outermost message only";
        EXPECT_EQ(sandbox.read_cli_toml(), start);
    }

    // Validation succeeds from here on and only the workspace list fails. The sign-in must then
    // still count: exit code 0, the new token saved, and `old` kept as the workspace because no
    // replacement could be fetched.
    sandbox.write_cli_toml(start);
    server.script("GET", "/v1/me", platform_sim::json_answer(200, "{}"));
    server.script("GET", "/v1/workspaces/list", platform_sim::error_answer(500, "boom", "broken"));
    auto r = sandbox.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto saved = sandbox.read_cli_toml().value_or("");
    EXPECT_NE(saved.find("workspace = \"old\"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("access_token = \"a1\"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("access_token_source = \"browser\"\n"), std::string::npos) << saved;
}

TEST_F(AuthLogin, HeldCallbackPortFallsThroughToTheMissingTokenAtOnce) {
    // Someone else listens on the port; the sign-in cannot bind it. The
    // address naming that port would hand the tokens to whoever holds it:
    // it is neither printed nor opened.
    HeldPort holder;
    const std::string port = holder.port();
    sandbox.write_cli_toml(profile_toml(server.base_url()));

    struct Case {
        std::vector<std::string> token_args;
        std::string error;
    };
    // The error names the first token that is missing, with the access token looked at before the
    // refresh token. With neither given, only the access token is reported.
    const Case cases[] = {
        {{"--refresh-token", "r"}, "error: access token is required to finish login\n"},
        {{"--access-token", "a"}, "error: refresh token is required to finish login\n"},
        {{}, "error: access token is required to finish login\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"auth", "login", "--no-open", "--callback-port", port, "--auth-url",
                                      "http://127.0.0.1:9/p"};
        args.insert(args.end(), c.token_args.begin(), c.token_args.end());
        auto began = Clock::now();
        auto r = sandbox.run(args);
        // A generous bound, meant to tell a run that gives up at once from one that sits waiting
        // for a callback that cannot come, not to measure speed.
        EXPECT_LT(Clock::now() - began, 60s) << "waited for a callback";
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, taken_notice(port) + c.error);
        EXPECT_EQ(r.exit_code, 1);
    }
    // Not even without --no-open.
    auto r = sandbox.run({"auth", "login", "--callback-port", port}, browser_options(login_page()));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, taken_notice(port) + "error: access token is required to finish login\n");
    // A browser would be started in the background and could write its log after the run has
    // ended, so it gets a moment before the absence of the log is taken as proof.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(browser_log())) << "no browser was started";
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthLogin, TokensArePastedAtTheConsoleWhenTheCallbackCannotComplete) {
    HeldPort holder;
    sandbox.write_cli_toml(profile_toml(server.base_url()));
    auto tokens = server.issue_tokens();
    const std::string access_prompt = "Access token  (paste access token if browser callback did not complete):";
    const std::string refresh_prompt = "Refresh token  (paste refresh token if browser callback did not complete):";
    const std::vector<std::string> base{"auth", "login", "--no-open", "--callback-port", holder.port(), "--auth-url",
                                        "http://127.0.0.1:9/p"};

    // A pseudo-terminal is what makes the difference to the test above: with a console there is
    // someone to ask, so the missing tokens are prompted for instead of ending the run.
    testsupport::PtySession s(sandbox, testsupport::olvy_binary(), base);
    ASSERT_TRUE(s.wait_for(access_prompt)) << s.plain_output();
    // `\r` is what the Enter key sends. The blanks around the token must be gone in the saved
    // file, which is compared without them.
    s.send("  " + tokens.access_token + " \r");
    ASSERT_TRUE(s.wait_for(refresh_prompt)) << s.plain_output();
    s.send(tokens.refresh_token + "\r");
    ASSERT_TRUE(s.wait_for("token validated and ready. enjoy.")) << s.plain_output();
    EXPECT_EQ(s.wait_exit(), 0);
    // The prompt may change the terminal's mode while it reads. It has to be put back, or the
    // user's shell would be left with a broken line editor.
    EXPECT_TRUE(s.terminal_cooked());
    // Why nothing is waited for comes first; the address naming the held
    // port is never shown.
    std::string shown = s.plain_output();
    // Position 0 means the notice comes before anything else on the screen. Only its first 40
    // characters are compared: with a five-digit port they end inside `Address already`, so the
    // rest of the wording is left to other tests.
    EXPECT_EQ(shown.find(taken_notice(holder.port()).substr(0, 40)), 0u) << shown;
    EXPECT_EQ(shown.find("Login URL"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Waiting"), std::string::npos) << shown;
    auto saved = sandbox.read_cli_toml().value_or("");
    EXPECT_NE(saved.find("access_token = \"" + tokens.access_token + "\"\nrefresh_token = \"" + tokens.refresh_token +
                         "\"\n"),
              std::string::npos)
        << saved;

    // A blank answer ends the run before the refresh token is asked for.
    const std::string before = sandbox.read_cli_toml().value_or("");
    auto given = base;
    // The refresh token is given this time, so the access token is the only one missing. The
    // single blank sent as the answer counts as no answer.
    given.insert(given.end(), {"--refresh-token", "r"});
    testsupport::PtySession blank(sandbox, testsupport::olvy_binary(), given);
    ASSERT_TRUE(blank.wait_for(access_prompt)) << blank.plain_output();
    blank.send(" \r");
    ASSERT_TRUE(blank.wait_for("error: access token is required to finish login")) << blank.plain_output();
    EXPECT_EQ(blank.wait_exit(), 1);
    EXPECT_EQ(blank.plain_output().find("Refresh token"), std::string::npos);
    EXPECT_EQ(sandbox.read_cli_toml(), before);
}

TEST_F(AuthLogin, ListenerAnswersByteForByteAndOutlastsIdleAndBrokenConnections) {
    sandbox.write_cli_toml(profile_toml(server.base_url()));
    server.script("GET", "/v1/me", platform_sim::json_answer(200, "{}"));
    server.script("GET", "/v1/workspaces/list", platform_sim::json_answer(200, R"({"items":[]})"));
    const std::string given = free_port();
    // One token alone does not stop the listener from starting: both are needed for that. The
    // pasted token is there to show that the callback's token wins over it.
    auto run = start({"auth", "login", "--no-open", "--callback-port", given, "--access-token", "pasted",
                      "--auth-url", "http://127.0.0.1:9/p"});
    int port = callback_port(stdout_file());
    ASSERT_EQ(std::to_string(port), given);

    // Held first: one says nothing at all, one never finishes its request
    // line. Neither may stall or end the sign-in.
    Client idle(port);
    Client unfinished(port);
    // The blank line that ends the headers is left out, so the listener cannot know the request is
    // complete. The target holds an access token but no refresh token, which decides the answer
    // expected for it further down.
    unfinished.send("GET /callback?access_token=x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
    ASSERT_TRUE(idle.connected() && unfinished.connected());
    {
        Client vanished(port);  // connects and goes away without a word
    }

    // Each request needs its own connection, since every reply says `Connection: close`. The first
    // four are not callbacks with a query, and `/callbackX` shows that the path must match
    // exactly, not just begin alike. None of them may end the wait.
    EXPECT_EQ(Client(port).exchange(browser_get("/", port)), kFragmentReply);
    EXPECT_EQ(Client(port).exchange(browser_get("/callback", port)), kFragmentReply);
    EXPECT_EQ(Client(port).exchange(browser_get("/callbackX?access_token=a&refresh_token=b", port)), kFragmentReply);
    EXPECT_EQ(Client(port).exchange("GET\r\n\r\n"), kFragmentReply);
    EXPECT_EQ(Client(port).exchange(browser_get("/callback?access_token=only", port)), kMissingReply);
    // A malformed escape makes a token absent.
    EXPECT_EQ(Client(port).exchange(browser_get("/callback?access_token=a&refresh_token=%zz", port)), kMissingReply);

    bool closed = false;
    // These reads return only once the listener gives up on the two connections. The silent one is
    // closed without a byte; the unfinished one is judged on the request line that did arrive.
    EXPECT_EQ(idle.read_all(closed), "");
    EXPECT_TRUE(closed) << "the idle connection is closed without an answer";
    EXPECT_EQ(unfinished.read_all(closed), kMissingReply) << "what came before the bound is answered";

    // The end of sending right after the request. Tokens in the fragment,
    // escaped.
    Client last(port);
    // Real browsers do not send a fragment, but the listener reads tokens from one all the same.
    // The values are unescaped once: `A%2Bb` becomes `A+b` and `c%3Dd` becomes `c=d`, as the saved
    // file and the Authorization header show.
    last.send(browser_get("/callback#access_token=A%2Bb&refresh_token=c%3Dd", port));
    // Closing the sending half must not be taken for a client that has gone away: the reply still
    // has to arrive.
    last.end_sending();
    EXPECT_EQ(last.read_all(closed), kCompletedReply);

    // The file is complete only after the run has ended, so its result is collected before the
    // output is read.
    auto r = run.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out = testsupport::read_file(stdout_file());
    const std::string p = std::to_string(port);
    EXPECT_EQ(without_nonce(out),
              "Login URL:\nhttp://127.0.0.1:9/p?source=cli&nonce=NONCE&redirect_uri=http://127.0.0.1:" + p +
                  "/callback\nWaiting for browser callback on http://127.0.0.1:" + p +
                  "/callback ...\nprofile: default\nmessage: successfully logged in on profile `default`. token "
                  "validated and ready. enjoy.\n");
    auto saved = sandbox.read_cli_toml().value_or("");
    // The callback's tokens replace the pasted one.
    EXPECT_NE(saved.find("access_token = \"A+b\"\nrefresh_token = \"c=d\"\n"), std::string::npos) << saved;
    ASSERT_EQ(requests_to("/v1/me").size(), 1u);
    EXPECT_EQ(requests_to("/v1/me")[0].header("authorization"), "Bearer A+b");

    // The listener is gone once the sign-in is complete.
    EXPECT_FALSE(Client(port).connected());
}

TEST_F(AuthLogin, OnlyABrowsersGetForThisListenerCounts) {
    const std::string start_file = profile_toml(server.base_url(), "access_token = \"before\"\n");
    sandbox.write_cli_toml(start_file);
    auto tokens = server.issue_tokens();
    const std::string given = free_port();
    auto run = start({"auth", "login", "--no-open", "--callback-port", given, "--auth-url", "http://127.0.0.1:9/p"});
    const int port = callback_port(stdout_file());
    ASSERT_EQ(std::to_string(port), given);
    // These tokens would be taken if the rest of the request were in order. Every refused case
    // carries them, so a check that lets one through shows at once as the wrong reply and in the
    // end as `evil` in the saved file.
    const std::string target = "/callback?access_token=evil-a&refresh_token=evil-r";

    struct Case {
        const char* name;
        std::string request;
    };
    // Each request departs from the form the listener accepts in its method, its version or its
    // Host header. The bare CR case has one proper Host line, but a reader that ends lines at a
    // lone CR would find a second one in it.
    const Case refused[] = {
        // A page that rebinds its own name to 127.0.0.1 sends that name.
        {"foreign host", "GET " + target + " HTTP/1.1\r\nHost: evil.example\r\n\r\n"},
        {"foreign host with our port", "GET " + target + " HTTP/1.1\r\nHost: evil.example:" + given + "\r\n\r\n"},
        {"our address on another port", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
        {"our address without the port", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"no host", "GET " + target + " HTTP/1.1\r\n\r\n"},
        {"two hosts", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + given + "\r\nHost: evil.example\r\n\r\n"},
        {"a bare CR", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + given + "\r\nX-A: 1\rHost: evil.example\r\n\r\n"},
        // A reader that unfolds these sees one Host "127.0.0.1:N evil.example".
        {"a host folded with a space",
         "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + given + "\r\n evil.example\r\n\r\n"},
        {"a host folded with a tab",
         "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + given + "\r\n\tevil.example\r\n\r\n"},
        {"another method", "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + given + "\r\nContent-Length: 0\r\n\r\n"},
        {"method in lower case", "get " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + given + "\r\n\r\n"},
        {"HTTP/0.9", "GET " + target + "\r\n\r\n"},
        {"unknown version", "GET " + target + " HTTP/2.0\r\nHost: 127.0.0.1:" + given + "\r\n\r\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Client client(port);
        client.send(c.request);
        client.end_sending();
        bool closed = false;
        // A refused request gets the same page as an unknown path, not an error, and the listener
        // stays up. The next case relies on that, because all of them go to the same run.
        EXPECT_EQ(client.read_all(closed), kFragmentReply);
        EXPECT_EQ(sandbox.read_cli_toml(), start_file);
    }
    EXPECT_TRUE(server.requests().empty());

    // The name "localhost" is ours too; its tokens are the ones saved.
    EXPECT_EQ(Client(port).exchange("GET /callback?access_token=" + tokens.access_token + "&refresh_token=" +
                                    tokens.refresh_token + " HTTP/1.1\r\nhost:  LOCALHOST:" + given +
                                    " \r\nUser-Agent: x\r\n\r\n"),
              kCompletedReply);
    auto r = run.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto saved = sandbox.read_cli_toml().value_or("");
    EXPECT_NE(saved.find("access_token = \"" + tokens.access_token + "\"\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("evil"), std::string::npos) << saved;
}

TEST_F(AuthLogin, HundredIdleConnectionsDoNotDelayTheCallback) {
    sandbox.write_cli_toml(profile_toml(server.base_url()));
    auto tokens = server.issue_tokens();
    auto run = start({"auth", "login", "--no-open", "--callback-port", free_port(), "--auth-url",
                      "http://127.0.0.1:9/p"});
    const int port = callback_port(stdout_file());
    ASSERT_GT(port, 0);
    // The list keeps all the connections open until the end of the test, so the run has to finish
    // while they still exist. A listener serving one connection at a time would have to sit out
    // each silent one before reaching the callback.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const auto began = Clock::now();
    EXPECT_EQ(Client(port).exchange(browser_get(
                  "/callback?access_token=" + tokens.access_token + "&refresh_token=" + tokens.refresh_token, port)),
              kCompletedReply);
    EXPECT_LT(Clock::now() - began, 2s) << "answered at once, not after the idle ones";
    auto r = run.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// `auth login | head -n 2`, and a reader gone before the first line: the
// sign-in still waits for the browser, and a callback two seconds later is
// validated and saved; what would have been printed after is dropped.
TEST_F(AuthLogin, AReaderThatLeavesDoesNotCutTheSignInShort) {
    for (bool after_two_lines : {true, false}) {
        SCOPED_TRACE(after_two_lines ? "after the two address lines" : "before the first line");
        sandbox.write_cli_toml(profile_toml(server.base_url()));
        server.clear_requests();
        const auto tokens = server.issue_tokens();
        const std::string given = free_port();
        // The port is chosen beforehand and used directly, because the waiting line it is
        // otherwise read from does not reach a reader in this test.
        const int port = std::stoi(given);
        // After two lines: they fill a one-page pipe but for a few bytes, so
        // the waiting line cannot follow until the reader reads; it leaves
        // instead, as `head -n 2` does once it has them.
        const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
        // Used only for its length. The zeros stand for a real nonce, which has the same 13
        // digits, so the filler can be worked out before the run exists.
        const std::string lines_without_filler =
            "Login URL:\nhttp://127.0.0.1:9/p?x=&source=cli&nonce=cli-0000000000000&redirect_uri=http://127.0.0.1:" +
            given + "/callback\n";
        // With a page of 4096 bytes the two lines come to 4088 and leave 8 free, too few for the
        // waiting line. With a five-digit port the text without filler is 115 bytes long, so 3973
        // letters `f` are added to the address.
        const size_t two_lines = static_cast<size_t>(page) - 8;
        const std::string auth_url = "http://127.0.0.1:9/p?x=" + std::string(two_lines - lines_without_filler.size(), 'f');
        const std::vector<std::string> args = {"auth", "login", "--no-open", "--callback-port", given,
                                               "--auth-url", auth_url};
        // The browser's callback, once the listener takes it; "" when the
        // run ended first or the bound passed.
        auto call_back = [&](const std::function<bool()>& ended) {
            const auto until = Clock::now() + 20s;
            while (Clock::now() < until && !ended()) {
                Client client(port);
                if (client.connected())
                    return client.exchange(browser_get(
                        "/callback?access_token=" + tokens.access_token + "&refresh_token=" + tokens.refresh_token,
                        port));
                std::this_thread::sleep_for(50ms);
            }
            return std::string();
        };
        std::string reply;
        RunResult r;
        if (after_two_lines) {
            RunOptions held;
            held.stdout_pipe_bytes = page;
            testsupport::LiveRun run(sandbox, args, held);
            // Waits until both address lines lie unread in the pipe. Closing the reading end
            // earlier could break the address lines themselves, which is the other case of this
            // loop.
            EXPECT_TRUE(run.wait_unread(two_lines, 20s));
            run.close_output();
            std::this_thread::sleep_for(2s);
            // This run offers the lambda nothing to ask whether it has ended, so the 20 second
            // bound alone limits the attempts.
            reply = call_back([] { return false; });
            r = run.wait(30s);
        } else {
            RunOptions gone;
            gone.stdout_reader_gone = true;
            auto run = std::async(std::launch::async, [&] { return sandbox.run(args, gone); });
            std::this_thread::sleep_for(2s);
            // Waiting for zero seconds only asks whether the run has finished, without blocking.
            // It must not use `get()`, which can be called once and is needed for the result
            // below.
            reply = call_back([&] { return run.wait_for(0s) == std::future_status::ready; });
            r = run.get();
        }
        EXPECT_EQ(reply, kCompletedReply);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The lost reader is not reported: no message about a broken pipe, and the exit code stays
        // that of a completed sign-in.
        EXPECT_EQ(r.err, "");
        const std::string saved = sandbox.read_cli_toml().value_or("");
        EXPECT_NE(saved.find("access_token = \"" + tokens.access_token + "\"\n"), std::string::npos) << saved;
        EXPECT_EQ(requests_to("/v1/me").size(), 1u);
    }
}

TEST_F(AuthLogin, UnsendableTokensAreRefusedWhereverTheyComeFrom) {
    const std::string start_file = profile_toml(server.base_url(), "access_token = \"before\"\n");
    const std::string refused = " holds white space or a control character and cannot be used\n";
    const std::vector<std::string> base{"auth", "login", "--no-open", "--auth-url", "http://127.0.0.1:9/p"};

    // Given on the command line; blanks around a token are dropped first.
    struct Case {
        std::vector<std::string> tokens;
        std::string err;
    };
    // A blank inside the token, a control character, and a no-break space, which is C2 A0 in
    // UTF-8. The last literal is split in two because `b` is a hexadecimal digit: written
    // together, it would be read as part of the escape. Each message must name the option the bad
    // token came from.
    const Case given[] = {
        {{"--access-token", "  a b ", "--refresh-token", "r"}, "error: access token given with --access-token" + refused},
        {{"--access-token", "a", "--refresh-token", "r\x01"}, "error: refresh token given with --refresh-token" + refused},
        {{"--access-token", "a\xC2\xA0" "b", "--refresh-token", "r"},
         "error: access token given with --access-token" + refused},
    };
    for (const auto& c : given) {
        sandbox.write_cli_toml(start_file);
        auto args = base;
        args.insert(args.end(), c.tokens.begin(), c.tokens.end());
        auto r = sandbox.run(args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(sandbox.read_cli_toml(), start_file);
    }

    // From the sign-in callback.
    const Case from_callback[] = {
        {{"access_token=a%20b&refresh_token=r"}, "error: access token from the sign-in callback" + refused},
        {{"access_token=a&refresh_token=r%0D%0AX-Evil:%201"}, "error: refresh token from the sign-in callback" + refused},
    };
    for (const auto& c : from_callback) {
        sandbox.write_cli_toml(start_file);
        auto args = base;
        args.insert(args.end(), {"--callback-port", free_port()});
        auto run = start(args);
        const int port = callback_port(stdout_file());
        ASSERT_GT(port, 0);
        // The browser is told the login is completed because both parameters were there. The
        // tokens are judged after that, so the refusal shows only in the run's error and exit
        // code.
        EXPECT_EQ(Client(port).exchange(browser_get("/callback?" + c.tokens[0], port)), kCompletedReply);
        auto r = run.get();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(sandbox.read_cli_toml(), start_file);
    }

    // Pasted at the console: refused before the next question.
    HeldPort holder;
    sandbox.write_cli_toml(start_file);
    auto args = base;
    args.insert(args.end(), {"--callback-port", holder.port()});
    testsupport::PtySession s(sandbox, testsupport::olvy_binary(), args);
    ASSERT_TRUE(s.wait_for("Access token  (paste access token if browser callback did not complete):"))
        << s.plain_output();
    s.send("pasted token\r");
    // The newline is cut off the expected text because a terminal may show a line end differently
    // from a file.
    ASSERT_TRUE(s.wait_for("error: pasted access token" + refused.substr(0, refused.size() - 1))) << s.plain_output();
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_EQ(s.plain_output().find("Refresh token"), std::string::npos);
    EXPECT_EQ(sandbox.read_cli_toml(), start_file);
    EXPECT_TRUE(server.requests().empty()) << "no token was sent for validation";
}

TEST_F(AuthLogin, CallbackWithAnEmptyAccessTokenEndsTheWait) {
    const std::string start_file = profile_toml(server.base_url(), "access_token = \"before\"\n");
    sandbox.write_cli_toml(start_file);
    const std::string port = free_port();
    auto run = start({"auth", "login", "--no-open", "--callback-port", port, "--access-token", "pasted", "--auth-url",
                      "http://127.0.0.1:9/p"});
    ASSERT_EQ(std::to_string(callback_port(stdout_file())), port);
    // A parameter that is present but empty is not the same as an absent one: this request is
    // answered as completed and ends the wait, where one without `access_token` would get the
    // missing-token reply and leave the listener waiting.
    EXPECT_EQ(Client(std::stoi(port)).exchange(browser_get("/callback?access_token=&refresh_token=r", std::stoi(port))),
              kCompletedReply);
    // The callback's empty token replaced the pasted one; without a console
    // nothing can be asked.
    auto r = run.get();
    EXPECT_EQ(r.err, "error: access token is required to finish login\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(sandbox.read_cli_toml(), start_file);
    EXPECT_TRUE(server.requests().empty());
}

// Port 0 leaves the choice to the system; the browser must be sent to the
// port actually listened on, not to port 0.
TEST_F(AuthLogin, PortZeroSendsTheBrowserToThePortTakenForIt) {
    sandbox.write_cli_toml(profile_toml(server.base_url()));
    auto tokens = server.issue_tokens();
    auto run = start({"auth", "login", "--no-open", "--callback-port", "0", "--auth-url", "http://127.0.0.1:9/p"});
    int port = callback_port(stdout_file());
    ASSERT_GT(port, 0);
    std::string out = testsupport::read_file(stdout_file());
    // The address line has to name the same port as the waiting line. That is only possible if the
    // port is bound before the address is printed.
    EXPECT_NE(out.find("&redirect_uri=http://127.0.0.1:" + std::to_string(port) + "/callback\n"), std::string::npos)
        << out;
    EXPECT_EQ(Client(port).exchange(browser_get(
                  "/callback?access_token=" + tokens.access_token + "&refresh_token=" + tokens.refresh_token, port)),
              kCompletedReply);
    auto r = run.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(AuthLogin, CallbackAddressIsTakenOnlyWhenItStaysEncryptedOrOnThisMachine) {
    const std::string base = server.base_url();
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::string sent;          // api_base_url in the callback, already escaped
        std::string saved;         // api_base_url in the file afterwards
        std::string notice;        // on standard error
    };
    const std::string changed = "api_base_url of profile `default` set to `http://localhost:" + port +
                                "` by the sign-in callback\n";
    const Case cases[] = {
        {"loopback name", "http%3A%2F%2Flocalhost%3A" + port, "http://localhost:" + port, changed},
        {"loopback name, blanks around", "+http://LOCALHOST:" + port + "+", "http://LOCALHOST:" + port,
         "api_base_url of profile `default` set to `http://LOCALHOST:" + port + "` by the sign-in callback\n"},
        {"same address", base, base, ""},
        // Never contacted: the rule refuses them and the stored address is used.
        {"plain http to another host", "http://192.0.2.7:" + port, base, ""},
        {"plain http to a look-alike host", "http://127.0.0.1.example:" + port, base, ""},
        {"not http", "ftp://127.0.0.1:" + port, base, ""},
        {"not an address", "127.0.0.1:" + port, base, ""},
        {"blank", "++", base, ""},
        {"empty", "", base, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.write_cli_toml(profile_toml(base));
        auto tokens = server.issue_tokens();
        const std::string given = free_port();
        auto run = start({"auth", "login", "--no-open", "--callback-port", given, "--auth-url", "http://127.0.0.1:9/p"});
        int cb = callback_port(stdout_file());
        ASSERT_EQ(std::to_string(cb), given);
        EXPECT_EQ(Client(cb).exchange(browser_get("/callback?access_token=" + tokens.access_token +
                                                      "&refresh_token=" + tokens.refresh_token + "&api_base_url=" + c.sent,
                                                  cb)),
                  kCompletedReply);
        auto r = run.get();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, c.notice);
        auto saved = sandbox.read_cli_toml().value_or("");
        EXPECT_NE(saved.find("api_base_url = \"" + c.saved + "\"\n"), std::string::npos) << saved;
    }

    // https is taken even on this machine: validation then fails against
    // the plain-http stand-in, and nothing is saved.
    const std::string start_file = profile_toml(base);
    sandbox.write_cli_toml(start_file);
    const std::string given = free_port();
    // Without retries the failed connection is reported directly instead of being tried again.
    auto run = start({"--retries", "0", "auth", "login", "--no-open", "--callback-port", given, "--auth-url",
                      "http://127.0.0.1:9/p"});
    int cb = callback_port(stdout_file());
    ASSERT_EQ(std::to_string(cb), given);
    Client(cb).exchange(browser_get("/callback?access_token=a&refresh_token=b&api_base_url=https://127.0.0.1:" + port, cb));
    auto r = run.get();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("error: browser login token validation failed for profile `default`: ")) << r.err;
    // The new address goes the way of the tokens: it is saved only with a validated sign-in, so
    // the file still holds the old one.
    EXPECT_EQ(sandbox.read_cli_toml(), start_file);
}

TEST_F(AuthLogin, BrowserCompletesTheSignInThroughTheLoginPage) {
    struct Case {
        const char* name;
        std::string login_url;
    };
    const Case cases[] = {
        {"tokens in the query", login_page()},
        {"tokens in the fragment, by path", login_page() + "/fragment"},
        // Only works because the sign-in query is joined with "&".
        {"tokens in the fragment, by query", login_page() + "?fragment=1"},
    };
    // The browser outlives the run when it ends after the listener closed.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An old log already holds `done` and the pid of an earlier browser, so both waits below
        // would be satisfied at once by the wrong run.
        fs::remove(browser_log());
        server.clear_requests();
        sandbox.write_cli_toml(profile_toml(server.base_url()));
        const std::string p = free_port();
        auto r = sandbox.run({"auth", "login", "--callback-port", p}, browser_options(c.login_url));
        // Collected before the first ASSERT, because that may leave the test and would otherwise
        // leave the browser behind.
        reap_browser(browser_log());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string sep = c.login_url.find('?') == std::string::npos ? "?" : "&";
        EXPECT_EQ(without_nonce(r.out),
                  "Login URL:\n" + c.login_url + sep + "source=cli&nonce=NONCE&redirect_uri=http://127.0.0.1:" + p +
                      "/callback\nWaiting for browser callback on http://127.0.0.1:" + p +
                      "/callback ...\nprofile: default\nmessage: successfully logged in on profile `default`. token "
                      "validated and ready. enjoy.\n");

        // The browser got the address whole, as one argument, and saw the page.
        std::string log = wait_for_text(browser_log(), "done\n");
        // Two arguments are the program's own name and the address. An address split by a shell at
        // one of its `&` signs would give another count or a shorter text.
        EXPECT_NE(log.find("argc 2\n"), std::string::npos) << log;
        // `Login URL:` and its newline are 11 characters, so the address runs from position 11 to
        // the next newline. The real nonce is compared here, which shows that the address printed
        // is the one opened.
        EXPECT_NE(log.find("open " + r.out.substr(11, r.out.find('\n', 11) - 11) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("body CLI login completed. You can close this tab.\n"), std::string::npos) << log;

        // The tokens the page issued are saved, validated and used.
        auto saved = sandbox.read_cli_toml().value_or("");
        std::smatch t;
        // The leading newline ties the match to the start of a line. The match refers into `saved`
        // and holds no copy, so that string must stay unchanged while `t` is in use.
        ASSERT_TRUE(std::regex_search(saved, t, std::regex("\naccess_token = \"([^\"]+)\"\n"))) << saved;
        auto me = requests_to("/v1/me");
        ASSERT_EQ(me.size(), 1u);
        EXPECT_EQ(me[0].header("authorization"), "Bearer " + t[1].str());
        EXPECT_NE(saved.find("workspace = \"" + std::string(platform_sim::kDemoWorkspaceId) + "\"\n"),
                  std::string::npos)
            << saved;
        EXPECT_NE(saved.find("access_token_source = \"browser\"\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("refresh_token_source = \"browser\"\n"), std::string::npos) << saved;
    }
}

TEST_F(AuthLogin, OpenerStillRunningDoesNotHoldTheSignInAndIsLeftAlone) {
    // Orphans of the run come to this process, so the test can reap the
    // browser it caused to start.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    sandbox.write_cli_toml(profile_toml(server.base_url()));
    auto options = browser_options(login_page());
    // The browser stays for 60 seconds, while the run is allowed less than 50. A run that waited
    // for it to end could not meet the bound.
    options.env["TEST_BROWSER_LINGER_MS"] = "60000";
    auto began = Clock::now();
    auto r = sandbox.run({"auth", "login", "--callback-port", free_port()}, options);
    EXPECT_LT(Clock::now() - began, 50s) << "waited for the opener";
    EXPECT_EQ(r.exit_code, 0) << r.err;

    std::string log = wait_for_text(browser_log(), "done\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("pid ([0-9]+)\n")));
    pid_t browser = std::stoi(m[1]);
    int status = 0;
    // With WNOHANG, 0 means that the child exists and has not ended. An error would come back as
    // -1, so this shows both that the browser was left running and that it now belongs to this
    // process.
    EXPECT_EQ(::waitpid(browser, &status, WNOHANG), 0) << "the browser is still running";
    ::kill(browser, SIGTERM);
    // Collecting the browser leaves no zombie, and frees the test from waiting out the rest of the
    // 60 seconds.
    EXPECT_EQ(::waitpid(browser, &status, 0), browser);

    // With both tokens given the browser is still opened, and not waited for.
    fs::remove(browser_log());
    server.script("GET", "/v1/me", platform_sim::json_answer(200, "{}"));
    auto fast = sandbox.run({"auth", "login", "--access-token", "a", "--refresh-token", "b", "--auth-url",
                             server.base_url() + "/nowhere?x=1"},
                            options);
    EXPECT_EQ(fast.exit_code, 0) << fast.err;
    EXPECT_EQ(fast.out.find("Waiting"), std::string::npos);
    log = wait_for_text(browser_log(), "done\n");
    // The address handed to the browser is checked even though its page plays no part in this
    // sign-in. It already has a query, so the rest follows after `&`.
    EXPECT_NE(log.find("argc 2\nopen " + server.base_url() + "/nowhere?x=1&source=cli&nonce="), std::string::npos)
        << log;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("pid ([0-9]+)\n")));
    browser = std::stoi(m[1]);
    ::kill(browser, SIGTERM);
    EXPECT_EQ(::waitpid(browser, &status, 0), browser);
}

}  // namespace
