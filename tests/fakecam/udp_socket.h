#pragma once

// A UDP socket of the camera: bound to one address, non-blocking, telling for each datagram where
// it came from and on which local address it arrived.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tests/fakecam/tftp_wire.h"

namespace fakecam {

struct Datagram {
    Bytes bytes;
    sockaddr_in from{};
    in_addr local{};  // the address it was sent to, as the interface sees it
};

class UdpSocket final {
public:
    // Binds to address:port (port 0: the system picks one); throws std::runtime_error.
    UdpSocket(const std::string& address, std::uint16_t port, bool broadcast = false);
    UdpSocket(const in_addr& address, std::uint16_t port);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int Fd() const { return fd_; }
    std::uint16_t Port() const { return port_; }
    in_addr Address() const { return address_; }

    // False when the system refused the datagram.
    bool SendTo(const sockaddr_in& to, std::span<const std::uint8_t> bytes) const;
    // The next waiting datagram; nothing when none is waiting.
    std::optional<Datagram> Receive() const;

private:
    void Open(const in_addr& address, std::uint16_t port, bool broadcast);

    int fd_ = -1;
    in_addr address_{};
    std::uint16_t port_ = 0;
};

std::string AddressText(const in_addr& address);
// Throws std::invalid_argument for a text that is not a dotted IPv4 address.
in_addr ParseAddress(const std::string& text);

}  // namespace fakecam
