// quillbeam-netadmin's reading of the kernel's replies: every read and change of RouteNetlink and
// the sock_diag reads, answered by a stand-in kernel socket with the input's datagrams, each read
// into a buffer of its own size. Each call is made twice, with the replies whole and with them cut
// short, and what it reports is checked: a failed read reports nothing, a read never reports more
// entries than the bytes could hold, and the cut replies give what the whole ones gave or are
// refused for their end (-ENODATA).
// Input: one byte that picks the call, one that says where the cut copy of the replies ends (at
// that many 256ths of their bytes), then datagrams as fuzz_peer.h lays them out (a two-byte
// big-endian length, then that many bytes); the stranger and batch bits are not used.

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/unix_diag.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_peer.h"
#include "platform/netadmin/route_netlink.h"
#include "platform/netadmin/socket_diag.h"
#include "tests/platform/scripted_kernel.h"

namespace {

using netadmin::RouteNetlink;

constexpr std::size_t kMostDatagrams = 64;

constexpr uint8_t kCalls = 9;

// What a call reported, all of it, to compare.
struct Outcome {
    int answer = 0;              // 0, or the negative errno the call gave
    std::size_t entries = 0;     // how many it listed
    std::size_t leastBytes = 0;  // the fewest bytes of replies that could hold them
    std::string read;            // every field of every entry
};

void Put(Outcome& outcome, uint64_t value) {
    outcome.read += std::to_string(value);
    outcome.read += ',';
}

// Each listed entry needs a message of its own (a gateway, an attribute of its own) at the least.
template <typename T>
void Listed(Outcome& outcome, const std::vector<T>& entries, std::size_t leastEach) {
    outcome.entries = entries.size();
    outcome.leastBytes = entries.size() * leastEach;
}

Outcome Call(int kernel, uint8_t which) {
    Outcome outcome;
    if (which % kCalls == 7) {
        std::vector<netadmin::UnixListener> listeners;
        outcome.answer = netadmin::ListeningUnixSockets(listeners, kernel);
        Listed(outcome, listeners, NLMSG_LENGTH(sizeof(unix_diag_msg)));
        for (const auto& l : listeners) {
            outcome.leastBytes += l.name.size();
            Put(outcome, l.inode);
            Put(outcome, l.uid);
            Put(outcome, l.abstract);
            outcome.read += l.name + '\n';
        }
        return outcome;
    }
    if (which % kCalls == 8) {
        std::vector<netadmin::UdpSocket> sockets;
        outcome.answer = netadmin::UdpSockets(sockets, kernel);
        Listed(outcome, sockets, NLMSG_LENGTH(sizeof(inet_diag_msg)));
        for (const auto& s : sockets) {
            Put(outcome, s.inode);
            Put(outcome, s.uid);
            Put(outcome, s.receiveBuffer);
            Put(outcome, s.queued);
        }
        return outcome;
    }
    RouteNetlink route(kernel);
    switch (which % kCalls) {
    case 0: {
        std::vector<RouteNetlink::Link> links;
        route.Links(links);
        Listed(outcome, links, NLMSG_LENGTH(sizeof(ifinfomsg)));
        for (const auto& l : links) {
            Put(outcome, static_cast<uint32_t>(l.index));
            Put(outcome, l.flags);
        }
        break;
    }
    case 1: {
        std::vector<RouteNetlink::Address> addresses;
        route.Addresses(addresses);
        Listed(outcome, addresses, NLMSG_SPACE(sizeof(ifaddrmsg)) + RTA_LENGTH(4));
        for (const auto& a : addresses) {
            Put(outcome, static_cast<uint32_t>(a.index));
            Put(outcome, a.address);
            Put(outcome, static_cast<uint32_t>(a.prefix));
            Put(outcome, a.protocol);
            Put(outcome, a.valid);
            Put(outcome, a.created);
        }
        break;
    }
    case 2: {
        std::vector<RouteNetlink::Neighbour> neighbours;
        route.Neighbours(neighbours);
        Listed(outcome, neighbours, NLMSG_SPACE(sizeof(ndmsg)) + RTA_LENGTH(4));
        for (const auto& n : neighbours) {
            Put(outcome, static_cast<uint32_t>(n.index));
            Put(outcome, n.address);
            Put(outcome, n.state);
            Put(outcome, n.flags);
            Put(outcome, n.extFlags);
            Put(outcome, n.updatedAgo);
        }
        break;
    }
    case 3: {
        std::vector<uint32_t> gateways;
        route.Gateways(gateways);
        Listed(outcome, gateways, RTA_LENGTH(4));
        for (const uint32_t g : gateways)
            Put(outcome, g);
        break;
    }
    case 4: {
        std::optional<RouteNetlink::Address> echoed;
        outcome.answer = route.PutAddress(
            {2, inet_addr("1.1.2.3"), 24, inet_addr("1.1.2.255"), IFA_F_NOPREFIXROUTE, 0x51, 6, false, "qb1000"},
            echoed);
        if (echoed) {
            Put(outcome, echoed->address);
            Put(outcome, echoed->created);
            Put(outcome, static_cast<uint32_t>(echoed->label.size()));
        }
        return outcome;
    }
    case 5: outcome.answer = route.DeleteAddress(2, inet_addr("1.1.2.3"), 24, "qb1000"); return outcome;
    default: outcome.answer = route.DeleteNeighbour(2, inet_addr("192.168.77.10")); return outcome;
    }
    outcome.answer = route.LastError();
    return outcome;
}

// The call answered by these datagrams; `queued` says whether the stand-in took them all.
Outcome Answered(uint8_t which, const fuzz::Batch& datagrams, bool& queued) {
    ScriptedKernel kernel;
    queued = true;
    for (const fuzz::Datagram& datagram : datagrams)
        if (!kernel.Queue(datagram.bytes)) {
            queued = false;
            break;
        }
    kernel.End();
    return Call(kernel.Take(), which);
}

// The datagrams' first `keep` bytes, the last of them cut where the count ends.
fuzz::Batch CutShort(const fuzz::Batch& datagrams, std::size_t keep) {
    fuzz::Batch cut;
    for (const fuzz::Datagram& datagram : datagrams) {
        if (keep == 0)
            break;
        fuzz::Datagram part = datagram;
        if (part.bytes.size() > keep)
            part.bytes.resize(keep);
        keep -= part.bytes.size();
        cut.push_back(std::move(part));
    }
    return cut;
}

void Require(bool holds, const char* what, const Outcome& outcome) {
    if (holds)
        return;
    std::fprintf(stderr, "kernel_reply: %s (answer %d, %zu entries)\n", what, outcome.answer, outcome.entries);
    std::abort();
}

void Check(const Outcome& outcome, std::size_t bytes) {
    Require(outcome.answer <= 0, "an answer that is no errno", outcome);
    Require(outcome.answer == 0 || outcome.entries == 0, "a failed read reported entries", outcome);
    Require(outcome.leastBytes <= bytes, "more entries reported than the bytes hold", outcome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::span<const uint8_t> input(data, size);
    const uint8_t which = data[0];
    const fuzz::Batch datagrams = fuzz::OneBatch(input.subspan(2), kMostDatagrams);
    std::size_t bytes = 0;
    for (const fuzz::Datagram& datagram : datagrams)
        bytes += datagram.bytes.size();

    bool wholeQueued = false;
    const Outcome whole = Answered(which, datagrams, wholeQueued);
    Check(whole, bytes);
    if (bytes == 0)
        return 0;
    const std::size_t keep = bytes * data[1] / 256;
    bool cutQueued = false;
    const Outcome cut = Answered(which, CutShort(datagrams, keep), cutQueued);
    Check(cut, keep);
    // A stand-in that could not take every datagram ended the replies early on its own.
    if (!wholeQueued || !cutQueued)
        return 0;
    const bool same = cut.answer == whole.answer && cut.read == whole.read;
    Require(same || (cut.answer == -ENODATA && cut.entries == 0), "the replies cut short gave another answer", cut);
    return 0;
}
