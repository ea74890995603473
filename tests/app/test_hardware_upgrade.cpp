// The hardware command of the real window. The image goes to port 69 of the camera's address, so
// every test runs in a network namespace of its own with the cameras on port 69 there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "tests/app/upgrade_support.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/netns/netns.h"

namespace {

using namespace std::chrono_literals;
using window_test::Requests;
using window_test::UpgradeWindowTest;
using window_test::WritesSeen;

constexpr std::array<uint8_t, 6> kMacA = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kRefused = {0x02, 0xA7, 0x1E, 0x94, 0x50, 0x3C};

const std::string kHead = "Hardware update in progress.";
const std::string kBothFailed =
    "Two attempts to upgrade camera hardware have failed! The upgrade file might be corrupted. Please use an older "
    "version if available.";

fakecam::CameraOptions OnPort69(const std::string& address) {
    fakecam::CameraOptions options;
    options.address = address;
    options.port = 69;
    // A model that reports its hardware version parts ("Proc" and "Net").
    options.preset = "4030-61705";
    return options;
}

std::string Image(std::size_t size) {
    std::string image(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<char>(i * 31 + 7);
    return image;
}

// Text register writes the camera heard, in order.
std::vector<std::string> TextWrites(const fakecam::FakeCamera& camera) {
    std::vector<std::string> names;
    for (const auto& t : camera.Transfers())
        if (t.name.rfind("setreg?", 0) == 0 || t.name == "j_set")
            names.push_back(t.name);
    return names;
}

class HardwareTest : public UpgradeWindowTest {
protected:
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
        lab_ = std::make_unique<netns::Lab>();
        // The window's sockets are made in the namespace the test thread is in.
        inside_ = std::make_unique<netns::Enter>(lab_->AddNamespace("hw"));
        UpgradeWindowTest::SetUp();
        camera = std::make_unique<fakecam::FakeCamera>(OnPort69("127.0.0.2"));
        a = ListTarget("127.0.0.2", kMacA);
        // Status texts as they are shown during the waits.
        clock.onSleep = [this](uint32_t ms) {
            if (shown.empty() || shown.back() != Status())
                shown.push_back(Status());
            if (ms == 2000)
                atRetryPause = Status();
            if (Warning().Visible())
                warned = Warning().TntPanel1.Caption();
        };
    }

    void TearDown() override {
        if (!lab_)
            return;
        camera.reset();
        UpgradeWindowTest::TearDown();
        inside_.reset();
        lab_.reset();
    }

    bool Shown(const std::string& text) const { return std::find(shown.begin(), shown.end(), text) != shown.end(); }

    // The progress positions the window showed whenever it pumped its messages, repeats left out.
    void WatchProgress() {
        sampler_.setInterval(0);
        QObject::connect(&sampler_, &QTimer::timeout, [this] {
            const int position = Form().ProgressBar.Position();
            if (progress.empty() || progress.back() != position)
                progress.push_back(position);
        });
        sampler_.start();
    }
    void Run() { Press(Form().Button4); }

    std::unique_ptr<fakecam::FakeCamera> camera;
    const TTntForm1::Camera* a = nullptr;
    std::vector<std::string> shown;
    std::string atRetryPause;
    std::string warned;
    std::vector<int> progress;

private:
    QTimer sampler_;
    std::unique_ptr<netns::Lab> lab_;
    std::unique_ptr<netns::Enter> inside_;
};

TEST_F(HardwareTest, TheImageIsUploadedCommittedAndTheNewHardwareVersionShown) {
    fakecam::CommitResponse takes;
    takes.silence = 100ms;
    takes.proc = 51001;
    takes.net = 52002;
    camera->SetCommitResponses({takes});
    for (uint8_t reg : {26, 27, 28})
        camera->SetRegister(2, reg, 9);
    for (uint8_t reg : {114, 115})
        camera->SetRegister(3, reg, 9);
    // Two whole blocks: the upload ends with an empty one.
    const std::string image = Image(2900);
    chosen = WriteFile("quad/HWUPDATE-4020.bin", image).string();
    WatchProgress();

    Run();

    EXPECT_EQ(progress, (std::vector<int>{50, 100, 99})) << "per block sent, then the commit";
    EXPECT_EQ(Status(), "Success! New hardware version is 51001/52002");
    EXPECT_EQ(StatusColor(), kBlue);
    EXPECT_EQ(Result(*a), "success");
    EXPECT_EQ(a->Row->SubItems().at(3), "51001");
    EXPECT_EQ(a->Row->SubItems().at(4), "52002");
    EXPECT_EQ(Form().ProgressBar.Position(), 100);
    const auto images = camera->HardwareImages();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(std::string(images[0].begin(), images[0].end()), image);
    const auto commits = camera->Commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].accepted);
    EXPECT_EQ(commits[0].command, 144);
    for (uint8_t reg : {26, 27, 28})
        EXPECT_EQ(camera->Register(2, reg), 0);
    for (uint8_t reg : {114, 115})
        EXPECT_EQ(camera->Register(3, reg), 0);

    // The quad option is on while the camera updates and off once it answers.
    const auto writes = TextWrites(*camera);
    const auto on = std::find(writes.begin(), writes.end(), "setreg?page=3;reg=97;val=1;");
    const auto upload = std::find(writes.begin(), writes.end(), "j_set");
    const auto off = std::find(writes.begin(), writes.end(), "setreg?page=3;reg=97;val=0;");
    ASSERT_NE(on, writes.end());
    EXPECT_LT(on, upload);
    EXPECT_LT(upload, off);
    EXPECT_EQ(camera->Register(3, 97), 0);

    EXPECT_TRUE(Shown(kHead + " The update will take approximately 3~5 minutes."));
    EXPECT_TRUE(Shown(kHead + " Time to completion is  9 min 20 sec"));
    EXPECT_TRUE(Shown(kHead + " Time to completion is  9 min 10 sec"));
    EXPECT_EQ(warned,
              "Disconnecting power to the camera during the update WILL result in permanent damage to the device.");
    EXPECT_FALSE(Warning().Visible()) << "hidden once the wait ended";
    EXPECT_GE(clock.Seconds(), 30) << "the pause before the camera is asked";
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].filter, "Hardware files (*.bin)|*.bin|All files (*.*)|*.*");
    EXPECT_TRUE(boxes_.empty());
}

// The writes as the camera takes them, from the preparation to the answer after the update: on a
// text camera without page selects, on a binary one with them; the "quad" option around the upload.
TEST_F(HardwareTest, TheCameraTakesThePreparationTheImageAndTheCommitInOrder) {
    const std::string guard = "3/112=" + std::to_string(fakecam::kCommitGuard);
    struct Case {
        std::string preset;
        std::string path;
        std::vector<std::string> prepare;  // up to and with the image
        std::vector<std::string> commit;
        std::vector<std::string> answered;  // after the identification that answers
    };
    const std::vector<Case> cases = {
        {"4030-61705",
         "quad/hwupdate.bin",
         {"2/26=0", "2/27=0", "2/28=0", "3/114=0", "3/115=0", "3/97=1", "j_set"},
         {guard, "3/126=144"},
         {"3/97=0"}},
        {"4030-61705",
         "hwupdate.bin",
         {"2/26=0", "2/27=0", "2/28=0", "3/114=0", "3/115=0", "j_set"},
         {guard, "3/126=144"},
         {}},
        {"4110-binary",
         "quad/hwupdate.bin",
         {"select 2", "2/26=0", "2/27=0", "2/28=0", "select 3", "3/114=0", "3/115=0", "3/97=1", "j_set"},
         {"select 3", guard, "3/126=144"},
         {"select 3", "3/97=0"}},
        {"4110-binary",
         "hwupdate.bin",
         {"select 2", "2/26=0", "2/27=0", "2/28=0", "select 3", "3/114=0", "3/115=0", "j_set"},
         {"select 3", guard, "3/126=144"},
         {"select 3"}},
    };
    for (const Case& c : cases) {
        camera->ApplyPreset(c.preset);
        camera->ClearUpgradeRecords();
        KR4020Client& client = Form().CameraClient();
        client.SetHost("127.0.0.2");
        client.IdentifyCamera();
        camera->ClearLog();
        client.IdentifyCamera();
        const std::vector<std::string> identify = WritesSeen(*camera);
        camera->ClearLog();
        chosen = WriteFile(c.path, Image(100)).string();

        Run();

        ASSERT_EQ(Result(*a), "success") << c.preset << " " << c.path << ": " << Status();
        std::vector<std::string> expected = identify;
        for (const auto* part : {&c.prepare, &c.commit, &identify, &c.answered})
            expected.insert(expected.end(), part->begin(), part->end());
        EXPECT_EQ(WritesSeen(*camera), expected) << c.preset << " " << c.path;
    }
}

// floor(sent x 100 / size) after every block, then 99 at the commit.
TEST_F(HardwareTest, TheProgressOfAnImageThatIsNotWholeBlocks) {
    struct Case {
        std::size_t size;
        std::vector<int> progress;
    };
    const std::vector<Case> cases = {
        {3000, {48, 96, 100, 99}},
        {1451, {99, 100, 99}},
        {1, {100, 99}},
    };
    WatchProgress();
    for (const Case& c : cases) {
        progress.clear();
        chosen = WriteFile("hwupdate.bin", Image(c.size)).string();
        Run();
        EXPECT_EQ(Result(*a), "success") << Status();
        EXPECT_EQ(progress, c.progress) << c.size << " bytes";
        EXPECT_EQ(Form().UploadSent, c.size);
    }
}

// A close of the window by the window system, delivered when the command pumps its messages: the
// upload and the commit complete, the waits end at once, nothing is reported and the next camera
// is not touched.
TEST_F(HardwareTest, ACloseEventFromTheEventLoopEndsTheWait) {
    struct Case {
        std::string when;
        int64_t at;              // clock second at which the event is posted; -1: before the command
        bool silentAfterCommit;  // no answer to the identifications after the commit
    };
    const std::vector<Case> cases = {{"upload", -1, false}, {"pause", 10, false}, {"asking", 40, true}};
    const std::string image = Image(5000);
    for (const Case& c : cases) {
        Finish();
        camera.reset();
        Start();
        Form().SetClock(clock);
        Form().CameraClient().SetTimeout(window_test::kTransferTimeoutMs);
        camera = std::make_unique<fakecam::FakeCamera>(OnPort69("127.0.0.2"));
        fakecam::FakeCamera second(OnPort69("127.0.0.3"));
        if (c.silentAfterCommit) {
            // Every identification after the preparation's meets a TFTP error.
            camera->AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting")
                                 .For("getreg?page=3;reg=122;")
                                 .Skip(1));
            camera->AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For("reg_get"));
        }
        a = &List("127.0.0.2", kMacA);
        const auto& b = List("127.0.0.3", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02});
        Tick(*a);
        Tick(b);
        Target(*a);
        Form().Show();
        ASSERT_NE(Form().Handle()->windowHandle(), nullptr);
        boxes_.clear();
        answer_ = IDYES;
        std::size_t imagesAtClose = 0;
        SetMessageBoxHook([&](const MessageBoxRequest& request) {
            boxes_.push_back(request);
            imagesAtClose = camera->HardwareImages().size();
            return answer_;
        });
        const auto post = [this] { QCoreApplication::postEvent(Form().Handle()->windowHandle(), new QCloseEvent); };
        const int64_t begun = clock.Seconds();
        if (c.at < 0)
            post();
        else
            clock.At(begun + c.at, post);
        chosen = WriteFile("hwupdate.bin", image).string();

        Run();

        ASSERT_EQ(boxes_.size(), 1u) << c.when << ": the close came while the command ran";
        EXPECT_EQ(boxes_[0].text, "Are you sure ?");
        EXPECT_EQ(Form().Closing, 1);
        EXPECT_EQ(imagesAtClose, c.at < 0 ? 0u : 1u) << c.when;
        const auto images = camera->HardwareImages();
        ASSERT_EQ(images.size(), 1u) << c.when << ": the upload completed";
        EXPECT_EQ(std::string(images[0].begin(), images[0].end()), image);
        EXPECT_EQ(camera->Commits().size(), 1u) << c.when;
        EXPECT_EQ(Result(*a), "") << c.when << ": nothing reported";
        // The walk still reaches the next ticked camera and writes its address into the fields, which
        // clears the status line; nothing else is shown for it.
        EXPECT_EQ(Form().TntLabel1.Caption(), "camera 2 of 2");
        EXPECT_EQ(Fields(), (std::vector<std::string>{"127", "0", "0", "3"}));
        EXPECT_EQ(Status(), "") << c.when;
        EXPECT_FALSE(Warning().Visible());
        EXPECT_TRUE(atRetryPause.empty()) << "no second attempt";
        EXPECT_TRUE(second.Transfers().empty()) << c.when;
        EXPECT_EQ(Result(b), "");
        EXPECT_LT(clock.Seconds() - begun, std::max<int64_t>(c.at, 0) + 5) << c.when << ": the wait ended at the close";
        EXPECT_TRUE(app_->Terminated());
    }
    camera.reset();
    camera = std::make_unique<fakecam::FakeCamera>(OnPort69("127.0.0.2"));
    SetMessageBoxHook([this](const MessageBoxRequest& request) {
        boxes_.push_back(request);
        return answer_;
    });
}

TEST_F(HardwareTest, QuadWithACapitalLeavesRegister97Alone) {
    chosen = WriteFile("Quad/hwupdate.bin", "").string();
    WatchProgress();
    Run();
    EXPECT_EQ(Result(*a), "success") << Status();
    EXPECT_EQ(progress, (std::vector<int>{99})) << "an empty image moves no progress";
    ASSERT_EQ(camera->HardwareImages().size(), 1u);
    EXPECT_TRUE(camera->HardwareImages()[0].empty());
    for (const auto& name : TextWrites(*camera))
        EXPECT_EQ(name.find("reg=97;"), std::string::npos) << name;
}

TEST_F(HardwareTest, AnUpdateThatDidNotTakeIsTriedOnceMore) {
    fakecam::CommitResponse fails;
    fails.hardwareTakes = false;
    fakecam::CommitResponse takes;
    takes.proc = 7;
    takes.net = 8;
    camera->SetCommitResponses({fails, takes});
    chosen = WriteFile("hwupdate.bin", Image(5000)).string();

    Run();

    EXPECT_EQ(atRetryPause, "Error: First attempt failed. Retrying...");
    EXPECT_EQ(camera->HardwareImages().size(), 2u);
    EXPECT_EQ(camera->Commits().size(), 2u);
    EXPECT_EQ(Status(), "Success! New hardware version is 7/8");
    EXPECT_EQ(Result(*a), "success");
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 2000u), 1);
}

TEST_F(HardwareTest, TwoFailedAttemptsStopTheCommandWithAMessageBox) {
    fakecam::FakeCamera second(OnPort69("127.0.0.3"));
    const auto& b = List("127.0.0.3", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02});
    Tick(*a);
    Tick(b);
    Target(*a);
    fakecam::CommitResponse fails;
    fails.hardwareTakes = false;
    camera->SetCommitResponses({fails});
    chosen = WriteFile("hwupdate.bin", Image(10)).string();

    Run();

    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, kBothFailed);
    EXPECT_EQ(boxes_[0].title, Form().Caption());
    EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(Status(), "Error: corrupted file");
    EXPECT_EQ(Result(*a), "error");
    EXPECT_EQ(Result(b), "");
    EXPECT_TRUE(second.Transfers().empty()) << "the remaining cameras are not upgraded";
    EXPECT_EQ(camera->HardwareImages().size(), 2u);
    EXPECT_EQ(Form().UploadActive, 0);
}

// A camera silent for the whole wait: the attempt ends 540 s after the wait began, and the second
// attempt's preparation does not reach the camera either.
TEST_F(HardwareTest, ACameraThatNeverAnswersAgainEndsInAnError) {
    fakecam::CommitResponse gone;
    gone.neverAnswers = true;
    camera->SetCommitResponses({gone});
    clock.realScale = 200;
    chosen = WriteFile("hwupdate.bin", Image(10)).string();

    Run();

    EXPECT_GE(clock.Seconds(), 540);
    EXPECT_EQ(Result(*a), "error");
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(atRetryPause, "Error: First attempt failed. Retrying...");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(camera->HardwareImages().size(), 1u);
    // While asking, one blank stands between "is" and the number; during the pause two.
    const std::string asking = kHead + " Time to completion is ";
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string& text) {
        return text.rfind(asking, 0) == 0 && text.size() > asking.size() && std::isdigit(text[asking.size()]);
    }));
}

// After the commit the camera is left alone for 30 s, then asked, and asked again after every wait
// of 5 whole seconds as long as fewer than 540 s have passed since the pause began; each wait
// sleeps 100 ms at a time. The clock moves only with the sleeps, may start anywhere within its
// second (whole-second readings would end the pause after 29.5 s) and leaps ahead a second into
// the first wait: the ask at 539 s still goes out, the one at 540 s does not.
TEST_F(HardwareTest, ThePauseAndTheAskingLastFullSecondsUpTo540) {
    struct Case {
        int64_t startMs;
        int64_t leapMs;
        std::vector<int64_t> asked;  // clock time of each identification after the commit, ms
        std::size_t sleeps;          // before the second attempt's pause
    };
    // clang-format off
    const std::vector<Case> cases = {
        {500, 499000, {30000, 530000, 535000}, 410},
        {0,   508000, {30000, 539000},         360},
        {0,   509000, {30000},                 310},
        {500, 508900, {30000, 539900},         360},
        {999, 508999, {30000, 539999},         360},
        {999, 509000, {30000},                 310},
    };
    // clang-format on
    const std::string model = "getreg?page=3;reg=122;";
    chosen = WriteFile("hwupdate.bin", Image(10)).string();
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.startMs) + " ms, leap " + std::to_string(c.leapMs) + " ms");
        window_test::TestClock steps;
        steps.startMs = c.startMs;
        steps.At(31, [&] { steps.Advance(c.leapMs); });
        Form().SetClock(steps);
        camera->ClearLog();
        // Every identification after the preparation's fails at once with a TFTP error.
        camera->ClearFaults();
        camera->AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For(model).Skip(1));
        camera->AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For("reg_get"));
        // Nothing sleeps before the pause: it starts at 0 on the clock.
        std::vector<int64_t> asked;
        std::size_t heard = 1;  // the preparation's identification
        std::size_t beforeRetry = SIZE_MAX;
        steps.onSleep = [&](uint32_t ms) {
            if (beforeRetry != SIZE_MAX)
                return;
            if (ms == 2000) {
                beforeRetry = steps.sleeps.size();
                return;
            }
            if (window_test::Heard(*camera, model) != heard)
                asked.push_back(steps.ElapsedMs());
            heard = window_test::Heard(*camera, model);
        };

        Run();

        EXPECT_EQ(Result(*a), "error");
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(beforeRetry, c.sleeps);
        const std::size_t waited = std::min(beforeRetry, steps.sleeps.size());
        EXPECT_EQ(std::count(steps.sleeps.begin(), steps.sleeps.begin() + std::ptrdiff_t(waited), 100u),
                  std::ptrdiff_t(waited))
            << "100 ms a sleep";
        steps.onSleep = nullptr;
    }
    Form().SetClock(clock);
}

TEST_F(HardwareTest, RefusedDevicesAreLeftAloneAndTheWalkGoesOn) {
    fakecam::FakeCamera refused(OnPort69("127.0.0.3"));
    const auto& r = List("127.0.0.3", kRefused);
    Tick(*a);
    Tick(r);
    Target(*a);
    refused.SetRegister(2, 26, 9);
    chosen = WriteFile("hwupdate.bin", Image(10)).string();

    Run();

    EXPECT_EQ(Result(*a), "success");
    EXPECT_EQ(Result(r), "error");
    EXPECT_EQ(Status(), "Hardware upgrade not supported on this camera.");
    EXPECT_EQ(StatusColor(), kRed);
    for (const auto& name : TextWrites(refused)) {
        EXPECT_EQ(name.find("setreg?page=2;"), std::string::npos) << "no register of the preparation: " << name;
        EXPECT_EQ(name.find("reg=114;"), std::string::npos) << name;
        EXPECT_NE(name, "j_set");
    }
    EXPECT_EQ(refused.Register(2, 26), 9);
    EXPECT_TRUE(refused.Commits().empty());
    EXPECT_EQ(Form().TntLabel1.Caption(), "camera 2 of 2");
}

TEST_F(HardwareTest, ClosingDuringTheWaitEndsItAndSkipsTheOtherCameras) {
    fakecam::FakeCamera second(OnPort69("127.0.0.3"));
    const auto& b = List("127.0.0.3", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02});
    Tick(*a);
    Tick(b);
    Target(*a);
    answer_ = IDYES;
    clock.At(10, [&] { Form().Close(); });
    chosen = WriteFile("hwupdate.bin", Image(10)).string();

    Run();

    EXPECT_EQ(Form().Closing, 1);
    EXPECT_EQ(camera->Commits().size(), 1u) << "the commit went out before the close";
    EXPECT_EQ(Result(*a), "") << "nothing reported";
    EXPECT_EQ(Result(b), "");
    EXPECT_TRUE(second.Transfers().empty());
    EXPECT_LT(clock.Seconds(), 30);
    EXPECT_TRUE(atRetryPause.empty()) << "no second attempt";
}

TEST_F(HardwareTest, AMissingImageEndsThatCameraWithoutASecondAttempt) {
    chosen = (Dir() / "hwupdate-gone.bin").string();
    Run();
    EXPECT_EQ(Status(), "load error");
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(Result(*a), "error");
    EXPECT_TRUE(camera->HardwareImages().empty());
    EXPECT_TRUE(atRetryPause.empty());

    chosen = WriteFile("update.bin", Image(10)).string();
    Run();
    EXPECT_EQ(Status(), "Error: Incorrect file");
}

// A terminate signal during a long load closes the program: the load stops at once, nothing
// reaches the camera, and the other ticked cameras are skipped.
TEST_F(HardwareTest, ATerminateSignalDuringALongLoadClosesTheProgram) {
    fakecam::FakeCamera second(OnPort69("127.0.0.3"));
    const auto& b = List("127.0.0.3", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02});
    Tick(*a);
    Tick(b);
    Target(*a);
    // Sparse, so it takes no room on disk; loaded to its end it would take 64 MiB and go out.
    const std::filesystem::path image = WriteFile("hwupdate-large.bin", "x");
    std::filesystem::resize_file(image, 64 << 20);
    chosen = image.string();
    app_->WatchTerminateSignals();
    Form().Show();
    // Sent from the first message pump of the command, with the preparation done.
    bool prepared = false;
    QTimer::singleShot(0, [&] {
        const std::vector<std::string> seen = WritesSeen(*camera);
        prepared = std::find(seen.begin(), seen.end(), "3/115=0") != seen.end();
        raise(SIGTERM);
    });

    Run();

    EXPECT_TRUE(prepared) << "the signal came before the load";
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_TRUE(app_->Terminated());
    EXPECT_TRUE(camera->HardwareImages().empty());
    const std::vector<std::string> writes = TextWrites(*camera);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "j_set"), 0);
    EXPECT_TRUE(camera->Commits().empty());
    // A confirmed close: the camera's result and the status line are left as they were.
    EXPECT_EQ(Result(*a), "");
    EXPECT_EQ(Status(), "");
    EXPECT_TRUE(second.Transfers().empty());
    EXPECT_EQ(Result(b), "");
}

// "Yes" while the image loads: the load, the upload and the commit complete, the waits end at once,
// and the camera's result and the status line are left as they were.
TEST_F(HardwareTest, YesDuringTheLoadLeavesTheResultAndTheStatusLine) {
    a->Result = "success";
    Form().UpdateCameraRow(*a);
    // Two loading steps of a megabyte and a byte more: the close comes between them.
    const std::string image = Image((2 << 20) + 1);
    chosen = WriteFile("hwupdate.bin", image).string();
    ShowActive();
    answer_ = IDYES;
    std::size_t imagesAtClose = 1;
    SetMessageBoxHook([&](const MessageBoxRequest& request) {
        boxes_.push_back(request);
        imagesAtClose = camera->HardwareImages().size();
        return answer_;
    });
    QCoreApplication::postEvent(Form().Handle()->windowHandle(), new QCloseEvent);

    Run();

    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(imagesAtClose, 0u) << "the close came before the upload";
    EXPECT_EQ(Form().Closing, 1);
    const auto images = camera->HardwareImages();
    ASSERT_EQ(images.size(), 1u) << "the upload completed";
    EXPECT_EQ(images[0].size(), image.size());
    EXPECT_EQ(camera->Commits().size(), 1u);
    EXPECT_EQ(Result(*a), "success") << "left as it was";
    EXPECT_EQ(Status(), kHead + " The update will take approximately 3~5 minutes.");
    EXPECT_TRUE(app_->Terminated());
}

// "Yes" during the upload: the window stays up with its progress moving and its status line showing
// the upload until the command has returned; the program ends then.
TEST_F(HardwareTest, AfterYesDuringTheUploadTheWindowShowsTheCommandToItsEnd) {
    const std::string image = Image(40 * 1450);
    chosen = WriteFile("hwupdate.bin", image).string();
    ShowActive();
    std::vector<Seen> afterYes;
    const auto sampler = WatchAfterYes(afterYes);
    QCoreApplication::postEvent(Form().Handle()->windowHandle(), new QCloseEvent);

    Run();
    sampler->stop();

    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(app_->Terminated());
    std::vector<int> positions;
    for (const Seen& seen : afterYes) {
        EXPECT_TRUE(seen.visible) << "at " << seen.progress << " %";
        EXPECT_EQ(seen.status, "Upload of new hardware configuration in progress.");
        if (positions.empty() || positions.back() != seen.progress)
            positions.push_back(seen.progress);
    }
    ASSERT_GE(positions.size(), 30u) << "the progress moved with the blocks sent";
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_LE(positions.front(), 5);
    EXPECT_EQ(positions.back(), 100);
    ASSERT_EQ(camera->HardwareImages().size(), 1u);
    EXPECT_EQ(camera->Commits().size(), 1u);
    EXPECT_EQ(Form().ProgressBar.Position(), 99) << "the commit";
    EXPECT_TRUE(Form().Visible()) << "the window goes when the program ends";
    EXPECT_EQ(Result(*a), "");
}

// "Yes" during the upload, and then the camera fails the upload: a real failure is still reported,
// as "error" on the row and the failure in red on the status line, and nothing is committed.
TEST_F(HardwareTest, AfterYesARealFailureOfTheUploadIsStillAnError) {
    const std::string image = Image(40 * 1450);
    chosen = WriteFile("hwupdate.bin", image).string();
    camera->AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kAck, 3, "flash full").For("j_set").At(30));
    ShowActive();
    answer_ = IDYES;
    int progressAtYes = -1;
    SetMessageBoxHook([&](const MessageBoxRequest& request) {
        boxes_.push_back(request);
        progressAtYes = Form().ProgressBar.Position();
        return answer_;
    });
    // The close comes once the upload is under way.
    bool asked = false;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!asked && Form().ProgressBar.Position() >= 10) {
            asked = true;
            QCoreApplication::postEvent(Form().Handle()->windowHandle(), new QCloseEvent);
        }
    });
    watch.start();

    Run();
    watch.stop();

    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_GE(progressAtYes, 10) << "the close came during the upload";
    EXPECT_LT(progressAtYes, 75) << "the close came before the failure";
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_TRUE(app_->Terminated());
    EXPECT_EQ(Result(*a), "error");
    EXPECT_EQ(Status(), "Error From Destination On PutReal, code: 3");
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_TRUE(camera->Commits().empty()) << "nothing committed after a failed upload";
    EXPECT_TRUE(Form().Visible()) << "the window goes when the program ends";
}

}  // namespace
