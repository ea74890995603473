// quillbeam-netadmin's own rtnetlink: against the real kernel in a namespace of the test's own, and
// against a stand-in kernel socket for the replies a real kernel will not give. Then the helper's
// start-up and what it makes of the kernel's answers, with the real executable.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/netlink_message.h"
#include "platform/netadmin/request.h"
#include "platform/netadmin/route_netlink.h"
#include "tests/netns/netns.h"
#include "tests/platform/raw_helper.h"
#include "tests/platform/scripted_kernel.h"
#include "tests/support/capabilities.h"

namespace {

using namespace std::chrono_literals;
using netadmin::NetlinkMessage;
using netadmin::RouteNetlink;

uint32_t Ip(const char* text) { return inet_addr(text); }

const uint32_t kMask24 = Ip("255.255.255.0");
// The address protocol every helper of every version marks its addresses with.
constexpr uint8_t kHelperMark = 0x51;
// A sequence number the reader never uses: messages of it are skipped, their bytes stay in its buffer.
constexpr uint32_t kOtherSequence = 9999;

// ---- Messages as the kernel lays them out ----

ndmsg NeighbourFamily(int index, uint16_t state = NUD_STALE, uint8_t flags = 0) {
    ndmsg family = {};
    family.ndm_family = AF_INET;
    family.ndm_ifindex = index;
    family.ndm_state = state;
    family.ndm_flags = flags;
    return family;
}

std::vector<uint8_t> NeighbourMessage(uint32_t sequence, uint32_t address, uint16_t flags = NLM_F_MULTI) {
    return KernelMessage(RTM_NEWNEIGH, sequence, flags).Family(NeighbourFamily(2)).Attribute(NDA_DST, address).Bytes();
}

std::vector<uint8_t> RouteMessage(uint32_t sequence, uint32_t gateway) {
    rtmsg family = {};
    family.rtm_family = AF_INET;
    family.rtm_table = RT_TABLE_MAIN;
    family.rtm_type = RTN_UNICAST;
    return KernelMessage(RTM_NEWROUTE, sequence, NLM_F_MULTI).Family(family).Attribute(RTA_GATEWAY, gateway).Bytes();
}

std::vector<uint8_t> NexthopMessage(uint32_t sequence, uint32_t id, uint32_t gateway) {
    nhmsg family = {};
    family.nh_family = AF_INET;
    return KernelMessage(RTM_NEWNEXTHOP, sequence, NLM_F_MULTI)
        .Family(family)
        .Attribute(NHA_ID, id)
        .Attribute(NHA_GATEWAY, gateway)
        .Bytes();
}

// A message of another request, whose body holds `hidden` at `offset` from the message's start:
// the reader skips it, but its bytes stay in the reader's buffer.
std::vector<uint8_t> Hiding(std::size_t offset, const std::vector<uint8_t>& hidden) {
    std::vector<uint8_t> bytes(NLMSG_ALIGN(offset + hidden.size()), 0);
    nlmsghdr header = {};
    header.nlmsg_len = static_cast<uint32_t>(bytes.size());
    header.nlmsg_type = RTM_NEWNEIGH;
    header.nlmsg_flags = NLM_F_MULTI;
    header.nlmsg_seq = kOtherSequence;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::copy(hidden.begin(), hidden.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
}

// A reader of the stand-in kernel's replies, queued in order.
RouteNetlink Scripted(ScriptedKernel& kernel, std::initializer_list<std::vector<uint8_t>> datagrams) {
    for (const auto& datagram : datagrams)
        EXPECT_TRUE(kernel.Queue(datagram));
    kernel.End();
    return RouteNetlink(kernel.Take());
}

std::vector<uint32_t> AddressesOf(const std::vector<RouteNetlink::Neighbour>& neighbours) {
    std::vector<uint32_t> addresses;
    for (const auto& n : neighbours)
        addresses.push_back(n.address);
    return addresses;
}

// ---- The stand-in kernel ----

// A last message whose aligned length is more than what is left ends the walk; read as unsigned,
// the count wraps and the walk reads on past the datagram, into what an earlier one left.
TEST(RouteNetlinkReplies, AnUnalignedLastMessageEndsTheWalk) {
    const auto real = NeighbourMessage(1, Ip("192.168.77.10"));
    // 17 bytes: a header and one byte, the last thing in its datagram.
    const auto unaligned = KernelMessage(0x99, 1).Bytes();
    std::vector<uint8_t> odd = unaligned;
    odd.push_back(0);
    const uint32_t length = 17;
    std::memcpy(odd.data(), &length, sizeof length);
    const std::size_t phantomAt = real.size() + NLMSG_ALIGN(odd.size());
    {
        ScriptedKernel kernel;
        RouteNetlink route = Scripted(kernel, {Hiding(phantomAt, NeighbourMessage(1, Ip("192.168.77.66"))),
                                               Datagram({real, odd}), DoneMessage(1)});
        std::vector<RouteNetlink::Neighbour> neighbours;
        ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
        EXPECT_EQ(AddressesOf(neighbours), std::vector<uint32_t>{Ip("192.168.77.10")});
    }
    {
        // A change's acknowledgement: only the kernel's own counts, not one read past the datagram.
        ScriptedKernel kernel;
        RouteNetlink route = Scripted(kernel, {Hiding(phantomAt, ErrorMessage(1, 0)),
                                               Datagram({NeighbourMessage(kOtherSequence, 0), odd}),
                                               ErrorMessage(1, -EPERM)});
        EXPECT_EQ(route.DeleteNeighbour(2, Ip("192.168.77.10")), -EPERM);
    }
}

// The same for the attributes of a message: a last one of 5 bytes ends them.
TEST(RouteNetlinkReplies, AnUnalignedLastAttributeEndsTheMessagesAttributes) {
    KernelMessage neighbour(RTM_NEWNEIGH, 1, NLM_F_MULTI);
    neighbour.Family(NeighbourFamily(2)).Attribute(NDA_DST, Ip("192.168.77.10"));
    std::vector<uint8_t> message = neighbour.Bytes();
    // An attribute of one byte, unpadded, and the message's length saying so.
    const rtattr odd{static_cast<unsigned short>(RTA_LENGTH(1)), NDA_PROBES};
    message.insert(message.end(), reinterpret_cast<const uint8_t*>(&odd),
                   reinterpret_cast<const uint8_t*>(&odd) + sizeof odd);
    message.push_back(7);
    const auto length = static_cast<uint32_t>(message.size());
    std::memcpy(message.data(), &length, sizeof length);
    const auto done = DoneMessage(1);
    std::vector<uint8_t> datagram = message;
    datagram.resize(NLMSG_ALIGN(datagram.size()));
    datagram.insert(datagram.end(), done.begin(), done.end());
    // Read on past the odd one, the attributes would run over the end and on into these.
    KernelMessage phantom(0, 0);
    phantom.Attribute(NDA_DST, Ip("192.168.77.66")).Attribute(NDA_FLAGS_EXT, uint32_t{NTF_EXT_MANAGED});
    const std::vector<uint8_t> phantomBytes = phantom.Bytes();
    const std::vector<uint8_t> phantoms(phantomBytes.begin() + sizeof(nlmsghdr), phantomBytes.end());
    const std::size_t phantomAt = NLMSG_ALIGN(message.size()) + done.size();

    ScriptedKernel kernel;
    RouteNetlink route = Scripted(kernel, {Hiding(phantomAt, phantoms), datagram});
    std::vector<RouteNetlink::Neighbour> neighbours;
    ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
    ASSERT_EQ(neighbours.size(), 1u);
    EXPECT_EQ(neighbours[0].address, Ip("192.168.77.10"));
    EXPECT_EQ(neighbours[0].extFlags, 0u);
}

// And for the attributes of a multipath route's hop.
TEST(RouteNetlinkReplies, AnUnalignedLastAttributeOfAMultipathHopEndsTheHop) {
    std::vector<uint8_t> hop(sizeof(rtnexthop));
    rtnexthop header = {};
    header.rtnh_ifindex = 2;
    const auto append = [&](const auto& value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        hop.insert(hop.end(), p, p + sizeof value);
    };
    append(rtattr{static_cast<unsigned short>(RTA_LENGTH(4)), RTA_GATEWAY});
    append(Ip("192.168.77.14"));
    append(rtattr{static_cast<unsigned short>(RTA_LENGTH(1)), RTA_PRIORITY});
    hop.push_back(1);
    header.rtnh_len = static_cast<unsigned short>(hop.size());
    std::memcpy(hop.data(), &header, sizeof header);

    rtmsg family = {};
    family.rtm_family = AF_INET;
    family.rtm_table = RT_TABLE_MAIN;
    std::vector<uint8_t> route =
        KernelMessage(RTM_NEWROUTE, 1, NLM_F_MULTI).Family(family).Attribute(RTA_MULTIPATH, hop.data(), hop.size()).Bytes();
    const auto length = static_cast<uint32_t>(NLMSG_SPACE(sizeof family) + RTA_LENGTH(hop.size()));
    std::memcpy(route.data(), &length, sizeof length);
    const auto done = DoneMessage(1);
    std::vector<uint8_t> phantom(sizeof(rtattr));
    const rtattr gatewayHeader{static_cast<unsigned short>(RTA_LENGTH(4)), RTA_GATEWAY};
    std::memcpy(phantom.data(), &gatewayHeader, sizeof gatewayHeader);
    const uint32_t phantomGateway = Ip("192.168.77.66");
    phantom.insert(phantom.end(), reinterpret_cast<const uint8_t*>(&phantomGateway),
                   reinterpret_cast<const uint8_t*>(&phantomGateway) + 4);

    ScriptedKernel kernel;
    RouteNetlink reader = Scripted(
        kernel, {Hiding(route.size() + done.size(), phantom), Datagram({route, done}), DoneMessage(2)});
    std::vector<uint32_t> gateways;
    ASSERT_TRUE(reader.Gateways(gateways)) << reader.LastError();
    EXPECT_EQ(gateways, std::vector<uint32_t>{Ip("192.168.77.14")});
}

// Messages too short for their family header hold no entry; the rest of the dump still counts.
TEST(RouteNetlinkReplies, AMessageTooShortForItsFamilyHeaderIsNoEntry) {
    struct Row {
        const char* what;
        std::vector<uint8_t> message;
    };
    const Row rows[] = {
        {"neighbour of 20 bytes", KernelMessage(RTM_NEWNEIGH, 1, NLM_F_MULTI).Family(uint32_t{2}).Bytes()},
        {"route of 16 bytes", KernelMessage(RTM_NEWROUTE, 1, NLM_F_MULTI).Bytes()},
        {"link of 24 bytes", KernelMessage(RTM_NEWLINK, 1, NLM_F_MULTI).Family(uint64_t{0x0000000100000002}).Bytes()},
        {"address of 20 bytes", KernelMessage(RTM_NEWADDR, 1, NLM_F_MULTI).Family(uint32_t{0x18000202}).Bytes()},
    };
    for (const Row& row : rows) {
        ScriptedKernel kernel;
        RouteNetlink route = Scripted(kernel, {Datagram({row.message, DoneMessage(1)}), DoneMessage(2)});
        std::vector<RouteNetlink::Link> links;
        std::vector<RouteNetlink::Address> addresses;
        std::vector<RouteNetlink::Neighbour> neighbours;
        std::vector<uint32_t> gateways;
        const uint16_t type = reinterpret_cast<const nlmsghdr*>(row.message.data())->nlmsg_type;
        bool read = false;
        std::size_t entries = 0;
        if (type == RTM_NEWLINK) {
            read = route.Links(links);
            entries = links.size();
        } else if (type == RTM_NEWADDR) {
            read = route.Addresses(addresses);
            entries = addresses.size();
        } else if (type == RTM_NEWNEIGH) {
            read = route.Neighbours(neighbours);
            entries = neighbours.size();
        } else {
            read = route.Gateways(gateways);
            entries = gateways.size();
        }
        EXPECT_TRUE(read) << row.what << ": " << route.LastError();
        EXPECT_EQ(entries, 0u) << row.what;
    }
}

// A dump the kernel marks interrupted may hold half of two tables: it is read again, and when
// every try is interrupted, the read fails and leaves nothing.
TEST(RouteNetlinkReplies, AnInterruptedDumpIsReadAgainOrRefused) {
    const uint16_t interrupted = NLM_F_MULTI | NLM_F_DUMP_INTR;
    const auto marked = [&](uint32_t sequence, const char* address) {
        return Datagram({NeighbourMessage(sequence, Ip(address), interrupted),
                         KernelMessage(NLMSG_DONE, sequence, interrupted).Family(0).Bytes()});
    };
    {
        ScriptedKernel kernel;
        RouteNetlink route =
            Scripted(kernel, {marked(1, "192.168.77.10"), Datagram({NeighbourMessage(2, Ip("192.168.77.11")),
                                                                    DoneMessage(2)})});
        std::vector<RouteNetlink::Neighbour> neighbours;
        ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
        EXPECT_EQ(AddressesOf(neighbours), std::vector<uint32_t>{Ip("192.168.77.11")});
        EXPECT_EQ(kernel.Requests().size(), 2u) << "read once more";
    }
    {
        // Only the last message says so: what came before it is no more to be trusted.
        ScriptedKernel kernel;
        RouteNetlink route = Scripted(
            kernel, {Datagram({NeighbourMessage(1, Ip("192.168.77.10")),
                               KernelMessage(NLMSG_DONE, 1, interrupted).Family(0).Bytes()}),
                     Datagram({NeighbourMessage(2, Ip("192.168.77.12")), DoneMessage(2)})});
        std::vector<RouteNetlink::Neighbour> neighbours;
        ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
        EXPECT_EQ(AddressesOf(neighbours), std::vector<uint32_t>{Ip("192.168.77.12")});
    }
    {
        ScriptedKernel kernel;
        for (uint32_t sequence = 1; sequence <= 10; ++sequence)
            ASSERT_TRUE(kernel.Queue(marked(sequence, "192.168.77.10")));
        kernel.End();
        RouteNetlink route(kernel.Take());
        std::vector<RouteNetlink::Neighbour> neighbours;
        EXPECT_FALSE(route.Neighbours(neighbours));
        EXPECT_EQ(route.LastError(), -EINTR);
        EXPECT_TRUE(neighbours.empty());
        const std::size_t asked = kernel.Requests().size();
        EXPECT_GE(asked, 2u);
        EXPECT_LE(asked, 5u) << "a bounded number of tries";
    }
}

// The gateway rule rests on the list of nexthop objects: only a kernel that has none ("not
// supported") may leave them out; any other failure fails the read, with the kernel's errno.
TEST(RouteNetlinkReplies, GatewaysFailWhenTheNexthopDumpFailsForAnyReasonButNotSupported) {
    const uint32_t gateway = Ip("192.168.77.12");
    const uint32_t object = Ip("192.168.77.16");
    struct Row {
        const char* what;
        std::vector<uint8_t> answer;  // to the nexthop dump, sequence 2
        int error;                    // LastError(); 0: read, with the routes' gateway
    };
    const Row rows[] = {
        {"listed", Datagram({NexthopMessage(2, 7, object), DoneMessage(2)}), 0},
        {"not supported", ErrorMessage(2, -EOPNOTSUPP), 0},
        {"invalid, as old kernels answer", ErrorMessage(2, -EINVAL), 0},
        {"no buffer space", ErrorMessage(2, -ENOBUFS), -ENOBUFS},
        {"not permitted", ErrorMessage(2, -EPERM), -EPERM},
        {"done with an error", DoneMessage(2, -EIO), -EIO},
        {"an error of a positive number", ErrorMessage(2, 5), -EBADMSG},
        {"cut off before its end", Datagram({NexthopMessage(2, 7, object)}), -ENODATA},
    };
    for (const Row& row : rows) {
        ScriptedKernel kernel;
        RouteNetlink route = Scripted(kernel, {Datagram({RouteMessage(1, gateway), DoneMessage(1)}), row.answer});
        std::vector<uint32_t> gateways{Ip("9.9.9.9")};
        const bool read = route.Gateways(gateways);
        EXPECT_EQ(read, row.error == 0) << row.what;
        EXPECT_EQ(route.LastError(), row.error) << row.what;
        if (row.error != 0)
            EXPECT_TRUE(gateways.empty()) << row.what;
        else if (std::string(row.what) == "listed")
            EXPECT_EQ(gateways, (std::vector<uint32_t>{gateway, object})) << row.what;
        else
            EXPECT_EQ(gateways, std::vector<uint32_t>{gateway}) << row.what;
    }
}

// A failed receive says why, for a read and for a change alike.
TEST(RouteNetlinkReplies, AFailedReceiveKeepsItsErrno) {
    {
        ScriptedKernel kernel;
        const int reader = kernel.Take();
        const timeval wait{0, 50000};
        ASSERT_EQ(setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
        RouteNetlink route(reader);
        EXPECT_EQ(route.DeleteNeighbour(2, Ip("192.168.77.10")), -EAGAIN);
        EXPECT_EQ(route.DeleteAddress(2, Ip("1.1.2.3"), 24, "qb1000"), -EAGAIN);
        std::vector<RouteNetlink::Link> links;
        EXPECT_FALSE(route.Links(links));
        EXPECT_EQ(route.LastError(), -EAGAIN);
    }
    {
        // An answer that is no answer: no errno at all, or none the kernel gives.
        struct Row {
            const char* what;
            std::vector<uint8_t> answer;
            int change;
        };
        nlmsgerr ack = {};
        const Row rows[] = {
            {"acknowledged", ErrorMessage(1, 0), 0},
            {"refused", ErrorMessage(1, -EEXIST), -EEXIST},
            {"an error message without its errno", KernelMessage(NLMSG_ERROR, 1).Bytes(), -EBADMSG},
            {"a positive errno", ErrorMessage(1, EPERM), -EBADMSG},
            {"no answer before the end", KernelMessage(NLMSG_ERROR, 2).Family(ack).Bytes(), -ENODATA},
        };
        for (const Row& row : rows) {
            ScriptedKernel kernel;
            RouteNetlink route = Scripted(kernel, {row.answer});
            EXPECT_EQ(route.DeleteAddress(2, Ip("1.1.2.3"), 24, "qb1000"), row.change) << row.what;
        }
    }
}

// A datagram longer than any buffer a reader might start with is read whole: the kernel puts a
// message of a link with many virtual functions, or a long dump, in one that long.
TEST(RouteNetlinkReplies, ADatagramLongerThanSixtyFourKibibytesIsReadWhole) {
    std::vector<uint8_t> many;
    std::vector<uint32_t> addresses;
    for (uint32_t i = 0; many.size() <= 80 * 1024; ++i) {
        addresses.push_back(htonl(0x0A000000u + i));
        const auto message = NeighbourMessage(1, addresses.back());
        many.insert(many.end(), message.begin(), message.end());
    }
    ScriptedKernel kernel;
    RouteNetlink route = Scripted(kernel, {many, DoneMessage(1)});
    std::vector<RouteNetlink::Neighbour> neighbours;
    ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
    EXPECT_EQ(AddressesOf(neighbours), addresses);
}

// A hop of a multipath route that says it is longer than what is left of the route's attribute
// ends the hops: read on, its attributes would be the bytes of the next message.
TEST(RouteNetlinkReplies, AMultipathHopLongerThanWhatIsLeftEndsTheHops) {
    const uint32_t gateway = Ip("192.168.77.14");
    const uint32_t phantom = Ip("192.168.77.66");
    const auto attribute = [](uint16_t type, uint32_t value) {
        std::vector<uint8_t> bytes(RTA_LENGTH(sizeof value));
        const rtattr header{static_cast<unsigned short>(bytes.size()), type};
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + sizeof header, &value, sizeof value);
        return bytes;
    };
    const auto hop = [](std::size_t length, const std::vector<uint8_t>& attributes) {
        std::vector<uint8_t> bytes(sizeof(rtnexthop));
        rtnexthop header = {};
        header.rtnh_len = static_cast<unsigned short>(length);
        header.rtnh_ifindex = 2;
        std::memcpy(bytes.data(), &header, sizeof header);
        bytes.insert(bytes.end(), attributes.begin(), attributes.end());
        return bytes;
    };
    // The next message: a header alone of another request (its length read as an attribute of 16
    // bytes), then bytes that read as a gateway attribute and end the datagram's messages.
    KernelMessage next(RTM_NEWNEIGH, kOtherSequence);
    const std::vector<uint8_t> after = Datagram({next.Bytes(), attribute(RTA_GATEWAY, phantom)});
    const std::vector<uint8_t> first = hop(sizeof(rtnexthop) + RTA_LENGTH(4), attribute(RTA_GATEWAY, gateway));
    const std::vector<uint8_t> last = hop(sizeof(rtnexthop) + after.size(), {});
    const std::vector<uint8_t> hops = Datagram({first, last});
    rtmsg family = {};
    family.rtm_family = AF_INET;
    family.rtm_table = RT_TABLE_MAIN;
    const auto route = KernelMessage(RTM_NEWROUTE, 1, NLM_F_MULTI)
                           .Family(family)
                           .Attribute(RTA_MULTIPATH, hops.data(), hops.size())
                           .Bytes();
    ScriptedKernel kernel;
    RouteNetlink reader = Scripted(kernel, {Datagram({route, after}), DoneMessage(1), DoneMessage(2)});
    std::vector<uint32_t> gateways;
    ASSERT_TRUE(reader.Gateways(gateways)) << reader.LastError();
    EXPECT_EQ(gateways, std::vector<uint32_t>{gateway});
}

// An attribute whose payload is shorter than its value is no value: the bytes after it (its
// padding, the next attribute) are no part of it.
TEST(RouteNetlinkReplies, AnAttributeShorterThanItsValueIsLeftOut) {
    const auto shortOf = [](uint16_t type, std::size_t size) {
        return std::pair<uint16_t, std::vector<uint8_t>>{type, std::vector<uint8_t>(size, 0xC0)};
    };
    const auto neighbour = [](std::initializer_list<std::pair<uint16_t, std::vector<uint8_t>>> attributes) {
        KernelMessage message(RTM_NEWNEIGH, 1, NLM_F_MULTI);
        message.Family(NeighbourFamily(2));
        for (const auto& [type, payload] : attributes)
            message.Attribute(type, payload.data(), payload.size());
        return message.Bytes();
    };
    const uint32_t address = Ip("192.168.77.10");
    const std::vector<uint8_t> dst(reinterpret_cast<const uint8_t*>(&address),
                                   reinterpret_cast<const uint8_t*>(&address) + 4);
    nda_cacheinfo times = {};
    times.ndm_updated = 250;
    const std::vector<uint8_t> whole(reinterpret_cast<const uint8_t*>(&times),
                                     reinterpret_cast<const uint8_t*>(&times) + sizeof times);
    struct Row {
        const char* what;
        std::vector<uint8_t> message;
        std::size_t entries;
        uint32_t updatedAgo;
        uint32_t extFlags;
    };
    const Row rows[] = {
        {"whole", neighbour({{NDA_DST, dst}, {NDA_CACHEINFO, whole}}), 1, 250, 0},
        {"an address of two bytes", neighbour({shortOf(NDA_DST, 2)}), 0, 0, 0},
        {"times of twelve bytes", neighbour({{NDA_DST, dst}, shortOf(NDA_CACHEINFO, 12)}), 1, RouteNetlink::kForever, 0},
        {"flags of three bytes", neighbour({{NDA_DST, dst}, shortOf(NDA_FLAGS_EXT, 3)}), 1, RouteNetlink::kForever, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedKernel kernel;
        RouteNetlink route = Scripted(kernel, {Datagram({row.message, DoneMessage(1)})});
        std::vector<RouteNetlink::Neighbour> neighbours;
        ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
        ASSERT_EQ(neighbours.size(), row.entries);
        if (row.entries == 0)
            continue;
        EXPECT_EQ(neighbours[0].address, address);
        EXPECT_EQ(neighbours[0].updatedAgo, row.updatedAgo);
        EXPECT_EQ(neighbours[0].extFlags, row.extFlags);
    }
    // The same for a route's gateway.
    rtmsg family = {};
    family.rtm_family = AF_INET;
    const uint16_t half = 0x4DC0;
    ScriptedKernel kernel;
    RouteNetlink route = Scripted(
        kernel, {Datagram({KernelMessage(RTM_NEWROUTE, 1, NLM_F_MULTI).Family(family).Attribute(RTA_GATEWAY, half).Bytes(),
                           DoneMessage(1)}),
                 DoneMessage(2)});
    std::vector<uint32_t> gateways;
    ASSERT_TRUE(route.Gateways(gateways)) << route.LastError();
    EXPECT_TRUE(gateways.empty());
}

TEST(RouteNetlinkReplies, TheRequestBufferHoldsWhatFitsAndNoMore) {
    ndmsg family = NeighbourFamily(2);
    NetlinkMessage request(RTM_DELNEIGH, 0, &family, sizeof family);
    EXPECT_TRUE(request.Add(NDA_DST, Ip("192.168.77.10")));
    EXPECT_TRUE(request.Whole());
    const std::vector<uint8_t> big(NetlinkMessage::kCapacity, 0xAB);
    EXPECT_FALSE(request.Add(NDA_LLADDR, big.data(), big.size()));
    EXPECT_FALSE(request.Whole());
    EXPECT_LE(request.header().nlmsg_len, NetlinkMessage::kCapacity);

    // Filled a little at a time: the attribute that would cross the end is left out, and the
    // message says it is not whole.
    NetlinkMessage filled(RTM_NEWADDR, 0, &family, sizeof family);
    int added = 0;
    while (filled.Add(IFA_LOCAL, Ip("1.1.2.3")))
        ++added;
    EXPECT_EQ(added, static_cast<int>((NetlinkMessage::kCapacity - NLMSG_SPACE(sizeof family)) / RTA_SPACE(4)));
    EXPECT_FALSE(filled.Whole());
    EXPECT_LE(filled.header().nlmsg_len, NetlinkMessage::kCapacity);

    const std::vector<uint8_t> hugeFamily(NetlinkMessage::kCapacity, 1);
    NetlinkMessage tooBig(RTM_NEWADDR, 0, hugeFamily.data(), hugeFamily.size());
    EXPECT_FALSE(tooBig.Whole());
    EXPECT_LE(tooBig.header().nlmsg_len, NetlinkMessage::kCapacity);
}

// ---- The real kernel ----

class RouteNetlinkInNamespace : public netns::NamespaceTest {
protected:
    void SetUp() override {
        netns::NamespaceTest::SetUp();
        if (IsSkipped())
            return;
        MustShell(kTwoAdaptersOnOneLan);
        netns::Enter in(ns_);
        qa_ = static_cast<int>(if_nametoindex("qa"));
        qb_ = static_cast<int>(if_nametoindex("qb"));
    }
    const RouteNetlink::Neighbour* Find(const std::vector<RouteNetlink::Neighbour>& all, const char* address) const {
        for (const auto& n : all)
            if (n.address == Ip(address) && n.index == qa_)
                return &n;
        return nullptr;
    }

    int qa_ = 0;
    int qb_ = 0;
};

TEST_F(RouteNetlinkInNamespace, ReadsTheNeighboursWithTheirFlagsAndAge) {
    MustShell(
        "ip neigh add 192.168.77.10 lladdr 02:00:00:00:00:10 dev qa nud stale && "
        "ip neigh add 192.168.77.11 lladdr 02:00:00:00:00:11 dev qa nud stale extern_learn && "
        "ip neigh add 192.168.77.12 dev qa managed && "
        "ip neigh add 192.168.77.13 lladdr 02:00:00:00:00:13 dev qa nud permanent");
    netns::Enter in(ns_);
    RouteNetlink route;
    std::vector<RouteNetlink::Neighbour> neighbours;
    ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
    const auto* learned = Find(neighbours, "192.168.77.10");
    const auto* external = Find(neighbours, "192.168.77.11");
    const auto* managed = Find(neighbours, "192.168.77.12");
    const auto* permanent = Find(neighbours, "192.168.77.13");
    ASSERT_TRUE(learned && external && managed && permanent);
    EXPECT_EQ(learned->state, NUD_STALE);
    EXPECT_EQ(learned->flags & NTF_EXT_LEARNED, 0);
    EXPECT_EQ(learned->extFlags, 0u);
    EXPECT_NE(external->flags & NTF_EXT_LEARNED, 0);
    EXPECT_NE(managed->extFlags & NTF_EXT_MANAGED, 0u);
    EXPECT_EQ(permanent->state, NUD_PERMANENT);
    // Just made: updated less than the few seconds this test takes.
    EXPECT_LT(learned->updatedAgo, 1000u);
    const auto bornAt = std::chrono::steady_clock::now();

    // The age grows by hundredths of a second.
    std::vector<RouteNetlink::Neighbour> later;
    const RouteNetlink::Neighbour* again = nullptr;
    while (std::chrono::steady_clock::now() - bornAt < 5s) {
        ASSERT_TRUE(route.Neighbours(later));
        again = Find(later, "192.168.77.10");
        ASSERT_TRUE(again);
        if (again->updatedAgo >= learned->updatedAgo + 30)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(again->updatedAgo, learned->updatedAgo + 30);
    EXPECT_GE(std::chrono::steady_clock::now() - bornAt, 250ms) << "counted in hundredths";
}

// The age is since the kernel last changed the entry, not since it last sent through it: a
// datagram sent to a static entry makes it used now, and changes nothing of it.
TEST_F(RouteNetlinkInNamespace, ANeighboursAgeIsSinceItChangedNotSinceItWasUsed) {
    MustShell("ip neigh add 192.168.77.13 lladdr 02:00:00:00:00:13 dev qa nud permanent");
    netns::Enter in(ns_);
    RouteNetlink route;
    uint32_t before = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::vector<RouteNetlink::Neighbour> neighbours;
        ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
        const auto* entry = Find(neighbours, "192.168.77.13");
        ASSERT_TRUE(entry);
        before = entry->updatedAgo;
        if (before >= 200 || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(before, 200u);

    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    ASSERT_EQ(setsockopt(udp, SOL_SOCKET, SO_BINDTODEVICE, "qa", 3), 0) << std::strerror(errno);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = Ip("192.168.77.13");
    EXPECT_EQ(sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1) << std::strerror(errno);
    close(udp);
    // "used USED/CONFIRMED/UPDATED", in seconds: the kernel took the datagram as a use.
    const std::string shown = Shell("ip -s -4 neigh show 192.168.77.13 dev qa").output;
    int used = -1;
    const auto at = shown.find(" used ");
    ASSERT_NE(at, std::string::npos) << shown;
    ASSERT_EQ(std::sscanf(shown.c_str() + at + 6, "%d/", &used), 1) << shown;
    ASSERT_LE(used, 1) << shown;

    std::vector<RouteNetlink::Neighbour> after;
    ASSERT_TRUE(route.Neighbours(after)) << route.LastError();
    const auto* entry = Find(after, "192.168.77.13");
    ASSERT_TRUE(entry);
    EXPECT_GE(entry->updatedAgo, before);
}

TEST_F(RouteNetlinkInNamespace, GatewaysOfPlainRoutesMultipathHopsAndNexthopObjects) {
    // Without the compatibility copy of a nexthop object's gateway in its routes.
    MustShell(
        "sysctl -qw net.ipv4.nexthop_compat_mode=0 && "
        "ip route add 203.0.113.0/24 via 192.168.77.11 dev qa && "
        "ip route add default via 192.168.77.12 dev qa table 100 && "
        "ip route add 198.51.100.0/24 nexthop via 192.168.77.14 dev qa nexthop via 192.168.77.15 dev qb && "
        "ip nexthop add id 7 via 192.168.77.16 dev qa && ip route add 198.51.101.0/24 nhid 7");
    netns::Enter in(ns_);
    RouteNetlink route;
    std::vector<uint32_t> gateways;
    ASSERT_TRUE(route.Gateways(gateways)) << route.LastError();
    for (const char* gateway : {"192.168.77.11", "192.168.77.12", "192.168.77.14", "192.168.77.15", "192.168.77.16"})
        EXPECT_NE(std::find(gateways.begin(), gateways.end(), Ip(gateway)), gateways.end()) << gateway;
    EXPECT_EQ(std::find(gateways.begin(), gateways.end(), Ip("192.168.77.1")), gateways.end());
}

TEST_F(RouteNetlinkInNamespace, ChangesAnswerZeroOrTheKernelsErrno) {
    netns::Enter in(ns_);
    RouteNetlink route;
    const RouteNetlink::Put put{qa_, Ip("1.1.1.4"), 24, Ip("1.1.1.255"), IFA_F_NOPREFIXROUTE, kHelperMark, 6, false,
                                "qb1000"};
    std::optional<RouteNetlink::Address> made;
    ASSERT_EQ(route.PutAddress(put, made), 0);
    ASSERT_TRUE(made) << "no echo of the add";
    std::optional<RouteNetlink::Address> again;
    EXPECT_EQ(route.PutAddress(put, again), -EEXIST);
    EXPECT_FALSE(again);
    RouteNetlink::Put renewal = put;
    renewal.replace = true;
    renewal.label = "qb1001";
    std::optional<RouteNetlink::Address> renewed;
    EXPECT_EQ(route.PutAddress(renewal, renewed), 0);

    std::vector<RouteNetlink::Address> addresses;
    ASSERT_TRUE(route.Addresses(addresses)) << route.LastError();
    const auto added = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const RouteNetlink::Address& a) { return a.address == Ip("1.1.1.4"); });
    ASSERT_NE(added, addresses.end());
    EXPECT_EQ(added->index, qa_);
    EXPECT_EQ(added->prefix, 24);
    EXPECT_EQ(added->protocol, kHelperMark);
    EXPECT_LE(added->valid, 6u);
    EXPECT_GT(added->created, 0u);
    // A renewal keeps the label it was made with, and both echoes name that very address.
    EXPECT_EQ(added->label, "qb1000");
    for (const auto& echoed : {made, renewed}) {
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->index, qa_);
        EXPECT_EQ(echoed->address, Ip("1.1.1.4"));
        EXPECT_EQ(echoed->prefix, 24);
        EXPECT_EQ(echoed->created, added->created);
        EXPECT_EQ(echoed->label, "qb1000");
    }
    const auto plain = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const RouteNetlink::Address& a) { return a.address == Ip("192.168.77.1"); });
    ASSERT_NE(plain, addresses.end());
    EXPECT_EQ(plain->valid, RouteNetlink::kForever);
    EXPECT_EQ(plain->label, "qa");
    // Labels the kernel would cut short or end early are not sent.
    RouteNetlink::Put longLabel = put;
    longLabel.label = std::string(RouteNetlink::kLabelSize, 'q');
    std::optional<RouteNetlink::Address> none;
    EXPECT_EQ(route.PutAddress(longLabel, none), -EINVAL);
    EXPECT_EQ(route.DeleteAddress(qa_, Ip("1.1.1.4"), 24, std::string("qb1000\0", 7)), -EINVAL);

    std::vector<RouteNetlink::Link> links;
    ASSERT_TRUE(route.Links(links)) << route.LastError();
    const auto qa = std::find_if(links.begin(), links.end(), [&](const RouteNetlink::Link& l) { return l.index == qa_; });
    ASSERT_NE(qa, links.end());
    EXPECT_TRUE(qa->flags & IFF_UP);

    // A delete names the address fully: another label or prefix is another address.
    EXPECT_EQ(route.DeleteAddress(qa_, Ip("1.1.1.4"), 24, "qb1001"), -EADDRNOTAVAIL);
    EXPECT_EQ(route.DeleteAddress(qa_, Ip("1.1.1.4"), 32, "qb1000"), -EADDRNOTAVAIL);
    EXPECT_EQ(route.DeleteAddress(qa_, Ip("1.1.1.4"), 24, "qb1000"), 0);
    EXPECT_EQ(route.DeleteAddress(qa_, Ip("1.1.1.4"), 24, "qb1000"), -EADDRNOTAVAIL);
    EXPECT_EQ(route.DeleteNeighbour(qa_, Ip("192.168.77.99")), -ENOENT);
    EXPECT_EQ(route.DeleteNeighbour(999999, Ip("192.168.77.99")), -ENODEV);
}

// ---- The helper: its start-up and its answers ----

// Starts the helper with `request` as its descriptor 3 and `kept` inherited as it is, after
// `prepare` ran in the child (before the exec). Its stderr goes to `errors`.
pid_t Launch(int request, int kept, int errors, const std::function<bool()>& prepare) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    dup2(request, netadmin::kRequestDescriptor);
    dup2(errors, 2);
    if (kept >= 0)
        fcntl(kept, F_SETFD, 0);
    if (prepare && !prepare())
        _exit(126);
    char program[] = NETADMIN_PROGRAM;
    char* argv[] = {program, nullptr};
    char* env[] = {nullptr};
    execve(program, argv, env);
    _exit(127);
}

// A greeting within ten seconds on the test's end; its answer, or -1 without one.
long Greeting(int socket) {
    pollfd fd{socket, POLLIN, 0};
    if (poll(&fd, 1, 10000) != 1)
        return -1;
    netadmin::Reply hello;
    if (recv(socket, &hello, sizeof hello, 0) != static_cast<ssize_t>(sizeof hello) || hello.kind != netadmin::kHello)
        return -1;
    return hello.answer;
}

int WaitAtMost(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::string Drain(int fd) {
    std::string text;
    char buffer[512];
    pollfd end{fd, POLLIN, 0};
    while (poll(&end, 1, 2000) == 1) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

struct RawHelperReply {
    netadmin::Reply reply;
    int descriptor = -1;
};

// One request of `kind` on the window's end, its reply and the descriptor that came with it.
RawHelperReply AskWithDescriptor(int socket, uint32_t kind) {
    RawHelperReply answer;
    answer.reply.answer = 0xFFFFFFFFu;
    netadmin::Request request;
    request.kind = kind;
    if (send(socket, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return answer;
    if (const auto reply = ReadHelperReply(socket, &answer.descriptor))
        answer.reply = *reply;
    return answer;
}

class NetAdminStart : public RouteNetlinkInNamespace {};

// Where close_range is not there (an older kernel, a filter), every inherited descriptor is still closed.
TEST_F(NetAdminStart, InheritedDescriptorsAreClosedWithoutCloseRange) {
    int pair[2];
    int pipeEnds[2];
    int errors[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
    netns::Enter in(ns_);
    const pid_t pid = Launch(pair[1], pipeEnds[1], errors[1], [] {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    });
    close(pair[1]);
    close(pipeEnds[1]);
    close(errors[1]);
    EXPECT_EQ(Greeting(pair[0]), NO_ERROR) << Drain(errors[0]);
    // With the helper's copy closed too, the pipe has no writer left.
    pollfd end{pipeEnds[0], POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 2000), 1) << "the helper kept the descriptor it inherited";
    close(pair[0]);
    EXPECT_EQ(WaitAtMost(pid, 10s), 0);
    close(pipeEnds[0]);
    close(errors[0]);
}

// Only a packet socket pair keeps each request whole: a stream on descriptor 3 is refused.
TEST_F(NetAdminStart, ARequestSocketOfAnotherTypeIsRefused) {
    netns::Enter in(ns_);
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int pair[2];
        int errors[2];
        ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
        const pid_t pid = Launch(pair[1], -1, errors[1], nullptr);
        close(pair[1]);
        close(errors[1]);
        const int status = WaitAtMost(pid, 10s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << type << ": " << status;
        EXPECT_NE(Drain(errors[0]).find("only quillbeam starts this program"), std::string::npos) << type;
        char byte;
        EXPECT_LE(recv(pair[0], &byte, 1, MSG_DONTWAIT), 0) << type << ": it greeted";
        close(pair[0]);
        close(errors[0]);
    }
}

// The terminal's hangup is the window's: the helper serves on.
TEST_F(NetAdminStart, AHangupLeavesItServing) {
    netns::Enter in(ns_);
    RawHelper helper(NETADMIN_PROGRAM);
    const auto hello = helper.Read();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->answer, NO_ERROR) << hello->text;
    ASSERT_EQ(kill(helper.Pid(), SIGHUP), 0);
    const auto reply = helper.Ask(77, static_cast<uint32_t>(qa_), 0, 0);
    ASSERT_TRUE(reply) << "it ended on SIGHUP";
    EXPECT_EQ(reply->answer, ERROR_INVALID_PARAMETER) << reply->text;
    EXPECT_EQ(helper.WaitAtMost(0ms), -1) << "it ended";
}

// Started by root, whose exec leaves a program dumpable: another root process without
// CAP_SYS_PTRACE still may not attach to it, nor read its memory.
TEST_F(NetAdminStart, AProcessWithoutPtraceRightsCannotAttachToIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to start the helper as root";
    netns::Enter in(ns_);
    RawHelper helper(NETADMIN_PROGRAM);
    const auto hello = helper.Read();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->answer, NO_ERROR) << hello->text;
    long attached = 0;
    int error = 0;
    // The tracer is this thread alone; it ends with the thread, which detaches whatever it held.
    RunWithoutCapabilities({CAP_SYS_PTRACE}, [&] {
        attached = ptrace(PTRACE_SEIZE, helper.Pid(), nullptr, nullptr);
        error = errno;
    });
    EXPECT_EQ(attached, -1) << "attached to the helper";
    EXPECT_EQ(error, EPERM) << std::strerror(error);
    const auto reply = helper.Ask(77, 0, 0, 0);
    EXPECT_TRUE(reply);
}

// The helper's addresses carry the mark that tells every helper they are a helper's.
TEST_F(NetAdminStart, ItsAddressesCarryTheHelpersMark) {
    netns::Enter in(ns_);
    RawHelper helper(NETADMIN_PROGRAM);
    const auto hello = helper.Read();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->answer, NO_ERROR) << hello->text;
    const auto granted = helper.Ask(netadmin::kAddAddress, static_cast<uint32_t>(qa_), Ip("1.1.1.4"), kMask24);
    ASSERT_TRUE(granted);
    ASSERT_EQ(granted->answer, NO_ERROR) << granted->text;
    RouteNetlink route;
    std::vector<RouteNetlink::Address> addresses;
    ASSERT_TRUE(route.Addresses(addresses)) << route.LastError();
    const auto added = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const RouteNetlink::Address& a) { return a.address == Ip("1.1.1.4"); });
    ASSERT_NE(added, addresses.end());
    EXPECT_EQ(added->protocol, kHelperMark);
    EXPECT_EQ(added->index, qa_);
}

// The helper started as root mapped into a user namespace of its own, in the calling thread's
// network namespace or, with `ownNetwork`, in a new one that the user namespace owns.
struct InUserNamespace {
    explicit InUserNamespace(bool ownNetwork) {
        int pair[2];
        int pipe[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(pipe, O_CLOEXEC) != 0)
            return;
        pid = Launch(pair[1], -1, pipe[1], [ownNetwork] {
            if (unshare(CLONE_NEWUSER) != 0)
                return false;
            const auto write = [](const char* file, const char* text) {
                const int fd = open(file, O_WRONLY | O_CLOEXEC);
                const bool written =
                    fd >= 0 && ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
                if (fd >= 0)
                    close(fd);
                return written;
            };
            return write("/proc/self/setgroups", "deny") && write("/proc/self/uid_map", "0 0 1") &&
                   write("/proc/self/gid_map", "0 0 1") && (!ownNetwork || unshare(CLONE_NEWNET) == 0);
        });
        close(pair[1]);
        close(pipe[1]);
        socket = pair[0];
        errors = pipe[0];
    }
    ~InUserNamespace() {
        close(socket);
        if (pid > 0)
            WaitAtMost(pid, 10s);
        close(errors);
    }
    InUserNamespace(const InUserNamespace&) = delete;
    InUserNamespace& operator=(const InUserNamespace&) = delete;

    int socket = -1;
    int errors = -1;
    pid_t pid = -1;
};

// Where the kernel refuses a change the helper asked for, the window hears the refusal and why.
// Root in a user namespace of its own: the helper holds cap_net_admin there and reads as always,
// but the network namespace belongs to the first user namespace, whose kernel refuses its changes.
TEST_F(NetAdminStart, AKernelRefusalOfAChangeIsAnsweredAsARefusal) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to map root into a user namespace";
    MustShell("ip neigh add 192.168.77.10 lladdr 02:00:00:00:00:10 dev qa nud stale");
    netns::Enter in(ns_);
    const InUserNamespace helper(false);
    ASSERT_EQ(Greeting(helper.socket), NO_ERROR) << Drain(helper.errors);

    const auto ask = [&](uint32_t kind, uint32_t address, uint32_t mask) {
        netadmin::Request request;
        request.kind = kind;
        request.index = static_cast<uint32_t>(qa_);
        request.address = address;
        request.mask = mask;
        netadmin::Reply reply;
        if (send(helper.socket, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request) ||
            recv(helper.socket, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply))
            reply.answer = 0xFFFFFFFFu;
        return reply;
    };
    const netadmin::Reply add = ask(netadmin::kAddAddress, Ip("1.1.1.4"), kMask24);
    EXPECT_EQ(add.answer, ERROR_ACCESS_DENIED) << add.text;
    EXPECT_NE(std::string(add.text).find(std::strerror(EPERM)), std::string::npos) << add.text;

    // An entry the helper would clear, once it is older than any rule for fresh entries asks.
    RouteNetlink route;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::vector<RouteNetlink::Neighbour> neighbours;
        ASSERT_TRUE(route.Neighbours(neighbours)) << route.LastError();
        const auto* entry = Find(neighbours, "192.168.77.10");
        ASSERT_TRUE(entry);
        if (entry->updatedAgo >= 150 || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(50ms);
    }
    const netadmin::Reply arp = ask(netadmin::kDeleteArpEntry, Ip("192.168.77.10"), 0);
    EXPECT_EQ(arp.answer, ERROR_ACCESS_DENIED) << arp.text;
    EXPECT_NE(std::string(arp.text).find(std::strerror(EPERM)), std::string::npos) << arp.text;

    std::vector<RouteNetlink::Address> addresses;
    ASSERT_TRUE(route.Addresses(addresses));
    EXPECT_TRUE(std::none_of(addresses.begin(), addresses.end(),
                             [&](const RouteNetlink::Address& a) { return a.address == Ip("1.1.1.4"); }));
    std::vector<RouteNetlink::Neighbour> neighbours;
    ASSERT_TRUE(route.Neighbours(neighbours));
    EXPECT_TRUE(Find(neighbours, "192.168.77.10"));
}

// Root of a user namespace that owns its own network namespace holds cap_net_admin over that
// namespace, marks included, but not the right to pass net.core.rmem_max, which only the first
// user namespace gives: the discovery socket is refused, not handed out small.
TEST_F(NetAdminStart, ADiscoverySocketWithoutItsLargeBufferIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to map root into a user namespace";
    const InUserNamespace helper(true);
    ASSERT_EQ(Greeting(helper.socket), NO_ERROR) << Drain(helper.errors);
    RawHelperReply reply = AskWithDescriptor(helper.socket, netadmin::kOpenDiscoverySocket);
    EXPECT_EQ(reply.reply.answer, ERROR_ACCESS_DENIED) << reply.reply.text;
    EXPECT_NE(std::string(reply.reply.text).find("no larger receive buffer"), std::string::npos) << reply.reply.text;
    EXPECT_EQ(reply.descriptor, -1);
    if (reply.descriptor >= 0)
        close(reply.descriptor);
}

}  // namespace
