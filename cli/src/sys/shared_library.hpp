// A system library opened by its packaged soname at run time instead of
// being linked: start-up then maps none of it, nor its dependencies, on the
// paths that never need it. Only the loader modules (curl_lib, pq_lib) use
// this; they turn symbols into typed calls. The accounts ask whether a
// name-service module loads.
#pragma once

#include <string>

#include "error.hpp"

namespace cli::sys {

class SharedLibrary {
public:
    // Opens `soname` (e.g. "libpq.so.5"); the error names it and the Debian
    // package to install.
    static CliResult<SharedLibrary> open(std::string soname, std::string package);

    // The address of an exported symbol; an error naming the library, the
    // symbol and the package when it lacks it.
    CliResult<void*> symbol(const char* name) const;

    // Sets a function pointer of the type its header declares to `name`.
    template <class F>
    Status resolve(F& slot, const char* name) const {
        OLVY_TRY_ASSIGN(void* address, symbol(name));
        slot = reinterpret_cast<F>(address);
        return ok();
    }

    // Whether the loader finds `soname` and loads it with what it needs, as
    // it would for a dlopen of our own; nothing of it is kept. Its
    // constructors run, as at any load.
    static bool loads(const std::string& soname);

    // The error for a library that is there but unusable for another reason.
    CliError unusable(const std::string& why) const;

    const std::string& soname() const { return soname_; }

private:
    SharedLibrary(void* handle, std::string soname, std::string package)
        : handle_(handle), soname_(std::move(soname)), package_(std::move(package)) {}

    void* handle_;  // never closed: what it hands out lives as long as the process
    std::string soname_;
    std::string package_;
};

}  // namespace cli::sys
