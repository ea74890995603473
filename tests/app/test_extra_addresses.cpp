/*
 * Tests for the extra-address logic and for ARP cleanup. Pure checks of the address arithmetic and
 * network ordering come first. The rest build veth pairs in a network namespace, run
 * PhantomIps::Update and read the result back with the ip tool. Update is expected to give each
 * adapter whose single network is shared with another adapter one extra /24 address on an unused
 * network, taking candidates in adapter-index order, and destroying the PhantomIps is expected to
 * remove them. RecordingHelper sits in front of a real IpHelper and logs every add and its answer,
 * so refused attempts and the route through the helper program can be checked.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/arp_cleanup.h"
#include "app/extra_addresses.h"
#include "platform/netadmin/admin_ip_helper.h"
#include "tests/netns/netns.h"
#include "tests/platform/raw_helper.h"
#include "tests/support/capabilities.h"

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

TEST(AddressValues, BroadcastAndPlus) {
    struct Row {
        const char* address;
        const char* mask;
        const char* broadcast;
    };
    const Row rows[] = {
        {"192.168.1.77", "255.255.255.0", "192.168.1.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"1.1.1.4", "255.255.255.252", "1.1.1.7"},
        {"172.16.5.1", "0.0.0.0", "255.255.255.255"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(BroadcastAddress(Ip(row.address), Ip(row.mask)), Ip(row.broadcast)) << row.address;
    // AddressPlus is expected to add in host order and carry across octets, so .255 + 1 moves to
    // the next /24 and the all-ones address wraps to 0.0.0.0.
    EXPECT_EQ(AddressPlus(Ip("1.1.1.255"), 1), Ip("1.1.2.0"));
    EXPECT_EQ(AddressPlus(Ip("1.1.1.4"), 31), Ip("1.1.1.35"));
    EXPECT_EQ(AddressPlus(Ip("255.255.255.255"), 1), Ip("0.0.0.0"));
}

TEST(AddressValues, NetworksOrderByHostValue) {
    const PhantomIps::CompareNet before;
    EXPECT_TRUE(before(Ip("1.1.2.0"), Ip("2.0.0.0")));
    EXPECT_FALSE(before(Ip("2.0.0.0"), Ip("1.1.2.0")));
    // The wider mask sorts first.
    EXPECT_TRUE(before(Ip("255.255.0.0"), Ip("255.255.255.0")));
}

// A result of 0 means no free network. Both starting points are at or beyond the end of the
// candidate range.
TEST(AddressValues, NothingFreeAtOrPastTheLastCandidate) {
    PhantomIps phantoms;
    // The one used network lies far from the candidates, so it is not what makes the result 0.
    const PhantomIps::Networks used{Ip("192.168.1.0")};
    EXPECT_EQ(phantoms.NextFree(used, Ip("223.255.255.254")), 0u);
    EXPECT_EQ(phantoms.NextFree(used, Ip("240.0.0.1")), 0u);
}

// Forwards to the system and notes every address it is asked to add.
class RecordingHelper final : public IpHelper {
public:
    // Defaults to the real system helper. The wrapped helper is held by reference and must outlive
    // the recorder.
    explicit RecordingHelper(IpHelper& system = SystemIpHelper()) : system_(system) {}

    struct Add {
        uint32_t address;
        uint32_t index;
    };

    uint32_t GetAdaptersInfo(std::vector<IP_ADAPTER_INFO>& adapters) override {
        return system_.GetAdaptersInfo(adapters);
    }
    // The request is logged before it is forwarded, so refused adds are recorded too. answers[i]
    // is the result of adds[i].
    uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t index, uint32_t& context) override {
        adds.push_back({address, index});
        answers.push_back(system_.AddIPAddress(address, mask, index, context));
        return answers.back();
    }
    uint32_t DeleteIPAddress(uint32_t context) override { return system_.DeleteIPAddress(context); }
    uint32_t GetIpNetTable(std::vector<MIB_IPNETROW>& rows) override { return system_.GetIpNetTable(rows); }
    uint32_t DeleteIpNetEntry(const MIB_IPNETROW& row) override { return system_.DeleteIpNetEntry(row); }

    std::vector<Add> adds;
    std::vector<uint32_t> answers;

private:
    IpHelper& system_;
};

// Fixture whose helpers create devices, addresses and lookups inside the test's namespace, ns_.
class InNamespace : public netns::NamespaceTest {
protected:
    // A veth pair whose two ends are both adapters of the namespace, up.
    void Pair(const std::string& a, const std::string& b) const {
        // Both ends stay in the namespace, so the pair gives two adapters that can share one
        // network.
        MustShell("ip link add " + a + " type veth peer name " + b + " && ip link set " + a + " up && ip link set " +
                  b + " up");
    }
    void Address(const std::string& device, const std::string& cidr) const {
        MustShell("ip addr add " + cidr + " dev " + device);
    }
    // if_nametoindex resolves names in the calling thread's namespace, so the lookup is made while
    // inside ns_, where the veth devices live.
    uint32_t Index(const std::string& device) const {
        netns::Enter in(ns_);
        return if_nametoindex(device.c_str());
    }
    // The device's IPv4 addresses as "a.b.c.d/n", as ip lists them.
    std::vector<std::string> Addresses(const std::string& device) const { return Addresses(ns_, device); }
    std::vector<std::string> Addresses(const std::string& ns, const std::string& device) const {
        // Each line of "ip -o" output carries the word "inet" followed by the CIDR. Only that
        // following word is kept.
        std::istringstream lines(lab_->Shell(ns, "ip -4 -o addr show dev " + device).output);
        std::vector<std::string> result;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word;
            while (words >> word)
                if (word == "inet" && words >> word)
                    result.push_back(word);
        }
        std::sort(result.begin(), result.end());
        return result;
    }
    // The two devices in the order of their adapter index.
    std::pair<std::string, std::string> ByIndex(const std::string& a, const std::string& b) const {
        // Update hands out candidates by adapter index, so expectations use the lower and higher
        // index rather than the names qa and qb.
        return Index(a) < Index(b) ? std::make_pair(a, b) : std::make_pair(b, a);
    }

    using List = std::vector<std::string>;
};

using AdapterAddresses = InNamespace;

TEST_F(AdapterAddresses, TwoAdaptersOnOneNetworkGetANetworkEach) {
    Pair("qa", "qb");
    Address("qa", "192.168.77.1/24");
    Address("qb", "192.168.77.2/24");
    const auto [low, high] = ByIndex("qa", "qb");
    // The adapters' own addresses are captured before Update, for later comparison.
    const std::string lowOwn = Addresses(low).front();
    const std::string highOwn = Addresses(high).front();
    {
        netns::Enter in(ns_);
        // Held by unique_ptr so the destructor can be run at a chosen point while still inside the
        // namespace.
        auto phantoms = std::make_unique<PhantomIps>();
        phantoms->Update();
        EXPECT_EQ(Addresses(low), (List{"1.1.1.4/24", lowOwn}));
        EXPECT_EQ(Addresses(high), (List{"1.1.2.3/24", highOwn}));
        EXPECT_EQ(phantoms->Added().size(), 2u);

        // Each now has two networks: nothing more to do.
        phantoms->Update();
        EXPECT_EQ(Addresses(low), (List{"1.1.1.4/24", lowOwn}));
        EXPECT_EQ(Addresses(high), (List{"1.1.2.3/24", highOwn}));
        EXPECT_EQ(phantoms->Added().size(), 2u);

        // Destroying the object removes the addresses it added and leaves only each adapter's own
        // address.
        phantoms.reset();
        EXPECT_EQ(Addresses(low), List{lowOwn});
        EXPECT_EQ(Addresses(high), List{highOwn});
    }
}

TEST_F(AdapterAddresses, AdaptersOnDifferentNetworksGetNone) {
    Pair("qa", "qb");
    Address("qa", "192.168.77.1/24");
    Address("qb", "10.9.0.1/24");
    netns::Enter in(ns_);
    PhantomIps phantoms;
    phantoms.Update();
    EXPECT_TRUE(phantoms.Added().empty());
    EXPECT_EQ(Addresses("qa"), List{"192.168.77.1/24"});
    EXPECT_EQ(Addresses("qb"), List{"10.9.0.1/24"});
}

TEST_F(AdapterAddresses, NoAddressesNoMaskNothingAdded) {
    Pair("qa", "qb");
    netns::Enter in(ns_);
    PhantomIps phantoms;
    phantoms.Update();
    EXPECT_EQ(phantoms.WidestMask(), 0u);
    EXPECT_TRUE(phantoms.Added().empty());
    // qa and qb count as adapters even with no address. WidestMask stays 0 when no network exists.
    EXPECT_EQ(phantoms.Adapters().size(), 2u);  // the loopback is not one of them
}

TEST_F(AdapterAddresses, AnAdapterWithTwoNetworksGetsNone) {
    Pair("qa", "qb");
    Address("qa", "10.0.0.5/8");
    Address("qa", "192.168.1.5/24");
    Address("qb", "192.168.1.6/24");
    netns::Enter in(ns_);
    PhantomIps phantoms;
    phantoms.Update();
    EXPECT_EQ(Addresses("qa"), (List{"10.0.0.5/8", "192.168.1.5/24"}));
    // qa already has two networks and is left alone. qb's single network is shared with qa, so qb
    // alone gets the first candidate.
    EXPECT_EQ(Addresses("qb"), (List{"1.1.1.4/24", "192.168.1.6/24"}));
}

TEST_F(AdapterAddresses, NeverANetworkThatIsInUse) {
    // qc's networks 1.0.0.0 and 1.1.1.0 are both below and at the first candidates.
    Pair("qa", "qb");
    Pair("qc", "qd");
    Address("qa", "192.168.77.1/24");
    Address("qb", "192.168.77.2/24");
    Address("qc", "1.0.0.9/24");
    Address("qc", "1.1.1.9/24");
    const auto [low, high] = ByIndex("qa", "qb");
    netns::Enter in(ns_);
    PhantomIps phantoms;
    phantoms.Update();
    EXPECT_EQ(Addresses(low), (List{"1.1.2.3/24", "192.168.77." + std::string(low == "qa" ? "1" : "2") + "/24"}));
    EXPECT_EQ(Addresses(high), (List{"1.1.3.3/24", "192.168.77." + std::string(high == "qa" ? "1" : "2") + "/24"}));
    EXPECT_EQ(Addresses("qc"), (List{"1.0.0.9/24", "1.1.1.9/24"}));
    // qd has no address, so it gets nothing.
    EXPECT_TRUE(Addresses("qd").empty());
}

TEST_F(AdapterAddresses, ARefusedAddIsAnAttempt) {
    Pair("qa", "qb");
    Address("qa", "192.168.77.1/24");
    Address("qb", "192.168.77.2/24");
    const auto [low, high] = ByIndex("qa", "qb");
    const uint32_t lowIndex = Index(low);
    const uint32_t highIndex = Index(high);
    RecordingHelper recorder;
    // Starts at a nonzero value so a thread that never assigned it is caught.
    std::size_t added = 99;
    // Without CAP_NET_ADMIN the kernel refuses every new address, as it does an ordinary user.
    std::thread([&] {
        netns::Enter in(ns_);
        WithoutCapabilities drop({CAP_NET_ADMIN});
        PhantomIps phantoms(recorder);
        phantoms.Update();
        added = phantoms.Added().size();
    }).join();

    EXPECT_EQ(added, 0u);
    // 64 = two adapters × 32 attempts. ASSERT stops the test before the loop would index past a
    // shorter log.
    ASSERT_EQ(recorder.adds.size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(recorder.adds[i].index, i < 32 ? lowIndex : highIndex) << i;
        EXPECT_EQ(recorder.adds[i].address, Ip(("1.1.1." + std::to_string(4 + i % 32)).c_str())) << i;
        EXPECT_EQ(recorder.answers[i], ERROR_ACCESS_DENIED) << i;
    }
    EXPECT_EQ(Addresses(low).size(), 1u);
    EXPECT_EQ(Addresses(high).size(), 1u);
}

// The same layouts through the window's own changes and through quillbeam-netadmin, which checks
// each request with the window's selection and walk: the helper grants every address the window
// proposes at its first attempt, the two end with the same addresses, and no route for the extra
// networks appears.
TEST_F(AdapterAddresses, TheWindowAndTheHelperTakeTheSameAddresses) {
    struct Layout {
        const char* what;
        const char* commands;  // qa and qb are the pair; qc and qd another pair
        const char* first;     // the extra address of the pair's lower index, then the higher's
        const char* second;
    };
    const Layout layouts[] = {
        {"two adapters on one network", "ip addr add 192.168.77.1/24 dev qa; ip addr add 192.168.77.2/24 dev qb",
         "1.1.1.4/24", "1.1.2.3/24"},
        {"the pair on the first candidates' network", "ip addr add 1.1.1.1/24 dev qa; ip addr add 1.1.1.2/24 dev qb",
         "1.1.2.3/24", "1.1.3.3/24"},
        {"networks in use below and at the first candidate",
         "ip addr add 192.168.77.1/24 dev qa; ip addr add 192.168.77.2/24 dev qb; "
         "ip addr add 1.0.0.9/24 dev qc; ip addr add 1.1.1.9/24 dev qc",
         "1.1.2.3/24", "1.1.3.3/24"},
        {"a /16 below the first candidate widens every network",
         "ip addr add 192.168.77.1/24 dev qa; ip addr add 192.168.77.2/24 dev qb; ip addr add 1.1.0.9/16 dev qc",
         "1.2.0.3/24", "1.3.0.3/24"},
        {"a /8 pair past two used /8 networks, a /24 beside them",
         "ip addr add 1.2.3.1/8 dev qa; ip addr add 1.2.3.2/8 dev qb; ip addr add 2.0.0.1/8 dev qc; "
         "ip addr add 3.0.0.1/8 dev qc; ip addr add 172.16.0.1/24 dev qc",
         "4.0.0.3/24", "5.0.0.3/24"},
    };
    for (const Layout& layout : layouts) {
        // Every layout runs twice, once through the system helper and once through the helper
        // program, and each run builds it in a namespace from AddNamespace.
        for (const bool throughHelper : {false, true}) {
            SCOPED_TRACE(std::string(layout.what) + (throughHelper ? ", through the helper" : ", in-process"));
            const std::string ns = lab_->AddNamespace("walk");
            // A nonzero exit status fails the test, but the output is still returned for the
            // caller.
            const auto shell = [&](const std::string& command) {
                const netns::RunResult result = lab_->Shell(ns, command);
                EXPECT_EQ(result.status, 0) << command << ": " << result.output;
                return result.output;
            };
            shell(
                "ip link add qa type veth peer name qb && ip link add qc type veth peer name qd && "
                "for d in qa qb qc qd; do ip link set $d up; done");
            // set -e makes the first failing command stop the layout and give a nonzero status.
            shell(std::string("set -e; ") + layout.commands);
            // Route snapshot from before Update, compared with the one taken while the extra
            // addresses exist.
            const std::string routes = shell("ip -4 route show table all | sort");
            std::map<std::string, uint32_t> index;
            lab_->RunIn(ns, [&] {
                for (const char* device : {"qa", "qb"})
                    index[device] = if_nametoindex(device);
            });
            const std::string low = index["qa"] < index["qb"] ? "qa" : "qb";
            const std::string high = low == "qa" ? "qb" : "qa";

            std::vector<RecordingHelper::Add> adds;
            std::vector<uint32_t> answers;
            std::vector<std::string> lowHad;
            std::vector<std::string> highHad;
            std::string routesWhile;
            lab_->RunIn(ns, [&] {
                NetAdminClient client(NETADMIN_PROGRAM);
                NetAdminIpHelper viaHelper(client);
                // The cast makes both branches of the conditional IpHelper lvalues. client and
                // viaHelper are declared first, so they outlive the recorder.
                RecordingHelper recorder(throughHelper ? static_cast<IpHelper&>(viaHelper) : SystemIpHelper());
                {
                    // The inner scope takes the snapshots while the addresses exist, and destroys
                    // PhantomIps before the logs are copied out.
                    PhantomIps phantoms(recorder);
                    phantoms.Update();
                    lowHad = Addresses(ns, low);
                    highHad = Addresses(ns, high);
                    routesWhile = lab_->Shell(ns, "ip -4 route show table all | sort").output;
                }
                adds = recorder.adds;
                answers = recorder.answers;
            });
            // Each list holds the adapter's own address as well, so the expected extra address is
            // searched for, not compared whole.
            EXPECT_NE(std::find(lowHad.begin(), lowHad.end(), layout.first), lowHad.end()) << low;
            EXPECT_NE(std::find(highHad.begin(), highHad.end(), layout.second), highHad.end()) << high;
            // Exactly two adds means each adapter got its address at the first attempt, with no
            // refusal to retry.
            EXPECT_EQ(adds.size(), 2u) << "the helper refused what the window proposed";
            EXPECT_EQ(std::count(answers.begin(), answers.end(), NO_ERROR), 2);
            // The extra addresses' own local and broadcast routes aside, the routes stay as they were.
            std::istringstream lines(routesWhile);
            std::string kept;
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("local ", 0) != 0 && line.rfind("broadcast ", 0) != 0)
                    kept += line + "\n";
            std::istringstream before(routes);
            std::string was;
            for (std::string line; std::getline(before, line);)
                if (line.rfind("local ", 0) != 0 && line.rfind("broadcast ", 0) != 0)
                    was += line + "\n";
            EXPECT_EQ(kept, was);
            // After PhantomIps is destroyed, the lower adapter's extra address must be gone.
            EXPECT_EQ(shell("ip -4 -o addr show dev " + low).find(layout.first), std::string::npos) << "not removed";
        }
    }
}

using ArpEntries = InNamespace;

TEST_F(ArpEntries, EveryEntryOfTheAddressGoesAndNoOther) {
    Pair("qa", "qb");
    Pair("qc", "qd");
    MustShell(
        "ip neigh add 192.168.77.9 lladdr 02:00:00:00:00:09 dev qa nud permanent && "
        "ip neigh add 192.168.77.9 lladdr 02:00:00:00:00:19 dev qc nud permanent && "
        "ip neigh add 192.168.77.10 lladdr 02:00:00:00:00:10 dev qa nud permanent");
    const uint32_t qa = Index("qa");
    netns::Enter in(ns_);

    // Checks how a kernel entry maps to a row: a 6-byte link address whose last byte matches the
    // lladdr, and permanent shown as static.
    const std::vector<MIB_IPNETROW> rows = GetArpTable();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const MIB_IPNETROW& r) { return r.Addr == Ip("192.168.77.9") && r.Index == qa; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->PhysAddrLen, 6u);
    EXPECT_EQ(row->PhysAddr[5], 0x09);
    EXPECT_EQ(row->Type, MIB_IPNET_TYPE_STATIC);

    // An address with no entry deletes nothing.
    EXPECT_EQ(DeleteArpEntries("192.168.77.99"), 0);
    EXPECT_EQ(DeleteArpEntries("192.168.77.9"), 2);
    const std::string left = Shell("ip -4 neigh show").output;
    EXPECT_EQ(left.find("192.168.77.9 "), std::string::npos) << left;
    EXPECT_NE(left.find("192.168.77.10 "), std::string::npos) << left;
    // A second delete finds nothing left and returns 0.
    EXPECT_EQ(DeleteArpEntries("192.168.77.9"), 0);
}

// The window's route: the rows are read in-process, the deletes go through quillbeam-netadmin, which
// clears learned entries and leaves the administrator's static ones.
TEST_F(ArpEntries, ThroughTheHelperLearnedEntriesGoAndStaticOnesStay) {
    Pair("qa", "qb");
    Pair("qc", "qd");
    // .9 is learned on two devices, .10 is learned on one, and .11 is permanent.
    MustShell(
        "ip neigh add 192.168.77.9 lladdr 02:00:00:00:00:09 dev qa nud stale && "
        "ip neigh add 192.168.77.9 lladdr 02:00:00:00:00:19 dev qc nud reachable && "
        "ip neigh add 192.168.77.10 lladdr 02:00:00:00:00:10 dev qa nud stale && "
        "ip neigh add 192.168.77.11 lladdr 02:00:00:00:00:11 dev qa nud permanent");
    // The helper leaves an entry that the kernel changed within the last second, as these were.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 s until .9's entries report at least 1 as their youngest age. If time runs
    // out, the loop just ends and the assertions below decide.
    while (YoungestArpEntry(Shell("ip -s -4 neigh show 192.168.77.9").output) < 1 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    netns::Enter in(ns_);
    NetAdminClient client(NETADMIN_PROGRAM);
    NetAdminIpHelper helper(client);
    // Both learned entries of .9 are removed through the helper program.
    EXPECT_EQ(DeleteArpEntries("192.168.77.9", helper), 2);
    // The permanent .11 entry is left in place, so 0 are reported deleted.
    EXPECT_EQ(DeleteArpEntries("192.168.77.11", helper), 0);
    const std::string left = Shell("ip -4 neigh show").output;
    EXPECT_EQ(left.find("192.168.77.9 "), std::string::npos) << left;
    EXPECT_NE(left.find("192.168.77.10 "), std::string::npos) << left;
    EXPECT_NE(left.find("192.168.77.11 "), std::string::npos) << left;
    // No notice is pending on the client after these requests.
    EXPECT_EQ(client.TakeNotice(), std::nullopt);
}

}  // namespace
