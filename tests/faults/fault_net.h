#pragma once

// A client and a peer in namespaces of their own, joined through a fault bridge in a third, and the
// checks that every transfer across it must pass.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/fault_bridge.h"
#include "tests/netns/netns.h"

namespace faults {

inline constexpr const char* kClientAddress = "198.51.100.1";
inline constexpr const char* kPeerAddress = "198.51.100.2";

class FaultyNetwork final {
public:
    // Throws std::runtime_error when namespaces cannot be made; the bridge starts without faults.
    FaultyNetwork();

    netns::Lab& Lab() { return *lab_; }
    const std::string& Client() const { return client_; }
    const std::string& Peer() const { return peer_; }
    FaultBridge& Bridge() { return *bridge_; }

private:
    std::unique_ptr<netns::Lab> lab_;
    std::string client_;
    std::string middle_;
    std::string peer_;
    std::unique_ptr<FaultBridge> bridge_;
};

// A named set of faults for a table of cases.
struct Profile {
    const char* name;
    Impairments impairments;
};

// Loss, duplication, reordering and delay, each alone, then all together; strong enough that a
// correct client has to resend, mild enough that most transfers still get through.
const std::vector<Profile>& Profiles();

// Fails the test unless each fault of the profile, and no other, met some frames.
void ExpectFaultsMet(const Profile& profile, const BridgeCounts& counts);

// Aborts the process with a message unless it is destroyed within its limit: a transfer that hangs
// would otherwise hold the whole suite until ctest's own time-out, with no word on which one.
class HangGuard final {
public:
    HangGuard(std::string what, std::chrono::milliseconds limit);
    ~HangGuard();
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};

// How one transfer ended: nothing when it returned normally, else the text of what it threw.
struct Attempt {
    std::optional<std::string> failure;
    std::chrono::milliseconds took{0};
    bool Done() const { return !failure; }
};

// Runs op under a hang guard with the limit; a failure that is no GException comes back as
// "unexpected: " and its text.
Attempt Try(const std::string& what, std::chrono::milliseconds limit, const std::function<void()>& op);

// The longest a transfer of `blocks` blocks may take when every answer can need all of the
// client's time-outs: generous, it only tells a hang from a slow transfer.
std::chrono::milliseconds TransferLimit(uint32_t blocks, uint32_t timeoutMs, uint32_t toleratedTimeouts);

// Whether the text is one with which the client may fail a transfer over a faulty network.
bool IsNetworkFailure(const std::string& text);

// What a table of transfers came to, for the log and for the checks that faults were met.
struct Tally {
    int done = 0;
    int failed = 0;
    std::vector<std::string> texts;  // one of each failure text seen
    void Add(const Attempt& attempt);
    std::string Summary() const;
};

}  // namespace faults
