/*
 * Converts between the program's strings and colours and Qt's, builds a menu palette whose text
 * stays readable, and implements TControl and TWinControl on top of a Qt widget held through
 * guarded pointers. Each control keeps its widget and a client widget, which are the same until
 * SetClientHandle replaces the client. Font and colour are stored in the control and pushed into
 * the widget's palette by ApplyFont and ApplyColor. While a ProgramFocusMoves object lives,
 * ProgramMovesFocus reports true; enabling, showing and child-enabling run inside one.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QPalette>
#include <QPointer>

#include "platform/ui/widgets.h"

QString ToQString(const std::string& text) {
    // The explicit size makes exactly the string's bytes convert, embedded zero bytes included.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQString(const QString& text) { return text.toUtf8().toStdString(); }

QColor ToQColor(TColor color) {
    const Rgb rgb = ColorToRgb(color);
    return QColor(rgb.red, rgb.green, rgb.blue);
}

namespace {

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double Luminance(const QColor& colour) {
    const auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    // The larger luminance goes on top, so the ratio is never below 1; white on black gives 1.05 /
    // 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A text and background pair at or above this ratio is left as the system gives it.
constexpr double kReadable = 4.5;

// A counter rather than a flag, so nested ProgramFocusMoves scopes keep it positive until the
// outermost one ends.
int programFocusMoves = 0;

}  // namespace

bool ProgramMovesFocus() { return programFocusMoves > 0; }

ProgramFocusMoves::ProgramFocusMoves() { ++programFocusMoves; }

ProgramFocusMoves::~ProgramFocusMoves() { --programFocusMoves; }

QPalette MenuPalette() {
    const QPalette system = QApplication::palette();
    QPalette palette;
    // Every role of every group is set explicitly, so each counts as set when the palette is
    // applied to a widget.
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        const auto g = static_cast<QPalette::ColorGroup>(group);
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto r = static_cast<QPalette::ColorRole>(role);
            palette.setBrush(g, r, system.brush(g, r));
        }
    }
    // A text too faint on its background becomes black or white, whichever reads better; one
    // of them always reaches the ratio.
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
        {QPalette::WindowText, QPalette::Window}, {QPalette::ButtonText, QPalette::Window},
        {QPalette::ButtonText, QPalette::Button}, {QPalette::Text, QPalette::Window},
        {QPalette::Text, QPalette::Base},         {QPalette::HighlightedText, QPalette::Highlight},
    };
    // The Disabled group keeps the system's colours.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        for (const auto& [text, back] : pairs) {
            const QColor background = palette.color(group, back);
            if (Contrast(palette.color(group, text), background) >= kReadable)
                continue;
            const QColor black(Qt::black);
            const QColor white(Qt::white);
            // On a tie black is chosen.
            palette.setColor(group, text, Contrast(black, background) >= Contrast(white, background) ? black : white);
        }
    }
    return palette;
}

// A null parent gives a null parent widget, so the widget becomes a top-level window.
QWidget* ParentWidget(TWinControl* parent) { return parent ? parent->ClientHandle() : nullptr; }

QWidget* ParentWidget(TWinControl& parent) { return parent.ClientHandle(); }

struct TControl::Impl {
    QPointer<QWidget> widget;
    QPointer<QWidget> client;
};

// ApplyFont runs here so each widget gets the control's default font and text colour as soon as it
// exists.
TControl::TControl(TWinControl* parent, QWidget* widget) : impl_(std::make_unique<Impl>()), parent_(parent) {
    impl_->widget = widget;
    impl_->client = widget;
    ApplyFont();
}

TControl::~TControl() {
    // A parent destroyed first has taken the widget with it already.
    delete impl_->widget.data();
}

QWidget* TControl::Handle() const { return impl_->widget.data(); }

QWidget* TControl::ClientHandle() const { return impl_->client.data(); }

void TControl::SetClientHandle(QWidget* client) { impl_->client = client; }

void TControl::SetBounds(int left, int top, int width, int height) { Handle()->setGeometry(left, top, width, height); }

int TControl::Left() const { return Handle()->x(); }

void TControl::SetLeft(int left) { Handle()->move(left, Handle()->y()); }

int TControl::Top() const { return Handle()->y(); }

void TControl::SetTop(int top) { Handle()->move(Handle()->x(), top); }

int TControl::Width() const { return Handle()->width(); }

void TControl::SetWidth(int width) { Handle()->resize(width, Handle()->height()); }

int TControl::Height() const { return Handle()->height(); }

bool TControl::Enabled() const {
    QWidget* widget = Handle();
    // For a child, isEnabledTo its own parent reflects only the control's own setting, not a
    // disabled container further up.
    return widget->isWindow() ? widget->isEnabled() : widget->isEnabledTo(widget->parentWidget());
}

void TControl::SetEnabled(bool enabled) {
    // Disabling a focused widget makes the toolkit move the focus; the scope marks that move as
    // the program's.
    const ProgramFocusMoves program;
    Handle()->setEnabled(enabled);
}

// isHidden is true only for an explicit hide, so a control inside a hidden parent still counts as
// visible.
bool TControl::Visible() const { return !Handle()->isHidden(); }

void TControl::SetVisible(bool visible) {
    const ProgramFocusMoves program;
    Handle()->setVisible(visible);
}

void TControl::SetFont(const TFont& font) {
    font_ = font;
    ApplyFont();
}

void TControl::SetFontColor(TColor color) {
    font_.Color = color;
    ApplyFont();
}

void TControl::SetColor(TColor color) {
    color_ = color;
    colorSet_ = true;
    ApplyColor();
}

void TControl::Repaint() { Handle()->repaint(); }

void TControl::ApplyFont() {
    QWidget* widget = Handle();
    // Starts from the application font, so the face comes from there; only size and boldness come
    // from font_.
    QFont font = QApplication::font();
    font.setPointSize(font_.PointSize);
    font.setBold(font_.Bold);
    widget->setFont(font);
    QPalette palette = widget->palette();
    const QColor color = ToQColor(font_.Color);
    // The Disabled group is left alone and keeps its greyed text.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
    }
    widget->setPalette(palette);
}

void TControl::ApplyColor() {
    // Until SetColor is called, the background stays as the style paints it.
    if (!colorSet_)
        return;
    QWidget* widget = Handle();
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, ToQColor(color_));
    widget->setPalette(palette);
    // Without auto-fill, a child widget would not paint the Window colour behind itself.
    widget->setAutoFillBackground(true);
}

bool TWinControl::CanFocus() const {
    QWidget* widget = Handle();
    // isVisible requires every ancestor to be shown too, unlike Visible.
    return widget->isEnabled() && widget->isVisible();
}

void TWinControl::SetFocus() {
    if (!CanFocus())
        throw EInvalidOperation("Cannot focus a disabled or invisible window");
    Handle()->setFocus(Qt::OtherFocusReason);
}

// StrongFocus accepts the focus from both Tab and a click.
void TWinControl::SetTabStop(bool tabStop) { Handle()->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::NoFocus); }

bool TWinControl::TabStop() const { return Handle()->focusPolicy() != Qt::NoFocus; }

bool TWinControl::Focused() const { return Handle()->hasFocus(); }

void TWinControl::SetChildrenEnabled(bool enabled) {
    const ProgramFocusMoves program;
    // Deeper controls follow their parent's disabled state through the toolkit while their own
    // flag stays unchanged.
    for (QWidget* child : ClientHandle()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setEnabled(enabled);
}
