/*
 * Points descriptors 1 and 2 at two in-memory files and keeps duplicates of the originals.
 * finish() puts the originals back first, then reads both files from the start. restore() and
 * close_files() can run twice, so the destructor has nothing left to do after finish().
 */
#include "fd_capture.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::string read_all(int fd) {
    std::string text;
    // Writing through the duplicated descriptor moved the shared offset to the end, so reading
    // starts with a rewind.
    if (::lseek(fd, 0, SEEK_SET) < 0) return text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return text;
}

}  // namespace

FdCapture::FdCapture() {
    for (int i = 0; i < 2; ++i) {
        const int target = i + 1;
        files_[i] = ::memfd_create(i == 0 ? "captured-stdout" : "captured-stderr", MFD_CLOEXEC);
        // The minimum of 3 keeps the saved copy off the standard descriptors, even when one of
        // them is closed.
        saved_[i] = ::fcntl(target, F_DUPFD_CLOEXEC, 3);
        if (files_[i] < 0 || saved_[i] < 0 || ::dup2(files_[i], target) < 0) {
            // Taken before the cleanup calls can overwrite errno.
            const std::string why = std::strerror(errno);
            // restore() does nothing while inactive; a failure on descriptor 2 must still put back
            // descriptor 1.
            active_ = true;
            restore();
            close_files();
            throw std::runtime_error("cannot capture descriptor " + std::to_string(target) + ": " + why);
        }
    }
    active_ = true;
}

FdCapture::~FdCapture() {
    restore();
    close_files();
}

void FdCapture::close_files() {
    for (int& fd : files_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void FdCapture::restore() {
    if (!active_) return;
    active_ = false;
    for (int i = 0; i < 2; ++i) {
        if (saved_[i] >= 0) {
            ::dup2(saved_[i], i + 1);
            ::close(saved_[i]);
            saved_[i] = -1;
        }
    }
}

CapturedStreams FdCapture::finish() {
    restore();
    CapturedStreams got;
    got.out = read_all(files_[0]);
    got.err = read_all(files_[1]);
    close_files();
    return got;
}

}  // namespace testsupport
