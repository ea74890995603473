#include "platform/netadmin/helper.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>

#include "platform/iphelper/iphelper.h"
#include "platform/iphelper/netlink_objects.h"
#include "platform/netadmin/capabilities.h"

namespace netadmin {
namespace {

using namespace netlink_objects;

using Clock = std::chrono::steady_clock;

// The walk of candidate addresses: above first, below last, never a fourth octet of 0, 1, 2 or 255.
constexpr uint32_t kWalkFirst = 0x01010103u;  // 1.1.1.3, host order
constexpr uint32_t kWalkLast = 0xDFFFFFFEu;   // 223.255.255.254
constexpr uint32_t kWalkRounds = 32768;
constexpr uint32_t kExtraMask = 0xFFFFFF00u;  // 255.255.255.0
constexpr int kExtraPrefix = 24;

struct SockFree {
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
using Sock = std::unique_ptr<nl_sock, SockFree>;

Sock Connect() {
    Sock sock(nl_socket_alloc());
    if (sock && nl_connect(sock.get(), NETLINK_ROUTE) < 0)
        sock.reset();
    return sock;
}

std::string Dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &networkOrder, text, sizeof text);
    return text;
}

Reply Answer(uint32_t kind, uint32_t answer, const char* format, ...) __attribute__((format(printf, 3, 4)));
Reply Answer(uint32_t kind, uint32_t answer, const char* format, ...) {
    Reply reply;
    reply.kind = kind;
    reply.answer = answer;
    va_list args;
    va_start(args, format);
    std::vsnprintf(reply.text, sizeof reply.text, format, args);
    va_end(args);
    return reply;
}

Reply Done(uint32_t kind) {
    Reply reply;
    reply.kind = kind;
    reply.answer = NO_ERROR;
    return reply;
}

uint32_t PrefixMask(int prefix) { return prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix); }

// What the kernel holds now: the adapters with their flags, and every IPv4 address (host order).
struct Snapshot {
    struct Address {
        int index;
        uint32_t address;
        int prefix;
    };
    bool ok = false;
    std::map<int, unsigned> links;
    std::vector<Address> addresses;

    bool Has(int index, uint32_t address, int prefix) const {
        return std::any_of(addresses.begin(), addresses.end(), [&](const Address& a) {
            return a.index == index && a.address == address && a.prefix == prefix;
        });
    }
};

Snapshot Read(nl_sock* sock) {
    Snapshot snapshot;
    nl_cache* raw = nullptr;
    if (rtnl_link_alloc_cache(sock, AF_UNSPEC, &raw) < 0)
        return snapshot;
    Cache links(raw);
    raw = nullptr;
    if (rtnl_addr_alloc_cache(sock, &raw) < 0)
        return snapshot;
    Cache addresses(raw);
    for (nl_object* o = nl_cache_get_first(links.get()); o; o = nl_cache_get_next(o)) {
        rtnl_link* link = reinterpret_cast<rtnl_link*>(o);
        snapshot.links[rtnl_link_get_ifindex(link)] = rtnl_link_get_flags(link);
    }
    for (nl_object* o = nl_cache_get_first(addresses.get()); o; o = nl_cache_get_next(o)) {
        rtnl_addr* addr = reinterpret_cast<rtnl_addr*>(o);
        const std::optional<uint32_t> local = Ipv4Of(rtnl_addr_get_local(addr));
        if (rtnl_addr_get_family(addr) != AF_INET || !local)
            continue;
        snapshot.addresses.push_back({rtnl_addr_get_ifindex(addr), ntohl(*local), rtnl_addr_get_prefixlen(addr)});
    }
    snapshot.ok = true;
    return snapshot;
}

// An adapter a request may name: one the kernel lists, up, and not the loopback.
Reply CheckAdapter(const Snapshot& now, uint32_t kind, uint32_t index) {
    const auto link = now.links.find(static_cast<int>(index));
    if (index == 0 || index > 0x7FFFFFFFu || link == now.links.end())
        return Answer(kind, ERROR_NOT_FOUND, "no adapter has the index %u", index);
    if (link->second & IFF_LOOPBACK)
        return Answer(kind, ERROR_INVALID_PARAMETER, "adapter %u is the loopback", index);
    if (!(link->second & IFF_UP))
        return Answer(kind, ERROR_INVALID_PARAMETER, "adapter %u is down", index);
    return Done(kind);
}

// What the kernel holds now, with the adapter the request names checked in it.
Reply ReadWithAdapter(nl_sock* sock, uint32_t kind, uint32_t index, Snapshot& now) {
    now = sock ? Read(sock) : Snapshot{};
    if (!now.ok)
        return Answer(kind, ERROR_GEN_FAILURE, "the adapters could not be read");
    return CheckAdapter(now, kind, index);
}

// The request that names an extra address on its adapter; 0, or libnl's error when it cannot be made.
int ExtraAddress(int index, uint32_t address, RtAddr& request) {
    request.reset(rtnl_addr_alloc());
    const auto local = Ipv4(htonl(address), kExtraPrefix);
    if (!request || !local)
        return -NLE_NOMEM;
    rtnl_addr_set_ifindex(request.get(), index);
    rtnl_addr_set_family(request.get(), AF_INET);
    if (const int error = rtnl_addr_set_local(request.get(), local.get()); error < 0)
        return error;
    rtnl_addr_set_prefixlen(request.get(), kExtraPrefix);
    return 0;
}

// Sets or renews an extra address with its lifetime; NLM_F_EXCL adds, NLM_F_REPLACE renews.
int PutAddress(nl_sock* sock, int index, uint32_t address, int flags) {
    RtAddr request;
    if (const int error = ExtraAddress(index, address, request); error < 0)
        return error;
    const auto broadcast = Ipv4(htonl(address | ~kExtraMask), 32);
    if (!broadcast)
        return -NLE_NOMEM;
    rtnl_addr_set_broadcast(request.get(), broadcast.get());
    rtnl_addr_set_valid_lifetime(request.get(), kAddressLifetimeSeconds);
    rtnl_addr_set_preferred_lifetime(request.get(), kAddressLifetimeSeconds);
    return rtnl_addr_add(sock, request.get(), flags);
}

int RemoveAddress(nl_sock* sock, int index, uint32_t address) {
    RtAddr request;
    if (const int error = ExtraAddress(index, address, request); error < 0)
        return error;
    return rtnl_addr_delete(sock, request.get(), 0);
}

bool Wider(uint32_t a, uint32_t b) { return a < b; }

// The first candidate of the window's walk over the networks in use now: the lowest free
// network's first address. 0 when there is none.
uint32_t FirstFree(const std::set<uint32_t>& used, uint32_t widest) {
    const auto isUsed = [&](uint32_t address) { return used.count(address & widest) != 0; };
    uint32_t candidate = kWalkFirst + 1;
    for (uint32_t round = 0; round < kWalkRounds && candidate < kWalkLast; ++round) {
        for (std::size_t jumps = 0; jumps <= used.size() && isUsed(candidate); ++jumps)
            candidate = (candidate | ~widest) + 1;
        while ((candidate < kWalkLast && (candidate & 0xFFu) <= 2) || (candidate & 0xFFu) == 255)
            ++candidate;
        if (candidate < kWalkLast && !isUsed(candidate))
            return candidate;
    }
    return 0;
}

}  // namespace

NetAdminHelper::~NetAdminHelper() { RemoveAll(); }

Reply NetAdminHelper::Handle(const Request& request, int& descriptor) {
    descriptor = -1;
    switch (request.kind) {
    case kAddAddress: return AddAddress(request);
    case kDeleteAddress: return DeleteAddress(request);
    case kDeleteArpEntry: return DeleteArpEntry(request);
    case kOpenDiscoverySocket: return OpenDiscoverySocket(descriptor);
    default: return Answer(request.kind, ERROR_INVALID_PARAMETER, "unknown request %u", request.kind);
    }
}

Reply NetAdminHelper::AddAddress(const Request& request) {
    const uint32_t kind = request.kind;
    const uint32_t address = ntohl(request.address);
    const std::string text = Dotted(request.address);
    if (ntohl(request.mask) != kExtraMask)
        return Answer(kind, ERROR_INVALID_PARAMETER, "mask %s refused: only 255.255.255.0",
                      Dotted(request.mask).c_str());
    if (address <= kWalkFirst || address >= kWalkLast || (address & 0xFFu) <= 2 || (address & 0xFFu) == 255)
        return Answer(kind, ERROR_INVALID_PARAMETER, "%s is not an extra address the search would take", text.c_str());
    const Sock sock = Connect();
    Snapshot now;
    if (Reply adapter = ReadWithAdapter(sock.get(), kind, request.index, now); adapter.answer != NO_ERROR)
        return adapter;
    const int index = static_cast<int>(request.index);
    std::erase_if(added_, [&](const Added& a) { return !now.Has(a.index, a.address, kExtraPrefix); });
    if (std::any_of(added_.begin(), added_.end(), [&](const Added& a) { return a.index == index; }))
        return Answer(kind, ERROR_ACCESS_DENIED, "adapter %d already has an extra address", index);

    // The networks the window's walk counts as used: every address of every adapter but the
    // loopback, under the widest mask seen.
    std::set<uint32_t> used;
    for (const Snapshot::Address& a : now.addresses) {
        const auto link = now.links.find(a.index);
        if (a.prefix <= 0 || link == now.links.end() || (link->second & IFF_LOOPBACK))
            continue;
        if (widestMask_ == 0 || Wider(PrefixMask(a.prefix), widestMask_))
            widestMask_ = PrefixMask(a.prefix);
    }
    for (const Snapshot::Address& a : now.addresses) {
        const auto link = now.links.find(a.index);
        if (a.prefix > 0 && link != now.links.end() && !(link->second & IFF_LOOPBACK))
            used.insert(a.address & widestMask_);
    }
    if (used.count(address & widestMask_))
        return Answer(kind, ERROR_ACCESS_DENIED, "%s is in a network that an adapter uses", text.c_str());
    const uint32_t first = FirstFree(used, widestMask_);
    if (first == 0 || (address & kExtraMask) != (first & kExtraMask) || address < first)
        return Answer(kind, ERROR_ACCESS_DENIED, "%s is not in the first free network %s/24", text.c_str(),
                      Dotted(htonl(first & kExtraMask)).c_str());

    if (const int error = PutAddress(sock.get(), index, address, NLM_F_EXCL); error < 0)
        return Answer(kind, FromNetlinkError(error), "the system refused %s/24 on adapter %d: %s", text.c_str(), index,
                      nl_geterror(error));
    added_.push_back({index, address});
    return Done(kind);
}

Reply NetAdminHelper::DeleteAddress(const Request& request) {
    const uint32_t kind = request.kind;
    const int index = static_cast<int>(request.index);
    const uint32_t address = ntohl(request.address);
    const auto it = std::find_if(added_.begin(), added_.end(),
                                 [&](const Added& a) { return a.index == index && a.address == address; });
    if (it == added_.end() || ntohl(request.mask) != kExtraMask)
        return Answer(kind, ERROR_NOT_FOUND, "%s/%s on adapter %u was not added by %s", Dotted(request.address).c_str(),
                      Dotted(request.mask).c_str(), request.index, kProgramName);
    const Sock sock = Connect();
    if (!sock)
        return Answer(kind, ERROR_GEN_FAILURE, "no route socket");
    const int error = RemoveAddress(sock.get(), index, address);
    // One that went already (its adapter went down, or someone removed it) is gone all the same.
    if (error < 0 && FromNetlinkError(error) != ERROR_NOT_FOUND)
        return Answer(kind, FromNetlinkError(error), "the system kept %s/24 on adapter %d: %s",
                      Dotted(request.address).c_str(), index, nl_geterror(error));
    added_.erase(it);
    return Done(kind);
}

Reply NetAdminHelper::DeleteArpEntry(const Request& request) {
    const uint32_t kind = request.kind;
    const std::string text = Dotted(request.address);
    const Sock sock = Connect();
    Snapshot now;
    if (Reply adapter = ReadWithAdapter(sock.get(), kind, request.index, now); adapter.answer != NO_ERROR)
        return adapter;
    nl_cache* raw = nullptr;
    if (rtnl_neigh_alloc_cache(sock.get(), &raw) < 0)
        return Answer(kind, ERROR_GEN_FAILURE, "the ARP table could not be read");
    const Cache neighbours(raw);
    const auto dst = Ipv4(request.address, 32);
    if (!dst)
        return Answer(kind, ERROR_NOT_ENOUGH_MEMORY, "out of memory");
    const Neigh entry(rtnl_neigh_get(neighbours.get(), static_cast<int>(request.index), dst.get()));
    if (!entry)
        return Answer(kind, ERROR_NOT_FOUND, "no ARP entry of %s on adapter %u", text.c_str(), request.index);
    // A static entry is the administrator's; only learned ones are cleared.
    if (rtnl_neigh_get_state(entry.get()) & (NUD_PERMANENT | NUD_NOARP))
        return Answer(kind, ERROR_ACCESS_DENIED, "the ARP entry of %s on adapter %u is static", text.c_str(),
                      request.index);
    if (const int error = rtnl_neigh_delete(sock.get(), entry.get(), 0); error < 0)
        return Answer(kind, FromNetlinkError(error), "the system kept the ARP entry of %s: %s", text.c_str(),
                      nl_geterror(error));
    return Done(kind);
}

Reply NetAdminHelper::OpenDiscoverySocket(int& descriptor) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0)
        return Answer(kOpenDiscoverySocket, ERROR_GEN_FAILURE, "no UDP socket: %s", std::strerror(errno));
    const int size = kDiscoveryReceiveBuffer;
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        const int error = errno;
        ::close(sock);
        return Answer(kOpenDiscoverySocket, ERROR_ACCESS_DENIED, "no larger receive buffer: %s", std::strerror(error));
    }
    descriptor = sock;
    return Done(kOpenDiscoverySocket);
}

void NetAdminHelper::Renew() {
    if (added_.empty())
        return;
    const Sock sock = Connect();
    const Snapshot now = sock ? Read(sock.get()) : Snapshot{};
    if (!now.ok)
        return;
    // An address that has gone (its adapter went down, or someone removed it) is not put back.
    std::erase_if(added_, [&](const Added& a) { return !now.Has(a.index, a.address, kExtraPrefix); });
    for (const Added& a : added_)
        PutAddress(sock.get(), a.index, a.address, NLM_F_REPLACE);
}

void NetAdminHelper::RemoveAll() {
    if (added_.empty())
        return;
    if (const Sock sock = Connect())
        for (const Added& a : added_)
            RemoveAddress(sock.get(), a.index, a.address);
    added_.clear();
}

namespace {

bool Send(int socket, const Reply& reply, int descriptor) {
    iovec part{const_cast<Reply*>(&reply), sizeof reply};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof reply);
}

}  // namespace

int Serve(int socket) {
    if (!HasEffectiveCapability(CAP_NET_ADMIN) || !KeepOnlyCapability(CAP_NET_ADMIN)) {
        Send(socket, Answer(kHello, ERROR_ACCESS_DENIED, "%s has no cap_net_admin", kProgramName), -1);
        return 1;
    }
    // The terminal's signals are the window's: it closes its end when it ends. SIGTERM is ours.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    const int stop = ::signalfd(-1, &term, SFD_CLOEXEC);

    NetAdminHelper helper;
    if (!Send(socket, Done(kHello), -1))
        return 1;
    auto renewAt = Clock::now() + std::chrono::seconds(kRenewSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(renewAt - Clock::now()).count();
        pollfd fds[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(fds, stop >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && stop >= 0 && fds[1].revents)
            break;
        if (ready > 0 && fds[0].revents) {
            unsigned char buffer[sizeof(Request) + 16];
            const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_TRUNC);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                break;
            if (got > 0) {
                Request request;
                std::memcpy(&request, buffer, std::min(sizeof request, static_cast<std::size_t>(got)));
                int descriptor = -1;
                const Reply reply = got != static_cast<ssize_t>(sizeof request) || request.protocol != kProtocol
                                        ? Answer(request.kind, ERROR_INVALID_PARAMETER, "malformed request")
                                        : helper.Handle(request, descriptor);
                const bool sent = Send(socket, reply, descriptor);
                if (descriptor >= 0)
                    ::close(descriptor);
                if (!sent)
                    break;
            }
        }
        if (Clock::now() >= renewAt) {
            helper.Renew();
            renewAt = Clock::now() + std::chrono::seconds(kRenewSeconds);
        }
    }
    helper.RemoveAll();
    return 0;
}

}  // namespace netadmin
