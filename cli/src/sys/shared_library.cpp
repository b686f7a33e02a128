#include "sys/shared_library.hpp"

#include <dlfcn.h>

namespace cli::sys {

namespace {

std::string last_dl_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown reason";
}

}  // namespace

CliResult<SharedLibrary> SharedLibrary::open(std::string soname, std::string package) {
    dlerror();
    // Lazy: binding every function of the library's own dependencies (TLS,
    // Kerberos, LDAP…) up front would cost more than the request. What the
    // program calls is looked up by name at once, so a missing one still
    // fails here and not midway.
    void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
        return CliError("cannot load " + soname + " (" + last_dl_error() + "); install the Debian package " +
                        package);
    return SharedLibrary(handle, std::move(soname), std::move(package));
}

bool SharedLibrary::loads(const std::string& soname) {
    void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        dlerror();
        return false;
    }
    dlclose(handle);
    return true;
}

CliResult<void*> SharedLibrary::symbol(const char* name) const {
    dlerror();
    void* address = dlsym(handle_, name);
    if (address == nullptr)
        return CliError(soname_ + " lacks the function " + name + "; install a current Debian package " + package_);
    return address;
}

CliError SharedLibrary::unusable(const std::string& why) const {
    return CliError(soname_ + " " + why + "; install a current Debian package " + package_);
}

}  // namespace cli::sys
