/*
 * Reads and writes the calling thread's capability sets through raw capget/capset with the
 * version-3 layout of _LINUX_CAPABILITY_U32S_3 32-bit words. SetOnly writes sets holding at most
 * one capability, clears ambient, then reads back to confirm. DropAllCapabilities and
 * KeepOnlyCapability both end in it.
 */
#include "platform/netadmin/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace netadmin {
namespace {

using CapData = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

bool GetCaps(CapData& data) {
    // Pid 0 in the header names the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(CapData& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool SetOnly(int capability) {
    CapData data = {};
    if (capability >= 0) {
        // For example, capability 33 lands in word 1 as bit 1.
        data[capability / 32].effective = 1u << (capability % 32);
        data[capability / 32].permitted = 1u << (capability % 32);
    }
    // Kernels without ambient capabilities answer EINVAL: there is nothing to clear then.
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (!SetCaps(data))
        return false;
    CapData now = {};
    // Reading back confirms the kernel kept exactly the requested bits with inheritable empty;
    // anything else is failure.
    if (!GetCaps(now))
        return false;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        if (now[i].effective != data[i].effective || now[i].permitted != data[i].permitted || now[i].inheritable)
            return false;
    return true;
}

}  // namespace

bool DropAllCapabilities() {
    CapData data = {};
    if (!GetCaps(data))
        return false;
    bool any = false;
    for (const auto& set : data)
        any = any || set.effective || set.permitted || set.inheritable;
    // With nothing held, capset is skipped and only ambient is cleared, its result ignored.
    if (!any) {
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        return true;
    }
    // -1 makes SetOnly write all-empty sets.
    return SetOnly(-1);
}

bool HasEffectiveCapability(int capability) {
    CapData data = {};
    // A failed capget reads as not held.
    return GetCaps(data) && (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

bool KeepOnlyCapability(int capability) { return SetOnly(capability); }

}  // namespace netadmin
