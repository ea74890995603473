#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/netadmin/request.h"

// The window's end of quillbeam-netadmin. The helper is started at the first request, in the
// network namespace of the calling thread, and ends when this object goes; it removes the
// addresses it added then, however the window ended. Without the helper, or without its right,
// every request is refused with ERROR_ACCESS_DENIED and one notice says why.
class NetAdminClient final {
public:
    // The helper beside the running program, unless SetNetAdminProgram named another.
    NetAdminClient();
    explicit NetAdminClient(std::string program);
    ~NetAdminClient();
    NetAdminClient(const NetAdminClient&) = delete;
    NetAdminClient& operator=(const NetAdminClient&) = delete;

    // Answer codes as IpHelper's; addresses and masks in network byte order.
    uint32_t AddAddress(uint32_t address, uint32_t mask, uint32_t index);
    uint32_t DeleteAddress(uint32_t address, uint32_t mask, uint32_t index);
    uint32_t DeleteArpEntry(uint32_t address, uint32_t index);
    // An IPv4 UDP socket whose receive buffer holds a burst of thousands of replies, owned by the
    // caller; -1 when the helper cannot give one.
    int32_t OpenDiscoverySocket();

    // Why the last request was refused; empty after one that succeeded.
    const std::string& LastRefusal() const { return refusal_; }
    // Once, the first time the helper turned out to be missing, without its right, or gone.
    std::optional<std::string> TakeNotice();
    // The helper's process, or -1 while none runs.
    pid_t HelperPid() const { return pid_; }

private:
    bool Ready();
    void GiveUp(const std::string& notice);
    uint32_t Ask(uint32_t kind, uint32_t index, uint32_t address, uint32_t mask, int* descriptor);

    std::string program_;
    int socket_ = -1;
    pid_t pid_ = -1;
    bool failed_ = false;
    std::string refusal_;
    std::optional<std::string> notice_;
};

// Where every NetAdminClient made later looks for the helper (tests run from other folders).
void SetNetAdminProgram(std::string path);

// Notices of the status line.
inline constexpr const char* kNetAdminMissing =
    "quillbeam-netadmin is missing: no extra adapter addresses, no ARP clean-up";
inline constexpr const char* kNetAdminNoRight =
    "quillbeam-netadmin has no cap_net_admin: no extra adapter addresses, no ARP clean-up";
inline constexpr const char* kNetAdminGone = "quillbeam-netadmin ended: no extra adapter addresses, no ARP clean-up";
