#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/classlib/sysutils.h"
#include "platform/ui/graphics.h"

class QWidget;

// The class library's failure of an operation the control cannot do now.
class EInvalidOperation final : public Exception {
public:
    using Exception::Exception;
};

// Anything that can send an event.
class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// The font of a control: the default sans face at 8 points unless changed.
struct TFont {
    TColor Color = clBlack;
    int PointSize = 8;
    bool Bold = false;
};

class TWinControl;

// A control on a form. It owns its widget; the widget of a parent outlives its children
// because a parent control is declared before the controls it holds.
class TControl : public TObject {
public:
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;
    ~TControl() override;

    void SetBounds(int left, int top, int width, int height);
    int Left() const;
    void SetLeft(int left);
    int Top() const;
    void SetTop(int top);
    int Width() const;
    void SetWidth(int width);
    int Height() const;

    bool Enabled() const;
    void SetEnabled(bool enabled);
    bool Visible() const;
    void SetVisible(bool visible);

    const TFont& Font() const { return font_; }
    void SetFont(const TFont& font);
    void SetFontColor(TColor color);
    TColor Color() const { return color_; }
    void SetColor(TColor color);

    // Paints the control now, without returning to the message loop.
    void Repaint();

    TWinControl* Parent() const { return parent_; }
    // The widget behind the control, for tests that click and type.
    QWidget* Handle() const;
    // The widget that holds the controls placed inside this one.
    QWidget* ClientHandle() const;

protected:
    // Takes ownership of the widget, which is already a child of the parent's client widget.
    TControl(TWinControl* parent, QWidget* widget);
    void SetClientHandle(QWidget* client);
    void ApplyFont();
    void ApplyColor();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    TWinControl* parent_;
    TFont font_;
    TColor color_ = clBtnFace;
    bool colorSet_ = false;
};

// A control that can hold other controls and take the focus.
class TWinControl : public TControl {
public:
    // Moves the keyboard focus here; raises EInvalidOperation when the control is disabled
    // or not shown.
    void SetFocus();
    bool Focused() const;
    bool CanFocus() const;
    // A control that is no tab stop takes the focus neither from the Tab key nor from a click,
    // and so no key either; the program may still move the focus to it.
    void SetTabStop(bool tabStop);
    bool TabStop() const;
    // Enables or disables every control directly inside this one.
    void SetChildrenEnabled(bool enabled);

protected:
    using TControl::TControl;
};
