#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/netadmin/request.h"

// The window's end of quillbeam-netadmin. The helper is started at the first request, in the
// network namespace of the calling thread, with an empty environment and default signals, and ends
// when this object goes; it removes the addresses it added then, however the window ended. A
// request, the start and greeting included, waits about a second at most. Without the helper,
// without its right, with a helper that serves another window or one that stopped answering,
// every request is refused with ERROR_ACCESS_DENIED and one notice says why. A helper given up is
// waited for within that second, and again at each later request, so that none stays defunct.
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
    // caller; -1 when the helper cannot give one. The helper gives one a connection.
    int32_t OpenDiscoverySocket();
    // A duplicate, owned by the caller, of the one discovery socket that this object asks the
    // helper for once and keeps; -1 when there is none.
    int32_t DiscoverySocket();

    // Why the last request was refused; empty after one that succeeded.
    const std::string& LastRefusal() const { return refusal_; }
    // Once, the first time the helper turned out to be missing, without its right, busy, gone or
    // not answering.
    std::optional<std::string> TakeNotice();
    // The helper's process, or -1 while none runs.
    pid_t HelperPid() const { return pid_; }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    bool Ready(Deadline deadline);
    // Refuses every request from now on; a helper that ends is waited for until `reapBy`.
    void GiveUp(const std::string& notice, Deadline reapBy);
    // Waits for the helper's end until `until`, and forgets it once it has ended.
    void Reap(Deadline until);
    uint32_t Ask(uint32_t kind, uint32_t index, uint32_t address, uint32_t mask, int* descriptor);

    std::string program_;
    int socket_ = -1;
    int discoverySocket_ = -1;
    pid_t pid_ = -1;
    bool failed_ = false;
    // The helper stopped answering: nothing is waited for it any more, not even at the end.
    bool stalled_ = false;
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
inline constexpr const char* kNetAdminNotAnswering =
    "quillbeam-netadmin is not answering: no extra adapter addresses, no ARP clean-up";
inline constexpr const char* kNetAdminBusy =
    "quillbeam-netadmin serves your other window: no extra adapter addresses, no ARP clean-up";
// Every notice above, for those who show them.
inline constexpr const char* kNetAdminNotices[] = {kNetAdminMissing, kNetAdminNoRight, kNetAdminGone,
                                                   kNetAdminNotAnswering, kNetAdminBusy};
