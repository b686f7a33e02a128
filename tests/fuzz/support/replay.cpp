// Runs every fuzz target over each file of its corpus once: the findings
// kept in the corpus stay fixed without a fuzzing compiler.
//
//   fuzz_replay CORPUS_DIR [TARGET...]
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "replay.hpp"
#include "sys/stdio.hpp"

namespace fs = std::filesystem;

namespace {

// The input being replayed, named when a target dies on it.
char g_current[4096] = "";

void name_current_input() {
    if (g_current[0] == '\0') return;
    const char* prefix = "fuzz_replay: died on ";
    (void)!::write(STDERR_FILENO, prefix, std::char_traits<char>::length(prefix));
    (void)!::write(STDERR_FILENO, g_current, std::char_traits<char>::length(g_current));
    (void)!::write(STDERR_FILENO, "\n", 1);
}

void on_abort(int sig) {
    name_current_input();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::vector<fs::path> inputs_of(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        cli::sys::write_stderr("usage: fuzz_replay CORPUS_DIR [TARGET...]\n");
        return 2;
    }
    const fs::path root = argv[1];
    const std::set<std::string> only(argv + 2, argv + argc);
    std::signal(SIGABRT, on_abort);
    std::signal(SIGSEGV, on_abort);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&name_current_input);
#endif

    int failures = 0;
    std::set<std::string> known;
    for (const auto& target : fuzz_targets()) {
        known.insert(target.name);
        if (!only.empty() && !only.count(target.name)) continue;
        const fs::path dir = root / target.name;
        std::error_code ec;
        if (!fs::is_directory(dir, ec) || inputs_of(dir).empty()) {
            cli::sys::write_stderr(std::string(target.name) + ": no corpus at " + dir.string() + "\n");
            ++failures;
            continue;
        }
        size_t count = 0;
        for (const auto& file : inputs_of(dir)) {
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string shown = file.string();
            shown.resize(std::min(shown.size(), sizeof g_current - 1));
            std::copy(shown.begin(), shown.end(), g_current);
            g_current[shown.size()] = '\0';
            // A buffer of exactly the input's size, as the fuzzer hands it
            // over, so a read past its end is caught here too.
            std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            target.run(data.data(), data.size());
            ++count;
        }
        g_current[0] = '\0';
        cli::sys::write_stdout(std::string(target.name) + ": " + std::to_string(count) + " inputs\n");
    }
    // A corpus whose target is gone would never be replayed.
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_directory() && !known.count(entry.path().filename().string())) {
            cli::sys::write_stderr("corpus without a target: " + entry.path().string() + "\n");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
