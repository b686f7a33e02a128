// olvy-platform-sim: the stand-in platform as a process of its own.
//   olvy-platform-sim [--port N] [--print-token]
// The first line of standard output is the base URL; with --print-token an
// access token and a refresh token of the demo user follow, one per line.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <pthread.h>

#include "platform_sim/sim.hpp"

namespace {

int usage(const char* problem) {
    std::cerr << "olvy-platform-sim: " << problem << "\nusage: olvy-platform-sim [--port N] [--print-token]\n";
    return 2;
}

bool parse_port(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    port = std::stoi(text);
    return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool print_token = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port") {
            if (i + 1 >= argc) return usage("--port needs a value");
            if (!parse_port(argv[++i], port)) return usage((std::string("invalid port `") + argv[i] + "`").c_str());
        } else if (arg.rfind("--port=", 0) == 0) {
            if (!parse_port(arg.substr(7), port)) return usage(("invalid port `" + arg.substr(7) + "`").c_str());
        } else if (arg == "--print-token") {
            print_token = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: olvy-platform-sim [--port N] [--print-token]\n";
            return 0;
        } else {
            return usage(("unknown argument `" + arg + "`").c_str());
        }
    }

    // Block the stop signals before any thread starts, then wait for one here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        platform_sim::Server server(port);
        std::cout << server.base_url() << '\n';
        if (print_token) {
            auto pair = server.issue_tokens();
            std::cout << pair.access_token << '\n' << pair.refresh_token << '\n';
        }
        std::cout.flush();
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "olvy-platform-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
