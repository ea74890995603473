// Discovery with the real limited broadcast, inside network namespaces made by the test: one
// namespace for the program, a switch, and cameras in namespaces of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/discovery.h"
#include "network/network_errors.h"
#include "tests/app/camera_on_lan.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/netns/netns.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string kProbe = "Quorvane_Velmira-KR4020";
// Cameras in other namespaces, some in other processes, answer within 5 ms on an idle machine but
// not always while the whole suite runs under the sanitizers.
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
        discovery.SetReceiveWait(kLoadedWaitMs);
        EXPECT_EQ(Discover(discovery, c.passes, 200), c.found);
        if (c.found == 1) {
            EXPECT_EQ(Found(discovery)[0], "00:1a:2b:3c:4d:5e 192.168.1.60");
        }
    }
}

TEST_F(DiscoveryLab, NoRouteGivesNoCameras) {
    StartCamera("192.168.1.70", "00:00:00:00:00:70");
    // On the same switch, but without a route for the limited broadcast.
    const std::string lonely = lab_->AddNamespace("lonely");
    lab_->Attach(lan_, lonely, "192.168.1.2/24");
    SetCamera discovery;
    discovery.SetReceiveWait(kLoadedWaitMs);
    uint32_t found = 99;
    lab_->RunIn(lonely, [&] { found = discovery.Discover(3, 500); });
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(discovery.GetReplies().empty());
    // The program's own namespace, with its route, finds the camera.
    EXPECT_EQ(Discover(discovery, 3), 1u);
}

}  // namespace
