#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

// Which adapters get an extra address before a search, and which addresses the search tries for
// them: the one decision that the window makes and that quillbeam-netadmin checks again, so that
// the two cannot differ. Plain values in and out, addresses and masks in network byte order.
namespace extra_address_walk {

// Orders addresses and masks by their host-order value; the wider of two masks comes first.
struct CompareNet {
    bool operator()(uint32_t a, uint32_t b) const;
};
using Networks = std::set<uint32_t, CompareNet>;

// One adapter's addresses in the order of their contexts, and the widest of their non-zero masks.
struct Adapter {
    std::vector<uint32_t> addresses;
    uint32_t widestMask = 0;
};
using Adapters = std::map<uint32_t, Adapter>;  // by adapter index

// The last address of the address's network.
uint32_t BroadcastAddress(uint32_t address, uint32_t mask);
// The address n further on, counted in host order (modulo 2^32).
uint32_t AddressPlus(uint32_t address, uint32_t n);

// Candidates lie above First and below Last; each adapter gets at most kAttempts of them.
uint32_t First();
uint32_t Last();
inline constexpr int kAttempts = 32;
// The only mask an extra address has.
uint32_t ExtraMask();

// `widest` with `mask` taken into account: the mask when `widest` is 0, else the wider of the two.
// A mask of 0 changes nothing.
uint32_t Widen(uint32_t widest, uint32_t mask);

// The networks in use (under `widest`) and the adapters whose only network another adapter also
// uses, with that network.
void Classify(const Adapters& adapters, uint32_t widest, Networks& used, std::map<uint32_t, uint32_t>& single);

// The candidate after `previous` that lies in no used network and does not end in .0, .1, .2 or
// .255; 0 when there is none before Last.
uint32_t NextFree(const Networks& used, uint32_t widest, uint32_t previous);

// What the search tries for one adapter, in its order, while every attempt fails: the first free
// candidate and those after it, at most kAttempts.
std::vector<uint32_t> Candidates(const Networks& used, uint32_t widest);

}  // namespace extra_address_walk
