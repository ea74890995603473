// quillbeam-netadmin's decisions on kernel answers that a real kernel gives only by chance: stamps
// on both sides of their wrap, a read that fails after the add, an echo that names another address.
// The helper speaks to a stand-in kernel whose replies are queued before each request.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/helper.h"
#include "platform/netadmin/netlink_message.h"
#include "platform/netadmin/request.h"
#include "platform/netadmin/route_netlink.h"
#include "tests/platform/scripted_kernel.h"

namespace {

using netadmin::NetAdminHelper;
using netadmin::RouteNetlink;

uint32_t Ip(const char* text) { return inet_addr(text); }

constexpr int kQa = 2;
constexpr uint8_t kHelperMark = 0x51;
const std::string kOwnLabel = "qb" + std::to_string(getuid());
const std::string kOtherLabel = "qb4242";

struct Held {
    int index;
    uint32_t address;
    int prefix;
    uint8_t protocol;
    uint32_t valid;
    uint32_t created;
    std::string label;
};

Held Ours(uint32_t created) { return {kQa, Ip("1.1.1.4"), 24, kHelperMark, 6, created, kOwnLabel}; }
Held Others(uint32_t created, const char* address = "1.1.1.5") {
    return {kQa, Ip(address), 24, kHelperMark, 6, created, kOtherLabel};
}

std::vector<uint8_t> AddressMessage(uint32_t sequence, const Held& a, uint16_t flags = NLM_F_MULTI) {
    ifaddrmsg family = {};
    family.ifa_family = AF_INET;
    family.ifa_prefixlen = static_cast<unsigned char>(a.prefix);
    family.ifa_index = static_cast<unsigned>(a.index);
    ifa_cacheinfo times = {};
    times.ifa_valid = a.valid;
    times.ifa_prefered = a.valid;
    times.cstamp = a.created;
    return KernelMessage(RTM_NEWADDR, sequence, flags)
        .Family(family)
        .Attribute(IFA_ADDRESS, a.address)
        .Attribute(IFA_LOCAL, a.address)
        .Attribute(IFA_LABEL, a.label.c_str(), a.label.size() + 1)
        .Attribute(IFA_PROTO, a.protocol)
        .Attribute(IFA_CACHEINFO, times)
        .Bytes();
}

// The machine of the search's two adapters on one LAN, qa and qb, beside the loopback; its
// addresses with what else `extra` holds.
std::vector<uint8_t> LinkDump(uint32_t sequence) {
    std::vector<uint8_t> all;
    for (const auto& [index, flags] : {std::pair{1, IFF_UP | IFF_LOOPBACK}, {kQa, IFF_UP}, {3, IFF_UP}}) {
        ifinfomsg family = {};
        family.ifi_index = index;
        family.ifi_flags = static_cast<unsigned>(flags);
        const auto m = KernelMessage(RTM_NEWLINK, sequence, NLM_F_MULTI).Family(family).Bytes();
        all.insert(all.end(), m.begin(), m.end());
    }
    const auto done = DoneMessage(sequence);
    all.insert(all.end(), done.begin(), done.end());
    return all;
}
std::vector<uint8_t> AddressDump(uint32_t sequence, const std::vector<Held>& extra) {
    std::vector<Held> all = {{1, Ip("127.0.0.1"), 8, 0, RouteNetlink::kForever, 1, "lo"},
                             {kQa, Ip("192.168.77.1"), 24, 0, RouteNetlink::kForever, 2, "qa"},
                             {3, Ip("192.168.77.2"), 24, 0, RouteNetlink::kForever, 3, "qb"}};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<uint8_t> bytes;
    for (const Held& a : all) {
        const auto m = AddressMessage(sequence, a);
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
    const auto done = DoneMessage(sequence);
    bytes.insert(bytes.end(), done.begin(), done.end());
    return bytes;
}

// What the kernel answers a put: the address it reached, then the acknowledgement.
std::vector<uint8_t> PutAnswer(uint32_t sequence, const std::optional<Held>& echo) {
    std::vector<uint8_t> bytes = echo ? AddressMessage(sequence, *echo, 0) : std::vector<uint8_t>();
    const auto ack = ErrorMessage(sequence, 0);
    bytes.insert(bytes.end(), ack.begin(), ack.end());
    return bytes;
}

// The helper on stand-in kernels, one a connection it opens, each with its replies queued.
class HelperOnAStandInKernel : public ::testing::Test {
protected:
    ScriptedKernel& Next(std::initializer_list<std::vector<uint8_t>> datagrams) {
        auto& kernel = *scripts_.emplace_back(std::make_unique<ScriptedKernel>());
        for (const auto& datagram : datagrams)
            EXPECT_TRUE(kernel.Queue(datagram));
        kernel.End();
        return kernel;
    }
    std::unique_ptr<NetAdminHelper> Helper() {
        return std::make_unique<NetAdminHelper>([this]() -> std::unique_ptr<RouteNetlink> {
            // Past the scripts, a kernel that answers nothing: every read fails.
            if (next_ == scripts_.size())
                Next({});
            return std::make_unique<RouteNetlink>(scripts_[next_++]->Take());
        });
    }
    netadmin::Reply Ask(NetAdminHelper& helper, uint32_t kind, const char* address) {
        netadmin::Request request;
        request.kind = kind;
        request.index = kQa;
        request.address = Ip(address);
        request.mask = Ip("255.255.255.0");
        int descriptor = -1;
        return helper.Handle(request, descriptor);
    }

    std::deque<std::unique_ptr<ScriptedKernel>> scripts_;
    std::size_t next_ = 0;
};

struct Sent {
    uint16_t type = 0;
    uint16_t flags = 0;
    int prefix = -1;
    uint32_t local = 0;
    uint32_t address = 0;
    std::string label;
};

// The address requests the helper sent one stand-in since the last call.
std::vector<Sent> AddressRequests(ScriptedKernel& kernel) {
    std::vector<Sent> sent;
    for (const auto& bytes : kernel.Requests()) {
        if (bytes.size() < sizeof(nlmsghdr))
            continue;
        const auto& m = *reinterpret_cast<const nlmsghdr*>(bytes.data());
        const auto* family = netadmin::FamilyHeader<ifaddrmsg>(m);
        if (!family || (m.nlmsg_type != RTM_NEWADDR && m.nlmsg_type != RTM_DELADDR))
            continue;
        Sent one{m.nlmsg_type, m.nlmsg_flags, family->ifa_prefixlen, 0, 0, {}};
        netadmin::Attributes(m, sizeof(ifaddrmsg), [&](const rtattr& a) {
            if (a.rta_type == IFA_LOCAL)
                netadmin::ReadAttribute(a, one.local);
            if (a.rta_type == IFA_ADDRESS)
                netadmin::ReadAttribute(a, one.address);
            const char* text = static_cast<const char*>(RTA_DATA(&a));
            if (a.rta_type == IFA_LABEL)
                one.label.assign(text, strnlen(text, RTA_PAYLOAD(&a)));
        });
        sent.push_back(one);
    }
    return sent;
}

// Whether the helper asked the kernel to remove its 1.1.1.4/24, named fully with its label.
bool RemovedOwn(const std::vector<Sent>& sent) {
    for (const Sent& s : sent)
        if (s.type == RTM_DELADDR) {
            EXPECT_EQ(s.local, Ip("1.1.1.4"));
            EXPECT_EQ(s.address, Ip("1.1.1.4"));
            EXPECT_EQ(s.prefix, 24);
            EXPECT_EQ(s.label, kOwnLabel);
            return true;
        }
    return false;
}

// Two helpers that both found the adapter free: the first made stays, told by the creation stamps,
// which wrap. Whatever else the read after the add shows, only the echoed address is the helper's.
TEST_F(HelperOnAStandInKernel, AnAddKeepsOnlyTheEchoedAddressAndOnlyWhenItWasMadeFirst) {
    struct Row {
        const char* what;
        std::optional<Held> echo;
        std::optional<std::vector<Held>> after;  // none: the read fails
        uint32_t answer;
        bool removed;
    };
    const Row rows[] = {
        {"ours made just before the stamps wrapped, another's just after: ours stays", Ours(0xFFFFFFF0u),
         std::vector<Held>{Others(0x10), Ours(0xFFFFFFF0u)}, NO_ERROR, false},
        {"another's made just before the wrap, ours just after: ours goes", Ours(0x10),
         std::vector<Held>{Ours(0x10), Others(0xFFFFFFF0u)}, ERROR_ACCESS_DENIED, true},
        {"equal stamps, ours listed first: ours stays", Ours(500), std::vector<Held>{Ours(500), Others(500)}, NO_ERROR,
         false},
        {"equal stamps, another's listed first: ours goes", Ours(500), std::vector<Held>{Others(500), Ours(500)},
         ERROR_ACCESS_DENIED, true},
        {"the adapters cannot be read after the add: ours goes", Ours(500), std::nullopt, ERROR_GEN_FAILURE, true},
        {"gone before the read: refused", Ours(500), std::vector<Held>{}, ERROR_GEN_FAILURE, false},
        {"the read shows another user's address of that value, not the echoed one: refused", Ours(500),
         std::vector<Held>{Others(700, "1.1.1.4")}, ERROR_GEN_FAILURE, false},
        {"no echo: ours goes", std::nullopt, std::vector<Held>{Ours(500)}, ERROR_GEN_FAILURE, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        scripts_.clear();
        next_ = 0;
        auto& kernel = row.after ? Next({LinkDump(1), AddressDump(2, {}), PutAnswer(3, row.echo), LinkDump(4),
                                         AddressDump(5, *row.after), ErrorMessage(6, 0)})
                                 : Next({LinkDump(1), AddressDump(2, {}), PutAnswer(3, row.echo),
                                         ErrorMessage(4, -ENOBUFS), ErrorMessage(5, 0)});
        auto helper = Helper();
        const netadmin::Reply reply = Ask(*helper, netadmin::kAddAddress, "1.1.1.4");
        EXPECT_EQ(reply.answer, row.answer) << reply.text;
        const std::vector<Sent> sent = AddressRequests(kernel);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].type, RTM_NEWADDR);
        EXPECT_TRUE(sent[0].flags & NLM_F_ECHO) << "the add asks for no echo";
        EXPECT_EQ(sent[0].label, kOwnLabel);
        EXPECT_EQ(RemovedOwn(sent), row.removed);
    }
}

// A renewal whose put reached another address than its own (its own went after the read) holds
// nothing: what it made goes at once, and the helper forgets its address.
TEST_F(HelperOnAStandInKernel, ARenewalThatReachedAnotherAddressForgetsItsOwn) {
    struct Row {
        const char* what;
        Held echo;
        bool kept;
    };
    const Row rows[] = {
        {"its own, renewed", Ours(500), true},
        {"a new one the put made", Ours(900), false},
        {"another user's of the same value", Others(900, "1.1.1.4"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        scripts_.clear();
        next_ = 0;
        Next({LinkDump(1), AddressDump(2, {}), PutAnswer(3, Ours(500)), LinkDump(4), AddressDump(5, {Ours(500)})});
        auto& renewal =
            Next({LinkDump(1), AddressDump(2, {Ours(500)}), PutAnswer(3, row.echo), ErrorMessage(4, -EADDRNOTAVAIL)});
        auto& removal = Next({LinkDump(1), AddressDump(2, {Ours(500)}), ErrorMessage(3, 0)});
        auto helper = Helper();
        ASSERT_EQ(Ask(*helper, netadmin::kAddAddress, "1.1.1.4").answer, NO_ERROR);
        helper->Renew();
        const std::vector<Sent> sent = AddressRequests(renewal);
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(sent[0].flags & NLM_F_REPLACE);
        EXPECT_TRUE(sent[0].flags & NLM_F_ECHO) << "the renewal asks for no echo";
        EXPECT_EQ(RemovedOwn(sent), !row.kept);
        const netadmin::Reply deleted = Ask(*helper, netadmin::kDeleteAddress, "1.1.1.4");
        EXPECT_EQ(deleted.answer, row.kept ? NO_ERROR : ERROR_NOT_FOUND) << deleted.text;
        EXPECT_EQ(RemovedOwn(AddressRequests(removal)), row.kept);
    }
}

}  // namespace
