#pragma once

#include <cstdint>

#include "foundation/pool_allocator.h"
#include "foundation/memory_stream.h"
#include "network/endpoint.h"
#include "network/socket.h"

// UDP sends and receives, each bounded by its time value, and the receive buffer that the TFTP
// client also builds its packets in.
class GIdUDPBase : public GIdDatagram {
public:
    static constexpr uint32_t kBufferCapacity = 16384;

    GIdUDPBase();
    ~GIdUDPBase() override;

    // One datagram to 255.255.255.255 at the port; does not wait.
    void SendBroadcast(const void* data, int32_t length, uint16_t port);
    int32_t SendTo(const GIdAddress& address, const void* data, int32_t length, const timeval& write_timeout);
    int32_t Send(const void* data, int32_t length, const timeval& write_timeout);
    // A datagram longer than size fails with "ReceiveBuffer failed!" and is lost.
    int32_t ReceiveFrom(void* buffer, int32_t size, GIdAddress& sender, const timeval& read_timeout);
    int32_t Receive(void* buffer, int32_t size, const timeval& read_timeout);
    // The text of one datagram up to its first zero byte.
    gstring_static ReceiveString(const timeval& read_timeout);
    void Connect(const GIdAddress& address);

    GMemoryStream& Buffer() { return buffer_; }

protected:
    GMemoryStream buffer_;

private:
    int32_t SendDatagram(const GIdAddress* address, const void* data, int32_t length, const timeval& write_timeout);
    int32_t ReceiveDatagram(void* buffer, int32_t size, GIdAddress* sender, const timeval& read_timeout);
    bool ReceiveShutDown() const;
};
