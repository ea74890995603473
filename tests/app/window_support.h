#pragma once

// The real windows of the program on Qt's offscreen platform, made as the program entry makes
// them, with the user's folders (the settings among them) the test's own and every message box
// answered here.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/main_window.h"
#include "app/version_window.h"
#include "app/warning_window.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "tests/support/qt_test_home.h"
#include "tests/support/temp_dir.h"

namespace window_test {

// Wall-clock time that moves with every Sleep and, scaled, with real time, so that waits of
// minutes pass in milliseconds while a camera that does not answer still uses up time.
class TestClock final : public AppClock {
public:
    static constexpr std::time_t kStart = 1'700'000'000;

    WallTime Now() override {
        return WallTime(std::chrono::seconds(kStart)) + std::chrono::milliseconds(startMs + Milliseconds());
    }
    LocalTime Local() override { return local; }
    void Sleep(uint32_t milliseconds) override {
        if (onSleep)
            onSleep(milliseconds);
        slept += milliseconds;
        sleeps.push_back(milliseconds);
        for (Alarm& alarm : alarms_) {
            if (!alarm.done && Milliseconds() >= alarm.at) {
                alarm.done = true;
                alarm.action();
            }
        }
    }

    // Runs `action` from the first Sleep at or after `seconds` on this clock.
    void At(int64_t seconds, std::function<void()> action) { alarms_.push_back({seconds * 1000, std::move(action)}); }
    int64_t Seconds() const { return Milliseconds() / 1000; }
    // Time on this clock since it was made.
    int64_t ElapsedMs() const { return Milliseconds(); }
    // The clock jumps ahead, as it does for a machine that was suspended.
    void Advance(int64_t milliseconds) { advanced_ += milliseconds; }

    // Where within its first second the clock starts: readings then cross whole seconds part-way
    // through every wait.
    int64_t startMs = 0;

    // Clock milliseconds per real millisecond, on top of the sleeps.
    int64_t realScale = 0;
    LocalTime local{2024, 1, 1, 9, 3, 7, 5};
    uint64_t slept = 0;
    std::vector<uint32_t> sleeps;
    // Called at the start of every Sleep, before the time moves.
    std::function<void(uint32_t)> onSleep;

private:
    struct Alarm {
        int64_t at;
        std::function<void()> action;
        bool done = false;
    };
    int64_t Milliseconds() const {
        const auto real =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun_);
        return static_cast<int64_t>(slept) + advanced_ + real.count() * realScale;
    }

    std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    std::vector<Alarm> alarms_;
    int64_t advanced_ = 0;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the application and the three windows, as the program entry does.
    void Start();
    // Destroys the windows (the main window's destruction event runs) and the application.
    void Finish();
    // Shows the main window and waits until it is the active window.
    void ShowActive();
    void Pump();
    // A press of the button with the mouse, as a user makes it: the button takes the focus first,
    // in the main window made active for it.
    void Press(TButton& button);

    TTntForm1& Form() { return *TntForm1; }
    std::filesystem::path SettingsFile() const { return user_.Folders().Data() / "Quelvix" / "Quillbeam.ini"; }
    void WriteSettings(const std::string& content) const;
    std::string ReadFile(const std::filesystem::path& path) const;
    std::vector<std::string> Fields();
    std::string StatusText() { return Form().StateLabel.Caption(); }
    TColor StatusColor() { return Form().StateLabel.Font().Color; }

    // Made before the application, and gone after it.
    QtTestHome user_;
    TempDir data_;
    // The helper the windows start for changes of the network: the one this build made.
    std::string netAdminProgram_ = NETADMIN_PROGRAM;
    std::unique_ptr<TApplication> app_;
    std::vector<MessageBoxRequest> boxes_;
    int answer_ = IDNO;

private:
    int argc_ = 1;
    char name_[32] = "app_window_tests";
    char* argv_[2] = {name_, nullptr};
};

}  // namespace window_test
