/*
 * A user-space bridge between two interfaces inside a network namespace that passes Ethernet
 * frames each way and drops, repeats, delays or reorders the UDP ones. The constructor starts a
 * thread whose Engine::Run opens a packet socket on each interface and reports success or failure
 * through a promise. The loop then polls both sockets and an eventfd: Drain reads frames, Take
 * applies the faults and queues them, and Flush sends whatever is due. Set and Counts reach the
 * shared settings, generator and counters from other threads under the Engine's mutex. The
 * destructor writes the eventfd and joins the thread.
 */
#include "tests/faults/fault_bridge.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/netns/netns.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;

// Larger than the largest IPv4 datagram plus an Ethernet header.
constexpr std::size_t kLargestFrame = 65536 + 256;
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kEtherHeader = 14;
constexpr std::size_t kSmallestIpHeader = 20;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;
constexpr std::size_t kUdpHeader = 8;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

uint16_t Word(const Frame& frame, std::size_t at) { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); }

// Where the IPv4 header of a UDP frame begins; nothing for any other frame.
std::optional<std::size_t> Ipv4UdpHeader(const Frame& frame) {
    // Byte 12 of the Ethernet header is the EtherType and byte 9 of the IPv4 header is its
    // protocol. On success the offset is always kEtherHeader, just past the Ethernet header.
    if (frame.size() < kEtherHeader + kSmallestIpHeader || Word(frame, 12) != kEtherIpv4)
        return std::nullopt;
    if (frame[kEtherHeader + 9] != kUdp)
        return std::nullopt;
    return kEtherHeader;
}

// The destination port of a UDP frame that carries its UDP header; 0 for any other frame.
uint16_t UdpDestinationPort(const Frame& frame) {
    const auto ip = Ipv4UdpHeader(frame);
    // A non-zero fragment offset means a later fragment without a UDP header. The first fragment
    // still carries one, so only the low 13 bits are tested.
    if (!ip || (Word(frame, *ip + 6) & 0x1FFF) != 0)
        return 0;
    // The low nibble of the first IP byte is the header length in 32-bit words: 0x45 gives 20
    // bytes.
    const std::size_t udp = *ip + std::size_t{frame[*ip] & 0x0Fu} * 4;
    return frame.size() >= udp + kUdpHeader ? Word(frame, udp + 2) : 0;
}

bool Tracing() {
    static const bool wanted = std::getenv("FAULT_BRIDGE_TRACE") != nullptr;
    return wanted;
}

// One line per UDP frame and what became of it, and one per ICMP message, on stderr when
// FAULT_BRIDGE_TRACE is set: the seed makes a failing run repeatable, and this shows what the
// faults did to it.
void Trace(const Frame& frame, int way, const char* fate) {
    if (!Tracing())
        return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    // Prints milliseconds with three decimals, so 1234567 microseconds shows as 1234.567, then ->
    // for way 0 and <- for way 1.
    std::fprintf(stderr, "bridge %lld.%03lld %s ", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000),
                 way == 0 ? "->" : "<-");
    const auto ip = Ipv4UdpHeader(frame);
    if (!ip) {
        // Among frames that are not UDP, Take traces only ICMP ones, so the two bytes after a
        // 20-byte IP header are the ICMP type and code.
        std::fprintf(stderr, "icmp type %u code %u\n", frame[kEtherHeader + kSmallestIpHeader],
                     frame[kEtherHeader + kSmallestIpHeader + 1]);
        return;
    }
    const std::size_t udp = *ip + std::size_t{frame[*ip] & 0x0Fu} * 4;
    if ((Word(frame, *ip + 6) & 0x1FFF) != 0 || frame.size() < udp + kUdpHeader + 4) {
        std::fprintf(stderr, "fragment %s\n", fate);
        return;
    }
    // The four bytes after the UDP header are shown as a TFTP opcode and block number.
    std::fprintf(stderr, "%u>%u opcode %u block %u, %zu bytes %s\n", Word(frame, udp), Word(frame, udp + 2),
                 Word(frame, udp + 8), Word(frame, udp + 10), frame.size() - udp - kUdpHeader, fate);
}

bool IsIcmp(const Frame& frame) {
    return frame.size() >= kEtherHeader + kSmallestIpHeader + 2 && Word(frame, 12) == kEtherIpv4 &&
           frame[kEtherHeader + 9] == kIcmp;
}

// A datagram sent on a veth leaves its UDP checksum for the device to fill in; over a real wire
// it arrives complete, so the bridge completes it before the frame travels on.
void CompleteUdpChecksum(Frame& frame) {
    const auto ip = Ipv4UdpHeader(frame);
    if (!ip)
        return;
    // The mask 0x3FFF below also covers the more-fragments flag, so the first fragment is left
    // alone as well as the later ones.
    const std::size_t ipLength = std::size_t{frame[*ip] & 0x0Fu} * 4;
    // A fragment's sum was made over the whole datagram before it was cut.
    if ((Word(frame, *ip + 6) & 0x3FFF) != 0 || ipLength < kSmallestIpHeader)
        return;
    const std::size_t udp = *ip + ipLength;
    if (frame.size() < udp + kUdpHeader)
        return;
    const std::size_t length = Word(frame, udp + 4);
    if (length < kUdpHeader || udp + length > frame.size())
        return;
    frame[udp + 6] = 0;
    frame[udp + 7] = 0;
    // The pseudo-header is the source and destination addresses at IP bytes 12 to 19, the protocol
    // and the UDP length; the checksum field was zeroed because the sum covers the UDP header too.
    uint32_t sum = Word(frame, *ip + 12) + Word(frame, *ip + 14) + Word(frame, *ip + 16) + Word(frame, *ip + 18);
    sum += kUdp + static_cast<uint32_t>(length);
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += Word(frame, udp + i);
    if (length % 2 != 0)
        sum += static_cast<uint32_t>(frame[udp + length - 1]) << 8;
    // Folds carries back in until the sum fits in 16 bits; 0x1FFFE becomes 0xFFFF.
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t checksum = static_cast<uint16_t>(~sum);
    // A computed zero is sent as 0xFFFF, because 0 in the UDP checksum field means no checksum.
    if (checksum == 0)
        checksum = 0xFFFF;
    frame[udp + 6] = static_cast<uint8_t>(checksum >> 8);
    frame[udp + 7] = static_cast<uint8_t>(checksum);
}

// A packet socket that sees every frame that arrives on one interface and sends frames out of it.
int OpenPacketSocket(const std::string& interface) {
    // Protocol 0 until bound: no frame of another interface is queued meanwhile.
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::runtime_error(SystemError("packet socket"));
    const unsigned index = if_nametoindex(interface.c_str());
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    const int on = 1;
    const int size = kSocketBuffer;
    // if_nametoindex gives 0 for an unknown name. PACKET_AUXDATA supplies the tp_status that Drain
    // checks for an unfinished checksum.
    if (index == 0 || bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
        const std::string why = SystemError("packet socket on " + interface);
        close(s);
        throw std::runtime_error(why);
    }
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    return s;
}

struct Pending {
    Clock::time_point due;
    Frame frame;
};

// One way through the bridge.
struct Direction {
    int way = 0;  // 0: from the first interface to the second
    // The in socket reads this direction's frames. The out socket is the other interface's, so
    // frames leave on the far side.
    int in = -1;
    int out = -1;
    std::deque<Pending> queue;    // in the order they go out
    std::optional<Pending> held;  // due: when it stops waiting for a successor
};

}  // namespace

struct FaultBridge::Engine {
    std::string ns;
    std::string a;
    std::string b;
    int wake = -1;

    std::mutex mutex;
    Impairments impairments;
    // Each Set reseeds it, so the same seed and the same frames draw the same faults.
    std::mt19937 random;
    BridgeCounts counts;

    void Run(std::promise<void> ready);
    void Take(Direction& direction, Frame frame, Clock::time_point now);
    void Flush(Direction& direction, Clock::time_point now);
    // Reads every frame waiting on the direction's socket.
    void Drain(Direction& direction, std::vector<uint8_t>& buffer);

    // Uniform in [0, 1); called under the mutex.
    double Draw() { return static_cast<double>(random()) / 4294967296.0; }
};

// Runs on the bridge thread until the eventfd is written or poll fails. If opening fails, any
// socket already opened is closed and the error reaches the constructor through the promise.
void FaultBridge::Engine::Run(std::promise<void> ready) {
    Direction directions[2];
    try {
        const netns::Enter inside(ns);
        directions[0].in = OpenPacketSocket(a);
        directions[1].in = OpenPacketSocket(b);
    } catch (...) {
        for (Direction& d : directions)
            if (d.in >= 0)
                close(d.in);
        ready.set_exception(std::current_exception());
        return;
    }
    directions[1].way = 1;
    // Each socket is the input of one direction and the output of the other, so a frame arriving
    // on a leaves through b's socket.
    directions[0].out = directions[1].in;
    directions[1].out = directions[0].in;
    ready.set_value();

    std::vector<uint8_t> buffer(kLargestFrame);
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next;
        for (const Direction& d : directions) {
            if (!d.queue.empty())
                next = std::min(next.value_or(d.queue.front().due), d.queue.front().due);
            if (d.held)
                next = std::min(next.value_or(d.held->due), d.held->due);
        }
        int timeout = -1;
        if (next) {
            // The wait is rounded up so that poll does not return just before the due time and
            // spin: 2.3 ms left waits 3 ms, and a time already passed waits 0.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            timeout = static_cast<int>(std::max<decltype(wait)>(wait, 0));
        }
        pollfd fds[3] = {{wake, POLLIN, 0}, {directions[0].in, POLLIN, 0}, {directions[1].in, POLLIN, 0}};
        // An interrupted poll just goes round again; any other failure stops the bridge.
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s\n", SystemError("fault bridge poll").c_str());
            break;
        }
        if (fds[0].revents != 0)
            break;
        for (int i = 0; i < 2; ++i)
            if (fds[i + 1].revents != 0)
                Drain(directions[i], buffer);
        for (Direction& d : directions)
            Flush(d, Clock::now());
    }
    close(directions[0].in);
    close(directions[1].in);
}

void FaultBridge::Engine::Drain(Direction& direction, std::vector<uint8_t>& buffer) {
    for (;;) {
        sockaddr_ll from{};
        iovec part{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT ends the loop once the socket is empty. With MSG_TRUNC, n is the full frame
        // length, so a frame longer than the buffer is seen and skipped instead of forwarded cut.
        const ssize_t n = recvmsg(direction.in, &message, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return;
        // What the bridge itself sends out of this interface comes back here too.
        if (from.sll_pkttype == PACKET_OUTGOING || static_cast<std::size_t>(n) > buffer.size())
            continue;
        Frame frame(buffer.begin(), buffer.begin() + n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA)
                continue;
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if ((aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0)
                CompleteUdpChecksum(frame);
        }
        Take(direction, std::move(frame), Clock::now());
    }
}

void FaultBridge::Engine::Take(Direction& direction, Frame frame, Clock::time_point now) {
    // Frames other than IPv4 UDP, such as ARP or ICMP, are forwarded at once, with no faults and
    // no counting.
    if (!Ipv4UdpHeader(frame)) {
        if (IsIcmp(frame))
            Trace(frame, direction.way, "");
        send(direction.out, frame.data(), frame.size(), 0);
        return;
    }
    // Set and Counts run on other threads, so the lock guards the settings, the generator and the
    // counts.
    const std::lock_guard lock(mutex);
    ++counts.frames;
    if (Draw() < impairments.loss) {
        ++counts.dropped;
        Trace(frame, direction.way, "dropped");
        return;
    }
    int copies = 1;
    const bool repeatable = impairments.unrepeatedPort == 0 || UdpDestinationPort(frame) != impairments.unrepeatedPort;
    // Draw runs before the port test, so the sequence of draws is the same whether or not this
    // frame may be repeated.
    if (Draw() < impairments.duplicate && repeatable) {
        ++counts.duplicated;
        copies = 2;
    }
    Trace(frame, direction.way, copies == 2 ? "twice" : "");
    for (int copy = 0; copy < copies; ++copy) {
        // At most one frame is held per direction, and it goes out right after the next frame
        // queued, so the two swap places. With delay 10 ms and hold 50 ms, frame A held at 0 and
        // frame B arriving at 5 both leave at 15, B first; if no B arrives, A leaves at 60.
        if (!direction.held && Draw() < impairments.reorder) {
            ++counts.reordered;
            Trace(frame, direction.way, "held back");
            direction.held = Pending{now + impairments.delay + impairments.hold, frame};
            continue;
        }
        direction.queue.push_back({now + impairments.delay, frame});
        if (direction.held) {
            direction.queue.push_back({now + impairments.delay, std::move(direction.held->frame)});
            direction.held.reset();
        }
    }
}

void FaultBridge::Engine::Flush(Direction& direction, Clock::time_point now) {
    // A held frame whose wait ran out joins the tail of the queue with due set to now, behind the
    // frames already queued.
    if (direction.held && direction.held->due <= now) {
        direction.queue.push_back({now, std::move(direction.held->frame)});
        direction.held.reset();
    }
    // Only the front is tested, so frames leave in queue order.
    while (!direction.queue.empty() && direction.queue.front().due <= now) {
        const Frame& frame = direction.queue.front().frame;
        send(direction.out, frame.data(), frame.size(), 0);
        direction.queue.pop_front();
    }
}

FaultBridge::FaultBridge(const std::string& ns, const std::string& a, const std::string& b,
                         const Impairments& impairments)
    : engine_(std::make_unique<Engine>()) {
    engine_->ns = ns;
    engine_->a = a;
    engine_->b = b;
    Set(impairments);
    engine_->wake = eventfd(0, EFD_CLOEXEC);
    if (engine_->wake < 0)
        throw std::runtime_error(SystemError("eventfd"));
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([this, ready = std::move(ready)]() mutable { engine_->Run(std::move(ready)); });
    try {
        // Waits until Run has opened both sockets; an exception from Run is rethrown here after
        // the thread has ended.
        started.get();
    } catch (...) {
        thread_.join();
        close(engine_->wake);
        throw;
    }
}

FaultBridge::~FaultBridge() {
    const uint64_t one = 1;
    // Any write makes the eventfd readable, which Run's poll takes as the signal to stop.
    if (write(engine_->wake, &one, sizeof one) != sizeof one)
        std::fprintf(stderr, "%s\n", SystemError("fault bridge stop").c_str());
    thread_.join();
    close(engine_->wake);
}

void FaultBridge::Set(const Impairments& impairments) {
    const std::lock_guard lock(engine_->mutex);
    engine_->impairments = impairments;
    // Reseeding and clearing the counts makes each Set the start of a repeatable run.
    engine_->random.seed(impairments.seed);
    engine_->counts = {};
}

std::string BridgeCounts::Text() const {
    return "frames " + std::to_string(frames) + ", dropped " + std::to_string(dropped) + ", repeated " +
           std::to_string(duplicated) + ", held back " + std::to_string(reordered);
}

BridgeCounts FaultBridge::Counts() const {
    const std::lock_guard lock(engine_->mutex);
    // Copied under the lock, so the four numbers are consistent with one another.
    return engine_->counts;
}

}  // namespace faults
