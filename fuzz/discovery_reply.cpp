// One datagram that reached the discovery probe's socket.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The probe takes in at most this much of a datagram.
    if (size > SetCamera::kMaxDatagram)
        return -1;
    SetCamera discovery;
    std::vector<uint8_t> datagram(data, data + size);
    discovery.ParseReply(datagram);
    if (discovery.GetReplies().size() > 1)
        __builtin_trap();
    for (const KR4020AddrInherit& reply : discovery.GetReplies())
        (void)AddrToText(reply);
    return 0;
}
