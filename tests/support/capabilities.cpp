#include "tests/support/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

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
    for (int cap : capabilities)
        data[cap / 32].effective &= ~(1u << (cap % 32));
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
