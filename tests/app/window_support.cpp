/*
 * Sets up the window-test fixture on Qt's offscreen platform, with message boxes given the stored
 * answer and open dialogs choosing nothing. Start builds the application and the three windows
 * into the program's global form pointers. Finish destroys them and clears those pointers, and
 * returns at once if Start never ran. Press makes the main window visible and active before it
 * clicks, pumping events while it waits.
 */
#include "tests/app/window_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <QApplication>
#include <QTest>
#include <QWidget>

// Under the leak check: what fontconfig keeps until the process ends of what it looked for in the
// test's own user folders.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace window_test {

void WindowTest::SetUp() {
    // Set before Start makes the application, because Qt reads the platform when the application
    // is created.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    SetNetAdminProgram(netAdminProgram_);
    SetMessageBoxHook([this](const MessageBoxRequest& request) {
        boxes_.push_back(request);
        return answer_;
    });
    // Each open dialog gets no file unless a fixture installs its own hook after this.
    SetOpenDialogHook([](const OpenDialogRequest&) { return std::optional<std::string>(); });
}

void WindowTest::TearDown() {
    // Finish runs while the hooks are still set, so boxes raised as the windows are destroyed
    // still get the stored answer.
    Finish();
    SetMessageBoxHook(nullptr);
    SetOpenDialogHook(nullptr);
    SetNetAdminProgram({});
}

void WindowTest::Start() {
    app_ = std::make_unique<TApplication>(argc_, argv_);
    app_->Initialize();
    TntForm1 = &app_->CreateForm<TTntForm1>();
    TntForm2 = &app_->CreateForm<TTntForm2>();
    FormVersion = &app_->CreateForm<TFormVersion>();
}

void WindowTest::Finish() {
    if (!app_)
        return;
    app_->DestroyForms();
    TntForm1 = nullptr;
    TntForm2 = nullptr;
    FormVersion = nullptr;
    CurrentCamera = nullptr;
    app_.reset();
}

void WindowTest::ShowActive() {
    Form().Show();
    Form().BringToFront();
    QApplication::setActiveWindow(Form().Handle());
    // At most 200 turns of about 5 ms each, roughly a second, before the check fails.
    for (int i = 0; i < 200 && Form().Active != 1; ++i) {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failure returns only from this method, so Press still goes on to click.
    ASSERT_EQ(Form().Active, 1) << "the main window did not become active";
}

void WindowTest::Pump() { QApplication::processEvents(); }

void WindowTest::Press(TButton& button) {
    if (!Form().Visible() || Form().Active != 1)
        ShowActive();
    QTest::mouseClick(button.Handle(), Qt::LeftButton);
}

void WindowTest::WriteSettings(const std::string& content) const {
    std::filesystem::create_directories(SettingsFile().parent_path());
    std::ofstream(SettingsFile(), std::ios::binary) << content;
}

std::string WindowTest::ReadFile(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> WindowTest::Fields() {
    return {Form().Edit1.Text(), Form().Edit2.Text(), Form().Edit3.Text(), Form().Edit4.Text()};
}

}  // namespace window_test
