#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "foundation/pool_allocator.h"
#include "network/tftp_client.h"
#include "network/udp_socket.h"

// The address pair of one discovery reply: IPv4 then MAC, each first byte first, as sent.
struct KR4020AddrInherit {
    KR4020AddrInherit() = default;

    uint8_t ip[4] = {0, 0, 0, 0};
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
};

// Orders address pairs by their MAC bytes alone, compared unsigned from the first byte on.
struct CompareKR4020Addr {
    bool operator()(const KR4020AddrInherit& first, const KR4020AddrInherit& second) const;
};

// The dotted decimal text of the pair's IPv4 address.
gstring_static AddrToText(const KR4020AddrInherit& addr);

// Finds the cameras on the local segment with a broadcast probe to port 69 and keeps one reply
// per MAC address, in MAC order.
class SetCamera final {
public:
    using Replies = std::set<KR4020AddrInherit, CompareKR4020Addr>;

    static constexpr uint32_t kMaxDatagram = 128;
    static constexpr uint8_t kProbeByte = 1;
    static constexpr uint8_t kAddressReply = 1;
    // A camera, or a busy PC, can be a few milliseconds late; a shorter pause lost whole cameras.
    static constexpr uint32_t kReceiveWaitMs = 50;
    // Room for a burst of more than 4000 replies: the system's default holds about 250.
    static constexpr uint32_t kReceiveBufferBytes = 4u << 20;
    // The longest an adopted socket is emptied before the probe.
    static constexpr uint32_t kDrainLimitMs = 200;

    SetCamera();

    // Sends the probe `passes` times and gathers the answers of each pass until `limit`
    // milliseconds have passed or a 50 ms pause occurs. Returns the number of cameras found.
    // Only a failure to open the socket leaves as an exception.
    uint32_t Discover(uint32_t passes, uint32_t limit);
    const Replies& GetReplies() const { return replies_; }
    // The pause that ends a pass; a test on a loaded machine widens it.
    void SetReceiveWait(uint32_t milliseconds) { receiveWaitMs_ = milliseconds; }
    // Where Discover takes its socket: a descriptor >= 0 from the source is adopted as it is (it
    // already carries its receive buffer), first emptied of what earlier searches left in it, and
    // closed without a shutdown, so that the socket it copies stays whole; without a source, or on
    // -1, Discover opens its own.
    void SetSocketSource(std::function<int32_t()> source) { socketSource_ = std::move(source); }

    // Adds the datagram's address pair when it is an address reply; consumes its leading bytes.
    void ParseReply(std::vector<uint8_t>& datagram);
    // Whether the datagram holds the probe text anywhere; if so its first bytes, as many as the
    // text is long, are removed.
    static bool StripProbe(const gstring_static& probe, std::vector<uint8_t>& datagram);
    // MAC from bytes 0 to 5, IPv4 from bytes 6 to 9; the datagram must hold at least 10 bytes.
    static KR4020AddrInherit AddrFromReply(const std::vector<uint8_t>& datagram);

private:
    // Reads away the datagrams waiting in a kept socket: replies to an earlier probe are stale.
    static void DrainStale(GIdUDPBase& socket);

    gstring_static probe_;
    int32_t port_ = kTftpPort;
    uint32_t receiveWaitMs_ = kReceiveWaitMs;
    std::function<int32_t()> socketSource_;
    Replies replies_;
};
