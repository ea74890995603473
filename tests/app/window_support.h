#pragma once

// The real windows of the program on Qt's offscreen platform, made as the program entry makes
// them, with the settings in a folder of the test's own and every message box answered here.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/formversionunit.h"
#include "app/unit1.h"
#include "app/unit2.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "tests/support/tempdir.h"

namespace window_test {

// A clock whose sleeps return at once: it counts them and moves its time on by their length.
class StepClock final : public AppClock {
public:
    std::time_t Now() override { return start_ + static_cast<std::time_t>(elapsedMs_ / 1000); }
    LocalTime Local() override { return {2026, 12, 15, 10, 0, 0, 0}; }
    void Sleep(uint32_t milliseconds) override {
        sleeps.push_back(milliseconds);
        elapsedMs_ += milliseconds;
        if (onSleep)
            onSleep(sleeps.size());
    }

    std::vector<uint32_t> sleeps;
    std::function<void(size_t count)> onSleep;

private:
    std::time_t start_ = 1'800'000'000;
    uint64_t elapsedMs_ = 0;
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

    TTntForm1& Form() { return *TntForm1; }
    std::filesystem::path SettingsFile() const { return data_.Path() / "Quelvix" / "Quillbeam.ini"; }
    void WriteSettings(const std::string& content) const;
    std::string ReadFile(const std::filesystem::path& path) const;
    std::vector<std::string> Fields();
    std::string StatusText() { return Form().StateLabel.Caption(); }
    TColor StatusColor() { return Form().StateLabel.Font().Color; }

    TempDir data_;
    std::unique_ptr<TApplication> app_;
    std::vector<MessageBoxRequest> boxes_;
    int answer_ = IDNO;

private:
    int argc_ = 1;
    char name_[32] = "app_window_tests";
    char* argv_[2] = {name_, nullptr};
};

}  // namespace window_test
