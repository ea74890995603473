#pragma once

// Faults the camera can be told to make: each rule picks datagrams by direction, kind, request name
// and block, lets the first `skip` of them pass, then acts on the next `times` (0: on every one).
// Every rule that acts on a datagram has its say (a delay and a repeat add up; a drop wins).
// Incoming datagrams can only be dropped; kReply takes kind kData or kDiscoveryReply.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakecam/tftp_wire.h"
#include "tests/fakecam/transfer_log.h"

namespace fakecam {

enum class FaultAction : std::uint8_t {
    kDrop,          // the datagram is not sent (outgoing) or not seen (incoming)
    kDelay,         // sent `delay` later
    kRepeat,        // sent, then `copies` more times
    kError,         // an ERROR packet goes instead and the transfer ends
    kOtherPort,     // sent from a fresh socket with another port
    kOtherAddress,  // sent from the camera's other address
    kReply,         // the file a read serves, or the discovery reply, becomes `reply`
};

struct FaultRule {
    FaultAction action = FaultAction::kDrop;
    Direction direction = Direction::kOut;
    PacketKind kind = PacketKind::kAny;
    std::optional<std::string> name;  // request name of the transfer, exact
    std::optional<std::uint16_t> block;
    std::uint32_t skip = 0;
    std::uint32_t times = 0;
    std::chrono::milliseconds delay{0};
    std::uint32_t copies = 1;
    std::uint16_t errorCode = kErrNotDefined;
    std::string errorText = "fault";
    Bytes reply;

    static FaultRule Drop(PacketKind kind, Direction direction = Direction::kOut);
    static FaultRule Delay(PacketKind kind, std::chrono::milliseconds delay);
    static FaultRule Repeat(PacketKind kind, std::uint32_t copies);
    static FaultRule Error(PacketKind kind, std::uint16_t code, std::string text);
    static FaultRule OtherPort(PacketKind kind);
    static FaultRule OtherAddress(PacketKind kind);
    // kind kData: a read of `name` serves `bytes`; kind kDiscoveryReply: the reply to a probe is
    // `bytes` (several such rules: one datagram each, in the order they were added).
    static FaultRule Reply(PacketKind kind, Bytes bytes);

    FaultRule& For(std::string requestName) {
        name = std::move(requestName);
        return *this;
    }
    FaultRule& At(std::uint16_t blockNumber) {
        block = blockNumber;
        return *this;
    }
    FaultRule& Skip(std::uint32_t n) {
        skip = n;
        return *this;
    }
    FaultRule& Times(std::uint32_t n) {
        times = n;
        return *this;
    }
};

// What the camera does with one outgoing datagram after the rules had their say.
struct SendPlan {
    enum class Source : std::uint8_t { kSame, kOtherPort, kOtherAddress };
    bool drop = false;
    std::chrono::milliseconds delay{0};
    std::uint32_t copies = 1;  // how often it goes out
    Source source = Source::kSame;
    std::optional<std::pair<std::uint16_t, std::string>> error;  // replaced by this ERROR
    std::string note;                                            // for the log
};

// The rules in force and how often each has matched. Not locked: the camera holds its own lock.
class FaultBook final {
public:
    // Throws std::invalid_argument for a rule the camera cannot carry out.
    void Add(FaultRule rule);
    void Clear() { rules_.clear(); }

    SendPlan Outgoing(PacketKind kind, const std::string& name, std::optional<std::uint16_t> block);
    // Whether an incoming datagram is to be lost; the note says why.
    bool DropIncoming(PacketKind kind, const std::string& name, std::optional<std::uint16_t> block, std::string& note);
    // The replacements of the kReply rules that act now, in the order they were added.
    std::vector<Bytes> Replies(PacketKind kind, const std::string& name);

private:
    struct Entry {
        FaultRule rule;
        std::uint32_t seen;
        std::uint32_t applied;
    };
    bool Matches(const FaultRule& rule, Direction direction, PacketKind kind, const std::string& name,
                 std::optional<std::uint16_t> block) const;
    // Counts a match and tells whether the rule acts on it.
    static bool Acts(Entry& entry);

    std::vector<Entry> rules_;
};

}  // namespace fakecam
