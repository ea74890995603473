/*
 * Works out which networks the adapters use and which adapters need an extra address, then walks
 * addresses between First and Last for ones outside every used network. Classify fills the used
 * set and the single map, and NextFree and Candidates then read that used set. All of them take
 * the same widest mask, which Widen builds up first. Addresses stay in network byte order and are
 * converted only to compare or to step.
 */
#include "platform/netadmin/extra_address_walk.h"

#include <arpa/inet.h>

namespace extra_address_walk {
namespace {

constexpr int kSearchRounds = 32768;

uint32_t Host(uint32_t value) { return ntohl(value); }

uint32_t FourthOctet(uint32_t address) { return Host(address) & 0xFFu; }

// The first entry at or above the network's start is the lowest one that could lie in that
// network, so a single check tells whether any used entry falls in it.
bool IsUsed(const Networks& used, uint32_t widest, uint32_t address) {
    const uint32_t net = address & widest;
    const auto it = used.lower_bound(net);
    return it != used.end() && (*it & widest) == net;
}

}  // namespace

uint32_t BroadcastAddress(uint32_t address, uint32_t mask) { return (address & mask) | ~mask; }

uint32_t AddressPlus(uint32_t address, uint32_t n) { return htonl(Host(address) + n); }

bool CompareNet::operator()(uint32_t a, uint32_t b) const { return Host(a) < Host(b); }

uint32_t First() { return htonl(0x01010103u); }  // 1.1.1.3
uint32_t Last() { return htonl(0xDFFFFFFEu); }   // 223.255.255.254
uint32_t ExtraMask() { return htonl(0xFFFFFF00u); }

uint32_t Widen(uint32_t widest, uint32_t mask) {
    if (mask == 0)
        return widest;
    if (widest == 0)
        return mask;
    return CompareNet()(mask, widest) ? mask : widest;
}

// A w of 0 returns with used and single untouched. Every adapter with a mask adds its networks
// under w to used. It is kept in single, keyed by index with its network under its own mask, only
// if all of its addresses give that one network.
void Classify(const Adapters& adapters, uint32_t widest, Networks& used, std::map<uint32_t, uint32_t>& single) {
    const uint32_t w = widest;
    if (w == 0)
        return;
    for (const auto& [index, adapter] : adapters) {
        const uint32_t m = adapter.widestMask;
        if (m == 0)
            continue;
        uint32_t first = 0;
        uint32_t net = 0;
        bool several = false;
        for (const uint32_t a : adapter.addresses) {
            if (first == 0)
                first = net = a & m;
            used.insert(first & w);
            if (first != 0) {
                net = a & m;
                if (net != 0) {
                    used.insert(net & w);
                    if (net != first)
                        several = true;
                }
            }
        }
        if (!several)
            single[index] = net;
    }
    // Only adapters whose one network another adapter also has need a network of their own.
    for (auto it = single.begin(); it != single.end();) {
        bool shared = false;
        for (const auto& [index, adapter] : adapters) {
            if (index == it->first)
                continue;
            for (const uint32_t a : adapter.addresses)
                shared = shared || (a & w) == (it->second & w);
        }
        it = shared ? std::next(it) : single.erase(it);
    }
}

uint32_t NextFree(const Networks& used, uint32_t widest, uint32_t previous) {
    const uint32_t first = First();
    const uint32_t last = Last();
    uint32_t candidate;
    // Starting from below First, the walk begins at 1.1.1.4. Starting at or past Last, there is
    // nothing to give.
    if (Host(previous) < Host(first))
        candidate = AddressPlus(first, 1);
    else if (Host(previous) < Host(last))
        candidate = AddressPlus(previous, 1);
    else
        return 0;

    uint32_t result = 0;
    for (int round = 0; round < kSearchRounds && result == 0 && Host(candidate) < Host(last); ++round) {
        // Every used network the candidate falls in moves it on to the next network, whatever
        // order the used networks are met in.
        for (std::size_t jumps = 0; jumps <= used.size() && IsUsed(used, widest, candidate); ++jumps)
            candidate = AddressPlus(BroadcastAddress(candidate, widest), 1);
        while ((Host(candidate) < Host(last) && FourthOctet(candidate) <= 2) || FourthOctet(candidate) == 255)
            candidate = AddressPlus(candidate, 1);
        // The octet skip may land in a used network, so the candidate is checked again. If it is
        // used, the next round jumps past that network.
        if (Host(candidate) < Host(last) && !IsUsed(used, widest, candidate))
            result = candidate;
    }
    return result;
}

// Each candidate is the one NextFree finds after the one before it. An empty used set gives no
// candidates at all.
std::vector<uint32_t> Candidates(const Networks& used, uint32_t widest) {
    std::vector<uint32_t> result;
    if (used.empty())
        return result;
    for (uint32_t candidate = NextFree(used, widest, First());
         candidate != 0 && result.size() < static_cast<std::size_t>(kAttempts);
         candidate = NextFree(used, widest, candidate))
        result.push_back(candidate);
    return result;
}

}  // namespace extra_address_walk
