// Where a discovery stops: an adapter that refuses the probe is passed over while the others still
// probe, and a pass hears nothing that comes after its limit. Real broadcasts in namespaces of the
// test's own, with emulated cameras and a firewall rule in the program's namespace.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/discovery.h"
#include "network/network_errors.h"
#include "network/udp_socket.h"
#include "tests/app/camera_on_lan.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/netns/netns.h"

namespace {

using namespace std::chrono_literals;

// Cameras in other namespaces answer within this pause even while the whole suite runs.
constexpr uint32_t kLoadedWaitMs = 250;

std::vector<std::string> Found(const SetCamera& discovery) {
    std::vector<std::string> out;
    for (const auto& a : discovery.GetReplies()) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a.mac[0], a.mac[1], a.mac[2], a.mac[3],
                      a.mac[4], a.mac[5]);
        out.push_back(std::string(mac) + " " + AddrToText(a).c_str());
    }
    return out;
}

fakecam::CameraOptions WithMac(uint8_t last) {
    fakecam::CameraOptions options;
    options.mac = {0x00, 0x00, 0x00, 0x00, 0x00, last};
    return options;
}

class DiscoveryLimits : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
        lab_ = std::make_unique<netns::Lab>();
        pc_ = lab_->AddNamespace("pc");
    }

    uint32_t Discover(SetCamera& discovery, uint32_t passes, uint32_t limit) {
        uint32_t found = 0;
        lab_->RunIn(pc_, [&] { found = discovery.Discover(passes, limit); });
        return found;
    }

    std::unique_ptr<netns::Lab> lab_;
    std::string pc_;
    std::vector<std::unique_ptr<fakecam::FakeCamera>> cameras_;
};

// Two adapters, each on a network of its own with one camera; a firewall rule in the program's
// namespace makes the system refuse every datagram sent out of the adapters it names.
TEST_F(DiscoveryLimits, AnAdapterThatRefusesTheProbeIsPassedOver) {
    const std::string one = lab_->AddSwitch("one");
    const std::string two = lab_->AddSwitch("two");
    const std::string first = lab_->Attach(one, pc_, "192.168.1.1/24");
    const std::string second = lab_->Attach(two, pc_, "192.168.2.1/24");
    cameras_.push_back(CameraOnLan(*lab_, one, "192.168.1.10", WithMac(0x10)));
    cameras_.push_back(CameraOnLan(*lab_, two, "192.168.2.20", WithMac(0x20)));
    const std::string camOne = "00:00:00:00:00:10 192.168.1.10";
    const std::string camTwo = "00:00:00:00:00:20 192.168.2.20";

    struct Case {
        const char* what;
        std::vector<std::string> refusing;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"none refuses", {}, {camOne, camTwo}},
        {"the first refuses", {first}, {camTwo}},
        {"the second refuses", {second}, {camOne}},
        {"both refuse", {first, second}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string rules =
            "nft flush ruleset && nft add table inet quill && "
            "nft add chain inet quill out '{ type filter hook output priority 0 ; }'";
        for (const std::string& device : c.refusing)
            rules += " && nft add rule inet quill out oifname " + device + " reject";
        const netns::RunResult set = lab_->Shell(pc_, rules);
        ASSERT_EQ(set.status, 0) << "nft (nftables, scripts/setup --tests): " << set.output;

        SetCamera discovery;
        discovery.SetReceiveWait(kLoadedWaitMs);
        EXPECT_EQ(Discover(discovery, 3, 500), c.found.size());
        EXPECT_EQ(Found(discovery), c.found);

        // The probe fails only when it left through no adapter, with the system's refusal.
        lab_->RunIn(pc_, [&] {
            GIdUDPBase socket;
            const char probe[] = "probe";
            try {
                socket.SendBroadcast(probe, sizeof probe, 69);
                EXPECT_LT(c.refusing.size(), 2u) << "no broadcast failure with every adapter refusing";
            } catch (const GIdEBroadcast& e) {
                EXPECT_EQ(c.refusing.size(), 2u) << "failed with an adapter that takes it";
                EXPECT_STREQ(e.what(), "broadcast failed");
                EXPECT_EQ(e.Code(), EPERM);
            }
        });
    }
}

// One pass with a limit of a second and a wide pause: a camera 400 ms inside the limit is listed,
// one 400 ms after it is not, although the pause would still wait for it. With a two-second limit
// both are listed: the late one does answer.
TEST_F(DiscoveryLimits, APassHearsNothingAfterItsLimit) {
    constexpr uint32_t kLimitMs = 1000;
    const std::string lan = lab_->AddSwitch("lan");
    lab_->AddRoute(pc_, "default", lab_->Attach(lan, pc_, "192.168.1.1/24"));
    cameras_.push_back(CameraOnLan(*lab_, lan, "192.168.1.10", WithMac(0x10)));
    cameras_.push_back(CameraOnLan(*lab_, lan, "192.168.1.20", WithMac(0x20)));
    const std::string inside = "00:00:00:00:00:10 192.168.1.10";
    const std::string after = "00:00:00:00:00:20 192.168.1.20";
    {
        // A first discovery proves the path through the new switch before the answers are timed.
        SetCamera warmUp;
        warmUp.SetReceiveWait(kLoadedWaitMs);
        ASSERT_EQ(Discover(warmUp, 3, 500), 2u);
    }
    cameras_[0]->AddFault(fakecam::FaultRule::Delay(fakecam::PacketKind::kDiscoveryReply, 600ms));
    cameras_[1]->AddFault(fakecam::FaultRule::Delay(fakecam::PacketKind::kDiscoveryReply, 1400ms));

    SetCamera discovery;
    // Longer than the gap between the two answers: only the limit can end the pass before the
    // second one, so the last wait must stop at the limit.
    discovery.SetReceiveWait(kLimitMs);
    EXPECT_EQ(Discover(discovery, 1, kLimitMs), 1u);
    EXPECT_EQ(Found(discovery), std::vector<std::string>{inside});

    EXPECT_EQ(Discover(discovery, 1, 2 * kLimitMs), 2u);
    EXPECT_EQ(Found(discovery), (std::vector<std::string>{inside, after}));
}

}  // namespace
