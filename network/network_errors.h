#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/exceptions.h"

// Root of the network library's failures.
class GIdException : public GException {
public:
    GIdException(std::string_view text, int32_t code, uint8_t flag) : GException(code, text, flag) {}
};

// No answer within the wait's time value.
class GIdETimeout final : public GIdException {
public:
    GIdETimeout() : GIdException("timeout", 0, 1) {}
};

// Switching the broadcast option or sending the broadcast failed.
class GIdEBroadcast final : public GIdException {
public:
    explicit GIdEBroadcast(std::string_view text);
};

// A datagram of zero bytes arrived.
class GIdEClosedGracefully final : public GIdException {
public:
    GIdEClosedGracefully();
};

// The socket service's last error of the calling thread.
int32_t SocketLastError();

// Root of the socket classes.
class GIdBase {
public:
    // Start and end of the socket service. BSD sockets need no start, so this holds only the
    // version the program asks for.
    class WinDllInit final {
    public:
        WinDllInit();
        ~WinDllInit();
        WinDllInit(const WinDllInit&) = delete;
        WinDllInit& operator=(const WinDllInit&) = delete;

        int32_t major = 2;
        int32_t minor = 2;
    };

    GIdBase() = default;
    virtual ~GIdBase() = default;
    GIdBase(const GIdBase&) = delete;
    GIdBase& operator=(const GIdBase&) = delete;
};
