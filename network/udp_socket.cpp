#include "network/udp_socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

struct BroadcastAdapter {
    unsigned index;
    in_addr address;
};

// Each adapter that can carry the limited broadcast, once, with the first IPv4 address the system
// lists for it: its own address, ahead of any extra one added later.
std::vector<BroadcastAdapter> BroadcastAdapters() {
    std::vector<BroadcastAdapter> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return adapters;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0 || (flags & IFF_BROADCAST) == 0)
            continue;
        const unsigned index = if_nametoindex(entry->ifa_name);
        if (index == 0 || std::any_of(adapters.begin(), adapters.end(),
                                      [index](const BroadcastAdapter& known) { return known.index == index; }))
            continue;
        adapters.push_back({index, reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr});
    }
    freeifaddrs(list);
    return adapters;
}

// One datagram out of the adapter, from its address: naming the adapter takes the datagram past
// the routing table, which sends a limited broadcast through one route only, or none.
bool SendThrough(int handle, const BroadcastAdapter& adapter, const GIdAddress& to, const void* data,
                 std::size_t length) {
    iovec part{const_cast<void*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.AsSockaddr());
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(adapter.index);
    info.ipi_spec_dst = adapter.address;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    ssize_t n;
    do
        n = sendmsg(handle, &message, 0);
    while (n == -1 && errno == EINTR);
    return n != -1;
}

}  // namespace

GIdUDPBase::GIdUDPBase() { buffer_.Reserve(kBufferCapacity); }

GIdUDPBase::GIdUDPBase(int32_t adopted_handle) : GIdDatagram(adopted_handle) { buffer_.Reserve(kBufferCapacity); }

GIdUDPBase::~GIdUDPBase() = default;

void GIdUDPBase::SendBroadcast(const void* data, int32_t length, uint16_t port) {
    int on;
    std::memset(&on, 1, sizeof on);
    if (setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1)
        RaiseByKind(kKindBroadcast, "");
    const GIdAddress address(port);
    const std::size_t size = length < 0 ? 0 : static_cast<std::size_t>(length);
    // An adapter without an address, or one that refuses the send, is passed over.
    int error = ENETUNREACH;
    bool sent = false;
    for (const BroadcastAdapter& adapter : BroadcastAdapters()) {
        if (SendThrough(handle_, adapter, address, data, size))
            sent = true;
        else
            error = errno;
    }
    if (!sent) {
        errno = error;
        RaiseByKind(kKindBroadcast, "");
    }
    const int off = 0;
    if (setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &off, sizeof off) == -1)
        RaiseByKind(kKindBroadcast, "");
}

uint32_t GIdUDPBase::SetReceiveBuffer(uint32_t bytes) {
    const int asked = bytes > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
    // The forced form passes net.core.rmem_max but needs CAP_NET_ADMIN.
    if (setsockopt(handle_, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) == -1)
        setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int granted = 0;
    socklen_t size = sizeof granted;
    if (getsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &granted, &size) == -1 || granted < 0)
        return 0;
    return static_cast<uint32_t>(granted);
}

int32_t GIdUDPBase::SendTo(const GIdAddress& address, const void* data, int32_t length, const timeval& write_timeout) {
    return SendDatagram(&address, data, length, write_timeout);
}

int32_t GIdUDPBase::Send(const void* data, int32_t length, const timeval& write_timeout) {
    return SendDatagram(nullptr, data, length, write_timeout);
}

// Without an address the datagram goes to the peer that Connect fixed, as send() would.
int32_t GIdUDPBase::SendDatagram(const GIdAddress* address, const void* data, int32_t length,
                                 const timeval& write_timeout) {
    WaitFor(true, write_timeout);
    ssize_t n;
    do
        n = sendto(handle_, data, length < 0 ? 0 : length, 0, address ? address->AsSockaddr() : nullptr,
                   address ? sizeof(sockaddr_in) : 0);
    while (n == -1 && errno == EINTR);
    if (n == -1)
        RaiseSocketError("SendBufferTo");
    if (n != length)
        RaiseSocketError("Send Size Failed");
    return static_cast<int32_t>(n);
}

int32_t GIdUDPBase::ReceiveFrom(void* buffer, int32_t size, GIdAddress& sender, const timeval& read_timeout) {
    return ReceiveDatagram(buffer, size, &sender, read_timeout);
}

int32_t GIdUDPBase::Receive(void* buffer, int32_t size, const timeval& read_timeout) {
    return ReceiveDatagram(buffer, size, nullptr, read_timeout);
}

bool GIdUDPBase::ReceiveShutDown() const {
    pollfd descriptor{handle_, POLLRDHUP, 0};
    return poll(&descriptor, 1, 0) == 1 && (descriptor.revents & (POLLRDHUP | POLLHUP)) != 0;
}

int32_t GIdUDPBase::ReceiveDatagram(void* buffer, int32_t size, GIdAddress* sender, const timeval& read_timeout) {
    const Clock::time_point deadline = DeadlineOf(read_timeout);
    const std::size_t room = size < 0 ? 0 : static_cast<std::size_t>(size);
    ssize_t n;
    timeval left = read_timeout;
    for (;;) {
        WaitFor(false, left);
        // MSG_TRUNC makes the kernel report the datagram's real length, so an over-long one is
        // seen as the failure it is on Windows instead of arriving cut short.
        socklen_t address_length = sizeof(sockaddr_in);
        n = recvfrom(handle_, buffer, room, MSG_TRUNC | MSG_DONTWAIT, sender ? sender->AsSockaddr() : nullptr,
                     sender ? &address_length : nullptr);
        // Readiness can vanish before the read (a datagram dropped for a bad checksum): wait on
        // with the time that is left.
        if (n == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            const bool interrupted = errno == EINTR;
            // A socket shut for receiving stays ready with nothing to read: that is its end, as
            // a blocking read would say, not a wait to run out.
            if (!interrupted && ReceiveShutDown()) {
                n = 0;
                break;
            }
            left = TimeLeft(deadline);
            if (!interrupted && left.tv_sec == 0 && left.tv_usec == 0)
                RaiseByKind(kKindTimeout, "");
            continue;
        }
        break;
    }
    if (n == -1)
        RaiseSocketError("ReceiveBuffer failed!");
    if (static_cast<std::size_t>(n) > room) {
        errno = EMSGSIZE;
        RaiseSocketError("ReceiveBuffer failed!");
    }
    if (n == 0)
        RaiseByKind(kKindClosedGracefully, "");
    return static_cast<int32_t>(n);
}

gstring_static GIdUDPBase::ReceiveString(const timeval& read_timeout) {
    buffer_.Clear();
    const int32_t n = Receive(buffer_.Data(), static_cast<int32_t>(buffer_.Capacity()), read_timeout);
    buffer_.SetSize(static_cast<uint32_t>(n));
    buffer_.Seek(static_cast<uint32_t>(n));
    const uint8_t zero = 0;
    buffer_.Write(&zero, 1);
    return gstring_static(reinterpret_cast<const char*>(buffer_.Data()));
}

void GIdUDPBase::Connect(const GIdAddress& address) {
    if (connect(handle_, address.AsSockaddr(), sizeof(sockaddr_in)) == -1)
        RaiseSocketError("connect failed!");
}
