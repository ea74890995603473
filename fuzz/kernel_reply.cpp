// quillbeam-netadmin's reading of the kernel's replies: every read and change of RouteNetlink and
// the sock_diag reads, answered by a stand-in kernel socket with the input's datagrams.
// Input: one byte that picks the call, then datagrams as fuzz_peer.h lays them out (a two-byte
// big-endian length, then that many bytes); the stranger and batch bits are not used.

#include <arpa/inet.h>
#include <linux/if_addr.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "platform/netadmin/route_netlink.h"
#include "platform/netadmin/socket_diag.h"
#include "tests/platform/scripted_kernel.h"

namespace {

using netadmin::RouteNetlink;

constexpr std::size_t kMostDatagrams = 64;

constexpr uint8_t kCalls = 9;

void Call(int kernel, uint8_t which) {
    if (which % kCalls == 7) {
        std::vector<netadmin::UnixListener> listeners;
        netadmin::ListeningUnixSockets(listeners, kernel);
        return;
    }
    if (which % kCalls == 8) {
        std::vector<netadmin::UdpSocket> sockets;
        netadmin::UdpSockets(sockets, kernel);
        return;
    }
    RouteNetlink route(kernel);
    switch (which % kCalls) {
    case 0: {
        std::vector<RouteNetlink::Link> links;
        route.Links(links);
        break;
    }
    case 1: {
        std::vector<RouteNetlink::Address> addresses;
        route.Addresses(addresses);
        break;
    }
    case 2: {
        std::vector<RouteNetlink::Neighbour> neighbours;
        route.Neighbours(neighbours);
        break;
    }
    case 3: {
        std::vector<uint32_t> gateways;
        route.Gateways(gateways);
        break;
    }
    case 4: {
        std::optional<RouteNetlink::Address> echoed;
        route.PutAddress(
            {2, inet_addr("1.1.2.3"), 24, inet_addr("1.1.2.255"), IFA_F_NOPREFIXROUTE, 0x51, 6, false, "qb1000"},
            echoed);
        break;
    }
    case 5: route.DeleteAddress(2, inet_addr("1.1.2.3"), 24, "qb1000"); break;
    default: route.DeleteNeighbour(2, inet_addr("192.168.77.10")); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::span<const uint8_t> input(data, size);
    ScriptedKernel kernel;
    for (const fuzz::Datagram& datagram : fuzz::OneBatch(input.subspan(1), kMostDatagrams))
        if (!kernel.Queue(datagram.bytes))
            break;
    kernel.End();
    Call(kernel.Take(), data[0]);
    return 0;
}
