#pragma once

#include <sys/time.h>

#include <cstdint>

#include "foundation/pool_allocator.h"
#include "network/endpoint.h"
#include "network/udp_socket.h"

// A UDP socket with a peer address (its GIdAddress part) and a receive time-out.
class GIdUDPClient : public GIdUDPBase, public GIdAddress {
public:
    GIdUDPClient();
    ~GIdUDPClient() override;

    // sendto the peer, with a zero write time-out.
    int32_t SendBuffer(const void* data, int32_t length);
    using GIdUDPBase::Receive;
    using GIdUDPBase::ReceiveFrom;
    int32_t ReceiveFrom(void* buffer, int32_t size, GIdAddress& sender);
    int32_t Receive(void* buffer, int32_t size);

    // A text other than the current peer's dotted form re-creates the socket; it is not
    // validated, so one that does not parse makes the peer 255.255.255.255.
    void SetHost(const char* dotted);
    void SetHost(const gstring_static& dotted);
    void SetPort(uint16_t port);

    GIdAddress& Peer() { return *this; }
    const GIdAddress& Peer() const { return *this; }
    const timeval& ReceiveTimeout() const { return receiveTimeout_; }

protected:
    timeval receiveTimeout_{3, 0};
};
