// Runs a program on a pseudo-terminal, as an operator at a console would:
// standard input, output and error are the terminal (standard error may be
// sent to a file instead), the environment is the sandbox's (see run.hpp).
// The test sends keys, waits for texts to appear and reads the exit code.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "run.hpp"

namespace testsupport {

struct PtyOptions {
    std::map<std::string, std::string> env;  // added or replaced
    std::vector<std::string> unset_env;      // removed
    std::optional<std::filesystem::path> cwd;
    // Standard error goes to this file instead of the terminal.
    std::optional<std::filesystem::path> stderr_file;
    unsigned short rows = 24;
    unsigned short columns = 100;
    // The terminal's file description non-blocking (standard input and,
    // sharing it, the outputs), as a crashed program may leave it.
    bool nonblocking = false;
};

// Keys as a terminal sends them.
namespace keys {
inline constexpr const char* kEnter = "\r";
inline constexpr const char* kEscape = "\x1b";
inline constexpr const char* kUp = "\x1b[A";
inline constexpr const char* kDown = "\x1b[B";
inline constexpr const char* kCtrlC = "\x03";
inline constexpr const char* kBackspace = "\x7f";
}  // namespace keys

class PtySession {
public:
    // Starts `binary` with `args`; throws std::runtime_error when it cannot.
    PtySession(const Sandbox& sandbox, const std::string& binary, const std::vector<std::string>& args,
               PtyOptions options = {});
    ~PtySession();  // kills the child when it still runs
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void send(std::string_view bytes);
    // Reads until `text` appears in the plain output (colours and carriage
    // returns left out) after what earlier waits consumed; false on time-out
    // or when the program ended first.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads to the end and reaps the child: its exit code, -1 when it was
    // killed by a signal or the time-out passed (then it is killed).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int signal() const { return signal_; }

    // Everything the terminal received so far, escape sequences included.
    const std::string& output() const { return output_; }
    // The same without escape sequences and carriage returns.
    std::string plain_output() const;
    pid_t pid() const { return pid_; }
    // Whether the terminal is in its ordinary line mode (line editing,
    // echo and signal keys on), as a program must leave it.
    bool terminal_cooked() const;

private:
    // Reads what is available within `timeout_ms`; false at the end of output.
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int master_ = -1;
    bool eof_ = false;
    bool reaped_ = false;
    int exit_code_ = -1;
    int signal_ = 0;
    std::string output_;
    size_t seen_ = 0;  // plain output consumed by wait_for
};

// Escape sequences and carriage returns removed.
std::string strip_ansi(std::string_view text);

}  // namespace testsupport
