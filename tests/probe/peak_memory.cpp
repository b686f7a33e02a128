// Runs a program to its end and writes its peak resident memory (KiB) to a
// file. A test process that forks the program itself would count its own
// size too: a forked copy keeps the peak of the address space it replaced
// by exec. From this small process, the peak is the program's own.
//
//   peak_memory <file> <program> [arguments...]
//
// Exits with the program's exit code, or 128 + the signal that ended it.
#include <cerrno>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_memory <file> <program> [arguments...]\n");
        return 125;
    }
    pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 125;
    }
    if (std::FILE* out = std::fopen(argv[1], "w")) {
        std::fprintf(out, "%ld\n", usage.ru_maxrss);
        std::fclose(out);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
