// What a call writes to standard output, for targets that print.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_check.hpp"

namespace fuzz {

// Points descriptor 1 at an in-memory file while the call runs, then restores it and returns what
// arrived. Output the call leaves in a stdio buffer is not captured.
template <class F>
std::string capture_stdout(F&& call) {
    static const int file = ::memfd_create("fuzz-stdout", MFD_CLOEXEC);
    // The file is reused between calls; without the rewind, a shorter second output would start
    // after a gap of zero bytes.
    FUZZ_CHECK(file >= 0 && ::ftruncate(file, 0) == 0 && ::lseek(file, 0, SEEK_SET) == 0);
    const int saved = ::dup(STDOUT_FILENO);
    FUZZ_CHECK(saved >= 0 && ::dup2(file, STDOUT_FILENO) == STDOUT_FILENO);
    call();
    FUZZ_CHECK(::dup2(saved, STDOUT_FILENO) == STDOUT_FILENO);
    ::close(saved);

    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        // Reads from offset 0, though the writes left the file's own offset at the end.
        ssize_t n = ::pread(file, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace fuzz
