/*
 * Builds and reads the kernel's route-netlink messages. It dumps links, IPv4 addresses, neighbours
 * and route gateways into plain vectors, and it adds or deletes addresses and neighbour entries.
 * Every dump goes through Dump, which builds a family header from one family byte and lets
 * NetlinkSocket retry interrupted reads; each caller's restart lambda clears its vector before
 * each try. The bool-answering dumps record their result in lastError_ through Done, while changes
 * return the kernel's negative errno directly. ParseAddress serves both the address dump and
 * PutAddress's echo, so both read an address the same way.
 */
#include "platform/netadmin/route_netlink.h"

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>

#include "platform/netadmin/netlink_message.h"

namespace netadmin {

// -1 makes NetlinkSocket open a real route socket; the other constructor hands it a given
// descriptor.
RouteNetlink::RouteNetlink() : kernel_(NETLINK_ROUTE, -1) {}

RouteNetlink::RouteNetlink(int kernel) : kernel_(NETLINK_ROUTE, kernel) {}

namespace {

// An address's label with its NUL, as the kernel keeps it; false for one it would cut short.
bool AddLabel(NetlinkMessage& request, const std::string& label) {
    // An empty label adds no attribute at all.
    if (label.empty())
        return true;
    // The NUL must fit as well, so the label can be at most kLabelSize - 1 characters; an embedded
    // NUL would cut it short in the kernel, so it is refused.
    if (label.size() >= RouteNetlink::kLabelSize || label.find('\0') != std::string::npos)
        return false;
    return request.Add(IFA_LABEL, label.c_str(), label.size() + 1);
}

// One IPv4 address of a dump or an echo; false for a message that holds none.
bool ParseAddress(const nlmsghdr& m, RouteNetlink::Address& entry) {
    const auto* info = FamilyHeader<ifaddrmsg>(m);
    if (!info || info->ifa_family != AF_INET)
        return false;
    // Entries without cache info or a label keep the defaults set here.
    entry = {static_cast<int>(info->ifa_index), 0, info->ifa_prefixlen, 0, RouteNetlink::kForever, 0, {}};
    bool local = false;
    bool any = false;
    Attributes(m, sizeof(ifaddrmsg), [&](const rtattr& a) {
        uint32_t value = 0;
        ifa_cacheinfo times = {};
        switch (a.rta_type) {
        // IFA_LOCAL wins over IFA_ADDRESS in either order: on a point-to-point link IFA_ADDRESS is
        // the peer, so it is taken only while no local address has been read.
        case IFA_LOCAL:
            local = ReadAttribute(a, entry.address);
            any = any || local;
            break;
        case IFA_ADDRESS:
            if (!local && ReadAttribute(a, value)) {
                entry.address = value;
                any = true;
            }
            break;
        case IFA_PROTO: ReadAttribute(a, entry.protocol); break;
        case IFA_CACHEINFO:
            if (ReadAttribute(a, times)) {
                entry.valid = times.ifa_valid;
                entry.created = times.cstamp;
            }
            break;
        case IFA_LABEL: {
            // The kernel ends it with a NUL; one without stops at what the attribute holds.
            const char* text = static_cast<const char*>(RTA_DATA(&a));
            // Capped at kLabelSize as well as the payload, so a label without a NUL is never read
            // past either bound.
            const std::size_t size = std::min<std::size_t>(RTA_PAYLOAD(&a), RouteNetlink::kLabelSize);
            entry.label.assign(text, strnlen(text, size));
            break;
        }
        default: break;
        }
    });
    // True only when IFA_LOCAL or IFA_ADDRESS gave a value; callers drop entries with no address.
    return any;
}

}  // namespace

RouteNetlink::~RouteNetlink() = default;

// Keeps the result for the caller to query later, and turns it into true only on 0.
bool RouteNetlink::Done(int error) {
    lastError_ = error;
    return error == 0;
}

int RouteNetlink::Dump(uint16_t type, unsigned char family, std::size_t headerSize,
                       const std::function<void()>& restart, const std::function<void(const nlmsghdr&)>& each) {
    // Every family header begins with its family byte.
    unsigned char familyHeader[sizeof(ifinfomsg)] = {};
    familyHeader[0] = family;
    // The buffer holds an ifinfomsg, the largest header these dumps use; a larger headerSize is
    // cut to that size.
    NetlinkMessage request(type, 0, familyHeader, std::min(headerSize, sizeof familyHeader));
    // Each RTM_GETx is answered with RTM_NEWx.
    return kernel_.Dump(request.header(), static_cast<uint16_t>(type - 2), restart, each);
}

int RouteNetlink::Change(nlmsghdr& request, const std::function<void(const nlmsghdr&)>& each) {
    return kernel_.Ask(request, each);
}

bool RouteNetlink::Links(std::vector<Link>& links) {
    return Done(Dump(
        RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), [&] { links.clear(); },
        [&](const nlmsghdr& m) {
            // Each link's index and flags; the restart lambda clears the list first, so a retried
            // dump does not list links twice.
            if (const auto* info = FamilyHeader<ifinfomsg>(m))
                links.push_back({info->ifi_index, info->ifi_flags});
        }));
}

bool RouteNetlink::Addresses(std::vector<Address>& addresses) {
    return Done(Dump(
        RTM_GETADDR, AF_INET, sizeof(ifaddrmsg), [&] { addresses.clear(); },
        [&](const nlmsghdr& m) {
            Address entry{};
            if (ParseAddress(m, entry))
                addresses.push_back(entry);
        }));
}

bool RouteNetlink::Neighbours(std::vector<Neighbour>& neighbours) {
    return Done(Dump(
        RTM_GETNEIGH, AF_INET, sizeof(ndmsg), [&] { neighbours.clear(); },
        [&](const nlmsghdr& m) {
            const auto* info = FamilyHeader<ndmsg>(m);
            if (!info || info->ndm_family != AF_INET)
                return;
            Neighbour entry{info->ndm_ifindex, 0, info->ndm_state, info->ndm_flags, 0, kForever};
            // A neighbour message without a readable NDA_DST is not listed.
            bool any = false;
            Attributes(m, sizeof(ndmsg), [&](const rtattr& a) {
                nda_cacheinfo times = {};
                switch (a.rta_type) {
                case NDA_DST: any = ReadAttribute(a, entry.address) || any; break;
                case NDA_FLAGS_EXT: ReadAttribute(a, entry.extFlags); break;
                case NDA_CACHEINFO:
                    if (ReadAttribute(a, times))
                        entry.updatedAgo = times.ndm_updated;
                    break;
                default: break;
                }
            });
            if (any)
                neighbours.push_back(entry);
        }));
}

// Collects every IPv4 gateway from two sources: routes, both a plain RTA_GATEWAY and each
// multipath hop's, and nexthop objects. A failed route dump empties the list and fails. A nexthop
// dump the kernel does not support adds nothing and still succeeds.
bool RouteNetlink::Gateways(std::vector<uint32_t>& gateways) {
    std::vector<uint32_t> routes;
    const int routed = Dump(
        RTM_GETROUTE, AF_INET, sizeof(rtmsg), [&] { routes.clear(); },
        [&](const nlmsghdr& m) {
            const auto* info = FamilyHeader<rtmsg>(m);
            if (!info || info->rtm_family != AF_INET)
                return;
            Attributes(m, sizeof(rtmsg), [&](const rtattr& a) {
                uint32_t gateway = 0;
                if (a.rta_type == RTA_GATEWAY && ReadAttribute(a, gateway))
                    routes.push_back(gateway);
                if (a.rta_type != RTA_MULTIPATH)
                    return;
                // Each hop: its header, then attributes of its own, within what the route gave.
                const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(&a));
                int left = static_cast<int>(RTA_PAYLOAD(&a));
                // A hop is read only while its header fits and its stated length lies between the
                // header's size and what is left. With 40 bytes left, a hop of 16 steps on with 24
                // left.
                while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                       hop->rtnh_len <= left) {
                    // The hop's own attributes begin after its header and span rtnh_len minus that
                    // header.
                    Nested(RTNH_DATA(hop), hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0)), [&](const rtattr& inner) {
                        if (inner.rta_type == RTA_GATEWAY && ReadAttribute(inner, gateway))
                            routes.push_back(gateway);
                    });
                    left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                    hop = RTNH_NEXT(hop);
                }
            });
        });
    if (routed != 0) {
        gateways.clear();
        return Done(routed);
    }
    // Nexthop objects carry their gateway themselves. Only a kernel without them may leave them out:
    // any other failure leaves the list unknown.
    std::vector<uint32_t> objects;
    const int listed = Dump(
        RTM_GETNEXTHOP, AF_INET, sizeof(nhmsg), [&] { objects.clear(); },
        [&](const nlmsghdr& m) {
            const auto* info = FamilyHeader<nhmsg>(m);
            if (!info || info->nh_family != AF_INET)
                return;
            Attributes(m, sizeof(nhmsg), [&](const rtattr& a) {
                uint32_t gateway = 0;
                // Only a payload of exactly four bytes is read as an IPv4 gateway; any other size
                // is passed over.
                if (a.rta_type == NHA_GATEWAY && RTA_PAYLOAD(&a) == sizeof gateway && ReadAttribute(a, gateway))
                    objects.push_back(gateway);
            });
        });
    if (listed != 0 && !NetlinkSocket::Unsupported(listed)) {
        gateways.clear();
        return Done(listed);
    }
    // Route gateways come first, then nexthop gateways; duplicates are kept.
    gateways = std::move(routes);
    gateways.insert(gateways.end(), objects.begin(), objects.end());
    return Done(0);
}

// Creates the address exclusively, or replaces it when put.replace is set. The kernel's echo,
// parsed like a dump entry, tells the caller the creation stamp and lifetime of what the put
// reached.
int RouteNetlink::PutAddress(const Put& put, std::optional<Address>& echoed) {
    // Cleared first, so a failure, or a reply without an echo, leaves it empty.
    echoed.reset();
    ifaddrmsg family = {};
    family.ifa_family = AF_INET;
    family.ifa_prefixlen = static_cast<unsigned char>(put.prefix);
    family.ifa_scope = RT_SCOPE_UNIVERSE;
    family.ifa_index = static_cast<unsigned>(put.index);
    // The echo names what the put reached within the same exchange, before any later change.
    NetlinkMessage request(RTM_NEWADDR, NLM_F_ECHO | (put.replace ? NLM_F_REPLACE : NLM_F_CREATE | NLM_F_EXCL), &family,
                           sizeof family);
    request.Add(IFA_LOCAL, put.address);
    request.Add(IFA_ADDRESS, put.address);
    request.Add(IFA_BROADCAST, put.broadcast);
    ifa_cacheinfo times = {};
    // Preferred and valid lifetimes are both put.lifetime, so the address expires by itself unless
    // it is put again.
    times.ifa_prefered = put.lifetime;
    times.ifa_valid = put.lifetime;
    request.Add(IFA_CACHEINFO, times);
    request.Add(IFA_FLAGS, put.flags);
    request.Add(IFA_PROTO, put.protocol);
    if (!AddLabel(request, put.label))
        return -EINVAL;
    // An attribute that did not fit makes the message incomplete; it is not sent.
    if (!request.Whole())
        return -EMSGSIZE;
    return Change(request.header(), [&](const nlmsghdr& m) {
        Address entry{};
        if (m.nlmsg_type == RTM_NEWADDR && ParseAddress(m, entry))
            echoed = entry;
    });
}

int RouteNetlink::DeleteAddress(int index, uint32_t address, int prefix, const std::string& label) {
    ifaddrmsg family = {};
    family.ifa_family = AF_INET;
    family.ifa_prefixlen = static_cast<unsigned char>(prefix);
    family.ifa_index = static_cast<unsigned>(index);
    NetlinkMessage request(RTM_DELADDR, 0, &family, sizeof family);
    // IFA_LOCAL alone is a wildcard to the kernel: the first address of that value, any prefix.
    request.Add(IFA_LOCAL, address);
    // IFA_ADDRESS, the prefix and the label give the kernel more to match than the value alone.
    request.Add(IFA_ADDRESS, address);
    if (!AddLabel(request, label))
        return -EINVAL;
    return request.Whole() ? Change(request.header()) : -EMSGSIZE;
}

// Names the entry only by interface and destination; the kernel's acknowledgement or refusal is
// returned as it is.
int RouteNetlink::DeleteNeighbour(int index, uint32_t address) {
    ndmsg family = {};
    family.ndm_family = AF_INET;
    family.ndm_ifindex = index;
    NetlinkMessage request(RTM_DELNEIGH, 0, &family, sizeof family);
    request.Add(NDA_DST, address);
    return request.Whole() ? Change(request.header()) : -EMSGSIZE;
}

}  // namespace netadmin
