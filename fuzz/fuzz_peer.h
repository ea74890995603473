#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "network/tftp_client.h"

namespace fuzz {

struct Datagram {
    std::vector<uint8_t> bytes;
    // Sent from another host than the server's.
    bool stranger = false;
};
// The datagrams one transfer is answered with.
using Batch = std::vector<Datagram>;

// Splits a fuzz input into batches of datagrams. Each datagram is a two-byte big-endian header,
// then that many bytes (fewer at the end of the input); header bit 15 closes the batch, bit 14
// sends the datagram from a stranger, bits 0-13 are the length. At most `most` datagrams are taken in all, so a
// socket's queue holds them.
std::vector<Batch> SplitBatches(std::span<const uint8_t> input, std::size_t most);
// All datagrams of the input as one batch, for a single transfer.
Batch OneBatch(std::span<const uint8_t> input, std::size_t most);

// Whether the server (not a stranger) acknowledged a block of data in one of the batches.
bool AnyDataAck(std::span<const Batch> batches);

// Bytes taken off the front of a fuzz input, zero once it is used up.
class Reader final {
public:
    explicit Reader(std::span<const uint8_t> input) : rest_(input) {}
    uint8_t Byte();
    uint16_t Word();
    std::span<const uint8_t> Rest() const { return rest_; }

private:
    std::span<const uint8_t> rest_;
};

// The server side of a transfer on 127.0.0.1. Before the client sends its request, the peer
// queues the fuzzer's datagrams on the client's socket: the transfer then runs on one thread,
// the same way for the same input, and with a zero receive time-out ends as soon as the
// datagrams are used up.
class LoopbackPeer final {
public:
    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t Port() const { return port_; }
    // Binds the client's socket to a local port on 127.0.0.1 when it has none, then sends it
    // the datagrams from the peer's port, a stranger's from another loopback address.
    void QueueTo(int client_socket, const Batch& datagrams);
    // Drops whatever the clients sent to the peer.
    void Drain();

private:
    int socket_ = -1;
    int stranger_ = -1;
    uint16_t port_ = 0;
};

// A block size for the client to ask for, from the low three bits: small ones make many blocks
// out of few bytes.
uint32_t BlockSizeOf(uint8_t bits);

// A TFTP client whose server is the peer: each transfer is answered with the given datagrams.
class PeerClient final : public GIdTFTPClient {
public:
    PeerClient(LoopbackPeer& peer, const Batch& answers);
    void OnTransferStart(bool put) override;

private:
    LoopbackPeer& peer_;
    const Batch& answers_;
};

}  // namespace fuzz
