/*
 * Keeps a shared record of the camera's datagrams and transfers for test threads to read while the
 * camera writes. A single mutex guards the packet list, the transfer list and the next id. Each
 * change notifies one condition variable, so the WaitFor methods wake up and test their predicate
 * again. Readers get copies, so they never hold the lock while they inspect.
 */
#include "tests/fakecam/transfer_log.h"

namespace fakecam {

const char* KindName(PacketKind kind) {
    switch (kind) {
    case PacketKind::kAny: return "any";
    case PacketKind::kRequest: return "request";
    case PacketKind::kData: return "DATA";
    case PacketKind::kAck: return "ACK";
    case PacketKind::kError: return "ERROR";
    case PacketKind::kOack: return "OACK";
    case PacketKind::kProbe: return "probe";
    case PacketKind::kDiscoveryReply: return "discovery reply";
    case PacketKind::kOther: return "other";
    }
    return "?";
}

void TransferLog::AddPacket(PacketRecord record, const std::function<bool()>& send) {
    {
        std::lock_guard lock(mutex_);
        // The send happens under the lock, so a peer that reacts to the datagram finds it logged.
        // A failed send adds to any fault already noted, as in "delay 200 ms, send failed".
        if (send && !send())
            record.fault += record.fault.empty() ? "send failed" : ", send failed";
        packets_.push_back(std::move(record));
    }
    // Waiters are notified after the lock is released, so a woken waiter never blocks on it at
    // once.
    changed_.notify_all();
}

std::uint64_t TransferLog::BeginTransfer(TransferRecord record) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Ids start at 1, so 0 stays free for packets that belong to no transfer. Clear does not
        // reset the counter, so ids are never reused.
        id = nextId_++;
        record.id = id;
        transfers_.push_back(std::move(record));
    }
    changed_.notify_all();
    return id;
}

void TransferLog::UpdateTransfer(std::uint64_t id, const std::function<void(TransferRecord&)>& change) {
    {
        std::lock_guard lock(mutex_);
        // The transfer that changes is nearly always one of the latest.
        for (auto it = transfers_.rbegin(); it != transfers_.rend(); ++it) {
            // An id not in the log changes nothing, but waiters are still woken.
            if (it->id != id)
                continue;
            change(*it);
            break;
        }
    }
    changed_.notify_all();
}

std::vector<PacketRecord> TransferLog::Packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<TransferRecord> TransferLog::Transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

void TransferLog::Clear() {
    std::lock_guard lock(mutex_);
    packets_.clear();
    transfers_.clear();
}

bool TransferLog::WaitForTransfers(const std::function<bool(const std::vector<TransferRecord>&)>& done,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock against the live list. It returns true at once if the
    // predicate already holds, and false only when the timeout ends with it still false.
    return changed_.wait_for(lock, timeout, [&] { return done(transfers_); });
}

bool TransferLog::WaitForPackets(const std::function<bool(const std::vector<PacketRecord>&)>& done,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(packets_); });
}

}  // namespace fakecam
