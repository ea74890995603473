#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

class TForm;

// An entry of a menu bar or of a menu; an entry with entries of its own opens a menu.
class TMenuItem final : public TObject {
public:
    TMenuItem(const TMenuItem&) = delete;
    TMenuItem& operator=(const TMenuItem&) = delete;
    ~TMenuItem() override;

    TMenuItem& Add(const std::string& caption);
    std::string Caption() const { return caption_; }
    // Runs OnClick as a pick of the entry would.
    void Click();
    // The entry by its caption, "&" marks left out; null when there is none.
    TMenuItem* Find(const std::string& caption) const;

    TNotifyEvent OnClick;

private:
    friend class TMainMenu;
    struct Impl;
    TMenuItem(std::string caption, std::unique_ptr<Impl> impl);

    std::string caption_;
    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<TMenuItem>> items_;
};

class TMainMenu final {
public:
    explicit TMainMenu(TForm& form);
    ~TMainMenu();
    TMainMenu(const TMainMenu&) = delete;
    TMainMenu& operator=(const TMainMenu&) = delete;

    TMenuItem& Add(const std::string& caption);
    TMenuItem* Find(const std::string& caption) const;

private:
    TForm& form_;
    std::vector<std::unique_ptr<TMenuItem>> items_;
};
