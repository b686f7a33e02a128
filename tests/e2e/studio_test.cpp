// The studio through the built program without bringing it up: refusals
// of `up`, `status` and `down` on recorded states, and the UI host over raw
// sockets.
#include "other_user.hpp"
#include "studio_fixture.hpp"

using namespace studio_test;

TEST_F(Studio, RefusalsStartNothing) {
    const fs::path bin = sb.home() / "bin";
    fs::create_directories(bin);
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    struct Row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
        int exit_code = 1;
    };
    const std::string mismatch = "error: host mismatch: ui/server/agent hosts must match and be localhost\n";
    const Row rows[] = {
        {{"--host", "0.0.0.0"}, {}, "error: invalid host: ui host must be localhost only\n"},
        {{}, {{"OLVY_STUDIO_SERVER_HOST", "example.com"}}, "error: invalid host: server host must be localhost only\n"},
        {{}, {{"OLVY_STUDIO_DB_AGENT_HOST", "::1"}}, "error: invalid host: db agent host must be localhost only\n"},
        {{}, {{"OLVY_STUDIO_SERVER_HOST", "localhost"}}, mismatch},
        {{"--host", "LOCALHOST"}, {{"OLVY_STUDIO_DB_AGENT_HOST", "localhost"}}, mismatch},
        // dist missing: the UI build runs first and its failure ends the run.
        {{}, {{"PATH", path}, {"FAKE_BUN_EXIT", "3"}}, "error: failed to build studio ui dist\n"},
        {{}, {{"PATH", (sb.home() / "nothing").string()}},
         "error: failed to run `bun run build` for studio ui: No such file or directory (os error 2)\n"},
        {{"--token-ttl", "-1"}, {}, "", 2},
    };
    for (const auto& row : rows) {
        const bool builds = row.env.count("PATH") != 0;
        if (builds) {
            fs::remove_all(root / "studio" / "ui" / "dist");
            testsupport::write_file(bin / "bun", "#!/bin/sh\necho \"bun $*\"\nexit $FAKE_BUN_EXIT\n");
            fs::permissions(bin / "bun", fs::perms::owner_all);
        }
        RunResult r = sb.run(up_args(row.args), options(row.env));
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        if (row.exit_code == 1) {
            EXPECT_EQ(r.err, row.env.count("FAKE_BUN_EXIT") ? "bun run build\n" + row.err : row.err);
        }
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(state));
        EXPECT_TRUE(marker.processes().empty()) << r.err;
    }
}

TEST_F(Studio, StatusAndDownTouchOnlyOurProcesses) {
    const std::string none_table = "status: not_running\nui_alive: false\nserver_alive: false\nagent_alive: false\n";
    const std::string none_json =
        "{\n  \"agent_alive\": false,\n  \"server_alive\": false,\n  \"status\": \"not_running\",\n  \"ui_alive\": false\n}\n";
    EXPECT_EQ(sb.run({"studio", "status"}, options()).out, none_table);
    EXPECT_EQ(sb.run({"studio", "status", "--output", "json"}, options()).out, none_json);
    EXPECT_EQ(down().out, "status: stopped\ndetail: no_runtime_state\n");
    EXPECT_EQ(sb.run({"studio", "down", "--output", "jsonl"}, options()).out,
              "{\"detail\":\"no_runtime_state\",\"status\":\"stopped\"}\n");

    // An empty path variable means the configuration folder's file.
    const fs::path usual = sb.config_home() / "olvy" / "studio-state.json";
    fs::create_directories(usual.parent_path());
    testsupport::write_file(usual, "not json");
    RunOptions empty = options({{"OLVY_STUDIO_STATE_PATH", ""}});
    EXPECT_EQ(sb.run({"studio", "status"}, empty).out, none_table);
    EXPECT_EQ(sb.run({"studio", "down"}, empty).out, "status: stopped\ndetail: no_runtime_state\n");
    EXPECT_TRUE(fs::exists(usual));  // not parsed: left in place

    // Live processes of this test that are not the services, and ids that
    // are no process's: nothing is signalled, the record is dropped. The
    // sleepers lead their sessions and start as the record says the
    // services did, as a process that reused a dead one's id may: the clock
    // decides nothing.
    const std::uint64_t started = static_cast<std::uint64_t>(::time(nullptr));
    ChildProcess sleeper(sb, marker, {"600"}, {}, "/bin/sleep");
    // The environment `up` gives the server, with this connections file.
    auto server_like = [&](const std::string& connections_file) {
        RunOptions o;
        o.env = {{"STUDIO_PORT", std::to_string(server_port)}, {"STUDIO_CONNECTIONS_FILE", connections_file}};
        return o;
    };
    const pid_t live = sleeper.pid();
    // It holds the server's port in its environment, but another file.
    ChildProcess elsewhere(sb, marker, {"600"},
                           server_like("d"),
                           "/bin/sleep");
    auto record = [&](std::uint64_t ui, std::uint64_t server, std::uint64_t agent) {
        fs::create_directories(state.parent_path());
        testsupport::write_file(state, R"({"host":"127.0.0.1","ui_port":)" + std::to_string(ui_port) +
                                           R"(,"server_port":)" + std::to_string(server_port) + R"(,"agent_port":)" +
                                           std::to_string(agent_port) + R"(,"ui_pid":)" + std::to_string(ui) +
                                           R"(,"server_pid":)" + std::to_string(server) + R"(,"agent_pid":)" +
                                           std::to_string(agent) + R"(,"agent_token":"t","token_ttl":60,)"
                                           R"("started_at_epoch":)" + std::to_string(started) +
                                           R"(,"connections_file":"c"})");
    };
    struct Row {
        const char* what;
        std::uint64_t ui, server, agent;
    };
    const auto id = [](pid_t pid) { return static_cast<std::uint64_t>(pid); };
    const Row rows[] = {
        {"ids of no process", 0, 4294967295u, 2147483648u},
        {"this test and init", id(::getpid()), 1, id(::getpid())},
        {"a live process, not a service", id(live), id(live), id(live)},
        {"the server's port, another connections file", id(elsewhere.pid()), id(elsewhere.pid()), id(elsewhere.pid())},
    };
    for (const auto& row : rows) {
        record(row.ui, row.server, row.agent);
        JsonValue s = parse(sb.run({"studio", "status", "--output", "json"}, options()).out);
        EXPECT_EQ(s["status"], "degraded") << row.what;
        for (const char* alive : {"ui_alive", "server_alive", "agent_alive"}) EXPECT_EQ(s[alive], false) << row.what;
        EXPECT_EQ(s["expires_at_epoch"], started + 60);
        RunResult d = down();
        EXPECT_EQ(d.out, "status: stopped\n") << row.what;
        EXPECT_FALSE(fs::exists(state));
        EXPECT_FALSE(sleeper.ended()) << row.what;
        EXPECT_FALSE(elsewhere.ended()) << row.what;
    }

    // One started with what `up` gives the server is taken for it; its port
    // does not answer, so it is not alive. Down stops it.
    ChildProcess server(sb, marker, {"600"},
                        server_like("c"),
                        "/bin/sleep");
    record(0, id(server.pid()), 0);
    JsonValue s = parse(sb.run({"studio", "status", "--output", "json"}, options()).out);
    EXPECT_EQ(s["status"], "degraded");
    EXPECT_EQ(s["server_alive"], false);
    EXPECT_EQ(down().out, "status: stopped\n");
    bool ended = false;
    for (int i = 0; i < 500 && !(ended = server.ended().has_value()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(sleeper.ended());
    EXPECT_FALSE(elsewhere.ended());
}

TEST_F(Studio, UiHostOverRawSockets) {
    const fs::path dist = tree.path() / "dist";
    fs::create_directories(dist / "sub");
    testsupport::write_file(dist / "index.html", "<i/>");
    testsupport::write_file(dist / "sub" / "index.html", "<s/>");
    testsupport::write_file(dist / "logo.PNG", "png");
    testsupport::write_file(dist / "a%20b.js", "1;");
    fs::create_directories(tree.path() / "empty");
    fs::create_symlink(state, dist / "state.json");  // outside
    const int port = testsupport::closed_port(), bare_port = testsupport::closed_port();
    RunOptions o = options();
    ChildProcess host(sb, marker, {"studio", "run-ui", "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--ui-dir", dist.string()}, o);
    ChildProcess bare(sb, marker, {"studio", "run-ui", "--host", "127.0.0.1", "--port", std::to_string(bare_port),
                                   "--ui-dir", (tree.path() / "empty").string()}, o);
    ASSERT_TRUE(host.wait_accepting(port)) << host.err();
    ASSERT_TRUE(bare.wait_accepting(bare_port)) << bare.err();

    auto head = [](int code, const char* reason, const char* type, std::size_t length) {
        return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    };
    const char* html = "text/html; charset=utf-8";
    const std::string index = head(200, "OK", html, 4) + "<i/>";
    struct Row {
        std::string request;
        std::string reply;
        int at = 0;  // the bare host's port instead
    };
    const Row rows[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", index},
        {"GET /apps/42/settings HTTP/1.1\r\nHost: localhost:1\r\n\r\n", index},
        {"GET /../../etc/passwd HTTP/1.1\r\n\r\n", index},
        {"GET /state.json HTTP/1.1\r\n\r\n", index},
        {"GET /sub HTTP/1.1\r\nHost: [::1]\r\n\r\n", head(200, "OK", html, 4) + "<s/>"},
        {"GET /sub/?x=1 HTTP/1.1\r\n\r\n", head(200, "OK", html, 4) + "<s/>"},
        {"GET /a%20b.js?v=2 HTTP/1.1\r\n\r\n", head(200, "OK", "application/javascript; charset=utf-8", 2) + "1;"},
        {"GET /logo.PNG HTTP/1.1\r\n\r\n", head(200, "OK", "application/octet-stream", 3) + "png"},
        {"HEAD /logo.PNG HTTP/1.1\r\n\r\n", head(200, "OK", "application/octet-stream", 3)},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", head(405, "Method Not Allowed", "text/plain; charset=utf-8", 18) + "method_not_allowed"},
        {"get / HTTP/1.1\r\n\r\n", head(405, "Method Not Allowed", "text/plain; charset=utf-8", 18) + "method_not_allowed"},
        {"GET /__olvy_runtime.json HTTP/1.1\r\n\r\n", head(200, "OK", "application/json; charset=utf-8", 2) + "{}"},
        {"GET /x.js HTTP/1.1\r\n\r\n", head(404, "Not Found", html, 9) + "not_found", 1},
        // A name that is not this machine's: closed without a word.
        {"GET / HTTP/1.1\r\nHost: studio.example\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHOST: 127.0.0.1.example:80\r\n\r\n", ""},
        // Nor is a head HTTP refuses: two Host lines, a bare CR.
        {"GET / HTTP/1.1\r\nHost: studio.example\r\nHost: 127.0.0.1\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\rHost: studio.example\r\n\r\n", ""},
        // Nor a folded line, which a reader that unfolds it joins to the Host.
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n studio.example\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\tstudio.example\r\n\r\n", ""},
    };
    for (const auto& row : rows) {
        Client c(row.at ? bare_port : port, "127.0.0.1");
        EXPECT_EQ(c.exchange(row.request), row.reply) << row.request;
    }

    // The runtime settings, read afresh from the state file.
    const auto record = [&](std::uint64_t ttl) {
        fs::create_directories(state.parent_path());
        testsupport::write_file(state, R"({"host":"127.0.0.1","ui_port":1,"server_port":2,"agent_port":3,"ui_pid":4,)"
                                       R"("server_pid":5,"agent_pid":6,"agent_token":"tk","token_ttl":)" +
                                           std::to_string(ttl) + R"(,"started_at_epoch":1000,"connections_file":"c"})");
    };
    for (std::uint64_t ttl : {0, 3600}) {
        record(ttl);
        const std::string body = std::string(R"({"agent_port":3,"agent_token":"tk","expires_at_epoch":)") +
                                 (ttl ? "4600" : "null") + R"(,"host":"127.0.0.1","server_port":2,"started_at_epoch":1000,"token_ttl":)" +
                                 std::to_string(ttl) + R"(,"ui_port":1})";
        Client c(port);
        EXPECT_EQ(c.exchange("GET /__olvy_runtime.json HTTP/1.1\r\n\r\n"),
                  head(200, "OK", "application/json; charset=utf-8", body.size()) + body);
    }

    // Idle clients (a browser keeps spare sockets open) hold up no one:
    // one after the other at 5 s each, twenty kept the page back for over a
    // minute. Each is still let go after its own 5 s.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const auto start = std::chrono::steady_clock::now();
    Client next(port);
    next.send("GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(next.read_all(closed, 30s), index);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    for (auto& c : idle) {
        EXPECT_EQ(c->read_all(closed, 15s), "");
        EXPECT_TRUE(closed);
    }

    // The port taken, and an address off this machine.
    RunResult taken = sb.run({"studio", "run-ui", "--host", "127.0.0.1", "--port", std::to_string(port), "--ui-dir",
                              dist.string()}, o);
    EXPECT_EQ(taken.exit_code, 1);
    EXPECT_EQ(taken.err.rfind("error: failed to bind UI server to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
        << taken.err;
    RunResult wide = sb.run({"studio", "run-ui", "--host", "0.0.0.0", "--port", "0", "--ui-dir", dist.string()}, o);
    EXPECT_EQ(wide.exit_code, 1);
    EXPECT_EQ(wide.err.rfind("error: failed to bind UI server to 0.0.0.0:0: ", 0), 0u) << wide.err;
}


// Any local user can connect to the UI host's loopback port. The agent's
// token goes only to a client socket of the user running the host (also one
// reaching it through an IPv4-mapped IPv6 address); another user's client
// is answered as if there were no studio, and gets the page's files as
// before.
TEST_F(Studio, UiHostHandsTheTokenToNoOtherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    const fs::path dist = tree.path() / "dist";
    fs::create_directories(dist);
    testsupport::write_file(dist / "index.html", "<i/>");
    fs::create_directories(state.parent_path());
    testsupport::write_file(state, R"({"host":"127.0.0.1","ui_port":1,"server_port":2,"agent_port":3,"ui_pid":4,)"
                                   R"("server_pid":5,"agent_pid":6,"agent_token":"tk","token_ttl":0,)"
                                   R"("started_at_epoch":1000,"connections_file":"c"})");
    const int port = testsupport::closed_port();
    ChildProcess host(sb, marker, {"studio", "run-ui", "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--ui-dir", dist.string()}, options());
    ASSERT_TRUE(host.wait_accepting(port)) << host.err();

    const auto answer = [port](const std::string& from, const std::string& path) {
        Client c(port, from);
        if (!c.connected()) return std::string("(no connection)");
        return c.exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    };
    const auto reply = [](const char* type, const std::string& body) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n" + body;
    };
    const char* json = "application/json; charset=utf-8";
    const std::string keys = R"({"agent_port":3,"agent_token":"tk","expires_at_epoch":null,"host":"127.0.0.1",)"
                             R"("server_port":2,"started_at_epoch":1000,"token_ttl":0,"ui_port":1})";
    const std::string page = reply("text/html; charset=utf-8", "<i/>");
    for (const std::string from : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(from);
        // Without IPv6 sockets on this machine there is no mapped client.
        if (from != "127.0.0.1" && !Client(port, from).connected()) continue;
        EXPECT_EQ(answer(from, "/__olvy_runtime.json"), reply(json, keys));
        EXPECT_EQ(testsupport::run_as_user(testsupport::kOtherUid, [&] { return answer(from, "/__olvy_runtime.json"); }),
                  reply(json, "{}"));
        EXPECT_EQ(testsupport::run_as_user(testsupport::kOtherUid, [&] { return answer(from, "/"); }), page);
        EXPECT_EQ(answer(from, "/"), page);
    }
}

// Any web page open while the studio runs can send requests to the stand-in
// server. It answers only requests addressed to this machine by name, from
// no page or a page of this machine, and never serves the secrets of the
// saved connections. What it needs comes through its environment alone.
TEST_F(Studio, StandInServerHandsNothingToAnotherOrigin) {
    fs::create_directories(connections.parent_path());
    testsupport::write_file(connections,
                            R"({"groups":[],"connections":[{"id":"c1","name":"n","params":{"driver":"postgres",)"
                            R"("host":"127.0.0.1","port":5432,"username":"u","password":"pw-secret","database":"d",)"
                            R"("ssh_user":"su","ssh_password":"ssh-secret","ssh_key_passphrase":"key-secret"},)"
                            R"("group_id":null,"sort_order":null}]})");
    const std::string p = std::to_string(server_port);
    ChildProcess server(sb, marker, {}, options({{"STUDIO_PORT", p}, {"STUDIO_CONNECTIONS_FILE", connections.string()}}),
                        OLVY_STUDIO_SERVER);
    ASSERT_TRUE(server.wait_accepting(server_port)) << server.err();
    EXPECT_EQ(proc_list(server.pid(), "cmdline"), std::vector<std::string>{OLVY_STUDIO_SERVER});

    auto ask = [&](const std::string& method, const std::string& path, const std::string& headers) {
        return Client(server_port).exchange(method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    };
    struct Allowed {
        std::string headers;
        std::string origin;  // named back
    };
    const Allowed allowed[] = {
        {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:43117\r\n", "http://127.0.0.1:43117"},
        {"Host: LocalHost:" + p + "\r\nOrigin: http://localhost:43117\r\n", "http://localhost:43117"},
        {"Host: [::1]:" + p + "\r\nOrigin: http://[::1]:43117\r\n", "http://[::1]:43117"},
        {"Host: 127.0.0.1\r\n", ""},
    };
    for (const auto& row : allowed) {
        SCOPED_TRACE(row.headers);
        const std::string served = ask("GET", "/api/connections", row.headers);
        EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
        const std::string named = "Access-Control-Allow-Origin: " + row.origin + "\r\n";
        EXPECT_EQ(served.find(named) != std::string::npos, !row.origin.empty()) << served;
        JsonValue body = parse(served.substr(served.find("\r\n\r\n") + 4));
        const JsonValue& params = body["connections"][0]["params"];
        EXPECT_EQ(params["username"], "u");
        EXPECT_EQ(params["ssh_user"], "su");
        for (const char* key : {"password", "ssh_password", "ssh_key_passphrase"}) EXPECT_FALSE(params.contains(key)) << key;
        EXPECT_EQ(served.find("secret"), std::string::npos) << served;
    }

    // A page elsewhere, or a name of its own rebound to this address: refused,
    // and no origin named back.
    struct Refused {
        std::string method;
        std::string path;
        std::string headers;
        std::string error;
    };
    const Refused refused[] = {
        {"GET", "/api/connections", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", "forbidden_origin"},
        {"GET", "/api/connections", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1.evil.example\r\n", "forbidden_origin"},
        {"GET", "/api/connections", "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", "forbidden_origin"},
        {"OPTIONS", "/api/connections", "Host: 127.0.0.1:" + p + "\r\nOrigin: https://evil.example\r\n", "forbidden_origin"},
        {"GET", "/api/health", "Host: localhost:" + p + "\r\nOrigin: http://evil.example:43117\r\n", "forbidden_origin"},
        {"GET", "/api/connections", "Host: evil.example:" + p + "\r\n", "forbidden_host"},
        {"GET", "/api/connections", "Host: 127.0.0.1.evil.example\r\nOrigin: http://127.0.0.1:43117\r\n", "forbidden_host"},
        {"GET", "/api/connections", "Host: 127.0.0.1\r\nHost: evil.example\r\n", "forbidden_host"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.method + " " + row.headers);
        const std::string answer = ask(row.method, row.path, row.headers);
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("{\"error\":\"" + row.error + "\"}"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
    }
}
