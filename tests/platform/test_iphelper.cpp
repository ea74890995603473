/*
 * Covers the pure PrefixMask conversion and SystemIpHelper inside a network namespace of its own.
 * That namespace holds a veth pair qa/qb, and qa carries two addresses. The helper lists adapters
 * with their addresses and contexts, adds and deletes addresses by context, and reports failures
 * as return codes. Each test enters the namespace with netns::Enter before calling the helper, and
 * device names and indexes are looked up inside it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/iphelper/iphelper.h"
#include "platform/iphelper/kernel_terms.h"
#include "tests/netns/netns.h"

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

// inet_ntop writes into the local buffer, sized for the longest dotted IPv4 text.
std::string Dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Every length the kernel gives, 0 to 32, and what no kernel gives.
TEST(PrefixMask, OfEachLengthAndOfLengthsOutOfRange) {
    const struct {
        int prefix;
        const char* mask;
    } rows[] = {
        {0, "0.0.0.0"},           {1, "128.0.0.0"},         {8, "255.0.0.0"},
        {23, "255.255.254.0"},    {24, "255.255.255.0"},    {31, "255.255.255.254"},
        {32, "255.255.255.255"},  {-1, "0.0.0.0"},          {-32, "0.0.0.0"},
        {33, "255.255.255.255"},  {255, "255.255.255.255"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Dotted(PrefixMask(row.prefix)), row.mask) << "/" << row.prefix;
}

class IpHelperInNamespace : public netns::NamespaceTest {
protected:
    // When the base class skipped or failed there is no namespace to shape, so the shell commands
    // are not run.
    void SetUp() override {
        netns::NamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The loopback is brought up, a veth pair qa/qb is made, and qa gets a /24 and a /16, in
        // that order.
        MustShell(
            "ip link set lo up && ip link add qa type veth peer name qb && "
            "ip addr add 192.168.77.1/24 dev qa && ip addr add 10.20.0.1/16 dev qa");
    }
};

TEST_F(IpHelperInNamespace, AdaptersWithTheirAddressesAndStableContexts) {
    netns::Enter in(ns_);
    IpHelper& helper = SystemIpHelper();
    std::vector<IP_ADAPTER_INFO> adapters;
    ASSERT_EQ(helper.GetAdaptersInfo(adapters), NO_ERROR);
    ASSERT_EQ(adapters.size(), 2u);  // qa and qb; the loopback is left out
    const auto qa =
        std::find_if(adapters.begin(), adapters.end(), [](const IP_ADAPTER_INFO& a) { return a.AdapterName == "qa"; });
    ASSERT_NE(qa, adapters.end());
    EXPECT_EQ(qa->Index, if_nametoindex("qa"));
    ASSERT_EQ(qa->IpAddressList.size(), 2u);
    // The addresses are listed in the order they were added, each with its mask in dotted form.
    EXPECT_EQ(qa->IpAddressList[0].IpAddress, "192.168.77.1");
    EXPECT_EQ(qa->IpAddressList[0].IpMask, "255.255.255.0");
    EXPECT_EQ(qa->IpAddressList[1].IpAddress, "10.20.0.1");
    EXPECT_EQ(qa->IpAddressList[1].IpMask, "255.255.0.0");
    EXPECT_NE(qa->IpAddressList[0].Context, qa->IpAddressList[1].Context);

    uint32_t context = 0;
    // On success AddIPAddress writes the new address's context into `context`.
    ASSERT_EQ(helper.AddIPAddress(Ip("1.1.1.4"), Ip("255.255.255.0"), qa->Index, context), NO_ERROR);
    std::vector<IP_ADAPTER_INFO> again;
    ASSERT_EQ(helper.GetAdaptersInfo(again), NO_ERROR);
    const auto qa2 =
        std::find_if(again.begin(), again.end(), [](const IP_ADAPTER_INFO& a) { return a.AdapterName == "qa"; });
    ASSERT_NE(qa2, again.end());
    ASSERT_EQ(qa2->IpAddressList.size(), 3u);
    // The addresses seen before keep their contexts; the new one has the context Add gave.
    EXPECT_EQ(qa2->IpAddressList[0].Context, qa->IpAddressList[0].Context);
    EXPECT_EQ(qa2->IpAddressList[1].Context, qa->IpAddressList[1].Context);
    EXPECT_EQ(qa2->IpAddressList[2].IpAddress, "1.1.1.4");
    EXPECT_EQ(qa2->IpAddressList[2].Context, context);

    EXPECT_EQ(helper.DeleteIPAddress(context), NO_ERROR);
    // The context names nothing once its address is deleted, so a second delete is not found.
    EXPECT_EQ(helper.DeleteIPAddress(context), ERROR_NOT_FOUND);
    // This is checked with the ip tool, apart from the helper's own listing.
    EXPECT_EQ(Shell("ip -4 -o addr show dev qa").output.find("1.1.1.4"), std::string::npos);
}

// A VPN's adapter holds its one address alone, a /32: its mask is all ones, and one of its own
// added with that mask is a /32.
TEST_F(IpHelperInNamespace, AnAddressAloneInItsNetworkHasTheMaskOfAllOnes) {
    // The tun device is given a local address with a peer, which the kernel holds as a /32.
    MustShell("ip tuntap add dev qt mode tun && ip addr add 10.8.0.2 peer 10.8.0.1 dev qt && ip link set qt up");
    netns::Enter in(ns_);
    IpHelper& helper = SystemIpHelper();
    std::vector<IP_ADAPTER_INFO> adapters;
    ASSERT_EQ(helper.GetAdaptersInfo(adapters), NO_ERROR);
    const auto qt =
        std::find_if(adapters.begin(), adapters.end(), [](const IP_ADAPTER_INFO& a) { return a.AdapterName == "qt"; });
    ASSERT_NE(qt, adapters.end());
    ASSERT_EQ(qt->IpAddressList.size(), 1u);
    EXPECT_EQ(qt->IpAddressList[0].IpAddress, "10.8.0.2");
    EXPECT_EQ(qt->IpAddressList[0].IpMask, "255.255.255.255");

    uint32_t context = 0;
    ASSERT_EQ(helper.AddIPAddress(Ip("1.1.1.9"), Ip("255.255.255.255"), qt->Index, context), NO_ERROR);
    // The space after "/32" makes the match stop at exactly that prefix.
    EXPECT_NE(Shell("ip -4 -o addr show dev qt").output.find("inet 1.1.1.9/32 "), std::string::npos)
        << Shell("ip -4 -o addr show dev qt").output;
    EXPECT_EQ(helper.DeleteIPAddress(context), NO_ERROR);
}

TEST_F(IpHelperInNamespace, FailuresAreAnswersNotExceptions) {
    netns::Enter in(ns_);
    IpHelper& helper = SystemIpHelper();
    const uint32_t qa = if_nametoindex("qa");
    uint32_t context = 0;
    // In order: an address qa already holds, a mask with a gap in its one bits, an index no device
    // has, and a context never given out. Only the unknown index is checked just for failure, not
    // for a particular code.
    EXPECT_EQ(helper.AddIPAddress(Ip("192.168.77.1"), Ip("255.255.255.0"), qa, context), ERROR_OBJECT_ALREADY_EXISTS);
    EXPECT_EQ(helper.AddIPAddress(Ip("1.1.1.4"), Ip("255.0.255.0"), qa, context), ERROR_INVALID_PARAMETER);
    EXPECT_NE(helper.AddIPAddress(Ip("1.1.1.4"), Ip("255.255.255.0"), 999999, context), NO_ERROR);
    EXPECT_EQ(helper.DeleteIPAddress(0xFFFFFFF0u), ERROR_NOT_FOUND);
    MIB_IPNETROW row;
    row.Index = qa;
    row.Addr = Ip("192.168.77.55");
    EXPECT_NE(helper.DeleteIpNetEntry(row), NO_ERROR);
}

// A context made in ns_ is used in a second namespace that has the same device name and the same
// address. The delete finds nothing, and the second namespace's address stays.
TEST_F(IpHelperInNamespace, AContextNamesAnAddressOfItsOwnNamespaceOnly) {
    uint32_t context = 0;
    {
        netns::Enter in(ns_);
        ASSERT_EQ(SystemIpHelper().AddIPAddress(Ip("1.1.1.4"), Ip("255.255.255.0"), if_nametoindex("qa"), context),
                  NO_ERROR);
    }
    const std::string other = lab_->AddNamespace("other");
    MustShell(other, "ip link add qa type veth peer name qb && ip addr add 1.1.1.4/24 dev qa");
    {
        netns::Enter in(other);
        EXPECT_EQ(SystemIpHelper().DeleteIPAddress(context), ERROR_NOT_FOUND);
    }
    EXPECT_NE(lab_->Shell(other, "ip -4 -o addr show dev qa").output.find("1.1.1.4"), std::string::npos);
}

}  // namespace
