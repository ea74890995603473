#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/controls.h"

class QMenuBar;

using TCloseQueryEvent = std::function<void(TObject* sender, bool& canClose)>;

// A top-level window. Its OnCreate runs once the constructor of the most derived form has
// finished and its OnDestroy before that form's members are destroyed (TApplication does both).
class TForm : public TWinControl {
public:
    TForm();
    ~TForm() override;

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    void SetClientSize(int width, int height);
    int ClientWidth() const;
    int ClientHeight() const;
    // A single fixed border: the user cannot resize; maximize is offered only when asked.
    void SetFixedBorder(bool minimize, bool maximize);
    // No border icons at all: no system menu, no minimize, maximize or close box.
    void SetNoBorderIcons();
    // The Escape key closes the form, as its close box would.
    void SetCloseOnEscape(bool closes) { closeOnEscape_ = closes; }
    void SetCenteredOn(const TForm& form);
    // The form belongs to `owner`: the window system keeps it above that form, so that a click there
    // does not hide it.
    void SetOwner(const TForm& owner) { owner_ = &owner; }
    // A form the program places (by these or by SetCenteredOn) is kept on the screen that shows
    // it whenever it is shown or made wider; one wider than the screen is narrowed to it.
    void SetLeft(int left);
    void SetTop(int top);

    void Show();
    void Hide();
    // Shows the form and waits, pumping messages, until it is closed.
    void ShowModal();
    void BringToFront();
    // Asks the form to close, as its close box would. An accepted close of the main form ends the
    // message loop at its next turn and leaves the form shown until the forms are destroyed, so
    // that a handler still running shows its work to its end. Called while the form's own close
    // request runs (OnCloseQuery pumping the messages), it does nothing: that request decides.
    void Close();
    bool Active() const;
    // The whole window's width, its frame included.
    int Width() const;
    void SetWidth(int width);
    // The menu bar above the client area, made on first use.
    QMenuBar* MenuBar();
    // The width of text drawn in the form's font.
    int TextWidth(const std::string& text) const;

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TCloseQueryEvent OnCloseQuery;
    // Run in the message loop when the program is told to end (SIGTERM, SIGINT or SIGHUP) while
    // the application watches for it. A main form without it is closed as by Close.
    TNotifyEvent OnTerminateSignal;

    // Run by TApplication.
    void DoCreate();
    void DoDestroy();

private:
    friend class FormWidget;
    // Whether the window may go: OnCloseQuery's answer, except for the main form, which stays.
    bool CloseRequested();
    void Activated(bool active);
    void KeepOnScreen();

    const TForm* centeredOn_ = nullptr;
    const TForm* owner_ = nullptr;
    bool closeOnEscape_ = false;
    bool inCloseRequest_ = false;
    bool noBorderIcons_ = false;
    bool placed_ = false;
    int pendingWidth_ = -1;  // a width set while hidden, when the frame is not known yet
    bool created_ = false;
    bool destroyed_ = false;
};

// The program's application object: its forms, its message loop and its error box.
class TApplication final {
public:
    TApplication(int& argc, char** argv);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    void Initialize() {}
    // Constructs a form, runs its OnCreate and keeps it until the application ends; the first
    // form made is the main form.
    template <typename Form>
    Form& CreateForm() {
        auto form = std::make_unique<Form>();
        Form& result = *form;
        Adopt(std::move(form));
        return result;
    }
    // Destroys the forms, last made first, each after its OnDestroy.
    void DestroyForms();
    TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }

    // Shows the main form and runs the message loop until Terminate.
    void Run();
    void ProcessMessages();
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Shows the standard error box with the message.
    void ShowException(const std::string& message);
    // Runs one event handler; what it throws is shown in the error box.
    void Dispatch(const std::function<void()>& handler);
    // From now until the application ends, SIGTERM, SIGINT and SIGHUP no longer end the process
    // where it stands: each reaches the message loop, which closes the dialogs and message boxes
    // that are open and runs the main form's OnTerminateSignal.
    void WatchTerminateSignals();

private:
    void Adopt(std::unique_ptr<TForm> form);
    void TerminateSignalled();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<TForm>> forms_;
    bool terminated_ = false;
};

// Called in place of the toolkit's abort when the application object cannot be made because no
// window system can be reached (no display, an unknown platform); `reason` is one line. It must
// end the process.
using TStartFailureHandler = void (*)(const std::string& reason);
void SetStartFailureHandler(TStartFailureHandler handler);

// The icon of every window of the program, from the bytes of an image file (SVG, PNG); an image
// the toolkit cannot read leaves the windows without one.
void SetProgramIcon(std::string_view imageData);

// The one application object, set while a TApplication lives.
extern TApplication* Application;

// Runs an event handler through the application's error box (directly when there is none).
void DispatchEvent(const std::function<void()>& handler);
