/*
 * Wraps a non-blocking IPv4 UDP socket for the camera emulator, along with text conversions of
 * IPv4 addresses. Open binds the descriptor, turns on IP_PKTINFO, and records the bound address
 * and the port actually given. Receive then reads one waiting datagram, its sender and, from the
 * packet-info control message, the local address it was sent to. The object owns the descriptor
 * and its destructor closes it; copying is deleted.
 */
#include "tests/fakecam/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fakecam {
namespace {

// Larger than any datagram a block size of 65464 allows, so nothing arrives cut.
constexpr std::size_t kReceiveCapacity = 65536;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string AddressText(const in_addr& address) {
    // INET_ADDRSTRLEN holds the longest dotted form with its terminator, such as 255.255.255.255.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

in_addr ParseAddress(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw std::invalid_argument("not an IPv4 address: " + text);
    return address;
}

UdpSocket::UdpSocket(const std::string& address, std::uint16_t port, bool broadcast) {
    Open(ParseAddress(address), port, broadcast);
}

UdpSocket::UdpSocket(const in_addr& address, std::uint16_t port) { Open(address, port, false); }

void UdpSocket::Open(const in_addr& address, std::uint16_t port, bool broadcast) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(SystemError("socket"));
    const int on = 1;
    // With IP_PKTINFO each recvmsg carries an in_pktinfo message, and Receive reads it to report
    // the real destination when the socket is bound to a wildcard such as 0.0.0.0.
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (broadcast)
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = address;
    local.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The message is built before close, which may overwrite errno. The socket is closed here
        // because a constructor that throws never reaches the destructor.
        const std::string error = SystemError("bind " + AddressText(address) + ":" + std::to_string(port));
        close(fd_);
        throw std::runtime_error(error);
    }
    socklen_t length = sizeof local;
    // With port 0 the system chose the port at bind; getsockname reads it back so Port() reports
    // it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    address_ = address;
    port_ = ntohs(local.sin_port);
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0)
        close(fd_);
}

bool UdpSocket::SendTo(const sockaddr_in& to, std::span<const std::uint8_t> bytes) const {
    const ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A failed send and a short send both give false.
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::Receive() const {
    Datagram datagram;
    datagram.bytes.resize(kReceiveCapacity);
    iovec io{datagram.bytes.data(), datagram.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &datagram.from;
    message.msg_namelen = sizeof datagram.from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t got = -1;
    // A signal that interrupts recvmsg is retried. On this non-blocking socket an empty queue
    // fails with EAGAIN and ends in nullopt.
    do {
        got = recvmsg(fd_, &message, 0);
    } while (got < 0 && errno == EINTR);
    // Errors such as a port-unreachable report of an earlier send are no datagram either.
    if (got < 0)
        return std::nullopt;
    datagram.bytes.resize(static_cast<std::size_t>(got));

    // The bound address stands in when no packet-info message came with the datagram.
    datagram.local = address_;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            datagram.local = info.ipi_spec_dst;
        }
    }
    return datagram;
}

}  // namespace fakecam
