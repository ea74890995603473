#include "platform/netadmin/helper.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/capabilities.h"
#include "platform/netadmin/extra_address_walk.h"
#include "platform/netadmin/reply_channel.h"
#include "platform/netadmin/route_netlink.h"

namespace netadmin {
namespace {

namespace walk = extra_address_walk;
using Clock = NetAdminHelper::Clock;

constexpr int kExtraPrefix = 24;
// The address protocol every helper gives its addresses, so that each one knows them all.
constexpr uint8_t kAddressMark = 0x51;
// An address not renewed for this long may have expired before the next renewal reaches it.
constexpr auto kStaleAfter = std::chrono::seconds(kAddressLifetimeSeconds) - std::chrono::seconds(1);
// The window deletes the entries of one typed-in address; nobody needs more.
constexpr double kArpDeletesPerSecond = 4;
constexpr double kArpBurst = 4;
// An entry the kernel changed less than this long ago (in hundredths of a second) was just made or
// learned again, often after some helper's delete, and stays. Every helper of every user reads the
// same table: however often anyone reconnects, one entry goes at most about once a second.
constexpr uint32_t kArpEntryAgeMinimum = 100;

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

uint32_t PrefixMask(int prefix) {
    return htonl(prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
}

// What the kernel holds now: the adapters with their flags, and every IPv4 address.
struct Snapshot {
    bool ok = false;
    std::map<int, unsigned> links;
    std::vector<RouteNetlink::Address> addresses;
};

Snapshot Read(RouteNetlink& route) {
    Snapshot snapshot;
    std::vector<RouteNetlink::Link> links;
    if (!route.Links(links) || !route.Addresses(snapshot.addresses))
        return snapshot;
    for (const RouteNetlink::Link& link : links)
        snapshot.links[link.index] = link.flags;
    snapshot.ok = true;
    return snapshot;
}

bool IsMarked(const RouteNetlink::Address& a) { return a.protocol == kAddressMark && a.prefix == kExtraPrefix; }

// The kernel's address that is this very one the helper added, not one of the same value since.
const RouteNetlink::Address* Find(const Snapshot& now, int index, uint32_t address, uint32_t created) {
    for (const RouteNetlink::Address& a : now.addresses)
        if (a.index == index && a.address == address && IsMarked(a) && a.valid != RouteNetlink::kForever &&
            a.created == created)
            return &a;
    return nullptr;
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

Reply ReadWithAdapter(RouteNetlink& route, uint32_t kind, uint32_t index, Snapshot& now) {
    now = Read(route);
    if (!now.ok)
        return Answer(kind, ERROR_GEN_FAILURE, "the adapters could not be read");
    return CheckAdapter(now, kind, index);
}

// The adapters as the window reads them: every one but the loopback, with its IPv4 addresses.
walk::Adapters AdaptersOf(const Snapshot& now) {
    walk::Adapters adapters;
    for (const auto& [index, flags] : now.links)
        if (!(flags & IFF_LOOPBACK))
            adapters[static_cast<uint32_t>(index)];
    for (const RouteNetlink::Address& a : now.addresses) {
        const auto adapter = adapters.find(static_cast<uint32_t>(a.index));
        if (adapter == adapters.end())
            continue;
        adapter->second.addresses.push_back(a.address);
        adapter->second.widestMask = walk::Widen(adapter->second.widestMask, PrefixMask(a.prefix));
    }
    return adapters;
}

int Put(RouteNetlink& route, int index, uint32_t address, bool replace) {
    const uint32_t mask = walk::ExtraMask();
    return route.PutAddress({index, address, kExtraPrefix, walk::BroadcastAddress(address, mask), IFA_F_NOPREFIXROUTE,
                             kAddressMark, kAddressLifetimeSeconds, replace});
}

}  // namespace

NetAdminHelper::~NetAdminHelper() { RemoveAll(); }

Reply NetAdminHelper::Handle(const Request& request, int& descriptor) {
    descriptor = -1;
    ForgetStale();
    switch (request.kind) {
    case kAddAddress: return AddAddress(request);
    case kDeleteAddress: return DeleteAddress(request);
    case kDeleteArpEntry: return DeleteArpEntry(request);
    case kOpenDiscoverySocket: return OpenDiscoverySocket(descriptor);
    default: return Answer(request.kind, ERROR_INVALID_PARAMETER, "unknown request %u", request.kind);
    }
}

void NetAdminHelper::ForgetStale() {
    const auto now = Clock::now();
    std::erase_if(added_, [&](const Added& a) { return now - a.putAt >= kStaleAfter; });
}

Reply NetAdminHelper::AddAddress(const Request& request) {
    const uint32_t kind = request.kind;
    const uint32_t address = request.address;
    const uint32_t host = ntohl(address);
    const std::string text = Dotted(address);
    if (request.mask != walk::ExtraMask())
        return Answer(kind, ERROR_INVALID_PARAMETER, "mask %s refused: only 255.255.255.0",
                      Dotted(request.mask).c_str());
    if (host <= ntohl(walk::First()) || host >= ntohl(walk::Last()) || (host & 0xFFu) <= 2 || (host & 0xFFu) == 255)
        return Answer(kind, ERROR_INVALID_PARAMETER, "%s is not an extra address the search would take", text.c_str());
    RouteNetlink route;
    Snapshot now;
    if (Reply adapter = ReadWithAdapter(route, kind, request.index, now); adapter.answer != NO_ERROR)
        return adapter;
    const int index = static_cast<int>(request.index);
    std::erase_if(added_, [&](const Added& a) { return !Find(now, a.index, a.address, a.created); });
    if (std::any_of(now.addresses.begin(), now.addresses.end(),
                    [&](const RouteNetlink::Address& a) { return a.index == index && IsMarked(a); }))
        return Answer(kind, ERROR_ACCESS_DENIED, "adapter %d already has an extra address", index);

    const walk::Adapters adapters = AdaptersOf(now);
    for (const auto& entry : adapters)
        widestMask_ = walk::Widen(widestMask_, entry.second.widestMask);
    walk::Networks used;
    std::map<uint32_t, uint32_t> single;
    walk::Classify(adapters, widestMask_, used, single);
    if (!single.count(request.index))
        return Answer(kind, ERROR_ACCESS_DENIED, "adapter %d has no network of its own that another adapter shares",
                      index);
    if (used.count(address & widestMask_))
        return Answer(kind, ERROR_ACCESS_DENIED, "%s is in a network that an adapter uses", text.c_str());
    const std::vector<uint32_t> candidates = walk::Candidates(used, widestMask_);
    if (std::find(candidates.begin(), candidates.end(), address) == candidates.end())
        return Answer(kind, ERROR_ACCESS_DENIED, "%s is not one of the %zu addresses the search tries from %s",
                      text.c_str(), candidates.size(), candidates.empty() ? "none" : Dotted(candidates[0]).c_str());

    if (const int error = Put(route, index, address, false); error < 0)
        return Answer(kind, AnswerOfErrno(error), "the system refused %s/24 on adapter %d: %s", text.c_str(), index,
                      std::strerror(-error));
    const auto putAt = Clock::now();
    // Its creation stamp tells it from any later address of the same value.
    if (const Snapshot after = Read(route); after.ok)
        for (const RouteNetlink::Address& a : after.addresses)
            if (a.index == index && a.address == address && IsMarked(a) && a.valid != RouteNetlink::kForever) {
                added_.push_back({index, address, a.created, putAt});
                return Done(kind);
            }
    // Gone already, or unreadable: it is not this helper's to renew or remove.
    return Done(kind);
}

Reply NetAdminHelper::DeleteAddress(const Request& request) {
    const uint32_t kind = request.kind;
    const int index = static_cast<int>(request.index);
    const auto it = std::find_if(added_.begin(), added_.end(),
                                 [&](const Added& a) { return a.index == index && a.address == request.address; });
    if (it == added_.end() || request.mask != walk::ExtraMask())
        return Answer(kind, ERROR_NOT_FOUND, "%s/%s on adapter %u was not added by %s", Dotted(request.address).c_str(),
                      Dotted(request.mask).c_str(), request.index, kProgramName);
    RouteNetlink route;
    const Snapshot now = Read(route);
    if (!now.ok)
        return Answer(kind, ERROR_GEN_FAILURE, "the adapters could not be read");
    // One that went already (its adapter went down, or someone removed it) is gone all the same.
    if (Find(now, it->index, it->address, it->created)) {
        const int error = route.DeleteAddress(index, request.address, kExtraPrefix);
        if (error < 0 && AnswerOfErrno(error) != ERROR_NOT_FOUND)
            return Answer(kind, AnswerOfErrno(error), "the system kept %s/24 on adapter %d: %s",
                          Dotted(request.address).c_str(), index, std::strerror(-error));
    }
    added_.erase(it);
    return Done(kind);
}

bool NetAdminHelper::TakeArpToken() {
    const auto now = Clock::now();
    if (arpTokens_ < 0)
        arpTokens_ = kArpBurst;
    else
        arpTokens_ = std::min(
            kArpBurst, arpTokens_ + std::chrono::duration<double>(now - arpFilled_).count() * kArpDeletesPerSecond);
    arpFilled_ = now;
    if (arpTokens_ < 1)
        return false;
    arpTokens_ -= 1;
    return true;
}

Reply NetAdminHelper::DeleteArpEntry(const Request& request) {
    const uint32_t kind = request.kind;
    const std::string text = Dotted(request.address);
    RouteNetlink route;
    Snapshot now;
    if (Reply adapter = ReadWithAdapter(route, kind, request.index, now); adapter.answer != NO_ERROR)
        return adapter;
    std::vector<RouteNetlink::Neighbour> neighbours;
    std::vector<uint32_t> gateways;
    if (!route.Neighbours(neighbours) || !route.Gateways(gateways))
        return Answer(kind, ERROR_GEN_FAILURE, "the ARP table or the routes could not be read");
    const int index = static_cast<int>(request.index);
    const auto entry = std::find_if(neighbours.begin(), neighbours.end(), [&](const RouteNetlink::Neighbour& n) {
        return n.index == index && n.address == request.address;
    });
    if (entry == neighbours.end())
        return Answer(kind, ERROR_NOT_FOUND, "no ARP entry of %s on adapter %u", text.c_str(), request.index);
    // A static entry is the administrator's; only learned ones are cleared.
    if (entry->state & (NUD_PERMANENT | NUD_NOARP))
        return Answer(kind, ERROR_ACCESS_DENIED, "the ARP entry of %s on adapter %u is static", text.c_str(),
                      request.index);
    // A routing daemon's entries, and those the kernel resolves for the administrator, are theirs.
    if (entry->flags & NTF_EXT_LEARNED)
        return Answer(kind, ERROR_ACCESS_DENIED, "the ARP entry of %s on adapter %u is a daemon's (extern_learn)",
                      text.c_str(), request.index);
    if (entry->extFlags & NTF_EXT_MANAGED)
        return Answer(kind, ERROR_ACCESS_DENIED, "the ARP entry of %s on adapter %u is managed", text.c_str(),
                      request.index);
    // Each flush of a gateway's entry lets the first forged reply take its traffic.
    if (std::find(gateways.begin(), gateways.end(), request.address) != gateways.end())
        return Answer(kind, ERROR_ACCESS_DENIED, "%s is the gateway of a route: its ARP entry stays", text.c_str());
    if (entry->updatedAgo == RouteNetlink::kForever)
        return Answer(kind, ERROR_GEN_FAILURE, "the system did not say when the ARP entry of %s changed", text.c_str());
    if (entry->updatedAgo < kArpEntryAgeMinimum)
        return Answer(kind, ERROR_BUSY, "the ARP entry of %s changed less than a second ago", text.c_str());
    if (!TakeArpToken())
        return Answer(kind, ERROR_BUSY, "at most %g ARP entries are deleted a second", kArpDeletesPerSecond);
    if (const int error = route.DeleteNeighbour(index, request.address); error < 0)
        return Answer(kind, AnswerOfErrno(error), "the system kept the ARP entry of %s: %s", text.c_str(),
                      std::strerror(-error));
    return Done(kind);
}

Reply NetAdminHelper::OpenDiscoverySocket(int& descriptor) {
    // The window keeps one for its whole run; each socket pins a buffer beyond the system's ceiling.
    if (socketGiven_)
        return Answer(kOpenDiscoverySocket, ERROR_ACCESS_DENIED, "one discovery socket per window: it has it already");
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0)
        return Answer(kOpenDiscoverySocket, ERROR_GEN_FAILURE, "no UDP socket: %s", std::strerror(errno));
    const int size = kDiscoveryReceiveBuffer;
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        const int error = errno;
        ::close(sock);
        return Answer(kOpenDiscoverySocket, ERROR_ACCESS_DENIED, "no larger receive buffer: %s", std::strerror(error));
    }
    socketGiven_ = true;
    descriptor = sock;
    return Done(kOpenDiscoverySocket);
}

void NetAdminHelper::Renew() {
    ForgetStale();
    if (added_.empty())
        return;
    RouteNetlink route;
    const Snapshot now = Read(route);
    if (!now.ok)
        return;
    // An address that has gone (its adapter went down, or someone removed it) is not put back.
    std::erase_if(added_, [&](const Added& a) { return !Find(now, a.index, a.address, a.created); });
    for (Added& a : added_) {
        const auto putAt = Clock::now();
        if (Put(route, a.index, a.address, true) == 0)
            a.putAt = putAt;
    }
}

void NetAdminHelper::RemoveAll() {
    ForgetStale();
    if (added_.empty())
        return;
    RouteNetlink route;
    const Snapshot now = Read(route);
    if (now.ok)
        for (const Added& a : added_)
            if (Find(now, a.index, a.address, a.created))
                route.DeleteAddress(a.index, a.address, kExtraPrefix);
    added_.clear();
}

namespace {

// One serving helper per user and network namespace: an abstract socket name holds it, which the
// kernel frees however the helper ends. Root is left out: it needs no helper, and runs many windows.
// Answers false when another helper of the user holds the name; `lock` keeps it held.
bool TakeUserLock(int& lock) {
    lock = -1;
    const uid_t uid = ::getuid();
    if (uid == 0)
        return true;
    sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    const int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "%s.%u", kProgramName, uid);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    lock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lock < 0)
        return true;
    if (::bind(lock, reinterpret_cast<sockaddr*>(&name), size) == 0 && ::listen(lock, 1) == 0)
        return true;
    ::close(lock);
    lock = -1;
    // The name taken by someone of another user blocks nobody: only a helper of the same user counts.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    ucred peer = {};
    socklen_t peerSize = sizeof peer;
    const bool other = ::connect(probe, reinterpret_cast<sockaddr*>(&name), size) == 0 &&
                       ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peer.uid != uid;
    ::close(probe);
    return other;
}

}  // namespace

int Serve(int socket) {
    if (!HasEffectiveCapability(CAP_NET_ADMIN) || !KeepOnlyCapability(CAP_NET_ADMIN)) {
        SendReply(socket, Answer(kHello, ERROR_ACCESS_DENIED, "%s has no cap_net_admin", kProgramName), -1);
        return 1;
    }
    int lock = -1;
    if (!TakeUserLock(lock)) {
        SendReply(
            socket,
            Answer(kHello, ERROR_BUSY, "another %s serves user %u in this network namespace", kProgramName, ::getuid()),
            -1);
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
    if (!SendReply(socket, Done(kHello), -1))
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
                const bool sent = SendReply(socket, reply, descriptor);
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
    if (lock >= 0)
        ::close(lock);
    return 0;
}

}  // namespace netadmin
