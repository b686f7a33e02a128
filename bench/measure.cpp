// Runs commands many times and prints the median wall time and peak RSS of
// each next to the baseline's. Measures; never asserts.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <string>
#include <tuple>
#include <utility>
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

// Starts argv with these as its standard input and output (-1: /dev/null)
// and standard error on /dev/null; every other descriptor of ours closed.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, std::initializer_list<int> to_close = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(in >= 0 ? in : devnull, 0);
        dup2(out >= 0 ? out : devnull, 1);
        dup2(devnull, 2);
        for (int fd : to_close) close(fd);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Runs argv `runs` times, each into `cat > /dev/null` when `piped`: the
// median wall time until everything started has ended, and the peak RSS of
// argv's process alone.
Stats measure(const std::vector<std::string>& argv, int runs, bool piped = false) {
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        int fds[2] = {-1, -1};
        if (piped && pipe(fds) != 0) return {0, 0};
        auto start = std::chrono::steady_clock::now();
        pid_t pid = spawn(argv, -1, fds[1], {fds[0], fds[1]});
        pid_t reader = piped ? spawn({"/usr/bin/cat"}, fds[0], -1, {fds[0], fds[1]}) : -1;
        if (piped) {
            close(fds[0]);
            close(fds[1]);
        }
        int status = 0;
        rusage ru{};
        wait4(pid, &status, 0, &ru);
        if (reader > 0) waitpid(reader, &status, 0);
        auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        peak = std::max(peak, ru.ru_maxrss);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peak};
}

// What a run to its end gave: its exit status and the lines and bytes of
// its standard output.
struct Output {
    int code;
    std::size_t lines;
    std::size_t bytes;
};

Output run_counting_lines(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, 0, 0};
    pid_t pid = spawn(argv, -1, fds[1], {fds[0], fds[1]});
    close(fds[1]);
    std::size_t lines = 0;
    std::size_t bytes = 0;
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        bytes += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines, bytes};
}

}  // namespace

// The shared objects the dynamic loader maps before main, by its own
// listing (as ldd shows it), the loader and the kernel's vDSO included.
std::size_t shared_objects_at_start(const std::string& program) {
    setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    auto [code, lines, bytes] = run_counting_lines({program});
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

// Gives the running stand-in an order {"<name>": count} through its
// loopback control request; false when it refused.
bool send_control_order(const std::string& base_url, const char* name, std::size_t count) {
    const std::string order = std::string("{\"") + name + "\":" + std::to_string(count) + "}";
    return run_counting_lines({"/usr/bin/curl", "-sS", "-f", "-X", "POST", "-H", "Content-Type: application/json",
                               "--data", order, base_url + "/__control/script"})
               .code == 0;
}

// Adds `count` generated events to the running stand-in's audit trail.
bool seed_audit_events(const std::string& base_url, std::size_t count) {
    return send_control_order(base_url, "seed_audit_events", count);
}

// `olvy audit` in each output mode over the same answer of `events` seeded
// events (the stand-in dates them before "to", every served request after
// it), next to curl fetching that answer: median time, events per second,
// peak RSS against the answer's size, and the time against curl's and the
// JSON mode's.
struct AuditRun {
    double table_ms, csv_ms, json_ms, jsonl_ms;
};

bool audit_modes(const std::string& olvy, const std::string& base_url, const std::string& token, std::size_t events,
                 const std::string& shape, int runs, AuditRun& out) {
    const std::string to = "2023-12-01T00:00:00Z";
    const std::vector<std::string> query = {"--limit", std::to_string(events), "--to", to};
    auto command = [&](std::vector<std::string> head) {
        head.insert(head.end(), query.begin(), query.end());
        return head;
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> modes = {
        {"olvy audit", command({olvy, "audit"})},
        {"olvy audit --csv", command({olvy, "audit", "--csv"})},
        {"olvy --output json audit", command({olvy, "--output", "json", "audit"})},
        {"olvy --output jsonl audit", command({olvy, "--output", "jsonl", "audit"})},
    };
    // A run that fails, or answers another trail, would measure nothing useful.
    auto [code, lines, csv_bytes] = run_counting_lines(modes[1].second);
    if (code != 0 || lines != events + 1) {
        std::fprintf(stderr, "olvy audit --csv gave exit code %d and %zu lines, expected 0 and %zu\n", code, lines,
                     events + 1);
        return false;
    }
    // The floor: the stand-in building the answer and the transfer alone.
    const std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "-H", "Content-Type: application/json", "-H",
                                           "Authorization: Bearer " + token, "--data",
                                           "{\"limit\":" + std::to_string(events) + ",\"to\":\"" + to + "\"}",
                                           base_url + "/v1/audit/events/query"};
    const std::size_t answer_kb = std::max<std::size_t>(run_counting_lines(curl).bytes / 1024, 1);
    std::vector<std::string> curl_to_null = curl;
    curl_to_null.insert(curl_to_null.begin() + 2, {"-o", "/dev/null"});
    const Stats floor = measure(curl_to_null, runs);
    std::vector<Stats> stats;
    for (const auto& mode : modes) stats.push_back(measure(mode.second, runs));
    out = {stats[0].median_ms, stats[1].median_ms, stats[2].median_ms, stats[3].median_ms};

    std::printf("%-40s %10s %12s %10s %9s %8s %8s\n",
                (std::to_string(events) + " events" + shape + ", " + std::to_string(answer_kb) + " KB").c_str(),
                "median ms", "events/s", "peak KB", "x answer", "x curl", "x json");
    std::printf("%-40s %10.1f %12.0f %10ld %9s %8s %8s\n", "curl, the same query", floor.median_ms,
                static_cast<double>(events) * 1000.0 / floor.median_ms, floor.peak_kb, "-", "1.00", "-");
    for (std::size_t i = 0; i < modes.size(); ++i)
        std::printf("%-40s %10.1f %12.0f %10ld %9.2f %8.2f %8.2f\n", modes[i].first, stats[i].median_ms,
                    static_cast<double>(events) * 1000.0 / stats[i].median_ms, stats[i].peak_kb,
                    static_cast<double>(stats[i].peak_kb) / static_cast<double>(answer_kb),
                    stats[i].median_ms / floor.median_ms, stats[i].median_ms / out.json_ms);
    // Below 10^5 events the program's own size outweighs the answer.
    if (events >= 100000)
        std::printf("budget: each mode's peak RSS <= 3 x the answer (%zu KB), median <= 2 x curl\n", 3 * answer_kb);
    else if (shape.empty())
        std::printf("(the budget is set at 10^5 events: here the program's own size outweighs the answer)\n");
    else
        std::printf("budget: median <= 2 x curl (the program's own size outweighs this answer)\n");
    return true;
}

int audit_scaling(const std::string& olvy, const std::string& base_url, const std::string& token, int runs) {
    constexpr std::size_t kSmall = 10000;
    constexpr std::size_t kLarge = 100000;
    // Numbers in every event of the dense answer; arrays beside "items" in
    // the wide one, whose printing once read the text again for each.
    constexpr std::size_t kNumbersPerEvent = 30;
    constexpr std::size_t kWideArrays = 20000;
    AuditRun small{}, large{}, dense{}, wide{};
    if (!seed_audit_events(base_url, kSmall) || !audit_modes(olvy, base_url, token, kSmall, "", runs, small)) return 1;
    std::printf("\n");
    if (!seed_audit_events(base_url, kLarge - kSmall) || !audit_modes(olvy, base_url, token, kLarge, "", runs, large))
        return 1;
    std::printf("\n%-30s %10s %10s %10s\n", "time per event", "10^4 us", "10^5 us", "x 10^4");
    for (const auto& [name, a, b] : {std::tuple{"olvy audit", small.table_ms, large.table_ms},
                                     std::tuple{"olvy audit --csv", small.csv_ms, large.csv_ms},
                                     std::tuple{"olvy --output json audit", small.json_ms, large.json_ms},
                                     std::tuple{"olvy --output jsonl audit", small.jsonl_ms, large.jsonl_ms}}) {
        const double per_small = a * 1000.0 / kSmall;
        const double per_large = b * 1000.0 / kLarge;
        std::printf("%-30s %10.2f %10.2f %10.2f\n", name, per_small, per_large, per_large / per_small);
    }
    std::printf("budget: table and CSV <= 1.5 x json; time per event at 10^5 <= 1.2 x at 10^4\n\n");

    if (!send_control_order(base_url, "audit_event_numbers", kNumbersPerEvent) ||
        !audit_modes(olvy, base_url, token, kLarge, " x 30 numbers", runs, dense) ||
        !send_control_order(base_url, "audit_event_numbers", 0))
        return 1;
    std::printf("\n");
    if (!send_control_order(base_url, "audit_answer_arrays", kWideArrays) ||
        !audit_modes(olvy, base_url, token, 1, " + 20000 arrays", runs, wide) ||
        !send_control_order(base_url, "audit_answer_arrays", 0))
        return 1;
    return 0;
}

// `olvy logs --tail` in Table and JSON lines mode next to `curl -sN` sending
// the same request, each into `cat > /dev/null`, over bursts of 10^3 and
// 2*10^5 lines. Run in a folder whose olvy.toml names the workspace and the
// app; the environment must point olvy at a signed-in profile.
int logs_vs_curl(const std::string& olvy, const std::string& base_url, const std::string& token,
                 const std::string& workspace, const std::string& app, int runs) {
    // Without LANG olvy sends the locale "en", as curl is told to.
    unsetenv("LANG");
    const std::vector<std::string> curl = {"/usr/bin/curl", "-sN", "-H", "x-workspace-id: " + workspace, "-H",
                                           "x-locale: en", "-H", "Authorization: Bearer " + token,
                                           base_url + "/v1/apps/logs/" + app + "/stream"};
    const std::vector<std::pair<const char*, std::vector<std::string>>> olvy_runs = {
        {"olvy logs --tail", {olvy, "logs", "--tail"}},
        {"olvy --output jsonl logs --tail", {olvy, "--output", "jsonl", "logs", "--tail"}},
    };
    long small_peak[2] = {0, 0};
    for (std::size_t lines : {std::size_t{1000}, std::size_t{200000}}) {
        // Every later log stream of the stand-in is this many generated lines.
        if (!send_control_order(base_url, "log_stream_lines", lines)) {
            std::fprintf(stderr, "the stand-in refused the burst of %zu lines\n", lines);
            return 1;
        }
        // A run that fails, or prints another count, would measure nothing useful.
        std::vector<std::pair<const char*, std::vector<std::string>>> checked = olvy_runs;
        checked.emplace_back("curl -sN", curl);
        for (const auto& [name, argv] : checked) {
            auto [code, count, bytes] = run_counting_lines(argv);
            if (code != 0 || count != lines) {
                std::fprintf(stderr, "%s gave exit code %d and %zu lines, expected 0 and %zu\n", name, code, count,
                             lines);
                return 1;
            }
        }
        const Stats base = measure(curl, runs, true);
        std::printf("%-36s %10s %10s %8s %12s\n", (std::to_string(lines) + " lines, each | cat").c_str(), "median ms",
                    "peak KB", "x curl", "KB over 10^3");
        std::printf("%-36s %10.1f %10ld %8s %12s\n", "curl -sN", base.median_ms, base.peak_kb, "1.00", "-");
        for (std::size_t i = 0; i < olvy_runs.size(); ++i) {
            const Stats s = measure(olvy_runs[i].second, runs, true);
            if (lines == 1000) small_peak[i] = s.peak_kb;
            const std::string growth = lines == 1000 ? "-" : std::to_string(s.peak_kb - small_peak[i]);
            std::printf("%-36s %10.1f %10ld %8.2f %12s\n", olvy_runs[i].first, s.median_ms, s.peak_kb,
                        s.median_ms / base.median_ms, growth.c_str());
        }
        std::printf("\n");
    }
    std::printf("budget at 2*10^5 lines: jsonl <= 1.5 x curl, table <= 3 x curl; peak RSS <= 20480 KB and\n"
                "at most 2048 KB over the 10^3-line run\n");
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
    if (argc >= 2 && std::string(argv[1]) == "--audit") {
        if (argc < 5) {
            std::fprintf(stderr, "usage: %s --audit OLVY BASE_URL TOKEN [RUNS]\n", argv[0]);
            return 2;
        }
        return audit_scaling(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 7);
    }
    if (argc >= 2 && std::string(argv[1]) == "--logs-vs-curl") {
        if (argc < 7) {
            std::fprintf(stderr, "usage: %s --logs-vs-curl OLVY BASE_URL TOKEN WORKSPACE APP [RUNS]\n", argv[0]);
            return 2;
        }
        return logs_vs_curl(argv[2], argv[3], argv[4], argv[5], argv[6], argc > 7 ? std::atoi(argv[7]) : 7);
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
