#include "fd_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

FdCapture::FdCapture(int fd) : fd_(fd) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "olvy-fd-XXXXXX").string();
    file_ = ::mkstemp(tmpl.data());
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(tmpl.c_str());
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(file_, fd_) < 0) throw std::runtime_error("cannot redirect descriptor");
}

FdCapture::~FdCapture() { finish(); }

const std::string& FdCapture::finish() {
    if (saved_ < 0) return bytes_;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        bytes_.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(file_);
    file_ = -1;
    return bytes_;
}

}  // namespace testsupport
