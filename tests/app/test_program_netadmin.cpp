// The real program under Xvfb in a namespace whose two adapters share one network, with its helper
// stopped (SIGSTOP) after the first Find Cameras: the window does not wait long on it.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/netadmin/request.h"
#include "tests/app/program_on_x.h"

namespace {

using namespace std::chrono_literals;
using namespace onx;
using Clock = std::chrono::steady_clock;

// A press takes about 1.3 s here, and up to 2.8 s beside two other suites; a window that waited five
// seconds on the helper took 5.2 s. The bounds leave room for a loaded machine; the sanitizers slow
// the program, its leak check at the end, and this test's reading of the screen, several times over.
constexpr long long kPressLimitMs = QB_SANITIZED ? 5000 : 4000;
constexpr long long kCloseLimitMs = QB_SANITIZED ? 5000 : 1500;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Program, WithItsHelperStoppedFindCamerasReturnsAfterAboutASecondAndClosingIsQuick) {
    if (const auto why = ProgramFindingCameras::Unavailable())
        GTEST_SKIP() << *why;
    if (Find("xwd").empty())
        GTEST_SKIP() << "xwd is missing (package x11-apps): the list cannot be looked at";
    ProgramFindingCameras run;
    ASSERT_EQ(run.Start(), "");
    const pid_t window = run.Program().Pid();
    const pid_t helper = ChildNamed(window, "quillbeam-netadmin");
    ASSERT_GT(helper, 0) << "no helper beside the window";
    // Left stopped once the window is gone, it would never end by itself.
    struct Kill {
        pid_t pid;
        ~Kill() { kill(pid, SIGKILL); }
    } end{helper};

    // The first search ends; then nobody renews the extra addresses and they expire, so that the next
    // search asks the stopped helper for them again.
    ASSERT_EQ(run.WaitUntilTheWindowTakesInput(20s), "") << "the first search did not end";
    ASSERT_EQ(kill(helper, SIGSTOP), 0);
    ASSERT_TRUE(run.ExtraAddressesGoneWithin(std::chrono::seconds(netadmin::kAddressLifetimeSeconds + 3)))
        << run.AddressList();
    ASSERT_TRUE(run.StartCamera(FAKECAM_PROGRAM, "192.168.1.50", "00:00:00:00:00:50"));

    const long before = run.ListRowInk();
    ASSERT_GE(before, 0) << "the screen could not be read";
    const auto pressed = Clock::now();
    ASSERT_EQ(run.ClickFindCameras(), "");
    // The press has returned once the window shows its rebuilt list.
    bool listed = false;
    while (!listed && MsSince(pressed) < 10000)
        listed = run.ListRowInk() > before + 20;
    const long long pressMs = MsSince(pressed);
    ASSERT_TRUE(listed) << "the camera never showed in the list";
    std::printf("Find Cameras with the helper stopped: the camera listed %lld ms after the click\n", pressMs);
    EXPECT_LT(pressMs, kPressLimitMs);

    const auto closed = Clock::now();
    ASSERT_EQ(kill(window, SIGTERM), 0);
    while (run.Program().Running() && MsSince(closed) < 10000)
        std::this_thread::sleep_for(5ms);
    const long long closeMs = MsSince(closed);
    std::printf("then the window ended %lld ms after SIGTERM\n", closeMs);
    EXPECT_LT(closeMs, kCloseLimitMs);
    EXPECT_EQ(run.Program().Stop(), 0);
}

}  // namespace
