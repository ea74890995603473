#include "platform/netadmin/route_netlink.h"

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/iphelper/iphelper.h"

namespace netadmin {
namespace {

constexpr std::size_t kReceiveSize = 64 * 1024;

// A request under construction: the header, the family header, then attributes.
class Message final {
public:
    Message(uint16_t type, uint16_t flags, const void* family, std::size_t familySize) {
        std::memset(bytes_, 0, sizeof bytes_);
        header().nlmsg_type = type;
        header().nlmsg_flags = flags;
        header().nlmsg_len = NLMSG_LENGTH(familySize);
        std::memcpy(NLMSG_DATA(&header()), family, familySize);
    }
    void Add(uint16_t type, const void* data, std::size_t size) {
        const std::size_t at = NLMSG_ALIGN(header().nlmsg_len);
        rtattr* attribute = reinterpret_cast<rtattr*>(bytes_ + at);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        header().nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attribute->rta_len));
    }
    template <typename T>
    void Add(uint16_t type, const T& value) {
        Add(type, &value, sizeof value);
    }
    nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_); }

private:
    alignas(nlmsghdr) unsigned char bytes_[256];
};

// Calls `each` with every attribute of a message whose family header is `headerSize` long.
template <typename Each>
void Attributes(const nlmsghdr& message, std::size_t headerSize, Each each) {
    const std::size_t offset = NLMSG_SPACE(headerSize);
    if (message.nlmsg_len < offset)
        return;
    const rtattr* attribute =
        reinterpret_cast<const rtattr*>(reinterpret_cast<const unsigned char*>(&message) + offset);
    unsigned length = message.nlmsg_len - static_cast<unsigned>(offset);
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length))
        each(*attribute);
}

template <typename T>
bool Read(const rtattr& attribute, T& value) {
    if (RTA_PAYLOAD(&attribute) < sizeof value)
        return false;
    std::memcpy(&value, RTA_DATA(&attribute), sizeof value);
    return true;
}

}  // namespace

RouteNetlink::RouteNetlink() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0)
        return;
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    const int strict = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &strict, sizeof strict);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RouteNetlink::~RouteNetlink() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RouteNetlink::Receive(std::vector<unsigned char>& buffer, std::size_t& length) {
    buffer.resize(kReceiveSize);
    for (;;) {
        sockaddr_nl from = {};
        iovec part{buffer.data(), buffer.size()};
        msghdr message = {};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd_, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || (message.msg_flags & MSG_TRUNC))
            return false;
        // Only the kernel's answers count.
        if (from.nl_pid != 0)
            continue;
        length = static_cast<std::size_t>(got);
        return true;
    }
}

bool RouteNetlink::Dump(uint16_t type, unsigned char family, std::size_t headerSize,
                        const std::function<void(const nlmsghdr&)>& each) {
    if (fd_ < 0)
        return false;
    // Every family header begins with its family byte.
    unsigned char familyHeader[sizeof(ifinfomsg)] = {};
    familyHeader[0] = family;
    Message request(type, NLM_F_REQUEST | NLM_F_DUMP, familyHeader, headerSize);
    request.header().nlmsg_seq = ++sequence_;
    if (::send(fd_, &request.header(), request.header().nlmsg_len, 0) < 0)
        return false;
    std::vector<unsigned char> buffer;
    for (;;) {
        std::size_t length = 0;
        if (!Receive(buffer, length))
            return false;
        unsigned left = static_cast<unsigned>(length);
        for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(m, left);
             m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != sequence_)
                continue;
            if (m->nlmsg_type == NLMSG_DONE)
                return true;
            if (m->nlmsg_type == NLMSG_ERROR)
                return false;
            if (m->nlmsg_type == type - 2)  // each RTM_GETx is answered with RTM_NEWx
                each(*m);
        }
    }
}

int RouteNetlink::Change(nlmsghdr& request) {
    if (fd_ < 0)
        return -ENOTCONN;
    request.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    request.nlmsg_seq = ++sequence_;
    if (::send(fd_, &request, request.nlmsg_len, 0) < 0)
        return -errno;
    std::vector<unsigned char> buffer;
    for (;;) {
        std::size_t length = 0;
        if (!Receive(buffer, length))
            return -EIO;
        unsigned left = static_cast<unsigned>(length);
        for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(m, left);
             m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != sequence_ || m->nlmsg_type != NLMSG_ERROR)
                continue;
            if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return -EIO;
            return static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
        }
    }
}

bool RouteNetlink::Links(std::vector<Link>& links) {
    links.clear();
    return Dump(RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), [&](const nlmsghdr& m) {
        if (m.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&m));
        links.push_back({info->ifi_index, info->ifi_flags});
    });
}

bool RouteNetlink::Addresses(std::vector<Address>& addresses) {
    addresses.clear();
    return Dump(RTM_GETADDR, AF_INET, sizeof(ifaddrmsg), [&](const nlmsghdr& m) {
        if (m.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&m));
        if (info->ifa_family != AF_INET)
            return;
        Address entry{static_cast<int>(info->ifa_index), 0, info->ifa_prefixlen, 0, kForever, 0};
        bool local = false;
        bool any = false;
        Attributes(m, sizeof(ifaddrmsg), [&](const rtattr& a) {
            uint32_t value = 0;
            ifa_cacheinfo times = {};
            switch (a.rta_type) {
            case IFA_LOCAL:
                local = Read(a, entry.address);
                any = any || local;
                break;
            case IFA_ADDRESS:
                if (!local && Read(a, value)) {
                    entry.address = value;
                    any = true;
                }
                break;
            case IFA_PROTO: Read(a, entry.protocol); break;
            case IFA_CACHEINFO:
                if (Read(a, times)) {
                    entry.valid = times.ifa_valid;
                    entry.created = times.cstamp;
                }
                break;
            default: break;
            }
        });
        if (any)
            addresses.push_back(entry);
    });
}

bool RouteNetlink::Neighbours(std::vector<Neighbour>& neighbours) {
    neighbours.clear();
    return Dump(RTM_GETNEIGH, AF_INET, sizeof(ndmsg), [&](const nlmsghdr& m) {
        if (m.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
            return;
        const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(&m));
        if (info->ndm_family != AF_INET)
            return;
        Neighbour entry{info->ndm_ifindex, 0, info->ndm_state, info->ndm_flags, 0, kForever};
        bool any = false;
        Attributes(m, sizeof(ndmsg), [&](const rtattr& a) {
            nda_cacheinfo times = {};
            switch (a.rta_type) {
            case NDA_DST: any = Read(a, entry.address) || any; break;
            case NDA_FLAGS_EXT: Read(a, entry.extFlags); break;
            case NDA_CACHEINFO:
                if (Read(a, times))
                    entry.updatedAgo = times.ndm_updated;
                break;
            default: break;
            }
        });
        if (any)
            neighbours.push_back(entry);
    });
}

bool RouteNetlink::Gateways(std::vector<uint32_t>& gateways) {
    gateways.clear();
    const bool routes = Dump(RTM_GETROUTE, AF_INET, sizeof(rtmsg), [&](const nlmsghdr& m) {
        Attributes(m, sizeof(rtmsg), [&](const rtattr& a) {
            uint32_t gateway = 0;
            if (a.rta_type == RTA_GATEWAY && Read(a, gateway))
                gateways.push_back(gateway);
            if (a.rta_type != RTA_MULTIPATH)
                return;
            const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(&a));
            int left = static_cast<int>(RTA_PAYLOAD(&a));
            while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                   hop->rtnh_len <= left) {
                const rtattr* inner = RTNH_DATA(hop);
                unsigned innerLeft = hop->rtnh_len - RTNH_LENGTH(0);
                for (; RTA_OK(inner, innerLeft); inner = RTA_NEXT(inner, innerLeft))
                    if (inner->rta_type == RTA_GATEWAY && Read(*inner, gateway))
                        gateways.push_back(gateway);
                left -= RTNH_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
        });
    });
    if (!routes)
        return false;
    // Nexthop objects carry their gateway themselves; a kernel without them answers an error.
    Dump(RTM_GETNEXTHOP, AF_INET, sizeof(nhmsg), [&](const nlmsghdr& m) {
        Attributes(m, sizeof(nhmsg), [&](const rtattr& a) {
            uint32_t gateway = 0;
            if (a.rta_type == NHA_GATEWAY && RTA_PAYLOAD(&a) == sizeof gateway && Read(a, gateway))
                gateways.push_back(gateway);
        });
    });
    return true;
}

int RouteNetlink::PutAddress(const Put& put) {
    ifaddrmsg family = {};
    family.ifa_family = AF_INET;
    family.ifa_prefixlen = static_cast<unsigned char>(put.prefix);
    family.ifa_scope = RT_SCOPE_UNIVERSE;
    family.ifa_index = static_cast<unsigned>(put.index);
    Message request(RTM_NEWADDR, put.replace ? NLM_F_REPLACE : NLM_F_CREATE | NLM_F_EXCL, &family, sizeof family);
    request.Add(IFA_LOCAL, put.address);
    request.Add(IFA_ADDRESS, put.address);
    request.Add(IFA_BROADCAST, put.broadcast);
    ifa_cacheinfo times = {};
    times.ifa_prefered = put.lifetime;
    times.ifa_valid = put.lifetime;
    request.Add(IFA_CACHEINFO, times);
    request.Add(IFA_FLAGS, put.flags);
    request.Add(IFA_PROTO, put.protocol);
    return Change(request.header());
}

int RouteNetlink::DeleteAddress(int index, uint32_t address, int prefix) {
    ifaddrmsg family = {};
    family.ifa_family = AF_INET;
    family.ifa_prefixlen = static_cast<unsigned char>(prefix);
    family.ifa_index = static_cast<unsigned>(index);
    Message request(RTM_DELADDR, 0, &family, sizeof family);
    request.Add(IFA_LOCAL, address);
    return Change(request.header());
}

int RouteNetlink::DeleteNeighbour(int index, uint32_t address) {
    ndmsg family = {};
    family.ndm_family = AF_INET;
    family.ndm_ifindex = index;
    Message request(RTM_DELNEIGH, 0, &family, sizeof family);
    request.Add(NDA_DST, address);
    return Change(request.header());
}

uint32_t AnswerOfErrno(int error) {
    switch (error < 0 ? -error : error) {
    case 0: return NO_ERROR;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_OBJECT_ALREADY_EXISTS;
    case EINVAL:
    case ERANGE:
    case EAFNOSUPPORT: return ERROR_INVALID_PARAMETER;
    case ENOENT:
    case ESRCH:
    case ENODEV:
    case EADDRNOTAVAIL: return ERROR_NOT_FOUND;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace netadmin
