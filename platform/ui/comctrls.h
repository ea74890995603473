#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

class TListView;

// One row of a list view: its caption (first column) and the texts of the further columns.
class TListItem final {
public:
    std::string Caption() const;
    void SetCaption(const std::string& caption);
    // The texts of columns 2 onwards.
    std::vector<std::string> SubItems() const;
    void AddSubItem(const std::string& text);
    void SetSubItem(size_t index, const std::string& text);

    bool Checked() const;
    void SetChecked(bool checked);
    // Selecting or deselecting runs the list's OnSelectItem when the state changes.
    bool Selected() const;
    void SetSelected(bool selected);
    int Index() const;

private:
    friend class TListView;
    TListItem(TListView& owner, void* row) : owner_(owner), row_(row) {}

    TListView& owner_;
    void* row_;  // the widget's row, owned by the widget
};

// A report view with check boxes and several selectable rows, read-only.
class TListView final : public TWinControl {
public:
    using TSelectItemEvent = std::function<void(TObject* sender, TListItem* item, bool selected)>;

    explicit TListView(TWinControl& parent);
    ~TListView() override;

    // Adds a column; width 0 takes the default width.
    void AddColumn(const std::string& caption, int width = 0);
    int ColumnWidth(int column) const;
    void SetColumnWidth(int column, int width);
    // The width a column needs to show text whole in the list's font, with the check box of the
    // first column and the margins of a cell.
    int ColumnWidthFor(int column, const std::string& text) const;
    TListItem* Add();
    void Clear();
    int Count() const;
    TListItem* Item(int index) const;

    // A click on a row or on the empty part of the list.
    TNotifyEvent OnClick;
    TSelectItemEvent OnSelectItem;

private:
    friend class TListItem;
    class ClickFilter;
    void Clicked();
    TListItem* ItemOf(void* row) const;
    void SelectionChanged(const std::vector<void*>& selected, const std::vector<void*>& deselected);

    std::vector<std::unique_ptr<TListItem>> items_;
};

// A bar from Min to Max; the position always stays within them.
class TProgressBar final : public TWinControl {
public:
    explicit TProgressBar(TWinControl& parent);

    int Position() const;
    void SetPosition(int position);
    void SetRange(int min, int max);
    int Min() const { return min_; }
    int Max() const { return max_; }

private:
    int min_ = 0;
    int max_ = 100;
};
