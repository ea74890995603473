#include "platform/ui/dialogs.h"

#include <algorithm>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QStringList>

#include "platform/ui/widgets.h"

namespace {

MessageBoxHook& BoxHook() {
    static MessageBoxHook hook;
    return hook;
}

OpenDialogHook& DialogHook() {
    static OpenDialogHook hook;
    return hook;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// "Name|pattern|Name|pattern" as the dialog's list of "Name (patterns)", the patterns
// space-separated as the dialog reads them. A name that already ends with its pattern in
// brackets shows it once.
QStringList NameFilters(const std::string& filter) {
    QStringList filters;
    const auto parts = Split(filter, '|');
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        QString name = ToQString(parts[i]).trimmed();
        const QString given = ToQString(parts[i + 1]).trimmed();
        QString patterns = given;
        patterns.replace(';', ' ');
        // "*.*" means every file where it comes from; here it would hide the names without a dot.
        QStringList each = patterns.split(' ', Qt::SkipEmptyParts);
        for (QString& pattern : each)
            if (pattern == "*.*")
                pattern = "*";
        const QString matched = each.join(' ');
        for (const QString& shown : {given, patterns}) {
            const QString tail = "(" + shown + ")";
            if (name.endsWith(tail)) {
                name.chop(tail.size());
                name = name.trimmed();
                break;
            }
        }
        filters << (name.isEmpty() ? "(" + matched + ")" : name + " (" + matched + ")");
    }
    return filters;
}

// Room beside a title for the window manager's buttons and its margins.
constexpr int kTitleBarExtra = 120;

// A message box sizes itself to its text; a short text under a long title would have its title cut
// by the window manager. A spacer across the box's layout keeps it as wide as its title needs,
// measured in a bold face no smaller than 10 points, as title bars draw it. The box makes its layout
// anew when its icon or buttons change, so this comes last.
void FitTitle(QMessageBox& box) {
    QFont font = box.font();
    font.setBold(true);
    font.setPointSizeF(std::max(font.pointSizeF(), 10.0));
    const int width = QFontMetrics(font).horizontalAdvance(box.windowTitle()) + kTitleBarExtra;
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

// Whether a dialog filter entry "Name (patterns)" shows the file name, as the dialog matches it.
bool ShownByFilter(const QString& filter, const QString& name) {
    const qsizetype open = filter.lastIndexOf('(');
    const qsizetype close = filter.lastIndexOf(')');
    const QStringList patterns = open >= 0 && close > open
                                     ? filter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts)
                                     : QStringList{filter};
    for (const QString& pattern : patterns) {
        const QRegularExpression matcher(QRegularExpression::wildcardToRegularExpression(pattern),
                                         QRegularExpression::CaseInsensitiveOption);
        if (matcher.match(name).hasMatch())
            return true;
    }
    return false;
}

int RealMessageBox(const MessageBoxRequest& request) {
    QMessageBox box;
    box.setWindowTitle(ToQString(request.title));
    box.setText(ToQString(request.text));
    switch (request.flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    default: break;
    }
    if ((request.flags & 0xF) == MB_YESNO) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        FitTitle(box);
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    box.setStandardButtons(QMessageBox::Ok);
    FitTitle(box);
    box.exec();
    return IDOK;
}

std::optional<std::string> RealOpenDialog(const OpenDialogRequest& request) {
    QFileDialog dialog(nullptr, ToQString(request.title), ToQString(request.initialDir));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = NameFilters(request.filter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        const int index = request.filterIndex >= 1 && request.filterIndex <= filters.size() ? request.filterIndex : 1;
        dialog.selectNameFilter(filters[index - 1]);
    }
    // A file the chosen filter hides is not offered: Enter would pick what the user cannot see.
    // The dialog still opens in its folder.
    if (!request.fileName.empty()) {
        const QFileInfo file(ToQString(request.fileName));
        if (filters.isEmpty() || ShownByFilter(dialog.selectedNameFilter(), file.fileName()))
            dialog.selectFile(ToQString(request.fileName));
        else if (file.isAbsolute() && file.dir().exists())
            dialog.setDirectory(file.dir());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return FromQString(dialog.selectedFiles().front());
}

}  // namespace

int MessageBox(const std::string& text, const std::string& title, unsigned flags) {
    const MessageBoxRequest request{text, title, flags};
    if (BoxHook())
        return BoxHook()(request);
    return RealMessageBox(request);
}

void SetMessageBoxHook(MessageBoxHook hook) { BoxHook() = std::move(hook); }

void SetOpenDialogHook(OpenDialogHook hook) { DialogHook() = std::move(hook); }

bool TOpenDialog::Execute() {
    const OpenDialogRequest request{Title, Filter, FilterIndex, InitialDir, FileName};
    const auto chosen = DialogHook() ? DialogHook()(request) : RealOpenDialog(request);
    if (!chosen)
        return false;
    FileName = *chosen;
    return true;
}
