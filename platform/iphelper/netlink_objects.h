#pragma once

// Owners of libnl's objects and IPv4 addresses in and out of them, for the in-process reader.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/route/addr.h>
#include <netlink/route/neighbour.h>

namespace netlink_objects {

struct CacheFree {
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
struct AddrFree {
    void operator()(nl_addr* addr) const { nl_addr_put(addr); }
};
struct RtAddrFree {
    void operator()(rtnl_addr* addr) const { rtnl_addr_put(addr); }
};
struct NeighFree {
    void operator()(rtnl_neigh* neigh) const { rtnl_neigh_put(neigh); }
};
using Cache = std::unique_ptr<nl_cache, CacheFree>;
using Addr = std::unique_ptr<nl_addr, AddrFree>;
using RtAddr = std::unique_ptr<rtnl_addr, RtAddrFree>;
using Neigh = std::unique_ptr<rtnl_neigh, NeighFree>;

// An IPv4 address (network byte order) with its prefix length.
inline Addr Ipv4(uint32_t networkOrder, int prefix) {
    Addr result(nl_addr_build(AF_INET, &networkOrder, sizeof networkOrder));
    if (result)
        nl_addr_set_prefixlen(result.get(), prefix);
    return result;
}

// The address in network byte order; nothing when it is no IPv4 address.
inline std::optional<uint32_t> Ipv4Of(nl_addr* addr) {
    if (!addr || nl_addr_get_family(addr) != AF_INET || nl_addr_get_len(addr) != sizeof(uint32_t))
        return std::nullopt;
    uint32_t value;
    std::memcpy(&value, nl_addr_get_binary_addr(addr), sizeof value);
    return value;
}

}  // namespace netlink_objects
