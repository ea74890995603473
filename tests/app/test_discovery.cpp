#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/discovery.h"

namespace {

const std::string kProbe = "Quorvane_Velmira-KR4020";

using Bytes = std::vector<uint8_t>;

Bytes Reply(uint8_t type, const Bytes& mac, const Bytes& ip, const Bytes& tail = {}) {
    Bytes d(kProbe.begin(), kProbe.end());
    d.push_back(type);
    d.insert(d.end(), mac.begin(), mac.end());
    d.insert(d.end(), ip.begin(), ip.end());
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
}

KR4020AddrInherit Pair(const Bytes& mac, const Bytes& ip) {
    KR4020AddrInherit a;
    for (int i = 0; i < 6; ++i)
        a.mac[i] = mac[i];
    for (int i = 0; i < 4; ++i)
        a.ip[i] = ip[i];
    return a;
}

Bytes MacOf(const KR4020AddrInherit& a) { return Bytes(a.mac, a.mac + 6); }
Bytes IpOf(const KR4020AddrInherit& a) { return Bytes(a.ip, a.ip + 4); }

const Bytes kMac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const Bytes kIp{192, 168, 1, 10};

TEST(KR4020AddrInherit, StartsZeroedAndIsTenBytes) {
    KR4020AddrInherit a;
    EXPECT_EQ(MacOf(a), Bytes(6, 0));
    EXPECT_EQ(IpOf(a), Bytes(4, 0));
    EXPECT_EQ(sizeof(KR4020AddrInherit), 10u);
}

TEST(CompareKR4020Addr, OrdersByUnsignedMacBytesOnly) {
    const CompareKR4020Addr less;
    const auto low = Pair({0, 1, 2, 3, 4, 5}, {10, 0, 0, 9});
    const auto high = Pair({0, 1, 2, 3, 4, 0xff}, {10, 0, 0, 1});
    EXPECT_TRUE(less(low, high));
    EXPECT_FALSE(less(high, low));
    // The first differing byte decides, whatever follows.
    EXPECT_TRUE(less(Pair({0x7f, 0xff, 0xff, 0xff, 0xff, 0xff}, kIp), Pair({0x80, 0, 0, 0, 0, 0}, kIp)));
    // Equal MACs are equal whatever the address.
    const auto a = Pair(kMac, {1, 2, 3, 4});
    const auto b = Pair(kMac, {5, 6, 7, 8});
    EXPECT_FALSE(less(a, b));
    EXPECT_FALSE(less(b, a));
}

TEST(AddrToText, DottedDecimalFirstOctetFirst) {
    EXPECT_EQ(std::string(AddrToText(Pair(kMac, {10, 0, 0, 200})).c_str()), "10.0.0.200");
    EXPECT_EQ(std::string(AddrToText(Pair(kMac, {255, 255, 255, 255})).c_str()), "255.255.255.255");
    EXPECT_EQ(std::string(AddrToText(KR4020AddrInherit()).c_str()), "0.0.0.0");
}

TEST(SetCamera, StripProbeRemovesTheFirstBytesWhereverTheTextIs) {
    const gstring_static probe(kProbe.c_str());
    Bytes at_start = Reply(1, kMac, kIp);
    EXPECT_TRUE(SetCamera::StripProbe(probe, at_start));
    EXPECT_EQ(at_start.size(), 11u);
    EXPECT_EQ(at_start.front(), 1);

    Bytes shifted{'x', 'y', 'z', 'w', 'v'};
    const Bytes body = Reply(1, kMac, kIp);
    shifted.insert(shifted.end(), body.begin(), body.end());
    EXPECT_TRUE(SetCamera::StripProbe(probe, shifted));
    EXPECT_EQ(shifted.size(), 5u + 11u);
    // What is left starts at offset 23 of the datagram: a letter of the probe text.
    EXPECT_EQ(shifted.front(), static_cast<uint8_t>(kProbe[23 - 5]));

    Bytes partial(kProbe.begin(), kProbe.end() - 1);
    EXPECT_FALSE(SetCamera::StripProbe(probe, partial));
    EXPECT_EQ(partial.size(), kProbe.size() - 1);
    Bytes empty;
    EXPECT_FALSE(SetCamera::StripProbe(probe, empty));
}

TEST(SetCamera, ParseReplyTakesOnlyWellFormedAddressReplies) {
    Bytes shifted{1, 2, 3, 4, 5};
    const Bytes body = Reply(1, kMac, kIp);
    shifted.insert(shifted.end(), body.begin(), body.end());
    Bytes probe_only(kProbe.begin(), kProbe.end());
    Bytes probe_and_type = probe_only;
    probe_and_type.push_back(1);
    Bytes short_by_one = Reply(1, kMac, kIp);
    short_by_one.pop_back();
    Bytes capitalised = Reply(1, kMac, kIp);
    capitalised[0] = 'q';

    struct Case {
        const char* what;
        Bytes datagram;
        bool taken;
    };
    const Case cases[] = {
        {"exact 34-byte reply", Reply(1, kMac, kIp), true},
        {"bytes after offset 34 are ignored", Reply(1, kMac, kIp, {9, 9, 9, 9, 9, 9}), true},
        {"type 2", Reply(2, kMac, kIp), false},
        {"type 0", Reply(0, kMac, kIp), false},
        {"probe text at offset 5", shifted, false},
        {"probe text alone", probe_only, false},
        {"24 bytes: probe text and type 1", probe_and_type, false},
        {"33 bytes", short_by_one, false},
        {"probe text misspelt", capitalised, false},
        {"empty datagram", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetCamera discovery;
        Bytes datagram = c.datagram;
        discovery.ParseReply(datagram);
        ASSERT_EQ(discovery.GetReplies().size(), c.taken ? 1u : 0u);
        if (c.taken) {
            EXPECT_EQ(MacOf(*discovery.GetReplies().begin()), kMac);
            EXPECT_EQ(IpOf(*discovery.GetReplies().begin()), kIp);
        }
    }
}

TEST(SetCamera, FirstAnswerForAMacKeepsItsAddressAndSetIsInMacOrder) {
    SetCamera discovery;
    const Bytes macs[] = {{0, 1, 2, 3, 4, 0xff}, {0, 1, 2, 3, 4, 5}, {0xf0, 0, 0, 0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        Bytes d = Reply(1, macs[i], {10, 0, 0, static_cast<uint8_t>(i + 1)});
        discovery.ParseReply(d);
    }
    Bytes again = Reply(1, macs[1], {10, 9, 9, 9});
    discovery.ParseReply(again);

    ASSERT_EQ(discovery.GetReplies().size(), 3u);
    std::vector<Bytes> order;
    for (const auto& a : discovery.GetReplies())
        order.push_back(MacOf(a));
    EXPECT_EQ(order, (std::vector<Bytes>{macs[1], macs[0], macs[2]}));
    EXPECT_EQ(IpOf(*discovery.GetReplies().begin()), (Bytes{10, 0, 0, 2}));
}

TEST(SetCamera, AddrFromReplyReadsMacThenIp) {
    const Bytes d{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const auto a = SetCamera::AddrFromReply(d);
    EXPECT_EQ(MacOf(a), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(IpOf(a), (Bytes{7, 8, 9, 10}));
    // Too short for its fields: a zeroed pair, nothing read past the end.
    const auto z = SetCamera::AddrFromReply(Bytes{1, 2, 3});
    EXPECT_EQ(MacOf(z), Bytes(6, 0));
}

TEST(SetCamera, ZeroPassesSendNothingAndEmptyTheSet) {
    SetCamera discovery;
    Bytes d = Reply(1, kMac, kIp);
    discovery.ParseReply(d);
    ASSERT_EQ(discovery.GetReplies().size(), 1u);
    EXPECT_EQ(discovery.Discover(0, 500), 0u);
    EXPECT_TRUE(discovery.GetReplies().empty());
}

}  // namespace
