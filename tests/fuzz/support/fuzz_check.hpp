// Property checks inside fuzz targets: a failed one stops the run the way a
// crash does, so the fuzzer keeps the input that broke it.
#pragma once

#include <cstdlib>
#include <string>

#include "sys/stdio.hpp"

namespace fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    cli::sys::write_stderr(std::string("property failed: ") + what + " (" + file + ":" + std::to_string(line) + ")\n");
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition)                                                      \
    do {                                                                           \
        if (!(condition)) ::fuzz::property_failed(#condition, __FILE__, __LINE__); \
    } while (0)
