// A small tmpfs for tests of what a run does when the folder it writes will
// not take the file: full, out of inodes, read-only, or not writable for the
// user who runs (uid kOtherUid in a 0555 folder of its own, since root passes
// mode bits). Mounting needs root: a test asks small_fs_unavailable() first
// and skips with its reason.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "run.hpp"

namespace testsupport {

enum class DiskFault { full, no_inodes, read_only, not_writable };

// The four faults, for a table of cases, and a name for each.
inline constexpr DiskFault kDiskFaults[] = {DiskFault::full, DiskFault::no_inodes, DiskFault::read_only,
                                            DiskFault::not_writable};
std::string fault_name(DiskFault fault);

// Why no small tmpfs can be mounted here, or nullopt when one can.
std::optional<std::string> small_fs_unavailable();

// A tmpfs of a few hundred KiB mounted on a folder (made when missing) for the
// life of the object, and unmounted by its destructor.
class SmallFs {
public:
    explicit SmallFs(std::filesystem::path at);
    ~SmallFs();
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Brings on the fault over what the folder holds now. For not_writable
    // the whole of `sandbox`'s home becomes kOtherUid's, so that it reads its
    // own HOME and configuration, and this folder turns 0555.
    void impose(DiskFault fault, const Sandbox& sandbox);
    // Takes the fault away again: the filler removed, writable once more. The
    // files stay kOtherUid's, and so do later runs (run_options).
    void lift();

    // `base` with what a run needs to meet the fault: as kOtherUid when
    // not_writable was imposed.
    RunOptions run_options(RunOptions base = {}) const;

private:
    std::filesystem::path root_;
    std::optional<DiskFault> fault_;
    bool imposed_ = false;
};

}  // namespace testsupport
