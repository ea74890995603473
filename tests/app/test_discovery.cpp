#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "app/discovery.h"
#include "tests/support/scripted_reads.h"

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

// A UDP socket on the loopback with the datagrams of these sizes waiting in it; -1 if it cannot be.
int KeptSocketHolding(const std::vector<std::size_t>& sizes) {
    const int kept = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    bool ready = kept >= 0 && sender >= 0 && bind(kept, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 getsockname(kept, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    for (const std::size_t size : sizes) {
        const Bytes datagram = size == 0 ? Bytes{} : Reply(1, kMac, kIp, Bytes(size > 34 ? size - 34 : 0, 0xA5));
        ready = ready && sendto(sender, datagram.data(), size, 0, reinterpret_cast<sockaddr*>(&local), sizeof local) ==
                             static_cast<ssize_t>(size);
    }
    if (sender >= 0)
        close(sender);
    if (!ready && kept >= 0)
        close(kept);
    return ready ? kept : -1;
}

// What waits in a kept socket when a search starts is stale and read away before the probe. A
// failure the system reports once (a pending error) is read past; one that comes again at once
// ends the drain, which would else spin on it until its limit. The kernel fails the reads chosen.
TEST(SetCamera, TheDrainReadsPastSingleFailuresAndStopsAtOnesThatStay) {
    // What a port unreachable that came back to the socket makes its next read fail with.
    constexpr int kFails = ECONNREFUSED;
    const struct {
        const char* what;
        std::vector<std::size_t> waiting;  // stale datagrams, by size (over 128 is over-long)
        std::vector<int> reads;            // each read in turn: the errno it fails with, or 0
        bool emptied;                      // else it must stop at once
    } cases[] = {
        {"failures between replies", {34, 34, 34, 34}, {kFails, 0, kFails, 0, kFails, 0, kFails}, true},
        {"over-long datagrams in a row", {400, 400, 400, 34}, {}, true},
        {"failures around an over-long datagram", {400, 34}, {kFails, 0, kFails}, true},
        {"failures around an empty datagram", {0, 34}, {kFails, 0, kFails}, true},
        {"every read fails", {34}, std::vector<int>(1000, kFails), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int kept = KeptSocketHolding(c.waiting);
        ASSERT_GE(kept, 0) << "no socket on the loopback";
        // The copy the search adopts, and closes, is the one whose reads the kernel fails.
        const int copy = fcntl(kept, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(copy, 0);
        SetCamera discovery;
        discovery.SetSocketSource([copy] { return static_cast<int32_t>(copy); });
        int reads = 0;
        std::string why;
        // No pass: the drain alone, and nothing sent.
        const bool ran =
            RunWithScriptedReads(copy, c.reads, [&] { EXPECT_EQ(discovery.Discover(0, 500), 0u); }, reads, why);
        if (!ran) {
            close(copy);
            close(kept);
            GTEST_SKIP() << why;
        }
        EXPECT_GE(reads, 1) << "the drain read nothing";
        std::size_t left = 0;
        uint8_t byte = 0;
        while (recv(kept, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0)
            ++left;
        if (c.emptied) {
            EXPECT_EQ(left, 0u) << "stale datagrams were left for the search";
        } else {
            EXPECT_LE(reads, 2) << "the drain read on after the failure came again at once";
        }
        close(kept);
    }
}

}  // namespace
