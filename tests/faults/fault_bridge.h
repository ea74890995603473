#pragma once

// A faulty link in user space: a thread that joins a namespace holding two interfaces and moves
// every Ethernet frame from one to the other through packet sockets. IPv4 UDP frames meet the
// faults (loss, duplication, reordering, delay, each a chance or a time, drawn from a seeded
// generator so that a failure can be run again); everything else, ARP above all, passes at once.
// Frames pass unchanged, so addresses, ports and ARP are those of the two ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace faults {

struct Impairments {
    double loss = 0;       // chance that a frame is dropped
    double duplicate = 0;  // chance that a frame goes twice
    double reorder = 0;    // chance that a frame is held back until the next one of its direction has passed
    std::chrono::milliseconds delay{0};  // every frame waits this long; their order stays
    std::chrono::milliseconds hold{20};  // longest that a held frame waits for a successor
    // Datagrams to this UDP port are never repeated (0: none is spared). A server that empties its
    // file for every write request would be emptied by a late copy of a request already served.
    uint16_t unrepeatedPort = 0;
    uint32_t seed = 1;
};

// What the faults did to the UDP frames since the impairments were last set.
struct BridgeCounts {
    uint64_t frames = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;

    std::string Text() const;
};

class FaultBridge final {
public:
    // Starts moving frames between interfaces a and b of namespace ns; throws std::runtime_error
    // when the packet sockets cannot be made there.
    FaultBridge(const std::string& ns, const std::string& a, const std::string& b, const Impairments& impairments = {});
    ~FaultBridge();
    FaultBridge(const FaultBridge&) = delete;
    FaultBridge& operator=(const FaultBridge&) = delete;

    // New faults from the next frame on, with the generator seeded afresh and the counts cleared.
    void Set(const Impairments& impairments);
    BridgeCounts Counts() const;

private:
    struct Engine;

    std::unique_ptr<Engine> engine_;
    std::thread thread_;
};

}  // namespace faults
