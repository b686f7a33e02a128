// The studio tests' fixture: a studio tree of the test's own outside the
// checkout (so that the walk up from the current folder cannot find the
// project's studio/) and outside the shared temporary folder, the stand-in
// server, explicit free ports, the state and connections files in the
// sandbox, and a marker on every process the test starts, checked gone at
// its end.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "children.hpp"
#include "fake_docker.hpp"
#include "json.hpp"
#include "ports.hpp"
#include "raw_client.hpp"
#include "run.hpp"
#include "sys/socket_server.hpp"

namespace studio_test {

namespace fs = std::filesystem;
using cli::JsonValue;
using namespace std::chrono_literals;
using testsupport::ChildMarker;
using testsupport::ChildProcess;
using testsupport::Client;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::Sandbox;

inline std::vector<std::string> proc_list(pid_t pid, const char* file) {
    std::string text = testsupport::read_file(fs::path("/proc") / std::to_string(pid) / file);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

inline bool holds(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// Gone, or a zombie its parent has not collected yet.
inline bool gone(pid_t pid) {
    const std::string stat = testsupport::read_proc_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat[close + 2] == 'Z';
}

inline bool accepts(int port) {
    Client c(port);
    return c.connected();
}

inline JsonValue parse(const std::string& text) { return JsonValue::parse(text, nullptr, false); }

inline std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// The live processes of one process group or, with `session`, of one session.
inline std::vector<pid_t> members_of(pid_t id, bool session) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testsupport::read_proc_file(it->path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0, pgrp = 0, sid = 0;
        fields >> state >> parent >> pgrp >> sid;
        if ((session ? sid : pgrp) == id && state != "Z") found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

inline std::vector<pid_t> group_members(pid_t group) { return members_of(group, false); }
inline std::vector<pid_t> session_members(pid_t session) { return members_of(session, true); }

// A studio tree of the test's own, outside the checkout, so that the walk
// up from the current folder cannot find the project's studio/, and where
// the way to it passes `up`'s judgement.
class Studio : public ::testing::Test {
protected:
    void SetUp() override {
        root = tree.path() / "repo";
        fs::create_directories(root / "studio" / "server");
        fs::create_directories(root / "studio" / "ui");
        fs::copy(OLVY_STUDIO_UI_DIR, root / "studio" / "ui" / "dist", fs::copy_options::recursive);
        state = sb.home() / "state" / "studio-state.json";
        connections = sb.home() / "conn" / "studio.json";
        for (int* p : {&ui_port, &server_port, &agent_port}) *p = testsupport::closed_port();
    }

    RunOptions options(std::map<std::string, std::string> extra = {}) const {
        RunOptions o;
        o.env = marker.env();
        o.env["OLVY_STUDIO_SERVER_BIN"] = OLVY_STUDIO_SERVER;
        o.env["OLVY_STUDIO_STATE_PATH"] = state.string();
        o.env["OLVY_STUDIO_CONNECTIONS_FILE"] = connections.string();
        for (auto& [k, v] : extra) o.env[k] = v;
        o.cwd = root;
        return o;
    }

    std::vector<std::string> up_args(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"studio",        "up", "--ui-port", std::to_string(ui_port), "--server-port",
                                         std::to_string(server_port), "--agent-port", std::to_string(agent_port)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    RunResult down() const { return sb.run({"studio", "down"}, options()); }

    Sandbox sb;
    ChildMarker marker;
    testsupport::TempDir tree{testsupport::trees_base()};
    fs::path root, state, connections;
    int ui_port = 0, server_port = 0, agent_port = 0;
};

}  // namespace studio_test
