// The real program on a virtual X display: it starts, shows its window, and a screenshot of the
// screen is taken while it runs; in a network namespace, Find Cameras is clicked and SIGTERM ends it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/netadmin/request.h"
#include "tests/app/program_on_x.h"
#include "tests/netns/netns.h"
#include "tests/support/capabilities.h"
#include "tests/support/contrast.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_home.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace onx;

TEST(Smoke, TheMenuBarCanBeReadOnTheScreen) {
    ProgramOnX x;
    if (!x.HasTools())
        GTEST_SKIP() << "Xvfb or xwd is missing (packages xvfb and x11-apps): no X display to start the program on";
    ASSERT_TRUE(x.Start()) << "Xvfb or the program did not start";
    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-menubar.xwd";
    // The window, alone on a display without a window manager, stands at the top left corner;
    // it is up once its dark window colour shows along its right and bottom edges.
    const contrast::Colour windowColour{51, 61, 96};
    Screen screen;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(x.Running()) << "the program ended on its own";
        screen = x.Shot(shot);
        if (screen.width >= 600 && screen.height >= 500 && screen.At(561, 300) == windowColour)
            break;
    }
    ASSERT_EQ(screen.At(561, 300), windowColour) << "the window did not come up where expected: " << shot;

    // The band of the menu bar with "Options" and "Help": its commonest colour is the bar's
    // background, and its text must stand out from it.
    std::map<uint32_t, int> counts;
    const auto key = [](contrast::Colour c) { return uint32_t{c.red} << 16 | uint32_t{c.green} << 8 | c.blue; };
    for (size_t y = 0; y < 16; ++y)
        for (size_t x = 0; x < 100; ++x)
            ++counts[key(screen.At(x, y))];
    uint32_t background = counts.begin()->first;
    for (const auto& [colour, count] : counts)
        if (count > counts[background])
            background = colour;
    const contrast::Colour back{static_cast<uint8_t>(background >> 16), static_cast<uint8_t>(background >> 8),
                                static_cast<uint8_t>(background)};
    double best = 1;
    for (const auto& [colour, count] : counts) {
        const contrast::Colour c{static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                                 static_cast<uint8_t>(colour)};
        best = std::max(best, contrast::Ratio(back, c));
    }
    EXPECT_GE(best, contrast::kReadable) << "menu bar text on its background, screenshot " << shot;
    EXPECT_NE(back, windowColour) << "the menu bar took the window's colour";
    std::printf("screenshot: %s\n", shot.c_str());
}

bool HasIcon(const ProgramOnX& x, const std::string& window) {
    std::string output;
    x.Xprop({"-id", window, "_NET_WM_ICON"}, output);
    return output.find("_NET_WM_ICON(CARDINAL)") != std::string::npos;
}

// The keyboard as a user works it in the real program: an address typed with dots, the Tab key
// round the window (never to the hidden controls, where Space would save a register dump), Help /
// About closed with Escape, and Enter on "Close". Every window shows the program's icon.
TEST(Program, TheKeyboardTypesAnAddressWithDotsGoesRoundTheWindowAndEnterOnCloseEndsIt) {
    ProgramOnX x;
    if (!x.HasInputTools())
        GTEST_SKIP() << "Xvfb, xwd, xdotool or xprop is missing (packages xvfb, x11-apps, xdotool, x11-utils)";
    ASSERT_TRUE(x.Start()) << "Xvfb or the program did not start";
    std::string out;
    ASSERT_EQ(x.Xdo({"search", "--sync", "--onlyvisible", "--name", "quillbeam"}, out), 0) << out;
    const std::string window = LastNumber(out);
    ASSERT_FALSE(window.empty()) << out;
    EXPECT_TRUE(HasIcon(x, window)) << "the main window has no icon";
    ASSERT_EQ(x.Xdo({"windowfocus", "--sync", window}, out), 0) << out;

    ASSERT_EQ(x.Xdo({"type", "--delay", "40", "10.0.0.5"}, out), 0) << out;
    // From the last field: five stops to "Close", four more back to the last field, which Space
    // empties ("only digits available"); the five typed again.
    ASSERT_EQ(
        x.Xdo({"key", "--delay", "40", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"}, out), 0)
        << out;
    ASSERT_EQ(x.Xdo({"type", "--delay", "40", "5"}, out), 0) << out;

    // Help / About: "Help" stands beside "Options" on the menu bar; the keys go to its menu once
    // that is open.
    const size_t windows = x.Windows().size();
    ASSERT_EQ(x.Xdo({"mousemove", "--window", window, "78", "8", "click", "1"}, out), 0) << out;
    bool opened = false;
    for (int i = 0; i < 500 && !opened; ++i) {
        opened = x.Windows().size() > windows;
        if (!opened)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(opened) << "the Help menu did not open";
    ASSERT_EQ(x.Xdo({"key", "Down", "Return"}, out), 0) << out;
    ASSERT_EQ(x.Xdo({"search", "--sync", "--onlyvisible", "--name", "^Version$"}, out), 0) << out;
    const std::string version = LastNumber(out);
    ASSERT_FALSE(version.empty()) << out;
    EXPECT_TRUE(HasIcon(x, version)) << "the version window has no icon";
    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-keys.xwd";
    x.Shot(shot);
    std::printf("screenshot: %s\n", shot.c_str());
    ASSERT_EQ(x.Xdo({"key", "Escape"}, out), 0) << out;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = x.Xdo({"search", "--onlyvisible", "--name", "^Version$"}, out) != 0;
        if (!gone)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "Escape left the version window open";

    ASSERT_EQ(x.Xdo({"windowfocus", "--sync", window}, out), 0) << out;
    ASSERT_EQ(x.Xdo({"key", "--delay", "40", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"}, out), 0) << out;
    EXPECT_EQ(x.WaitForEnd(), 0) << "Enter on \"Close\" did not end the program";
    const std::string settings = ReadText(x.User().Data() / "Quelvix" / "Quillbeam.ini");
    EXPECT_NE(settings.find("last_ip=10.0.0.5"), std::string::npos) << "settings: " << settings;
    EXPECT_FALSE(std::filesystem::exists(x.User().Data() / "Quelvix" / "registers.dat")) << "the hidden Save ran";
}

TEST(Smoke, TheProgramShowsItsWindowOnAnXDisplay) {
    const std::string xvfb = Find("Xvfb");
    const std::string xwd = Find("xwd");
    if (xvfb.empty() || xwd.empty())
        GTEST_SKIP() << "Xvfb or xwd is missing (packages xvfb and x11-apps): no X display to start the program on";

    TestHome home;
    std::string name;
    const pid_t server = StartFreeXvfb(xvfb, 70, name);
    ASSERT_GT(server, 0) << "Xvfb did not start";
    // Ended however the test ends.
    struct Ends {
        pid_t pid;
        ~Ends() {
            if (pid > 0)
                Stop(pid);
        }
    } serverEnds{server};

    const pid_t program = Spawn({QUILLBEAM_PROGRAM}, DisplayEnvironment(name, home));
    ASSERT_GT(program, 0);
    Ends programEnds{program};

    const std::filesystem::path shot = std::filesystem::path(SMOKE_OUTPUT_DIR) / "quillbeam-smoke.xwd";
    size_t colours = 0;
    for (int i = 0; i < 50 && colours < 8; ++i) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(Running(program)) << "the program ended on its own";
        const pid_t grab = Spawn({xwd, "-root", "-silent", "-display", name, "-out", shot.string()}, {});
        int status = 0;
        waitpid(grab, &status, 0);
        colours = Colours(shot);
    }
    EXPECT_GE(colours, 8u) << "the screen stayed blank: " << shot;
    std::printf("screenshot: %s\n", shot.c_str());
    EXPECT_TRUE(Running(program));
}

// SIGTERM ends the program as a confirmed close: the extra addresses go and the settings are saved.
TEST(Program, SigtermAfterFindCamerasRemovesTheExtraAddressesAndSavesTheSettings) {
    if (const auto why = ProgramFindingCameras::Unavailable())
        GTEST_SKIP() << *why;
    ProgramFindingCameras run;
    ASSERT_EQ(run.Start(), "");
    kill(run.Program().Pid(), SIGTERM);
    std::string output;
    for (auto line = run.Program().ReadLine(20s); line; line = run.Program().ReadLine(20s))
        output += *line + "\n";
    EXPECT_EQ(run.Program().Stop(), 0) << "the program did not end by itself with exit code 0:\n" << output;
    run.ExpectOwnAddressesOnly();
    EXPECT_NE(ReadText(run.Settings()).find("last_ip=192.168.1.10"), std::string::npos) << ReadText(run.Settings());
}

// The window runs as root here, and keeps no capability; its helper has the one it needs.
TEST(Program, TheWindowHoldsNoCapabilityAndItsHelperOnlyNetAdmin) {
    if (const auto why = ProgramFindingCameras::Unavailable())
        GTEST_SKIP() << *why;
    ProgramFindingCameras run;
    ASSERT_EQ(run.Start(), "");
    const pid_t window = run.Program().Pid();
    const pid_t helper = ChildNamed(window, "quillbeam-netadmin");
    ASSERT_GT(helper, 0) << "no helper beside the window";
    EXPECT_EQ(CapabilitySet(window, "CapEff"), 0u);
    EXPECT_EQ(CapabilitySet(window, "CapPrm"), 0u);
    EXPECT_EQ(CapabilitySet(helper, "CapEff"), uint64_t{1} << 12) << "cap_net_admin alone";
    EXPECT_EQ(CapabilitySet(helper, "CapPrm"), uint64_t{1} << 12);
}

TEST(Program, AfterKillOfTheWindowDuringFindCamerasTheExtraAddressesGoWithinASecond) {
    if (const auto why = ProgramFindingCameras::Unavailable())
        GTEST_SKIP() << *why;
    ProgramFindingCameras run;
    ASSERT_EQ(run.Start(), "");
    const auto killed = std::chrono::steady_clock::now();
    kill(run.Program().Pid(), SIGKILL);
    EXPECT_TRUE(run.ExtraAddressesGoneWithin(1000ms)) << run.AddressList();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::printf("extra addresses gone %lld ms after kill -9 of the window\n", static_cast<long long>(took.count()));
    run.ExpectOwnAddressesOnly();
}

// With the helper killed too, nobody removes the addresses: their lifetime runs out.
TEST(Program, AfterKillOfTheHelperAndTheWindowTheExtraAddressesExpire) {
    if (const auto why = ProgramFindingCameras::Unavailable())
        GTEST_SKIP() << *why;
    ProgramFindingCameras run;
    ASSERT_EQ(run.Start(), "");
    const pid_t window = run.Program().Pid();
    const pid_t helper = ChildNamed(window, "quillbeam-netadmin");
    ASSERT_GT(helper, 0) << "no helper beside the window";
    kill(helper, SIGKILL);
    kill(window, SIGKILL);
    // Once both have ended nobody is left to remove the addresses.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = HasEnded(helper) && HasEnded(window);
        if (!ended)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "kill -9 did not end the window and its helper";
    EXPECT_TRUE(run.HoldsExtraAddresses()) << "gone at once: not by their lifetime";
    EXPECT_TRUE(run.ExtraAddressesGoneWithin(std::chrono::seconds(netadmin::kAddressLifetimeSeconds + 3)))
        << run.AddressList();
    run.ExpectOwnAddressesOnly();
}

// The user and system time the process has used, in clock ticks; -1 once it is gone.
long CpuTicks(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // State is the third field; utime and stime the 14th and 15th.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    long user = -1;
    long system = -1;
    fields >> user >> system;
    return user < 0 || system < 0 ? -1 : user + system;
}

// Waits until the process has used no time for a while, as a program does that waits in its loop
// for input, calling `look` at each turn; false when it ended or did not settle within `limit`.
bool WaitsInItsLoop(pid_t pid, std::chrono::milliseconds limit, const std::function<void()>& look) {
    constexpr auto kQuiet = 300ms;
    const auto until = std::chrono::steady_clock::now() + limit;
    long ticks = CpuTicks(pid);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        if (!Running(pid))
            return false;
        look();
        std::this_thread::sleep_for(10ms);
        const long now = CpuTicks(pid);
        if (now != ticks) {
            ticks = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= kQuiet) {
            return true;
        }
    }
    return false;
}

// The program's file given cap_net_admin anyway, as an older install advised, and started by an
// ordinary user: the window holds nothing once it runs, whatever its toolkit then loads.
TEST(Program, AWindowFileWithTheCapabilityStillRunsWithNone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a file capabilities and run it as another user";
    TempDir folder;
    const uid_t nobody = 65534;
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::all);
    const std::filesystem::path copy = folder.Path() / "quillbeam";
    // What "setcap cap_net_admin+ep" gives an installed copy.
    if (std::string why; !CopyWithFileCapability(QUILLBEAM_PROGRAM, copy, CAP_NET_ADMIN, why))
        GTEST_SKIP() << why;
    const TestHome home;
    ASSERT_TRUE(home.GiveTo(nobody, nobody));

    std::vector<std::string> variables = ProgramEnvironment(home);
    variables.push_back("QT_QPA_PLATFORM=offscreen");
    char* const argv[] = {const_cast<char*>(copy.c_str()), nullptr};
    std::vector<char*> env;
    for (std::string& variable : variables)
        env.push_back(variable.data());
    env.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t program = fork();
    if (program == 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(126);
        execve(argv[0], argv, env.data());
        _exit(127);
    }
    close(null);
    ASSERT_GT(program, 0);
    struct Kill {
        pid_t pid;
        ~Kill() {
            if (pid <= 0)
                return;
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    } end{program};

    // Past the start the window stays up with no capability at all: from its first check to the end
    // of its normal close, which SIGTERM starts once the window waits in its loop.
    uint64_t held = 0;
    const auto look = [&] {
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"})
            held |= CapabilitySet(program, set);
    };
    // Between the change of user and the exec the child holds nothing either: only the copy counts.
    const auto runsTheCopy = [&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(program) + "/exe", error) == copy;
    };
    bool dropped = false;
    for (int i = 0; i < 500 && !dropped; ++i) {
        ASSERT_TRUE(Running(program)) << "the program ended on its own";
        dropped = runsTheCopy() && CapabilitySet(program, "CapEff") == 0 && CapabilitySet(program, "CapPrm") == 0;
        if (!dropped)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(dropped) << "CapEff " << std::hex << CapabilitySet(program, "CapEff");
    ASSERT_TRUE(WaitsInItsLoop(program, 30s, look)) << "the window did not settle";
    EXPECT_NE(CapabilitySet(program, "CapBnd") & (uint64_t{1} << CAP_NET_ADMIN), 0u);
    ASSERT_EQ(kill(program, SIGTERM), 0);
    int status = -1;
    for (int i = 0; i < 3000 && waitpid(program, &status, WNOHANG) != program; ++i) {
        look();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "SIGTERM did not end the window";
    end.pid = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(held, 0u) << std::hex << held;
    // The window was made and closed the normal way: its end saved the address it showed.
    EXPECT_NE(ReadText(home.Data() / "Quelvix" / "Quillbeam.ini").find("last_ip="), std::string::npos);
}

}  // namespace
