// The four address fields: what typing and pasting leave in them, the messages, the focus moves.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include "tests/app/window_support.h"

namespace window_test {
namespace {

using AddressFields = WindowTest;

// Maps field numbers 1 to 4 onto Edit1 to Edit4, so the index must be within 1 to 4.
TEdit& FieldOf(TTntForm1& form, int index) {
    TEdit* fields[] = {&form.Edit1, &form.Edit2, &form.Edit3, &form.Edit4};
    return *fields[index - 1];
}

// Sends one key click per character, so each character goes through the field's change handling on
// its own, unlike SetText, which sets the whole text at once.
void Type(TEdit& field, const std::string& keys) { QTest::keyClicks(field.Handle(), QString::fromStdString(keys)); }

// Each case empties one field and types into it. For example, "300" in field 1 passes "3" and
// "30", but "300" is above 223, so the field is left holding 223. "000" is replaced by "1", while
// "0" and "00" stay as typed.
TEST_F(AddressFields, TypingIsCheckedCharacterByCharacter) {
    Start();
    const std::string range = " is not a valid entry. Please specify a value between 1 and ";
    const struct {
        int field;
        const char* typed;
        const char* left;
        // The status line expected after the last key; empty means no message.
        std::string status;
    } cases[] = {
        {1, "300", "223", "Error: 300" + range + "223"},
        {2, "300", "255", "Error: 300" + range + "255"},
        {4, "256", "255", "Error: 256" + range + "255"},
        {1, "224", "223", "Error: 224" + range + "223"},
        {3, "000", "1", "Error: 000" + range + "255"},
        {1, "000", "1", "Error: 000" + range + "223"},
        {1, "223", "223", ""},
        {2, "255", "255", ""},
        {2, "0", "0", ""},
        {3, "00", "00", ""},
        {4, "001", "001", ""},
        {4, "x", "", "Error: only digits available"},
        {2, "1a", "1", "Error: only digits available"},
        {3, "-5", "5", ""},  // the message of the minus goes with the next change
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.field) + ": " + c.typed);
        TEdit& field = FieldOf(Form(), c.field);
        // Emptying the field first lets each case start from nothing, whatever the case before
        // left in it.
        field.SetText("");
        Type(field, c.typed);
        EXPECT_EQ(field.Text(), c.left);
        EXPECT_EQ(StatusText(), c.status);
        if (!c.status.empty()) {
            // Every case that expects a message also expects colour 255.
            EXPECT_EQ(StatusColor(), 255);
        }
        // Tag stays 0 whatever was typed or corrected.
        EXPECT_EQ(field.Tag, 0);
    }
}

TEST_F(AddressFields, PastedTextLosesEveryNonDigit) {
    Start();
    // The escaped bytes are a separate literal from the "7" because a hex escape would otherwise
    // run on into the 7; they are read as UTF-8. In every case the expected caret is the count of
    // digits before the first dropped character: "1b2" leaves "12" with the caret at 1.
    const struct {
        const char* pasted;
        const char* left;
        int caret;
    } cases[] = {{"ab1", "1", 0},
                 {"1b2", "12", 1},
                 {"\xc3\xa9"
                  "7",
                  "7", 0},
                 {"9z", "9", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pasted);
        Form().Edit2.SetText("");
        QApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
        // Pastes through the underlying QLineEdit, as a user's paste does, rather than through
        // SetText.
        static_cast<QLineEdit*>(Form().Edit2.Handle())->paste();
        EXPECT_EQ(Form().Edit2.Text(), c.left);
        EXPECT_EQ(Form().Edit2.SelStart(), c.caret);
        // The message comes even when digits survive the paste.
        EXPECT_EQ(StatusText(), "Error: only digits available");
    }
}

TEST_F(AddressFields, EveryChangeClearsTheStatusLine) {
    Start();
    // The clear that follows leaves colour 255, not the 0 given here.
    Form().ShowState("Firmware upgrade successful", 0);
    // Start fills the fields with the default address, so "5" differs from the text in Edit3 and
    // counts as a change.
    Form().Edit3.SetText("5");
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(StatusColor(), 255);

    Form().ShowError("earlier");
    Form().Edit3.SetText("5");  // the same text is no change
    EXPECT_EQ(StatusText(), "Error: earlier");
}

TEST_F(AddressFields, ThreeDigitsMoveTheFocusOnWhileTheWindowIsActive) {
    Start();
    ShowActive();
    for (int i = 1; i <= 4; ++i)
        FieldOf(Form(), i).SetText("");
    // Pump lets the focus really arrive before keys are sent to the field.
    Form().Edit1.SetFocus();
    Pump();
    Type(Form().Edit1, "192");
    EXPECT_TRUE(Form().Edit2.Focused());
    Type(Form().Edit2, "168");
    EXPECT_TRUE(Form().Edit3.Focused());
    // The move waits for the third digit, whether the three arrive in one call or across two: "1"
    // then "00" moves on.
    Type(Form().Edit3, "1");
    EXPECT_TRUE(Form().Edit3.Focused());
    Type(Form().Edit3, "00");
    EXPECT_TRUE(Form().Edit4.Focused());
    Type(Form().Edit4, "250");
    EXPECT_TRUE(Form().Edit4.Focused());
    EXPECT_EQ(Fields(), (std::vector<std::string>{"192", "168", "100", "250"}));

    // A corrected entry does not move on.
    Form().Edit1.SetFocus();
    Form().Edit1.SetText("");
    // "300" is corrected to "223". It is still three digits, yet the focus stays in field 1.
    Type(Form().Edit1, "300");
    EXPECT_EQ(Form().Edit1.Text(), "223");
    EXPECT_TRUE(Form().Edit1.Focused());
}

TEST_F(AddressFields, NoFocusMoveWhileInactiveOrWhenTheNextFieldIsDisabled) {
    Start();
    ShowActive();
    Form().Edit1.SetFocus();
    Form().Edit1.SetText("");
    // With the next field disabled, the focus stays put, and boxes_ stays empty, so no box reports
    // a failure either.
    Form().Edit2.SetEnabled(false);
    Type(Form().Edit1, "192");
    EXPECT_TRUE(Form().Edit1.Focused());
    EXPECT_TRUE(boxes_.empty());
    Form().Edit2.SetEnabled(true);

    // Calling the deactivate handler directly makes the form inactive without another window
    // taking over.
    Form().TntFormDeactivate(nullptr);
    Form().Edit1.SetText("");
    Type(Form().Edit1, "172");
    EXPECT_TRUE(Form().Edit1.Focused());
}

// Keys as a user presses them, each to whichever widget has the focus at that moment: "\t" is
// Tab and "<" is Shift+Tab.
void PressKeys(const std::string& keys) {
    for (const char key : keys) {
        QWidget* focused = QApplication::focusWidget();
        // ASSERT_NE in a void helper only leaves PressKeys; the calling test goes on unless it
        // checks for the failure.
        ASSERT_NE(focused, nullptr) << "no widget has the focus";
        if (key == '\t')
            QTest::keyClick(focused, Qt::Key_Tab);
        else if (key == '<')
            QTest::keyClick(focused, Qt::Key_Backtab, Qt::ShiftModifier);
        else
            QTest::keyClick(focused, key);
    }
}

// Entering a field by Tab leaves the typed digits in place of the stored text. For example,
// "1\t2\t<9\t4" types 1, 2, goes back to field 2 and replaces its "2" with 9, then puts 4 in field
// 3; field 4 keeps its stored 7.
TEST_F(AddressFields, ANewAddressTypedOverTheStoredOneReplacesIt) {
    const struct {
        const char* stored;
        const char* keys;
        std::vector<std::string> fields;
    } cases[] = {
        {"192.168.1.10", "10\t77\t3\t21", {"10", "77", "3", "21"}},
        {"192.168.1.10", "17216\t2547", {"172", "16", "254", "7"}},
        {"10.0.0.1", "192168100200", {"192", "168", "100", "200"}},
        {"172.16.254.7", "1\t2\t<9\t4", {"1", "9", "4", "7"}},
        {"10.20.30.40", "\t\t\t5", {"10", "20", "30", "5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " <- " + c.keys);
        // last_ip in the settings file gives the address the window starts with.
        WriteSettings(std::string("[misc]\r\nlast_ip=") + c.stored + "\r\n");
        Start();
        ShowActive();
        // The window comes up with the focus in the first field.
        ASSERT_TRUE(Form().Edit1.Focused());
        PressKeys(c.keys);
        EXPECT_EQ(Fields(), c.fields);
        EXPECT_EQ(StatusText(), "");
        EXPECT_TRUE(boxes_.empty());
        // Finish takes the window down, so the next case's Start reads its own settings.
        Finish();
    }
}

// A dot ends the number of the field it is typed into, as in the usual IP address control; the
// dot right after three digits, which have moved on already, ends nothing more.
TEST_F(AddressFields, ADotEndsTheNumberOfItsField) {
    const struct {
        const char* keys;
        std::vector<std::string> fields;
        std::string status;
    } cases[] = {
        {"10.0.0.5", {"10", "0", "0", "5"}, ""},
        {"192.168.1.10", {"192", "168", "1", "10"}, ""},
        {"1.2.3.4", {"1", "2", "3", "4"}, ""},
        {"172.16.254.7", {"172", "16", "254", "7"}, ""},
        {"10.200.3", {"10", "200", "3", "10"}, ""},
        {"1.2.255.", {"1", "2", "255", "10"}, ""},
        // A full field that the focus has just come to: its number ends at once.
        {".5", {"192", "5", "1", "10"}, ""},
        // The last field has no next one: there the dot is a non-digit.
        {"1.2.3.4.", {"1", "2", "3", "4"}, "Error: only digits available"},
        // Typed over the selected text of the field, as any key is.
        {"1\t\t\t.", {"1", "168", "1", ""}, "Error: only digits available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Every case starts from the same stored address, so an untouched field always shows its
        // part of 192.168.1.10.
        WriteSettings("[misc]\r\nlast_ip=192.168.1.10\r\n");
        Start();
        ShowActive();
        ASSERT_TRUE(Form().Edit1.Focused());
        PressKeys(c.keys);
        EXPECT_EQ(Fields(), c.fields);
        EXPECT_EQ(StatusText(), c.status);
        Finish();
    }
}

// A dot in an empty field ends no number: the focus stays and the digits-only message is shown.
TEST_F(AddressFields, ADotInAFieldWithoutADigitIsANonDigit) {
    Start();
    ShowActive();
    Form().Edit2.SetText("");
    Form().Edit2.SetFocus();
    PressKeys(".");
    EXPECT_TRUE(Form().Edit2.Focused());
    EXPECT_EQ(Form().Edit2.Text(), "");
    EXPECT_EQ(StatusText(), "Error: only digits available");
}

TEST_F(AddressFields, TheProgramsFocusMoveSelectsTheNextField) {
    Start();
    ShowActive();
    // Moving the focus away first makes the move to Edit3 a fresh focus change made by the
    // program, which selects the field's "1", so "7" replaces it.
    Form().TntListView1.SetFocus();
    Form().Edit3.SetFocus();
    PressKeys("7");
    EXPECT_EQ(Fields(), (std::vector<std::string>{"192", "168", "7", "10"}));
}

TEST_F(AddressFields, AMouseClickPlacesTheCaretWithoutSelecting) {
    Start();
    ShowActive();
    auto& edit = *static_cast<QLineEdit*>(Form().Edit4.Handle());
    // Clicking 4 pixels from the right edge lands after the text, so the caret sits at 2, the end
    // of "10".
    QTest::mouseClick(&edit, Qt::LeftButton, {}, QPoint(edit.width() - 4, edit.height() / 2));
    Pump();
    ASSERT_TRUE(Form().Edit4.Focused());
    EXPECT_FALSE(edit.hasSelectedText());
    EXPECT_EQ(Form().Edit4.SelStart(), 2);
    PressKeys("5");
    EXPECT_EQ(Form().Edit4.Text(), "105");

    // The focus coming back with the window keeps the caret and selects nothing.
    TntForm2->Show();
    QApplication::setActiveWindow(TntForm2->Handle());
    Pump();
    // Activating the second form makes this window inactive, which the focus coming back below
    // depends on.
    ASSERT_EQ(Form().Active, 0);
    TntForm2->Hide();
    ShowActive();
    ASSERT_TRUE(Form().Edit4.Focused());
    EXPECT_FALSE(edit.hasSelectedText());
    // Returning to the window keeps the caret after "105", at 3.
    EXPECT_EQ(Form().Edit4.SelStart(), 3);

    // A click before the text of another field puts the caret there.
    Form().TntListView1.SetFocus();
    // A click 2 pixels from the left puts the caret at 0, so "2" goes before the stored "1".
    QTest::mouseClick(Form().Edit3.Handle(), Qt::LeftButton, {}, QPoint(2, Form().Edit3.Height() / 2));
    Pump();
    EXPECT_FALSE(static_cast<QLineEdit*>(Form().Edit3.Handle())->hasSelectedText());
    EXPECT_EQ(Form().Edit3.SelStart(), 0);
    PressKeys("2");
    EXPECT_EQ(Form().Edit3.Text(), "21");
}

TEST_F(AddressFields, SetFocusRefusesADisabledField) {
    Start();
    ShowActive();
    Form().Edit3.SetEnabled(false);
    // SetFocus on a disabled field throws instead of being ignored.
    EXPECT_THROW(Form().Edit3.SetFocus(), EInvalidOperation);
}

TEST_F(AddressFields, ReadingTheFields) {
    Start();
    EXPECT_EQ(TTntForm1::IpBytesToText(Form().ReadIpFields()), "192.168.1.10");
    Form().Edit1.SetText("010");
    // "010" is read as 10: the leading zero is not kept.
    EXPECT_EQ(TTntForm1::IpBytesToText(Form().ReadIpFields()), "10.168.1.10");
    Form().Edit4.SetText("");
    try {
        Form().ReadIpFields();
        ADD_FAILURE() << "an empty field was read";
    } catch (const EConvertError& e) {
        // An empty field stops the read with a conversion error naming the empty text.
        EXPECT_EQ(e.Message(), "'' is not a valid integer value");
    }
}

}  // namespace
}  // namespace window_test
