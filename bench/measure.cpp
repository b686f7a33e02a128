// Runs commands many times and prints the median wall time and peak RSS of
// each next to the baseline's. Measures; never asserts.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Stats {
    double median_ms;
    long peak_kb;
};

Stats measure(const std::vector<std::string>& argv, int runs) {
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        peak = std::max(peak, ru.ru_maxrss);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peak};
}

}  // namespace

// `olvy whoami` next to curl sending the same authenticated GET; the
// environment (HOME, XDG_CONFIG_HOME) must point olvy at a signed-in profile.
int whoami_vs_curl(const std::string& olvy, const std::string& base_url, const std::string& token, int runs) {
    Stats curl = measure({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-H", "Accept: application/json", "-H",
                          "Authorization: Bearer " + token, base_url + "/v1/me"},
                         runs);
    Stats whoami = measure({olvy, "whoami"}, runs);
    std::printf("%-28s %10s %10s %8s\n", "command", "median ms", "peak KB", "x time");
    std::printf("%-28s %10.2f %10ld %8s\n", "curl GET /v1/me", curl.median_ms, curl.peak_kb, "1.00");
    std::printf("%-28s %10.2f %10ld %8.2f\n", "olvy whoami", whoami.median_ms, whoami.peak_kb,
                whoami.median_ms / curl.median_ms);
    std::printf("budget: olvy whoami <= 1.5 x curl\n");
    return 0;
}

// Requests per second of GET /v1/health on 127.0.0.1:port, one connection per
// request, from `clients` clients side by side for `seconds`. A request
// counts once its whole reply has arrived and the server closed.
double health_rate(int port, int clients, double seconds) {
    static const char kRequest[] = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            char buf[4096];
            while (std::chrono::steady_clock::now() < until) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool whole = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                             ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
                std::string reply;
                for (ssize_t n; whole && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
                ::close(fd);
                if (whole && reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
                    ++done;
                else
                    ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failed > 0) std::fprintf(stderr, "%ld requests failed on port %d\n", failed.load(), port);
    return static_cast<double>(done) / seconds;
}

int health_vs_responder(int agent_port, int responder_port, double seconds) {
    std::printf("%-34s %12s %8s\n", "GET /v1/health, a connection each", "requests/s", "x rate");
    for (int clients : {1, 8}) {
        const double base = health_rate(responder_port, clients, seconds);
        const double agent = health_rate(agent_port, clients, seconds);
        std::printf("%-34s %12.0f %8s\n", ("responder, " + std::to_string(clients) + " client(s)").c_str(), base,
                    "1.00");
        std::printf("%-34s %12.0f %8.2f\n", ("db agent, " + std::to_string(clients) + " client(s)").c_str(), agent,
                    base > 0 ? agent / base : 0.0);
    }
    std::printf("budget: db agent >= 0.5 x responder\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--health-vs-responder") {
        if (argc < 4) {
            std::fprintf(stderr, "usage: %s --health-vs-responder AGENT_PORT RESPONDER_PORT [SECONDS]\n", argv[0]);
            return 2;
        }
        return health_vs_responder(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atof(argv[4]) : 2.0);
    }
    if (argc >= 2 && std::string(argv[1]) == "--whoami-vs-curl") {
        if (argc < 5) {
            std::fprintf(stderr, "usage: %s --whoami-vs-curl OLVY BASE_URL TOKEN [RUNS]\n", argv[0]);
            return 2;
        }
        return whoami_vs_curl(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 200);
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OLVY HELLO [RUNS]\n", argv[0]);
        return 2;
    }
    std::string olvy = argv[1];
    std::string hello = argv[2];
    int runs = argc > 3 ? std::atoi(argv[3]) : 200;
    Stats base = measure({hello}, runs);
    std::printf("%-28s %10s %10s %8s %8s\n", "command", "median ms", "peak KB", "x time", "x rss");
    std::printf("%-28s %10.2f %10ld %8s %8s\n", "hello world", base.median_ms, base.peak_kb, "1.00", "1.00");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"olvy --version", {olvy, "--version"}},
        {"olvy --help", {olvy, "--help"}},
        {"olvy (usage error)", {olvy, "--output", "yaml", "apps", "list"}},
    };
    for (const auto& [name, cmd] : cases) {
        Stats s = measure(cmd, runs);
        std::printf("%-28s %10.2f %10ld %8.2f %8.2f\n", name.c_str(), s.median_ms, s.peak_kb,
                    s.median_ms / base.median_ms, static_cast<double>(s.peak_kb) / static_cast<double>(base.peak_kb));
    }
    std::printf("budget: median <= 10 ms and peak RSS <= 15360 KB on the olvy lines\n");
    return 0;
}
