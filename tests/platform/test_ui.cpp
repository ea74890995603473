// The window layer on Qt's offscreen platform: the events it raises, the errors it catches and the
// dialogs a test answers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include "platform/ui/comctrls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/menus.h"
#include "platform/ui/stdctrls.h"
#include "tests/support/qt_test_home.h"
#include "tests/support/x_display.h"

// Under the leak check: what the X platform's own libraries keep until the process ends (the test
// on Xvfb loads them).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

namespace {

class TestForm final : public TForm {
public:
    TestForm() : Edit(*this), List(*this), Bar(*this), Button(*this), Menu(*this), File(Menu.Add("&File")) {
        List.AddColumn("Name", 80);
        List.AddColumn("Value");
        List.SetBounds(0, 30, 200, 100);
    }

    TEdit Edit;
    TListView List;
    TProgressBar Bar;
    TButton Button;
    TMainMenu Menu;
    TMenuItem& File;
};

// A group between two buttons, as the address group stands among the window's buttons.
class GroupForm final : public TForm {
public:
    GroupForm() : Before(*this), Group(*this), First(Group), Second(Group), After(*this) {
        Before.SetBounds(0, 0, 60, 25);
        Group.SetBounds(0, 30, 120, 50);
        First.SetBounds(8, 16, 40, 21);
        Second.SetBounds(56, 16, 40, 21);
        After.SetBounds(0, 90, 60, 25);
        SetClientSize(200, 120);
    }

    TButton Before;
    TGroupBox Group;
    TEdit First;
    TEdit Second;
    TButton After;
};

// The command buttons' panel before the address group, as the main window holds them.
class PanelGroupForm final : public TForm {
public:
    PanelGroupForm() : Buttons(*this), Command(Buttons), Group(*this), First(Group), Second(Group) {
        Buttons.SetBounds(0, 0, 120, 30);
        Command.SetBounds(0, 0, 60, 25);
        Group.SetBounds(0, 40, 120, 50);
        First.SetBounds(8, 16, 40, 21);
        Second.SetBounds(56, 16, 40, 21);
        SetClientSize(200, 100);
    }

    TPanel Buttons;
    TButton Command;
    TGroupBox Group;
    TEdit First;
    TEdit Second;
};

void ActivateAndWait(TForm& form) {
    form.Show();
    QApplication::setActiveWindow(form.Handle());
    for (int i = 0; i < 200 && !form.Active(); ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The first visible open dialog's file names as its view lists them, once the folder is read.
QStringList ListedFiles(QFileDialog& dialog, int atLeast) {
    QStringList listed;
    QAbstractItemView* view = dialog.findChild<QAbstractItemView*>("listView");
    for (int i = 0; i < 500 && view; ++i) {
        QApplication::processEvents();
        const QModelIndex root = view->rootIndex();
        listed.clear();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            listed << view->model()->index(row, 0, root).data().toString();
        if (listed.size() >= atLeast)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listed.sort();
    return listed;
}

QFileDialog* OpenFileDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

class Ui : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<TApplication>(argc_, argv_);
        form_ = &app_->CreateForm<TestForm>();
        SetMessageBoxHook([this](const MessageBoxRequest& request) {
            boxes_.push_back(request);
            return IDOK;
        });
    }
    void TearDown() override {
        app_.reset();
        SetMessageBoxHook(nullptr);
        SetOpenDialogHook(nullptr);
    }

    // Where the open dialog keeps its history: made before the application, and gone after it.
    QtTestHome home_;
    int argc_ = 1;
    char name_[16] = "ui_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<TApplication> app_;
    TestForm* form_ = nullptr;
    std::vector<MessageBoxRequest> boxes_;
};

TEST_F(Ui, EditChangesOnlyWhenTheTextChanges) {
    std::vector<std::string> seen;
    form_->Edit.OnChange = [&](TObject*) { seen.push_back(form_->Edit.Text()); };
    form_->Edit.SetText("12");
    form_->Edit.SetText("12");
    QTest::keyClicks(form_->Edit.Handle(), "3");
    form_->Edit.SetText("");
    EXPECT_EQ(seen, (std::vector<std::string>{"12", "123", ""}));
}

TEST_F(Ui, AnEditMayChangeItsOwnTextInsideItsChangeEvent) {
    std::vector<std::string> seen;
    form_->Edit.OnChange = [&](TObject*) {
        seen.push_back(form_->Edit.Text());
        if (form_->Edit.Text() == "bad")
            form_->Edit.SetText("ok");
    };
    form_->Edit.SetText("bad");
    EXPECT_EQ(form_->Edit.Text(), "ok");
    EXPECT_EQ(seen, (std::vector<std::string>{"bad", "ok"}));
}

TEST_F(Ui, SelectionEventsComeForEveryRowThatChanges) {
    std::vector<std::string> events;
    form_->List.OnSelectItem = [&](TObject*, TListItem* item, bool selected) {
        events.push_back(std::to_string(item->Index()) + (selected ? "+" : "-"));
    };
    for (int i = 0; i < 3; ++i) {
        TListItem* item = form_->List.Add();
        item->SetCaption("row " + std::to_string(i));
        item->AddSubItem(std::to_string(i * 10));
    }
    EXPECT_EQ(form_->List.Item(2)->SubItems(), (std::vector<std::string>{"20"}));
    form_->List.Item(0)->SetSelected(true);
    form_->List.Item(2)->SetSelected(true);
    form_->List.Item(2)->SetSelected(true);
    form_->List.Item(0)->SetSelected(false);
    EXPECT_EQ(events, (std::vector<std::string>{"0+", "2+", "0-"}));

    // A plain click selects one row: the others are deselected first.
    events.clear();
    form_->Show();
    auto& tree = *static_cast<QTreeWidget*>(form_->List.Handle());
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(tree.topLevelItem(1)).center());
    EXPECT_EQ(events, (std::vector<std::string>{"2-", "1+"}));

    events.clear();
    form_->List.Clear();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(form_->List.Count(), 0);
}

TEST_F(Ui, AClickOnTheEmptyPartOfTheListIsAClick) {
    int clicks = 0;
    form_->List.OnClick = [&](TObject*) { ++clicks; };
    form_->List.Add()->SetCaption("only row");
    form_->Show();
    auto& tree = *static_cast<QTreeWidget*>(form_->List.Handle());
    const QRect row = tree.visualItemRect(tree.topLevelItem(0));
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(clicks, 1);
    const QPoint empty(row.center().x(), row.bottom() + 30);
    ASSERT_FALSE(tree.indexAt(empty).isValid());
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, empty);
    EXPECT_EQ(clicks, 2);
    // Only the left button clicks, and only where it was pressed.
    QTest::mouseClick(tree.viewport(), Qt::RightButton, {}, empty);
    EXPECT_EQ(clicks, 2);
    QTest::mousePress(tree.viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseRelease(tree.viewport(), Qt::LeftButton, {}, empty);
    EXPECT_EQ(clicks, 2);
}

TEST_F(Ui, TheOpenDialogShowsEachFilterPatternOnce) {
    const struct {
        const char* filter;
        QStringList shown;
    } cases[] = {
        // "*.*" would hide the files whose names have no dot.
        {"Firmware files (*.txt)|*.txt|All files (*.*)|*.*", {"Firmware files (*.txt)", "All files (*)"}},
        {"Any|*.txt;*.*", {"Any (*.txt *)"}},
        {"Hardware files (*.bin)|*.bin", {"Hardware files (*.bin)"}},
        {"Firmware files|*.txt", {"Firmware files (*.txt)"}},
        {"Images|*.jpg;*.png", {"Images (*.jpg *.png)"}},
        {"Images (*.jpg;*.png)|*.jpg;*.png", {"Images (*.jpg *.png)"}},
        {"Text (*.txt) files|*.txt", {"Text (*.txt) files (*.txt)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        QStringList shown;
        QString selected;
        // The real dialog: read what it lists, then cancel it.
        QTimer::singleShot(0, [&] {
            if (QFileDialog* dialog = OpenFileDialog()) {
                shown = dialog->nameFilters();
                selected = dialog->selectedNameFilter();
                dialog->reject();
            }
        });
        TOpenDialog dialog;
        dialog.Filter = c.filter;
        dialog.InitialDir = "/tmp";
        EXPECT_FALSE(dialog.Execute());
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(selected, c.shown.value(0));
    }
}

TEST_F(Ui, ProgressStaysInRange) {
    const std::pair<int, int> cases[] = {{-1, 0}, {0, 0}, {55, 55}, {100, 100}, {101, 100}, {1 << 30, 100}};
    for (const auto& [value, kept] : cases) {
        form_->Bar.SetPosition(value);
        EXPECT_EQ(form_->Bar.Position(), kept) << value;
    }
}

TEST_F(Ui, AHandlerFailureGoesToTheErrorBox) {
    form_->Button.OnClick = [](TObject*) { throw Exception("camera busy"); };
    form_->Button.Click();
    form_->File.OnClick = [](TObject*) { throw std::runtime_error("no file"); };
    form_->File.Click();
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].text, "camera busy");
    EXPECT_EQ(boxes_[0].title, "ui_tests");
    EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(boxes_[1].text, "no file");
}

TEST_F(Ui, ADisabledButtonOrMenuEntryRunsNothing) {
    int clicks = 0;
    form_->Button.OnClick = [&](TObject*) { ++clicks; };
    form_->Button.SetEnabled(false);
    form_->Button.Click();
    form_->Button.SetEnabled(true);
    QTest::mouseClick(form_->Button.Handle(), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(form_->Menu.Find("File"), &form_->File);
}

TEST_F(Ui, TheOpenDialogHookSeesTheSettingsAndAnswers) {
    TOpenDialog dialog;
    dialog.Filter = "Firmware files (*.txt)|*.txt|All files (*.*)|*.*";
    dialog.FilterIndex = 2;
    dialog.InitialDir = "/tmp";
    OpenDialogRequest asked;
    SetOpenDialogHook([&](const OpenDialogRequest& request) {
        asked = request;
        return std::optional<std::string>("/tmp/fwupdate4030.txt");
    });
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, "/tmp/fwupdate4030.txt");
    EXPECT_EQ(asked.filter, dialog.Filter);
    EXPECT_EQ(asked.filterIndex, 2);
    EXPECT_EQ(asked.initialDir, "/tmp");

    SetOpenDialogHook([](const OpenDialogRequest&) { return std::optional<std::string>(); });
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, "/tmp/fwupdate4030.txt");
}

TEST_F(Ui, CloseQueryDecidesAndTheMainFormEndsTheLoop) {
    bool allow = false;
    form_->OnCloseQuery = [&](TObject*, bool& canClose) { canClose = allow; };
    form_->Show();
    form_->Close();
    EXPECT_TRUE(form_->Visible());
    EXPECT_FALSE(app_->Terminated());
    allow = true;
    form_->Close();
    EXPECT_TRUE(app_->Terminated());
    // The main form stays shown until the forms are destroyed: a handler still running is seen to
    // its end. Another form goes at once.
    EXPECT_TRUE(form_->Visible());
    auto& other = app_->CreateForm<TestForm>();
    other.Show();
    other.Close();
    EXPECT_FALSE(other.Visible());
}

// A close request that pumps the messages may be asked to close again from inside, as a signal's
// handler does: the request under way decides alone, and the window system's window stays until
// the form is hidden or destroyed.
TEST_F(Ui, ACloseAskedForInsideTheCloseRequestLeavesTheDecisionToIt) {
    auto& other = app_->CreateForm<TestForm>();
    // A window of no size is never mapped.
    for (TForm* form : {static_cast<TForm*>(form_), static_cast<TForm*>(&other)})
        form->SetClientSize(200, 140);
    const struct {
        const char* what;
        TForm* form;
        bool accept;
        bool shown;  // afterwards
    } cases[] = {
        {"the main form, refused", form_, false, true},
        {"another form, refused", &other, false, true},
        {"another form, accepted", &other, true, false},
        // The main form ends the loop and stays shown.
        {"the main form, accepted", form_, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int requests = 0;
        c.form->OnCloseQuery = [&](TObject*, bool& canClose) {
            ++requests;
            c.form->Close();
            canClose = c.accept;
        };
        c.form->Show();
        // As the window manager's close arrives: at the native window, not through the form.
        QCloseEvent close;
        QCoreApplication::sendEvent(c.form->Handle()->windowHandle(), &close);
        QApplication::processEvents();
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(c.form->Visible(), c.shown);
        if (c.shown) {
            const QWindow* native = c.form->Handle()->windowHandle();
            EXPECT_TRUE(native && native->handle() && native->isVisible()) << "the window system's window is gone";
        }
        c.form->OnCloseQuery = nullptr;
    }
    EXPECT_TRUE(app_->Terminated());
}

// Qt hands the focus on along the Tab chain when a focused control is disabled, and back to the
// window's last focused control when the window becomes active again: neither is the user's entry
// into a group, while the Tab key, Backtab and a click from outside it are.
TEST_F(Ui, OnlyTheUsersOwnMoveIntoAGroupEntersIt) {
    auto& form = app_->CreateForm<GroupForm>();
    auto& other = app_->CreateForm<TestForm>();
    int entries = 0;
    form.Group.OnEnter = [&](TObject*) { ++entries; };
    ActivateAndWait(form);
    ASSERT_TRUE(form.Active());
    const struct {
        const char* what;
        std::function<void()> move;
        TWinControl* lands;
        int entries;
    } steps[] = {
        {"Tab from outside",
         [&] {
             form.Before.SetFocus();
             QTest::keyClick(form.Before.Handle(), Qt::Key_Tab);
         },
         &form.First, 1},
        {"Tab within the group", [&] { QTest::keyClick(form.First.Handle(), Qt::Key_Tab); }, &form.Second, 0},
        {"Backtab from outside",
         [&] {
             form.After.SetFocus();
             QTest::keyClick(form.After.Handle(), Qt::Key_Backtab);
         },
         &form.Second, 1},
        {"a click from outside",
         [&] {
             form.After.SetFocus();
             QTest::mouseClick(form.First.Handle(), Qt::LeftButton);
         },
         &form.First, 1},
        {"the program's SetFocus",
         [&] {
             form.After.SetFocus();
             form.First.SetFocus();
         },
         &form.First, 0},
        {"a disabled button hands the focus on into the group",
         [&] {
             form.Before.SetFocus();
             form.Before.SetEnabled(false);
         },
         &form.First, 0},
        {"the window comes back after another",
         [&] {
             form.Before.SetEnabled(true);
             ActivateAndWait(other);
             ASSERT_TRUE(other.Active());
             ActivateAndWait(form);
         },
         &form.First, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const int before = entries;
        step.move();
        QApplication::processEvents();
        EXPECT_TRUE(step.lands->Focused()) << "the focus is not where the step puts it";
        EXPECT_EQ(entries - before, step.entries);
    }
}

// The program taking the focused control away, by hiding or disabling it or the panel that holds
// it, hands the focus on along the Tab chain into the group: that is no entry by the user.
TEST_F(Ui, TheProgramTakingTheFocusedControlAwayIsNoEntryIntoAGroup) {
    auto& form = app_->CreateForm<PanelGroupForm>();
    int entries = 0;
    form.Group.OnEnter = [&](TObject*) { ++entries; };
    ActivateAndWait(form);
    ASSERT_TRUE(form.Active());
    const struct {
        const char* what;
        std::function<void()> takeAway;
        std::function<void()> giveBack;
    } cases[] = {
        {"the button hidden", [&] { form.Command.SetVisible(false); }, [&] { form.Command.SetVisible(true); }},
        {"its panel hidden", [&] { form.Buttons.SetVisible(false); }, [&] { form.Buttons.SetVisible(true); }},
        {"the button disabled", [&] { form.Command.SetEnabled(false); }, [&] { form.Command.SetEnabled(true); }},
        {"the panel's controls disabled", [&] { form.Buttons.SetChildrenEnabled(false); },
         [&] { form.Buttons.SetChildrenEnabled(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        form.Command.SetFocus();
        QApplication::processEvents();
        ASSERT_TRUE(form.Command.Focused());
        const int before = entries;
        c.takeAway();
        QApplication::processEvents();
        EXPECT_TRUE(form.First.Focused()) << "the focus did not move into the group";
        EXPECT_EQ(entries, before);
        c.giveBack();
    }
    // The user's own move from there still enters it.
    form.Command.SetFocus();
    QTest::keyClick(form.Command.Handle(), Qt::Key_Tab);
    EXPECT_TRUE(form.First.Focused());
    EXPECT_EQ(entries, 1);
}

// A file that the chosen filter hides is not preselected, or Enter would pick a file the user
// cannot see; the dialog opens in its folder all the same. A file the filter shows is preselected.
TEST_F(Ui, TheOpenDialogPreselectsOnlyAFileItsFilterShows) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"fwupdate-4020.txt", "hwupdate-4020.bin", "HWUPDATE-2.BIN"})
        std::ofstream(dir.filePath(name).toStdString()) << "1";
    const struct {
        const char* file;
        QStringList listed;  // what the first filter entry shows
        bool preselected;
    } cases[] = {
        {"fwupdate-4020.txt", {"HWUPDATE-2.BIN", "hwupdate-4020.bin"}, false},
        {"hwupdate-4020.bin", {"HWUPDATE-2.BIN", "hwupdate-4020.bin"}, true},
        {"HWUPDATE-2.BIN", {"HWUPDATE-2.BIN", "hwupdate-4020.bin"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        QStringList listed;
        QStringList selected;
        QString folder;
        QString typed;
        QTimer::singleShot(0, [&] {
            if (QFileDialog* dialog = OpenFileDialog()) {
                listed = ListedFiles(*dialog, 2);
                selected = dialog->selectedFiles();
                folder = dialog->directory().absolutePath();
                if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                    typed = name->text();
                dialog->reject();
            }
        });
        TOpenDialog dialog;
        dialog.Filter = "Hardware files (*.bin)|*.bin|All files (*.*)|*.*";
        dialog.InitialDir = "/tmp";
        dialog.FileName = dir.filePath(c.file).toStdString();
        EXPECT_FALSE(dialog.Execute());
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(folder, QDir(dir.path()).absolutePath());
        EXPECT_EQ(typed, c.preselected ? QString(c.file) : QString()) << selected.join(", ").toStdString();
    }
}

// A message box is as wide as its title needs, or a window manager cuts the title short: in a title
// bar as wide as the box, as the style lays one out with its icon and buttons, the label has room
// for the whole title. The title is measured in the title bar font that the desktop's theme gives
// Qt (the application's font where there is none), bold, as title bars draw it.
TEST_F(Ui, AMessageBoxIsWideEnoughForItsTitle) {
    SetMessageBoxHook(nullptr);
    const QString title = "Close - Quelvix - quillbeam with a longer name";
    int label = -1;
    int needed = 0;
    QTimer::singleShot(0, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible())
                continue;
            QFont font = QApplication::font("QMdiSubWindowTitleBar");
            font.setBold(true);
            needed = QFontMetrics(font).horizontalAdvance(box->windowTitle());
            QStyleOptionTitleBar bar;
            bar.initFrom(box);
            bar.text = box->windowTitle();
            bar.icon = box->windowIcon();
            bar.fontMetrics = QFontMetrics(font);
            bar.titleBarFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
            bar.subControls = QStyle::SC_All;
            bar.rect = QRect(0, 0, box->width(), box->style()->pixelMetric(QStyle::PM_TitleBarHeight, &bar, box));
            label = box->style()->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel, box).width();
            box->reject();
        }
    });
    MessageBox("Are you sure ?", title.toStdString(), MB_YESNO | MB_ICONQUESTION);
    ASSERT_GE(label, 0) << "no box was shown";
    EXPECT_GE(label, needed) << "a title bar as wide as the box cuts its title";
}

// A form that the program places keeps on the screen, shown or made wider; one the window system
// places is left where it is.
TEST_F(Ui, AFormTheProgramPlacesStaysOnTheScreen) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    auto& placed = app_->CreateForm<TestForm>();
    placed.SetClientSize(300, 100);
    placed.SetLeft(area.right() - 100);
    placed.SetTop(area.bottom() - 20);
    placed.Show();
    QApplication::processEvents();
    EXPECT_TRUE(area.contains(placed.Handle()->frameGeometry()))
        << placed.Left() << "," << placed.Top() << " " << placed.Handle()->frameGeometry().width() << "x"
        << placed.Handle()->frameGeometry().height() << " in " << area.width() << "x" << area.height();
    placed.SetWidth(area.width() - 10);
    EXPECT_TRUE(area.contains(placed.Handle()->frameGeometry())) << placed.Left();
    // Wider than the screen: its left edge stays in sight.
    placed.SetWidth(area.width() + 200);
    EXPECT_EQ(placed.Left(), area.left());

    auto& unplaced = app_->CreateForm<TestForm>();
    unplaced.SetClientSize(300, 100);
    unplaced.Handle()->move(area.right() - 100, 10);
    unplaced.Show();
    EXPECT_EQ(unplaced.Left(), area.right() - 100);
}

// A form taller than the screen, wherever the program puts it, shows its top edge: its title and
// menu stay in sight, and only its bottom goes past the screen.
TEST_F(Ui, AFormTallerThanTheScreenKeepsItsTopInSight) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const int top : {area.top() - 300, area.top() + 40, area.bottom() - 20}) {
        SCOPED_TRACE(top);
        auto& tall = app_->CreateForm<TestForm>();
        tall.SetClientSize(300, area.height() + 200);
        tall.SetLeft(area.left() + 10);
        tall.SetTop(top);
        tall.Show();
        QApplication::processEvents();
        EXPECT_EQ(tall.Handle()->frameGeometry().top(), area.top());
        EXPECT_EQ(tall.Left(), area.left() + 10) << "moved only up or down";
        tall.Hide();
    }
}

// The real dialog under "All files": a file whose name has no dot is there to pick.
TEST_F(Ui, AllFilesListsTheFilesWithoutADot) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"fwupdate", "fwupdate.txt", "hwupdate.bin"})
        std::ofstream(dir.filePath(name).toStdString()) << "1";
    QStringList listed;
    QTimer::singleShot(0, [&] {
        if (QFileDialog* dialog = OpenFileDialog()) {
            dialog->selectNameFilter(dialog->nameFilters().value(1));
            listed = ListedFiles(*dialog, 3);
            dialog->reject();
        }
    });
    TOpenDialog dialog;
    dialog.Filter = "Firmware files (*.txt)|*.txt|All files (*.*)|*.*";
    dialog.InitialDir = dir.path().toStdString();
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(listed, (QStringList{"fwupdate", "fwupdate.txt", "hwupdate.bin"}));
}

TEST_F(Ui, EnterAndSpacePressAFocusedButton) {
    int clicks = 0;
    form_->Button.OnClick = [&](TObject*) { ++clicks; };
    form_->Show();
    form_->Button.SetFocus();
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int clicks;
    } cases[] = {
        {Qt::Key_Return, Qt::NoModifier, 1}, {Qt::Key_Enter, Qt::KeypadModifier, 1},
        {Qt::Key_Space, Qt::NoModifier, 1},  {Qt::Key_Return, Qt::ControlModifier, 0},
        {Qt::Key_A, Qt::NoModifier, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        clicks = 0;
        QTest::keyClick(form_->Button.Handle(), c.key, c.modifiers);
        EXPECT_EQ(clicks, c.clicks);
    }
    form_->Button.SetEnabled(false);
    clicks = 0;
    QTest::keyClick(form_->Button.Handle(), Qt::Key_Return);
    EXPECT_EQ(clicks, 0) << "a disabled button";
}

TEST_F(Ui, AKeyPressHandlerKeepsCharactersOut) {
    form_->Edit.OnKeyPress = [](TObject*, char& key) {
        if (key == '.')
            key = 0;
    };
    QTest::keyClicks(form_->Edit.Handle(), "1.2.3");
    EXPECT_EQ(form_->Edit.Text(), "123");
}

TEST_F(Ui, AChangeTellsWhetherTheProgramMadeIt) {
    std::vector<bool> byProgram;
    form_->Edit.OnChange = [&](TObject*) { byProgram.push_back(form_->Edit.ChangedByProgram()); };
    form_->Edit.SetText("1");
    QTest::keyClicks(form_->Edit.Handle(), "2");
    static_cast<QLineEdit*>(form_->Edit.Handle())->insert("3");
    form_->Edit.SetText("");
    EXPECT_EQ(byProgram, (std::vector<bool>{true, false, false, true}));
    EXPECT_FALSE(form_->Edit.ChangedByProgram());
}

TEST_F(Ui, AControlThatIsNoTabStopTakesNoFocusFromTheKeyboard) {
    form_->Show();
    QApplication::setActiveWindow(form_->Handle());
    form_->List.SetTabStop(false);
    EXPECT_FALSE(form_->List.TabStop());
    form_->Edit.SetFocus();
    QStringList visited;
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->metaObject()->className();
    }
    EXPECT_FALSE(visited.contains("QTreeWidget")) << visited.join(", ").toStdString();
    EXPECT_TRUE(visited.contains("QLineEdit")) << "the chain goes round";
}

TEST_F(Ui, EscapeClosesAFormThatAsksForIt) {
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes);
        auto& other = app_->CreateForm<TestForm>();
        other.SetCloseOnEscape(closes);
        other.Show();
        QTest::keyClick(other.Handle(), Qt::Key_Escape);
        EXPECT_EQ(other.Visible(), !closes);
        other.Hide();
    }
}

TEST_F(Ui, AFormWithoutBorderIconsAsksForNoButtons) {
    form_->SetNoBorderIcons();
    const Qt::WindowFlags flags = form_->Handle()->windowFlags();
    for (const auto hint : {Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                            Qt::WindowCloseButtonHint, Qt::WindowContextHelpButtonHint})
        EXPECT_FALSE(flags.testFlag(hint)) << hint;
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
}

TEST_F(Ui, TheProgramIconComesFromTheImageBytes) {
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8' fill='red'/></svg>";
    SetProgramIcon("not an image");
    EXPECT_TRUE(form_->Handle()->windowIcon().isNull());
    SetProgramIcon(svg);
    const QIcon icon = form_->Handle()->windowIcon();
    ASSERT_FALSE(icon.isNull()) << "no SVG image plugin (package libqt6svg6)?";
    // Drawn at the small sizes too, not only at the image's own.
    EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(icon.availableSizes().contains(QSize(256, 256)));
    EXPECT_EQ(icon.pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    QApplication::setWindowIcon(QIcon());
}

// On a real X server (Xvfb), the window manager is told in both of its ways that the form has no
// buttons: decorations border and title only, and moving as its one function.
TEST(UiOnX, AFormWithoutBorderIconsTellsTheWindowManagerSo) {
    std::string xvfb;
    std::string xprop;
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/"}) {
        if (xvfb.empty() && access((std::string(folder) + "Xvfb").c_str(), X_OK) == 0)
            xvfb = std::string(folder) + "Xvfb";
        if (xprop.empty() && access((std::string(folder) + "xprop").c_str(), X_OK) == 0)
            xprop = std::string(folder) + "xprop";
    }
    if (xvfb.empty() || xprop.empty())
        GTEST_SKIP() << "Xvfb or xprop is missing (packages xvfb and x11-utils)";
    std::string display;
    const pid_t server = xdisplay::StartFreeXvfb(xvfb, 800, "640x480x24", display);
    ASSERT_GT(server, 0) << "Xvfb did not start";
    struct StopServer {
        pid_t pid;
        ~StopServer() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{server};

    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", display.c_str(), 1);
    const QtTestHome home;
    int argc = 1;
    char name[] = "ui_tests";
    char* argv[] = {name, nullptr};
    std::string hints;
    {
        TApplication app(argc, argv);
        TestForm& form = app.CreateForm<TestForm>();
        form.SetNoBorderIcons();
        // Shown, hidden and shown again, as the warning window is.
        form.Show();
        QApplication::processEvents();
        form.Hide();
        QApplication::processEvents();
        form.Show();
        QApplication::processEvents();
        const std::string command =
            xprop + " -display " + display + " -id " + std::to_string(form.Handle()->winId()) + " _MOTIF_WM_HINTS";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            while (fgets(buffer, sizeof buffer, pipe))
                hints += buffer;
            pclose(pipe);
        }
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    // flags: functions and decorations; functions: move; decorations: border and title.
    EXPECT_NE(hints.find("= 0x3, 0x4, 0xa, 0x0, 0x0"), std::string::npos) << hints;
}

}  // namespace
