/*
 * Backs a list view, its rows and a progress bar with Qt widgets. TListView keeps a QTreeWidget as
 * a flat list. Each TListItem wraps one top-level QTreeWidgetItem through an untyped row pointer,
 * and items_ owns these wrappers in the order they were added. Column 0 holds the caption and
 * check box, and later columns hold the sub-items. Qt's selection-change and click signals, plus
 * clicks on empty space caught by a viewport event filter, reach OnSelectItem and OnClick through
 * DispatchEvent. TProgressBar keeps its own range and clamps each position into it.
 */
#include "platform/ui/comctrls.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <QTreeWidget>

#include "platform/ui/forms.h"
#include "platform/ui/widgets.h"

namespace {

// The cast holds only for controls whose handle is the QTreeWidget that TListView's constructor
// made.
QTreeWidget& Tree(const TControl& control) { return *static_cast<QTreeWidget*>(control.Handle()); }

QTreeWidgetItem& Row(void* row) { return *static_cast<QTreeWidgetItem*>(row); }

// Selection indexes are per cell, so a row with three columns appears three times. `seen` keeps
// one entry for each row, and sorting by position hands rows to handlers from top to bottom.
std::vector<void*> RowsOf(const QTreeWidget& tree, const QItemSelection& selection) {
    std::vector<void*> rows;
    std::set<void*> seen;
    for (const QModelIndex& index : selection.indexes()) {
        void* row = tree.topLevelItem(index.row());
        if (row && seen.insert(row).second)
            rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [&tree](void* a, void* b) {
        return tree.indexOfTopLevelItem(&Row(a)) < tree.indexOfTopLevelItem(&Row(b));
    });
    return rows;
}

}  // namespace

std::string TListItem::Caption() const { return FromQString(Row(row_).text(0)); }

void TListItem::SetCaption(const std::string& caption) { Row(row_).setText(0, ToQString(caption)); }

// Columns from 1 up to the row's own column count; a row with only a caption gives none.
std::vector<std::string> TListItem::SubItems() const {
    std::vector<std::string> texts;
    const QTreeWidgetItem& row = Row(row_);
    for (int column = 1; column < row.columnCount(); ++column)
        texts.push_back(FromQString(row.text(column)));
    return texts;
}

void TListItem::AddSubItem(const std::string& text) {
    QTreeWidgetItem& row = Row(row_);
    // Writes one column past the row's last, but never into column 0. A row holding its caption
    // (count 1) gets column 1; a row with count 3 gets column 3.
    row.setText(std::max(row.columnCount(), 1), ToQString(text));
}

void TListItem::SetSubItem(size_t index, const std::string& text) {
    // Sub-item 0 is column 1, since column 0 is the caption.
    Row(row_).setText(static_cast<int>(index) + 1, ToQString(text));
}

bool TListItem::Checked() const { return Row(row_).checkState(0) == Qt::Checked; }

void TListItem::SetChecked(bool checked) { Row(row_).setCheckState(0, checked ? Qt::Checked : Qt::Unchecked); }

bool TListItem::Selected() const { return Row(row_).isSelected(); }

void TListItem::SetSelected(bool selected) { Row(row_).setSelected(selected); }

// The row's position in the tree, or -1 when it is not a top-level row there.
int TListItem::Index() const { return Tree(owner_).indexOfTopLevelItem(&Row(row_)); }

// A left click pressed and released on the empty part of the list: the view itself reports
// only clicks on rows.
class TListView::ClickFilter final : public QObject {
public:
    // Parented to the tree, so Qt deletes the filter along with it.
    ClickFilter(TListView& list, QTreeWidget& tree) : QObject(&tree), list_(list), tree_(tree) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        // Both the press and the release must be left-button clicks inside the viewport on no row.
        // The exchange clears the pressed flag, so each press yields at most one Clicked.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint at = mouse->position().toPoint();
            const bool empty = mouse->button() == Qt::LeftButton && tree_.viewport()->rect().contains(at) &&
                               !tree_.indexAt(at).isValid();
            if (type == QEvent::MouseButtonPress)
                pressedEmpty_ = empty;
            else if (empty && std::exchange(pressedEmpty_, false))
                list_.Clicked();
        }
        // The event goes on to the view, which still handles it as usual.
        return QObject::eventFilter(watched, event);
    }

private:
    TListView& list_;
    QTreeWidget& tree_;
    bool pressedEmpty_ = false;
};

TListView::TListView(TWinControl& parent) : TWinControl(&parent, new QTreeWidget(ParentWidget(parent))) {
    QTreeWidget& tree = Tree(*this);
    // No root decoration or expanding, so the tree behaves as a plain list.
    tree.setRootIsDecorated(false);
    tree.setItemsExpandable(false);
    tree.setUniformRowHeights(true);
    tree.setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree.setSelectionBehavior(QAbstractItemView::SelectRows);
    tree.setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Starts with no columns; AddColumn adds each one.
    tree.setColumnCount(0);
    tree.header()->setStretchLastSection(false);
    // With the tree as context, the connection ends when the tree is destroyed.
    QObject::connect(tree.selectionModel(), &QItemSelectionModel::selectionChanged, &tree,
                     [this, &tree](const QItemSelection& selected, const QItemSelection& deselected) {
                         SelectionChanged(RowsOf(tree, selected), RowsOf(tree, deselected));
                     });
    QObject::connect(&tree, &QTreeWidget::clicked, &tree, [this] { Clicked(); });
    tree.viewport()->installEventFilter(new ClickFilter(*this, tree));
}

void TListView::Clicked() {
    if (OnClick)
        DispatchEvent([this] { OnClick(this); });
}

// Blocks the tree's and selection model's signals, so that nothing the tree emits from here on
// reaches SelectionChanged or Clicked of an object being torn down.
TListView::~TListView() {
    QTreeWidget& tree = Tree(*this);
    tree.blockSignals(true);
    tree.selectionModel()->blockSignals(true);
}

void TListView::AddColumn(const std::string& caption, int width) {
    QTreeWidget& tree = Tree(*this);
    const int column = tree.columnCount();
    tree.setColumnCount(column + 1);
    QTreeWidgetItem* header = tree.headerItem();
    header->setText(column, ToQString(caption));
    // A width of zero or less becomes 50.
    tree.setColumnWidth(column, width > 0 ? width : 50);
}

int TListView::ColumnWidth(int column) const { return Tree(*this).columnWidth(column); }

void TListView::SetColumnWidth(int column, int width) { Tree(*this).setColumnWidth(column, width); }

int TListView::ColumnWidthFor(int column, const std::string& text) const {
    // The cell as the view's delegate sizes it, the check box counted in the first column.
    QTreeWidget& tree = Tree(*this);
    QStyleOptionViewItem option;
    option.initFrom(&tree);
    option.font = tree.font();
    option.fontMetrics = QFontMetrics(tree.font());
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.decorationSize = tree.iconSize().isValid() ? tree.iconSize() : QSize(16, 16);
    option.features = QStyleOptionViewItem::HasDisplay;
    if (column == 0) {
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
        // A check state makes the style reserve room for the indicator.
        option.checkState = Qt::Checked;
    }
    option.text = ToQString(text);
    option.textElideMode = tree.textElideMode();
    const QStyle* style = tree.style();
    const int cell = style->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), &tree).width();
    // The header must show its caption too.
    QStyleOptionHeader header;
    header.initFrom(tree.header());
    header.text = tree.headerItem()->text(column);
    header.fontMetrics = QFontMetrics(tree.header()->font());
    const int caption = style->sizeFromContents(QStyle::CT_HeaderSection, &header, QSize(), tree.header()).width();
    // The wider of the cell and its header caption.
    return std::max(cell, caption);
}

TListItem* TListView::Add() {
    QTreeWidget& tree = Tree(*this);
    auto* row = new QTreeWidgetItem();
    // Every row is user-checkable, so column 0 always has a check box.
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    row->setCheckState(0, Qt::Unchecked);
    tree.addTopLevelItem(row);
    // The wrapper lives on the heap, so the returned pointer stays valid as items_ grows, until
    // Clear.
    items_.push_back(std::unique_ptr<TListItem>(new TListItem(*this, row)));
    return items_.back().get();
}

void TListView::Clear() {
    // Deleting rows is no change of selection: no OnSelectItem for rows that go away.
    QTreeWidget& tree = Tree(*this);
    // blockSignals returns the previous state, which is restored afterwards.
    const bool blocked = tree.selectionModel()->blockSignals(true);
    tree.clear();
    tree.selectionModel()->blockSignals(blocked);
    items_.clear();
}

int TListView::Count() const { return static_cast<int>(items_.size()); }

TListItem* TListView::Item(int index) const {
    // An index out of range gives nullptr, not an error.
    if (index < 0 || index >= Count())
        return nullptr;
    return items_[static_cast<size_t>(index)].get();
}

// Linear search; a row that no wrapper holds gives nullptr.
TListItem* TListView::ItemOf(void* row) const {
    for (const auto& item : items_)
        if (item->row_ == row)
            return item.get();
    return nullptr;
}

void TListView::SelectionChanged(const std::vector<void*>& selected, const std::vector<void*>& deselected) {
    if (!OnSelectItem)
        return;
    // Deselections are dispatched before selections, each row as its own event.
    for (void* row : deselected)
        if (TListItem* item = ItemOf(row))
            DispatchEvent([this, item] { OnSelectItem(this, item, false); });
    for (void* row : selected)
        if (TListItem* item = ItemOf(row))
            DispatchEvent([this, item] { OnSelectItem(this, item, true); });
}

TProgressBar::TProgressBar(TWinControl& parent) : TWinControl(&parent, new QProgressBar(ParentWidget(parent))) {
    auto& bar = *static_cast<QProgressBar*>(Handle());
    bar.setTextVisible(false);
    bar.setRange(min_, max_);
    bar.setValue(min_);
}

int TProgressBar::Position() const { return static_cast<QProgressBar*>(Handle())->value(); }

void TProgressBar::SetPosition(int position) {
    // A position outside the range is clamped to its nearer end.
    static_cast<QProgressBar*>(Handle())->setValue(std::clamp(position, min_, max_));
}

void TProgressBar::SetRange(int min, int max) {
    min_ = min;
    // A max below min is raised to it: SetRange(10, 5) gives the range 10..10. The current value
    // is then passed through SetPosition again so that it lies inside the new range.
    max_ = std::max(min, max);
    auto& bar = *static_cast<QProgressBar*>(Handle());
    bar.setRange(min_, max_);
    SetPosition(bar.value());
}
