// The window layer on Qt's offscreen platform: the events it raises, the errors it catches and the
// dialogs a test answers.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <memory>

#include "platform/ui/comctrls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/forms.h"
#include "platform/ui/menus.h"
#include "platform/ui/stdctrls.h"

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
        {"Firmware files (*.txt)|*.txt|All files (*.*)|*.*", {"Firmware files (*.txt)", "All files (*.*)"}},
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
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
                    shown = dialog->nameFilters();
                    selected = dialog->selectedNameFilter();
                    dialog->reject();
                }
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
    EXPECT_FALSE(form_->Visible());
    EXPECT_TRUE(app_->Terminated());
}

}  // namespace
