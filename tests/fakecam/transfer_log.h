#pragma once

// What the camera saw and sent: one record per TFTP transfer and one per datagram, readable from any
// thread while the camera runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakecam/tftp_wire.h"

namespace fakecam {

enum class Direction : std::uint8_t { kIn, kOut };

// What a datagram is, as the camera tells them apart.
enum class PacketKind : std::uint8_t {
    kAny,      // only in fault rules: every kind
    kRequest,  // read or write request
    kData,
    kAck,
    kError,
    kOack,
    kProbe,  // discovery probe
    kDiscoveryReply,
    kOther,  // anything else that reached the camera
};

const char* KindName(PacketKind kind);

struct PacketRecord {
    std::uint64_t transfer = 0;  // the transfer it belongs to; 0 for probes and stray datagrams
    Direction direction = Direction::kIn;
    PacketKind kind = PacketKind::kOther;
    std::uint16_t opcode = 0;  // TFTP opcode; 0 for discovery
    std::uint16_t block = 0;   // block of DATA and ACK, code of ERROR
    std::string name;          // request name of the transfer
    Bytes bytes;               // the whole datagram
    std::string peerAddress;
    std::uint16_t peerPort = 0;
    std::string localAddress;
    std::uint16_t localPort = 0;
    std::string fault;  // what a fault rule did to it: "drop", "delay 200 ms", ...; empty when nothing
};

enum class Outcome : std::uint8_t {
    kRunning,
    kDone,       // last block acknowledged (read) or received (write)
    kError,      // the camera answered with an ERROR packet
    kSilent,     // the camera did not answer the request
    kAbandoned,  // the peer went quiet before the end
};

struct TransferRecord {
    std::uint64_t id = 0;      // 1, 2, 3, ... in the order the requests came
    std::uint16_t opcode = 0;  // kOpRead or kOpWrite
    std::string name;
    std::string mode;
    std::optional<std::string> blockSizeAsked;    // the "blksize" value of the request
    std::uint32_t blockSize = kDefaultBlockSize;  // the one the transfer ran with
    Bytes payload;                                // read: the file the camera served; write: the bytes it received
    std::string peerAddress;
    std::uint16_t peerPort = 0;  // the requesting client's port
    std::string localAddress;
    std::uint16_t localPort = 0;  // the camera's port for this transfer
    Outcome outcome = Outcome::kRunning;
    std::uint16_t errorCode = 0;
    std::string errorText;
};

class TransferLog final {
public:
    // With `send`, the datagram goes out under the log's lock, so whoever receives it finds it logged.
    void AddPacket(PacketRecord record, const std::function<bool()>& send = {});
    std::uint64_t BeginTransfer(TransferRecord record);  // assigns and returns the id
    void UpdateTransfer(std::uint64_t id, const std::function<void(TransferRecord&)>& change);

    std::vector<PacketRecord> Packets() const;
    std::vector<TransferRecord> Transfers() const;
    void Clear();

    // Waits until the predicate holds for the transfers; false when the time ran out first.
    bool WaitForTransfers(const std::function<bool(const std::vector<TransferRecord>&)>& done,
                          std::chrono::milliseconds timeout) const;
    bool WaitForPackets(const std::function<bool(const std::vector<PacketRecord>&)>& done,
                        std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PacketRecord> packets_;
    std::vector<TransferRecord> transfers_;
    std::uint64_t nextId_ = 1;
};

}  // namespace fakecam
