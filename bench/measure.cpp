// Runs commands many times and prints the median wall time and peak RSS of
// each next to the baseline's. Measures; never asserts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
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

int main(int argc, char** argv) {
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
