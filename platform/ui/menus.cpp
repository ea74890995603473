/*
 * Builds menu bars and menus on Qt widgets. TMainMenu adds top-level menus to its form's menu bar,
 * each wrapped in a TMenuItem whose Impl holds the QAction and, once the entry has entries of its
 * own, its QMenu. Picks of an action, and Click, reach OnClick through DispatchEvent, so what a
 * handler throws goes to the error box. Find compares captions with their "&" marks removed.
 */
#include "platform/ui/menus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "platform/ui/forms.h"
#include "platform/ui/widgets.h"

namespace {

// Drops every '&', so "&File" and "File" compare equal.
std::string WithoutMarks(const std::string& caption) {
    std::string text;
    for (char c : caption)
        if (c != '&')
            text += c;
    return text;
}

// The first entry whose caption matches wins; later ones with the same caption are never found.
TMenuItem* FindIn(const std::vector<std::unique_ptr<TMenuItem>>& items, const std::string& caption) {
    for (const auto& item : items)
        if (WithoutMarks(item->Caption()) == WithoutMarks(caption))
            return item.get();
    return nullptr;
}

}  // namespace

struct TMenuItem::Impl {
    QPointer<QAction> action;
    QPointer<QMenu> menu;  // made when the entry gets entries of its own
    // The submenu is parented to the action's parent widget, and setMenu makes the action open it.
    QMenu* OwnMenu() {
        if (!menu) {
            menu = new QMenu(qobject_cast<QWidget*>(action->parent()));
            menu->setPalette(MenuPalette());
            action->setMenu(menu.data());
        }
        return menu.data();
    }
};

TMenuItem::TMenuItem(std::string caption, std::unique_ptr<Impl> impl)
    : caption_(std::move(caption)), impl_(std::move(impl)) {
    // The action is the connection's context, so the connection ends when Qt deletes the action.
    QObject::connect(impl_->action.data(), &QAction::triggered, impl_->action.data(), [this] {
        if (OnClick)
            DispatchEvent([this] { OnClick(this); });
    });
}

TMenuItem::~TMenuItem() = default;

TMenuItem& TMenuItem::Add(const std::string& caption) {
    auto impl = std::make_unique<Impl>();
    impl->action = impl_->OwnMenu()->addAction(ToQString(caption));
    // The constructor is private, so std::make_unique cannot reach it.
    items_.push_back(std::unique_ptr<TMenuItem>(new TMenuItem(caption, std::move(impl))));
    return *items_.back();
}

// The QPointer turns null once Qt has deleted the action, and Click then does nothing.
void TMenuItem::Click() {
    if (impl_->action)
        impl_->action->trigger();
}

TMenuItem* TMenuItem::Find(const std::string& caption) const { return FindIn(items_, caption); }

TMainMenu::TMainMenu(TForm& form) : form_(form) {}

TMainMenu::~TMainMenu() = default;

TMenuItem& TMainMenu::Add(const std::string& caption) {
    QMenuBar* bar = form_.MenuBar();
    QMenu* menu = bar->addMenu(ToQString(caption));
    // A menu is a window of its own: it takes no colours from the bar.
    menu->setPalette(MenuPalette());
    auto impl = std::make_unique<TMenuItem::Impl>();
    // The menu's own action stands for it in the bar, so Add and Click on this entry work as on
    // any other.
    impl->action = menu->menuAction();
    impl->menu = menu;
    items_.push_back(std::unique_ptr<TMenuItem>(new TMenuItem(caption, std::move(impl))));
    return *items_.back();
}

TMenuItem* TMainMenu::Find(const std::string& caption) const { return FindIn(items_, caption); }
