// The fault bridge itself: what each fault does to datagrams between two namespaces.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakecam/udp_test_peer.h"
#include "tests/faults/fault_net.h"

namespace {

using namespace std::chrono_literals;
using fakecam_test::Bytes;
using fakecam_test::UdpTestPeer;
using Clock = std::chrono::steady_clock;

// Byte k is i * 31 + k, kept to its low 8 bits. The four numbers 0 to 3 therefore give four
// different payloads of the same size, and the receiver tells them apart by comparing whole
// contents.
Bytes Numbered(int i, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t k = 0; k < size; ++k)
        bytes[k] = static_cast<uint8_t>(i * 31 + k);
    return bytes;
}

struct Case {
    const char* what;
    faults::Impairments impairments;
    std::size_t size;
    std::vector<int> arrivals;  // the numbers of the datagrams in the order they arrive
};

TEST(FaultBridge, EachFaultDoesWhatItSaysToDatagramsBetweenTwoNamespaces) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    faults::FaultyNetwork network;

    faults::Impairments none;
    faults::Impairments lose;
    lose.loss = 1;
    faults::Impairments twice;
    twice.duplicate = 1;
    faults::Impairments swap;
    swap.reorder = 1;
    swap.hold = 2s;  // the next datagram always comes in time, however loaded the machine
    faults::Impairments late;
    late.delay = 100ms;
    const std::vector<Case> cases = {
        {"unchanged", none, 100, {0, 1, 2, 3}},
        {"unchanged in fragments", none, 3000, {0, 1, 2, 3}},
        {"lost", lose, 100, {}},
        {"duplicated", twice, 100, {0, 0, 1, 1, 2, 2, 3, 3}},
        {"reordered", swap, 100, {1, 0, 3, 2}},
        {"delayed", late, 100, {0, 1, 2, 3}},
    };

    std::unique_ptr<UdpTestPeer> receiver;
    // Each endpoint is made inside its own namespace so that its socket lives there. Both
    // endpoints are reused for every case.
    network.Lab().RunIn(network.Peer(), [&] { receiver = std::make_unique<UdpTestPeer>(faults::kPeerAddress); });
    std::unique_ptr<UdpTestPeer> sender;
    network.Lab().RunIn(network.Client(), [&] { sender = std::make_unique<UdpTestPeer>(faults::kClientAddress); });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set also clears the counts, so the dropped check below sees only this case's datagrams.
        network.Bridge().Set(c.impairments);
        const Clock::time_point sent = Clock::now();
        for (int i = 0; i < 4; ++i)
            sender->Send(faults::kPeerAddress, receiver->Port(), Numbered(i, c.size));
        std::vector<int> arrivals;
        Clock::time_point first{};
        // While arrivals are still expected, it waits up to 3000 ms; once the expected number has
        // arrived, it waits only 300 ms to catch extras. The loop ends at the first empty receive,
        // so the "lost" case waits just 300 ms.
        while (auto got = receiver->Receive(c.arrivals.size() == arrivals.size() ? 300 : 3000)) {
            if (arrivals.empty())
                first = Clock::now();
            EXPECT_EQ(got->address, faults::kClientAddress);
            EXPECT_EQ(got->port, sender->Port());
            // Stays -1 when the content matches none of the four payloads, so a changed datagram
            // shows up as a mismatch in arrivals.
            int number = -1;
            for (int i = 0; i < 4; ++i)
                if (got->bytes == Numbered(i, c.size))
                    number = i;
            arrivals.push_back(number);
        }
        EXPECT_EQ(arrivals, c.arrivals);
        if (!arrivals.empty()) {
            // The first arrival can come no earlier than the configured delay; for cases without
            // delay this bound is zero.
            EXPECT_GE(first - sent, c.impairments.delay);
        }
        // With loss at 1, all four datagrams are dropped; otherwise none are.
        EXPECT_EQ(network.Bridge().Counts().dropped, c.impairments.loss > 0 ? 4u : 0u);
    }
}

}  // namespace
