#pragma once

#include <cstdint>

#include "foundation/memory_stream.h"
#include "foundation/pool_allocator.h"
#include "network/endpoint.h"
#include "network/socket.h"

// UDP sends and receives, each bounded by its time value, and the receive buffer that the TFTP
// client also builds its packets in.
class GIdUDPBase : public GIdDatagram {
public:
    static constexpr uint32_t kBufferCapacity = 16384;

    GIdUDPBase();
    // Takes over an open IPv4 UDP socket, for instance one that a process with more rights opened;
    // it is closed with the object. A descriptor that is no such socket is closed and fails with
    // "Allocating socket failed!".
    explicit GIdUDPBase(int32_t adopted_handle);
    ~GIdUDPBase() override;

    // One datagram to 255.255.255.255 at the port out of every adapter that is up, is not the
    // loopback, can broadcast and has an IPv4 address, each from its first address; does not
    // wait. Fails only when the datagram left through no adapter.
    void SendBroadcast(const void* data, int32_t length, uint16_t port);
    // Asks for a receive buffer of `bytes`: beyond the system's limit where the process may change
    // the network configuration, else as far as the limit allows. Returns the size the system
    // reports afterwards (Linux reports twice what was granted, its bookkeeping included); 0 when
    // it cannot be read.
    uint32_t SetReceiveBuffer(uint32_t bytes);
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
