/*
 * Builds fault rules and applies them to datagrams. Each static maker fills in one action, and
 * FaultBook::Add checks the rule and stores it with zeroed counters. The three queries walk the
 * rules in the order they were added: Outgoing merges every acting non-reply rule into one
 * SendPlan, DropIncoming consults only drop rules for incoming datagrams, and Replies collects
 * reply payloads. Any query that matches a rule advances that rule's counters through Acts, so
 * skip and times count matches across all calls.
 */
#include "tests/fakecam/fault_rule.h"

#include <stdexcept>

namespace fakecam {
namespace {

FaultRule Make(FaultAction action, PacketKind kind) {
    FaultRule rule;
    rule.action = action;
    rule.kind = kind;
    return rule;
}

// Joins notes with a comma, e.g. "drop" then "delay 50 ms" gives "drop, delay 50 ms".
void AddNote(std::string& note, const std::string& more) {
    if (!note.empty())
        note += ", ";
    note += more;
}

}  // namespace

// The only maker that sets a direction; the others keep kOut, which agrees with Add refusing
// incoming rules other than drops.
FaultRule FaultRule::Drop(PacketKind kind, Direction direction) {
    FaultRule rule = Make(FaultAction::kDrop, kind);
    rule.direction = direction;
    return rule;
}

FaultRule FaultRule::Delay(PacketKind kind, std::chrono::milliseconds delay) {
    FaultRule rule = Make(FaultAction::kDelay, kind);
    rule.delay = delay;
    return rule;
}

// The copies add to the plan's starting value of 1, so Repeat(kind, 2) sends a datagram three
// times.
FaultRule FaultRule::Repeat(PacketKind kind, std::uint32_t copies) {
    FaultRule rule = Make(FaultAction::kRepeat, kind);
    rule.copies = copies;
    return rule;
}

FaultRule FaultRule::Error(PacketKind kind, std::uint16_t code, std::string text) {
    FaultRule rule = Make(FaultAction::kError, kind);
    rule.errorCode = code;
    rule.errorText = std::move(text);
    return rule;
}

FaultRule FaultRule::OtherPort(PacketKind kind) { return Make(FaultAction::kOtherPort, kind); }

FaultRule FaultRule::OtherAddress(PacketKind kind) { return Make(FaultAction::kOtherAddress, kind); }

FaultRule FaultRule::Reply(PacketKind kind, Bytes bytes) {
    FaultRule rule = Make(FaultAction::kReply, kind);
    rule.reply = std::move(bytes);
    return rule;
}

void FaultBook::Add(FaultRule rule) {
    // Incoming datagrams are checked only by DropIncoming, so any other incoming action could
    // never be carried out.
    if (rule.direction == Direction::kIn && rule.action != FaultAction::kDrop)
        throw std::invalid_argument("incoming datagrams can only be dropped");
    if (rule.action == FaultAction::kReply && rule.kind != PacketKind::kData &&
        rule.kind != PacketKind::kDiscoveryReply)
        throw std::invalid_argument("a reply replaces a read's file (kData) or a discovery reply");
    // Both counters start at zero: seen counts matches, applied counts matches acted on.
    rules_.push_back({std::move(rule), 0, 0});
}

bool FaultBook::Matches(const FaultRule& rule, Direction direction, PacketKind kind, const std::string& name,
                        std::optional<std::uint16_t> block) const {
    // An unset name or block and the kind kAny match anything. A rule with a block never matches a
    // datagram that has none, because an empty optional differs from any number.
    if (rule.direction != direction)
        return false;
    if (rule.kind != PacketKind::kAny && rule.kind != kind)
        return false;
    if (rule.name && *rule.name != name)
        return false;
    if (rule.block && rule.block != block)
        return false;
    return true;
}

// Every match is counted, even a skipped one. With skip 2 and times 1, the first two matches pass,
// the third acts and all later ones pass again; times 0 never stops acting.
bool FaultBook::Acts(Entry& entry) {
    ++entry.seen;
    if (entry.seen <= entry.rule.skip)
        return false;
    if (entry.rule.times != 0 && entry.applied >= entry.rule.times)
        return false;
    ++entry.applied;
    return true;
}

SendPlan FaultBook::Outgoing(PacketKind kind, const std::string& name, std::optional<std::uint16_t> block) {
    SendPlan plan;
    for (Entry& entry : rules_) {
        const FaultRule& rule = entry.rule;
        // Reply rules are left to Replies, so their counters never move here.
        if (rule.action == FaultAction::kReply || !Matches(rule, Direction::kOut, kind, name, block))
            continue;
        if (!Acts(entry))
            continue;
        // Drops, delays and copies accumulate, while error and source are overwritten, so the last
        // acting rule of those kinds wins. Two delays of 20 and 30 ms give 50 ms.
        switch (rule.action) {
        case FaultAction::kDrop:
            plan.drop = true;
            AddNote(plan.note, "drop");
            break;
        case FaultAction::kDelay:
            plan.delay += rule.delay;
            AddNote(plan.note, "delay " + std::to_string(rule.delay.count()) + " ms");
            break;
        case FaultAction::kRepeat:
            plan.copies += rule.copies;
            AddNote(plan.note, "repeat " + std::to_string(rule.copies));
            break;
        case FaultAction::kError:
            plan.error = {rule.errorCode, rule.errorText};
            AddNote(plan.note, "error " + std::to_string(rule.errorCode));
            break;
        case FaultAction::kOtherPort:
            plan.source = SendPlan::Source::kOtherPort;
            AddNote(plan.note, "other port");
            break;
        case FaultAction::kOtherAddress:
            plan.source = SendPlan::Source::kOtherAddress;
            AddNote(plan.note, "other address");
            break;
        // Never reached, since reply rules were skipped above.
        case FaultAction::kReply: break;
        }
    }
    return plan;
}

bool FaultBook::DropIncoming(PacketKind kind, const std::string& name, std::optional<std::uint16_t> block,
                             std::string& note) {
    bool drop = false;
    // There is no early exit: every matching drop rule is counted, even after an earlier one
    // already decided to drop.
    for (Entry& entry : rules_) {
        const FaultRule& rule = entry.rule;
        if (rule.action != FaultAction::kDrop || !Matches(rule, Direction::kIn, kind, name, block))
            continue;
        if (Acts(entry))
            drop = true;
    }
    // The note is written only on a drop and is otherwise left as the caller passed it.
    if (drop)
        note = "drop";
    return drop;
}

std::vector<Bytes> FaultBook::Replies(PacketKind kind, const std::string& name) {
    std::vector<Bytes> replies;
    for (Entry& entry : rules_) {
        const FaultRule& rule = entry.rule;
        // The block passed is empty, so a reply rule narrowed with At never matches.
        if (rule.action != FaultAction::kReply || !Matches(rule, Direction::kOut, kind, name, std::nullopt))
            continue;
        if (Acts(entry))
            replies.push_back(rule.reply);
    }
    return replies;
}

}  // namespace fakecam
