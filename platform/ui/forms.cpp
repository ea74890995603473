#include "platform/ui/forms.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScreen>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/ui/dialogs.h"
#include "platform/ui/widgets.h"

TApplication* Application = nullptr;

namespace {

// Set while forms are taken down: their controls' events reach nobody any more.
int eventsBlocked = 0;

constexpr int kTerminateSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the message loop watches; -1 while nobody watches.
volatile sig_atomic_t signalPipe = -1;

TStartFailureHandler startFailureHandler = nullptr;

// While the application object is made: the toolkit's words on its platform, kept for the one line
// that explains a start that fails.
QtMessageHandler messagesBefore = nullptr;
std::vector<std::string> platformComplaints;

void StartMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool platform = context.category != nullptr && std::string_view(context.category).rfind("qt.qpa", 0) == 0;
    if (type == QtFatalMsg && startFailureHandler != nullptr) {
        startFailureHandler(platformComplaints.empty() ? FromQString(message.section('\n', 0, 0))
                                                       : platformComplaints.front());
        std::_Exit(1);
    }
    if (platform && type != QtFatalMsg) {
        platformComplaints.push_back(FromQString(message.simplified()));
        return;
    }
    if (messagesBefore)
        messagesBefore(type, context, message);
}

// The window manager is told in both of its ways that the window has no buttons: only a border and
// a title, and it may only be moved.
void WriteNoButtonHints(QWidget& window) {
    // Other platforms (offscreen among them) may answer for X11 too without being its client.
    if (QGuiApplication::platformName() != "xcb")
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr)
        return;
    static constexpr char kName[] = "_MOTIF_WM_HINTS";
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
    if (reply == nullptr)
        return;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    constexpr uint32_t kFunctionsAndDecorations = 1 | 2;
    constexpr uint32_t kMoveOnly = 4;
    constexpr uint32_t kBorderAndTitle = 2 | 8;
    const uint32_t hints[5] = {kFunctionsAndDecorations, kMoveOnly, kBorderAndTitle, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()), atom, atom, 32, 5,
                        hints);
    xcb_flush(connection);
}

// Only async-signal-safe calls here: the loop does the work once it reads the byte.
extern "C" void NoteTerminateSignal(int signal) {
    const int saved = errno;
    const int fd = signalPipe;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

class FormWidget final : public QWidget {
public:
    explicit FormWidget(TForm* form) : QWidget(nullptr, Qt::Window), form_(form) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        client_ = new QWidget(this);
        layout->addWidget(client_);
    }

    QWidget* Client() const { return client_; }
    QMenuBar* Bar() {
        if (!bar_) {
            bar_ = new QMenuBar(this);
            // The menu bar and its menus are the system's, whatever colours the window has.
            bar_->setPalette(MenuPalette());
            static_cast<QVBoxLayout*>(layout())->setMenuBar(bar_);
        }
        return bar_;
    }

protected:
    void closeEvent(QCloseEvent* event) override { event->setAccepted(form_->CloseRequested()); }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && form_->closeOnEscape_) {
            event->accept();
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::WindowActivate)
            form_->Activated(true);
        else if (event->type() == QEvent::WindowDeactivate)
            form_->Activated(false);
        return QWidget::event(event);
    }

private:
    TForm* form_;
    QWidget* client_ = nullptr;
    QMenuBar* bar_ = nullptr;
};

TForm::TForm() : TWinControl(nullptr, new FormWidget(this)) {
    SetClientHandle(static_cast<FormWidget*>(Handle())->Client());
}

TForm::~TForm() = default;

std::string TForm::Caption() const { return FromQString(Handle()->windowTitle()); }

void TForm::SetCaption(const std::string& caption) { Handle()->setWindowTitle(ToQString(caption)); }

void TForm::SetClientSize(int width, int height) {
    ClientHandle()->setFixedSize(width, height);
    Handle()->adjustSize();
}

int TForm::ClientWidth() const { return ClientHandle()->width(); }

int TForm::ClientHeight() const { return ClientHandle()->height(); }

int TForm::Width() const { return Handle()->frameGeometry().width(); }

void TForm::SetWidth(int width) {
    pendingWidth_ = Handle()->isVisible() ? -1 : width;
    const int frame = Handle()->frameGeometry().width() - ClientHandle()->width();
    ClientHandle()->setFixedWidth(std::max(width - frame, 0));
    Handle()->adjustSize();
    if (placed_ && Handle()->isVisible())
        KeepOnScreen();
}

void TForm::SetLeft(int left) {
    placed_ = true;
    TControl::SetLeft(left);
}

void TForm::SetTop(int top) {
    placed_ = true;
    TControl::SetTop(top);
}

void TForm::KeepOnScreen() {
    QWidget* widget = Handle();
    const auto frameOf = [](const QWidget& window) {
        const QRect inner = window.geometry();
        const QRect outer = window.frameGeometry();
        return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                        outer.bottom() - inner.bottom());
    };
    // Before the window manager has framed the window, its frame is taken to be the main form's.
    QMargins frame = frameOf(*widget);
    if (frame.isNull() && Application && Application->MainForm() && Application->MainForm() != this)
        frame = frameOf(*Application->MainForm()->Handle());
    QRect outer(widget->pos(), widget->size().grownBy(frame));
    QScreen* screen = QGuiApplication::screenAt(outer.center());
    if (!screen)
        screen = QGuiApplication::screenAt(outer.topLeft());
    if (!screen)
        screen = widget->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Wider than the screen: narrowed to it, its content wrapping where it can.
    if (outer.width() > area.width()) {
        ClientHandle()->setFixedWidth(std::max(area.width() - frame.left() - frame.right(), 0));
        widget->adjustSize();
        outer.setSize(widget->size().grownBy(frame));
    }
    // Past an edge: moved in; taller than the screen, its top edge stays in sight.
    const int x = std::max(area.left(), std::min(outer.left(), area.right() + 1 - outer.width()));
    const int y = std::max(area.top(), std::min(outer.top(), area.bottom() + 1 - outer.height()));
    if (x != outer.left() || y != outer.top())
        widget->move(x, y);
}

QMenuBar* TForm::MenuBar() { return static_cast<FormWidget*>(Handle())->Bar(); }

void TForm::SetFixedBorder(bool minimize, bool maximize) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowCloseButtonHint;
    if (minimize)
        flags |= Qt::WindowMinimizeButtonHint;
    if (maximize)
        flags |= Qt::WindowMaximizeButtonHint;
    Handle()->setWindowFlags(flags);
}

void TForm::SetNoBorderIcons() {
    Handle()->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    noBorderIcons_ = true;
}

void TForm::SetCenteredOn(const TForm& form) { centeredOn_ = &form; }

void TForm::Show() {
    QWidget* widget = Handle();
    // The window system keeps a window above its owner only for a dialog: a plain window's owner is
    // not passed on.
    if (owner_ && widget->windowType() != Qt::Dialog && !widget->testAttribute(Qt::WA_WState_Created))
        widget->setWindowFlags((widget->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    // The toolkit writes its own hints when it makes the native window; ours follow them.
    if (noBorderIcons_ && !widget->testAttribute(Qt::WA_WState_Created)) {
        widget->winId();
        WriteNoButtonHints(*widget);
    }
    if (owner_ && !widget->isVisible()) {
        widget->winId();
        owner_->Handle()->winId();
        if (QWindow* window = widget->windowHandle())
            window->setTransientParent(owner_->Handle()->windowHandle());
    }
    if (centeredOn_ && !widget->isVisible()) {
        const QRect around = centeredOn_->Handle()->frameGeometry();
        widget->adjustSize();
        widget->move(around.center() - widget->rect().center());
        placed_ = true;
    }
    if (placed_ && !widget->isVisible()) {
        widget->adjustSize();
        KeepOnScreen();
    }
    widget->show();
    if (pendingWidth_ >= 0)
        SetWidth(pendingWidth_);
    // Once shown the frame may be known: the window is kept whole on the screen.
    if (placed_)
        KeepOnScreen();
}

void TForm::Hide() { Handle()->hide(); }

void TForm::ShowModal() {
    QWidget* widget = Handle();
    widget->setWindowModality(Qt::ApplicationModal);
    Show();
    BringToFront();
    while (widget->isVisible() && !(Application && Application->Terminated()))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    widget->hide();
    widget->setWindowModality(Qt::NonModal);
}

void TForm::BringToFront() {
    Handle()->raise();
    Handle()->activateWindow();
}

void TForm::Close() {
    // Asked again from inside its own close request (a handler that pumps the messages): the
    // request under way decides, and the toolkit would take the inner close as done and take the
    // window system's window away under the form.
    if (inCloseRequest_)
        return;
    Handle()->close();
}

bool TForm::Active() const { return Handle()->isActiveWindow(); }

int TForm::TextWidth(const std::string& text) const {
    return QFontMetrics(Handle()->font()).horizontalAdvance(ToQString(text));
}

void TForm::DoCreate() {
    if (created_)
        return;
    created_ = true;
    if (OnCreate)
        DispatchEvent([this] { OnCreate(this); });
}

void TForm::DoDestroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    if (OnDestroy)
        DispatchEvent([this] { OnDestroy(this); });
}

bool TForm::CloseRequested() {
    bool accepted = false;
    if (OnCloseQuery) {
        inCloseRequest_ = true;
        DispatchEvent([this, &accepted] {
            bool canClose = true;
            OnCloseQuery(this, canClose);
            accepted = canClose;
        });
        inCloseRequest_ = false;
    } else {
        accepted = true;
    }
    if (accepted && Application && Application->MainForm() == this) {
        Application->Terminate();
        return false;
    }
    return accepted;
}

void TForm::Activated(bool active) {
    const TNotifyEvent& handler = active ? OnActivate : OnDeactivate;
    if (handler)
        DispatchEvent([this, &handler] { handler(this); });
}

struct TApplication::Impl {
    std::unique_ptr<QApplication> app;
    // The self-pipe of the terminate signals and the handlers they had before.
    int pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction before[std::size(kTerminateSignals)] = {};

    void StopWatching() {
        if (pipe[0] < 0)
            return;
        for (std::size_t i = 0; i < std::size(kTerminateSignals); ++i)
            sigaction(kTerminateSignals[i], &before[i], nullptr);
        signalPipe = -1;
        notifier.reset();
        close(pipe[0]);
        close(pipe[1]);
        pipe[0] = pipe[1] = -1;
    }
};

TApplication::TApplication(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    if (!QApplication::instance()) {
        platformComplaints.clear();
        messagesBefore = qInstallMessageHandler(StartMessage);
        impl_->app = std::make_unique<QApplication>(argc, argv);
        qInstallMessageHandler(messagesBefore);
        // A platform that complained and still started: its words go where they would have gone.
        for (const std::string& complaint : platformComplaints)
            qWarning("%s", complaint.c_str());
        platformComplaints.clear();
    }
    QApplication::setQuitOnLastWindowClosed(false);
    QFont font = QApplication::font();
    font.setPointSize(8);
    QApplication::setFont(font);
    Application = this;
}

TApplication::~TApplication() {
    DestroyForms();
    impl_->StopWatching();
    if (Application == this)
        Application = nullptr;
}

void TApplication::Adopt(std::unique_ptr<TForm> form) {
    TForm& adopted = *form;
    forms_.push_back(std::move(form));
    adopted.DoCreate();
}

void TApplication::DestroyForms() {
    while (!forms_.empty()) {
        std::unique_ptr<TForm> form = std::move(forms_.back());
        form->DoDestroy();
        form->Hide();
        ++eventsBlocked;
        form.reset();
        --eventsBlocked;
        forms_.pop_back();
    }
}

void TApplication::Run() {
    if (TForm* main = MainForm()) {
        main->Show();
        main->BringToFront();
    }
    while (!terminated_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TApplication::Terminate() {
    terminated_ = true;
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->wakeUp();
}

void TApplication::ShowException(const std::string& message) {
    MessageBox(message, FromQString(QCoreApplication::applicationName()), MB_OK | MB_ICONERROR);
}

void TApplication::Dispatch(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const Exception& e) {
        ShowException(e.Message());
    } catch (const std::exception& e) {
        ShowException(e.what());
    } catch (...) {
        ShowException("");
    }
}

void TApplication::WatchTerminateSignals() {
    // One application watches at a time: the signal handlers are the process's.
    if (impl_->pipe[0] >= 0 || signalPipe >= 0)
        return;
    if (pipe2(impl_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        impl_->pipe[0] = impl_->pipe[1] = -1;
        return;
    }
    impl_->notifier = std::make_unique<QSocketNotifier>(impl_->pipe[0], QSocketNotifier::Read);
    QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char bytes[64];
        while (read(impl_->pipe[0], bytes, sizeof bytes) > 0) {
        }
        TerminateSignalled();
    });
    signalPipe = impl_->pipe[1];
    struct sigaction action = {};
    action.sa_handler = NoteTerminateSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kTerminateSignals); ++i)
        sigaction(kTerminateSignals[i], &action, &impl_->before[i]);
}

void TApplication::TerminateSignalled() {
    // An open box would hold the loop until someone answers it: each is cancelled.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
            dialog->reject();
    TForm* main = MainForm();
    if (!main) {
        Terminate();
        return;
    }
    if (main->OnTerminateSignal)
        DispatchEvent([main] { main->OnTerminateSignal(main); });
    else
        main->Close();
}

void SetStartFailureHandler(TStartFailureHandler handler) { startFailureHandler = handler; }

void SetProgramIcon(std::string_view imageData) {
    const QByteArray bytes(imageData.data(), static_cast<qsizetype>(imageData.size()));
    QIcon icon;
    // Drawn at each size a window system asks for, so that no size is a blurred scaling of another.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer);
        reader.setScaledSize(QSize(size, size));
        const QImage image = reader.read();
        if (!image.isNull())
            icon.addPixmap(QPixmap::fromImage(image));
    }
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
}

void DispatchEvent(const std::function<void()>& handler) {
    if (eventsBlocked > 0)
        return;
    if (Application)
        Application->Dispatch(handler);
    else
        handler();
}
