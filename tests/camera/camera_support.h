#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "camera/register_transport.h"

namespace camera_test {

// The register streams take their storage from the functions the main window installs.
inline void InstallStreamAllocator() {
    SetExternalAllocateFunc([](uint8_t** buffer, uint32_t* count) {
        *buffer = static_cast<uint8_t*>(std::malloc(*count == 0 ? 1 : *count));
    });
    SetExternalFreeFunc([](uint8_t* buffer) { std::free(buffer); });
}

// Local port of a pool client's socket; 0 while the socket was never used.
inline uint16_t LocalPort(const GIdComponent& client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(client.Handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

// Whether a pool client's socket is still connected to a server's transfer port.
inline bool IsConnected(const GIdComponent& client) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    return getpeername(client.Handle(), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// A camera client that notes which pool client ran each transfer, and every event.
class RecordingClient : public KR4020ClientBase {
public:
    struct Transfer {
        int32_t pool_index;
        bool put;
        bool ended = false;
    };

    explicit RecordingClient(uint32_t pool_size = 4) : KR4020ClientBase(1, pool_size) {}

    void OnTransferStart(bool put) override { transfers.push_back({Pool().Index(), put}); }
    void OnTransferEnd(bool put) override {
        if (!transfers.empty() && transfers.back().put == put)
            transfers.back().ended = true;
    }

    // Points every pool client at a camera emulator on another port than 69.
    void UsePort(uint16_t port) {
        for (uint32_t i = 0; i < Pool().Count(); ++i)
            Pool().At(i).SetPort(port);
    }

    std::vector<int32_t> PoolIndices() const {
        std::vector<int32_t> out;
        for (const Transfer& t : transfers)
            out.push_back(t.pool_index);
        return out;
    }

    std::vector<Transfer> transfers;
};

}  // namespace camera_test
