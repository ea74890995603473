#include "platform/ui/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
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
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    box.setStandardButtons(QMessageBox::Ok);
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
    if (!request.fileName.empty())
        dialog.selectFile(ToQString(request.fileName));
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
