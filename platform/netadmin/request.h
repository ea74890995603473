#pragma once

#include <cstdint>

// What the window and quillbeam-netadmin say to each other over their socket pair (SOCK_SEQPACKET):
// one fixed-size datagram a request, one a reply, in the machine's own byte order. The helper
// greets first with a reply of kind kHello that says whether it serves: NO_ERROR, ERROR_ACCESS_DENIED
// without the right, ERROR_BUSY when another helper already serves the same user, ERROR_GEN_FAILURE
// when it cannot watch for SIGTERM or count the user's helpers.
namespace netadmin {

inline constexpr const char* kProgramName = "quillbeam-netadmin";
// The helper's end of the pair is this descriptor; it takes no arguments.
inline constexpr int kRequestDescriptor = 3;
inline constexpr uint32_t kProtocol = 0x31424E51;  // "QNB1"

enum Kind : uint32_t {
    kHello = 0,
    kAddAddress = 1,
    kDeleteAddress = 2,
    kDeleteArpEntry = 3,
    kOpenDiscoverySocket = 4,
};

// Addresses and masks in network byte order.
struct Request {
    uint32_t protocol = kProtocol;
    uint32_t kind = 0;
    uint32_t index = 0;
    uint32_t address = 0;
    uint32_t mask = 0;
};

struct Reply {
    uint32_t protocol = kProtocol;
    uint32_t kind = 0;
    uint32_t answer = 0;  // NO_ERROR, or the refusal's code
    char text[116] = {};  // why it was refused, NUL-terminated; empty on success
};

// An added address lives this long unless the helper renews it, so that it goes by itself when the
// helper is killed.
inline constexpr uint32_t kAddressLifetimeSeconds = 6;
inline constexpr uint32_t kRenewSeconds = 2;
// The discovery socket holds a burst of thousands of replies, whatever net.core.rmem_max allows;
// a user holds one such socket at a time.
inline constexpr int kDiscoveryReceiveBuffer = 8 << 20;
// The SO_MARK of every discovery socket a helper gives, which only a holder of cap_net_admin can set:
// the kernel lists a user's discovery sockets by it without listing anyone else's UDP sockets. The
// kernel also puts it on the socket's datagrams, where policy routing and netfilter could see it:
// a value no common tool gives a meaning to, and clear of the bits firewall managers keep.
inline constexpr uint32_t kDiscoveryMark = 0x000000A4;

}  // namespace netadmin
