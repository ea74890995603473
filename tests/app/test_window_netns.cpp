// Find Cameras with the real limited broadcast: the window's thread joins the program's namespace
// on a switch, and every camera is the emulator in a namespace of its own.

#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/netadmin/request.h"
#include "tests/app/camera_on_lan.h"
#include "tests/app/window_support.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/netns/netns.h"
#include "tests/support/capabilities.h"
#include "tests/support/temp_dir.h"

namespace window_test {
namespace {

using namespace std::chrono_literals;

class FindCameras : public WindowTest {
protected:
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
        WindowTest::SetUp();
        lab_ = std::make_unique<netns::Lab>();
        lan_ = lab_->AddSwitch("lan");
        pc_ = lab_->AddNamespace("pc");
        lab_->AddRoute(pc_, "default", lab_->Attach(lan_, pc_, "192.168.1.1/24"));
        Start();
        // Cameras in other processes answer within 5 ms on an idle machine, not always under load.
        Form().Discovery().SetReceiveWait(250);
    }
    void TearDown() override {
        WindowTest::TearDown();
        cameras_.clear();
        lab_.reset();
    }

    void StartCamera(const std::string& address, const std::string& mac, const std::string& model) {
        const std::string ns = lab_->AddNamespace("cam");
        lab_->Attach(lan_, ns, address + "/24");
        netns::Process& camera = lab_->Start(ns, {FAKECAM_PROGRAM, "--mac", mac, "--model", model});
        ASSERT_TRUE(camera.WaitForLine("fakecam ready", 5s));
    }
    fakecam::FakeCamera& InProcessCamera(const std::string& address, const fakecam::Mac& mac) {
        fakecam::CameraOptions options;
        options.mac = mac;
        cameras_.push_back(CameraOnLan(*lab_, lan_, address, options));
        return *cameras_.back();
    }
    void ClickFindCameras() {
        netns::Enter inside(pc_);
        Form().TntButton4.Click();
    }
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        for (int i = 0; i < Form().TntListView1.Count(); ++i) {
            const TListItem& row = *Form().TntListView1.Item(i);
            std::string text = row.Caption();
            for (const std::string& cell : row.SubItems())
                text += " | " + cell;
            rows.push_back(text);
        }
        return rows;
    }
    void ExpectIdle() {
        EXPECT_FALSE(Form().IsBusy());
        EXPECT_TRUE(Form().TntButton4.Enabled());
        EXPECT_TRUE(Form().Edit1.Enabled());
        EXPECT_EQ(std::string(Form().CameraClient().GetHost()), "127.0.0.1");
    }

    std::unique_ptr<netns::Lab> lab_;
    std::string lan_;
    std::string pc_;
    std::vector<std::unique_ptr<fakecam::FakeCamera>> cameras_;
};

TEST_F(FindCameras, RowsStandInMacOrderWithTheirIdentity) {
    StartCamera("192.168.1.10", "01:00:00:00:00:10", "4030-61705");
    StartCamera("192.168.1.30", "00:0a:f3:12:bc:7d", "4020");
    StartCamera("192.168.1.20", "00:0a:f3:12:bc:01", "4080");
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "");
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].substr(0, 32), "00-0A-F3-12-BC-01 | 192.168.1.20");
    EXPECT_EQ(rows[1].substr(0, 32), "00-0A-F3-12-BC-7D | 192.168.1.30");
    EXPECT_EQ(rows[2].substr(0, 32), "01-00-00-00-00-10 | 192.168.1.10");
    EXPECT_NE(rows[2].find("| 61705 |"), std::string::npos) << rows[2];
    EXPECT_NE(rows[1].find("| 63333 |"), std::string::npos) << rows[1];
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(Form().TntListView1.Item(i)->Checked());
        EXPECT_EQ(Form().TntListView1.Item(i)->SubItems()[5], "");
    }
    ExpectIdle();
}

TEST_F(FindCameras, ACameraThatNeverIdentifiesIsLeftOutSilently) {
    StartCamera("192.168.1.10", "00:00:00:00:00:10", "4020");
    fakecam::FakeCamera& mute = InProcessCamera("192.168.1.20", {0x00, 0x00, 0x00, 0x00, 0x00, 0x05});
    mute.AddFault(fakecam::FaultRule::Drop(fakecam::PacketKind::kRequest, fakecam::Direction::kIn));
    StartCamera("192.168.1.30", "00:00:00:00:00:01", "4020");
    Form().CameraClient().SetTimeout(150);
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "");
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 17), "00-00-00-00-00-01");
    EXPECT_EQ(rows[1].substr(0, 17), "00-00-00-00-00-10");
    size_t asked = 0;
    for (const auto& packet : mute.Packets())
        asked += packet.kind == fakecam::PacketKind::kRequest && packet.fault == "drop";
    EXPECT_GE(asked, 3u) << "the camera was not asked three times";
    ExpectIdle();
}

// Up to three identifications of an answering camera, one right after the other. A failed one here
// meets the camera's TFTP error, a network error that costs no waiting.
TEST_F(FindCameras, ACameraIsIdentifiedAtMostThreeTimes) {
    fakecam::FakeCamera& busy = InProcessCamera("192.168.1.20", {0x00, 0x00, 0x00, 0x00, 0x00, 0x05});
    const std::vector<std::string> names = {"getreg?page=3;reg=122;", "reg_set"};
    const auto heard = [&](const std::string& name) {
        size_t n = 0;
        for (const auto& packet : busy.Packets())
            n += packet.direction == fakecam::Direction::kIn && packet.kind == fakecam::PacketKind::kRequest &&
                 packet.name == name;
        return n;
    };
    const auto refuse = [&](const std::string& name, uint32_t times) {
        busy.AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kAny, 0, "busy").For(name).Times(times));
    };
    // The requests one failed identification of the camera client sends.
    for (const std::string& name : names)
        refuse(name, 0);
    {
        netns::Enter inside(pc_);
        Form().CameraClient().SetHost("192.168.1.20");
        EXPECT_ANY_THROW(Form().CameraClient().IdentifyCamera());
        Form().CameraClient().SetHost("127.0.0.1");
    }
    std::vector<size_t> perAttempt;
    for (const std::string& name : names)
        perAttempt.push_back(heard(name));

    struct Case {
        uint32_t failing;  // identifications that fail, from the first on
        size_t rows;
    };
    for (const Case& c : {Case{2, 1}, Case{3, 0}}) {
        busy.ClearFaults();
        busy.ClearLog();
        for (size_t i = 0; i < names.size(); ++i)
            refuse(names[i], static_cast<uint32_t>(c.failing * perAttempt[i]));
        ClickFindCameras();
        EXPECT_EQ(StatusText(), "");
        EXPECT_EQ(Rows().size(), c.rows) << c.failing << " failed identifications";
        if (c.rows == 0) {
            for (size_t i = 0; i < names.size(); ++i)
                EXPECT_EQ(heard(names[i]), 3 * perAttempt[i]) << names[i] << ": no fourth identification";
        }
        ExpectIdle();
    }
}

TEST_F(FindCameras, AnUnidentifiableCameraEndsTheSearchWithTheEarlierOnesListed) {
    StartCamera("192.168.1.10", "00:00:00:00:00:01", "4020");
    fakecam::FakeCamera& odd = InProcessCamera("192.168.1.20", {0x00, 0x00, 0x00, 0x00, 0x00, 0x05});
    odd.AddFault(fakecam::FaultRule::Reply(fakecam::PacketKind::kData, {0x01}));
    StartCamera("192.168.1.30", "00:00:00:00:00:09", "4020");
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "Error: last packet is too short!");
    EXPECT_EQ(StatusColor(), 255);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(0, 32), "00-00-00-00-00-01 | 192.168.1.10");
    ExpectIdle();
}

TEST_F(FindCameras, NoAnswerEmptiesTheList) {
    KR4020AddrInherit pair;
    pair.mac[5] = 1;
    Form().Cameras.emplace(pair, KR4020ClientInherit1::Camera(4020, 1));
    Form().RebuildCameraList();
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(Form().TntListView1.Count(), 0);
    EXPECT_TRUE(Form().ListedCameras().empty());
    ExpectIdle();
}

// The PC's only adapter on the camera network with static addresses and no gateway.
TEST_F(FindCameras, CamerasAreListedWithoutAnyRoute) {
    lab_->Ip(pc_, {"route", "del", "default"});
    StartCamera("192.168.1.10", "00:00:00:00:00:10", "4020");
    StartCamera("192.168.1.20", "00:00:00:00:00:20", "4020");
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "");
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, 32), "00-00-00-00-00-10 | 192.168.1.10");
    EXPECT_EQ(rows[1].substr(0, 32), "00-00-00-00-00-20 | 192.168.1.20");
    ExpectIdle();
}

TEST_F(FindCameras, TheMenuEntryRunsTheSameCommand) {
    StartCamera("192.168.1.10", "00:00:00:00:00:01", "4020");
    {
        netns::Enter inside(pc_);
        Form().Findcameras1.Click();
    }
    EXPECT_EQ(Form().TntListView1.Count(), 1);
}

// The PC's two adapters share one network: each gets an extra address, through the helper, for as
// long as the window lives.
TEST_F(FindCameras, TwoAdaptersOnOneNetworkGetExtraAddressesThroughTheHelper) {
    lab_->Attach(lan_, pc_, "192.168.1.2/24");
    StartCamera("192.168.1.10", "00:00:00:00:00:01", "4020");
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(Rows().size(), 1u);
    const std::string during = lab_->Shell(pc_, "ip -4 -o addr show").output;
    EXPECT_NE(during.find(" 1.1.1.4/24 "), std::string::npos) << during;
    EXPECT_NE(during.find(" 1.1.2.3/24 "), std::string::npos) << during;
    EXPECT_GT(Form().NetAdmin().HelperPid(), 0);
    Finish();
    const std::string after = lab_->Shell(pc_, "ip -4 -o addr show").output;
    EXPECT_EQ(after.find(" 1.1."), std::string::npos) << after;
}

// The window holds no right, yet its search hears on a socket whose buffer is beyond what the
// system allows a socket of its own: the helper opened it.
TEST_F(FindCameras, TheSearchHearsOnTheHelpersSocketWithItsLargeBuffer) {
    Form().Discovery().SetReceiveWait(400);
    std::atomic<bool> done = false;
    uint64_t buffer = 0;
    std::thread watch([&] {
        while (!done && buffer == 0) {
            const std::string shown = lab_->Shell(pc_, "ss -uamn").output;
            const std::size_t at = shown.find("skmem:(");
            const std::size_t rb = at == std::string::npos ? at : shown.find(",rb", at);
            if (rb != std::string::npos)
                buffer = std::strtoull(shown.c_str() + rb + 3, nullptr, 10);
        }
    });
    {
        WithoutCapabilities plain({CAP_NET_ADMIN});
        ClickFindCameras();
    }
    done = true;
    watch.join();
    EXPECT_GT(Form().NetAdmin().HelperPid(), 0);
    // The system shows twice what the helper forced.
    EXPECT_EQ(buffer, 2u * static_cast<uint64_t>(netadmin::kDiscoveryReceiveBuffer));
    ExpectIdle();
}

class FindCamerasWithoutTheHelper : public FindCameras {
protected:
    FindCamerasWithoutTheHelper() { netAdminProgram_ = "/nonexistent/quillbeam-netadmin"; }
};

TEST_F(FindCamerasWithoutTheHelper, TheSearchRunsWithoutExtraAddressesAndTheStatusLineSaysSoOnce) {
    lab_->Attach(lan_, pc_, "192.168.1.2/24");
    StartCamera("192.168.1.10", "00:00:00:00:00:01", "4020");
    ClickFindCameras();
    EXPECT_EQ(StatusText(), kNetAdminMissing);
    EXPECT_EQ(StatusColor(), 255);
    EXPECT_EQ(Rows().size(), 1u) << "the search did not run";
    EXPECT_TRUE(Form().AdapterAddresses().Added().empty());
    const std::string addresses = lab_->Shell(pc_, "ip -4 -o addr show").output;
    EXPECT_EQ(addresses.find(" 1.1."), std::string::npos) << addresses;
    ExpectIdle();

    Form().ShowState("", TTntForm1::kShowBlue);
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "") << "said twice";
    EXPECT_EQ(Rows().size(), 1u);
}

// The helper hands one discovery socket a connection: every search probes and hears on it.
TEST_F(FindCameras, EverySearchProbesFromTheOneSocketTheHelperGave) {
    fakecam::FakeCamera& camera = InProcessCamera("192.168.1.20", {0x00, 0x00, 0x00, 0x00, 0x00, 0x05});
    std::set<uint16_t> ports;
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        camera.ClearLog();
        ClickFindCameras();
        EXPECT_EQ(StatusText(), "");
        EXPECT_EQ(Rows().size(), 1u);
        for (const auto& packet : camera.Packets())
            if (packet.kind == fakecam::PacketKind::kProbe)
                ports.insert(packet.peerPort);
    }
    EXPECT_GT(Form().NetAdmin().HelperPid(), 0);
    EXPECT_EQ(ports.size(), 1u) << "the searches probed from different sockets";
    ExpectIdle();
}

// Without the helper the notice shows before the search's own texts, which it never replaces.
TEST_F(FindCamerasWithoutTheHelper, AnUnidentifiableCameraShowsItsErrorNotTheNotice) {
    StartCamera("192.168.1.10", "00:00:00:00:00:01", "4050");
    ClickFindCameras();
    EXPECT_EQ(StatusText(), "Error: Version of camera is unknown");
    EXPECT_EQ(StatusColor(), 255);
    EXPECT_TRUE(Rows().empty());
    ExpectIdle();
}

// The stand-in helper of tests/platform under the name that picks what it does.
class FindCamerasWithAFakeHelper : public FindCameras {
protected:
    explicit FindCamerasWithAFakeHelper(const char* name) {
        const std::filesystem::path link = links_.Path() / name;
        std::filesystem::create_symlink(FAKE_NETADMIN_PROGRAM, link);
        netAdminProgram_ = link.string();
    }
    void TearDown() override {
        if (TntForm1 && helper_ <= 0)
            helper_ = Form().NetAdmin().HelperPid();
        FindCameras::TearDown();
        if (helper_ > 0) {
            kill(helper_, SIGKILL);
            int status = 0;
            waitpid(helper_, &status, 0);
        }
    }

    TempDir links_;
    pid_t helper_ = -1;
};

// A helper that greeted and then stopped (SIGSTOP) holds a search for about a second, once; it is
// reported as not answering, and the search goes on without it.
class FindCamerasWithAStoppedHelper : public FindCamerasWithAFakeHelper {
protected:
    FindCamerasWithAStoppedHelper() : FindCamerasWithAFakeHelper("stops-after-greeting") {}
};

// A second helper of the same user says it is busy: the window goes on as without a helper.
class FindCamerasWithABusyHelper : public FindCamerasWithAFakeHelper {
protected:
    FindCamerasWithABusyHelper() : FindCamerasWithAFakeHelper("busy") {}
};

TEST_F(FindCamerasWithABusyHelper, TheSearchRunsWithoutExtraAddressesAndSaysAnotherWindowUsesTheHelper) {
    lab_->Attach(lan_, pc_, "192.168.1.2/24");
    StartCamera("192.168.1.10", "00:00:00:00:00:01", "4020");
    ClickFindCameras();
    EXPECT_EQ(StatusText(), kNetAdminBusy);
    EXPECT_EQ(StatusColor(), 255);
    EXPECT_EQ(Rows().size(), 1u) << "the search did not run";
    EXPECT_TRUE(Form().AdapterAddresses().Added().empty());
    ExpectIdle();
}

TEST_F(FindCamerasWithAStoppedHelper, TheSearchWaitsAboutASecondOnceAndSaysTheHelperIsNotAnswering) {
    lab_->Attach(lan_, pc_, "192.168.1.2/24");
    StartCamera("192.168.1.10", "00:00:00:00:00:01", "4020");
    std::chrono::milliseconds took[2];
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        const auto start = std::chrono::steady_clock::now();
        ClickFindCameras();
        took[press] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("press %d with a stopped helper: %lld ms\n", press + 1,
                    static_cast<long long>(took[press].count()));
        EXPECT_EQ(Rows().size(), 1u) << "the search did not go on";
        ExpectIdle();
        if (press == 0)
            helper_ = Form().NetAdmin().HelperPid();
    }
    ASSERT_GT(helper_, 0);
    // The second search waits for nothing: the first waited about a second longer (the margin is
    // for the helper's start on a loaded machine, well short of a wait of several seconds).
    EXPECT_LT(took[0], took[1] + 2500ms);
    EXPECT_GT(took[0], took[1] + 700ms) << "the helper was not waited for at all";
    EXPECT_EQ(StatusText(), kNetAdminNotAnswering);
    EXPECT_EQ(StatusColor(), 255);
    EXPECT_TRUE(Form().AdapterAddresses().Added().empty());
    const auto start = std::chrono::steady_clock::now();
    Finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "the end waited for a helper that does not answer";
}

}  // namespace
}  // namespace window_test
