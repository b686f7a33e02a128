// Runs commands many times and prints the median wall time and peak RSS of
// each next to the baseline's. Measures; never asserts.
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <tuple>
#include <utility>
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

// Runs argv to its end; its exit status and the lines of its standard output.
std::pair<int, std::size_t> run_counting_lines(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return {-1, 0};
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(devnull, 2);
        close(fds[0]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::size_t lines = 0;
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
}

}  // namespace

// The shared objects the dynamic loader maps before main, by its own
// listing (as ldd shows it), the loader and the kernel's vDSO included.
std::size_t shared_objects_at_start(const std::string& program) {
    setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    auto [code, lines] = run_counting_lines({program});
    unsetenv("LD_TRACE_LOADED_OBJECTS");
    return code == 0 ? lines : 0;
}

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
    std::printf("budget: olvy whoami <= 1.2 x curl\n");
    return 0;
}

// Adds `count` generated events to the running stand-in's audit trail
// through its loopback control request.
bool seed_audit_events(const std::string& base_url, std::size_t count) {
    const std::string order = "{\"seed_audit_events\":" + std::to_string(count) + "}";
    auto [code, lines] = run_counting_lines({"/usr/bin/curl", "-sS", "-f", "-X", "POST", "-H",
                                             "Content-Type: application/json", "--data", order,
                                             base_url + "/__control/script"});
    (void)lines;
    return code == 0;
}

// `olvy audit` in its three output modes over the same answer of `events`
// seeded events (the stand-in dates them before "to", every served request
// after it), in events per second and against the JSON mode.
struct AuditRun {
    double table_ms, csv_ms, json_ms;
};

bool audit_modes(const std::string& olvy, const std::string& base_url, const std::string& token, std::size_t events,
                 int runs, AuditRun& out) {
    const std::string to = "2023-12-01T00:00:00Z";
    const std::vector<std::string> query = {"--limit", std::to_string(events), "--to", to};
    auto command = [&](std::vector<std::string> head) {
        head.insert(head.end(), query.begin(), query.end());
        return head;
    };
    const auto table = command({olvy, "audit"});
    const auto csv = command({olvy, "audit", "--csv"});
    const auto json = command({olvy, "--output", "json", "audit"});
    // A run that fails, or answers another trail, would measure nothing useful.
    auto [code, lines] = run_counting_lines(csv);
    if (code != 0 || lines != events + 1) {
        std::fprintf(stderr, "olvy audit --csv gave exit code %d and %zu lines, expected 0 and %zu\n", code, lines,
                     events + 1);
        return false;
    }
    out = {measure(table, runs).median_ms, measure(csv, runs).median_ms, measure(json, runs).median_ms};
    // The floor: the stand-in building the answer and the transfer alone.
    const double floor_ms =
        measure({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                 "Authorization: Bearer " + token, "--data",
                 "{\"limit\":" + std::to_string(events) + ",\"to\":\"" + to + "\"}",
                 base_url + "/v1/audit/events/query"},
                runs)
            .median_ms;
    std::printf("%-30s %10s %12s %10s\n", (std::to_string(events) + " events").c_str(), "median ms", "events/s",
                "x json");
    std::printf("%-30s %10.1f %12.0f %10s\n", "curl, the same query", floor_ms,
                static_cast<double>(events) * 1000.0 / floor_ms, "-");
    for (const auto& [name, ms] : {std::pair{"olvy audit", out.table_ms}, std::pair{"olvy audit --csv", out.csv_ms},
                                   std::pair{"olvy --output json audit", out.json_ms}})
        std::printf("%-30s %10.1f %12.0f %10.2f\n", name, ms, static_cast<double>(events) * 1000.0 / ms,
                    ms / out.json_ms);
    return true;
}

int audit_scaling(const std::string& olvy, const std::string& base_url, const std::string& token, int runs) {
    constexpr std::size_t kSmall = 10000;
    constexpr std::size_t kLarge = 100000;
    AuditRun small{}, large{};
    if (!seed_audit_events(base_url, kSmall) || !audit_modes(olvy, base_url, token, kSmall, runs, small)) return 1;
    std::printf("\n");
    if (!seed_audit_events(base_url, kLarge - kSmall) || !audit_modes(olvy, base_url, token, kLarge, runs, large)) return 1;
    std::printf("\n%-30s %10s %10s %10s\n", "time per event", "10^4 us", "10^5 us", "x 10^4");
    for (const auto& [name, a, b] : {std::tuple{"olvy audit", small.table_ms, large.table_ms},
                                     std::tuple{"olvy audit --csv", small.csv_ms, large.csv_ms},
                                     std::tuple{"olvy --output json audit", small.json_ms, large.json_ms}}) {
        const double per_small = a * 1000.0 / kSmall;
        const double per_large = b * 1000.0 / kLarge;
        std::printf("%-30s %10.2f %10.2f %10.2f\n", name, per_small, per_large, per_large / per_small);
    }
    std::printf("budget: table and CSV <= 1.5 x json; time per event at 10^5 <= 1.2 x at 10^4\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--audit") {
        if (argc < 5) {
            std::fprintf(stderr, "usage: %s --audit OLVY BASE_URL TOKEN [RUNS]\n", argv[0]);
            return 2;
        }
        return audit_scaling(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 7);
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
    std::printf("budget: median <= 2 x hello and peak RSS <= 8192 KB on the olvy lines\n");
    std::printf("\n%-28s %10s\n", "shared objects at start", "count");
    std::printf("%-28s %10zu\n", "hello world", shared_objects_at_start(hello));
    std::printf("%-28s %10zu\n", "olvy --version", shared_objects_at_start(olvy));
    return 0;
}
