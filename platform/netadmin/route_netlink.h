#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// AnswerOfErrno: what the errors of its changes mean.
#include "platform/iphelper/kernel_terms.h"
#include "platform/netadmin/netlink_socket.h"

struct nlmsghdr;

namespace netadmin {

// quillbeam-netadmin's own rtnetlink socket: the few reads and changes it makes, with no library
// between it and the kernel, so that the privileged process runs no start-up code but the C and
// C++ runtimes' (which a file capability puts in their secure mode).
// Addresses in network byte order; changes answer 0 or the negative errno the kernel gave.
class RouteNetlink final {
public:
    static constexpr uint32_t kForever = 0xFFFFFFFFu;  // the lifetime of an address that never expires

    struct Link {
        int index;
        unsigned flags;
    };
    struct Address {
        int index;
        uint32_t address;
        int prefix;
        uint8_t protocol;   // who added it (IFA_PROTO); 0 when nobody said
        uint32_t valid;     // seconds left, or kForever
        uint32_t created;   // when the kernel made it, in hundredths of a second since boot
        std::string label;  // IFA_LABEL: the adapter's name unless whoever added it gave another
    };
    struct Neighbour {
        int index;
        uint32_t address;
        uint16_t state;       // NUD_*
        uint8_t flags;        // ndm_flags (NTF_*), e.g. NTF_EXT_LEARNED
        uint32_t extFlags;    // NDA_FLAGS_EXT (NTF_EXT_MANAGED, ...); 0 when absent
        uint32_t updatedAgo;  // NDA_CACHEINFO ndm_updated: hundredths of a second since the kernel last changed the entry; kForever when absent
    };
    struct Put {
        int index;
        uint32_t address;
        int prefix;
        uint32_t broadcast;
        uint32_t flags;  // IFA_F_*
        uint8_t protocol;
        uint32_t lifetime;  // valid and preferred, seconds
        bool replace;       // renew one that exists instead of adding one
        std::string label;  // at most kLabelSize - 1 bytes
    };
    static constexpr std::size_t kLabelSize = 16;  // the kernel's IFNAMSIZ, its NUL included

    RouteNetlink();
    // Speaks over `kernel`, a datagram socket that stands in for the kernel's (a test's scripted
    // replies); takes it over.
    explicit RouteNetlink(int kernel);
    ~RouteNetlink();
    RouteNetlink(const RouteNetlink&) = delete;
    RouteNetlink& operator=(const RouteNetlink&) = delete;

    bool Ok() const { return kernel_.Ok(); }

    bool Links(std::vector<Link>& links);
    bool Addresses(std::vector<Address>& addresses);      // IPv4 only
    bool Neighbours(std::vector<Neighbour>& neighbours);  // IPv4 only
    // The IPv4 gateways of every route of every table, multipath hops and nexthop objects included.
    bool Gateways(std::vector<uint32_t>& gateways);
    // Why the last of the reads above failed: the negative errno, 0 after one that succeeded.
    int LastError() const { return lastError_; }

    // `echoed` receives the address the kernel made or renewed, as it answered this very request:
    // what the put reached, whoever's it is. Empty when the kernel did not say.
    int PutAddress(const Put& put, std::optional<Address>& echoed);
    // Names the address fully, so that the kernel removes this one or none: the local address, its
    // network with the prefix length, and, when not empty, its label.
    int DeleteAddress(int index, uint32_t address, int prefix, const std::string& label);
    int DeleteNeighbour(int index, uint32_t address);

private:
    // Reads a dump of `type` for `family` to its end, calling `each` with every message of it;
    // `restart` forgets what an interrupted one gave before it is read again. 0 or a negative errno.
    int Dump(uint16_t type, unsigned char family, std::size_t headerSize, const std::function<void()>& restart,
             const std::function<void(const nlmsghdr&)>& each);
    bool Done(int error);
    // Sends one request and waits for its acknowledgement; `each` sees what the kernel echoed of it
    // before.
    int Change(nlmsghdr& request, const std::function<void(const nlmsghdr&)>& each = nullptr);

    NetlinkSocket kernel_;
    int lastError_ = 0;
};

}  // namespace netadmin
