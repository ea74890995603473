#include "fuzz/fuzzpeer.h"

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
constexpr int kQueueBytes = 1 << 22;

[[noreturn]] void Die(const char* what) {
    std::perror(what);
    std::abort();
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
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
    std::vector<Batch> batches(1);
    std::size_t taken = 0;
    while (input.size() >= 2 && taken < most) {
        const uint16_t header = static_cast<uint16_t>(input[0] << 8 | input[1]);
        input = input.subspan(2);
        // Masking off only bit 15 leaves a 15-bit length of up to 32767; for example, header
        // 0x8003 takes 3 bytes and closes the batch.
        const std::size_t length = std::min<std::size_t>(header & ~kBatchEnd, input.size());
        batches.back().emplace_back(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
        input = input.subspan(length);
        ++taken;
        if ((header & kBatchEnd) != 0)
            batches.emplace_back();
    }
    return batches;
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
    return static_cast<uint16_t>(high << 8 | Byte());
}

// Binding to port 0 lets the system choose the port, which is read back once the bind is done.
LoopbackPeer::LoopbackPeer() {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        Die("socket");
    const sockaddr_in address = Loopback(0);
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        Die("bind");
    WidenQueue(socket_, SO_RCVBUF, SO_RCVBUFFORCE);
    WidenQueue(socket_, SO_SNDBUF, SO_SNDBUFFORCE);
    port_ = LocalPort(socket_);
}

LoopbackPeer::~LoopbackPeer() { close(socket_); }

void LoopbackPeer::QueueTo(int client_socket, const Batch& datagrams) {
    if (LocalPort(client_socket) == 0) {
        const sockaddr_in any = Loopback(0);
        if (bind(client_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
            Die("bind client");
    }
    WidenQueue(client_socket, SO_RCVBUF, SO_RCVBUFFORCE);
    const sockaddr_in client = Loopback(LocalPort(client_socket));
    for (const Datagram& d : datagrams) {
        // Every datagram leaves from socket_, so each one carries the peer's own address and port.
        if (sendto(socket_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client) < 0)
            Die("sendto");
    }
    // Loopback hands a datagram over within the send; make sure the first is there.
    if (!datagrams.empty()) {
        pollfd wait{client_socket, POLLIN, 0};
        // The result of the poll is not checked: after at most a second the transfer goes on with
        // whatever has arrived.
        poll(&wait, 1, 1000);
    }
}

void LoopbackPeer::Drain() {
    // 64 KiB holds any UDP datagram; a non-blocking recv returns a negative value once the queue
    // is empty, which ends the loop.
    uint8_t sink[65536];
    while (recv(socket_, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
    }
}

}  // namespace fuzz
