/*
 * Builds the three-namespace faulty network and its fault profiles, plus the tools that tests use
 * to run one transfer under a time limit and judge how it ended. Try runs an operation inside a
 * HangGuard, whose watcher thread aborts the process unless the guard is destroyed first, and
 * returns an Attempt holding the thrown text and the elapsed time. IsNetworkFailure checks that
 * text against the exact texts and the prefixes below. Tally folds Attempts into counts and
 * distinct texts, and ExpectFaultsMet compares the bridge's counts with the profile.
 */
#include "tests/faults/fault_net.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "foundation/exceptions.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The client's texts that a lost, repeated, late or stale datagram can lead to.
constexpr std::string_view kWholeTexts[] = {
    "timeout",
    "Ack Timeout",
    "cycles out of range",
    "some packets are absent",
    "Get: connection limit is up",
    "Put: connection limit is up",
    // A transfer port that the server already closed answers with an ICMP error.
    "ReceiveBuffer failed!",
    "SendBufferTo",
};
// A text counts only when it is longer than one of these starts, so a bare start with nothing
// after it is not accepted.
constexpr std::string_view kTextStarts[] = {
    "Error many same packets, packet: ",
    "Error From Destination On GetConnect, code: ",
    "Error From Destination On PutConnect, code: ",
    "Error From Destination On GetReal, code: ",
    "Error From Destination On PutReal, code: ",
};

}  // namespace

FaultyNetwork::FaultyNetwork() : lab_(std::make_unique<netns::Lab>()) {
    client_ = lab_->AddNamespace("client");
    middle_ = lab_->AddNamespace("faults");
    peer_ = lab_->AddNamespace("peer");
    // The bridge's ends get no address because frames cross unchanged; client and peer share one
    // /24, so they resolve each other by ARP straight through the bridge.
    const auto [clientEnd, bridgeA] = lab_->Link(client_, std::string(kClientAddress) + "/24", middle_, {});
    const auto [bridgeB, peerEnd] = lab_->Link(middle_, {}, peer_, std::string(kPeerAddress) + "/24");
    // Made last, once both links exist in middle_, and with default Impairments, so no faults
    // apply until Set is called.
    bridge_ = std::make_unique<FaultBridge>(middle_, bridgeA, bridgeB);
}

const std::vector<Profile>& Profiles() {
    // The lambda runs once, on the first call, and every later call returns the same vector.
    static const std::vector<Profile> profiles = [] {
        std::vector<Profile> all(5);
        all[0].name = "loss";
        all[0].impairments.loss = 0.08;
        // Each profile has its own seed, so its sequence of faults repeats from run to run.
        all[0].impairments.seed = 101;
        all[1].name = "duplication";
        all[1].impairments.duplicate = 0.3;
        all[1].impairments.seed = 202;
        all[2].name = "reordering";
        all[2].impairments.reorder = 0.3;
        all[2].impairments.seed = 303;
        all[3].name = "delay";
        all[3].impairments.delay = 15ms;
        all[3].impairments.seed = 404;
        all[4].name = "all together";
        all[4].impairments.loss = 0.05;
        all[4].impairments.duplicate = 0.15;
        all[4].impairments.reorder = 0.15;
        all[4].impairments.delay = 5ms;
        all[4].impairments.seed = 505;
        return all;
    }();
    return profiles;
}

void ExpectFaultsMet(const Profile& profile, const BridgeCounts& counts) {
    const Impairments& faults = profile.impairments;
    // Each check works both ways: a fault the profile sets must have hit some frame, and a fault
    // left at zero must have hit none. Under "delay", all three counts must stay zero.
    EXPECT_EQ(counts.dropped > 0, faults.loss > 0) << profile.name << ": " << counts.Text();
    EXPECT_EQ(counts.duplicated > 0, faults.duplicate > 0) << profile.name << ": " << counts.Text();
    EXPECT_EQ(counts.reordered > 0, faults.reorder > 0) << profile.name << ": " << counts.Text();
}

HangGuard::HangGuard(std::string what, std::chrono::milliseconds limit) {
    // The lambda uses mutex_, done_ and finished_, which the header declares before watcher_, so
    // they are built before the thread starts.
    watcher_ = std::thread([this, what = std::move(what), limit] {
        std::unique_lock lock(mutex_);
        // Returns true as soon as finished_ is set; returns false only if finished_ is still false
        // when the limit runs out. The predicate also covers spurious wakeups.
        if (done_.wait_for(lock, limit, [this] { return finished_; }))
            return;
        std::fprintf(stderr, "hang: %s did not end within %lld ms\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // The hung operation cannot be interrupted from here, so the whole process ends, after the
        // message has been flushed.
        std::abort();
    });
}

HangGuard::~HangGuard() {
    {
        const std::lock_guard lock(mutex_);
        // Setting the flag under the lock means the watcher cannot miss it between testing the
        // predicate and going to sleep.
        finished_ = true;
    }
    done_.notify_one();
    watcher_.join();
}

Attempt Try(const std::string& what, std::chrono::milliseconds limit, const std::function<void()>& op) {
    Attempt attempt;
    const Clock::time_point start = Clock::now();
    {
        // The guard lives only in this inner scope, so it is torn down right after op, whether op
        // returns or throws. An exception that is not a std::exception still leaves through here.
        const HangGuard guard(what, limit);
        try {
            op();
        } catch (const GException& e) {
            attempt.failure = e.what();
        } catch (const std::exception& e) {
            attempt.failure = std::string("unexpected: ") + e.what();
        }
    }
    // took also includes the guard's teardown, which is brief once finished_ is set.
    attempt.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return attempt;
}

std::chrono::milliseconds TransferLimit(uint32_t blocks, uint32_t timeoutMs, uint32_t toleratedTimeouts) {
    // A write gives up after three silent waits for one block, a read after one more than it tolerates.
    const uint32_t waits = std::max<uint32_t>(toleratedTimeouts + 1, 3);
    // Example: 41 blocks, 300 ms and 3 waits give 2 * 43 * 3 * 300 + 5000 = 82400 ms. The product
    // is computed in 64 bits.
    return std::chrono::milliseconds(2 * uint64_t{blocks + 2} * waits * timeoutMs + 5000);
}

bool IsNetworkFailure(const std::string& text) {
    for (std::string_view whole : kWholeTexts)
        if (text == whole)
            return true;
    for (std::string_view start : kTextStarts)
        if (text.size() > start.size() && text.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

void Tally::Add(const Attempt& attempt) {
    if (attempt.Done()) {
        ++done;
        return;
    }
    ++failed;
    // Only the first occurrence of each text is kept, so Summary lists each one once; failed still
    // counts every occurrence.
    if (std::find(texts.begin(), texts.end(), *attempt.failure) == texts.end())
        texts.push_back(*attempt.failure);
}

std::string Tally::Summary() const {
    // For example: "3 done, 1 failed [timeout]".
    std::string text = std::to_string(done) + " done, " + std::to_string(failed) + " failed";
    for (const std::string& t : texts)
        text += " [" + t + "]";
    return text;
}

}  // namespace faults
