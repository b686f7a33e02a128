// Runs a program in a process group of its own, in the session it was
// started in, as a service's helper run with a time-out does.
//
//   own_group <program> [arguments...]
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2 || ::setpgid(0, 0) != 0) return 125;
    ::execvp(argv[1], argv + 1);
    return 127;
}
