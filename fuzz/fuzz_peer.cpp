#include "fuzz/fuzz_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

constexpr uint16_t kBatchEnd = 0x8000;
constexpr uint16_t kFromStranger = 0x4000;
constexpr uint16_t kLengthBits = 0x3FFF;
// Loopback answers on all of 127/8: this host is another than the server's 127.0.0.1.
constexpr uint32_t kStrangerHost = 0x7F000002;
// 1 << 22 is 4 MiB, the buffer size asked for on each widened queue.
constexpr int kQueueBytes = 1 << 22;

[[noreturn]] void Die(const char* what) {
    std::perror(what);
    std::abort();
}

sockaddr_in Loopback(uint16_t port, uint32_t host = INADDR_LOOPBACK) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// Port 0 lets the system pick a free port; any failure aborts the fuzzer.
int BoundSocket(uint32_t host) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        Die("socket");
    const sockaddr_in address = Loopback(0, host);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Die("bind");
    return s;
}

uint16_t LocalPort(int socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        Die("getsockname");
    return ntohs(local.sin_port);
}

void WidenQueue(int socket, int option, int forced) {
    // The forced form needs root; the plain one is capped by the system's limit.
    if (setsockopt(socket, SOL_SOCKET, forced, &kQueueBytes, sizeof kQueueBytes) != 0)
        setsockopt(socket, SOL_SOCKET, option, &kQueueBytes, sizeof kQueueBytes);
}

}  // namespace

std::vector<Batch> SplitBatches(std::span<const uint8_t> input, std::size_t most) {
    // Starts with one empty batch, so the result is never empty; a closing bit on the last
    // datagram taken leaves an empty batch at the end.
    std::vector<Batch> batches(1);
    std::size_t taken = 0;
    while (input.size() >= 2 && taken < most) {
        // Example: the bytes 0xC0 0x05 give header 0xC005, which closes the batch, comes from a
        // stranger and has length 5.
        const uint16_t header = static_cast<uint16_t>(input[0] << 8 | input[1]);
        input = input.subspan(2);
        // A length past the input's end is clipped to what remains; a single byte left over fails
        // the loop test and is dropped.
        const std::size_t length = std::min<std::size_t>(header & kLengthBits, input.size());
        batches.back().push_back(
            {{input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length)}, (header & kFromStranger) != 0});
        input = input.subspan(length);
        ++taken;
        if ((header & kBatchEnd) != 0)
            batches.emplace_back();
    }
    return batches;
}

Batch OneBatch(std::span<const uint8_t> input, std::size_t most) {
    Batch all;
    for (Batch& batch : SplitBatches(input, most))
        all.insert(all.end(), batch.begin(), batch.end());
    return all;
}

// In TFTP, bytes 0-1 hold the opcode and 4 is ACK; bytes 2-3 hold the block number, and block 0
// answers a write request, so only a non-zero block counts.
bool AnyDataAck(std::span<const Batch> batches) {
    for (const Batch& batch : batches)
        for (const Datagram& d : batch)
            if (!d.stranger && d.bytes.size() >= 4 && d.bytes[1] == 4 && (d.bytes[2] != 0 || d.bytes[3] != 0))
                return true;
    return false;
}

uint8_t Reader::Byte() {
    if (rest_.empty())
        return 0;
    const uint8_t byte = rest_[0];
    rest_ = rest_.subspan(1);
    return byte;
}

uint16_t Reader::Word() {
    const uint8_t high = Byte();
    // high is read in its own statement because C++ does not fix the order in which the operands
    // of | are evaluated.
    return static_cast<uint16_t>(high << 8 | Byte());
}

LoopbackPeer::LoopbackPeer() {
    socket_ = BoundSocket(INADDR_LOOPBACK);
    stranger_ = BoundSocket(kStrangerHost);
    WidenQueue(socket_, SO_RCVBUF, SO_RCVBUFFORCE);
    WidenQueue(socket_, SO_SNDBUF, SO_SNDBUFFORCE);
    // The port is read back after binding, since binding to port 0 left the choice to the system.
    port_ = LocalPort(socket_);
}

LoopbackPeer::~LoopbackPeer() {
    close(socket_);
    close(stranger_);
}

void LoopbackPeer::QueueTo(int client_socket, const Batch& datagrams) {
    if (LocalPort(client_socket) == 0) {
        const sockaddr_in any = Loopback(0);
        if (bind(client_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
            Die("bind client");
    }
    WidenQueue(client_socket, SO_RCVBUF, SO_RCVBUFFORCE);
    const sockaddr_in client = Loopback(LocalPort(client_socket));
    for (const Datagram& d : datagrams) {
        if (sendto(d.stranger ? stranger_ : socket_, d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&client), sizeof client) < 0)
            Die("sendto");
    }
    // Loopback hands a datagram over within the send; make sure the first is there.
    if (!datagrams.empty()) {
        pollfd wait{client_socket, POLLIN, 0};
        // The result of the wait is ignored: after at most a second the transfer goes on with
        // whatever has arrived.
        poll(&wait, 1, 1000);
    }
}

void LoopbackPeer::Drain() {
    // 64 KiB holds any UDP datagram, so each recv takes one whole datagram; a non-blocking recv on
    // an empty queue returns a negative value, which ends the loop.
    uint8_t sink[65536];
    for (const int s : {socket_, stranger_})
        while (recv(s, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
        }
}

uint32_t BlockSizeOf(uint8_t bits) {
    static constexpr uint32_t kBlockSizes[] = {1, 2, 3, 8, 16, 100, 512, 1450};
    // Only the low three bits are used, so every byte maps to one of the eight entries.
    return kBlockSizes[bits & 7];
}

PeerClient::PeerClient(LoopbackPeer& peer, const Batch& answers) : peer_(peer), answers_(answers) {
    // The host and port match socket_, so datagrams that are not a stranger's come from the
    // server's own address.
    SetHost("127.0.0.1");
    SetPort(peer.Port());
    // The answers are queued before the request: once they are used up the transfer ends at once.
    SetReceiveTimeout(0);
}

void PeerClient::OnTransferStart(bool) { peer_.QueueTo(Handle(), answers_); }

}  // namespace fuzz
