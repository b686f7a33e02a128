// Writing to the standard streams. A failed write to standard output throws
// StdoutWriteFailed, so the run stops where it writes, and the frame decides
// once for every command what that means (guard_stdout); a command whose work
// goes on after it prints keeps a reader that leaves from stopping it
// (OutlastReader). Every write here waits while a non-blocking stream is full
// instead of failing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.hpp"

namespace cli::sys {

// Why a write to standard output failed.
struct WriteFailure {
    int error_number = 0;
    // The reader went away (SIGPIPE is ignored, so this is how it shows).
    bool broken_pipe() const;
    // "Broken pipe (os error 32)".
    std::string text() const;
};

// What write_stdout throws; only guard_stdout catches it.
struct StdoutWriteFailed {
    WriteFailure failure;
};

// Holds each of descriptors 0, 1 and 2 that was closed at start on the null
// device the wrong way round (standard input open for writing, the outputs
// for reading): its use still fails with "Bad file descriptor", as on the
// closed descriptor, and no file or socket opened later (a save's temporary
// file, the HTTP library's socket pair) takes its number, so nothing meant
// for the stream lands there. Children started with our streams meet the
// same. Call first thing, before anything opens; the error names a stream
// that could not be held. Without `null_device` a pipe's other end does.
std::optional<std::string> hold_closed_standard_streams(const char* null_device = "/dev/null");

// The whole text, unbuffered; throws StdoutWriteFailed when it cannot.
// Under an OutlastReader a reader that left takes nothing more, silently.
void write_stdout(std::string_view text);
// Errors on standard error are ignored: there is nowhere left to report them.
void write_stderr(std::string_view text);

// Runs `body`, which may write to standard output. A failed write ends it
// there: a reader that went away (`| head`, `| true`) has all it wanted and
// the outcome is success (for a command that only reads, or prints once its
// work is done; see OutlastReader); any other failure is the error "failed
// to write to standard output: {reason}".
Status guard_stdout(const std::function<Status()>& body);

// Entered by a command that changes the platform or a file after its first
// line of output (`ship`, `auth login`): stopping there would leave the work
// half done with the outcome of a success. While one lives, a reader that
// leaves (a broken pipe) no longer ends the run: the rest of standard output
// is dropped and the work goes on to its own outcome. Any other failed write
// still throws, and try_write_stdout still reports every failure (a prompt
// that nobody can see is not answered blind).
class OutlastReader {
public:
    OutlastReader();
    ~OutlastReader();
    OutlastReader(const OutlastReader&) = delete;
    OutlastReader& operator=(const OutlastReader&) = delete;
};

// For a write whose failure has a message of its own: the whole text is
// written (nothing is buffered), or the failure is handed back.
std::optional<WriteFailure> try_write_stdout(std::string_view text);
// The same on standard error, for what is drawn there (the console prompts).
std::optional<WriteFailure> try_write_stderr(std::string_view text);

// One byte of standard input, as read(2) gives it: 1, 0 at the end of
// input, or -1 with errno set. An interrupted read is tried again, and a
// non-blocking input is waited for.
ssize_t read_stdin_byte(char& byte);

// One line of standard input, read byte by byte so that nothing after the
// line feed is taken from the stream; the line feed is not part of it. At
// the end of input it is what came before (the empty answer when nothing
// did). A non-blocking input is waited for. Fails with the system's error,
// or when the line is not UTF-8.
CliResult<std::string> read_stdin_line();

bool stdin_is_tty();
bool stdout_is_tty();
bool stderr_is_tty();

// The variable's value, absent when unset.
std::optional<std::string> env(const char* name);
bool env_exists(const char* name);

}  // namespace cli::sys
