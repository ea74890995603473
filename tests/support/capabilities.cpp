/*
 * Drops chosen capabilities from the calling thread's effective set through capget and capset, and
 * puts the saved words back when the object ends. RunWithoutCapabilities does this on a fresh
 * thread, so the caller's set is never touched. Also writes a file capability xattr and reads
 * capability masks from /proc status.
 */
#include "tests/support/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// Version 3 takes two data words, capabilities 0 to 31 in data[0] and 32 to 63 in data[1]; pid 0
// names the calling thread.
bool GetCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutCapabilities::WithoutCapabilities(std::initializer_list<int> capabilities) {
    __user_cap_data_struct data[2] = {};
    if (!GetCaps(data))
        return;
    effective_[0] = data[0].effective;
    effective_[1] = data[1].effective;
    // Capability 33 clears bit 1 of data[1].effective; permitted stays, so the destructor may
    // raise it again.
    for (int cap : capabilities)
        data[cap / 32].effective &= ~(1u << (cap % 32));
    // Restoring is armed only when the drop took; a failed get or set leaves the destructor idle.
    restore_ = SetCaps(data);
}

WithoutCapabilities::~WithoutCapabilities() {
    __user_cap_data_struct data[2] = {};
    if (!restore_ || !GetCaps(data))
        return;
    data[0].effective = effective_[0];
    data[1].effective = effective_[1];
    SetCaps(data);
}

void RunWithoutCapabilities(std::initializer_list<int> capabilities, const std::function<void()>& body) {
    // Capabilities belong to each thread, and the join keeps the captured references alive while
    // the body runs.
    std::thread worker([&] {
        WithoutCapabilities plain(capabilities);
        body();
    });
    worker.join();
}

bool SetFileCapability(const std::filesystem::path& file, int capability, std::string& why) {
    vfs_cap_data caps = {};
    caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    // Only permitted is set; VFS_CAP_FLAGS_EFFECTIVE raises it into effective at exec.
    caps.data[capability / 32].permitted = 1u << (capability % 32);
    if (::setxattr(file.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) == 0)
        return true;
    why = "no file capabilities on " + file.string() + ": " + std::strerror(errno);
    return false;
}

bool CopyWithFileCapability(const std::filesystem::path& program, const std::filesystem::path& copy, int capability,
                            std::string& why) {
    namespace fs = std::filesystem;
    // Every user must also be able to reach it.
    fs::permissions(copy.parent_path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return SetFileCapability(copy, capability, why);
}

uint64_t CapabilitySet(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return ~0ull;
}
