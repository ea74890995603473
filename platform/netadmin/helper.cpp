#include "platform/netadmin/helper.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "platform/iphelper/iphelper.h"
#include "platform/iphelper/kernel_terms.h"
#include "platform/netadmin/capabilities.h"
#include "platform/netadmin/extra_address_walk.h"
#include "platform/netadmin/reply_channel.h"
#include "platform/netadmin/route_netlink.h"
#include "platform/netadmin/socket_diag.h"
#include "platform/netadmin/user_lock.h"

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
// The extended flag of an entry that a daemon keeps valid for the kernel (iproute2's extern_valid).
#ifdef NTF_EXT_EXT_VALIDATED
constexpr uint32_t kExtValidated = NTF_EXT_EXT_VALIDATED;
#else
constexpr uint32_t kExtValidated = 1u << 2;
#endif

// ARP entries that are someone else's to keep, by a flag of theirs: ndm_flags or NDA_FLAGS_EXT.
struct OwnedEntry {
    bool extended;
    uint32_t flag;
    const char* whose;
};
constexpr OwnedEntry kOwnedEntries[] = {
    {false, NTF_EXT_LEARNED, "a daemon's (extern_learn)"},
    {true, NTF_EXT_MANAGED, "managed"},
    {true, kExtValidated, "a daemon's (extern_valid)"},
};

// The label of a user's addresses: the kernel lets a delete that carries it reach no address of
// another label.
std::string LabelOf(uid_t uid) { return "qb" + std::to_string(static_cast<unsigned>(uid)); }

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
const RouteNetlink::Address* Find(const Snapshot& now, int index, uint32_t address, uint32_t created,
                                  const std::string& label) {
    for (const RouteNetlink::Address& a : now.addresses)
        if (a.index == index && a.address == address && IsMarked(a) && a.valid != RouteNetlink::kForever &&
            a.created == created && a.label == label)
            return &a;
    return nullptr;
}

// Whether the kernel's answer to a put names this helper's address `created` of that value.
bool IsOwn(const std::optional<RouteNetlink::Address>& echoed, int index, uint32_t address, uint32_t created,
           const std::string& label) {
    return echoed && echoed->index == index && echoed->address == address && echoed->created == created &&
           echoed->label == label;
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

Reply TakenAlready(uint32_t kind, int index) {
    return Answer(kind, ERROR_ACCESS_DENIED, "adapter %d already has an extra address", index);
}

// The user's discovery sockets but `except`: the UDP sockets of its own with the helpers' mark,
// whatever their buffer and queue now, since none but a helper can give a socket that mark.
int CountMarkedSockets(uid_t uid, uint32_t except, std::size_t& count) {
    count = 0;
    std::vector<UdpSocket> sockets;
    if (const int error = MarkedUdpSockets(kDiscoveryMark, sockets); error < 0)
        return error;
    // A kernel that did not filter, or did not show the mark, leaves every socket counting.
    count = static_cast<std::size_t>(std::count_if(sockets.begin(), sockets.end(), [&](const UdpSocket& s) {
        return s.uid == uid && s.inode != except && (s.mark == kDiscoveryMark || s.mark == kUnknownMark);
    }));
    return 0;
}

Reply HeldAlready(uid_t uid) {
    return Answer(kOpenDiscoverySocket, ERROR_ACCESS_DENIED, "one discovery socket per user: user %u holds one",
                  static_cast<unsigned>(uid));
}

uint64_t RandomNumber() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
        return value;
    // Early in a boot: unique is enough, since a name taken first only costs a retry.
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ (static_cast<uint64_t>(::getpid()) << 40);
}

// A port asked for by number, which the kernel keeps through a disconnect: the socket stays where
// sock_diag sees it for as long as anyone holds it. One from the system's range for ports it picks.
int BindOwnPort(int sock) {
    long low = 32768;
    long high = 60999;
    if (FILE* file = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        long first = 0;
        long last = 0;
        if (std::fscanf(file, "%ld %ld", &first, &last) == 2 && first > 0 && first <= last && last <= 65535) {
            low = first;
            high = last;
        }
        std::fclose(file);
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<uint16_t>(low + static_cast<long>(RandomNumber() % (high - low + 1))));
        if (::bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0)
            return 0;
        if (errno != EADDRINUSE)
            return -errno;
    }
    return -EADDRINUSE;
}

int Put(RouteNetlink& route, int index, uint32_t address, bool replace, const std::string& label,
        std::optional<RouteNetlink::Address>& echoed) {
    const uint32_t mask = walk::ExtraMask();
    return route.PutAddress({index, address, kExtraPrefix, walk::BroadcastAddress(address, mask), IFA_F_NOPREFIXROUTE,
                             kAddressMark, kAddressLifetimeSeconds, replace, label},
                            echoed);
}

}  // namespace

NetAdminHelper::NetAdminHelper() : NetAdminHelper([] { return std::make_unique<RouteNetlink>(); }) {}

NetAdminHelper::NetAdminHelper(Opener open) : open_(std::move(open)), label_(LabelOf(::getuid())) {}

NetAdminHelper::~NetAdminHelper() { RemoveAll(); }

// Every request the helper serves and what bounds it. Each handler reads the kernel's state when the
// request comes; nothing that bounds a user lives only in this helper's memory.
const NetAdminHelper::Rule NetAdminHelper::kRules[] = {
    // Any number, each checked against the adapters and addresses now: the walk's candidates for an
    // adapter whose only network another adapter shares, and no helper's extra address on it, before
    // the add and after it.
    {kAddAddress, "extra address", false,
     [](NetAdminHelper& helper, const Request& request, int&) { return helper.AddAddress(request); }},
    // Only an address this helper added, the very one (its creation stamp and label), while the
    // kernel has it; the delete names it fully, with the label.
    {kDeleteAddress, "address removal", false,
     [](NetAdminHelper& helper, const Request& request, int&) { return helper.DeleteAddress(request); }},
    // A few a second in a connection; each checked against the ARP table now (a learned entry,
    // none that changed within the last second, whoever deleted it) and every route's gateway.
    {kDeleteArpEntry, "ARP entry removal", false,
     [](NetAdminHelper& helper, const Request& request, int&) { return helper.DeleteArpEntry(request); }},
    // Once a connection, and only while the user's UDP sockets in the kernel hold no large buffer.
    {kOpenDiscoverySocket, "discovery socket", true,
     [](NetAdminHelper& helper, const Request&, int& descriptor) { return helper.OpenDiscoverySocket(descriptor); }},
};

Reply NetAdminHelper::Handle(const Request& request, int& descriptor) {
    descriptor = -1;
    ForgetStale();
    const auto rule = std::find_if(std::begin(kRules), std::end(kRules),
                                   [&](const Rule& r) { return r.kind == request.kind; });
    if (rule == std::end(kRules))
        return Answer(request.kind, ERROR_INVALID_PARAMETER, "unknown request %u", request.kind);
    if (rule->once && std::find(granted_.begin(), granted_.end(), rule->kind) != granted_.end())
        return Answer(request.kind, ERROR_ACCESS_DENIED, "one %s per connection: it has it already", rule->name);
    Reply reply = rule->handle(*this, request, descriptor);
    if (rule->once && reply.answer == NO_ERROR)
        granted_.push_back(rule->kind);
    return reply;
}

void NetAdminHelper::ForgetStale() {
    const auto now = Clock::now();
    std::erase_if(added_, [&](const Added& a) { return now - a.putAt >= kStaleAfter; });
}

Reply NetAdminHelper::AddAddress(const Request& request) {
    const uint32_t kind = request.kind;
    const uint32_t address = request.address;
    const std::string text = Dotted(address);
    if (request.mask != walk::ExtraMask())
        return Answer(kind, ERROR_INVALID_PARAMETER, "mask %s refused: only 255.255.255.0",
                      Dotted(request.mask).c_str());
    const std::unique_ptr<RouteNetlink> connection = open_();
    RouteNetlink& route = *connection;
    Snapshot now;
    if (Reply adapter = ReadWithAdapter(route, kind, request.index, now); adapter.answer != NO_ERROR)
        return adapter;
    const int index = static_cast<int>(request.index);
    std::erase_if(added_, [&](const Added& a) { return !Find(now, a.index, a.address, a.created, label_); });
    if (std::any_of(now.addresses.begin(), now.addresses.end(),
                    [&](const RouteNetlink::Address& a) { return a.index == index && IsMarked(a); }))
        return TakenAlready(kind, index);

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

    std::optional<RouteNetlink::Address> echoed;
    if (const int error = Put(route, index, address, false, label_, echoed); error < 0)
        return Answer(kind, AnswerOfErrno(error), "the system refused %s/24 on adapter %d: %s", text.c_str(), index,
                      std::strerror(-error));
    const auto putAt = Clock::now();
    // Only the kernel's answer to this very add says which address is this helper's: what a later
    // read shows of that value may be another user's, made after this one went.
    if (!echoed || echoed->index != index || echoed->address != address || echoed->label != label_) {
        route.DeleteAddress(index, address, kExtraPrefix, label_);
        return Answer(kind, ERROR_GEN_FAILURE, "the system did not say which address it made: %s/24 was removed",
                      text.c_str());
    }
    const Snapshot after = Read(route);
    if (!after.ok) {
        // Another helper's address may have come meanwhile; unseen, this one cannot stay.
        route.DeleteAddress(index, address, kExtraPrefix, label_);
        return Answer(kind, ERROR_GEN_FAILURE, "the adapters could not be read after the add: %s/24 was removed",
                      text.c_str());
    }
    const RouteNetlink::Address* added = Find(after, index, address, echoed->created, label_);
    // Gone already: nobody renews it, so the window must not count on it.
    if (!added)
        return Answer(kind, ERROR_GEN_FAILURE, "%s/24 on adapter %d was gone as soon as it was made", text.c_str(),
                      index);
    const RouteNetlink::Address* first = nullptr;
    for (const RouteNetlink::Address& a : after.addresses) {
        if (a.index != index || !IsMarked(a))
            continue;
        // Helpers that both found the adapter free see the same list: the first made stays. Equal
        // stamps keep the kernel's order, in which a later address comes after an earlier one; the
        // stamps are compared as a difference, which holds across their wrap.
        if (!first || static_cast<int32_t>(a.created - first->created) < 0)
            first = &a;
    }
    if (added != first) {
        // Not renewed, it expires even if the kernel keeps it now.
        route.DeleteAddress(index, address, kExtraPrefix, label_);
        return TakenAlready(kind, index);
    }
    added_.push_back({index, address, added->created, putAt});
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
    const std::unique_ptr<RouteNetlink> route = open_();
    const Snapshot now = Read(*route);
    if (!now.ok)
        return Answer(kind, ERROR_GEN_FAILURE, "the adapters could not be read");
    // One that went already (its adapter went down, or someone removed it) is gone all the same.
    if (Find(now, it->index, it->address, it->created, label_)) {
        // Should it go meanwhile, another user's address of that value bears another label: the
        // kernel keeps that one.
        const int error = route->DeleteAddress(index, request.address, kExtraPrefix, label_);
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
    const std::unique_ptr<RouteNetlink> connection = open_();
    RouteNetlink& route = *connection;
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
    for (const OwnedEntry& owned : kOwnedEntries)
        if ((owned.extended ? entry->extFlags : entry->flags) & owned.flag)
            return Answer(kind, ERROR_ACCESS_DENIED, "the ARP entry of %s on adapter %u is %s", text.c_str(),
                          request.index, owned.whose);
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
    const uint32_t kind = kOpenDiscoverySocket;
    // The window keeps one for its whole run. Each pins a buffer beyond the system's ceiling in the
    // UDP memory every user's receive shares, for as long as anyone keeps it: one a user, however
    // many connections and helpers ask, and none while the user keeps any it was given, so that the
    // marked sockets every helper lists stay few. Root sets any buffer itself.
    const uid_t uid = ::getuid();
    std::size_t held = 0;
    if (uid != 0) {
        if (const int error = CountMarkedSockets(uid, 0, held); error < 0)
            return Answer(kind, ERROR_GEN_FAILURE, "the UDP sockets could not be read: %s", std::strerror(-error));
        if (held > 0)
            return HeldAlready(uid);
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0)
        return Answer(kind, ERROR_GEN_FAILURE, "no UDP socket: %s", std::strerror(errno));
    // Marked before it has a port, so that no listing of the user's sockets ever misses it.
    const uint32_t mark = kDiscoveryMark;
    if (::setsockopt(sock, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        const int error = errno;
        ::close(sock);
        return Answer(kind, ERROR_ACCESS_DENIED, "the discovery socket could not be marked: %s", std::strerror(error));
    }
    const int size = kDiscoveryReceiveBuffer;
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        const int error = errno;
        ::close(sock);
        return Answer(kind, ERROR_ACCESS_DENIED, "no larger receive buffer: %s", std::strerror(error));
    }
    struct stat own = {};
    if (const int error = BindOwnPort(sock); error < 0 || ::fstat(sock, &own) != 0) {
        const int why = error < 0 ? -error : errno;
        ::close(sock);
        return Answer(kind, ERROR_GEN_FAILURE, "the discovery socket got no port: %s", std::strerror(why));
    }
    if (uid != 0) {
        // Two helpers that both found none may have made one each: both see the other's now.
        const int error = CountMarkedSockets(uid, static_cast<uint32_t>(own.st_ino), held);
        if (error < 0 || held > 0) {
            ::close(sock);
            return error < 0 ? Answer(kind, ERROR_GEN_FAILURE, "the UDP sockets could not be read: %s",
                                      std::strerror(-error))
                             : HeldAlready(uid);
        }
    }
    descriptor = sock;
    return Done(kind);
}

void NetAdminHelper::Renew() {
    ForgetStale();
    if (added_.empty())
        return;
    const std::unique_ptr<RouteNetlink> route = open_();
    const Snapshot now = Read(*route);
    if (!now.ok)
        return;
    // An address that has gone (its adapter went down, or someone removed it) is not put back.
    std::erase_if(added_, [&](const Added& a) { return !Find(now, a.index, a.address, a.created, label_); });
    for (auto a = added_.begin(); a != added_.end();) {
        const auto putAt = Clock::now();
        std::optional<RouteNetlink::Address> echoed;
        const int error = Put(*route, a->index, a->address, true, label_, echoed);
        const bool renewed = error == 0 && IsOwn(echoed, a->index, a->address, a->created, label_);
        if (renewed)
            a->putAt = putAt;
        // One the kernel refused to renew goes stale and is forgotten.
        if (renewed || error < 0) {
            ++a;
            continue;
        }
        // It went after the read: the kernel made a new one instead, or renewed another user's of the
        // same value. Neither is this helper's; the kernel removes only one with its label.
        route->DeleteAddress(a->index, a->address, kExtraPrefix, label_);
        a = added_.erase(a);
    }
}

void NetAdminHelper::RemoveAll() {
    ForgetStale();
    if (added_.empty())
        return;
    const std::unique_ptr<RouteNetlink> route = open_();
    const Snapshot now = Read(*route);
    if (now.ok)
        for (const Added& a : added_)
            if (Find(now, a.index, a.address, a.created, label_))
                route->DeleteAddress(a.index, a.address, kExtraPrefix, label_);
    added_.clear();
}

int Serve(int socket) {
    if (!HasEffectiveCapability(CAP_NET_ADMIN) || !KeepOnlyCapability(CAP_NET_ADMIN)) {
        SendReply(socket, Answer(kHello, ERROR_ACCESS_DENIED, "%s has no cap_net_admin", kProgramName), -1);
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
    // With SIGTERM blocked and unwatched, nothing but SIGKILL would end it, and SIGKILL leaves its
    // addresses behind until they expire.
    if (stop < 0) {
        const int error = errno;
        SendReply(socket,
                  Answer(kHello, ERROR_GEN_FAILURE, "%s cannot watch for SIGTERM: %s", kProgramName,
                         std::strerror(error)),
                  -1);
        return 1;
    }
    // Root is left out: it needs no helper, and runs many windows.
    const uid_t uid = ::getuid();
    std::optional<UserLock> lock;
    if (uid != 0) {
        lock.emplace(uid);
        if (const UserLock::State taken = lock->Take(); taken != UserLock::State::kTaken) {
            const int error = lock->Error();
            SendReply(socket,
                      taken == UserLock::State::kBusy
                          ? Answer(kHello, ERROR_BUSY, "another %s serves user %u in this network namespace",
                                   kProgramName, static_cast<unsigned>(uid))
                          : Answer(kHello, ERROR_GEN_FAILURE, "the helpers of user %u could not be counted: %s",
                                   static_cast<unsigned>(uid),
                                   error ? std::strerror(error) : "the system does not say whose a socket is"),
                      -1);
            ::close(stop);
            return 1;
        }
    }

    NetAdminHelper helper;
    if (!SendReply(socket, Done(kHello), -1))
        return 1;
    auto renewAt = Clock::now() + std::chrono::seconds(kRenewSeconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(renewAt - Clock::now()).count();
        pollfd fds[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && fds[1].revents)
            break;
        // Served under another user's squat, it stands back as soon as the user's name is a helper's.
        if (lock && lock->Recheck() == UserLock::State::kBusy)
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
    ::close(stop);
    return 0;
}

}  // namespace netadmin
