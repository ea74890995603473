// The real program on an X display of its own and in a network namespace, a camera emulator on
// port 69 in another: an address typed into the four fields, the firmware command adds that camera
// by its address, ticks it and upgrades it, driven with xdotool as a user would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/program_on_x.h"
#include "tests/netns/netns.h"
#include "tests/support/contrast.h"
#include "tests/support/test_home.h"

namespace {

using namespace std::chrono_literals;
using namespace onx;

const std::string kCameraAddress = "198.51.100.20";
const std::string kCameraMac = "00:1b:2c:3d:4e:5f";

// Client-area spots of the window, as its layout places them.
constexpr int kClientHeight = 412;
constexpr int kEdit1X = 8 + 8 + 33 / 2;
constexpr int kEdit1Y = 24 + 16 + 21 / 2;
constexpr int kFirmwareButtonX = 8 + 160 + 113 / 2;
constexpr int kFirmwareButtonY = 360 + 16 + 25 / 2;
constexpr int kCloseButtonX = 8 + 432 + 113 / 2;
constexpr int kCloseButtonY = kFirmwareButtonY;
constexpr int kListX = 8;
constexpr int kListY = 80;
constexpr int kListWidth = 545;
constexpr int kStatusX = 8;
constexpr int kStatusY = 8;

struct Span {
    int first = 0;
    int last = 0;
    int Width() const { return last - first + 1; }
};

// The commonest colour of a rectangle of the screen.
contrast::Colour Background(const Screen& screen, int left, int top, int width, int height) {
    std::map<uint32_t, int> counts;
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) {
            const contrast::Colour c = screen.At(x, y);
            ++counts[uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue];
        }
    uint32_t best = 0;
    int most = -1;
    for (const auto& [colour, count] : counts)
        if (count > most) {
            best = colour;
            most = count;
        }
    return {static_cast<uint8_t>(best >> 16), static_cast<uint8_t>(best >> 8), static_cast<uint8_t>(best)};
}

bool Ink(contrast::Colour c, contrast::Colour background) { return contrast::Ratio(c, background) > 1.8; }

// Runs of the positions where `ink` holds, split where more than `gap` positions without ink lie.
std::vector<Span> Runs(int from, int to, int gap, const std::function<bool(int)>& ink) {
    std::vector<Span> runs;
    int blank = gap + 1;
    for (int i = from; i < to; ++i) {
        if (!ink(i)) {
            ++blank;
            continue;
        }
        if (blank > gap || runs.empty())
            runs.push_back({i, i});
        else
            runs.back().last = i;
        blank = 0;
    }
    return runs;
}

// What a row of the camera list shows: its check box and one text per column, as runs of ink.
struct ListRow {
    Span band;
    std::vector<Span> words;
};

// The lowest band of text in the top of the list: its one row under the header.
std::optional<ListRow> FirstRow(const Screen& screen, int left, int top) {
    const int right = left + kListWidth - 6;
    const contrast::Colour paper = Background(screen, left + 2, top + 2, kListWidth - 8, 120);
    const auto rowInk = [&](int y) {
        for (int x = left + 2; x < right; ++x)
            if (Ink(screen.At(x, y), paper))
                return true;
        return false;
    };
    std::vector<Span> bands = Runs(top + 2, top + 70, 0, rowInk);
    if (bands.empty())
        return std::nullopt;
    ListRow row{bands.back(), {}};
    row.words = Runs(left + 2, right, 6, [&](int x) {
        for (int y = row.band.first; y <= row.band.last; ++y)
            if (Ink(screen.At(x, y), paper))
                return true;
        return false;
    });
    return row;
}

class TypedCameraOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = ProgramFindingCameras::Unavailable())
            GTEST_SKIP() << *why;
        xvfb_ = Find("Xvfb");
        xdotool_ = Find("xdotool");
        xwd_ = Find("xwd");
        if (xwd_.empty())
            GTEST_SKIP() << "xwd is missing (package x11-apps): no screenshot of the program";
        lab_ = std::make_unique<netns::Lab>();
        server_ = StartFreeXvfb(xvfb_, 1450, name_);
        ASSERT_GT(server_, 0) << "Xvfb did not start";

        pc_ = lab_->AddNamespace("pc");
        const std::string cam = lab_->AddNamespace("cam");
        lab_->Link(pc_, "198.51.100.1/24", cam, kCameraAddress + "/24");
        camera_ = &lab_->Start(cam, {FAKECAM_PROGRAM, "--mac", kCameraMac, "--model", "4030-61705"});
        ASSERT_TRUE(camera_->WaitForLine("fakecam ready 0.0.0.0:69", 5s));
    }
    void TearDown() override {
        lab_.reset();
        if (server_ > 0)
            Stop(server_);
    }

    netns::Process& StartProgram() {
        std::vector<std::string> argv = {"env"};
        for (auto& variable : DisplayEnvironment(name_, home_))
            argv.push_back(std::move(variable));
        argv.push_back(QUILLBEAM_PROGRAM);
        return lab_->Start(pc_, argv);
    }
    netns::RunResult Xdo(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"env", "DISPLAY=" + name_, xdotool_});
        return lab_->Run("", arguments, 20s);
    }
    // Clicks a spot of the window's client area.
    void Click(const std::string& window, int x, int y) {
        const netns::RunResult click = Xdo({"mousemove", "--window", window, std::to_string(x),
                                            std::to_string(windowHeight_ - kClientHeight + y), "click", "1"});
        ASSERT_EQ(click.status, 0) << click.output;
    }
    Screen Shot(const std::filesystem::path& dump) const {
        const pid_t grab = Spawn({xwd_, "-root", "-silent", "-display", name_, "-out", dump.string()}, {});
        int status = 0;
        waitpid(grab, &status, 0);
        return ReadScreen(dump);
    }

    std::unique_ptr<netns::Lab> lab_;
    std::string xvfb_;
    std::string xdotool_;
    std::string xwd_;
    std::string name_;
    pid_t server_ = -1;
    std::string pc_;
    netns::Process* camera_ = nullptr;
    TestHome home_;
    int windowHeight_ = 0;
};

TEST_F(TypedCameraOnX, TheTypedAddressIsAddedTickedAndUpgradedWithFirmwareChosenInTheOpenDialog) {
    const std::filesystem::path firmware = home_.Home() / "KR4030" / "fwupdate-typed.txt";
    std::filesystem::create_directories(firmware.parent_path());
    std::ofstream(firmware) << "1a2b 3c4d\n5e6f 7a8b\n";
    netns::Process& program = StartProgram();

    const netns::RunResult search = Xdo({"search", "--sync", "--onlyvisible", "--name", "quillbeam"});
    const std::string window = LastNumber(search.output);
    ASSERT_FALSE(window.empty()) << search.output;
    const netns::RunResult geometry = Xdo({"getwindowgeometry", "--shell", window});
    windowHeight_ = ShellValue(geometry.output, "HEIGHT");
    ASSERT_GT(windowHeight_, kClientHeight) << geometry.output;

    // The address into the four fields: the first one clicked and emptied, the dots move on.
    Click(window, kEdit1X, kEdit1Y);
    ASSERT_EQ(Xdo({"key", "ctrl+a"}).status, 0);
    ASSERT_EQ(Xdo({"type", "--delay", "40", kCameraAddress}).status, 0);

    Click(window, kFirmwareButtonX, kFirmwareButtonY);
    const netns::RunResult dialog = Xdo({"search", "--sync", "--onlyvisible", "--name", "^Open$"});
    const std::string open = LastNumber(dialog.output);
    ASSERT_FALSE(open.empty()) << dialog.output;
    const std::filesystem::path dir = std::filesystem::path(SMOKE_OUTPUT_DIR);
    Shot(dir / "quillbeam-typed-dialog.xwd");
    ASSERT_EQ(Xdo({"windowfocus", "--sync", open}).status, 0);
    ASSERT_EQ(Xdo({"type", "--delay", "20", firmware.string()}).status, 0);
    ASSERT_EQ(Xdo({"key", "Return"}).status, 0);

    // The row shows its result once the command has ended with it: a check box and seven texts.
    const std::filesystem::path shot = dir / "quillbeam-typed.xwd";
    const int clientLeft = ShellValue(geometry.output, "X");
    const int clientTop = ShellValue(geometry.output, "Y") + windowHeight_ - kClientHeight;
    Screen screen;
    std::optional<ListRow> row;
    for (int i = 0; i < 300 && !(row && row->words.size() == 8); ++i) {
        std::this_thread::sleep_for(200ms);
        screen = Shot(shot);
        row = FirstRow(screen, clientLeft + kListX, clientTop + kListY);
    }
    std::printf("screenshot: %s\n", shot.c_str());
    ASSERT_TRUE(row) << "no row in the list: " << shot;
    ASSERT_EQ(row->words.size(), 8u) << "check box, Mac, Ip, Model, Version, Proc, Net, Result: " << shot;

    // "success" is about four tenths as wide as the MAC address in a proportional font, "error"
    // a quarter.
    const double ratio = static_cast<double>(row->words[7].Width()) / row->words[1].Width();
    EXPECT_GT(ratio, 0.36) << "Result is narrower than \"success\": " << shot;
    EXPECT_LT(ratio, 0.46) << "Result is wider than \"success\": " << shot;
    // The check box is ticked: the tick is the one dark mark in it, its frame is light.
    const Span box = row->words[0];
    const contrast::Colour paper = Background(screen, clientLeft + kListX + 2, clientTop + kListY + 2, 100, 100);
    int tick = 0;
    for (int y = row->band.first; y <= row->band.last; ++y)
        for (int x = box.first; x <= box.last; ++x)
            tick += contrast::Ratio(screen.At(x, y), paper) > contrast::kReadable;
    EXPECT_GE(tick, 10) << "the row is not ticked: " << shot;

    // The status line reports success in blue, and nothing in red.
    int blue = 0;
    int red = 0;
    for (int y = clientTop + kStatusY; y < clientTop + kStatusY + 14; ++y)
        for (int x = clientLeft + kStatusX; x < clientLeft + kStatusX + 300; ++x) {
            const contrast::Colour c = screen.At(x, y);
            blue += c.blue > c.red + 80 && c.blue > c.green + 80;
            red += c.red > c.green + 80 && c.red > c.blue + 80;
        }
    EXPECT_GT(blue, 20) << shot;
    EXPECT_EQ(red, 0) << shot;

    Click(window, kCloseButtonX, kCloseButtonY);
    for (int i = 0; i < 500 && program.Running(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(program.Stop(), 0) << "Close did not end the program by itself";

    camera_->Stop();
    std::string received;
    for (auto line = camera_->ReadLine(2s); line; line = camera_->ReadLine(2s))
        received += *line + "\n";
    EXPECT_NE(received.find("fakecam firmware words 4: 1a2b 3c4d 5e6f 7a8b\n"), std::string::npos) << received;
    EXPECT_NE(received.find("fakecam commit 160 guard 23205 accepted\n"), std::string::npos) << received;
}

}  // namespace
