// The firmware command of the real window against emulated cameras on loopback.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "tests/app/upgrade_support.h"
#include "tests/fakecam/fake_camera.h"

namespace {

using namespace std::chrono_literals;
using window_test::Heard;
using window_test::Requests;
using window_test::UpgradeWindowTest;
using window_test::WritesSeen;

constexpr std::array<uint8_t, 6> kMacA = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kMacB = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
// The first request of an identification of a text camera.
const std::string kModelRead = "getreg?page=3;reg=122;";

fakecam::CameraOptions At(const std::string& address, uint16_t port) {
    fakecam::CameraOptions options;
    options.address = address;
    options.port = port;
    return options;
}

// n words from 0x100 on, eight to a line.
std::string Words(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "%zx", 0x100 + i);
        text += word;
        text += i % 8 == 7 ? "\n" : " ";
    }
    return text;
}

// The window's HTTP client in its place: it records the hosts it is given, and nothing else may be
// asked of it.
class RecordingHttpClient final : public HttpClient {
public:
    explicit RecordingHttpClient(std::vector<std::string>& hosts, std::function<void()> onSetHost = {})
        : hosts_(hosts), onSetHost_(std::move(onSetHost)) {}
    void SetHost(const char* host) override {
        hosts_.push_back(host == nullptr ? "(null)" : host);
        if (onSetHost_)
            onSetHost_();
    }
    void SetReadTimeout(int32_t) override { ADD_FAILURE() << "SetReadTimeout"; }
    void Connect(int32_t) override { ADD_FAILURE() << "Connect"; }
    void Disconnect() override { ADD_FAILURE() << "Disconnect"; }
    bool Connected() override {
        ADD_FAILURE() << "Connected";
        return false;
    }
    std::string Get(const char*) override {
        ADD_FAILURE() << "Get";
        return {};
    }

private:
    std::vector<std::string>& hosts_;
    std::function<void()> onSetHost_;
};

// The window's stream buffers, until `failWhen` first holds when one is asked for: that request
// raises the standard allocation failure inside the camera client.
std::function<bool()> failWhen;
void FailingStreamBuffer(uint8_t** buffer, uint32_t* size) {
    if (failWhen && failWhen()) {
        failWhen = nullptr;
        throw std::bad_alloc();
    }
    AllocateStreamBuffer(buffer, size);
}

std::vector<uint16_t> Expected(std::size_t n) {
    std::vector<uint16_t> words;
    for (std::size_t i = 0; i < n; ++i)
        words.push_back(static_cast<uint16_t>(0x100 + i));
    return words;
}

class FirmwareTest : public UpgradeWindowTest {
protected:
    void SetUp() override {
        UpgradeWindowTest::SetUp();
        UsePort(camera.Port());
        a = ListTarget("127.0.0.2", kMacA);
    }

    void Run() { Press(Form().Button1); }

    // The camera of the fixture and `second`, both ticked, neither answering after its commit; the
    // upgrade starts with the fixture's. Returns the second one's entry.
    const TTntForm1::Camera& TwoCamerasThatNeverAnswerAfterTheCommit(fakecam::FakeCamera& second) {
        fakecam::CommitResponse gone;
        gone.neverAnswers = true;
        camera.SetCommitResponses({gone});
        second.SetCommitResponses({gone});
        const auto& b = List("127.0.0.3", kMacB);
        a = &*Form().Cameras.begin();
        Tick(*a);
        Tick(b);
        Target(*a);
        return b;
    }

    fakecam::FakeCamera camera{At("127.0.0.2", 0)};
    const TTntForm1::Camera* a = nullptr;
};

TEST_F(FirmwareTest, EveryWordIsWrittenThenCommittedAndTheCameraVerified) {
    fakecam::CommitResponse restart;
    restart.silence = 300ms;
    restart.firmware = 63400;
    camera.SetCommitResponses({restart});
    for (uint8_t reg : {26, 27, 28})
        camera.SetRegister(2, reg, 77);
    chosen = WriteFile("KR4020/fwupdate-1.txt", Words(200)).string();

    Run();

    EXPECT_EQ(camera.FirmwareWords(), Expected(200));
    for (uint8_t reg : {26, 27, 28})
        EXPECT_EQ(camera.Register(2, reg), 0) << int(reg);
    const auto commits = camera.Commits();
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].accepted) << "guard " << commits[0].guard << " command " << commits[0].command;
    EXPECT_EQ(commits[0].command, 160);

    EXPECT_EQ(Status(), "Firmware upgrade successful");
    EXPECT_EQ(StatusColor(), kBlue);
    EXPECT_EQ(Result(*a), "success");
    EXPECT_EQ(a->Identity.version, 63400u) << "the identity of the verification";
    EXPECT_EQ(a->Row->SubItems().at(2), "63400");
    EXPECT_EQ(Form().ProgressBar.Position(), 100);
    EXPECT_EQ(Form().TntLabel1.Caption(), "camera 1 of 1");
    EXPECT_TRUE(Form().TntButton3.Enabled()) << "the window is idle again";
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].filter, "Firmware files (*.txt)|*.txt|All files (*.*)|*.*");
    EXPECT_EQ(dialogs[0].filterIndex, 1);
    EXPECT_LT(clock.Seconds(), 60);
}

// 1000 words: 0 after word 1, 1 after word 11, ... 99 after word 991, 100 once verified.
TEST_F(FirmwareTest, ProgressMovesEveryHundredthWord) {
    chosen = WriteFile("4020/fwupdate.txt", Words(1000)).string();
    struct Sample {
        std::size_t words;
        int position;
    };
    std::vector<Sample> samples;
    QTimer sampler;
    sampler.setInterval(0);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        samples.push_back({camera.FirmwareWords().size(), Form().ProgressBar.Position()});
    });
    sampler.start();
    Form().SetProgress(0);

    Run();
    sampler.stop();

    ASSERT_EQ(Result(*a), "success") << Status();
    std::size_t seen = 0;
    for (const Sample& s : samples) {
        if (s.words == 0 || s.words == 1000)
            continue;
        ++seen;
        // 0 after words 1 to 10, 1 after words 11 to 20, ..., 99 after words 991 to 999.
        EXPECT_EQ(s.position, static_cast<int>((s.words - 1) / 10)) << "after " << s.words << " words";
    }
    EXPECT_GT(seen, 500u) << "the window pumps its messages after every word";
    EXPECT_EQ(Form().ProgressBar.Position(), 100);
}

// Closing before the command: every word and the commit still go out, and the verification ends at
// once; what the progress then shows is the upload's own.
TEST_F(FirmwareTest, ShortFilesMoveTheProgressOnlyFromFiftyWordsOn) {
    struct Case {
        std::string text;
        std::size_t words;
        int progress;
    };
    const std::vector<Case> cases = {{"", 0, 37}, {" \n\t\n", 0, 37}, {Words(49), 49, 37}, {Words(50), 50, 100}};
    for (const Case& c : cases) {
        camera.ClearUpgradeRecords();
        camera.SetRegister(2, 27, 5);
        Form().SetProgress(37);
        Form().Closing = 1;
        chosen = WriteFile("4020/fwupdate.txt", c.text).string();
        Run();
        EXPECT_EQ(camera.FirmwareWords().size(), c.words) << c.words;
        EXPECT_EQ(camera.Register(2, 27), 0) << "cleared also for an empty file";
        EXPECT_EQ(camera.Commits().size(), 1u) << c.words;
        EXPECT_EQ(Form().ProgressBar.Position(), c.progress) << c.words;
        EXPECT_EQ(Status(), "Error: Camera in unknown state");
        EXPECT_EQ(StatusColor(), kRed);
        EXPECT_EQ(Result(*a), "error");
    }
}

TEST_F(FirmwareTest, AWordAboveTheRegisterRangeEndsThatCameraAndTheNextOneIsUpgraded) {
    fakecam::FakeCamera second(At("127.0.0.3", camera.Port()));
    const auto& b = List("127.0.0.3", kMacB);
    a = &*Form().Cameras.begin();
    Tick(*a);
    Tick(b);
    Target(*a);
    chosen = WriteFile("4020/fwupdate.txt", "1 2\n10000 3").string();

    Run();

    EXPECT_EQ(camera.FirmwareWords(), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(second.FirmwareWords(), (std::vector<uint16_t>{1, 2})) << "the second camera is upgraded too";
    EXPECT_TRUE(camera.Commits().empty());
    EXPECT_TRUE(second.Commits().empty());
    EXPECT_EQ(Result(*a), "error");
    EXPECT_EQ(Result(b), "error");
    EXPECT_EQ(Status(), "register value must be less then 65536") << "red, without the prefix";
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(Form().TntLabel1.Caption(), "camera 2 of 2");
}

TEST_F(FirmwareTest, OneTimeOutOnAWordIsRepeatedTwoEndTheCamera) {
    // The word 0x333's write: the camera ignores every request of one transfer attempt.
    const std::string word = "setreg?page=2;reg=25;val=819;";
    chosen = WriteFile("4020/fwupdate.txt", "111 222 333 444").string();

    // How many requests one failed write sends: drop them all and count.
    camera.AddFault(fakecam::FaultRule::Drop(fakecam::PacketKind::kRequest, fakecam::Direction::kIn).For(word));
    Run();
    EXPECT_EQ(Result(*a), "error");
    EXPECT_EQ(camera.FirmwareWords(), (std::vector<uint16_t>{0x111, 0x222}));
    EXPECT_TRUE(camera.Commits().empty());
    const std::size_t twoFailures = Heard(camera, word);
    ASSERT_GE(twoFailures, 2u);
    ASSERT_EQ(twoFailures % 2, 0u);

    camera.ClearFaults();
    camera.ClearUpgradeRecords();
    camera.ClearLog();
    camera.AddFault(fakecam::FaultRule::Drop(fakecam::PacketKind::kRequest, fakecam::Direction::kIn)
                        .For(word)
                        .Times(static_cast<uint32_t>(twoFailures / 2)));
    Run();
    EXPECT_EQ(Result(*a), "success") << Status();
    EXPECT_EQ(camera.FirmwareWords(), (std::vector<uint16_t>{0x111, 0x222, 0x333, 0x444}));
    EXPECT_EQ(camera.Commits().size(), 1u);
}

TEST_F(FirmwareTest, APathWithoutTheModelIsRefusedForThatCameraOnly) {
    // A model whose code and name the test folder's path does not hold.
    uint16_t model = 0;
    for (uint16_t code : {4030, 4040, 4050, 4060})
        if (Dir().string().find(std::to_string(code)) == std::string::npos) {
            model = code;
            break;
        }
    ASSERT_NE(model, 0);
    camera.SetRegister(3, 122, model);
    chosen = WriteFile("plain/fwupdate.txt", Words(10)).string();

    Run();

    EXPECT_EQ(Status(), "File incompatible with selected camera.");
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(Result(*a), "error");
    EXPECT_TRUE(camera.FirmwareWords().empty());
    EXPECT_TRUE(camera.Commits().empty());

    chosen = WriteFile("KR" + std::to_string(model) + "/fwupdate.txt", Words(10)).string();
    Run();
    EXPECT_EQ(Result(*a), "success") << "a folder named after the model: " << Status();
}

TEST_F(FirmwareTest, ACameraSilentForAMinuteAfterTheCommitIsInAnUnknownState) {
    fakecam::CommitResponse gone;
    gone.neverAnswers = true;
    gone.acknowledge = false;
    camera.SetCommitResponses({gone});
    clock.realScale = 20;
    chosen = WriteFile("4020/fwupdate.txt", Words(3)).string();

    Run();

    EXPECT_EQ(Status(), "Error: Camera in unknown state");
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(Result(*a), "error");
    EXPECT_GE(clock.Seconds(), 60);
    EXPECT_EQ(Form().Label1.Caption(), "GException captured in UpgradeFirmware()") << "the unanswered commit";
    EXPECT_FALSE(Form().Label1.Visible());
}

TEST_F(FirmwareTest, ClosingDuringTheVerificationStillUploadsAndCommitsEveryFurtherCamera) {
    fakecam::FakeCamera second(At("127.0.0.3", camera.Port()));
    const auto& b = TwoCamerasThatNeverAnswerAfterTheCommit(second);
    answer_ = IDYES;
    clock.At(1, [&] { Form().Close(); });
    chosen = WriteFile("4020/fwupdate.txt", Words(20)).string();

    Run();

    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Are you sure ?");
    EXPECT_EQ(boxes_[0].title, "Close - " + Form().Caption());
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_EQ(second.FirmwareWords(), Expected(20));
    EXPECT_EQ(second.Commits().size(), 1u);
    EXPECT_EQ(Result(*a), "error");
    EXPECT_EQ(Result(b), "error");
    EXPECT_EQ(Status(), "Error: Camera in unknown state");
    EXPECT_LT(clock.Seconds(), 30) << "the verification ended at the close";
}

// The writes as the camera takes them: a text camera gets each register write as one command and
// no page select; a binary one a page select before the clearing and before every word.
TEST_F(FirmwareTest, TheCameraTakesTheClearingTheWordsAndTheCommitInOrder) {
    const std::string guard = std::to_string(fakecam::kCommitGuard);
    const std::vector<std::string> text = {"2/26=0", "2/27=0",    "2/28=0",         "2/25=65535",
                                           "2/25=0", "2/25=6699", "3/112=" + guard, "3/126=160"};
    const std::vector<std::string> binary = {"select 2",   "2/26=0",         "2/27=0",   "2/28=0",   "select 2",
                                             "2/25=65535", "select 2",       "2/25=0",   "select 2", "2/25=6699",
                                             "select 3",   "3/112=" + guard, "3/126=160"};
    struct Case {
        std::string preset;
        const std::vector<std::string>& upgrade;
    };
    for (const Case& c : {Case{"4020", text}, Case{"4020-binary", binary}}) {
        camera.ApplyPreset(c.preset);
        camera.ClearUpgradeRecords();
        // What one identification writes into this camera, for the identifications before and after.
        KR4020Client& client = Form().CameraClient();
        client.SetHost("127.0.0.2");
        client.IdentifyCamera();
        camera.ClearLog();
        client.IdentifyCamera();
        const std::vector<std::string> identify = WritesSeen(camera);
        camera.ClearLog();
        chosen = WriteFile("4020/fwupdate.txt", "ffff\n0 1a2b\n").string();

        Run();

        ASSERT_EQ(Result(*a), "success") << c.preset << ": " << Status();
        std::vector<std::string> expected = identify;
        expected.insert(expected.end(), c.upgrade.begin(), c.upgrade.end());
        expected.insert(expected.end(), identify.begin(), identify.end());
        EXPECT_EQ(WritesSeen(camera), expected) << c.preset;
        EXPECT_EQ(camera.FirmwareWords(), (std::vector<uint16_t>{0xFFFF, 0, 0x1A2B})) << c.preset;
    }
}

// A camera that never answers after the commit is asked at once, then again after every wait of 5
// whole seconds, and no more once a minute has passed since the verification began; each wait
// sleeps 100 ms at a time and pumps the messages after every sleep. The clock moves only with the
// sleeps, may start anywhere within its second (whole-second readings would end a wait half a
// second early) and may leap ahead a second into the first wait.
TEST_F(FirmwareTest, TheVerificationAsksEveryFiveSecondsForAMinute) {
    struct Case {
        int64_t startMs;
        int64_t leapMs;
        std::vector<int64_t> asked;  // clock time of each identification of the verification, ms
        std::size_t sleeps;
    };
    const std::vector<int64_t> everyFive = {0,     5000,  10000, 15000, 20000, 25000,
                                            30000, 35000, 40000, 45000, 50000, 55000};
    // clang-format off
    const std::vector<Case> cases = {
        {0,   0,     everyFive,           600},
        {500, 0,     everyFive,           600},
        {999, 0,     everyFive,           600},
        {500, 49000, {0, 50000, 55000},   110},
        {0,   53000, {0, 54000, 59000},   110},  // 59 s: asked once more
        {0,   54000, {0, 55000},          60},   // 60 s: no longer
        {500, 53900, {0, 54900, 59900},   110},
    };
    // clang-format on
    chosen = WriteFile("4020/fwupdate.txt", Words(3)).string();
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.startMs) + " ms, leap " + std::to_string(c.leapMs) + " ms");
        window_test::TestClock steps;
        steps.startMs = c.startMs;
        if (c.leapMs != 0)
            steps.At(1, [&] { steps.Advance(c.leapMs); });
        Form().SetClock(steps);
        camera.ClearLog();
        // Every identification after the one before the upload fails at once with a TFTP error.
        camera.ClearFaults();
        camera.AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For(kModelRead).Skip(1));
        camera.AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For("reg_get"));
        // Nothing sleeps before the verification: its first wait follows its first identification.
        std::vector<int64_t> asked;
        std::size_t heard = 1;  // the identification before the upload
        // Each sleep posts a call that only a pump delivers.
        const auto pumped = std::make_shared<std::size_t>(0);
        std::size_t unpumped = 0;  // sleeps not preceded by a pump since the sleep before
        steps.onSleep = [&](uint32_t) {
            if (*pumped != steps.sleeps.size())
                ++unpumped;
            if (Heard(camera, kModelRead) != heard)
                asked.push_back(steps.ElapsedMs());
            heard = Heard(camera, kModelRead);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [pumped] { ++*pumped; }, Qt::QueuedConnection);
        };

        Run();

        EXPECT_EQ(Status(), "Error: Camera in unknown state");
        EXPECT_EQ(Result(*a), "error");
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(Heard(camera, kModelRead), 1 + c.asked.size()) << "no identification after the last wait";
        EXPECT_EQ(steps.sleeps.size(), c.sleeps);
        EXPECT_EQ(std::count(steps.sleeps.begin(), steps.sleeps.end(), 100u), std::ptrdiff_t(steps.sleeps.size()))
            << "100 ms a sleep";
        EXPECT_EQ(unpumped, 0u) << "the messages are pumped after every sleep";
        EXPECT_EQ(*pumped, steps.sleeps.size()) << "and after the last one";
        EXPECT_GE(steps.ElapsedMs(), 60000) << "the verification ended before its minute";
        steps.onSleep = nullptr;
        Pump();
    }
    Form().SetClock(clock);
}

// From firmware 62019 on, the models 4010, 4030, 4040 and 4050 get the camera's address as the HTTP
// client's host before their words are written; no other model and no older firmware does.
TEST_F(FirmwareTest, TheHttpHostIsTheCameraOnItsModelsFromFirmware62019On) {
    struct Case {
        uint16_t model;
        uint16_t version;
        bool httpHost;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {4010, 62019, true},  {4010, 62018, false}, {4030, 62019, true},  {4040, 65535, true},
        {4050, 62019, true},  {4050, 62018, false}, {4020, 63333, false}, {4060, 62019, false},
        {4110, 62019, false}, {4130, 62019, false}, {4140, 62019, false}, {4150, 62019, false},
        {4080, 62019, false},
    };
    // clang-format on
    std::vector<std::string> hosts;
    std::size_t wordsAtHost = SIZE_MAX;
    Form().SetHttpClient(
        std::make_unique<RecordingHttpClient>(hosts, [&] { wordsAtHost = camera.FirmwareWords().size(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " firmware " + std::to_string(c.version));
        camera.ApplyPreset("4030-61705");
        camera.SetRegister(3, 122, c.model);
        camera.SetRegister(3, 123, c.version);
        camera.ClearUpgradeRecords();
        hosts.clear();
        wordsAtHost = SIZE_MAX;
        chosen = WriteFile(std::to_string(c.model) + "/fwupdate.txt", Words(5)).string();

        Run();

        ASSERT_EQ(Result(*a), "success") << Status();
        EXPECT_EQ(hosts, c.httpHost ? std::vector<std::string>{"127.0.0.2"} : std::vector<std::string>{});
        EXPECT_EQ(wordsAtHost, c.httpHost ? 0u : SIZE_MAX) << "the host before the first word";
        EXPECT_EQ(camera.FirmwareWords(), Expected(5));
    }
}

// The commit's command write failing with a standard exception that is not a camera or network
// failure ends the whole command: the hidden label names it, no verification follows and the next
// ticked camera is not upgraded.
TEST_F(FirmwareTest, AStandardFailureOfTheCommitEndsTheCommand) {
    fakecam::FakeCamera second(At("127.0.0.3", camera.Port()));
    const auto& b = List("127.0.0.3", kMacB);
    a = &*Form().Cameras.begin();
    Tick(*a);
    Tick(b);
    Target(*a);
    chosen = WriteFile("4020/fwupdate.txt", Words(4)).string();
    // The reply to the command write is the first buffer asked for once the camera heard it.
    failWhen = [this] { return Heard(camera, "setreg?page=3;reg=126;val=160;") > 0; };
    SetExternalAllocateFunc(FailingStreamBuffer);

    Run();

    SetExternalAllocateFunc(AllocateStreamBuffer);
    EXPECT_EQ(failWhen, nullptr) << "the failure was raised";
    failWhen = nullptr;
    EXPECT_EQ(Form().Label1.Caption(), "std::exception captured in UpgradeFirmware()");
    EXPECT_EQ(Status(), "Error: std::bad_alloc");
    EXPECT_EQ(StatusColor(), kRed);
    EXPECT_EQ(camera.FirmwareWords(), Expected(4));
    EXPECT_EQ(Heard(camera, kModelRead), 1u) << "no verification";
    EXPECT_TRUE(second.Transfers().empty()) << "the next camera is not upgraded";
    EXPECT_EQ(Result(b), "");
    EXPECT_TRUE(Form().TntButton3.Enabled());
}

// A close of the window by the window system, delivered when the command pumps its messages: during
// the upload every word and the commit still go out and no identification follows; during the
// verification the wait ends at once.
TEST_F(FirmwareTest, ACloseEventFromTheEventLoopEndsOnlyTheVerification) {
    struct Case {
        std::string when;
        int64_t at;  // clock second at which the event is posted; -1: before the command
        bool whileUploading;
    };
    const std::vector<Case> cases = {{"upload", -1, true}, {"verification", 1, false}};
    for (const Case& c : cases) {
        Finish();
        Start();
        Form().SetClock(clock);
        Form().CameraClient().SetTimeout(window_test::kTransferTimeoutMs);
        UsePort(camera.Port());
        a = ListTarget("127.0.0.2", kMacA);
        Form().Show();
        ASSERT_NE(Form().Handle()->windowHandle(), nullptr);
        camera.ClearUpgradeRecords();
        camera.ClearLog();
        // A camera that answered after the commit would end the verification before the close: here
        // every identification after the first meets a TFTP error.
        camera.ClearFaults();
        if (!c.whileUploading) {
            camera.AddFault(
                fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For(kModelRead).Skip(1));
            camera.AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For("reg_get"));
        }
        boxes_.clear();
        answer_ = IDYES;
        std::size_t wordsAtClose = 0;
        std::size_t commitsAtClose = 0;
        SetMessageBoxHook([&](const MessageBoxRequest& request) {
            boxes_.push_back(request);
            wordsAtClose = camera.FirmwareWords().size();
            commitsAtClose = camera.Commits().size();
            return answer_;
        });
        const auto post = [this] { QCoreApplication::postEvent(Form().Handle()->windowHandle(), new QCloseEvent); };
        if (c.at < 0)
            post();
        else
            clock.At(clock.Seconds() + c.at, post);
        chosen = WriteFile("4020/fwupdate.txt", Words(20)).string();
        const int64_t begun = clock.Seconds();

        Run();

        ASSERT_EQ(boxes_.size(), 1u) << c.when << ": the close came while the command ran";
        EXPECT_EQ(boxes_[0].text, "Are you sure ?");
        EXPECT_EQ(Form().Closing, 1);
        if (c.whileUploading) {
            EXPECT_LT(wordsAtClose, 20u) << "the close came during the upload";
            EXPECT_EQ(commitsAtClose, 0u);
            EXPECT_EQ(Heard(camera, kModelRead), 1u) << "no identification after the commit";
        } else {
            EXPECT_EQ(wordsAtClose, 20u);
            EXPECT_EQ(commitsAtClose, 1u);
        }
        EXPECT_EQ(camera.FirmwareWords(), Expected(20)) << c.when;
        EXPECT_EQ(camera.Commits().size(), 1u) << c.when;
        EXPECT_EQ(Status(), "Error: Camera in unknown state");
        EXPECT_EQ(Result(*a), "error");
        EXPECT_LT(clock.Seconds() - begun, 5) << c.when << ": the wait ended at the close";
        EXPECT_TRUE(app_->Terminated());
        EXPECT_TRUE(Form().Visible()) << "the window goes when the program ends";
    }
    SetMessageBoxHook([this](const MessageBoxRequest& request) {
        boxes_.push_back(request);
        return answer_;
    });
}

// "Yes" during the upload: the window stays up, its progress moving and its status line showing
// the command, until the command has returned; the program ends then.
TEST_F(FirmwareTest, AfterYesDuringTheUploadTheWindowShowsTheCommandToItsEnd) {
    ShowActive();
    std::vector<Seen> afterYes;
    const auto sampler = WatchAfterYes(afterYes);
    QCoreApplication::postEvent(Form().Handle()->windowHandle(), new QCloseEvent);
    chosen = WriteFile("4020/fwupdate.txt", Words(1000)).string();
    Form().SetProgress(0);

    Run();
    sampler->stop();

    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(app_->Terminated());
    ASSERT_GT(afterYes.size(), 100u) << "the window pumps its messages after every word";
    std::vector<int> positions;
    for (const Seen& seen : afterYes) {
        EXPECT_TRUE(seen.visible) << "at " << seen.progress << " %";
        EXPECT_EQ(seen.status, "Firmware upgrade in progress.");
        if (positions.empty() || positions.back() != seen.progress)
            positions.push_back(seen.progress);
    }
    EXPECT_EQ(positions.front(), 0);
    EXPECT_EQ(positions.back(), 99);
    EXPECT_EQ(positions.size(), 100u) << "every step from 0 to 99 shown";
    EXPECT_EQ(camera.FirmwareWords(), Expected(1000));
    EXPECT_EQ(camera.Commits().size(), 1u);
    // The command's own end stays on the window until the program takes it down.
    EXPECT_TRUE(Form().Visible());
    EXPECT_EQ(Status(), "Error: Camera in unknown state");
}

// A terminate signal is a confirmed close that asks nothing: the verification ends at once and the
// further ticked camera is still uploaded and committed.
TEST_F(FirmwareTest, ATerminateSignalDuringTheVerificationEndsTheCommandAsAConfirmedClose) {
    fakecam::FakeCamera second(At("127.0.0.3", camera.Port()));
    const auto& b = TwoCamerasThatNeverAnswerAfterTheCommit(second);
    app_->WatchTerminateSignals();
    Form().Show();
    clock.At(1, [] { raise(SIGTERM); });
    chosen = WriteFile("4020/fwupdate.txt", Words(20)).string();

    Run();

    EXPECT_TRUE(boxes_.empty()) << "nothing is asked";
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_TRUE(app_->Terminated());
    EXPECT_TRUE(Form().Visible()) << "the window goes when the program ends";
    EXPECT_EQ(second.FirmwareWords(), Expected(20));
    EXPECT_EQ(second.Commits().size(), 1u);
    EXPECT_EQ(Result(*a), "error");
    EXPECT_EQ(Result(b), "error");
    EXPECT_EQ(Status(), "Error: Camera in unknown state");
    EXPECT_LT(clock.Seconds(), 30) << "the verification ended at the signal";
}

// Help / About while the camera restarts after its commit: the version window stays open for more
// than the verification's minute, and the camera, back after one failed identification, is still
// verified in time.
TEST_F(FirmwareTest, TheVersionWindowOpenDuringTheVerificationDoesNotHoldIt) {
    // The first identification after the commit fails, in both register modes; the next one answers.
    camera.AddFault(
        fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For(kModelRead).Skip(1).Times(1));
    camera.AddFault(fakecam::FaultRule::Error(fakecam::PacketKind::kData, 0, "restarting").For("reg_get").Times(1));
    Form().Show();
    bool inAbout = false;
    bool held = false;
    // Were About to run a loop of its own, the test clock would stand still in it: a second later,
    // 70 s pass and the window is closed, as the user would have done.
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&] {
        if (!inAbout)
            return;
        held = true;
        clock.Advance(70'000);
        FormVersion->Close();
    });
    int64_t openedAt = -1;
    clock.At(1, [&] {
        QTimer::singleShot(0, [&] {
            openedAt = clock.Seconds();
            rescue.start(1000);
            inAbout = true;
            Form().About1.Click();
            inAbout = false;
        });
    });
    clock.At(71, [] { FormVersion->Close(); });
    chosen = WriteFile("4020/fwupdate.txt", Words(20)).string();

    Run();
    rescue.stop();

    EXPECT_FALSE(held) << "the version window held the command";
    EXPECT_GE(openedAt, 1) << "About was picked during the verification";
    EXPECT_EQ(Result(*a), "success") << Status();
    EXPECT_EQ(Status(), "Firmware upgrade successful");
    EXPECT_EQ(Heard(camera, kModelRead), 3u) << "before the upload, the failed one, the one that answered";
    EXPECT_TRUE(FormVersion->Visible()) << "the window is still open, 70 s are not up";
    EXPECT_LT(clock.Seconds(), 71);
    FormVersion->Close();
}

TEST_F(FirmwareTest, FailuresBeforeTheWalkUpgradeNothing) {
    struct Case {
        std::optional<std::string> file;
        std::string content;
        std::string status;
    };
    const std::string missing = (Dir() / "4020" / "fwupdate-none.txt").string();
    const std::vector<Case> cases = {
        {std::nullopt, "", "Error: canceled"},
        {"4020/fwupdat.txt", "1", "Error: Incorrect file"},
        {"4020/readme.txt", "1", "Error: Incorrect file"},
        {"4020/FWUPDATE-x.txt", "1\n2\n3\nzz\n", "Error: Error reading file at line: 4"},
        {"4020/fwupdate-y.txt", "1 2 3 4 q\n", "Error: Error reading file at line: 1"},
    };
    for (const Case& c : cases) {
        chosen = c.file ? std::optional<std::string>(WriteFile(*c.file, c.content).string()) : std::nullopt;
        Run();
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(StatusColor(), kRed);
    }
    chosen = missing;
    Run();
    EXPECT_EQ(Status(), "Error: Can't open file: " + missing);

    Form().Edit4.SetText("");
    chosen = WriteFile("4020/fwupdate.txt", "1").string();
    Run();
    EXPECT_EQ(Status(), "Error: '' is not a valid integer value");
    EXPECT_TRUE(camera.Transfers().empty()) << "no camera was touched";
    EXPECT_EQ(Result(*a), "");
    EXPECT_TRUE(Form().TntButton3.Enabled());
}

TEST_F(FirmwareTest, NoTickedRowReadsTheFileAndUpgradesNothing) {
    a->Row->SetChecked(false);
    chosen = WriteFile("4020/fwupdate.txt", Words(5)).string();
    Form().ShowError("");
    Run();
    EXPECT_EQ(Status(), "");
    EXPECT_TRUE(camera.Transfers().empty());
}

TEST_F(FirmwareTest, TheMenuEntryRunsTheCommandAndABusyWindowRunsNone) {
    chosen = WriteFile("4020/fwupdate.txt", Words(2)).string();
    Form().EnableControls(false);
    Form().Firmware1Click(nullptr);
    EXPECT_TRUE(dialogs.empty()) << "the command gate";
    Form().EnableControls(true);
    Form().Firmware1Click(nullptr);
    EXPECT_EQ(Result(*a), "success") << Status();
}

}  // namespace
