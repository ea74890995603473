// The fakecam program on port 69 in namespaces of its own, found by a real broadcast.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakecam/fake_camera.h"
#include "tests/fakecam/udp_test_peer.h"
#include "tests/netns/netns.h"

namespace {

using namespace fakecam_test;
using namespace std::chrono_literals;

// Runs two copies of the fakecam program, each in its own namespace on a shared switch, and checks
// that one limited broadcast from a client namespace reaches both. The client collects the
// discovery replies keyed by sender address, then reads a register from one camera and an image
// from the other by plain TFTP reads. Each reply must echo the probe text and add the camera's MAC
// and IPv4 address. The image's trailer must carry the MAC of the camera that served it.
TEST(FakecamProgram, CamerasInOtherNamespacesAnswerOneBroadcastProbe) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    netns::Lab lab;
    const std::string lan = lab.AddSwitch("lan");
    const std::string client = lab.AddNamespace("client");
    const std::string clientInterface = lab.Attach(lan, client, "198.51.100.1/24");
    // The limited broadcast leaves by the route the table chooses.
    lab.AddRoute(client, "default", clientInterface);

    const std::map<std::string, std::string> cameras = {{"198.51.100.11", "02:00:5e:00:00:11"},
                                                        {"198.51.100.12", "02:00:5e:00:00:12"}};
    for (const auto& [address, mac] : cameras) {
        const std::string ns = lab.AddNamespace("cam");
        lab.Attach(lan, ns, address + "/24");
        // The test waits for the ready line before probing, so a probe can never arrive before the
        // camera listens on port 69.
        netns::Process& camera = lab.Start(ns, {FAKECAM_PROGRAM, "--mac", mac, "--model", "4020"});
        ASSERT_TRUE(camera.WaitForLine("fakecam ready 0.0.0.0:69", 5s));
    }

    std::map<std::string, Bytes> replies;
    TransferResult model;
    TransferResult image;
    lab.RunIn(client, [&] {
        UdpTestPeer peer("0.0.0.0", true);
        peer.Send("255.255.255.255", 69, Join({Text("Quorvane_Velmira-KR4020"), {1}}));
        // Stops once every camera has answered, or when a wait runs out; a second reply from the
        // same address only overwrites the first.
        while (auto reply = peer.Receive(kWaitMs)) {
            replies[reply->address] = reply->bytes;
            if (replies.size() == cameras.size())
                break;
        }
        model = peer.Read("198.51.100.12", 69, "getreg?page=3;reg=122;");
        image = peer.Read("198.51.100.11", 69, "image?");
    });

    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies["198.51.100.11"],
              Join({Text("Quorvane_Velmira-KR4020"), {1, 0x02, 0x00, 0x5e, 0x00, 0x00, 0x11, 198, 51, 100, 11}}));
    EXPECT_EQ(replies["198.51.100.12"],
              Join({Text("Quorvane_Velmira-KR4020"), {1, 0x02, 0x00, 0x5e, 0x00, 0x00, 0x12, 198, 51, 100, 12}}));
    ASSERT_TRUE(model.ok) << model.errorText;
    EXPECT_EQ(model.data, (Bytes{0x0F, 0xB4}));
    // Its picture names it by the MAC address in the trailer.
    ASSERT_TRUE(image.ok) << image.errorText;
    // The last block must be exactly the trailer, so the six bytes from offset 6 of the trailer
    // are the MAC of the camera at .11.
    ASSERT_EQ(image.blockLengths.back(), fakecam::kJpegTrailerLength);
    EXPECT_EQ(
        Bytes(image.data.end() - fakecam::kJpegTrailerLength + 6, image.data.end() - fakecam::kJpegTrailerLength + 12),
        (Bytes{0x02, 0x00, 0x5e, 0x00, 0x00, 0x11}));
}

// An in-process camera made inside a namespace serves from there, with all its rules and its log.
TEST(FakecamInNamespace, AnInProcessCameraServesInsideTheNamespaceItWasMadeIn) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    netns::Lab lab;
    const std::string cam = lab.AddNamespace("cam");
    const std::string client = lab.AddNamespace("client");
    // The pair's first member is the client's end of the link, the one its default route must use.
    const std::string clientInterface = lab.Link(client, "198.51.100.1/24", cam, "198.51.100.20/24").first;
    lab.AddRoute(client, "default", clientInterface);

    std::unique_ptr<fakecam::FakeCamera> camera;
    // The camera's socket is made inside the "cam" namespace, so it serves there even though the
    // test thread runs elsewhere.
    lab.RunIn(cam, [&] {
        fakecam::CameraOptions options;
        options.address = "0.0.0.0";
        options.port = 69;
        camera = std::make_unique<fakecam::FakeCamera>(options);
    });
    const Bytes typeTwo = Join({Text("Quorvane_Velmira-KR4020"), {2, 1, 2, 3, 4, 5, 6, 198, 51, 100, 20}});
    // The rule fires once: the first probe gets the forged reply with type 2, and the second gets
    // the camera's own.
    camera->AddFault(fakecam::FaultRule::Reply(fakecam::PacketKind::kDiscoveryReply, typeTwo).Times(1));

    std::vector<Bytes> replies;
    TransferResult read;
    lab.RunIn(client, [&] {
        UdpTestPeer peer("0.0.0.0", true);
        for (int probe = 0; probe < 2; ++probe) {
            peer.Send("255.255.255.255", 69, Join({Text("Quorvane_Velmira-KR4020"), {1}}));
            if (auto reply = peer.Receive())
                replies.push_back(reply->bytes);
        }
        read = peer.Read("198.51.100.20", 69, "getreg?page=3;reg=122;");
    });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], typeTwo);
    // The probe text is 23 bytes, then one type byte and six MAC bytes, so offset 30 starts the
    // four address bytes.
    EXPECT_EQ(Bytes(replies[1].begin() + 30, replies[1].end()), (Bytes{198, 51, 100, 20}));
    EXPECT_TRUE(read.ok) << read.errorText;
    ASSERT_TRUE(camera->WaitForTransfers(1, 2s));
    EXPECT_EQ(camera->Transfers()[0].peerAddress, "198.51.100.1");
    EXPECT_EQ(camera->Transfers()[0].localAddress, "198.51.100.20");
    camera.reset();
}

// Ended, the program tells what it was given: the firmware words, the commits, the images.
TEST(FakecamProgram, TellsWhatItReceivedWhenItEnds) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    netns::Lab lab;
    const std::string cam = lab.AddNamespace("cam");
    const std::string client = lab.AddNamespace("client");
    lab.Link(client, "198.51.100.1/24", cam, "198.51.100.20/24");
    netns::Process& camera = lab.Start(cam, {FAKECAM_PROGRAM, "--model", "4030-61705"});
    ASSERT_TRUE(camera.WaitForLine("fakecam ready 0.0.0.0:69", 5s));

    std::vector<TransferResult> writes;
    lab.RunIn(client, [&] {
        UdpTestPeer peer("0.0.0.0");
        // 6699 is 0x1a2b and 255 is 0xff, which is why both show up in the firmware words line;
        // the page 3 writes give the guard and the commit.
        for (const char* name : {"setreg?page=2;reg=25;val=6699;", "setreg?page=2;reg=25;val=255;",
                                 "setreg?page=3;reg=112;val=23205;", "setreg?page=3;reg=126;val=160;"})
            writes.push_back(peer.Read("198.51.100.20", 69, name));
    });
    for (const TransferResult& write : writes)
        EXPECT_TRUE(write.ok) << write.errorText;
    // The final lines appear only after the program ends, so the exit status is checked first and
    // the output is read afterwards.
    EXPECT_EQ(camera.Stop(), 0);
    std::vector<std::string> lines;
    // Reading stops at the first wait of 2 s that brings no line.
    for (auto line = camera.ReadLine(2s); line; line = camera.ReadLine(2s))
        lines.push_back(*line);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"fakecam firmware words 2: 1a2b ff", "fakecam commit 160 guard 23205 accepted",
                                        "fakecam hardware images 0"}));
}

TEST(FakecamProgram, RefusesBadOptions) {
    if (auto why = netns::Unavailable())
        GTEST_SKIP() << *why;
    netns::Lab lab;
    const std::string ns = lab.AddNamespace("cam");
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--mac", "02:00:5e"}, {"--port", "70000"}, {"--model", "nonsense"}, {"--text", "loud"}, {"--port"}}) {
        std::vector<std::string> argv{FAKECAM_PROGRAM};
        argv.insert(argv.end(), bad.begin(), bad.end());
        const netns::RunResult result = lab.Run(ns, argv);
        // Every bad case must exit with a nonzero status and print a "fakecam:" message; the first
        // option names the failing case.
        EXPECT_NE(result.status, 0) << bad[0];
        EXPECT_NE(result.output.find("fakecam:"), std::string::npos) << result.output;
    }
}

}  // namespace
