// The main window on the offscreen platform: settings at start and exit, the status line, the
// progress display, the warning and version windows, the command gate and closing.

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "app/settings_store.h"
#include "platform/classlib/sysutils.h"
#include "platform/version/version.h"
#include "tests/app/window_support.h"
#include "tests/support/contrast.h"

namespace window_test {
namespace {

using Window = WindowTest;

// Help / About, with the version window closed again once it is up; whether it came up.
bool AboutShowsTheVersionWindow() {
    bool shown = false;
    QTimer::singleShot(0, [&shown] {
        shown = FormVersion->Visible();
        FormVersion->Close();
    });
    TntForm1->About1.Click();
    return shown;
}

std::string ExeName() { return std::filesystem::path(GetModuleFileName()).stem().string(); }

contrast::Colour ColourOf(const QColor& colour) {
    return {static_cast<uint8_t>(colour.red()), static_cast<uint8_t>(colour.green()),
            static_cast<uint8_t>(colour.blue())};
}

// The text and background pairs that a menu bar and a menu are painted with.
void ExpectReadablePalette(const QWidget& widget, const char* what) {
    const QPalette& palette = widget.palette();
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
        {QPalette::WindowText, QPalette::Window}, {QPalette::ButtonText, QPalette::Window},
        {QPalette::ButtonText, QPalette::Button}, {QPalette::Text, QPalette::Window},
        {QPalette::Text, QPalette::Base},         {QPalette::HighlightedText, QPalette::Highlight},
    };
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        for (const auto& [text, back] : pairs) {
            const double ratio =
                contrast::Ratio(ColourOf(palette.color(group, text)), ColourOf(palette.color(group, back)));
            EXPECT_GE(ratio, contrast::kReadable)
                << what << ": roles " << text << " on " << back << ", group " << group;
        }
    }
}

// The contrast between the commonest colour of a painted widget (its background) and the
// colour that stands out most from it (its text).
double PaintedContrast(QWidget& widget) {
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    if (counts.empty())
        return 1;
    QRgb background = counts.begin()->first;
    for (const auto& [colour, count] : counts)
        if (count > counts[background])
            background = colour;
    double best = 1;
    for (const auto& [colour, count] : counts)
        best = std::max(best, contrast::Ratio(ColourOf(QColor(background)), ColourOf(QColor(colour))));
    return best;
}

TEST_F(Window, FirstStartShowsTheDefaultAddressAndStoresTheFieldsAtExit) {
    Start();
    EXPECT_EQ(Fields(), (std::vector<std::string>{"192", "168", "1", "10"}));
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(Form().TntLabel1.Caption(), "");
    EXPECT_EQ(Form().OpenDialog1.InitialDir, GetCurrentDir());
    Form().Edit3.SetText("7");
    Finish();
    ASSERT_TRUE(std::filesystem::exists(SettingsFile()));
    Setup2 stored;
    stored.Open(SettingsFile().string());
    ASSERT_NE(stored.Find("misc", "last_ip"), nullptr);
    EXPECT_EQ(std::string(*stored.Find("misc", "last_ip")), "192.168.7.10");
}

TEST_F(Window, StoredAddressFillsTheFields) {
    const struct {
        const char* stored;
        std::vector<std::string> fields;
    } cases[] = {
        {"172.16.5.9", {"172", "16", "5", "9"}}, {"10.0.0", {"0", "0", "0", "0"}},
        {"10.0.x.1", {"0", "0", "0", "0"}},      {"10.0.0.300", {"192", "168", "1", "10"}},
        {"-1.2.3.4", {"192", "168", "1", "10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        WriteSettings(std::string("[misc]\r\nlast_ip=") + c.stored + "\r\n");
        Start();
        EXPECT_EQ(Fields(), c.fields);
        EXPECT_EQ(StatusText(), "");
        EXPECT_TRUE(boxes_.empty());
        Finish();
    }
}

TEST_F(Window, TheMenuBarAndItsMenusCanBeReadWhileTheWindowKeepsItsColours) {
    Start();
    ShowActive();
    QMenuBar& bar = *Form().MenuBar();
    ExpectReadablePalette(bar, "menu bar");
    EXPECT_GE(PaintedContrast(bar), contrast::kReadable);
    const auto menus = bar.findChildren<QMenu*>();
    ASSERT_FALSE(menus.isEmpty());
    for (QMenu* menu : menus) {
        SCOPED_TRACE(menu->title().toStdString());
        ExpectReadablePalette(*menu, "menu");
        menu->popup(Form().Handle()->mapToGlobal(QPoint(0, 0)));
        Pump();
        EXPECT_GE(PaintedContrast(*menu), contrast::kReadable);
        menu->hide();
    }

    // The window keeps the colour it was given.
    EXPECT_EQ(Form().Color(), TTntForm1::kWindowColor);
    const QColor window = Form().Handle()->palette().color(QPalette::Window);
    EXPECT_EQ(ColourOf(window), (contrast::Colour{51, 61, 96}));
}

TEST_F(Window, AnEmptyFieldAtExitKeepsTheSettingsFile) {
    WriteSettings("[misc]\r\nlast_ip=10.1.2.3\r\n");
    const std::string before = ReadFile(SettingsFile());
    Start();
    Form().Edit4.SetText("");
    Finish();
    EXPECT_EQ(ReadFile(SettingsFile()), before);
}

TEST_F(Window, AnUnreadableSettingsFileIsShownInTheErrorBoxAndTheWindowStillComes) {
    std::filesystem::create_directories(SettingsFile());
    Start();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, SettingsFile().string() + " - cannot be read: Is a directory");
    EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONERROR);
    // The creation steps after the failing one did not run.
    EXPECT_EQ(Form().Caption(), "");
    EXPECT_EQ(Fields(), (std::vector<std::string>{"", "", "", ""}));
    Form().Show();
    EXPECT_TRUE(Form().Visible());
}

TEST_F(Window, CaptionNamesTheFirmAndTheProgramFile) {
    Start();
    EXPECT_EQ(Form().Caption(), Form().GetProducer().GetCaptionPrefix() + " - " + ExeName());
    EXPECT_EQ(Form().ClientWidth(), 562);
    EXPECT_EQ(Form().ClientHeight(), 412);
}

TEST_F(Window, StatusLineColours) {
    Start();
    auto labelColour = [this] { return Form().StateLabel.Handle()->palette().color(QPalette::WindowText); };
    Form().ShowError("no camera");
    EXPECT_EQ(StatusText(), "Error: no camera");
    EXPECT_EQ(StatusColor(), 255);
    EXPECT_EQ(labelColour(), QColor(255, 0, 0));

    Form().ShowState("kept colour", 7);
    EXPECT_EQ(StatusText(), "kept colour");
    EXPECT_EQ(StatusColor(), 255);

    Form().ShowInfo("processing");
    EXPECT_EQ(StatusText(), "processing");
    EXPECT_EQ(StatusColor(), 16711680);
    EXPECT_EQ(labelColour(), QColor(0, 0, 255));

    Form().ShowState("still blue", -1);
    EXPECT_EQ(StatusColor(), 16711680);
    Form().ShowState("red now", 1);
    EXPECT_EQ(StatusColor(), 255);
    Form().ShowState("blue again", 0);
    EXPECT_EQ(StatusColor(), 16711680);

    Form().ShowError(std::wstring(L"wide \u00e9"));
    EXPECT_EQ(StatusText(), "Error: wide \xc3\xa9");
    Form().ShowError(std::string());
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(StatusColor(), 255);
}

// Every notice of the helper shows whole on the status line at the window's own size: the line
// ends where the window's client area does, less the margin it keeps on its left.
TEST_F(Window, EveryHelperNoticeFitsTheStatusLine) {
    Start();
    Form().Show();
    const QWidget* line = Form().StateLabel.Handle();
    const int room = Form().ClientWidth() - 2 * Form().StateLabel.Left();
    for (const char* notice : kNetAdminNotices) {
        SCOPED_TRACE(notice);
        Form().ShowState(notice, TTntForm1::kShowRed);
        const int needed = QFontMetrics(line->font()).horizontalAdvance(QString::fromUtf8(notice));
        EXPECT_LE(needed, room) << needed << " of " << room << " pixels";
        EXPECT_GE(line->width(), needed) << "the line is narrower than its text";
        EXPECT_LE(line->mapTo(line->window(), QPoint(needed, 0)).x(), line->window()->width());
    }
}

TEST_F(Window, ProgressKeepsItsRangeAndThePercentSignFollowsTheNumber) {
    Start();
    const struct {
        int value;
        const char* shown;
    } cases[] = {{-5, "0"}, {150, "100"}, {42, "42"}, {0, "0"}, {100, "100"}, {7, "7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Form().SetProgress(c.value);
        EXPECT_EQ(Form().ProgressValueLabel.Caption(), c.shown);
        EXPECT_EQ(Form().ProgressBar.Position(), std::stoi(c.shown));
        EXPECT_EQ(Form().ProgressLabelps.Left(),
                  Form().ProgressValueLabel.Left() + Form().ProgressValueLabel.Width() + 4);
    }
    Form().SetProgress(7);
    const int narrow = Form().ProgressLabelps.Left();
    Form().SetProgress(100);
    EXPECT_GT(Form().ProgressLabelps.Left(), narrow);
}

TEST_F(Window, WarningWindowStaysWhereItOpenedAndHidesOnEmptyText) {
    Start();
    Form().Show();
    TTntForm2& warning = *TntForm2;
    EXPECT_FALSE(warning.Visible());

    Form().ShowWarning("short");
    ASSERT_TRUE(warning.Visible());
    EXPECT_EQ(warning.Caption(), Form().Caption() + " - WARNING");
    EXPECT_EQ(warning.TntPanel1.Caption(), "short");
    EXPECT_EQ(warning.Width(), warning.TextWidth("short") + 16);
    EXPECT_EQ(warning.Left(), Form().Left() + 8);
    EXPECT_EQ(warning.Top(), Form().Top() + 8);
    const int left = warning.Left();
    const int top = warning.Top();

    Form().SetLeft(Form().Left() + 50);
    const std::string longer = "Disconnecting power to the camera during the update WILL result in damage.";
    Form().ShowWarning(longer);
    EXPECT_TRUE(warning.Visible());
    EXPECT_EQ(warning.TntPanel1.Caption(), longer);
    EXPECT_EQ(warning.Width(), warning.TextWidth(longer) + 16);
    EXPECT_EQ(warning.Left(), left);
    EXPECT_EQ(warning.Top(), top);

    Form().ShowWarning("");
    EXPECT_FALSE(warning.Visible());
    EXPECT_EQ(warning.TntPanel1.Caption(), "");
}

// At twice the scale on a screen 1280 pixels wide, with the main window at the right edge of the
// screen, the warning stays on the screen; so does the version window centred on the main window.
TEST_F(Window, TheWarningAndVersionWindowsStayOnTheScreenAtTwiceTheScale) {
    const std::filesystem::path config = data_.Path() / "screen.json";
    std::ofstream(config) << R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1280, "height": 1024,)"
                             R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
    setenv("QT_SCALE_FACTOR", "2", 1);
    Start();
    unsetenv("QT_SCALE_FACTOR");
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(area.width(), 640) << "1280 pixels at twice the scale";
    Form().Show();
    Form().SetLeft(area.right() + 1 - Form().Width());
    Form().SetTop(area.bottom() + 1 - Form().Handle()->frameGeometry().height());
    const std::string text =
        "Disconnecting power to the camera during the update WILL result in permanent damage to the device.";
    Form().ShowWarning(text);
    TTntForm2& warning = *TntForm2;
    ASSERT_TRUE(warning.Visible());
    const QRect frame = warning.Handle()->frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    // The text is wider than the screen here: it goes on over two lines, all of it in the window.
    ASSERT_GT(warning.TextWidth(text) + 16, area.width());
    const auto* label = static_cast<const QLabel*>(warning.TntPanel1.Handle());
    EXPECT_TRUE(label->wordWrap());
    EXPECT_LE(label->heightForWidth(label->width()), label->height());
    EXPECT_EQ(label->text().toStdString(), text);
    Form().ShowWarning("");

    bool inside = false;
    QTimer::singleShot(0, [&] {
        inside = area.contains(FormVersion->Handle()->frameGeometry());
        FormVersion->Close();
    });
    Form().About1.Click();
    EXPECT_TRUE(inside);
}

TEST_F(Window, DisablingTouchesTheButtonsAndFieldsOnly) {
    Start();
    EXPECT_FALSE(Form().IsBusy());
    Form().EnableControls(false);
    EXPECT_TRUE(Form().IsBusy());
    for (TControl* control :
         std::initializer_list<TControl*>{&Form().TntButton4, &Form().Button1, &Form().Button4, &Form().TntButton3,
                                          &Form().Edit1, &Form().Edit2, &Form().Edit3, &Form().Edit4})
        EXPECT_FALSE(control->Enabled());
    for (TControl* control : std::initializer_list<TControl*>{&Form().TntListView1, &Form().TntGroupBox1,
                                                              &Form().Button5, &Form().TntButton2})
        EXPECT_TRUE(control->Enabled());
    Form().EnableControls(true);
    EXPECT_FALSE(Form().IsBusy());
    EXPECT_TRUE(Form().Edit1.Enabled());
}

TEST_F(Window, CommandsDoNothingWhileTheWindowIsBusy) {
    Start();
    Form().Edit2.SetText("");  // any command that ran would report the empty field
    Form().EnableControls(false);
    Form().ShowState("upgrade running", 0);
    Form().Button5.Click();
    Form().Findcameras1.Click();
    Form().TntButton4Click(nullptr);
    Form().Firmware1.Click();
    Form().Hardware1.Click();
    Form().Save1.Click();
    Form().Load1.Click();
    EXPECT_EQ(StatusText(), "upgrade running");
    EXPECT_TRUE(Form().ListedCameras().empty());
    EXPECT_TRUE(boxes_.empty());

    Form().EnableControls(true);
    Form().Button5.Click();
    EXPECT_EQ(StatusText(), "Error: '' is not a valid integer value");
}

TEST_F(Window, ClosingTheIdleWindowAsksNothing) {
    Start();
    Form().Show();
    Form().Close();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_TRUE(app_->Terminated());
}

TEST_F(Window, ClosingWhileACommandRunsAsks) {
    Start();
    Form().Show();
    Form().EnableControls(false);
    answer_ = IDNO;
    Form().Close();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Are you sure ?");
    EXPECT_EQ(boxes_[0].title, "Close - " + Form().Caption());
    EXPECT_EQ(boxes_[0].flags, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(Form().Closing, 0);
    EXPECT_TRUE(Form().Visible());
    EXPECT_FALSE(app_->Terminated());

    answer_ = IDYES;
    Form().Close();
    EXPECT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_TRUE(app_->Terminated());
    // The window stays up until the command has returned and the program ends; closing it again
    // meanwhile asks nothing more.
    EXPECT_TRUE(Form().Visible());
    answer_ = IDNO;
    Form().Close();
    EXPECT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_TRUE(Form().Visible());
}

TEST_F(Window, CloseButtonEndsWithoutAQuestionAndTheAddressIsSaved) {
    Start();
    Form().Edit1.SetText("10");
    Form().TntButton3.Click();
    EXPECT_TRUE(app_->Terminated());
    EXPECT_FALSE(Form().TntButton3.Enabled());
    EXPECT_TRUE(boxes_.empty());
    Finish();
    Setup2 stored;
    stored.Open(SettingsFile().string());
    EXPECT_EQ(std::string(*stored.Find("misc", "last_ip")), "10.168.1.10");
}

// Pumps until the application has been told to end, at most a few turns: the signal's byte is in
// the pipe as soon as raise returns.
void PumpUntilTerminated(TApplication& app) {
    for (int i = 0; i < 20 && !app.Terminated(); ++i)
        QApplication::processEvents();
}

std::string StoredAddress(const std::filesystem::path& settings) {
    Setup2 stored;
    stored.Open(settings.string());
    const auto* value = stored.Find("misc", "last_ip");
    return value ? std::string(*value) : "(none)";
}

TEST_F(Window, TerminateSignalsCloseAsAConfirmedCloseAndTheAddressIsSaved) {
    const struct {
        const char* what;
        bool busy;
        // The user answered No to the close question before: it is no longer open.
        bool declined;
    } states[] = {
        {"idle", false, false},
        {"busy", true, false},
        {"busy, a close declined", true, true},
    };
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", " + state.what);
            Start();
            app_->WatchTerminateSignals();
            Form().Show();
            Form().EnableControls(!state.busy);
            Form().Edit1.SetText(state.busy ? "10" : "11");
            if (state.declined) {
                answer_ = IDNO;
                Form().Close();
                ASSERT_EQ(boxes_.size(), 1u);
                ASSERT_FALSE(app_->Terminated());
                boxes_.clear();
            }
            raise(signal);
            PumpUntilTerminated(*app_);
            EXPECT_TRUE(app_->Terminated());
            EXPECT_EQ(Form().Closing, 1);
            EXPECT_TRUE(Form().Visible()) << "the window goes when the program ends";
            EXPECT_TRUE(boxes_.empty()) << "nothing is asked";
            Finish();
            EXPECT_EQ(StoredAddress(SettingsFile()), state.busy ? "10.168.1.10" : "11.168.1.10");
        }
    }
}

// The question is open when the signal comes: the signal answers it Yes, and the window stays up
// until the program ends, however the close was asked for.
TEST_F(Window, ATerminateSignalWhileTheQuestionIsOpenAnswersIt) {
    const struct {
        const char* what;
        std::function<void()> close;
    } closes[] = {
        {"the program's close", [this] { Form().Close(); }},
        // As the window manager's close arrives: at the native window, not through the form.
        {"the window system's close",
         [this] {
             QCloseEvent close;
             QCoreApplication::sendEvent(Form().Handle()->windowHandle(), &close);
         }},
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.what);
        Start();
        app_->WatchTerminateSignals();
        Form().Show();
        Form().EnableControls(false);
        SetMessageBoxHook([this](const MessageBoxRequest& request) {
            boxes_.push_back(request);
            raise(SIGTERM);
            QApplication::processEvents();
            return IDNO;
        });
        c.close();
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, "Are you sure ?");
        EXPECT_EQ(Form().Closing, 1);
        EXPECT_TRUE(app_->Terminated());
        Pump();
        EXPECT_TRUE(Form().Visible()) << "the window goes when the program ends";
        const QWindow* native = Form().Handle()->windowHandle();
        EXPECT_TRUE(native && native->handle() && native->isVisible()) << "the window system's window is gone";
        Finish();
        boxes_.clear();
    }
}

// The real boxes of the platform: a signal cancels them, or the program would wait for an answer.
TEST_F(Window, ATerminateSignalCancelsTheOpenBoxes) {
    SetMessageBoxHook(nullptr);
    SetOpenDialogHook(nullptr);
    // Should a box stay open, it is closed later, and the test fails instead of hanging.
    bool rescued = false;
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&rescued] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
                rescued = true;
                dialog->reject();
            }
    });

    // The question of a close while a command runs.
    Start();
    app_->WatchTerminateSignals();
    Form().Show();
    Form().EnableControls(false);
    QTimer::singleShot(0, [] { raise(SIGTERM); });
    rescue.start(5000);
    Form().Close();
    EXPECT_FALSE(rescued) << "the question stayed open";
    EXPECT_EQ(Form().Closing, 1) << "the question counts as answered Yes";
    EXPECT_TRUE(app_->Terminated());
    Finish();

    // The open dialog of a command: the command ends as cancelled.
    Start();
    app_->WatchTerminateSignals();
    ShowActive();
    QTimer::singleShot(0, [] { raise(SIGTERM); });
    rescue.start(5000);
    Press(Form().Button1);
    rescue.stop();
    EXPECT_FALSE(rescued) << "the open dialog stayed open";
    EXPECT_EQ(StatusText(), "Error: canceled");
    EXPECT_EQ(Form().Closing, 1);
    EXPECT_TRUE(app_->Terminated());
}

TEST_F(Window, CheckOctetMessages) {
    EXPECT_EQ(TTntForm1::CheckOctet(0), 0);
    EXPECT_EQ(TTntForm1::CheckOctet(255), 255);
    for (const int bad : {256, -1, 1000}) {
        try {
            TTntForm1::CheckOctet(bad);
            ADD_FAILURE() << bad;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "value: \"" + std::to_string(bad) + "\" is not valid IP number");
        }
    }
}

TEST_F(Window, StreamBuffersAreTwiceTheRequest) {
    uint8_t* buffer = nullptr;
    uint32_t size = 100;
    AllocateStreamBuffer(&buffer, &size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 200u);
    buffer[199] = 1;
    FreeStreamBuffer(buffer);

    size = 0x80000001u;  // doubled it would wrap to a tiny buffer
    AllocateStreamBuffer(&buffer, &size);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(Window, VersionWindowShowsTheFileVersionModally) {
    Start();
    const auto bytes = Form().GetProducer().GetFileVersion();
    ASSERT_EQ(bytes.size(), 4u);
    std::string expected = std::to_string(bytes[0]);
    for (size_t i = 1; i < bytes.size(); ++i) {
        expected += '.';
        expected += std::to_string(bytes[i]);
    }
    EXPECT_EQ(FormVersion->Label1.Caption(), expected);
    EXPECT_FALSE(FormVersion->Visible());

    Form().Show();
    EXPECT_TRUE(AboutShowsTheVersionWindow());
    EXPECT_FALSE(FormVersion->Visible());
}

// While a command runs, About must not hold it in a loop of its own: the version window comes up
// and the call returns with it open.
TEST_F(Window, AboutWhileACommandRunsShowsTheVersionWindowAndReturns) {
    Start();
    Form().Show();
    Form().EnableControls(false);
    bool heldOpen = false;
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&heldOpen] {
        heldOpen = FormVersion->Visible();
        FormVersion->Close();
    });
    rescue.start(2000);
    Form().About1.Click();
    rescue.stop();
    EXPECT_FALSE(heldOpen) << "About ran its own loop until the window was closed";
    EXPECT_TRUE(FormVersion->Visible());
    // Picked again, it stays the one window.
    Form().About1.Click();
    EXPECT_TRUE(FormVersion->Visible());
    FormVersion->Close();
    EXPECT_FALSE(FormVersion->Visible());
}

// The version and warning windows are the main window's own: the window system keeps them above it,
// so a click in the main window does not bury them.
TEST_F(Window, TheVersionAndWarningWindowsBelongToTheMainWindow) {
    Start();
    Form().Show();
    Form().EnableControls(false);
    const struct {
        const char* what;
        std::function<void()> show;
        TForm* form;
    } windows[] = {
        {"the version window", [this] { Form().About1.Click(); }, FormVersion},
        {"the warning window", [this] { Form().ShowWarning("Keep the power on."); }, TntForm2},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.what);
        w.show();
        Pump();
        ASSERT_TRUE(w.form->Visible());
        const QWindow* window = w.form->Handle()->windowHandle();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->transientParent(), Form().Handle()->windowHandle());
    }
}

TEST_F(Window, EscapeClosesTheVersionWindow) {
    Start();
    ShowActive();
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        Form().EnableControls(!busy);
        bool shown = false;
        QTimer::singleShot(0, [&shown] {
            shown = FormVersion->Visible();
            QTest::keyClick(FormVersion->Handle(), Qt::Key_Escape);
        });
        Form().About1.Click();
        Pump();
        EXPECT_TRUE(shown);
        EXPECT_FALSE(FormVersion->Visible());
    }
}

// The Tab key goes round the controls that can be seen, and only those: the controls outside the
// client area are never reached, so Space cannot press the hidden "Save".
TEST_F(Window, TheTabKeyGoesRoundTheControlsThatCanBeSeen) {
    Start();
    ShowActive();
    QWidget* client = Form().Panel3.Handle()->parentWidget();
    const QRect area(0, 0, Form().ClientWidth(), Form().ClientHeight());
    QWidget* first = QApplication::focusWidget();
    ASSERT_EQ(first, Form().Edit1.Handle());
    std::vector<QWidget*> stops;
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == first)
            break;
        stops.push_back(now);
    }
    ASSERT_EQ(QApplication::focusWidget(), first) << "the Tab key did not come back to the first field";
    std::vector<QWidget*> expected{Form().Edit2.Handle(),        Form().Edit3.Handle(),      Form().Edit4.Handle(),
                                   Form().TntListView1.Handle(), Form().TntButton4.Handle(), Form().Button1.Handle(),
                                   Form().Button4.Handle(),      Form().TntButton3.Handle()};
    EXPECT_EQ(stops, expected);
    for (QWidget* stop : stops) {
        const QRect at(stop->mapTo(client, QPoint(0, 0)), stop->size());
        EXPECT_TRUE(area.contains(at)) << stop->metaObject()->className() << " outside the client area";
    }
    // Space on each stop after "Close" would be the hidden "Save" if Tab still reached it.
    Form().TntButton3.SetFocus();
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    }
    EXPECT_EQ(StatusText().find("saved to file"), std::string::npos) << StatusText();
}

TEST_F(Window, EnterPressesTheFocusedButton) {
    Start();
    ShowActive();
    Form().TntButton3.SetFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(app_->Terminated()) << "Enter on \"Close\"";
}

TEST_F(Window, EveryWindowHasTheProgramsIcon) {
    Start();
    for (TForm* form : std::initializer_list<TForm*>{&Form(), TntForm2, FormVersion}) {
        SCOPED_TRACE(form->Caption());
        const QIcon icon = form->Handle()->windowIcon();
        ASSERT_FALSE(icon.isNull()) << "no icon (the SVG image plugin is in package libqt6svg6)";
        EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
        // The icon's own dark ground at its centre-left, not a blank square.
        const QImage image = icon.pixmap(64, 64).toImage();
        EXPECT_EQ(image.pixelColor(4, 32).rgb(), QColor(0x33, 0x3d, 0x60).rgb());
    }
}

TEST_F(Window, TheWarningWindowHasNoBorderIcons) {
    Start();
    const Qt::WindowFlags flags = TntForm2->Handle()->windowFlags();
    for (const auto hint : {Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                            Qt::WindowCloseButtonHint})
        EXPECT_FALSE(flags.testFlag(hint)) << hint;
    // The main window: minimize and close; the version window: close only.
    EXPECT_TRUE(Form().Handle()->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(Form().Handle()->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(FormVersion->Handle()->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(FormVersion->Handle()->windowFlags().testFlag(Qt::WindowCloseButtonHint));
}

}  // namespace
}  // namespace window_test
