// Captures the bytes written to file descriptors 1 and 2, for code that
// writes with write(2) (sys::write_stdout and sys::write_stderr). Nothing in
// the stdio buffers is flushed, so what gtest or printf left there stays out
// of the capture; each stream goes to a file of its own, so no pipe fills up.
#pragma once

#include <string>

namespace testsupport {

struct CapturedStreams {
    std::string out;
    std::string err;
};

class FdCapture {
public:
    FdCapture();   // starts capturing; throws std::runtime_error when it cannot
    ~FdCapture();  // puts the descriptors back if finish() was not called
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Puts the descriptors back and returns everything written meanwhile.
    CapturedStreams finish();

private:
    void restore();
    void close_files();
    int saved_[2] = {-1, -1};
    int files_[2] = {-1, -1};
    bool active_ = false;
};

// Runs `f` with both descriptors captured; the capture ends even when `f` throws.
template <class F>
CapturedStreams capture_fds(F&& f) {
    FdCapture capture;
    f();
    return capture.finish();
}

}  // namespace testsupport
