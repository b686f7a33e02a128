// olvy-studio-server: a small stand-in for the studio server, for tests and
// the demo. It takes no arguments; STUDIO_PORT names its port on 127.0.0.1
// and STUDIO_CONNECTIONS_FILE the saved connections it serves under /api.
// It runs until it is killed.
//
// Any web page the operator has open can send requests here, so it answers
// only requests addressed to this machine by name (a page that rebound its
// own name to 127.0.0.1 names that name) and coming from no page or from a
// page of this machine, and it serves no secret of the saved connections.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The keys of a connection's params that hold secrets; the page never needs them.
const char* const kSecretParams[] = {"password", "ssh_password", "ssh_key_passphrase"};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]", each with an
// optional ":" and port.
bool names_this_machine(const std::string& authority) {
    std::string name = authority;
    std::string port;
    const std::size_t split = authority.rfind(':');
    if (split != std::string::npos && authority.find(']', split) == std::string::npos) {
        name = authority.substr(0, split);
        port = authority.substr(split + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) > 65535)
            return false;
    }
    name = lower(name);
    if (name == "localhost" || name == "[::1]") return true;
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The last value of a header, as the UI host reads it; empty when there is none.
std::string last_value(const httplib::Request& req, const char* name) {
    const std::size_t count = req.get_header_value_count(name);
    return count == 0 ? std::string() : req.get_header_value(name, count - 1);
}

// No Host, or one naming this machine.
bool host_allowed(const httplib::Request& req) {
    const std::string host = last_value(req, "Host");
    return host.empty() || names_this_machine(host);
}

// No Origin (not a page), or a page served from this machine.
bool origin_allowed(const std::string& origin) {
    if (origin.empty()) return true;
    for (const char* scheme : {"http://", "https://"}) {
        const std::string prefix = scheme;
        if (lower(origin.substr(0, prefix.size())) == prefix) return names_this_machine(origin.substr(prefix.size()));
    }
    return false;
}

// The UI host's page calls from another port of this machine: its origin
// is named back. No other origin is ever named.
void allow_origin(const httplib::Request& req, httplib::Response& res) {
    const std::string origin = last_value(req, "Origin");
    if (!origin.empty() && origin_allowed(origin)) res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Methods", "GET, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Vary", "Origin");
}

// The file in its object form, secrets left out; a missing or unreadable
// file is an empty one.
json connections(const char* path) {
    json empty = {{"groups", json::array()}, {"connections", json::array()}};
    if (!path || !*path) return empty;
    std::ifstream in(path, std::ios::binary);
    if (!in) return empty;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    json doc = json::parse(text, nullptr, false);
    json out = empty;
    if (doc.is_array()) {
        out["connections"] = doc;
    } else if (doc.is_object()) {
        if (doc.contains("groups") && doc["groups"].is_array()) out["groups"] = doc["groups"];
        if (doc.contains("connections") && doc["connections"].is_array()) out["connections"] = doc["connections"];
    }
    for (json& connection : out["connections"]) {
        if (!connection.is_object() || !connection.contains("params") || !connection["params"].is_object()) continue;
        for (const char* key : kSecretParams) connection["params"].erase(key);
    }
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
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const char* refusal = !host_allowed(req)                         ? R"({"error":"forbidden_host"})"
                              : !origin_allowed(last_value(req, "Origin")) ? R"({"error":"forbidden_origin"})"
                                                                          : nullptr;
        if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content(refusal, "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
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
        // A refusal stays as it was made.
        if (res.status != 404) return;
        allow_origin(req, res);
        res.set_content(R"({"error":"not_found"})", "application/json");
    });
    if (!server.listen("127.0.0.1", port)) {
        std::cerr << "olvy-studio-server: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    return 0;
}
