// Catches the bytes written to a file descriptor (1 or 2) while it lives. It
// works below stdio and never flushes it: the program writes unbuffered, so
// what a test sees is exactly what reached the descriptor.
#pragma once

#include <string>

namespace testsupport {

class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Puts the descriptor back and returns what was written to it; later
    // calls return the same bytes.
    const std::string& finish();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string bytes_;
};

}  // namespace testsupport
