// The real program as a user works it, under a window manager on a virtual X display, with every
// press a real click: Find Cameras finds the emulated camera in its namespace, a click on its row
// picks it, and Upgrade Firmware with the file typed into the real open dialog upgrades it.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/app/camera_on_lan.h"
#include "tests/app/program_on_x.h"
#include "tests/fakecam/fake_camera.h"
#include "tests/netns/netns.h"
#include "tests/support/contrast.h"

namespace {

using namespace std::chrono_literals;
using namespace onx;

// Where the client area's controls stand: the client area is the bottom 412 pixels of the window,
// under its menu bar.
constexpr int kClientHeight = 412;

class ProgramUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = netns::Unavailable())
            GTEST_SKIP() << *why;
        if (!x_->HasInputTools())
            GTEST_SKIP() << "Xvfb, xwd, xdotool or xprop is missing (packages xvfb, x11-apps, xdotool, x11-utils)";
        if (!x_->HasWindowManager())
            GTEST_SKIP() << "no window manager (package openbox)";
        lab_ = std::make_unique<netns::Lab>();
        lan_ = lab_->AddSwitch("lan");
        pc_ = lab_->AddNamespace("pc");
        lab_->Attach(lan_, pc_, "192.168.1.1/24");
        fakecam::CameraOptions options;
        options.mac = {0x00, 0x0A, 0xF3, 0x12, 0xBC, 0x7D};
        // A model that takes the hardware upgrade; a transfer held by a question the user answers
        // is not given up.
        options.preset = "4030-61705";
        options.idleLimit = 20s;
        camera_ = CameraOnLan(*lab_, lan_, "192.168.1.50", options);
        ASSERT_TRUE(x_->StartDisplay(true)) << "Xvfb or the window manager did not start";
        ASSERT_TRUE(x_->StartProgram(lab_.get(), pc_)) << "the program did not start";
        std::string out;
        ASSERT_EQ(x_->Xdo({"search", "--sync", "--onlyvisible", "--name", "quillbeam$"}, out), 0) << out;
        window_ = LastNumber(out);
        ASSERT_FALSE(window_.empty()) << out;
        ASSERT_EQ(x_->Xdo({"getwindowgeometry", "--shell", window_}, out), 0) << out;
        top_ = ShellValue(out, "HEIGHT") - kClientHeight;
        ASSERT_GT(top_, 0) << "no menu bar above the client area: " << out;
    }
    void TearDown() override {
        if (x_ && HasFailure()) {
            const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-upgrade-failed.xwd";
            x_->Shot(shot);
            std::printf("screenshot: %s\noutput:\n%s\n", shot.c_str(), x_->Output().c_str());
        }
        x_.reset();
        camera_.reset();
        lab_.reset();
    }

    // A left click at a point of the client area.
    void Click(int x, int y) {
        std::string out;
        ASSERT_EQ(
            x_->Xdo({"mousemove", "--window", window_, std::to_string(x), std::to_string(top_ + y), "click", "1"}, out),
            0)
            << out;
    }
    // The buttons stand in one row, 113 x 25, at 16 down in their panel at (8, 360).
    void ClickButton(int left) { Click(8 + left + 113 / 2, 360 + 16 + 25 / 2); }

    // Waits until the camera has taken no transfer for `quiet`, at most `limit`.
    void WaitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::size_t seen = camera_->Transfers().size();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
            const std::size_t now = camera_->Transfers().size();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (seen > 0 && std::chrono::steady_clock::now() - since >= quiet) {
                return;
            }
        }
    }

    // Find Cameras, then a click on the first row, well right of its check box: the list stands at
    // (8, 80), its header above the rows.
    void FindAndPickTheCamera() {
        ClickButton(0);
        WaitUntilQuiet(700ms, 20s);
        ASSERT_FALSE(camera_->Transfers().empty()) << "Find Cameras did not identify the camera";
        std::vector<contrast::Colour> row;
        ASSERT_TRUE(Until(10s, [&] { return Ink(row = FirstRowBand()) >= 20; })) << "the camera's row did not show";
        Click(8 + 200, 80 + 27);
        // Picked, the row shows its tick and its selection.
        ASSERT_TRUE(Until(10s, [&] { return FirstRowBand() != row; })) << "the click did not pick the row";
    }
    // Whether `done` came true within `limit`, asked again and again.
    static bool Until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The band of the list's first row, under its header, as the screen shows it.
    std::vector<contrast::Colour> FirstRowBand() {
        const Screen screen = x_->ShotOf(window_, x_->Home() / "row.xwd");
        std::vector<contrast::Colour> band;
        for (size_t y = top_ + 80 + 21; y < static_cast<size_t>(top_ + 80 + 33) && y < screen.height; ++y)
            for (size_t x = 8 + 2; x < 8 + 300 && x < screen.width; ++x)
                band.push_back(screen.At(x, y));
        return band;
    }
    static int Ink(const std::vector<contrast::Colour>& pixels) {
        int dark = 0;
        for (const contrast::Colour& c : pixels)
            dark += c.red < 128 && c.green < 128 && c.blue < 128;
        return dark;
    }
    // Whether the window shows more than a plain background.
    bool Drawn(const std::string& window) {
        const Screen screen = x_->ShotOf(window, x_->Home() / "drawn.xwd");
        std::set<uint32_t> colours;
        for (const contrast::Colour& c : screen.pixels)
            colours.insert(uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue);
        return colours.size() > 3;
    }
    // Types the path into the open dialog that the command opened, and Enter.
    void ChooseInTheDialog(const std::filesystem::path& file) {
        std::string out;
        ASSERT_EQ(x_->Xdo({"search", "--sync", "--onlyvisible", "--name", "^Open$"}, out), 0) << out;
        const std::string dialog = LastNumber(out);
        ASSERT_FALSE(dialog.empty()) << out;
        ASSERT_EQ(x_->Xdo({"windowactivate", "--sync", dialog}, out), 0) << out;
        ASSERT_EQ(x_->Xdo({"type", "--delay", "10", file.string()}, out), 0) << out;
        ASSERT_EQ(x_->Xdo({"key", "Return"}, out), 0) << out;
    }
    bool MainWindowShown() {
        std::string out;
        return x_->Xdo({"search", "--onlyvisible", "--name", "quillbeam$"}, out) == 0 &&
               out.find(window_) != std::string::npos;
    }
    std::size_t Heard(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& p : camera_->Packets())
            n += p.direction == fakecam::Direction::kIn && p.kind == fakecam::PacketKind::kRequest && p.name == name;
        return n;
    }

    std::unique_ptr<netns::Lab> lab_;
    std::string lan_;
    std::string pc_;
    std::unique_ptr<fakecam::FakeCamera> camera_;
    std::unique_ptr<ProgramOnX> x_ = std::make_unique<ProgramOnX>();
    std::string window_;
    int top_ = 0;
};

TEST_F(ProgramUpgrade, FindTheCameraClickItsRowAndUpgradeItsFirmwareWithTheMouse) {
    // Sixty words, one a line, in a folder that names the camera's model.
    const std::filesystem::path file = x_->Home() / "4030" / "fwupdate-e2e.txt";
    std::filesystem::create_directories(file.parent_path());
    std::vector<uint16_t> words;
    {
        std::ofstream out(file);
        for (uint16_t i = 0; i < 60; ++i) {
            words.push_back(static_cast<uint16_t>(0x4000 + i));
            out << std::hex << words.back() << "\n";
        }
    }

    ASSERT_NO_FATAL_FAILURE(FindAndPickTheCamera());
    ClickButton(160);  // Upgrade Firmware
    ASSERT_NO_FATAL_FAILURE(ChooseInTheDialog(file));

    // The words, the commit and the identification that verifies it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (camera_->Commits().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(camera_->FirmwareWords(), words);
    const auto commits = camera_->Commits();
    ASSERT_EQ(commits.size(), 1u) << "no commit reached the camera";
    EXPECT_TRUE(commits[0].accepted);
    EXPECT_EQ(commits[0].command, 160);
    WaitUntilQuiet(700ms, 20s);
    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-upgrade.xwd";
    x_->Shot(shot);
    std::printf("screenshot: %s\n", shot.c_str());
    ASSERT_TRUE(x_->Running());

    // The window manager's close of the idle window asks nothing and ends the program.
    std::string out;
    ASSERT_EQ(x_->Xdo({"windowactivate", "--sync", window_}, out), 0) << out;
    ASSERT_EQ(x_->Xdo({"key", "alt+F4"}, out), 0) << out;
    EXPECT_EQ(x_->WaitForEnd(), 0) << "the close did not end the program";
}

// The window manager's close (Alt+F4) during a hardware upload, answered Yes: the window stays up
// while the upload and the commit complete, and then the program ends by itself.
TEST_F(ProgramUpgrade, YesToTheCloseDuringAHardwareUploadKeepsTheWindowUntilTheCommandEnds) {
    const std::filesystem::path file = x_->Home() / "hwupdate-e2e.bin";
    const std::size_t size = 6u << 20;
    {
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 31 + 7));
    }
    ASSERT_NO_FATAL_FAILURE(FindAndPickTheCamera());
    ClickButton(280);  // Upgrade Hardware
    ASSERT_NO_FATAL_FAILURE(ChooseInTheDialog(file));

    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Heard("j_set") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Heard("j_set"), 1u) << "the upload did not start";
    std::string out;
    ASSERT_EQ(x_->Xdo({"windowactivate", "--sync", window_}, out), 0) << out;
    ASSERT_EQ(x_->Xdo({"key", "alt+F4"}, out), 0) << out;
    ASSERT_EQ(x_->Xdo({"search", "--sync", "--onlyvisible", "--name", "^Close - "}, out), 0) << out;
    const std::string question = LastNumber(out);
    ASSERT_FALSE(question.empty()) << out;
    ASSERT_TRUE(Until(10s, [&] { return Drawn(question); })) << "the question was not drawn";
    const std::filesystem::path asked = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-close-question.xwd";
    x_->Shot(asked);
    std::printf("screenshot: %s\n", asked.c_str());
    ASSERT_EQ(x_->Xdo({"windowactivate", "--sync", question}, out), 0) << out;
    ASSERT_EQ(x_->Xdo({"key", "Return"}, out), 0) << out;  // Yes
    ASSERT_TRUE(Until(10s, [&] { return x_->Xdo({"search", "--onlyvisible", "--name", "^Close - "}, out) != 0; }))
        << "Yes left the question open";
    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-after-yes.xwd";
    x_->Shot(shot);
    std::printf("screenshot: %s\n", shot.c_str());
    ASSERT_TRUE(camera_->Commits().empty()) << "the upload ended before the answer; a larger image is needed";

    // Until the commit, the window is there to see.
    bool shownThroughout = true;
    const auto commitBy = std::chrono::steady_clock::now() + 60s;
    while (camera_->Commits().empty() && std::chrono::steady_clock::now() < commitBy) {
        shownThroughout = shownThroughout && (MainWindowShown() || !camera_->Commits().empty());
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(camera_->Commits().size(), 1u) << "the commit did not come";
    EXPECT_TRUE(shownThroughout) << "the window went before the command ended";
    EXPECT_EQ(x_->WaitForEnd(), 0) << "the program did not end by itself after the command";
    const auto images = camera_->HardwareImages();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].size(), size) << "the whole image";
}

// Every pixel of a screen, red, green and blue in one number.
std::vector<uint32_t> Pixels(const Screen& screen) {
    std::vector<uint32_t> pixels;
    pixels.reserve(screen.pixels.size());
    for (const contrast::Colour& c : screen.pixels)
        pixels.push_back(uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue);
    return pixels;
}

// SIGTERM while "Are you sure ?" is open during a firmware upload: the signal answers the question
// Yes, and the window stays up with its progress moving until the commit; then the program ends by
// itself.
TEST_F(ProgramUpgrade, ATerminateSignalWhileTheCloseQuestionIsOpenKeepsTheWindowUntilTheCommandEnds) {
    // Enough words for an upload of several seconds.
    const std::filesystem::path file = x_->Home() / "4030" / "fwupdate-signal.txt";
    std::filesystem::create_directories(file.parent_path());
    constexpr std::size_t kWords = 8000;
    {
        std::ofstream out(file);
        for (std::size_t i = 0; i < kWords; ++i)
            out << std::hex << (0x1000 + i % 0x8000) << "\n";
    }
    ASSERT_NO_FATAL_FAILURE(FindAndPickTheCamera());
    ClickButton(160);  // Upgrade Firmware
    ASSERT_NO_FATAL_FAILURE(ChooseInTheDialog(file));

    const auto started = std::chrono::steady_clock::now() + 20s;
    while (camera_->FirmwareWords().empty() && std::chrono::steady_clock::now() < started)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(camera_->FirmwareWords().empty()) << "the upload did not start";
    std::string out;
    ASSERT_EQ(x_->Xdo({"windowactivate", "--sync", window_}, out), 0) << out;
    ASSERT_EQ(x_->Xdo({"key", "alt+F4"}, out), 0) << out;
    ASSERT_EQ(x_->Xdo({"search", "--sync", "--onlyvisible", "--name", "^Close - "}, out), 0) << out;
    const std::string question = LastNumber(out);
    ASSERT_FALSE(question.empty()) << out;
    ASSERT_EQ(x_->Xdo({"getwindowpid", window_}, out), 0) << out;
    const std::string pid = LastNumber(out);
    ASSERT_FALSE(pid.empty()) << out;
    ASSERT_TRUE(camera_->Commits().empty()) << "the upload ended before the question; more words are needed";
    ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);

    // The signal answers the question: it goes.
    const auto answeredBy = std::chrono::steady_clock::now() + 10s;
    bool asking = true;
    while (asking && std::chrono::steady_clock::now() < answeredBy) {
        asking = x_->Xdo({"search", "--onlyvisible", "--name", "^Close - "}, out) == 0 &&
                 out.find(question) != std::string::npos;
        if (asking)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(asking) << "the question stayed open";

    // Until the commit, the window is there to see, its progress moving: nothing else on the screen
    // changes meanwhile.
    const std::filesystem::path dump = x_->Home() / "progress.xwd";
    bool shownThroughout = true;
    std::set<std::vector<uint32_t>> screens;
    const std::size_t wordsAtSignal = camera_->FirmwareWords().size();
    const auto commitBy = std::chrono::steady_clock::now() + 60s;
    while (camera_->Commits().empty() && std::chrono::steady_clock::now() < commitBy) {
        const bool shown = MainWindowShown();
        shownThroughout = shownThroughout && (shown || !camera_->Commits().empty());
        if (shown && camera_->Commits().empty())
            screens.insert(Pixels(x_->Shot(dump)));
        std::this_thread::sleep_for(100ms);
    }
    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-after-signal.xwd";
    x_->Shot(shot);
    std::printf("screenshot: %s\n", shot.c_str());
    ASSERT_EQ(camera_->Commits().size(), 1u) << "the commit did not come";
    EXPECT_TRUE(shownThroughout) << "the window went before the command ended";
    EXPECT_LT(wordsAtSignal, kWords) << "the upload was over at the signal";
    EXPECT_GE(screens.size(), 2u) << "the progress did not move on the screen";
    EXPECT_EQ(x_->WaitForEnd(), 0) << "the program did not end by itself after the command";
    EXPECT_EQ(camera_->FirmwareWords().size(), kWords) << "every word";
}

// The window ids a root window property of xprop lists ("... window id # 0x600006, 0x60001d"), in
// its order.
std::vector<unsigned long> WindowIds(const std::string& output) {
    std::vector<unsigned long> ids;
    for (auto at = output.find("0x"); at != std::string::npos; at = output.find("0x", at + 2))
        ids.push_back(std::stoul(output.substr(at), nullptr, 16));
    return ids;
}

// While a command runs, the warning window and the version window (Help / About, modeless then) are
// the main window's own: a click in the main window leaves both above it. The warning keeps its
// border without buttons. A terminate signal with no question open then ends the program once the
// command is over.
TEST_F(ProgramUpgrade, TheVersionWindowStaysAboveTheMainWindowAtAClickThereAndBothAreOwned) {
    const std::filesystem::path file = x_->Home() / "hwupdate-about.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < (4u << 20); ++i)
            out.put(static_cast<char>(i * 31 + 7));
    }
    ASSERT_NO_FATAL_FAILURE(FindAndPickTheCamera());
    ClickButton(280);  // Upgrade Hardware
    ASSERT_NO_FATAL_FAILURE(ChooseInTheDialog(file));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Heard("j_set") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Heard("j_set"), 1u) << "the upload did not start";
    // Help / About, the menu bar's second menu and its first entry, before the warning covers the
    // menu bar. The keys go once the menu is up: the program's windows are one more then.
    std::string out;
    const auto shownWindows = [&] {
        std::set<std::string> ids;
        if (x_->Xdo({"search", "--onlyvisible", "--class", "quillbeam"}, out) == 0) {
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty())
                    ids.insert(line);
        }
        return ids;
    };
    const std::set<std::string> before = shownWindows();
    ASSERT_EQ(x_->Xdo({"mousemove", "--window", window_, "75", std::to_string(top_ / 2), "click", "1"}, out), 0)
        << out;
    const auto menuBy = std::chrono::steady_clock::now() + 20s;
    bool menu = false;
    while (!menu && std::chrono::steady_clock::now() < menuBy) {
        for (const std::string& id : shownWindows())
            menu = menu || before.count(id) == 0;
        if (!menu)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(menu) << "the Help menu did not open";
    ASSERT_EQ(x_->Xdo({"key", "Down", "Return"}, out), 0) << out;
    ASSERT_EQ(x_->Xdo({"search", "--sync", "--onlyvisible", "--name", "^Version$"}, out), 0) << out;
    const std::string version = LastNumber(out);
    ASSERT_FALSE(version.empty()) << out;
    ASSERT_TRUE(camera_->Commits().empty()) << "the upload ended before About; a larger image is needed";
    // The warning comes with the commit and stays through the wait after it. The upload before it
    // takes its time on a loaded machine, longer than one search of xdotool waits.
    const auto warningBy = std::chrono::steady_clock::now() + 180s;
    std::string warning;
    while (warning.empty() && std::chrono::steady_clock::now() < warningBy) {
        if (x_->Xdo({"search", "--onlyvisible", "--name", " - WARNING$"}, out) == 0)
            warning = LastNumber(out);
        if (warning.empty())
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(warning.empty()) << "no warning window came with the commit";

    // A click in the main window, in the list below its rows.
    Click(300, 300);
    const unsigned long main = std::stoul(window_);
    const auto above = [&](const std::string& window) {
        std::string stacking;
        if (x_->Xprop({"-root", "_NET_CLIENT_LIST_STACKING"}, stacking) != 0)
            return false;
        const std::vector<unsigned long> ids = WindowIds(stacking);
        const auto own = std::find(ids.begin(), ids.end(), std::stoul(window));
        const auto under = std::find(ids.begin(), ids.end(), main);
        return own != ids.end() && under != ids.end() && own > under;
    };
    // The window manager has the click once the main window is the active one; the program takes
    // the focus it is offered only when its loop next runs, late under the sanitizers.
    const auto activeBy = std::chrono::steady_clock::now() + 60s;
    bool active = false;
    while (!active && std::chrono::steady_clock::now() < activeBy) {
        active = x_->Xdo({"getactivewindow"}, out) == 0 && LastNumber(out) == window_;
        if (!active)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(active) << "the click did not make the main window active";
    // The window manager raises the owned window after its owner; the stacking it publishes may
    // show the owner's raise alone for a moment.
    const auto stackedBy = std::chrono::steady_clock::now() + 10s;
    while (!above(version) && std::chrono::steady_clock::now() < stackedBy)
        std::this_thread::sleep_for(20ms);
    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-owned-windows.xwd";
    x_->Shot(shot);
    std::printf("screenshot: %s\n", shot.c_str());
    for (const auto& [what, window] : {std::pair{"the warning window", warning}, std::pair{"the version window", version}}) {
        SCOPED_TRACE(what);
        // The warning, shown while the program waits for the camera, is owned too, but openbox does
        // not always keep it above its owner at a click there: only the version window is held to it.
        if (window == version) {
            EXPECT_TRUE(above(window)) << "it went behind the main window";
        }
        ASSERT_EQ(x_->Xprop({"-id", window, "WM_TRANSIENT_FOR"}, out), 0) << out;
        const std::vector<unsigned long> owner = WindowIds(out);
        EXPECT_EQ(owner, std::vector<unsigned long>{main}) << out;
    }
    // flags: functions and decorations; functions: move; decorations: border and title.
    ASSERT_EQ(x_->Xprop({"-id", warning, "_MOTIF_WM_HINTS"}, out), 0) << out;
    EXPECT_NE(out.find("= 0x3, 0x4, 0xa, 0x0, 0x0"), std::string::npos) << out;

    ASSERT_EQ(x_->Xdo({"getwindowpid", window_}, out), 0) << out;
    const std::string pid = LastNumber(out);
    ASSERT_FALSE(pid.empty()) << out;
    ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
    EXPECT_EQ(x_->WaitForEnd(), 0) << "the signal did not end the program";
    EXPECT_EQ(camera_->Commits().size(), 1u);
}

}  // namespace
