// quillbeam-netadmin, the real executable, in a network namespace of the test's own: what it grants,
// what it refuses, and that its addresses go when the window's end closes or when it is killed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/iphelper/iphelper.h"
#include "platform/netadmin/client.h"
#include "platform/netadmin/request.h"
#include "tests/netns/netns.h"
#include "tests/platform/raw_helper.h"
#include "tests/support/capabilities.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

// inet_addr gives network byte order, which is the form the requests carry.
uint32_t Ip(const char* text) { return inet_addr(text); }

// The only mask the helper grants an address with, as the refusal rows show.
const uint32_t kMask24 = Ip("255.255.255.0");

class NetAdmin : public netns::NamespaceTest {
protected:
    // The device indexes are read only after the devices exist, and only when the base class did
    // not skip.
    void SetUp() override {
        netns::NamespaceTest::SetUp();
        if (IsSkipped())
            return;
        // Two adapters on one network, as the search gives each an extra address; a third one down.
        MustShell(
            kTwoAdaptersOnOneLan + " && "
            "ip link add qc type veth peer name qd && ip addr add 10.9.0.1/24 dev qc");
        // Indexes are looked up once here and stand for the devices in every request below.
        qa_ = Index("qa");
        qb_ = Index("qb");
        qc_ = Index("qc");
    }
    uint32_t Index(const std::string& device) const {
        // Device names and indexes belong to a namespace, so the lookup runs inside ns_.
        netns::Enter in(ns_);
        return if_nametoindex(device.c_str());
    }
    List Addresses(const std::string& device) const {
        // With -o the ip tool prints one line per address, and the word after "inet" is the
        // address with its prefix.
        std::istringstream lines(Shell("ip -4 -o addr show dev " + device).output);
        List result;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            for (std::string word; words >> word;)
                if (word == "inet" && words >> word)
                    result.push_back(word);
        }
        // Sorted so that comparisons do not depend on the order in which the kernel lists
        // addresses.
        std::sort(result.begin(), result.end());
        return result;
    }
    // Polls until the device holds exactly `want`, at most `limit`.
    bool WaitForAddresses(const std::string& device, const List& want, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (Addresses(device) != want) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // Polls until the kernel has left every ARP entry of the device unchanged for a second, as the
    // helper wants of an entry it deletes; at most `limit`.
    bool WaitForSettledArpEntries(const std::string& device, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        // Loops while YoungestArpEntry, given the neighbour listing with statistics, is below 1.
        while (YoungestArpEntry(Shell("ip -s -4 neigh show dev " + device).output) < 1) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Zero until SetUp reads them, which is not done for a skipped test.
    uint32_t qa_ = 0;
    uint32_t qb_ = 0;
    uint32_t qc_ = 0;
};

TEST_F(NetAdmin, AddsTheSearchsAddressesWithALifetimeAndRemovesThemWhenTheWindowsEndCloses) {
    {
        netns::Enter in(ns_);
        // The client starts the helper program and speaks to it through its end of the connection.
        // Leaving the scope destroys the client and closes that end.
        NetAdminClient client(NETADMIN_PROGRAM);
        EXPECT_EQ(client.AddAddress(Ip("1.1.1.4"), kMask24, qa_), NO_ERROR) << client.LastRefusal();
        EXPECT_EQ(client.AddAddress(Ip("1.1.2.3"), kMask24, qb_), NO_ERROR) << client.LastRefusal();
        EXPECT_EQ(Addresses("qa"), (List{"1.1.1.4/24", "192.168.77.1/24"}));
        EXPECT_EQ(Addresses("qb"), (List{"1.1.2.3/24", "192.168.77.2/24"}));
        const std::string shown = Shell("ip -4 addr show dev qa to 1.1.1.4").output;
        EXPECT_EQ(shown.find("forever"), std::string::npos) << "no finite lifetime: " << shown;
        EXPECT_NE(shown.find("valid_lft"), std::string::npos) << shown;

        EXPECT_EQ(client.DeleteAddress(Ip("1.1.1.4"), kMask24, qa_), NO_ERROR) << client.LastRefusal();
        EXPECT_EQ(Addresses("qa"), List{"192.168.77.1/24"});
        // Deleted, it is no longer the helper's: the same value added by anyone later is not.
        EXPECT_EQ(client.DeleteAddress(Ip("1.1.1.4"), kMask24, qa_), ERROR_NOT_FOUND);
        // LastRefusal holds the reason text that the helper sent with its refusal.
        EXPECT_NE(client.LastRefusal().find("was not added by"), std::string::npos) << client.LastRefusal();
        // Nothing went wrong, so there is no notice for the window to show.
        EXPECT_EQ(client.TakeNotice(), std::nullopt);
    }
    // The client is gone: the helper removed what was left, and ended.
    EXPECT_EQ(Addresses("qb"), List{"192.168.77.2/24"});
}

TEST_F(NetAdmin, RequestsOutsideTheRulesAreRefusedWithAReason) {
    // Neighbours on qa, each meant to be refused for another reason. 9 is permanent and 13 is
    // noarp, both static; 17 is extern_learn and 18 is managed. 11 is a gateway in the main table
    // and 12 in table 100. 15 is one nexthop of a multipath route, and 16 is the gateway of
    // nexthop object 7, which with compat mode off the route does not list by itself. Only 10 is
    // plain.
    MustShell(
        "ip neigh add 192.168.77.9 lladdr 02:00:00:00:00:09 dev qa nud permanent && "
        "ip neigh add 192.168.77.10 lladdr 02:00:00:00:00:10 dev qa nud stale && "
        "ip neigh add 192.168.77.11 lladdr 02:00:00:00:00:11 dev qa nud stale && "
        "ip neigh add 192.168.77.12 lladdr 02:00:00:00:00:12 dev qa nud stale && "
        "ip neigh add 192.168.77.13 lladdr 02:00:00:00:00:13 dev qa nud noarp && "
        "ip neigh add 192.168.77.17 lladdr 02:00:00:00:00:17 dev qa nud stale extern_learn && "
        "ip neigh add 192.168.77.18 dev qa managed && "
        "ip route add 203.0.113.0/24 via 192.168.77.11 dev qa && "
        "ip route add default via 192.168.77.12 dev qa table 100 && "
        "ip neigh add 192.168.77.15 lladdr 02:00:00:00:00:15 dev qa nud stale && "
        "ip neigh add 192.168.77.16 lladdr 02:00:00:00:00:16 dev qa nud stale && "
        "ip route add 198.51.100.0/24 nexthop via 192.168.77.14 dev qa nexthop via 192.168.77.15 dev qa && "
        "sysctl -qw net.ipv4.nexthop_compat_mode=0 && "
        "ip nexthop add id 7 via 192.168.77.16 dev qa && ip route add 198.51.101.0/24 nhid 7");
    netns::Enter in(ns_);
    RawHelper helper(NETADMIN_PROGRAM);
    // The helper's first datagram is its greeting, and NO_ERROR there means it is ready to serve.
    const auto hello = helper.Read();
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->kind, netadmin::kHello);
    ASSERT_EQ(hello->answer, NO_ERROR) << hello->text;

    // One address granted first: the adapter may hold no second one.
    const auto granted = helper.Ask(netadmin::kAddAddress, qa_, Ip("1.1.1.4"), kMask24);
    ASSERT_TRUE(granted);
    ASSERT_EQ(granted->answer, NO_ERROR) << granted->text;

    struct Row {
        uint32_t kind;
        uint32_t index;
        const char* address;
        const char* mask;
        uint32_t answer;
        const char* reason;
    };
    // The loopback is the first device of a fresh namespace and takes index 1.
    const uint32_t qa = qa_, qb = qb_, qc = qc_, lo = 1;
    const Row rows[] = {
        {netadmin::kAddAddress, qb, "1.1.2.3", "255.255.0.0", ERROR_INVALID_PARAMETER, "only 255.255.255.0"},
        {netadmin::kAddAddress, qb, "1.1.2.3", "255.255.255.255", ERROR_INVALID_PARAMETER, "only 255.255.255.0"},
        {netadmin::kAddAddress, qb, "1.1.1.3", "255.255.255.0", ERROR_ACCESS_DENIED, "network that an adapter"},
        {netadmin::kAddAddress, qb, "1.1.2.0", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "1.1.2.1", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "1.1.2.2", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "1.1.2.255", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "224.0.0.5", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "0.0.0.0", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "192.168.77.9", "255.255.255.0", ERROR_ACCESS_DENIED, "network that an adapter"},
        {netadmin::kAddAddress, qb, "1.1.1.9", "255.255.255.0", ERROR_ACCESS_DENIED, "network that an adapter"},
        {netadmin::kAddAddress, qb, "8.8.8.8", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "1.1.3.3", "255.255.255.0", ERROR_ACCESS_DENIED, "search tries from 1.1.2.3"},
        {netadmin::kAddAddress, qb, "1.1.2.35", "255.255.255.0", ERROR_ACCESS_DENIED, "32 addresses the search tries"},
        {netadmin::kAddAddress, qa, "1.1.2.3", "255.255.255.0", ERROR_ACCESS_DENIED, "already has an extra address"},
        {netadmin::kAddAddress, 0, "1.1.2.3", "255.255.255.0", ERROR_NOT_FOUND, "no adapter has the index 0"},
        {netadmin::kAddAddress, 999999, "1.1.2.3", "255.255.255.0", ERROR_NOT_FOUND, "no adapter has the index"},
        {netadmin::kAddAddress, 0xFFFFFFFFu, "1.1.2.3", "255.255.255.0", ERROR_NOT_FOUND, "no adapter has the index"},
        {netadmin::kAddAddress, lo, "1.1.2.3", "255.255.255.0", ERROR_INVALID_PARAMETER, "is the loopback"},
        {netadmin::kAddAddress, qc, "1.1.2.3", "255.255.255.0", ERROR_INVALID_PARAMETER, "is down"},
        {netadmin::kDeleteAddress, qa, "192.168.77.1", "255.255.255.0", ERROR_NOT_FOUND, "was not added by"},
        {netadmin::kDeleteAddress, qb, "1.1.1.4", "255.255.255.0", ERROR_NOT_FOUND, "was not added by"},
        {netadmin::kDeleteAddress, qa, "1.1.1.4", "255.255.0.0", ERROR_NOT_FOUND, "was not added by"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.9", "0.0.0.0", ERROR_ACCESS_DENIED, "is static"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.13", "0.0.0.0", ERROR_ACCESS_DENIED, "is static"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.17", "0.0.0.0", ERROR_ACCESS_DENIED, "(extern_learn)"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.18", "0.0.0.0", ERROR_ACCESS_DENIED, "is managed"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.11", "0.0.0.0", ERROR_ACCESS_DENIED, "gateway of a route"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.12", "0.0.0.0", ERROR_ACCESS_DENIED, "gateway of a route"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.15", "0.0.0.0", ERROR_ACCESS_DENIED, "gateway of a route"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.16", "0.0.0.0", ERROR_ACCESS_DENIED, "gateway of a route"},
        {netadmin::kDeleteArpEntry, qa, "192.168.77.99", "0.0.0.0", ERROR_NOT_FOUND, "no ARP entry"},
        {netadmin::kDeleteArpEntry, lo, "127.0.0.1", "0.0.0.0", ERROR_INVALID_PARAMETER, "is the loopback"},
        {netadmin::kDeleteArpEntry, 999999, "192.168.77.10", "0.0.0.0", ERROR_NOT_FOUND, "no adapter has"},
        {netadmin::kHello, qa, "1.1.2.3", "255.255.255.0", ERROR_INVALID_PARAMETER, "unknown request"},
        {77, qa, "1.1.2.3", "255.255.255.0", ERROR_INVALID_PARAMETER, "unknown request"},
    };
    // The reply echoes the kind of its request, and the reason is checked by substring so the rest
    // of the text may vary.
    for (const Row& row : rows) {
        const auto reply = helper.Ask(row.kind, row.index, Ip(row.address), Ip(row.mask));
        ASSERT_TRUE(reply) << row.address;
        EXPECT_EQ(reply->kind, row.kind) << row.address;
        EXPECT_EQ(reply->answer, row.answer)
            << row.kind << " " << row.index << " " << row.address << ": " << reply->text;
        EXPECT_NE(std::string(reply->text).find(row.reason), std::string::npos)
            << row.kind << " " << row.index << " " << row.address << ": " << reply->text;
    }

    // Datagrams that are no request at all.
    netadmin::Request foreign;
    // This one is right in size but carries a foreign protocol value. The five bytes are too
    // short, and the last one is a valid request plus one byte, so the size must match exactly.
    foreign.protocol = 0x12345678;
    foreign.kind = netadmin::kAddAddress;
    const unsigned char shortOne[5] = {1, 2, 3, 4, 5};
    netadmin::Request valid;
    valid.kind = netadmin::kAddAddress;
    valid.index = qb_;
    valid.address = Ip("1.1.2.3");
    valid.mask = kMask24;
    unsigned char longOne[sizeof valid + 1] = {};
    std::memcpy(longOne, &valid, sizeof valid);
    for (const auto& [bytes, size] : {std::pair<const void*, std::size_t>{&foreign, sizeof foreign},
                                      {shortOne, sizeof shortOne},
                                      {longOne, sizeof longOne}}) {
        const auto reply = helper.Send(bytes, size);
        ASSERT_TRUE(reply) << size;
        EXPECT_EQ(reply->answer, ERROR_INVALID_PARAMETER) << size;
        EXPECT_STREQ(reply->text, "malformed request") << size;
    }

    // None of the refused or malformed requests changed an address or removed a neighbour.
    EXPECT_EQ(Addresses("qa"), (List{"1.1.1.4/24", "192.168.77.1/24"}));
    EXPECT_EQ(Addresses("qb"), List{"192.168.77.2/24"});
    EXPECT_EQ(Addresses("qc"), List{"10.9.0.1/24"});
    const std::string neighbours = Shell("ip -4 neigh show dev qa nud all").output;
    for (const char* kept :
         {"192.168.77.9 ", "192.168.77.11 ", "192.168.77.12 ", "192.168.77.13 ", "192.168.77.15 ", "192.168.77.16 ",
          "192.168.77.17 ", "192.168.77.18 "})
        EXPECT_NE(neighbours.find(kept), std::string::npos) << kept << neighbours;

    // An entry the kernel has only just made (as after anyone's delete, when the host is still
    // talked to) stays. Where the machine took a second for it, the entry may be older by then.
    bool young = false;
    // Each attempt makes a fresh entry and asks at once. Only an attempt that took less than a
    // second from creation to reply can expect ERROR_BUSY. The others are retried, up to five in
    // all.
    for (int attempt = 0; attempt < 5 && !young; ++attempt) {
        const auto made = std::chrono::steady_clock::now();
        MustShell("ip neigh replace 192.168.77.19 lladdr 02:00:00:00:00:19 dev qa nud stale");
        const auto reply = helper.Ask(netadmin::kDeleteArpEntry, qa_, Ip("192.168.77.19"), 0);
        ASSERT_TRUE(reply);
        young = std::chrono::steady_clock::now() - made < 1s;
        if (young) {
            EXPECT_EQ(reply->answer, ERROR_BUSY) << reply->text;
            EXPECT_NE(std::string(reply->text).find("changed less than a second ago"), std::string::npos)
                << reply->text;
            EXPECT_NE(Shell("ip -4 neigh show dev qa").output.find("192.168.77.19 "), std::string::npos);
        }
        // The entry is removed so the next attempt starts from nothing. The result is not checked,
        // since the entry may already be gone.
        Shell("ip neigh del 192.168.77.19 dev qa");
    }
    EXPECT_TRUE(young) << "every attempt took longer than a second";

    // What the rules allow still passes: the next network on the other adapter, a learned ARP entry.
    const auto second = helper.Ask(netadmin::kAddAddress, qb_, Ip("1.1.2.3"), kMask24);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->answer, NO_ERROR) << second->text;
    ASSERT_TRUE(WaitForSettledArpEntries("qa", 5s));
    const auto arp = helper.Ask(netadmin::kDeleteArpEntry, qa_, Ip("192.168.77.10"), 0);
    ASSERT_TRUE(arp);
    EXPECT_EQ(arp->answer, NO_ERROR) << arp->text;
    EXPECT_EQ(Shell("ip -4 neigh show dev qa").output.find("192.168.77.10 "), std::string::npos);

    // Closing the window's end lets the helper remove its addresses and exit with 0. Wait returns
    // that exit status.
    helper.Close();
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(Addresses("qa"), List{"192.168.77.1/24"});
    EXPECT_EQ(Addresses("qb"), List{"192.168.77.2/24"});
}

// The helper renews its addresses while it runs; killed, it cannot remove them, and they expire.
TEST_F(NetAdmin, AddressesOfAKilledHelperExpireByThemselves) {
    netns::Enter in(ns_);
    // Root's helpers serve side by side: one stays, the other is killed.
    NetAdminClient staying(NETADMIN_PROGRAM);
    ASSERT_EQ(staying.AddAddress(Ip("1.1.1.4"), kMask24, qb_), NO_ERROR) << staying.LastRefusal();
    const auto stayingAdded = std::chrono::steady_clock::now();
    NetAdminClient killed(NETADMIN_PROGRAM);
    ASSERT_EQ(killed.AddAddress(Ip("1.1.2.3"), kMask24, qa_), NO_ERROR) << killed.LastRefusal();
    ASSERT_GT(killed.HelperPid(), 0);
    // SIGKILL gives the helper no chance to remove its address, so only its lifetime can take the
    // address away.
    kill(killed.HelperPid(), SIGKILL);
    const auto lifetime = std::chrono::seconds(netadmin::kAddressLifetimeSeconds);
    // The kernel's own clean-up, which a loaded machine may hold up well past the lifetime.
    EXPECT_TRUE(WaitForAddresses("qa", List{"192.168.77.1/24"}, 5 * lifetime)) << "the address outlived its lifetime";

    // The other one was added first: by now it would have expired too, unless renewed, and a helper
    // that had lost track of it would no longer delete it.
    ASSERT_GT(std::chrono::steady_clock::now() - stayingAdded, lifetime - 1s);
    EXPECT_EQ(Addresses("qb"), (List{"1.1.1.4/24", "192.168.77.2/24"})) << "not renewed";
    EXPECT_EQ(staying.DeleteAddress(Ip("1.1.1.4"), kMask24, qb_), NO_ERROR) << staying.LastRefusal();
    EXPECT_EQ(Addresses("qb"), List{"192.168.77.2/24"});
}

TEST_F(NetAdmin, WithoutItsRightEveryRequestIsRefusedAndOneNoticeSaysSo) {
    uint32_t add = 0;
    uint32_t arp = 0;
    int32_t socket = 0;
    std::optional<std::string> first;
    std::optional<std::string> second;
    // The bounding set is dropped on a thread of its own and joined. The programs started from
    // that thread lack the capability, while the test's own thread keeps it.
    std::thread([&] {
        netns::Enter in(ns_);
        // The helper started from this thread cannot get cap_net_admin, even as root.
        ASSERT_EQ(prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0), 0);
        NetAdminClient client(NETADMIN_PROGRAM);
        add = client.AddAddress(Ip("1.1.1.4"), kMask24, qa_);
        arp = client.DeleteArpEntry(Ip("192.168.77.10"), qa_);
        socket = client.OpenDiscoverySocket();
        first = client.TakeNotice();
        second = client.TakeNotice();
    }).join();
    // Both requests are refused, and no discovery socket comes back, shown by -1.
    EXPECT_EQ(add, ERROR_ACCESS_DENIED);
    EXPECT_EQ(arp, ERROR_ACCESS_DENIED);
    EXPECT_EQ(socket, -1);
    // The loss of the right is reported once, as kNetAdminNoRight, and the next TakeNotice finds
    // nothing.
    EXPECT_EQ(first, std::optional<std::string>(kNetAdminNoRight));
    EXPECT_EQ(second, std::nullopt);
    EXPECT_EQ(Addresses("qa"), List{"192.168.77.1/24"});
}

TEST_F(NetAdmin, AMissingHelperRefusesEverythingAndOneNoticeSaysSo) {
    netns::Enter in(ns_);
    // The path names no program, so no helper process exists and HelperPid is -1.
    NetAdminClient client("/nonexistent/quillbeam-netadmin");
    EXPECT_EQ(client.AddAddress(Ip("1.1.1.4"), kMask24, qa_), ERROR_ACCESS_DENIED);
    EXPECT_EQ(client.DeleteArpEntry(Ip("192.168.77.10"), qa_), ERROR_ACCESS_DENIED);
    EXPECT_EQ(client.TakeNotice(), std::optional<std::string>(kNetAdminMissing));
    EXPECT_EQ(client.TakeNotice(), std::nullopt);
    EXPECT_EQ(client.HelperPid(), -1);
}

// As installed: an ordinary user runs the helper file that carries cap_net_admin. It keeps that one
// capability, and the window's end closing still takes its address away.
TEST_F(NetAdmin, AnOrdinaryUserGetsOnlyNetAdminFromTheFilesCapability) {
    TempDir folder;
    const std::filesystem::path copy = folder.Path() / netadmin::kProgramName;
    // What "setcap cap_net_admin+ep" gives an installed copy.
    if (std::string why; !CopyWithFileCapability(NETADMIN_PROGRAM, copy, CAP_NET_ADMIN, why))
        GTEST_SKIP() << why;

    netns::Enter in(ns_);
    // The copy runs as uid 65534, so the only privilege it has is the one its file capability
    // grants.
    RawHelper helper(copy.string(), HelperStart().User(65534));
    const auto hello = helper.Read();
    ASSERT_TRUE(hello) << "the helper did not greet";
    ASSERT_EQ(hello->answer, NO_ERROR) << hello->text;
    // Both the effective and the permitted sets hold CAP_NET_ADMIN and no other bit.
    EXPECT_EQ(CapabilitySet(helper.Pid(), "CapEff"), uint64_t{1} << CAP_NET_ADMIN);
    EXPECT_EQ(CapabilitySet(helper.Pid(), "CapPrm"), uint64_t{1} << CAP_NET_ADMIN);
    const auto added = helper.Ask(netadmin::kAddAddress, qa_, Ip("1.1.1.4"), kMask24);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->answer, NO_ERROR) << added->text;
    EXPECT_EQ(Addresses("qa"), (List{"1.1.1.4/24", "192.168.77.1/24"}));
    // The same clean-up as root's helper: the address goes when the window's end closes, and the
    // exit status is 0.
    helper.Close();
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(Addresses("qa"), List{"192.168.77.1/24"});
}

// Root needs no helper for any of this and runs many windows side by side: its helpers are not
// limited to one.
TEST_F(NetAdmin, RootsHelpersServeSideBySide) {
    netns::Enter in(ns_);
    // Two helpers are started before either is read, and each must greet with NO_ERROR.
    RawHelper first(NETADMIN_PROGRAM);
    RawHelper second(NETADMIN_PROGRAM);
    for (RawHelper* helper : {&first, &second}) {
        const auto hello = helper->Read();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->answer, NO_ERROR) << hello->text;
    }
}

TEST_F(NetAdmin, TheDiscoverySocketHoldsMoreThanTheSystemsCeiling) {
    // Read before entering the namespace. A missing or unreadable file leaves rmemMax at 0.
    std::ifstream maxFile("/proc/sys/net/core/rmem_max");
    long rmemMax = 0;
    maxFile >> rmemMax;
    netns::Enter in(ns_);
    NetAdminClient client(NETADMIN_PROGRAM);
    // The helper opens the socket and passes its descriptor back. A negative value means a
    // refusal, whose text LastRefusal holds.
    const int32_t socket = client.OpenDiscoverySocket();
    ASSERT_GE(socket, 0) << client.LastRefusal();
    int type = 0;
    int domain = 0;
    int size = 0;
    socklen_t length = sizeof type;
    // The return values are not checked. A failed getsockopt leaves its value at 0, which the
    // expectations below then reject.
    getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length);
    length = sizeof domain;
    getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length);
    length = sizeof size;
    getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_EQ(domain, AF_INET);
    // Close-on-exec is set, so the descriptor does not leak into programs the test process starts.
    EXPECT_NE(fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
    // The kernel reports twice what was set, for its own bookkeeping.
    EXPECT_GE(size, 2 * netadmin::kDiscoveryReceiveBuffer);
    // A size beyond twice rmem_max shows the buffer was set past the system's ceiling. That can
    // only be seen when the ceiling is below the requested size, and otherwise a line is printed.
    if (rmemMax < netadmin::kDiscoveryReceiveBuffer)
        EXPECT_GT(size, 2 * rmemMax) << "no more than an unprivileged socket gets";
    else
        std::printf("net.core.rmem_max is %ld here: the ceiling does not bind\n", rmemMax);
    close(socket);
    // A successful open leaves no notice behind.
    EXPECT_EQ(client.TakeNotice(), std::nullopt);
}

}  // namespace
