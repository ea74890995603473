/*
 * Enters a test home, then points Qt's user-scope native and INI settings paths at its config
 * folder.
 */
#include "tests/support/qt_test_home.h"

#include <QSettings>
#include <QString>

QtTestHome::QtTestHome() {
    home_.Enter();
    const QString config = QString::fromStdString(home_.Config().string());
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, config);
}
