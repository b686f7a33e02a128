// olvy-studio-server: a small stand-in for the studio server, for tests and
// the demo. It takes no arguments; STUDIO_PORT names its port on 127.0.0.1
// and STUDIO_CONNECTIONS_FILE the saved connections it serves under /api.
// It runs until it is killed.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The browser page comes from the UI host's port, so every answer names the
// asking origin back.
void allow_origin(const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    res.set_header("Access-Control-Allow-Methods", "GET, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Vary", "Origin");
}

// The file in its object form; a missing or unreadable file is an empty one.
json connections(const char* path) {
    json empty = {{"groups", json::array()}, {"connections", json::array()}};
    if (!path || !*path) return empty;
    std::ifstream in(path, std::ios::binary);
    if (!in) return empty;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    json doc = json::parse(text, nullptr, false);
    if (doc.is_array()) return {{"groups", json::array()}, {"connections", doc}};
    if (!doc.is_object()) return empty;
    json out = empty;
    if (doc.contains("groups") && doc["groups"].is_array()) out["groups"] = doc["groups"];
    if (doc.contains("connections") && doc["connections"].is_array()) out["connections"] = doc["connections"];
    return out;
}

bool parse_port(const char* text, int& port) {
    if (!text || !*text) return false;
    std::string s(text);
    if (s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(s);
    return port > 0 && port <= 65535;
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::cerr << "olvy-studio-server: takes no arguments\n";
        return 2;
    }
    int port = 0;
    if (!parse_port(std::getenv("STUDIO_PORT"), port)) {
        std::cerr << "olvy-studio-server: STUDIO_PORT must be a port from 1 to 65535\n";
        return 2;
    }
    const char* file = std::getenv("STUDIO_CONNECTIONS_FILE");

    httplib::Server server;
    server.Options(R"(/api/.*)", [](const httplib::Request& req, httplib::Response& res) {
        allow_origin(req, res);
        res.status = 204;
    });
    server.Get("/api/health", [](const httplib::Request& req, httplib::Response& res) {
        allow_origin(req, res);
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Get("/api/connections", [file](const httplib::Request& req, httplib::Response& res) {
        allow_origin(req, res);
        json body = connections(file);
        body["connections_file"] = file ? file : "";
        res.set_content(body.dump(), "application/json");
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        allow_origin(req, res);
        if (res.status == 404) res.set_content(R"({"error":"not_found"})", "application/json");
    });
    if (!server.listen("127.0.0.1", port)) {
        std::cerr << "olvy-studio-server: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    return 0;
}
