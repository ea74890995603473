#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

class TLabel final : public TControl {
public:
    explicit TLabel(TWinControl& parent);

    std::string Caption() const { return caption_; }
    void SetCaption(const std::string& caption);
    // An auto-sized label takes the width of its text.
    void SetAutoSize(bool autoSize);
    bool AutoSize() const { return autoSize_; }
    void SetTransparent(bool transparent);
    void SetCentered(bool centered);

private:
    std::string caption_;
    bool autoSize_ = true;
};

// Space and Enter press a focused button.
class TButton final : public TWinControl {
public:
    explicit TButton(TWinControl& parent);

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    // Runs OnClick as a press of the button would, when it is enabled.
    void Click();

    TNotifyEvent OnClick;
};

// A key that types a character; a handler that sets it to 0 keeps it out of the control.
using TKeyPressEvent = std::function<void(TObject* sender, char& key)>;

class TEdit final : public TWinControl {
public:
    explicit TEdit(TWinControl& parent);

    std::string Text() const;
    // OnChange runs only when the text differs from the one shown.
    void SetText(const std::string& text);
    // True while SetText runs: the change being reported is the program's, not the user's.
    bool ChangedByProgram() const { return settingText_ > 0; }
    int MaxLength() const;
    void SetMaxLength(int length);
    int SelStart() const;
    void SetSelStart(int position);

    int Tag = 0;
    TNotifyEvent OnChange;
    // Runs for a printable ASCII character typed into the control, before it is inserted.
    TKeyPressEvent OnKeyPress;

private:
    void TextChanged();
    std::string last_;
    int settingText_ = 0;
};

class TPanel : public TWinControl {
public:
    explicit TPanel(TWinControl& parent);
    // A panel inside a panel; panels are never copied.
    explicit TPanel(TPanel& parent) : TPanel(static_cast<TWinControl&>(parent)) {}

    std::string Caption() const { return caption_; }
    void SetCaption(const std::string& caption);
    // Fills the parent's client area.
    void SetAlignClient();
    // A caption too wide for the panel goes on over more lines.
    void SetWordWrap(bool wrap);

protected:
    TPanel(TWinControl* parent, QWidget* widget);

private:
    std::string caption_;
};

class TGroupBox final : public TWinControl {
public:
    explicit TGroupBox(TWinControl& parent);

    std::string Caption() const;
    void SetCaption(const std::string& caption);

    // The focus came to a control inside the group from one outside it.
    TNotifyEvent OnEnter;
};

class TMemo final : public TWinControl {
public:
    explicit TMemo(TWinControl& parent);

    void SetReadOnly(bool readOnly);
    void Clear();
    void Add(const std::string& line);
    std::vector<std::string> Lines() const;
};

class TComboBox final : public TWinControl {
public:
    explicit TComboBox(TWinControl& parent);

    void AddItem(const std::string& item);
    int ItemIndex() const;
    void SetItemIndex(int index);
    std::string Text() const;
};
