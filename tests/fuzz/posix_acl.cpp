// A POSIX ACL as the kernel keeps it in an extended attribute, which the
// owner of a file in a studio tree writes. Properties: a value is read only
// when it is whole and every entry known, and then its entries give its
// bytes back; judged as a folder's ACLs, it never passes when one of its
// entries lets a stranger write.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "../support/acl_bytes.hpp"
#include "fuzz_check.hpp"
#include "sys/paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cli::sys::AclEntry;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto acl = cli::sys::parse_acl(bytes);
    if (acl) {
        FUZZ_CHECK(acl->size() == (size - 4) / 8);
        FUZZ_CHECK(testsupport::acl_bytes(*acl) == bytes);
    }

    // `/` of uid 0, group 0, mode 0775 (so its group bits are a mask, and
    // both ACLs are read), carrying the input as both;
    // only uid 0 and group 0 are the operator's.
    cli::sys::PathLookups lookups;
    lookups.lstat = [](const std::string&, struct stat& st) {
        st = {};
        st.st_mode = S_IFDIR | 0775;
        return 0;
    };
    lookups.readlink = [](const std::string&, std::string&) { return EINVAL; };
    lookups.list = [](const std::string&, std::vector<std::string>& names) {
        names.clear();
        return 0;
    };
    lookups.xattr = [&bytes](const std::string&, const char*, std::string& value) {
        value = bytes;
        return 0;
    };
    lookups.trusted = {0};
    lookups.group_is_private = [](gid_t gid) { return gid == 0; };
    const auto fault = cli::sys::judge_tree("/", lookups);
    if (!acl) {
        FUZZ_CHECK(fault && fault->kind == cli::sys::PathFault::Kind::Uninspectable);
        return 0;
    }
    unsigned mask = 7;
    for (const AclEntry& e : *acl)
        if (e.tag == AclEntry::Mask) mask = e.perm;
    bool stranger_writes = false;
    for (const AclEntry& e : *acl) {
        const bool writes = (e.perm & (e.tag == AclEntry::Other ? 7 : mask) & 2) != 0;
        const bool stranger = e.tag == AclEntry::Other || ((e.tag == AclEntry::User || e.tag == AclEntry::Group) && e.id != 0);
        stranger_writes = stranger_writes || (writes && stranger);
    }
    FUZZ_CHECK(stranger_writes == fault.has_value());
    return 0;
}
