// Presses of Find Cameras without the window, for bench/find_cameras: the discovery of three
// passes of 500 ms, then each camera that answered identified over TFTP with up to three tries,
// as the window's handler does. Run it inside the program's network namespace:
//   find_cameras_press PRESSES [HELPER]
// With HELPER (the path of quillbeam-netadmin) it runs as the installed program does: it drops
// every capability, takes the one discovery socket of its connection from the helper and gives each
// press a duplicate of it.
// Prints one line a press: cameras listed, cameras that answered, the press's time and the
// discovery's alone, how many datagrams the namespace's UDP receive buffers dropped meanwhile, and
// how many packets the whole machine dropped before its network stack (a bridge of a thousand ports
// floods each broadcast in one go).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/discovery.h"
#include "camera/image_fetch.h"
#include "foundation/memory_stream.h"
#include "network/network_errors.h"
#include "platform/netadmin/capabilities.h"
#include "platform/netadmin/client.h"

namespace {

constexpr uint32_t kPasses = 3;
constexpr uint32_t kLimitMs = 500;
constexpr int kIdentifyTries = 3;
constexpr int32_t kClientTimeoutMs = 1000;

// The value of one column of the "Udp:" lines of /proc/net/snmp; -1 when it is not there.
long long UdpCounter(const std::string& name) {
    std::ifstream snmp("/proc/net/snmp");
    std::string header;
    std::string values;
    std::string line;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0)
            continue;
        if (header.empty()) {
            header = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream names(header);
    std::istringstream numbers(values);
    std::string key;
    std::string number;
    while (names >> key && numbers >> number)
        if (key == name)
            return std::atoll(number.c_str());
    return -1;
}

// The window's allocation functions for externally allocated streams: the register reads need them.
void AllocateDoubled(uint8_t** buffer, uint32_t* count) {
    const uint64_t doubled = uint64_t{*count} * 2;
    *count = doubled > 0xFFFFFFFFu ? *count : static_cast<uint32_t>(doubled);
    *buffer = new uint8_t[*count];
}

void FreeArray(uint8_t* buffer) { delete[] buffer; }

// Packets the whole machine dropped because the queue before the network stack was full
// (/proc/net/softnet_stat, second column, one line a CPU).
long long BacklogDrops() {
    std::ifstream stat("/proc/net/softnet_stat");
    long long total = 0;
    std::string line;
    while (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string processed;
        std::string dropped;
        if (fields >> processed >> dropped)
            total += std::strtoll(dropped.c_str(), nullptr, 16);
    }
    return total;
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::atoi(argv[1]) : 3;
    SetExternalAllocateFunc(AllocateDoubled);
    SetExternalFreeFunc(FreeArray);
    SetCamera discovery;
    std::unique_ptr<NetAdminClient> helper;
    if (argc > 2) {
        if (!netadmin::DropAllCapabilities()) {
            std::printf("cannot drop the capabilities\n");
            return 1;
        }
        helper = std::make_unique<NetAdminClient>(argv[2]);
        discovery.SetSocketSource([&helper] { return helper->DiscoverySocket(); });
    }
    KR4020Client client(1);
    client.SetTimeout(kClientTimeoutMs);
    client.SetImageTimeout(kClientTimeoutMs);
    int failures = 0;
    for (int press = 1; press <= presses; ++press) {
        const long long droppedBefore = UdpCounter("RcvbufErrors");
        const long long backlogBefore = BacklogDrops();
        const auto start = std::chrono::steady_clock::now();
        uint32_t answered = 0;
        try {
            answered = discovery.Discover(kPasses, kLimitMs);
        } catch (const GException& e) {
            std::printf("press %d: %s\n", press, e.what());
            ++failures;
            continue;
        }
        const double discoveryMs = MsSince(start);
        uint32_t listed = 0;
        for (const KR4020AddrInherit& reply : discovery.GetReplies()) {
            for (int attempt = 1; attempt <= kIdentifyTries; ++attempt) {
                try {
                    client.SetHost(AddrToText(reply));
                    client.IdentifyCamera();
                    ++listed;
                    break;
                } catch (const GIdException&) {
                    // Left out after three tries, as in the window.
                }
            }
        }
        const double pressMs = MsSince(start);
        if (helper) {
            if (const auto notice = helper->TakeNotice())
                std::printf("press %d: %s\n", press, notice->c_str());
        }
        const long long dropped = UdpCounter("RcvbufErrors") - droppedBefore;
        const long long backlog = BacklogDrops() - backlogBefore;
        std::printf(
            "press %d: listed %u, answered %u, %.0f ms (discovery %.0f ms), receive-buffer drops %lld, "
            "backlog drops %lld\n",
            press, listed, answered, pressMs, discoveryMs, dropped, backlog);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
