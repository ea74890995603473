#include "platform/ui/controls.h"

#include <QApplication>
#include <QPalette>
#include <QPointer>

#include "platform/ui/widgets.h"

QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQString(const QString& text) {
    return text.toUtf8().toStdString();
}

QColor ToQColor(TColor color) {
    const Rgb rgb = ColorToRgb(color);
    return QColor(rgb.red, rgb.green, rgb.blue);
}

QWidget* ParentWidget(TWinControl* parent) {
    return parent ? parent->ClientHandle() : nullptr;
}

QWidget* ParentWidget(TWinControl& parent) {
    return parent.ClientHandle();
}

struct TControl::Impl {
    QPointer<QWidget> widget;
    QPointer<QWidget> client;
};

TControl::TControl(TWinControl* parent, QWidget* widget) : impl_(std::make_unique<Impl>()), parent_(parent) {
    impl_->widget = widget;
    impl_->client = widget;
    ApplyFont();
}

TControl::~TControl() {
    // A parent destroyed first has taken the widget with it already.
    delete impl_->widget.data();
}

QWidget* TControl::Handle() const {
    return impl_->widget.data();
}

QWidget* TControl::ClientHandle() const {
    return impl_->client.data();
}

void TControl::SetClientHandle(QWidget* client) {
    impl_->client = client;
}

void TControl::SetBounds(int left, int top, int width, int height) {
    Handle()->setGeometry(left, top, width, height);
}

int TControl::Left() const {
    return Handle()->x();
}

void TControl::SetLeft(int left) {
    Handle()->move(left, Handle()->y());
}

int TControl::Top() const {
    return Handle()->y();
}

void TControl::SetTop(int top) {
    Handle()->move(Handle()->x(), top);
}

int TControl::Width() const {
    return Handle()->width();
}

void TControl::SetWidth(int width) {
    Handle()->resize(width, Handle()->height());
}

int TControl::Height() const {
    return Handle()->height();
}

bool TControl::Enabled() const {
    QWidget* widget = Handle();
    return widget->isWindow() ? widget->isEnabled() : widget->isEnabledTo(widget->parentWidget());
}

void TControl::SetEnabled(bool enabled) {
    Handle()->setEnabled(enabled);
}

bool TControl::Visible() const {
    return !Handle()->isHidden();
}

void TControl::SetVisible(bool visible) {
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

void TControl::Repaint() {
    Handle()->repaint();
}

void TControl::ApplyFont() {
    QWidget* widget = Handle();
    QFont font = QApplication::font();
    font.setPointSize(font_.PointSize);
    font.setBold(font_.Bold);
    widget->setFont(font);
    QPalette palette = widget->palette();
    const QColor color = ToQColor(font_.Color);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
    }
    widget->setPalette(palette);
}

void TControl::ApplyColor() {
    if (!colorSet_)
        return;
    QWidget* widget = Handle();
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, ToQColor(color_));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

bool TWinControl::CanFocus() const {
    QWidget* widget = Handle();
    return widget->isEnabled() && widget->isVisible();
}

void TWinControl::SetFocus() {
    if (!CanFocus())
        throw EInvalidOperation("Cannot focus a disabled or invisible window");
    Handle()->setFocus(Qt::OtherFocusReason);
}

bool TWinControl::Focused() const {
    return Handle()->hasFocus();
}

void TWinControl::SetChildrenEnabled(bool enabled) {
    for (QWidget* child : ClientHandle()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setEnabled(enabled);
}
