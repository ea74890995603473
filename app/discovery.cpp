#include "app/discovery.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "network/network_errors.h"
#include "network/tftp_client.h"
#include "network/udp_socket.h"

namespace {

constexpr char kProbeText[] = "Quorvane_Velmira-KR4020";
constexpr std::size_t kAddressBytes = 10;

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A shut-down socket stays readable with nothing to read.
bool ShutForReceiving(const GIdUDPBase& socket) {
    pollfd descriptor{socket.Handle(), POLLRDHUP, 0};
    return poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace

bool CompareKR4020Addr::operator()(const KR4020AddrInherit& first, const KR4020AddrInherit& second) const {
    return std::lexicographical_compare(std::begin(first.mac), std::end(first.mac), std::begin(second.mac),
                                        std::end(second.mac));
}

gstring_static AddrToText(const KR4020AddrInherit& addr) {
    gstring_static text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += NumberToText(addr.ip[i], 10);
    }
    return text;
}

SetCamera::SetCamera() : probe_(kProbeText) {}

uint32_t SetCamera::Discover(uint32_t passes, uint32_t limit) {
    std::optional<GIdUDPBase> opened;
    const int32_t adopted = socketSource_ ? socketSource_() : GIdComponent::kInvalidSocket;
    // An adopted socket is a copy of one the source keeps for the next search: a shutdown would
    // end that one too.
    struct CloseCopy {
        std::optional<GIdUDPBase>& socket;
        bool copy;
        ~CloseCopy() {
            if (copy && socket)
                socket->CloseHandleOnly();
        }
    } closeCopy{opened, adopted >= 0};
    if (adopted >= 0) {
        opened.emplace(adopted);
        DrainStale(*opened);
    } else {
        opened.emplace();
        // Without the right to pass the system's limit the buffer is what the limit allows.
        opened->SetReceiveBuffer(kReceiveBufferBytes);
    }
    GIdUDPBase& socket = *opened;
    std::vector<uint8_t> probe(probe_.begin(), probe_.end());
    probe.push_back(kProbeByte);
    replies_.clear();

    for (uint32_t pass = 0; pass < passes; ++pass) {
        try {
            socket.SendBroadcast(probe.data(), static_cast<int32_t>(probe.size()), static_cast<uint16_t>(port_));
            const uint64_t sent = NowMs();
            // A pass lasts until the first pause without a datagram, or until the limit.
            for (uint64_t passed = 0; passed < limit; passed = NowMs() - sent) {
                const timeval wait =
                    MillisecondsToTimeval(static_cast<uint32_t>(std::min<uint64_t>(receiveWaitMs_, limit - passed)));
                std::vector<uint8_t> datagram(kMaxDatagram);
                const int32_t n = socket.Receive(datagram.data(), static_cast<int32_t>(datagram.size()), wait);
                datagram.resize(static_cast<std::size_t>(n));
                ParseReply(datagram);
            }
        } catch (const GIdException&) {
            // Silence, a failed broadcast or a failed receive ends this pass only.
        }
    }
    return static_cast<uint32_t>(replies_.size());
}

void SetCamera::DrainStale(GIdUDPBase& socket) {
    const uint64_t start = NowMs();
    std::vector<uint8_t> datagram(kMaxDatagram);
    // A socket error is reported once and then cleared; one that comes again at once stays, and
    // reading on would only spin until the limit.
    bool failedBefore = false;
    // Bounded in time: a sender that never pauses must not hold the search here.
    while (NowMs() - start < kDrainLimitMs) {
        try {
            socket.Receive(datagram.data(), static_cast<int32_t>(datagram.size()), MillisecondsToTimeval(0));
            failedBefore = false;
        } catch (const GIdETimeout&) {
            return;
        } catch (const GIdEClosedGracefully&) {
            // An empty datagram is gone; a socket shut for receiving says the same at every read.
            if (ShutForReceiving(socket))
                return;
            failedBefore = false;
        } catch (const GIdException& e) {
            // An over-long datagram is gone all the same.
            if (e.Code() == EMSGSIZE) {
                failedBefore = false;
                continue;
            }
            if (failedBefore)
                return;
            failedBefore = true;
        }
    }
}

void SetCamera::ParseReply(std::vector<uint8_t>& datagram) {
    if (!StripProbe(probe_, datagram) || datagram.empty())
        return;
    const uint8_t type = datagram.front();
    datagram.erase(datagram.begin());
    if (type != kAddressReply || datagram.size() < kAddressBytes)
        return;
    // The first answer for a MAC keeps its address.
    replies_.insert(AddrFromReply(datagram));
}

bool SetCamera::StripProbe(const gstring_static& probe, std::vector<uint8_t>& datagram) {
    if (probe.empty() || datagram.size() < probe.size())
        return false;
    const auto found = std::search(datagram.begin(), datagram.end(), probe.begin(), probe.end(),
                                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    if (found == datagram.end())
        return false;
    // The fields count from the datagram's start, wherever the text was found.
    datagram.erase(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(probe.size()));
    return true;
}

KR4020AddrInherit SetCamera::AddrFromReply(const std::vector<uint8_t>& datagram) {
    KR4020AddrInherit addr;
    if (datagram.size() < kAddressBytes)
        return addr;
    std::memcpy(addr.mac, datagram.data(), sizeof addr.mac);
    std::memcpy(addr.ip, datagram.data() + sizeof addr.mac, sizeof addr.ip);
    return addr;
}
