// A camera typed into the address fields joins the list, identified like a found one and named by
// the MAC in the trailer of one image. The camera is the emulator on loopback.

#include <QTest>

#include "foundation/folders_and_numbers.h"
#include "tests/app/upgrade_support.h"
#include "tests/app/window_support.h"
#include "tests/camera/client_support.h"
#include "tests/fakecam/fake_camera.h"

namespace window_test {
namespace {

// The MAC the emulator reports in its image trailer. The added row shows it in its caption as
// "00-1B-2C-3D-4E-5F".
constexpr fakecam::Mac kMac{0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

class TypedCamera : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Start();
        KR4020Client& client = Form().CameraClient();
        // Every pooled connection is pointed at the emulator's port, so whichever connection the
        // client picks reaches it.
        for (uint32_t i = 0; i < client.Pool().Count(); ++i)
            client.Pool().At(i).SetPort(camera_.Port());
        // Short timeouts keep the tests that drop packets quick.
        client.SetTimeout(150);
        client.SetImageTimeout(500);
        client.SetHost("127.0.0.9");  // the host the window had before: it comes back
        // With the test clock in place, each pause between identification attempts is recorded in
        // clock_.sleeps instead of taking time.
        Form().SetClock(clock_);
        camera_.SetMac(kMac);
        // The default camera is a 4030, whose header resolution ends up at imHALF after the
        // command.
        Model(4030, 61705);
        TypeAddress("127.0.0.1");
    }

    // Sets the emulator to the given model and firmware at 640 by 480. It also gives the emulator
    // one image of 3000 bytes of 0x5A, the image whose trailer carries the MAC.
    void Model(uint16_t model, uint16_t firmware) {
        client_test::Configure(camera_, {.model = model, .firmware = firmware, .width = 640, .height = 480});
        fakecam::CameraImage image;
        image.data.assign(3000, 0x5A);
        camera_.SetImage(image);
    }
    // Splits a dotted address over the four edit fields, with Part(1) going into Edit1 and so on
    // in order.
    void TypeAddress(const std::string& dotted) {
        GDottedQuad quad(dotted);
        Form().Edit1.SetText(std::to_string(quad.Part(1)));
        Form().Edit2.SetText(std::to_string(quad.Part(2)));
        Form().Edit3.SetText(std::to_string(quad.Part(3)));
        Form().Edit4.SetText(std::to_string(quad.Part(4)));
    }
    // Puts an entry straight into the form's camera map and rebuilds the list rows from it. Model
    // and version default to 4020 and 50000.
    void List(std::array<uint8_t, 4> ip, fakecam::Mac mac, uint32_t model = 4020, uint32_t version = 50000) {
        KR4020AddrInherit pair;
        std::copy(ip.begin(), ip.end(), pair.ip);
        std::copy(mac.begin(), mac.end(), pair.mac);
        Form().Cameras.emplace(pair, KR4020ClientInherit1::Camera(model, version));
        Form().RebuildCameraList();
    }
    // Returns the addresses of the listed cameras that have a row and whose row is ticked, in list
    // order.
    std::vector<std::string> TickedAddresses() {
        std::vector<std::string> ticked;
        for (const auto& camera : Form().ListedCameras())
            if (camera.Row && camera.Row->Checked())
                ticked.push_back(std::string(AddrToText(camera)));
        return ticked;
    }
    std::string Host() { return std::string(Form().CameraClient().GetHost()); }
    // After the command the client must hold no output stream, so asking it for a default image
    // throws with this message.
    void ExpectNoOutputStream() {
        int key = 0;
        client_test::ExpectThrow<EKRException>([&] { Form().CameraClient().ImageDefault(0, 1, key); },
                                               "no output stream for the image");
    }

    fakecam::FakeCamera camera_;
    TestClock clock_;
};

// With two ticked entries, the typed camera joins as row 1 and is the only tick. The fields and
// the client host come back, the 4030 halves the header resolution, and nothing slept.
TEST_F(TypedCamera, AnUnlistedCameraIsAddedAndIsTheOnlyTickedRow) {
    List({10, 0, 0, 5}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    List({10, 0, 0, 6}, {0x7F, 0x00, 0x00, 0x00, 0x00, 0x01});
    Form().TntListView1.Item(0)->SetChecked(true);
    Form().TntListView1.Item(1)->SetChecked(true);

    Form().Button5.Click();
    EXPECT_EQ(StatusText(), "");
    ASSERT_EQ(Form().ListedCameras().size(), 3u);
    EXPECT_EQ(TickedAddresses(), (std::vector<std::string>{"127.0.0.1"}));
    const TListItem& row = *Form().TntListView1.Item(1);
    EXPECT_EQ(row.Caption(), "00-1B-2C-3D-4E-5F");
    EXPECT_EQ(row.SubItems()[0], "127.0.0.1");
    EXPECT_EQ(row.SubItems()[2], "61705");
    EXPECT_EQ(Fields(), (std::vector<std::string>{"127", "0", "0", "1"}));
    EXPECT_EQ(Host(), "127.0.0.9");
    EXPECT_EQ(Form().CameraClient().GetHeaderResolution(), imHALF);
    EXPECT_TRUE(clock_.sleeps.empty());
    ExpectNoOutputStream();
}

// The typed address is already listed, so no transfer reaches the emulator and the tick on row 1
// stays where it was.
TEST_F(TypedCamera, AListedAddressAddsNothingAndKeepsTheTicks) {
    List({127, 0, 0, 1}, kMac);
    List({10, 0, 0, 6}, {0x7F, 0x00, 0x00, 0x00, 0x00, 0x01});
    Form().TntListView1.Item(1)->SetChecked(true);
    camera_.ClearLog();
    Form().Button5.Click();
    EXPECT_EQ(StatusText(), "");
    EXPECT_TRUE(camera_.Transfers().empty());
    EXPECT_EQ(Form().ListedCameras().size(), 2u);
    EXPECT_EQ(TickedAddresses(), (std::vector<std::string>{"10.0.0.6"}));
}

TEST_F(TypedCamera, AKnownMacUnderANewAddressTicksTheListedEntry) {
    List({10, 0, 0, 5}, kMac, 4020, 50000);
    Form().Button5.Click();
    EXPECT_EQ(StatusText(), "");
    ASSERT_EQ(Form().ListedCameras().size(), 1u);
    const TTntForm1::Camera& listed = *Form().ListedCameras().begin();
    EXPECT_EQ(std::string(AddrToText(listed)), "10.0.0.5");
    EXPECT_EQ(listed.Identity.model, 4020u);
    EXPECT_EQ(listed.Identity.version, 50000u);
    EXPECT_EQ(TickedAddresses(), (std::vector<std::string>{"10.0.0.5"}));
    // The window is idle, so the listed address goes into the fields: the command works on it.
    EXPECT_EQ(Fields(), (std::vector<std::string>{"10", "0", "0", "5"}));
}

// Each case starts from an empty list with imFULL set. Only 4080 and 4070 still show imFULL after
// the camera is added.
TEST_F(TypedCamera, OnlyKR4080AndKR4070KeepTheHeaderResolution) {
    const struct {
        uint16_t model;
        uint16_t firmware;
        IMAGE_RESOLUTION after;
    } cases[] = {{4080, 62410, imFULL}, {4070, 62410, imFULL}, {4030, 61705, imHALF}, {4020, 63333, imHALF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Form().Cameras.clear();
        Form().RebuildCameraList();
        Form().CameraClient().SetHeaderResolution(imFULL);
        Model(c.model, c.firmware);
        Form().Button5.Click();
        EXPECT_EQ(StatusText(), "");
        EXPECT_EQ(Form().ListedCameras().size(), 1u);
        EXPECT_EQ(Form().CameraClient().GetHeaderResolution(), c.after);
    }
}

// Every incoming packet is dropped. That gives five attempts with four 100 ms sleeps between them,
// then a red error, and the list, host and stream are left unchanged.
TEST_F(TypedCamera, FiveFailedIdentificationsAddNothing) {
    List({10, 0, 0, 6}, {0x7F, 0x00, 0x00, 0x00, 0x00, 0x01});
    Form().TntListView1.Item(0)->SetChecked(true);
    camera_.AddFault(fakecam::FaultRule::Drop(fakecam::PacketKind::kAny, fakecam::Direction::kIn));
    Form().Button5.Click();
    EXPECT_EQ(StatusText().rfind("Error: ", 0), 0u) << StatusText();
    EXPECT_GT(StatusText().size(), std::string("Error: ").size());
    // 255 is the red of the status line, the colour ShowError sets.
    EXPECT_EQ(StatusColor(), 255);
    EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{100, 100, 100, 100}));
    EXPECT_EQ(Form().ListedCameras().size(), 1u);
    EXPECT_EQ(Host(), "127.0.0.9");
    ExpectNoOutputStream();
}

// The faults are lifted from within a sleep, so only a later attempt is answered. Four sleeps
// still occur, which puts the answer at the fifth attempt.
TEST_F(TypedCamera, AFifthAttemptThatAnswersAddsTheCamera) {
    camera_.AddFault(fakecam::FaultRule::Drop(fakecam::PacketKind::kAny, fakecam::Direction::kIn));
    clock_.onSleep = [this](uint32_t) {
        if (clock_.sleeps.size() == 3)
            camera_.ClearFaults();
    };
    Form().Button5.Click();
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(clock_.sleeps, (std::vector<uint32_t>{100, 100, 100, 100}));
    EXPECT_EQ(TickedAddresses(), (std::vector<std::string>{"127.0.0.1"}));
}

// The client refuses ImageDefault for a 4060, so identification fails with this text and nothing
// is added.
TEST_F(TypedCamera, AnImageTheClientRefusesAddsNothing) {
    Model(4060, 52012);
    Form().Button5.Click();
    EXPECT_EQ(StatusText(), "Error: KR4060 do not supported ImageDefault");
    EXPECT_TRUE(Form().ListedCameras().empty());
    EXPECT_EQ(Host(), "127.0.0.9");
}

// An empty third field is rejected while the fields are read, before any packet goes out.
TEST_F(TypedCamera, AnInvalidFieldIsReportedBeforeAnyTransfer) {
    Form().Edit3.SetText("");
    camera_.ClearLog();
    Form().Button5.Click();
    EXPECT_EQ(StatusText(), "Error: '' is not a valid integer value");
    EXPECT_TRUE(camera_.Transfers().empty());
}

// The whole flow against the emulator as it comes: a camera that nobody configured but its preset
// is added by the firmware command from its typed address, named by the MAC of its own picture,
// ticked alone, upgraded and verified.
class TypedCameraUpgrade : public UpgradeWindowTest {};

TEST_F(TypedCameraUpgrade, TheFirmwareCommandAddsTicksAndUpgradesTheTypedInCamera) {
    fakecam::CameraOptions options;
    options.address = "127.0.0.2";
    options.preset = "4030-61705";
    options.mac = kMac;
    fakecam::FakeCamera camera(options);
    fakecam::CommitResponse restart;
    restart.silence = std::chrono::milliseconds(300);
    restart.firmware = 63400;
    camera.SetCommitResponses({restart});
    UsePort(camera.Port());
    List("10.0.0.6", {0x7F, 0x00, 0x00, 0x00, 0x00, 0x01});
    Tick(*Form().ListedCameras().begin());
    Form().Edit1.SetText("127");
    Form().Edit2.SetText("0");
    Form().Edit3.SetText("0");
    Form().Edit4.SetText("2");
    // Three hex words are in the chosen file, and the camera must receive exactly 0x1A2B, 0x3C4D
    // and 0x5E6F.
    chosen = WriteFile("KR4030/fwupdate.txt", "1a2b 3c4d\n5e6f\n").string();

    Press(Form().Button1);

    EXPECT_EQ(Status(), "Firmware upgrade successful");
    EXPECT_EQ(camera.FirmwareWords(), (std::vector<uint16_t>{0x1A2B, 0x3C4D, 0x5E6F}));
    const auto commits = camera.Commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].accepted);
    ASSERT_EQ(Form().ListedCameras().size(), 2u);
    // The added entry is found by its address rather than by its position in the list.
    const TTntForm1::Camera* added = nullptr;
    for (const auto& listed : Form().ListedCameras())
        if (std::string(AddrToText(listed)) == "127.0.0.2")
            added = &listed;
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->Row->Caption(), "00-1B-2C-3D-4E-5F");
    EXPECT_EQ(Result(*added), "success");
    EXPECT_EQ(added->Row->SubItems().at(2), "63400");
    EXPECT_TRUE(added->Row->Checked());
    for (const auto& listed : Form().ListedCameras()) {
        if (&listed != added) {
            EXPECT_FALSE(listed.Row->Checked()) << "the earlier tick is dropped";
        }
    }
    // Only the typed camera counts for the upgrade, so the label reads one of one.
    EXPECT_EQ(Form().TntLabel1.Caption(), "camera 1 of 1");
}

}  // namespace
}  // namespace window_test
