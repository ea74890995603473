#pragma once

// Inside platform/ui only: what its units share about the Qt widgets behind the controls.
#include <string>

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

#include "platform/ui/controls.h"

QString ToQString(const std::string& text);
std::string FromQString(const QString& text);
QColor ToQColor(TColor color);
// Where a control made inside parent puts its widget.
QWidget* ParentWidget(TWinControl* parent);
QWidget* ParentWidget(TWinControl& parent);
// The application's own colours with every role fixed, so that no colour of a parent reaches
// the widget, and every text of the active and inactive window readable on its background.
QPalette MenuPalette();

// True while the program itself enables, disables, shows or hides controls: Qt then moves the
// focus off a control that can no longer take it, and that move is nobody's choice.
bool ProgramMovesFocus();
class ProgramFocusMoves final {
public:
    ProgramFocusMoves();
    ~ProgramFocusMoves();
    ProgramFocusMoves(const ProgramFocusMoves&) = delete;
    ProgramFocusMoves& operator=(const ProgramFocusMoves&) = delete;
};
