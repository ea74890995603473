// The camera list: rows in MAC order, ticks that follow the selection, the address fields that
// follow a picked row, and the address group that drops every tick when the user enters it.

#include <functional>

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include "app/model_names.h"
#include "tests/app/window_support.h"

namespace window_test {
namespace {

class CameraList : public WindowTest {
protected:
    void AddCamera(std::array<uint8_t, 4> ip, std::array<uint8_t, 6> mac, uint32_t model = 4030,
                   uint32_t version = 61705) {
        KR4020AddrInherit pair;
        std::copy(ip.begin(), ip.end(), pair.ip);
        std::copy(mac.begin(), mac.end(), pair.mac);
        KR4020ClientInherit1::Camera identity(model, version);
        identity.register120 = 11;
        identity.register121 = 22;
        Form().Cameras.emplace(pair, identity);
    }
    // Three cameras whose address order is the reverse of their MAC order.
    void ThreeCameras() {
        AddCamera({10, 0, 0, 30}, {0x00, 0x0A, 0xF3, 0x12, 0xBC, 0x7D});
        AddCamera({10, 0, 0, 20}, {0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, 4020, 62019);
        AddCamera({10, 0, 0, 10}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
        Form().RebuildCameraList();
    }
    TListItem& Row(int i) { return *Form().TntListView1.Item(i); }
    QTreeWidget& Tree() { return *static_cast<QTreeWidget*>(Form().TntListView1.Handle()); }
    void ClickRow(int i, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QRect rect = Tree().visualItemRect(Tree().topLevelItem(i));
        QTest::mouseClick(Tree().viewport(), Qt::LeftButton, modifiers, rect.center());
        Pump();
    }
    std::vector<bool> Ticks() {
        std::vector<bool> ticks;
        for (int i = 0; i < Form().TntListView1.Count(); ++i)
            ticks.push_back(Row(i).Checked());
        return ticks;
    }
};

TEST_F(CameraList, RowsStandInMacOrderWithTheirTexts) {
    Start();
    ThreeCameras();
    ASSERT_EQ(Form().TntListView1.Count(), 3);
    EXPECT_EQ(Row(0).Caption(), "00-0A-F3-12-BC-7D");
    EXPECT_EQ(Row(0).SubItems(), (std::vector<std::string>{"10.0.0.30", ModelName(4030), "61705", "11", "22", ""}));
    EXPECT_EQ(Row(1).Caption(), "01-00-00-00-00-01");
    EXPECT_EQ(Row(1).SubItems()[0], "10.0.0.20");
    EXPECT_EQ(Row(1).SubItems()[2], "62019");
    EXPECT_EQ(Row(2).Caption(), "02-00-00-00-00-00");
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(Tree().headerItem()->text(0), "Mac");
    EXPECT_EQ(Tree().headerItem()->text(6), "Result");
}

TEST_F(CameraList, ARowUpdateShowsTheNewResultAndIdentity) {
    Start();
    ThreeCameras();
    const TTntForm1::Camera& camera = Form().CameraOfItem(&Row(1));
    camera.Result = "success";
    camera.SetIdentity(KR4020ClientInherit1::Camera(4020, 62100));
    Form().UpdateCameraRow(camera);
    EXPECT_EQ(Row(1).SubItems()[2], "62100");
    EXPECT_EQ(Row(1).SubItems()[5], "success");
}

TEST_F(CameraList, SelectingTicksAndFillsTheFields) {
    Start();
    ShowActive();
    ThreeCameras();
    ClickRow(2);
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(Fields(), (std::vector<std::string>{"10", "0", "0", "10"}));
    ClickRow(0, Qt::ControlModifier);
    EXPECT_EQ(Ticks(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(Fields(), (std::vector<std::string>{"10", "0", "0", "30"}));
    EXPECT_EQ(Form().CountChecked(), 2u);
    // A plain click on another row deselects, and so unticks, the others.
    ClickRow(1);
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(Fields(), (std::vector<std::string>{"10", "0", "0", "20"}));
}

TEST_F(CameraList, PickingARowWithFullNumbersKeepsItsTick) {
    Start();
    ShowActive();
    AddCamera({192, 168, 100, 200}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x05});
    Form().RebuildCameraList();
    ClickRow(0);
    EXPECT_EQ(Fields(), (std::vector<std::string>{"192", "168", "100", "200"}));
    EXPECT_EQ(Ticks(), (std::vector<bool>{true}));
    EXPECT_EQ(Form().CountChecked(), 1u);
}

// Keys to whichever widget has the focus when each is pressed.
void PressToFocus(std::initializer_list<Qt::Key> keys) {
    for (const Qt::Key key : keys) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr) << "no widget has the focus";
        QTest::keyClick(focused, key);
    }
}

// The fields take the address of each row the keys select, and the focus stays in the list; the
// numbers of three digits would move it on, were they typed.
TEST_F(CameraList, TheKeyboardWalksTheListEachRowsAddressShownAndTickedAsSelected) {
    Start();
    ShowActive();
    AddCamera({192, 168, 100, 200}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    AddCamera({172, 116, 254, 201}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
    AddCamera({10, 0, 0, 5}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x03});
    Form().RebuildCameraList();
    Form().Edit4.SetFocus();
    PressToFocus({Qt::Key_Tab});
    ASSERT_TRUE(Form().TntListView1.Focused());
    // The list comes to stand on its first row, which is not selected until a key moves there.
    const struct {
        Qt::Key key;
        const char* name;
        std::vector<bool> ticks;
        std::vector<std::string> fields;
    } steps[] = {
        {Qt::Key_Down, "Down", {false, true, false}, {"172", "116", "254", "201"}},
        {Qt::Key_Down, "Down", {false, false, true}, {"10", "0", "0", "5"}},
        {Qt::Key_Up, "Up", {false, true, false}, {"172", "116", "254", "201"}},
        {Qt::Key_Up, "Up", {true, false, false}, {"192", "168", "100", "200"}},
        // Space toggles the tick of the row the list stands on, and the fields stay.
        {Qt::Key_Space, "Space", {false, false, false}, {"192", "168", "100", "200"}},
        {Qt::Key_Down, "Down", {false, true, false}, {"172", "116", "254", "201"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        PressToFocus({step.key});
        EXPECT_TRUE(Form().TntListView1.Focused()) << "the focus left the list";
        EXPECT_EQ(Ticks(), step.ticks);
        EXPECT_EQ(Fields(), step.fields);
    }
}

TEST_F(CameraList, AnAddressWrittenByTheProgramLeavesTheFocusWhereItIs) {
    Start();
    ShowActive();
    AddCamera({192, 168, 100, 200}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
    Form().RebuildCameraList();
    for (TWinControl* focused : std::initializer_list<TWinControl*>{&Form().TntListView1, &Form().Edit1}) {
        Form().WriteIpFields({1, 2, 3, 4});
        focused->SetFocus();
        Pump();
        Form().ShowCameraIp(*Form().ListedCameras().begin());
        Row(0).SetChecked(true);
        Form().TntListView1Click(nullptr);
        Pump();
        EXPECT_EQ(Fields(), (std::vector<std::string>{"192", "168", "100", "200"}));
        EXPECT_TRUE(focused->Focused());
    }
}

TEST_F(CameraList, ClickWritesTheFirstTickedCameraInMacOrder) {
    Start();
    ThreeCameras();
    Row(2).SetChecked(true);
    Row(1).SetChecked(true);
    Form().TntListView1Click(nullptr);
    EXPECT_EQ(Fields(), (std::vector<std::string>{"10", "0", "0", "20"}));
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, true, true}));

    Form().ClearListMarks();
    Form().Edit4.SetText("99");
    Form().TntListView1Click(nullptr);
    EXPECT_EQ(Form().Edit4.Text(), "99");
}

TEST_F(CameraList, EnteringTheAddressGroupDropsEveryTick) {
    Start();
    ShowActive();
    ThreeCameras();
    ClickRow(0);
    ClickRow(2, Qt::ControlModifier);
    Row(1).SetChecked(true);
    EXPECT_EQ(Form().CountChecked(), 3u);
    QTest::mouseClick(Form().Edit3.Handle(), Qt::LeftButton);
    Pump();
    EXPECT_TRUE(Form().Edit3.Focused());
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(Tree().selectedItems().isEmpty());

    // Moving between the fields is no entry into the group.
    ClickRow(1);
    QTest::mouseClick(Form().Edit1.Handle(), Qt::LeftButton);
    Row(0).SetChecked(true);
    QTest::mouseClick(Form().Edit2.Handle(), Qt::LeftButton);
    EXPECT_TRUE(Row(0).Checked());
}

// A command pressed as a user presses it: the controls it disables hand the focus on along the
// Tab chain, into the address group, and the dialog it opens hands it back when it closes. Neither
// is the user entering the group, so the row picked stays ticked (here the dialog is cancelled).
TEST_F(CameraList, ACommandPressedWithTheMouseOrKeysOrFromTheMenuKeepsTheTicks) {
    Start();
    ShowActive();
    ThreeCameras();
    const struct {
        const char* what;
        std::function<void()> press;
    } presses[] = {
        {"mouse on Upgrade Firmware", [this] { Press(Form().Button1); }},
        {"mouse on Upgrade Hardware", [this] { Press(Form().Button4); }},
        {"Space on Upgrade Firmware",
         [this] {
             Form().Button1.SetFocus();
             QTest::keyClick(Form().Button1.Handle(), Qt::Key_Space);
         }},
        {"Options / Upgrade / Firmware with Find Cameras focused",
         [this] {
             Form().TntButton4.SetFocus();
             Form().Firmware1.Click();
         }},
        {"Options / Upgrade / Hardware with Close focused",
         [this] {
             Form().TntButton3.SetFocus();
             Form().Hardware1.Click();
         }},
        {"Options / State / Load with Upgrade Hardware focused",
         [this] {
             Form().Button4.SetFocus();
             Form().Load1.Click();
         }},
    };
    for (const auto& p : presses) {
        SCOPED_TRACE(p.what);
        ClickRow(1);
        ASSERT_EQ(Ticks(), (std::vector<bool>{false, true, false}));
        p.press();
        Pump();
        EXPECT_EQ(StatusText(), "Error: canceled");
        EXPECT_EQ(Ticks(), (std::vector<bool>{false, true, false}));
        EXPECT_FALSE(Form().IsBusy());
    }
}

TEST_F(CameraList, TheMacColumnShowsAWholeMacInTheFontInUse) {
    Start();
    ShowActive();
    const std::array<uint8_t, 6> macs[] = {
        {0x02, 0xA7, 0x1E, 0x94, 0x50, 0x3C},
        {0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD},
        {0x0D, 0xB8, 0xAC, 0xED, 0xFE, 0xCB},
        {0x88, 0x88, 0x88, 0x88, 0x88, 0x88},
    };
    uint8_t last = 1;
    for (const auto& mac : macs)
        AddCamera({192, 168, 100, last++}, mac);
    Form().RebuildCameraList();
    Row(0).SetChecked(true);
    Row(0).SetSubItem(5, "success");
    Pump();
    EXPECT_EQ(Row(0).Caption(), "02-A7-1E-94-50-3C");

    // What the view itself needs for the rows it holds, check box included.
    QTreeWidget& tree = Tree();
    const QAbstractItemView& view = tree;
    EXPECT_LE(view.sizeHintForColumn(0), tree.columnWidth(0));
    // The window and the list keep their size; the columns still fit side by side, and the
    // columns that gave width still show their texts.
    EXPECT_EQ(Form().ClientWidth(), 562);
    EXPECT_EQ(Form().ClientHeight(), 412);
    EXPECT_EQ(Form().TntListView1.Width(), 545);
    int total = 0;
    for (int column = 0; column < tree.columnCount(); ++column)
        total += tree.columnWidth(column);
    EXPECT_LE(total, tree.viewport()->width());
    EXPECT_FALSE(tree.horizontalScrollBar()->isVisible());
    EXPECT_LE(view.sizeHintForColumn(1), tree.columnWidth(1));
    EXPECT_LE(view.sizeHintForColumn(6), tree.columnWidth(6));
    EXPECT_LE(tree.header()->sectionSizeHint(6), tree.columnWidth(6));
    // "Model", "Version", "Proc" and "Net" have no room to give.
    const int designed[] = {70, 50, 50, 50};
    for (int column = 2; column < 6; ++column)
        EXPECT_EQ(tree.columnWidth(column), designed[column - 2]) << column;
}

TEST_F(CameraList, AClickBelowTheRowsRunsTheClickHandler) {
    Start();
    ShowActive();
    ThreeCameras();
    Row(1).SetChecked(true);
    const QRect last = Tree().visualItemRect(Tree().topLevelItem(2));
    const QPoint below(last.center().x(), last.bottom() + 40);
    ASSERT_FALSE(Tree().indexAt(below).isValid());
    QTest::mouseClick(Tree().viewport(), Qt::LeftButton, {}, below);
    Pump();
    EXPECT_EQ(Fields(), (std::vector<std::string>{"10", "0", "0", "20"}));
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, true, false}));
}

TEST_F(CameraList, WhileBusyTheListChangesTicksOnly) {
    Start();
    ShowActive();
    ThreeCameras();
    Form().EnableControls(false);
    ClickRow(1);
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(Fields(), (std::vector<std::string>{"192", "168", "1", "10"}));
    Form().TntListView1Click(nullptr);
    EXPECT_EQ(Fields(), (std::vector<std::string>{"192", "168", "1", "10"}));
}

TEST_F(CameraList, ARowOfNoCameraReachesTheErrorBox) {
    Start();
    ThreeCameras();
    TListItem* stray = Form().TntListView1.Add();
    stray->SetSelected(true);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "item not found");
    EXPECT_EQ(boxes_[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(stray->Checked());
}

TEST_F(CameraList, ARebuildDropsSelectionsAndTicks) {
    Start();
    ThreeCameras();
    Row(0).SetSelected(true);
    Row(2).SetChecked(true);
    Form().RebuildCameraList();
    EXPECT_EQ(Ticks(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(Tree().selectedItems().isEmpty());
    EXPECT_TRUE(boxes_.empty());
}

}  // namespace
}  // namespace window_test
