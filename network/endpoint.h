#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// One IPv4 socket address, laid out exactly as the socket service's sockaddr_in.
class GIdAddress : public sockaddr_in {
public:
    // AF_INET, 255.255.255.255, port 0.
    GIdAddress();
    // AF_INET, 255.255.255.255, the given port (host order).
    explicit GIdAddress(uint16_t port);

    sockaddr* AsSockaddr() { return reinterpret_cast<sockaddr*>(static_cast<sockaddr_in*>(this)); }
    const sockaddr* AsSockaddr() const {
        return reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(this));
    }
    // Dotted decimal of the address, as inet_ntoa writes it.
    std::string Text() const;
};

static_assert(sizeof(GIdAddress) == 16, "GIdAddress must be the 16-byte IPv4 socket address");
