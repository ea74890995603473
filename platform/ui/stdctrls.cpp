/*
 * Wraps Qt widgets as labels, buttons, edits, panels, group boxes, memos and combo boxes. Each
 * control makes its widget under its parent's widget and reaches it again through As, a cast of
 * Handle(). User events reach the handlers through DispatchEvent, so what a handler throws goes to
 * the error box. Two widget subclasses change Qt's keyboard behaviour, and FocusInReasons records
 * why the last focus change happened so that TGroupBox can tell the user's moves from others.
 */
#include "platform/ui/stdctrls.h"

#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QVBoxLayout>

#include "platform/ui/forms.h"
#include "platform/ui/widgets.h"

namespace {

// Unchecked cast: W must be the class, or a base of the class, that the constructor gave the
// control as its widget.
template <typename W>
W& As(const TControl& control) {
    return *static_cast<W*>(control.Handle());
}

// An edit that selects its whole text when the focus comes to it from the keyboard or the
// program, so that typing replaces the text; a mouse click only places the caret. The focus
// coming back with its window or from a popup keeps the selection it left with.
class EditWidget final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

    // Asked for every printable character typed; false keeps it out.
    std::function<bool(char)> acceptKey;

protected:
    // Only single printable ASCII characters, 0x20 to 0x7E, are offered to acceptKey; Enter,
    // Backspace, arrows and other text go straight to QLineEdit. A refused key is accepted so that
    // it goes no further.
    void keyPressEvent(QKeyEvent* event) override {
        const QString text = event->text();
        if (acceptKey && text.size() == 1 && text[0].unicode() >= 0x20 && text[0].unicode() < 0x7F &&
            !acceptKey(static_cast<char>(text[0].unicode()))) {
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
    // returning_ is cleared on each focus-in, so the kept selection holds only for the first entry
    // after the window or a popup took the focus away.
    void focusInEvent(QFocusEvent* event) override {
        QLineEdit::focusInEvent(event);
        const Qt::FocusReason reason = event->reason();
        // Example: leaving for a popup and coming back keeps the selection; a Tab into the edit
        // selects all; a click leaves the caret where it lands.
        const bool returning = returning_ && (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason);
        returning_ = false;
        if (reason != Qt::MouseFocusReason && !returning)
            selectAll();
    }
    void focusOutEvent(QFocusEvent* event) override {
        const Qt::FocusReason reason = event->reason();
        // Set before the base handler runs; any other way out makes the next entry select the
        // whole text.
        returning_ = reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
        QLineEdit::focusOutEvent(event);
    }

private:
    bool returning_ = false;
};

// The reason of the last focus change: Qt tells it to the widget that gets the focus, just before
// it reports the change to the application.
class FocusInReasons final : public QObject {
public:
    // The static QPointer turns null when the old filter dies with its application, and a filter
    // under another application is replaced, so each application object gets one of its own.
    static const FocusInReasons& Of(QApplication& app) {
        // One per application object; it goes with it.
        static QPointer<FocusInReasons> reasons;
        if (!reasons || reasons->parent() != &app)
            reasons = new FocusInReasons(app);
        return *reasons;
    }
    Qt::FocusReason Last() const { return last_; }

protected:
    // Returns false so that every event still reaches its target; only focus-in events on widgets
    // change last_.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn && watched->isWidgetType())
            last_ = static_cast<QFocusEvent*>(event)->reason();
        return false;
    }

private:
    // Parented to the application so that it is deleted with it; a filter on the application sees
    // the events of every object.
    explicit FocusInReasons(QApplication& app) : QObject(&app) { app.installEventFilter(this); }
    Qt::FocusReason last_ = Qt::OtherFocusReason;
};

// Tab, Shift+Tab, a click and a shortcut count as the user's own moves; window activation, popups
// and other reasons do not.
bool IsUsersMove(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::MouseFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

// Enter presses the focused button as Space does; Qt leaves Enter to dialogs' default buttons.
class ButtonWidget final : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        // The keypad flag is masked so that keypad Enter counts as Return; Enter with Shift or
        // Ctrl still goes to QPushButton.
        const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
            event->accept();
            // click() emits clicked, which the TButton constructor forwards to OnClick.
            click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

}  // namespace

TLabel::TLabel(TWinControl& parent) : TControl(&parent, new QLabel(ParentWidget(parent))) {
    // Plain text, so a caption that looks like markup is shown as typed.
    As<QLabel>(*this).setTextFormat(Qt::PlainText);
}

void TLabel::SetCaption(const std::string& caption) {
    caption_ = caption;
    auto& label = As<QLabel>(*this);
    label.setText(ToQString(caption));
    // With AutoSize the label is fitted to its new text; without it the size stays.
    if (autoSize_)
        label.resize(label.sizeHint());
}

void TLabel::SetAutoSize(bool autoSize) {
    autoSize_ = autoSize;
    if (autoSize_) {
        auto& label = As<QLabel>(*this);
        label.resize(label.sizeHint());
    }
}

void TLabel::SetTransparent(bool transparent) { As<QLabel>(*this).setAutoFillBackground(!transparent); }

void TLabel::SetCentered(bool centered) {
    // A centred caption sits at the bottom centre of the label; otherwise it is left-aligned and
    // vertically centred.
    As<QLabel>(*this).setAlignment(centered ? Qt::AlignHCenter | Qt::AlignBottom : Qt::AlignLeft | Qt::AlignVCenter);
}

TButton::TButton(TWinControl& parent) : TWinControl(&parent, new ButtonWidget(ParentWidget(parent))) {
    QObject::connect(&As<QPushButton>(*this), &QPushButton::clicked, [this] {
        if (OnClick)
            DispatchEvent([this] { OnClick(this); });
    });
}

std::string TButton::Caption() const { return FromQString(As<QPushButton>(*this).text()); }

void TButton::SetCaption(const std::string& caption) { As<QPushButton>(*this).setText(ToQString(caption)); }

// Unlike a user's click, this skips the widget and calls OnClick directly, and a disabled button
// runs nothing.
void TButton::Click() {
    if (Enabled() && OnClick)
        DispatchEvent([this] { OnClick(this); });
}

TEdit::TEdit(TWinControl& parent) : TWinControl(&parent, new EditWidget(ParentWidget(parent))) {
    QObject::connect(&As<QLineEdit>(*this), &QLineEdit::textChanged, [this] { TextChanged(); });
    // The handler runs before acceptKey returns, so key can be taken by reference; a handler that
    // sets it to 0 keeps the character out, and any other value lets the typed key go on to the
    // edit.
    As<EditWidget>(*this).acceptKey = [this](char typed) {
        if (!OnKeyPress)
            return true;
        char key = typed;
        DispatchEvent([this, &key] { OnKeyPress(this, key); });
        return key != 0;
    };
}

std::string TEdit::Text() const { return FromQString(As<QLineEdit>(*this).text()); }

void TEdit::SetText(const std::string& text) {
    // The same text again changes nothing, so no textChanged reaches TextChanged.
    if (text == Text())
        return;
    ++settingText_;
    As<QLineEdit>(*this).setText(ToQString(text));
    --settingText_;
}

// last_ holds the text that OnChange last saw, so a textChanged signal that leaves Text() as it
// was runs no handler.
void TEdit::TextChanged() {
    std::string now = Text();
    if (now == last_)
        return;
    last_ = std::move(now);
    if (OnChange)
        DispatchEvent([this] { OnChange(this); });
}

int TEdit::MaxLength() const { return As<QLineEdit>(*this).maxLength(); }

void TEdit::SetMaxLength(int length) { As<QLineEdit>(*this).setMaxLength(length); }

int TEdit::SelStart() const { return As<QLineEdit>(*this).cursorPosition(); }

void TEdit::SetSelStart(int position) { As<QLineEdit>(*this).setCursorPosition(position); }

// A panel is a QLabel showing a centred caption; the second constructor takes any widget
// As<QLabel> can be used on.
TPanel::TPanel(TWinControl& parent) : TPanel(&parent, new QLabel(ParentWidget(parent))) {}

TPanel::TPanel(TWinControl* parent, QWidget* widget) : TWinControl(parent, widget) {
    auto& label = As<QLabel>(*this);
    label.setTextFormat(Qt::PlainText);
    label.setAlignment(Qt::AlignCenter);
    label.setFrameShape(QFrame::NoFrame);
}

void TPanel::SetCaption(const std::string& caption) {
    caption_ = caption;
    As<QLabel>(*this).setText(ToQString(caption));
}

void TPanel::SetWordWrap(bool wrap) { As<QLabel>(*this).setWordWrap(wrap); }

// Fills the parent's area by giving the parent a vertical layout with no margins and this panel
// alone in it; a panel with no parent widget is left as it is.
void TPanel::SetAlignClient() {
    QWidget* parent = Handle()->parentWidget();
    if (!parent)
        return;
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Handle());
}

TGroupBox::TGroupBox(TWinControl& parent) : TWinControl(&parent, new QGroupBox(ParentWidget(parent))) {
    QWidget* group = Handle();
    const FocusInReasons& reasons = FocusInReasons::Of(*qApp);
    // The group widget is the connection's context, so the connection ends with it; reasons lives
    // as long as the application.
    QObject::connect(qApp, &QApplication::focusChanged, group, [this, group, &reasons](QWidget* old, QWidget* now) {
        // A window getting the focus back (old is none) is not an entry into the group.
        if (!old || !now || !group->isAncestorOf(now) || group->isAncestorOf(old))
            return;
        // Only the user's own move counts: a disabled or hidden control handing the focus on along
        // the Tab chain, a dialog or menu closing, or the program's SetFocus is no entry.
        if (ProgramMovesFocus() || !IsUsersMove(reasons.Last()))
            return;
        // Example: tabbing from an edit outside to a button inside runs OnEnter once; tabbing
        // between two controls inside runs nothing.
        if (OnEnter)
            DispatchEvent([this] { OnEnter(this); });
    });
}

std::string TGroupBox::Caption() const { return FromQString(As<QGroupBox>(*this).title()); }

void TGroupBox::SetCaption(const std::string& caption) { As<QGroupBox>(*this).setTitle(ToQString(caption)); }

TMemo::TMemo(TWinControl& parent) : TWinControl(&parent, new QPlainTextEdit(ParentWidget(parent))) {}

void TMemo::SetReadOnly(bool readOnly) { As<QPlainTextEdit>(*this).setReadOnly(readOnly); }

void TMemo::Clear() { As<QPlainTextEdit>(*this).clear(); }

void TMemo::Add(const std::string& line) { As<QPlainTextEdit>(*this).appendPlainText(ToQString(line)); }

// An empty document gives no lines rather than one empty line, since a QTextDocument always has at
// least one block.
std::vector<std::string> TMemo::Lines() const {
    std::vector<std::string> lines;
    const QTextDocument* document = As<QPlainTextEdit>(*this).document();
    if (document->isEmpty())
        return lines;
    // Each block is one paragraph, which is one line as Add appended it.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines.push_back(FromQString(block.text()));
    return lines;
}

TComboBox::TComboBox(TWinControl& parent) : TWinControl(&parent, new QComboBox(ParentWidget(parent))) {}

void TComboBox::AddItem(const std::string& item) { As<QComboBox>(*this).addItem(ToQString(item)); }

// Qt gives -1 when no item is current.
int TComboBox::ItemIndex() const { return As<QComboBox>(*this).currentIndex(); }

void TComboBox::SetItemIndex(int index) { As<QComboBox>(*this).setCurrentIndex(index); }

std::string TComboBox::Text() const { return FromQString(As<QComboBox>(*this).currentText()); }
