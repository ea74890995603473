/*
 * Implements IpHelper on rtnetlink through libnl: it lists adapters with their IPv4 addresses,
 * adds and deletes addresses, and reads and deletes neighbour entries. Each call opens its own
 * RouteSocket, and AnswerOf turns libnl and kernel failures into answer codes. Callers know
 * addresses by context numbers from one process-wide ContextTable, keyed by namespace, interface
 * index, address and prefix. GetAdaptersInfo, AddIPAddress and SystemAddressContext hand the
 * numbers out, and DeleteIPAddress turns a number back into its address. Addresses travel in
 * network byte order throughout.
 */
#include "platform/iphelper/iphelper.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>

#include "platform/iphelper/kernel_terms.h"
#include "platform/iphelper/netlink_objects.h"

namespace {

using namespace netlink_objects;

// An rtnetlink socket for one call; it belongs to the namespace of the thread that opens it. It
// keeps the errno of the kernel's refusal, which libnl's own codes fold together.
class RouteSocket final {
public:
    RouteSocket() : sock_(nl_socket_alloc()) {
        // A socket that cannot connect is freed and left null; the callers here check get() and
        // answer ERROR_GEN_FAILURE or ERROR_NOT_ENOUGH_MEMORY.
        if (sock_ && nl_connect(sock_, NETLINK_ROUTE) < 0) {
            nl_socket_free(sock_);
            sock_ = nullptr;
        }
        if (sock_)
            nl_socket_modify_err_cb(sock_, NL_CB_CUSTOM, &RouteSocket::KeepError, &kernelError_);
    }
    ~RouteSocket() {
        if (sock_)
            nl_socket_free(sock_);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    nl_sock* get() const { return sock_; }

    // The answer to a call that gave libnl's `error`: the kernel's errno where the kernel refused.
    uint32_t AnswerOf(int error) const {
        if (error >= 0)
            return NO_ERROR;
        // A refusal the kernel reported wins; otherwise libnl's own code becomes ENOMEM for lack
        // of memory and EIO for anything else.
        if (kernelError_ != 0)
            return AnswerOfErrno(kernelError_);
        return AnswerOfErrno(error == -NLE_NOMEM ? ENOMEM : EIO);
    }

private:
    static int KeepError(sockaddr_nl*, nlmsgerr* error, void* kept) {
        *static_cast<int*>(kept) = error->error;
        // The kernel's error is recorded and processing of the answer stops there.
        return NL_STOP;
    }

    nl_sock* sock_;
    int kernelError_ = 0;
};

// Reads one kind of object from the kernel into a cache.
template <typename Fill>
uint32_t Dump(const RouteSocket& sock, Fill fill, Cache& cache) {
    if (!sock.get())
        return ERROR_GEN_FAILURE;
    nl_cache* raw = nullptr;
    if (const int error = fill(sock.get(), &raw); error < 0)
        return sock.AnswerOf(error);
    // Only a successful fill reaches the cache, so on failure cache stays as it was.
    cache.reset(raw);
    return NO_ERROR;
}

// The network namespace of the calling thread, so that contexts of one namespace never name
// addresses of another.
uint64_t CurrentNamespace() {
    struct stat info;
    // The inode of the thread's namespace link tells namespaces apart; when it cannot be read the
    // call gives 0, so all such calls share one namespace.
    if (::stat("/proc/thread-self/ns/net", &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.st_ino);
}

struct AddressKey {
    uint64_t space;
    int index;
    uint32_t address;
    int prefix;
    // The defaulted comparison orders keys field by field for std::map.
    auto operator<=>(const AddressKey&) const = default;
};

// Hands out one context number per address, the first time the address is seen.
class ContextTable final {
public:
    uint32_t ContextOf(const AddressKey& key) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = contexts_.find(key);
        if (it == contexts_.end()) {
            // Both maps are filled together and nothing is ever removed, so a number keeps naming
            // its address after the address is deleted, and the same key gets the same number
            // again. Numbers count up from 1.
            it = contexts_.emplace(key, next_++).first;
            keys_.emplace(it->second, key);
        }
        return it->second;
    }
    std::optional<AddressKey> KeyOf(uint32_t context) {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = keys_.find(context);
        if (it == keys_.end())
            return std::nullopt;
        return it->second;
    }

private:
    std::mutex lock_;
    std::map<AddressKey, uint32_t> contexts_;
    std::map<uint32_t, AddressKey> keys_;
    uint32_t next_ = 1;
};

ContextTable& Contexts() {
    static ContextTable table;
    return table;
}

std::string DottedText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The prefix length of a contiguous mask, or -1 for any other mask.
int MaskPrefix(uint32_t mask) {
    const uint32_t host = ntohl(mask);
    int prefix = 0;
    while (prefix < 32 && (host & (0x80000000u >> prefix)))
        ++prefix;
    return PrefixMask(prefix) == mask ? prefix : -1;
}

uint32_t EntryType(int state) {
    // A permanent entry is static whatever other bits are set, so this test comes first.
    if (state & NUD_PERMANENT)
        return MIB_IPNET_TYPE_STATIC;
    if (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE))
        return MIB_IPNET_TYPE_DYNAMIC;
    if (state & (NUD_INCOMPLETE | NUD_FAILED))
        return MIB_IPNET_TYPE_INVALID;
    return MIB_IPNET_TYPE_OTHER;
}

class NetlinkIpHelper final : public IpHelper {
public:
    uint32_t GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>& adapters) override {
        adapters.clear();
        RouteSocket sock;
        Cache links;
        Cache addresses;
        const auto allLinks = [](nl_sock* s, nl_cache** c) { return rtnl_link_alloc_cache(s, AF_UNSPEC, c); };
        if (const uint32_t answer = Dump(sock, allLinks, links); answer != NO_ERROR)
            return answer;
        if (const uint32_t answer = Dump(sock, rtnl_addr_alloc_cache, addresses); answer != NO_ERROR)
            return answer;

        const uint64_t space = CurrentNamespace();
        for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
            rtnl_link* link = reinterpret_cast<rtnl_link*>(o);
            // Loopback links are left out; a link without IPv4 addresses is still listed, with an
            // empty address list.
            if (rtnl_link_get_flags(link) & IFF_LOOPBACK)
                continue;
            IP_ADAPTER_INFO info;
            info.Index = static_cast<uint32_t>(rtnl_link_get_ifindex(link));
            info.AdapterName = rtnl_link_get_name(link) ? rtnl_link_get_name(link) : "";
            const char* alias = rtnl_link_get_ifalias(link);
            info.Description = alias && *alias ? alias : info.AdapterName;
            for (nl_object* a = nl_cache_get_first(addresses.get()); a; a = nl_cache_get_next(a)) {
                rtnl_addr* address = reinterpret_cast<rtnl_addr*>(a);
                // Every address is matched against every link by index and family; only IPv4
                // addresses with a readable local address are listed.
                if (rtnl_addr_get_family(address) != AF_INET ||
                    static_cast<uint32_t>(rtnl_addr_get_ifindex(address)) != info.Index)
                    continue;
                const std::optional<uint32_t> local = Ipv4Of(rtnl_addr_get_local(address));
                if (!local)
                    continue;
                const int prefix = rtnl_addr_get_prefixlen(address);
                IP_ADDR_STRING entry;
                entry.IpAddress = DottedText(*local);
                entry.IpMask = DottedText(PrefixMask(prefix));
                // Listing an address gives it a context, so an address that was present before the
                // program started can be deleted by that number.
                entry.Context = Contexts().ContextOf({space, static_cast<int>(info.Index), *local, prefix});
                info.IpAddressList.push_back(std::move(entry));
            }
            adapters.push_back(std::move(info));
        }
        return NO_ERROR;
    }

    uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t index, uint32_t& context) override {
        const int prefix = MaskPrefix(mask);
        // A non-contiguous mask or interface index 0 is refused before anything is sent.
        if (prefix < 0 || index == 0)
            return ERROR_INVALID_PARAMETER;
        RouteSocket sock;
        std::unique_ptr<rtnl_addr, RtAddrFree> request(rtnl_addr_alloc());
        const auto local = Ipv4(address, prefix);
        const auto broadcast = Ipv4(address | ~mask, 32);
        if (!sock.get() || !request || !local || !broadcast)
            return ERROR_NOT_ENOUGH_MEMORY;
        rtnl_addr_set_ifindex(request.get(), static_cast<int>(index));
        rtnl_addr_set_family(request.get(), AF_INET);
        if (rtnl_addr_set_local(request.get(), local.get()) < 0)
            return ERROR_INVALID_PARAMETER;
        rtnl_addr_set_prefixlen(request.get(), prefix);
        // An extra address reaches the cameras on its adapter's own network; a route for its
        // network would take other traffic for those public addresses out of that adapter.
        rtnl_addr_set_flags(request.get(), IFA_F_NOPREFIXROUTE);
        if (prefix < 31)
            rtnl_addr_set_broadcast(request.get(), broadcast.get());
        // NLM_F_EXCL makes the kernel refuse an address that is already there instead of replacing
        // it; the refusal comes back through AnswerOf.
        if (const int error = rtnl_addr_add(sock.get(), request.get(), NLM_F_EXCL); error < 0)
            return sock.AnswerOf(error);
        // The key uses the address as given, so it matches the key GetAdaptersInfo builds for the
        // same local address and prefix.
        context = Contexts().ContextOf({CurrentNamespace(), static_cast<int>(index), address, prefix});
        return NO_ERROR;
    }

    uint32_t DeleteIPAddress(uint32_t context) override {
        const std::optional<AddressKey> key = Contexts().KeyOf(context);
        // A number handed out in another namespace counts as unknown here.
        if (!key || key->space != CurrentNamespace())
            return ERROR_NOT_FOUND;
        RouteSocket sock;
        std::unique_ptr<rtnl_addr, RtAddrFree> request(rtnl_addr_alloc());
        const auto local = Ipv4(key->address, key->prefix);
        if (!sock.get() || !request || !local)
            return ERROR_NOT_ENOUGH_MEMORY;
        rtnl_addr_set_ifindex(request.get(), key->index);
        rtnl_addr_set_family(request.get(), AF_INET);
        if (rtnl_addr_set_local(request.get(), local.get()) < 0)
            return ERROR_INVALID_PARAMETER;
        rtnl_addr_set_prefixlen(request.get(), key->prefix);
        // The request names the address by interface, local address and prefix, all rebuilt from
        // the key; the context itself stays in the table.
        return sock.AnswerOf(rtnl_addr_delete(sock.get(), request.get(), 0));
    }

    uint32_t GetIpNetTable(std::vector<MIB_IPNETROW>& rows) override {
        rows.clear();
        RouteSocket sock;
        Cache neighbours;
        if (const uint32_t answer = Dump(sock, rtnl_neigh_alloc_cache, neighbours); answer != NO_ERROR)
            return answer;
        for (nl_object* o = nl_cache_get_first(neighbours.get()); o; o = nl_cache_get_next(o)) {
            rtnl_neigh* neigh = reinterpret_cast<rtnl_neigh*>(o);
            if (rtnl_neigh_get_family(neigh) != AF_INET)
                continue;
            // Only IPv4 neighbours with a readable destination become rows.
            const std::optional<uint32_t> dst = Ipv4Of(rtnl_neigh_get_dst(neigh));
            if (!dst)
                continue;
            MIB_IPNETROW row;
            row.Index = static_cast<uint32_t>(rtnl_neigh_get_ifindex(neigh));
            row.Addr = *dst;
            row.Type = EntryType(rtnl_neigh_get_state(neigh));
            if (nl_addr* ll = rtnl_neigh_get_lladdr(neigh)) {
                const unsigned len = nl_addr_get_len(ll);
                // The hardware address is cut to the size of PhysAddr, and PhysAddrLen gives the
                // number of bytes copied.
                row.PhysAddrLen = len < sizeof row.PhysAddr ? len : sizeof row.PhysAddr;
                std::memcpy(row.PhysAddr, nl_addr_get_binary_addr(ll), row.PhysAddrLen);
            }
            rows.push_back(row);
        }
        return NO_ERROR;
    }

    uint32_t DeleteIpNetEntry(const MIB_IPNETROW& row) override {
        RouteSocket sock;
        std::unique_ptr<rtnl_neigh, NeighFree> request(rtnl_neigh_alloc());
        // Only the interface index and the address of the row select the entry to delete; its
        // other fields are not used.
        const auto dst = Ipv4(row.Addr, 32);
        if (!sock.get() || !request || !dst)
            return ERROR_NOT_ENOUGH_MEMORY;
        rtnl_neigh_set_ifindex(request.get(), static_cast<int>(row.Index));
        rtnl_neigh_set_family(request.get(), AF_INET);
        if (rtnl_neigh_set_dst(request.get(), dst.get()) < 0)
            return ERROR_INVALID_PARAMETER;
        return sock.AnswerOf(rtnl_neigh_delete(sock.get(), request.get(), 0));
    }
};

}  // namespace

IpHelper& SystemIpHelper() {
    // One helper for the process, made on first use.
    static NetlinkIpHelper helper;
    return helper;
}

// Gives the number that GetAdaptersInfo and AddIPAddress give for the same address, mask and
// interface in this namespace, making one if none exists yet. A non-contiguous mask makes a key
// with prefix -1, which no listing or add produces.
uint32_t SystemAddressContext(uint32_t address, uint32_t mask, uint32_t index) {
    return Contexts().ContextOf({CurrentNamespace(), static_cast<int>(index), address, MaskPrefix(mask)});
}
