// Times the judgement `studio up` makes of a studio tree: 10^5 entries of
// ours (folders of 100 files, some links among them), judged as the
// operator's, made under umask 022 and under umask 002, groups by this
// machine's accounts; then, given a folder, that folder as `up` judges a
// repo root (this project's checkout with its builds in place). Measures;
// never asserts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "sys/paths.hpp"

namespace fs = std::filesystem;

namespace {

// The CPU time this process has used, in milliseconds.
double cpu_ms() {
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "f12" and the like, appended: GCC 12 warns of `"f" + std::to_string(n)`.
std::string numbered(const char* stem, int n) {
    std::string name = stem;
    name += std::to_string(n);
    return name;
}

// `lookups` counting the entries looked at into `looked`, and taking the
// folders above `top` as no other user's to change: the bench may run in a
// clone in the shared temporary folder, and measures the tree alone.
cli::sys::PathLookups measured(cli::sys::PathLookups lookups, const fs::path& top, long& looked) {
    lookups.lstat = [lstat = lookups.lstat, above = top.parent_path().string(), &looked](const std::string& path,
                                                                                         struct stat& st) {
        ++looked;
        const int err = lstat(path, st);
        if (err == 0 && path.size() <= above.size() && above.compare(0, path.size(), path) == 0 &&
            (path.size() == above.size() || above[path.size()] == '/' || path == "/"))
            st.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
        return err;
    };
    return lookups;
}

// Judges `top` `runs` times as the operator (`trusted`), and reports what it
// found under `title`; false on a fault.
bool judge(const char* title, const fs::path& top, const std::vector<uid_t>& trusted, int runs) {
    // The processor time too: on a busy machine the wall time mostly tells
    // how long others kept the core.
    std::vector<double> times, cpu_times;
    bool passed = true;
    long looked = 0;
    for (int i = 0; i < runs; ++i) {
        // Fresh lookups each run, as each `up` has. Under umask 002 every
        // entry shows group write: its ACL is read, and its group, the
        // operator's own as a user private group is, judged by the user and
        // group databases as `up` judges it.
        cli::sys::PathLookups lookups = cli::sys::system_lookups();
        if (!trusted.empty()) lookups.trusted = trusted;
        const cli::sys::PathLookups counted = measured(lookups, top, looked);
        looked = 0;
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        const auto fault = cli::sys::judge_tree(top, counted);
        cpu_times.push_back(cpu_ms() - cpu_start);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (fault) {
            passed = false;
            std::fprintf(stderr, "fault: %s\n", cli::sys::describe(*fault).c_str());
        }
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    std::printf("%s, %ld entries looked at: median %.1f ms (%.1f ms of processor time) over %d runs%s\n", title, looked,
                times[times.size() / 2], cpu_times[cpu_times.size() / 2], runs, passed ? "" : " (faulted)");
    return passed;
}

// Makes the tree under `mask` and judges it `runs` times; false on a fault.
bool measure(int entries, int runs, mode_t mask) {
    std::string pattern = (fs::temp_directory_path() / "olvy-bench-tree-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    const mode_t before = ::umask(mask);
    const fs::path top = fs::path(pattern) / "studio";
    // Folders two deep, each with 99 entries, one in ten a link to a file
    // beside it, as a package folder keeps its programs.
    int made = 0;
    for (int a = 0; made < entries; ++a) {
        const fs::path outer = top / numbered("pkg", a);
        fs::create_directories(outer);
        ++made;
        for (int b = 0; b < 10 && made < entries; ++b) {
            const fs::path dir = outer / numbered("dir", b);
            fs::create_directory(dir);
            ++made;
            for (int f = 0; f < 99 && made < entries; ++f, ++made) {
                const fs::path file = dir / numbered("f", f);
                if (f % 10 == 9)
                    fs::create_symlink("f0", file);
                else
                    std::ofstream(file) << "x";
            }
        }
    }
    ::umask(before);
    std::string title = "studio tree judgement, ";
    title += std::to_string(made);
    title += mask == 022 ? " entries made under umask 022" : " entries made under umask 002";
    const bool passed = judge(title.c_str(), top, {::geteuid(), 0}, runs);
    fs::remove_all(pattern);
    return passed;
}

}  // namespace

// [ENTRIES [RUNS [REPO_ROOT]]]
int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    bool passed = true;
    for (const mode_t mask : {mode_t{022}, mode_t{002}}) passed = measure(entries, runs, mask) && passed;
    // A checkout another user may change is this machine's matter, not a
    // fault of the judgement: it is reported, and the bench goes on.
    if (argc > 3) {
        const fs::path root = fs::canonical(argv[3]);
        std::string title = "repo root judgement of ";
        title += root.string();
        (void)judge(title.c_str(), root, {}, runs);
    }
    return passed ? 0 : 1;
}
