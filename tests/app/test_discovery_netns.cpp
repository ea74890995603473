// Discovery with the real limited broadcast, inside network namespaces made by the test: one
// namespace for the program, a switch, and cameras in namespaces of their own.

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/discovery.h"
#include "app/extra_addresses.h"
#include "network/network_errors.h"
#include "platform/netadmin/admin_ip_helper.h"
#include "platform/netadmin/client.h"
#include "tests/app/camera_on_lan.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/netns/netns.h"
#include "tests/support/capabilities.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string kProbe = "Quorvane_Velmira-KR4020";
// Cameras in other namespaces, some in other processes, answer within the program's pause on an
// idle machine but not always while the whole suite runs under the sanitizers.
constexpr uint32_t kLoadedWaitMs = 250;

Bytes Reply(uint8_t type, const Bytes& mac, const Bytes& ip, std::size_t total = 34) {
    Bytes d(kProbe.begin(), kProbe.end());
    d.push_back(type);
    d.insert(d.end(), mac.begin(), mac.end());
    d.insert(d.end(), ip.begin(), ip.end());
    d.resize(total, 0xA5);
    return d;
}

std::string MacText(const KR4020AddrInherit& a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4],
                  a.mac[5]);
    return text;
}

std::vector<std::string> Found(const SetCamera& discovery) {
    std::vector<std::string> out;
    for (const auto& a : discovery.GetReplies())
        out.push_back(MacText(a) + " " + AddrToText(a).c_str());
    return out;
}

// The program's namespace on a switch, with the default route the limited broadcast leaves by.
class DiscoveryLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
        lab_ = std::make_unique<netns::Lab>();
        lan_ = lab_->AddSwitch("lan");
        pc_ = lab_->AddNamespace("pc");
        lab_->AddRoute(pc_, "default", lab_->Attach(lan_, pc_, "192.168.1.1/24"));
    }

    void StartCamera(const std::string& address, const std::string& mac, const std::vector<std::string>& extra = {}) {
        const std::string ns = lab_->AddNamespace("cam");
        const std::string device = lab_->Attach(lan_, ns, address + "/24");
        // A camera outside the program's network answers by its own default route.
        lab_->AddRoute(ns, "default", device);
        std::vector<std::string> argv = {FAKECAM_PROGRAM, "--mac", mac};
        argv.insert(argv.end(), extra.begin(), extra.end());
        netns::Process& camera = lab_->Start(ns, argv);
        ASSERT_TRUE(camera.WaitForLine("fakecam ready", 5s));
    }

    // An in-process camera in a namespace of its own, for its fault rules and its log.
    fakecam::FakeCamera& InProcessCamera(const std::string& address) {
        cameras_.push_back(CameraOnLan(*lab_, lan_, address));
        return *cameras_.back();
    }

    uint32_t Discover(SetCamera& discovery, uint32_t passes, uint32_t limit = 500) {
        uint32_t found = 0;
        lab_->RunIn(pc_, [&] { found = discovery.Discover(passes, limit); });
        return found;
    }

    std::unique_ptr<netns::Lab> lab_;
    std::string lan_;
    std::string pc_;
    std::vector<std::unique_ptr<fakecam::FakeCamera>> cameras_;
};

TEST_F(DiscoveryLab, CamerasInOtherNamespacesAnswerOneProbeInMacOrder) {
    StartCamera("192.168.1.30", "00:1a:2b:00:00:ff");
    StartCamera("192.168.1.10", "00:1a:2b:00:00:05");
    StartCamera("192.168.1.20", "f0:00:00:00:00:01");
    // Set to another network: it still answers, with the address it holds.
    StartCamera("10.0.0.200", "00:1a:2b:00:00:80");
    // Two cameras with one MAC: counted once.
    StartCamera("192.168.1.40", "00:00:00:00:00:07");
    StartCamera("192.168.1.41", "00:00:00:00:00:07");

    SetCamera discovery;

    discovery.SetReceiveWait(kLoadedWaitMs);
    EXPECT_EQ(Discover(discovery, 3), 5u);
    const auto found = Found(discovery);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_TRUE(found[0] == "00:00:00:00:00:07 192.168.1.40" || found[0] == "00:00:00:00:00:07 192.168.1.41")
        << found[0];
    EXPECT_EQ(found[1], "00:1a:2b:00:00:05 192.168.1.10");
    EXPECT_EQ(found[2], "00:1a:2b:00:00:80 10.0.0.200");
    EXPECT_EQ(found[3], "00:1a:2b:00:00:ff 192.168.1.30");
    EXPECT_EQ(found[4], "f0:00:00:00:00:01 192.168.1.20");

    // The next discovery starts from an empty set.
    EXPECT_EQ(Discover(discovery, 0), 0u);
    EXPECT_TRUE(discovery.GetReplies().empty());
}

TEST_F(DiscoveryLab, OneProbePerPassToPort69) {
    fakecam::FakeCamera& camera = InProcessCamera("192.168.1.50");
    SetCamera discovery;
    discovery.SetReceiveWait(kLoadedWaitMs);
    // A first discovery proves the path through the new switch before the probes are counted.
    ASSERT_EQ(Discover(discovery, 3, 100), 1u);
    camera.ClearLog();
    EXPECT_EQ(Discover(discovery, 3, 100), 1u);
    Bytes probe(kProbe.begin(), kProbe.end());
    probe.push_back(1);
    std::vector<fakecam::PacketRecord> probes;
    for (const auto& p : camera.Packets())
        if (p.kind == fakecam::PacketKind::kProbe)
            probes.push_back(p);
    ASSERT_EQ(probes.size(), 3u);
    for (const auto& p : probes) {
        EXPECT_EQ(p.bytes, probe);
        EXPECT_EQ(p.peerAddress, "192.168.1.1");
        EXPECT_EQ(p.localPort, 69);
        // The same socket sends every pass.
        EXPECT_EQ(p.peerPort, probes[0].peerPort);
    }
}

TEST_F(DiscoveryLab, MalformedRepliesAreIgnoredOrEndTheirPass) {
    const Bytes mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const Bytes ip{192, 168, 1, 60};
    Bytes shifted{'a', 'b', 'c', 'd', 'e'};
    const Bytes body = Reply(1, mac, ip);
    shifted.insert(shifted.end(), body.begin(), body.end());

    struct Case {
        const char* what;
        std::vector<Bytes> replies;  // the datagrams the camera sends for each probe, in order
        uint32_t passes;
        uint32_t found;
    };
    const Case cases[] = {
        {"33 bytes", {Reply(1, mac, ip, 33)}, 3, 0},
        {"24 bytes: probe text and type 1", {Reply(1, {}, {}, 24)}, 3, 0},
        {"type 2", {Reply(2, mac, ip)}, 3, 0},
        {"probe text at offset 5", {shifted}, 3, 0},
        {"bytes after offset 34", {Reply(1, mac, ip, 100)}, 3, 1},
        {"exactly 128 bytes", {Reply(1, mac, ip, 128)}, 1, 1},
        {"129 bytes", {Reply(1, mac, ip, 129)}, 3, 0},
        // A failed receive ends the pass: the good reply behind it waits for the next pass.
        {"129 bytes, then a good reply, one pass", {Reply(1, mac, ip, 129), Reply(1, mac, ip)}, 1, 0},
        {"129 bytes, then a good reply, two passes", {Reply(1, mac, ip, 129), Reply(1, mac, ip)}, 2, 1},
        {"zero bytes, then a good reply, one pass", {Bytes{}, Reply(1, mac, ip)}, 1, 0},
        {"zero bytes, then a good reply, two passes", {Bytes{}, Reply(1, mac, ip)}, 2, 1},
    };
    fakecam::FakeCamera& camera = InProcessCamera("192.168.1.60");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera.ClearFaults();
        for (const Bytes& reply : c.replies)
            camera.AddFault(fakecam::FaultRule::Reply(fakecam::PacketKind::kDiscoveryReply, reply));
        SetCamera discovery;
        // A reply the camera's thread sends late on a loaded machine must not pass for one ignored;
        // where nothing may be found, every pass waits in full, so those keep the short wait.
        discovery.SetReceiveWait(c.found ? 1000 : kLoadedWaitMs);
        EXPECT_EQ(Discover(discovery, c.passes, c.found ? 1500 : 200), c.found);
        if (c.found == 1) {
            EXPECT_EQ(Found(discovery), std::vector<std::string>{"00:1a:2b:3c:4d:5e 192.168.1.60"});
        }
    }
}

// The program's adapters as the test lays them out, each on a switch of its own or a shared one,
// with the emulator program as the cameras; a new lab for every layout.
class AdapterLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
    }
};

TEST_F(AdapterLayouts, EveryAdapterWithAnAddressHearsItsCameras) {
    struct Adapter {
        std::string lan;
        std::string address;  // with prefix; empty: none
        std::string route;    // "default" with a gateway, or empty
        bool up = true;
    };
    struct Camera {
        std::string lan;
        std::string address;
        std::string mac;
    };
    struct Layout {
        const char* what;
        std::vector<Adapter> adapters;
        std::vector<Camera> cameras;
        std::vector<std::string> found;  // in MAC order
    };
    const Layout layouts[] = {
        {"one adapter, static addresses, no gateway",
         {{"cams", "192.168.1.1/24", ""}},
         {{"cams", "192.168.1.10", "00:00:00:00:00:10"}, {"cams", "192.168.1.20", "00:00:00:00:00:20"}},
         {"00:00:00:00:00:10 192.168.1.10", "00:00:00:00:00:20 192.168.1.20"}},
        {"default route on the Wi-Fi adapter, cameras on the Ethernet one",
         {{"wifi", "10.0.0.5/24", "10.0.0.1"}, {"cams", "192.168.1.1/24", ""}},
         {{"cams", "192.168.1.10", "00:00:00:00:00:10"}},
         {"00:00:00:00:00:10 192.168.1.10"}},
        {"cameras on the networks of two adapters",
         {{"one", "192.168.1.1/24", "192.168.1.254"}, {"two", "192.168.2.1/24", ""}},
         {{"one", "192.168.1.10", "00:00:00:00:00:10"}, {"two", "192.168.2.20", "00:00:00:00:00:20"}},
         {"00:00:00:00:00:10 192.168.1.10", "00:00:00:00:00:20 192.168.2.20"}},
        // Passed over, they keep nothing from the adapter that can send.
        {"an adapter that is down and one without an address",
         {{"down", "192.168.3.1/24", "", false}, {"bare", "", ""}, {"cams", "192.168.1.1/24", ""}},
         {{"down", "192.168.3.10", "00:00:00:00:00:03"},
          {"bare", "192.168.4.10", "00:00:00:00:00:04"},
          {"cams", "192.168.1.10", "00:00:00:00:00:10"}},
         {"00:00:00:00:00:10 192.168.1.10"}},
        {"no adapter can send",
         {{"down", "192.168.3.1/24", "", false}, {"bare", "", ""}},
         {{"down", "192.168.3.10", "00:00:00:00:00:03"}, {"bare", "192.168.4.10", "00:00:00:00:00:04"}},
         {}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        netns::Lab lab;
        std::map<std::string, std::string> switches;
        const auto lan = [&](const std::string& name) -> const std::string& {
            auto found = switches.find(name);
            if (found == switches.end())
                found = switches.emplace(name, lab.AddSwitch(name)).first;
            return found->second;
        };
        const std::string pc = lab.AddNamespace("pc");
        for (const Adapter& adapter : layout.adapters) {
            const std::string device = lab.Attach(lan(adapter.lan), pc, adapter.address);
            if (!adapter.route.empty())
                lab.AddRoute(pc, "default", device, adapter.route);
            if (!adapter.up)
                lab.Ip(pc, {"link", "set", device, "down"});
        }
        for (const Camera& camera : layout.cameras) {
            const std::string ns = lab.AddNamespace("cam");
            lab.Attach(lan(camera.lan), ns, camera.address + "/24");
            netns::Process& process = lab.Start(ns, {FAKECAM_PROGRAM, "--mac", camera.mac});
            ASSERT_TRUE(process.WaitForLine("fakecam ready", 5s));
        }
        SetCamera discovery;
        discovery.SetReceiveWait(kLoadedWaitMs);
        uint32_t found = 99;
        lab.RunIn(pc, [&] { found = discovery.Discover(3, 500); });
        EXPECT_EQ(found, layout.found.size());
        EXPECT_EQ(Found(discovery), layout.found);
    }
}

// Two adapters on the one camera network, each given an extra address of its own before the
// search, as the window does, in-process and through quillbeam-netadmin: every camera hears the
// probe through each adapter, from the adapter's own address on that network, and the extra
// networks take no traffic from the routes while the addresses stand.
TEST_F(AdapterLayouts, TwoAdaptersOnOneNetworkEachProbeEveryCamera) {
    for (const bool throughHelper : {false, true}) {
        SCOPED_TRACE(throughHelper ? "through quillbeam-netadmin" : "in-process");
        netns::Lab lab;
        const std::string lan = lab.AddSwitch("lan");
        const std::string pc = lab.AddNamespace("pc");
        lab.AddRoute(pc, "default", lab.Attach(lan, pc, "192.168.1.1/24"), "192.168.1.254");
        lab.Attach(lan, pc, "192.168.1.2/24");
        std::vector<std::unique_ptr<fakecam::FakeCamera>> cameras;
        for (const auto& [address, last] : {std::pair{"192.168.1.10", 0x10}, std::pair{"192.168.1.20", 0x20}}) {
            fakecam::CameraOptions options;
            options.mac = {0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(last)};
            cameras.push_back(CameraOnLan(lab, lan, address, options));
        }
        const auto routeTo = [&](const char* address) {
            return lab.Shell(pc, std::string("ip route get ") + address).output;
        };
        const std::string before1 = routeTo("1.1.1.77");
        const std::string before2 = routeTo("1.1.2.77");
        ASSERT_NE(before1.find("via 192.168.1.254"), std::string::npos) << before1;

        std::unique_ptr<NetAdminClient> client;
        std::unique_ptr<NetAdminIpHelper> viaHelper;
        std::unique_ptr<PhantomIps> phantoms;
        lab.RunIn(pc, [&] {
            client = std::make_unique<NetAdminClient>(NETADMIN_PROGRAM);
            viaHelper = std::make_unique<NetAdminIpHelper>(*client);
            phantoms = throughHelper ? std::make_unique<PhantomIps>(*viaHelper) : std::make_unique<PhantomIps>();
            phantoms->Update();
        });
        ASSERT_EQ(phantoms->Added().size(), 2u) << "each adapter was to get an extra address";
        const std::string shown = lab.Shell(pc, "ip -4 -o addr show").output;
        EXPECT_NE(shown.find("inet 1.1.1.4/24"), std::string::npos) << shown;
        EXPECT_NE(shown.find("inet 1.1.2.3/24"), std::string::npos) << shown;
        EXPECT_EQ(routeTo("1.1.1.77"), before1);
        EXPECT_EQ(routeTo("1.1.2.77"), before2);

        SetCamera discovery;
        discovery.SetReceiveWait(kLoadedWaitMs);
        uint32_t found = 0;
        lab.RunIn(pc, [&] { found = discovery.Discover(3, 500); });
        EXPECT_EQ(found, 2u);
        EXPECT_EQ(Found(discovery),
                  (std::vector<std::string>{"00:00:00:00:00:10 192.168.1.10", "00:00:00:00:00:20 192.168.1.20"}));
        for (const auto& camera : cameras) {
            std::map<std::string, int> probesFrom;
            for (const auto& p : camera->Packets())
                if (p.kind == fakecam::PacketKind::kProbe)
                    ++probesFrom[p.peerAddress];
            EXPECT_EQ(probesFrom, (std::map<std::string, int>{{"192.168.1.1", 3}, {"192.168.1.2", 3}}));
        }
        lab.RunIn(pc, [&] {
            phantoms.reset();
            viaHelper.reset();
            client.reset();
        });
    }
}

// Cameras, or a PC, a few milliseconds late: every one is listed with the pause the program uses.
// The gaps between them are wider than the pause that once ended a pass.
TEST_F(DiscoveryLab, CamerasThatAnswerUpTo30MsLateAreListed) {
    std::vector<std::string> expected;
    for (int late : {0, 15, 30}) {
        fakecam::CameraOptions options;
        options.mac = {0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(late)};
        const std::string address = "192.168.1." + std::to_string(100 + late);
        cameras_.push_back(CameraOnLan(*lab_, lan_, address, options));
        cameras_.back()->AddFault(
            fakecam::FaultRule::Delay(fakecam::PacketKind::kDiscoveryReply, std::chrono::milliseconds(late)));
        char mac[18];
        std::snprintf(mac, sizeof mac, "00:00:00:00:00:%02x", late);
        expected.push_back(std::string(mac) + " " + address);
    }
    SetCamera discovery;
    EXPECT_EQ(Discover(discovery, 3), expected.size());
    EXPECT_EQ(Found(discovery), expected);
}

// Far more replies at once than the system's default receive buffer holds.
TEST_F(DiscoveryLab, ABurstOf2000RepliesIsHeardWhole) {
    constexpr int kReplies = 2000;
    fakecam::FakeCamera& camera = InProcessCamera("192.168.1.80");
    for (int i = 0; i < kReplies; ++i) {
        const Bytes mac{0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        camera.AddFault(
            fakecam::FaultRule::Reply(fakecam::PacketKind::kDiscoveryReply, Reply(1, mac, {192, 168, 1, 80})));
    }
    SetCamera discovery;
    discovery.SetReceiveWait(kLoadedWaitMs);
    // One pass: what the buffer dropped would not come again.
    EXPECT_EQ(Discover(discovery, 1, 5000), static_cast<uint32_t>(kReplies));
}

uint64_t RmemMax() {
    std::ifstream file("/proc/sys/net/core/rmem_max");
    uint64_t value = 0;
    file >> value;
    return value;
}

// The receive buffer of the discovery's own socket, as ss shows it in the program's namespace while
// a search without cameras runs (its one pass waits a second for an answer); 0 when none was seen.
uint64_t BufferWhileDiscovering(netns::Lab& lab, const std::string& pc, bool withRight) {
    SetCamera discovery;
    discovery.SetReceiveWait(1000);
    std::atomic<bool> done = false;
    std::thread search([&] {
        const auto run = [&] { lab.RunIn(pc, [&] { discovery.Discover(1, 1000); }); };
        if (withRight)
            run();
        else
            RunWithoutCapabilities({CAP_NET_ADMIN}, run);
        done = true;
    });
    uint64_t buffer = 0;
    while (!done && buffer == 0) {
        const std::string shown = lab.Shell(pc, "ss -uamn").output;
        const std::size_t at = shown.find("skmem:(");
        const std::size_t rb = at == std::string::npos ? at : shown.find(",rb", at);
        if (rb != std::string::npos)
            buffer = std::strtoull(shown.c_str() + rb + 3, nullptr, 10);
    }
    search.join();
    return buffer;
}

// With the right to change the network configuration the buffer holds a burst of 4000 replies (of
// about a kilobyte each as the system counts them) whatever the system's limit; without it, what
// the limit allows (the system shows twice what it granted).
TEST_F(DiscoveryLab, TheSocketAsksForRoomFor4000Replies) {
    EXPECT_GE(BufferWhileDiscovering(*lab_, pc_, true), 4000u * 1024u);
    EXPECT_EQ(BufferWhileDiscovering(*lab_, pc_, false),
              2 * std::min<uint64_t>(RmemMax(), SetCamera::kReceiveBufferBytes));
}

TEST_F(DiscoveryLab, WithoutCamerasEachPassEndsAtTheFirstPause) {
    SetCamera discovery;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Discover(discovery, 3, 5000), 0u);
    // Far below one pass's limit, however busy the machine: three pauses end the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A UDP socket of the calling thread's namespace on a free port of every address, as a socket
// source hands the search one; `local` is where it listens.
bool BindAnyPort(int& socket, sockaddr_in& local) {
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    local = {};
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    return socket >= 0 && bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0;
}

// The socket a source hands over is the one that probes and hears, taken as it is.
TEST_F(DiscoveryLab, ASocketFromTheSourceIsAdoptedAsItIs) {
    fakecam::FakeCamera& camera = InProcessCamera("192.168.1.90");
    int kept = -1;
    uint16_t port = 0;
    int buffer = 0;
    lab_->RunIn(pc_, [&] {
        sockaddr_in local{};
        ASSERT_TRUE(BindAnyPort(kept, local));
        port = ntohs(local.sin_port);
        const int asked = 100000;
        setsockopt(kept, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
        socklen_t length = sizeof buffer;
        getsockopt(kept, SOL_SOCKET, SO_RCVBUF, &buffer, &length);
    });
    ASSERT_GE(kept, 0);
    int calls = 0;
    SetCamera discovery;
    discovery.SetReceiveWait(kLoadedWaitMs);
    // The copy goes to the discovery, which closes it; the test keeps the socket through the other.
    discovery.SetSocketSource([&] {
        ++calls;
        return static_cast<int32_t>(dup(kept));
    });
    EXPECT_EQ(Discover(discovery, 3), 1u);
    EXPECT_EQ(calls, 1);
    for (const auto& p : camera.Packets()) {
        if (p.kind == fakecam::PacketKind::kProbe) {
            EXPECT_EQ(p.peerPort, port);
        }
    }
    int now = 0;
    socklen_t length = sizeof now;
    getsockopt(kept, SOL_SOCKET, SO_RCVBUF, &now, &length);
    EXPECT_EQ(now, buffer) << "the adopted socket's buffer was changed";
    close(kept);

    // -1: the discovery opens a socket of its own.
    camera.ClearLog();
    discovery.SetSocketSource([] { return int32_t{-1}; });
    EXPECT_EQ(Discover(discovery, 3), 1u);
    for (const auto& p : camera.Packets()) {
        if (p.kind == fakecam::PacketKind::kProbe) {
            EXPECT_NE(p.peerPort, port);
        }
    }
}

// A kept socket hears between searches: what waits in it when a search starts is stale, such as the
// late replies of a camera that has gone since, and is not listed.
TEST_F(DiscoveryLab, WhatAKeptSocketHeardBeforeTheProbeIsNotListed) {
    InProcessCamera("192.168.1.90");
    int kept = -1;
    lab_->RunIn(pc_, [&] {
        sockaddr_in local{};
        ASSERT_TRUE(BindAnyPort(kept, local));
        const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Many cameras' replies, over-long datagrams in a row and an empty one among them.
        for (int i = 0; i < 300; ++i) {
            const Bytes reply = Reply(1, {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(i)}, {192, 168, 1, 200},
                                      i == 7 || i == 8 ? 400
                                      : i == 9         ? 0
                                                       : 34);
            sendto(sender, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        close(sender);
    });
    ASSERT_GE(kept, 0);
    SetCamera discovery;
    discovery.SetReceiveWait(kLoadedWaitMs);
    discovery.SetSocketSource([&] { return static_cast<int32_t>(dup(kept)); });
    EXPECT_EQ(Discover(discovery, 3), 1u);
    const auto found = Found(discovery);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].substr(18), "192.168.1.90") << found[0];
    // The copy went without shutting the kept socket: the next search hears on it as well.
    EXPECT_EQ(Discover(discovery, 3), 1u);
    close(kept);
}

// The processor time the calling thread has used.
std::chrono::microseconds ThreadTime() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// A kept socket in error is not read over and over until the drain's limit: an error that stays
// ends the drain at once, one that the system reports once does not stop it early either.
TEST_F(DiscoveryLab, AKeptSocketInErrorEndsTheDrainAtOnce) {
    const struct {
        const char* what;
        std::function<void(int socket, sockaddr_in& local)> spoil;
    } cases[] = {
        // Not connected, the system answers ENOTCONN and shuts it all the same.
        {"shut for receiving",
         [](int socket, sockaddr_in&) {
             shutdown(socket, SHUT_RD);
             pollfd shut{socket, POLLRDHUP, 0};
             ASSERT_EQ(poll(&shut, 1, 0), 1);
         }},
        // The port is closed: the loopback answers the send with port unreachable, which the
        // connected socket keeps as its pending error. Stale replies wait behind it.
        {"a pending error, with replies behind it",
         [](int socket, sockaddr_in& local) {
             const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
             sockaddr_in from{};
             from.sin_family = AF_INET;
             from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             socklen_t length = sizeof from;
             ASSERT_EQ(bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
             getsockname(sender, reinterpret_cast<sockaddr*>(&from), &length);
             sockaddr_in closed = from;
             closed.sin_port = htons(9);
             ASSERT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
             ASSERT_EQ(send(socket, "x", 1, 0), 1);
             int pending = 0;
             length = sizeof pending;
             for (int i = 0; i < 200 && pending == 0; ++i) {
                 std::this_thread::sleep_for(1ms);
                 pollfd ready{socket, POLLERR, 0};
                 if (poll(&ready, 1, 0) == 1)
                     pending = 1;
             }
             ASSERT_EQ(pending, 1) << "no port unreachable came";
             // The connected socket hears its peer only: replies from the sender's port.
             ASSERT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
             local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             for (int i = 0; i < 50; ++i) {
                 const Bytes reply = Reply(1, {0x02, 0x00, 0x00, 0x00, 0x02, static_cast<uint8_t>(i)}, {192, 168, 1, 201});
                 sendto(sender, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&local), sizeof local);
             }
             close(sender);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int kept = -1;
        std::chrono::microseconds used{};
        std::chrono::steady_clock::duration took{};
        SetCamera discovery;
        discovery.SetSocketSource([&] { return static_cast<int32_t>(dup(kept)); });
        lab_->RunIn(pc_, [&] {
            sockaddr_in local{};
            ASSERT_TRUE(BindAnyPort(kept, local));
            ASSERT_NO_FATAL_FAILURE(c.spoil(kept, local));
            // No pass: the drain alone.
            const auto cpu = ThreadTime();
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(discovery.Discover(0, 500), 0u);
            took = std::chrono::steady_clock::now() - start;
            used = ThreadTime() - cpu;
        });
        ASSERT_GE(kept, 0);
        // Reading on until the limit keeps the processor busy for most of it; a busy machine gives
        // the thread less time, never more.
        EXPECT_LT(used, 50ms) << "the drain spun on the error";
        EXPECT_LT(took, 5s);
        // What waited behind a passing error was read away: the kept socket is empty.
        char byte = 0;
        EXPECT_EQ(recv(kept, &byte, 1, MSG_DONTWAIT), -1) << "stale replies were left for the search";
        close(kept);
    }
}

// The first processor this process may run on, and a thread bound to it.
int FirstCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return 0;
}

void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A sender that never pauses cannot hold the search in the drain: the pass after it still begins,
// and the whole search ends close to the drain's limit and the pass's.
TEST_F(DiscoveryLab, AKeptSocketFloodedWithoutPauseHoldsTheSearchOnlyBriefly) {
    // Batches of datagrams that are no replies, from more senders than one reader keeps up with: all
    // on the one processor the search runs on, so that a busy machine slows both sides alike.
    const int cpu = FirstCpu();
    constexpr int kFloodThreads = 8;
    int kept = -1;
    int senders[kFloodThreads] = {-1, -1, -1, -1, -1, -1, -1, -1};
    sockaddr_in local{};
    lab_->RunIn(pc_, [&] {
        ASSERT_TRUE(BindAnyPort(kept, local));
        // Room for more than the search reads in one turn on the processor (root may pass the limit).
        const int room = 32 << 20;
        setsockopt(kept, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        for (int& sender : senders)
            sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    });
    ASSERT_GE(kept, 0);
    for (const int sender : senders)
        ASSERT_GE(sender, 0);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFloodThreads; ++i)
        flood.emplace_back([&, sender = senders[i]] {
            PinTo(cpu);
            const std::string junk = "stale, no reply";
            connect(sender, reinterpret_cast<const sockaddr*>(&local), sizeof local);
            constexpr unsigned kBatch = 64;
            mmsghdr messages[kBatch] = {};
            iovec parts[kBatch];
            for (unsigned j = 0; j < kBatch; ++j) {
                parts[j] = {const_cast<char*>(junk.data()), junk.size()};
                messages[j].msg_hdr.msg_iov = &parts[j];
                messages[j].msg_hdr.msg_iovlen = 1;
            }
            while (!stop) {
                const int n = sendmmsg(sender, messages, kBatch, 0);
                if (n > 0)
                    sent += static_cast<uint64_t>(n);
            }
        });
    // The buffer full before the search starts.
    for (int i = 0; i < 2000 && sent < 40000; ++i)
        std::this_thread::sleep_for(1ms);
    SetCamera discovery;
    discovery.SetSocketSource([&] { return static_cast<int32_t>(dup(kept)); });
    std::chrono::steady_clock::duration took{};
    uint64_t sentBefore = 0;
    uint64_t sentDuring = 0;
    lab_->RunIn(pc_, [&] {
        PinTo(cpu);
        sentBefore = sent;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(discovery.Discover(1, 100), 0u);
        took = std::chrono::steady_clock::now() - start;
        sentDuring = sent - sentBefore;
    });
    stop = true;
    for (std::thread& thread : flood)
        thread.join();
    for (const int sender : senders)
        close(sender);
    close(kept);
    EXPECT_GT(sentDuring, 0u) << "the flood stopped before the search";
    // 200 ms of drain and one pass of 100 ms; a busy machine adds to the ends, not many seconds.
    EXPECT_LT(took, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::printf("search under a flood: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
